#include "platform/tool_copies.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace mirq::platform {

namespace {

// What tells one version of a file from another without reading it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  auto key() const { return std::tuple(dev, ino, size, mtime_ns, ctime_ns); }
  bool operator<(const Identity& o) const { return key() < o.key(); }
};

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The regular file at `path`, links followed.
std::optional<Identity> identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                  nanoseconds(st.st_ctim)};
}

// A folder this user cannot write: nothing the agent made lies there.
bool unwritable_folder(const std::string& folder) { return ::access(folder.c_str(), W_OK) != 0; }
// The first executable file called `name` in PATH's folders, and the folder.
std::optional<std::pair<std::string, std::string>> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    if (folder.empty()) folder = ".";
    std::string file = folder + "/" + std::string(name);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return std::pair(std::move(file), std::move(folder));
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool same_content(const std::string& a, const std::string& b, off_t size) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  Fd own_a(fa);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) return false;
  Fd own_b(fb);
  std::vector<char> ba(1 << 16);
  std::vector<char> bb(1 << 16);
  off_t left = size;
  while (left > 0) {
    const ssize_t n = ::read(fa, ba.data(), ba.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(n)) {
      const ssize_t m = ::read(fb, bb.data() + have, static_cast<std::size_t>(n) - have);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      have += static_cast<std::size_t>(m);
    }
    if (!std::equal(ba.begin(), ba.begin() + n, bb.begin())) return false;
    left -= n;
  }
  return true;
}

// Content comparisons already made: a candidate and a tool version, and whether they match.
constexpr std::size_t kMaxCached = 512;
std::mutex cache_mutex;
std::map<std::pair<Identity, Identity>, bool> compared;

bool cached_same(const std::string& candidate, const Identity& c, const std::string& tool,
                 const Identity& t) {
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = compared.find({c, t}); it != compared.end()) return it->second;
  }
  const bool same = same_content(candidate, tool, c.size);
  std::lock_guard lock(cache_mutex);
  if (compared.size() >= kMaxCached) compared.clear();
  compared[{c, t}] = same;
  return same;
}

// Where each tool was found on PATH ("" for nowhere), looked up again when PATH changes or a
// minute has passed, so that an installed or removed tool is seen.
constexpr auto kToolPathsFor = std::chrono::minutes(1);
std::string tool_paths_for;
std::chrono::steady_clock::time_point tool_paths_at;
std::map<std::string, std::string, std::less<>> tool_paths;

std::string tool_path(std::string_view tool) {
  const char* path = std::getenv("PATH");
  const std::string_view current = path != nullptr ? path : "";
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(cache_mutex);
  if (current != tool_paths_for || now - tool_paths_at > kToolPathsFor) {
    tool_paths.clear();
    tool_paths_for = std::string(current);
    tool_paths_at = now;
  }
  auto it = tool_paths.find(tool);
  if (it == tool_paths.end()) {
    auto found = on_path(tool);
    it = tool_paths.emplace(std::string(tool), found ? std::move(found->first) : std::string())
             .first;
  }
  return it->second;
}

// The folders the system's packages install programs into.
constexpr std::string_view kSystemFolders[] = {"/usr/bin",   "/bin",           "/usr/sbin",
                                               "/sbin",      "/usr/local/bin", "/usr/local/sbin",
                                               "/usr/games", "/usr/libexec"};

bool is_system_folder(std::string_view folder) {
  return std::find(std::begin(kSystemFolders), std::end(kSystemFolders), folder) !=
         std::end(kSystemFolders);
}

// The system installs a program under `name` that `candidate` is, or is a copy of: a program
// that acts by the name it is called (pgrep and pkill, busybox) then acts as that name.
bool installed_as(std::string_view name, const std::string& candidate, const Identity& c) {
  for (std::string_view folder : kSystemFolders) {
    const std::string path = std::string(folder) + "/" + std::string(name);
    const std::optional<Identity> t = identity(path);
    if (!t || t->size != c.size) continue;
    if ((t->dev == c.dev && t->ino == c.ino) || cached_same(candidate, c, path, *t)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> copied_tool(std::string_view word,
                                       std::span<const std::string_view> tools) {
  if (word.empty()) return std::nullopt;
  std::string candidate;
  if (word.find('/') != std::string_view::npos) {
    candidate = std::string(word);
  } else {
    auto found = on_path(word);
    if (!found || unwritable_folder(found->second)) return std::nullopt;
    candidate = std::move(found->first);
  }
  const std::size_t slash = candidate.rfind('/');
  const std::string_view own = std::string_view(candidate).substr(slash + 1);
  // What the system installed is the program of its own name: pgrep and pkill are one file
  // that acts as it is called.
  if (is_system_folder(std::string_view(candidate).substr(0, slash))) return std::nullopt;
  const std::optional<Identity> c = identity(candidate);
  if (!c || c->size == 0) return std::nullopt;
  if (installed_as(own, candidate, *c)) return std::nullopt;
  for (std::string_view tool : tools) {
    if (tool == own) continue;
    const std::string path = tool_path(tool);
    if (path.empty()) continue;
    const std::optional<Identity> t = identity(path);
    if (!t || t->size != c->size) continue;
    if ((t->dev == c->dev && t->ino == c->ino) || cached_same(candidate, *c, path, *t)) {
      return std::string(tool);
    }
  }
  return std::nullopt;
}

}  // namespace mirq::platform
