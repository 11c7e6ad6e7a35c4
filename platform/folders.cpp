#include "platform/folders.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.hpp"

namespace mirq::platform {

namespace {

constexpr std::string_view kFolderName = "Mirq";

std::optional<std::string> passwd_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
      return std::nullopt;
    }
    return std::string(pw.pw_dir);
  }
}

// A base folder from an XDG variable when absolute, else {home}/{fallback}; then joined with Mirq.
std::optional<std::string> mirq_folder(const char* override_var, const char* xdg_var,
                                       std::string_view home_relative) {
  if (auto dir = absolute_path_from_env(override_var)) return dir;
  if (auto base = absolute_path_from_env(xdg_var)) return join_path(*base, kFolderName);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return join_path(join_path(*home, home_relative), kFolderName);
}

bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace

std::optional<std::string> absolute_path_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_dir() {
  if (auto home = absolute_path_from_env("HOME")) return home;
  return passwd_home();
}

std::optional<std::string> account_home_dir() { return passwd_home(); }

namespace {

// Links followed; then a ".." past a missing folder counts from that folder's parent, where it
// leads once the folder is made (as the writers make missing folders).
std::optional<std::string> where_it_leads(const std::string& path) {
  std::optional<std::string> resolved = resolve_links(path);
  if (!resolved) return std::nullopt;
  std::string out = std::filesystem::path(*resolved).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool same_place(const std::string& a, const std::string& b) {
  const std::optional<std::string> ra = where_it_leads(a), rb = where_it_leads(b);
  if (ra && rb && *ra == *rb) return true;
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

std::optional<std::string> config_dir() {
  return mirq_folder("MIRQ_CONFIG_DIR", "XDG_CONFIG_HOME", ".config");
}

std::optional<std::string> data_dir() {
  return mirq_folder("MIRQ_DATA_DIR", "XDG_DATA_HOME", ".local/share");
}

namespace {

std::vector<std::string> default_dirs(const char* xdg_var, std::string_view home_relative) {
  std::vector<std::string> out;
  if (auto base = absolute_path_from_env(xdg_var)) out.push_back(join_path(*base, kFolderName));
  for (const std::optional<std::string>& home : {absolute_path_from_env("HOME"), passwd_home()}) {
    if (home) out.push_back(join_path(join_path(*home, home_relative), kFolderName));
  }
  return out;
}

}  // namespace

std::vector<std::string> default_config_dirs() {
  return default_dirs("XDG_CONFIG_HOME", ".config");
}
std::vector<std::string> default_data_dirs() {
  return default_dirs("XDG_DATA_HOME", ".local/share");
}

namespace {

// A folder of ours at `dir` (made with mode 0700 first when missing and `create`): a real folder,
// not a link, owned by the effective user with mode 0700. `refused` tells whether something else
// stands there.
std::optional<std::string> own_folder(const std::string& dir, bool create, bool* refused) {
  *refused = false;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return std::nullopt;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Whatever stands there now (ours, or one raced in) must pass the same check.
    if (lstat(dir.c_str(), &st) != 0) return std::nullopt;
  }
  if (!private_folder(st)) {
    *refused = true;
    return std::nullopt;
  }
  return dir;
}

}  // namespace

std::optional<std::string> runtime_dir(bool create) {
  if (auto xdg = absolute_path_from_env("XDG_RUNTIME_DIR")) {
    struct stat st {};
    if (stat(xdg->c_str(), &st) == 0 && private_folder(st)) return xdg;
  }
  bool refused = false;
  if (auto tmp = own_folder("/tmp/mirq-" + std::to_string(geteuid()), create, &refused)) return tmp;
  // Another user may make /tmp/mirq-{uid} first, as a folder or a link: then the relay meets in a
  // folder below our own data folder, which nobody else can make. A client also looks there when
  // the /tmp folder is gone, as the server may have moved there while it stood.
  const std::optional<std::string> data = data_dir();
  if (!data) return std::nullopt;
  if (create && refused) {
    // The data folder and the missing folders above it, as the desktop makes them.
    for (std::size_t cut = data->find('/', 1);; cut = data->find('/', cut + 1)) {
      const std::string part = data->substr(0, cut);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
      if (cut == std::string::npos) break;
    }
  }
  bool run_refused = false;
  return own_folder(*data + "/run", create && refused, &run_refused);
}

std::optional<std::string> current_exe_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace mirq::platform
