// The desktop application's folders and the fixed file paths inside them. Every path is computed
// anew from the environment on each call (nothing is cached), and none exists when no home folder
// can be found. Nothing here creates a folder: the writers make what they need, with mode 0700.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirq::stores::folders {

// $MIRQ_DATA_DIR when absolute, else $XDG_DATA_HOME/Mirq, else ~/.local/share/Mirq.
std::optional<std::string> data_dir();
// $MIRQ_CONFIG_DIR when absolute, else $XDG_CONFIG_HOME/Mirq, else ~/.config/Mirq.
std::optional<std::string> config_dir();
// $HOME when absolute, else the password database.
std::optional<std::string> home_dir();
// $MIRQ_CLAUDE_SETTINGS when absolute (the whole file path), else ~/.claude/settings.json.
std::optional<std::string> claude_settings_path();

// Configuration folder: policy.json, settings.json.
std::optional<std::string> policy_path();
std::optional<std::string> settings_path();

// Data folder: audit/audit.jsonl, bin/mirq-hook, vault.bin, mirq.log, gateway.json,
// install-state.json.
std::optional<std::string> audit_path();
std::optional<std::string> hook_exe_path();
std::optional<std::string> vault_path();
std::optional<std::string> app_log_path();
std::optional<std::string> gateway_config_path();
std::optional<std::string> install_state_path();

// MIRQ_DATA_DIR (MIRQ_CONFIG_DIR) moves the folder away from the user's own: it is absolute and
// reaches none of the default folders (platform::default_data_dirs), links and mounts followed.
bool data_dir_redirected();
bool config_dir_redirected();

// True when both folders are redirected: such a run keeps its secrets under a separate keyring
// service and leaves the browser bridge alone. One folder alone would read the user's own files
// with the other service's key.
bool is_dev_run();

// The line a start of `program` is refused with when only one of the two folders is redirected;
// none when both or neither are.
std::optional<std::string> half_redirected_refusal(std::string_view program);

// Creates `dir` and its missing parents with mode 0700 (existing folders are left as they are).
// False when a component cannot be created or is not a folder.
bool make_private_dirs(const std::string& dir);

// The data and configuration folders, and the folders Mirq keeps in them, where they exist as
// folders of ours with group or other bits (made by hand, or before the modes were kept): set to
// 0700. Nothing else is touched, nothing is created.
void tighten_own_folders();

}  // namespace mirq::stores::folders
