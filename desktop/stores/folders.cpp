/*
 * Computes the application's folder and file paths from the platform layer's data, config and home
 * folders, working each one out again on every call. Every file path is built through in_folder,
 * so an unknown base folder makes the whole path absent rather than a bare relative name. The
 * redirection checks feed is_dev_run and half_redirected_refusal, which share one rule: both
 * folders moved, or neither. make_private_dirs and tighten_own_folders are the only functions here
 * that touch the file system.
 */
#include "desktop/stores/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.hpp"

namespace mirq::stores::folders {

namespace {

using mirq::platform::join_path;

// Passes an absent folder straight through, so a nested call such as in_folder(in_folder(home,
// ".claude"), "settings.json") yields nothing when the home folder is unknown.
std::optional<std::string> in_folder(std::optional<std::string> dir, const char* name) {
  if (!dir) return std::nullopt;
  return join_path(*dir, name);
}

}  // namespace

std::optional<std::string> data_dir() { return mirq::platform::data_dir(); }
std::optional<std::string> config_dir() { return mirq::platform::config_dir(); }
std::optional<std::string> home_dir() { return mirq::platform::home_dir(); }

std::optional<std::string> claude_settings_path() {
  // The variable names the whole file, not a folder, and a value the platform layer accepts takes
  // precedence over the home-folder default.
  if (auto p = mirq::platform::absolute_path_from_env("MIRQ_CLAUDE_SETTINGS")) return p;
  return in_folder(in_folder(home_dir(), ".claude"), "settings.json");
}

std::optional<std::string> policy_path() { return in_folder(config_dir(), "policy.json"); }
std::optional<std::string> settings_path() { return in_folder(config_dir(), "settings.json"); }

std::optional<std::string> audit_path() {
  return in_folder(in_folder(data_dir(), "audit"), "audit.jsonl");
}
std::optional<std::string> hook_exe_path() {
  return in_folder(in_folder(data_dir(), "bin"), "mirq-hook");
}
std::optional<std::string> vault_path() { return in_folder(data_dir(), "vault.bin"); }
std::optional<std::string> app_log_path() { return in_folder(data_dir(), "mirq.log"); }
// Same folder rule as every other data file: a relative MIRQ_DATA_DIR would put the gateway's
// token wherever the program happened to start.
std::optional<std::string> gateway_config_path() { return in_folder(data_dir(), "gateway.json"); }
std::optional<std::string> install_state_path() {
  return in_folder(data_dir(), "install-state.json");
}

namespace {

// A variable counts as a redirection only when it yields a path that is not the same place as any
// default folder; a variable that is unset, rejected, or points at a default (for instance through
// a link) gives false.
bool redirected(const char* variable, const std::vector<std::string>& defaults) {
  const std::optional<std::string> given = mirq::platform::absolute_path_from_env(variable);
  if (!given) return false;
  for (const std::string& d : defaults) {
    if (mirq::platform::same_place(*given, d)) return false;
  }
  return true;
}

}  // namespace

bool data_dir_redirected() {
  return redirected("MIRQ_DATA_DIR", mirq::platform::default_data_dirs());
}
bool config_dir_redirected() {
  return redirected("MIRQ_CONFIG_DIR", mirq::platform::default_config_dirs());
}

bool is_dev_run() { return data_dir_redirected() && config_dir_redirected(); }

// Only the mixed case returns a message: with data redirected and config not, set is MIRQ_DATA_DIR
// and other is MIRQ_CONFIG_DIR; equal flags return nothing.
std::optional<std::string> half_redirected_refusal(std::string_view program) {
  const bool data = data_dir_redirected(), config = config_dir_redirected();
  if (data == config) return std::nullopt;
  const char* set = data ? "MIRQ_DATA_DIR" : "MIRQ_CONFIG_DIR";
  const char* other = data ? "MIRQ_CONFIG_DIR" : "MIRQ_DATA_DIR";
  return std::string(program) + " runs on both of the user's Mirq folders or on two of its own: " +
         set + " moves one of them, so set " + other + " to a folder of its own too, or unset " +
         set;
}

bool make_private_dirs(const std::string& dir) {
  // An existing path is accepted only if it is a directory, and its mode is left as it is.
  if (dir.empty()) return false;
  struct stat st {};
  // Callers report errno: a name held by something else is "Not a directory".
  auto is_dir = [&] {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  };
  if (stat(dir.c_str(), &st) == 0) return is_dir();
  // Walk from the top so that each missing component is made 0700.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return stat(dir.c_str(), &st) == 0 && is_dir();
}

// Only existing real directories (lstat, so a symlink is skipped) owned by the effective user are
// changed. Group and other bits are cleared, so 0755 becomes 0700, and owner bits stay. A chmod
// failure is ignored.
void tighten_own_folders() {
  std::vector<std::string> folders;
  if (std::optional<std::string> data = data_dir()) {
    // The empty suffix adds the data folder itself.
    for (const char* sub : {"", "/audit", "/bin", "/inbox", "/run"}) folders.push_back(*data + sub);
  }
  if (std::optional<std::string> config = config_dir()) folders.push_back(*config);
  for (const std::string& dir : folders) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 0700);
  }
}

}  // namespace mirq::stores::folders
