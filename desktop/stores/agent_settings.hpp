// Reads Claude Code's settings file: whether Mirq's hooks, gateway URL and deny rules are in it,
// and the JSON object reader the installer shares. Any thread; nothing here holds a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mirq::stores::agent_settings {

struct AgentFlags {
  bool hooks_installed = false;
  // ANTHROPIC_BASE_URL is the gateway's: the recorded URL or a local gateway URL, but never our
  // token at a port the gateway does not serve.
  bool gateway_configured = false;
  // ANTHROPIC_BASE_URL carries our token at another port than the gateway's: it moved since the
  // settings were written, and the old port may belong to anybody now.
  bool gateway_moved = false;
  bool deny_rules_installed = false;
  // A hook entry of ours runs this program, not the hook program at its place in this data folder
  // (another data folder's, an older install's); empty when every entry runs ours.
  std::string hooks_elsewhere;
  // ANTHROPIC_BASE_URL when it has a local gateway URL's form, whoever's port and token it names.
  std::string named_gateway_url;
};
// From Claude Code's settings file and install-state.json; unreadable files count as empty.
// `gateway_url` is the gateway's own ("http://127.0.0.1:{port}/t/{token}" of the running one, else
// of gateway.json); empty when unknown, and then no URL counts as moved.
AgentFlags agent_settings_flags(std::string_view gateway_url);

struct HooksProbe {
  std::string settingsPath;
  std::string hookPath;
  bool installed = false;
  bool hookReady = false;
};
HooksProbe probe_hooks();
// What keeps the hook program at its place in the data folder from running ("is missing", "is
// not executable", ...); none when it is ready.
std::optional<std::string> hook_program_problem();
// Whether the hook program stands at its place, an executable regular file.
bool hook_ready();
// {settingsPath, hookPath, installed, hookReady}
boost::json::object serialize_hooks_probe(const HooksProbe& p);

struct JsonObjectRead {
  std::optional<boost::json::object> object;  // keys in file order
  std::string error;                          // a sentence for the user, when no object
};
// A missing, empty or blank file (after a byte-order mark) is an empty object. The errors never
// quote the file's content: it may hold secrets.
JsonObjectRead read_json_object_file(const std::string& path);
// The same reading of bytes already read from `path` (named in the errors).
JsonObjectRead json_object_from_bytes(const std::string& path, std::string_view bytes);

// A "hooks" object holding, under any event name, a group of ours.
bool hooks_have_ours(const boost::json::object& settings);
// A group whose "hooks" array holds an object whose "command" text contains "mirq-hook".
bool hook_entry_is_ours(const boost::json::value& group);

// The program a hook command runs: its first word as the shell reads it (double-quoted,
// single-quoted with '\'' for a quote, or bare up to the first blank).
std::string hook_command_program(std::string_view command);

// A path as text: what is not valid UTF-8 becomes U+FFFD.
std::string path_text(const std::string& path);

}  // namespace mirq::stores::agent_settings
