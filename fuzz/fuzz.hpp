// What the harnesses share: the entry point libFuzzer calls, the check that stops a run when an
// invariant breaks (in the corpus replay too, where no sanitizer is linked), a reader that cuts
// one input into the few parts a harness needs, and private folders for harnesses that write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Aborts with the condition's text and where it stands.
#define MIRQ_FUZZ_CHECK(cond)                                                           \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace mirq::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes parts off the front of an input: single bytes for choices, and texts that end at a
// separator byte (0xff, which valid UTF-8 never holds) or at the end.
class Parts {
 public:
  explicit Parts(std::string_view input) : rest_(input) {}
  // The next byte, 0 when none is left.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view text() {
    const std::size_t cut = rest_.find('\xff');
    const std::string_view part = rest_.substr(0, cut);
    rest_.remove_prefix(cut == std::string_view::npos ? rest_.size() : cut + 1);
    return part;
  }
  std::string_view rest() {
    const std::string_view all = rest_;
    rest_ = {};
    return all;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace mirq::fuzz

namespace mirq::fuzz {

// A folder of the run's own, made at first use and removed at exit, and a fresh empty folder
// `name` in it.
inline const std::filesystem::path& private_root() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirq-fuzz-XXXXXX").string();
    std::filesystem::path made = ::mkdtemp(pattern.data());
    static const std::filesystem::path* to_remove = new std::filesystem::path(made);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*to_remove, ec);
    });
    return made;
  }();
  return root;
}

inline std::filesystem::path fresh_folder(const std::string& name) {
  const std::filesystem::path p = private_root() / name;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  std::filesystem::create_directories(p);
  return p;
}

// Points the data, configuration and home folders (and XDG_CONFIG_HOME, XDG_RUNTIME_DIR) into the
// private folder, so that nothing a harness does reaches the user's own.
inline void use_private_folders() {
  const std::filesystem::path& root = private_root();
  for (const char* sub : {"data", "config", "home", "xdg-config", "run"}) {
    std::filesystem::create_directories(root / sub);
  }
  ::setenv("MIRQ_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("MIRQ_CONFIG_DIR", (root / "config").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("MIRQ_CLAUDE_SETTINGS", (root / "home" / "claude-settings.json").c_str(), 1);
}

}  // namespace mirq::fuzz
