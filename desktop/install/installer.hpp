// Threads: the caller's (the synchronous page commands run on the main thread). Nothing here
// locks Claude Code's settings file: the fingerprint catches edits made before an apply reads it.
// The hand-over of a previous endpoint takes the gateway-configuration lock, then the gateway
// slot's lock, one after the other.
//
// The installer of Claude Code's settings: what to install (hook entries for twelve events, the
// gateway address, the policy's deny rules), the preview with its line diff and the file's
// fingerprint, the JSON edit that adds or removes exactly our parts, and the apply that backs the
// file up, replaces it and records what it added in install-state.json.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/policy.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/stores/install_state.hpp"

namespace mirq::install::installer {

struct InstallOptions {
  bool hooks = false;
  bool gateway = false;
  bool denyRules = false;
  bool operator==(const InstallOptions&) const = default;
};

struct OptionsRead {
  std::optional<InstallOptions> options;
  std::string error;  // the reader's message ("missing field `hooks`", ...)
};
// All three keys required, unknown keys ignored.
OptionsRead read_install_options(const boost::json::value& v);

struct HookSpec {
  std::string event;
  std::string command;
  std::uint32_t timeout = 0;  // seconds
};

// The events we hook, in the order they are written, with their timeouts in seconds.
inline constexpr std::array<std::pair<std::string_view, std::uint32_t>, 12> kHookEvents = {{
    {"SessionStart", 10},
    {"SessionEnd", 10},
    {"UserPromptSubmit", 10},
    {"PreToolUse", 10},
    {"PostToolUse", 10},
    {"PostToolUseFailure", 10},
    {"PermissionRequest", 120},
    {"Notification", 10},
    {"Stop", 10},
    {"StopFailure", 10},
    {"SubagentStart", 10},
    {"SubagentStop", 10},
}};

struct InstallPlan {
  std::vector<HookSpec> hooks;          // always all twelve
  std::string gateway_url;              // empty unless the gateway is wanted
  std::vector<std::string> deny_rules;  // empty unless the deny rules are wanted
};

// The command line Claude Code's shell runs: the hook program in double quotes, a blank, the
// event. A path holding a character that the shell expands inside double quotes (", $, `, \) is
// single-quoted instead, a quote within it written as '\''.
std::string hook_command(std::string_view hook_path, std::string_view event);

// Reads policy.json for the deny rules without changing it: a missing file gives the defaults,
// one that cannot be read or parsed gives `fallback` (the engine's policy) or the defaults.
InstallPlan build_install_plan(bool gateway, bool deny_rules,
                               const mirq::Policy* fallback = nullptr);
// The rules made from a policy: Read(...), Edit(...), WebFetch(domain:...), without repeats.
std::vector<std::string> deny_rules_for(const mirq::Policy& policy);
// A policy path pattern as Claude Code's permission path ("//" absolute, "~/" home, "//**/"
// anywhere); none when the pattern is not installed.
std::optional<std::string> deny_rule_path(std::string_view pattern);

// FNV-1a 64 over the bytes, as 16 lower-case hex digits.
std::string fingerprint_bytes(std::string_view bytes);
// The file's fingerprint; a missing or unreadable file counts as empty ("cbf29ce484222325").
std::string file_fingerprint(const std::string& path);

// Pretty text, two spaces, keys in their order, no final line break.
std::string pretty_json_text(const boost::json::value& v);

// Past this many table cells the diff stops looking for common lines in the differing middle
// and shows it as removed, then added.
inline constexpr std::uint64_t kMaxDiffCells = 16'777'216;
// The line diff of `before` and `after` with three lines of context; "No change." when equal.
std::string line_diff(const std::vector<std::string>& before,
                      const std::vector<std::string>& after);

struct InstallPreview {
  std::string diff;
  std::string backup;  // the name the apply will back the file up under; empty when it backs none
  std::string settingsPath;
  std::string fingerprint;
};
// {diff, backup, settingsPath, fingerprint}
boost::json::object serialize_preview(const InstallPreview& p);

struct PreviewResult {
  std::optional<InstallPreview> preview;
  std::string error;  // a sentence for the user
};
// Writes nothing. `fallback` as for build_install_plan.
PreviewResult preview_install(const InstallOptions& options,
                              const mirq::Policy* fallback = nullptr);

struct HooksEdit {
  boost::json::object settings;
  stores::install_state::InstallState state;
  std::optional<std::string> upstream;  // the endpoint the gateway should forward to
};
struct EditResult {
  std::optional<HooksEdit> edit;
  std::string error;  // the refusal
};
// Works on a copy; changes nothing on disk.
EditResult apply_hooks_edit(const boost::json::value& settings,
                            const std::optional<stores::install_state::InstallState>& state,
                            const InstallOptions& options, const InstallPlan& plan);

struct ApplyResult {
  std::optional<std::string> backup;  // the backup path; empty text when nothing had to change
  std::string error;
};
ApplyResult apply_install(const InstallOptions& options, std::string_view fingerprint,
                          const mirq::Policy* fallback = nullptr);

// Writes install-state.json (0600) through "install-state.json.tmp-{pid}"; a failure is logged
// as "could not save the install state: {}" and returned.
std::optional<std::string> save_install_state(const std::string& path,
                                              const stores::install_state::InstallState& state);

// "settings.json.bak-YYYYMMDD-HHMMSS" beside the settings file, the local time of the file's last
// change (now when it is missing); while that name is taken, "-1", "-2", ... are appended.
std::string backup_path(const std::string& settings_path);

struct InstallPaths {
  std::string settings;
  std::string state;
};
// Claude Code's settings file and install-state.json; none without a home folder.
std::optional<InstallPaths> install_state_paths();

// Makes the gateway forward to `upstream` (trimmed, without trailing "/") when it is a valid
// http(s) URL that is not the local gateway itself: gateway.json and the running gateway.
void hand_over_upstream(std::string_view upstream);

// After the gateway moved to another port at its start: when Claude Code's settings still hold
// the gateway URL that install-state.json records (our token at the old port), they get the
// gateway's URL now, written as an apply writes it (key order kept, a backup, the install state
// updated); the text that tells the user so. None when the settings were not written by our
// install, name the gateway's own port, or could not be written (logged).
std::optional<std::string> follow_moved_gateway();
// The same, and the text as a notice on the island.
void follow_moved_gateway(const engine::AppHandle& app);

}  // namespace mirq::install::installer
