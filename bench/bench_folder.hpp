// A temporary data and configuration folder for one benchmark: the diagnostic log, the policy,
// the audit log and the inbox land there, never in the user's folders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace mirq_bench {

struct Folder {
  std::string path;
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirq-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
    setenv("MIRQ_DATA_DIR", (path + "/data").c_str(), 1);
    setenv("MIRQ_CONFIG_DIR", (path + "/config").c_str(), 1);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

}  // namespace mirq_bench
