// Where Mirq keeps its files on Linux: the home, configuration, data and runtime folders.
// Never a folder relative to the current one: the agent's project could then supply our files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirq::platform {

// The raw value of the environment variable `name` when it is set and an absolute path (it starts
// with "/"); otherwise none. The value need not be valid UTF-8.
std::optional<std::string> absolute_path_from_env(const char* name);

// $HOME when it is absolute, else the home folder of the effective user in the password database.
std::optional<std::string> home_dir();
// The effective user's home folder in the password database, whatever HOME says.
std::optional<std::string> account_home_dir();

// True when the absolute paths `a` and `b` reach one place: the same path once links are followed
// (platform::resolve_links, a dangling link too) and "." and ".." taken out, or the same file or
// folder by device and inode (a hard link, a bind mount).
bool same_place(const std::string& a, const std::string& b);

// `a` and `b` joined with one "/".
std::string join_path(std::string_view a, std::string_view b);

// $MIRQ_CONFIG_DIR when absolute; else $XDG_CONFIG_HOME/Mirq when absolute; else
// {home}/.config/Mirq; none when no home folder can be found.
std::optional<std::string> config_dir();
// $MIRQ_DATA_DIR when absolute; else $XDG_DATA_HOME/Mirq when absolute; else
// {home}/.local/share/Mirq; none when no home folder can be found.
std::optional<std::string> data_dir();

// The user's own folders, whatever MIRQ_CONFIG_DIR and MIRQ_DATA_DIR say: {XDG_*_HOME}/Mirq when
// that is absolute, and {home}/.config/Mirq (.local/share/Mirq) for $HOME and for the password
// database's home. A run that must not touch the user's files checks against each.
std::vector<std::string> default_config_dirs();
std::vector<std::string> default_data_dirs();

// The user's runtime folder: $XDG_RUNTIME_DIR when it is absolute, a folder owned by the effective
// user and of mode 0700; else /tmp/mirq-{uid}, which must be a real folder (not a link) owned by
// the user with mode 0700. With `create`, a missing /tmp/mirq-{uid} is made with mode 0700 first.
// When something else stands at /tmp/mirq-{uid} (another user's folder or link), or it is missing
// for a client, {data}/run, under the same checks (made by a server that was refused /tmp).
// None when none can be used.
std::optional<std::string> runtime_dir(bool create);

// The path of the running program's file (/proc/self/exe resolved), or none.
std::optional<std::string> current_exe_path();

}  // namespace mirq::platform
