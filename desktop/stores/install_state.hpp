// install-state.json in the data folder: what the installer added to Claude Code's settings, so
// that a later run removes exactly that. The reader never fails: a missing, unreadable or
// malformed file is no install state. Nothing here locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirq::stores::install_state {

// Keys in this order in the file.
struct GatewayState {
  std::string url;                      // the gateway URL written into ANTHROPIC_BASE_URL
  std::optional<std::string> previous;  // the value it replaced, given back on removal
  std::vector<std::string> addedEnv;    // DISABLE_BUG_COMMAND / DISABLE_ERROR_REPORTING we added
  bool operator==(const GatewayState&) const = default;
};

struct InstallState {
  std::uint32_t version = 0;         // written as 1; read but not used
  std::vector<std::string> created;  // JSON pointers of containers the installer created
  std::optional<GatewayState> gateway;
  bool denyEnabled = false;
  std::vector<std::string> denyRules;  // the rules the installer appended to permissions.deny
  bool operator==(const InstallState&) const = default;
};

// Every key optional, unknown keys ignored, `gateway` and `previous` may be null; a key given
// twice, a wrong type or trailing text make the file unreadable.
std::optional<InstallState> install_state_from_text(std::string_view text);
// The file at `path` (install_state_path() in the data folder); none when it is missing, not a
// regular file, unreadable, not UTF-8 or malformed.
std::optional<InstallState> read_install_state(const std::string& path);

// Pretty-printed with two spaces, keys in order, no line feed after the closing brace.
std::string install_state_to_pretty(const InstallState& s);

}  // namespace mirq::stores::install_state
