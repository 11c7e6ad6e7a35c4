// Whole-file reads for the program's own state files, and the system's text for an errno value.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace mirq::platform {

// strerror's text, thread-safe.
std::string errno_text(int err);

struct FileRead {
  enum class Status { ok, missing, not_regular, too_large, failed };
  Status status = Status::failed;
  std::string data;   // the whole file when ok
  std::string error;  // errno_text for missing and failed, "Is a directory" or "not a regular
                      // file" for not_regular; empty otherwise
};

// Reads a regular file whole; more than `limit` bytes is too_large (at most limit + 1 are read).
// The file is opened non-blocking and checked on the open descriptor, so a FIFO or a device put
// in its place, or swapped in after a stat, never stalls the caller. With `follow_links` false a
// symbolic link in the last component fails.
FileRead read_regular_file(const std::string& path,
                           std::size_t limit = std::numeric_limits<std::size_t>::max(),
                           bool follow_links = true);

}  // namespace mirq::platform
