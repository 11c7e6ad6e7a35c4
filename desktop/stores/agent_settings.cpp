/*
 * Reads Claude Code's settings and checks the hook program's place in the data folder to tell
 * whether Mirq's hooks, gateway URL and deny rules are set up. read_json_object_file and
 * json_object_from_bytes turn a file into a JSON object or a sentence for the user, and
 * claude_settings builds on them, treating any failure as an empty object. hooks_have_ours and
 * hook_entry_is_ours scan the "hooks" object for commands that mention mirq-hook;
 * program_elsewhere uses hook_command_program to report one that runs another program.
 * agent_settings_flags and probe_hooks combine these scans with install state or a stat of the
 * hook program, and nothing is kept between calls.
 */
#include "desktop/stores/agent_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include <boost/json/parse.hpp>

#include "core/gateway_url.hpp"
#include "core/json_read.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/install_state.hpp"
#include "json_text/utf8.hpp"
#include "platform/file.hpp"

namespace mirq::stores::agent_settings {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Matched as a substring anywhere in a command, so any command that mentions it counts as ours,
// whatever its path.
constexpr std::string_view kHookProgram = "mirq-hook";
// Deeper settings than this are refused: copying and writing a tree recurse.
constexpr std::size_t kMaxDepth = 512;

// Three outcomes: missing (both empty), unreadable (error set), or read (bytes set).
struct FileRead {
  std::optional<std::string> bytes;  // nothing when the file does not exist
  std::string error;                 // when it exists but cannot be read
};

// The whole file. Non-blocking open and the regular-file check keep a FIFO or a device put in the
// settings' place from stalling the caller.
FileRead read_whole(const std::string& path) {
  using Status = mirq::platform::FileRead::Status;
  mirq::platform::FileRead file = mirq::platform::read_regular_file(path);
  // A missing file is no error here; read_json_object_file turns it into an empty object.
  if (file.status == Status::missing) return {};
  if (file.status != Status::ok) return {std::nullopt, std::move(file.error)};
  return {std::move(file.data), {}};
}

bool only_blanks(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The reader's message where it has one (it never quotes the text); Boost.JSON's for what only the
// tree parse refuses (strings that are not UTF-8, nesting too deep).
std::string parse_failure(std::string_view text, const boost::system::error_code& ec) {
  mirq::json::Reader r(text);
  // The reader speaks first; the Boost-specific causes below apply only when it accepts the text
  // or fails without a message.
  if (!(r.skip_value() && r.finish()) && r.error()) return r.error()->text();
  // Boost reports too_deep once nesting passes kMaxDepth.
  if (ec == boost::json::error::too_deep) return "recursion limit exceeded";
  if (!mirq::utf8::is_valid(text)) return "invalid unicode code point";
  return ec.message();
}

// Settings that cannot be read count as an empty object.
boost::json::object claude_settings() {
  const std::optional<std::string> path = stores::folders::claude_settings_path();
  if (!path) return {};
  JsonObjectRead read = read_json_object_file(*path);
  // The error text is dropped, so a broken settings file looks the same as a missing one to the
  // flags and the probe.
  return read.object ? std::move(*read.object) : boost::json::object{};
}

std::optional<std::string> program_problem(const std::optional<std::string>& path) {
  if (!path) return "has no place: no data folder";
  // stat follows symlinks, so a link to an executable regular file passes.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return "is missing";
  if (!S_ISREG(st.st_mode)) return "is not a file";
  // access checks X_OK against the real user and group ids, not the effective ones.
  if (::access(path->c_str(), X_OK) != 0) return "is not executable";
  return std::nullopt;
}

}  // namespace

boost::json::object serialize_hooks_probe(const HooksProbe& p) {
  boost::json::object o;
  o["settingsPath"] = p.settingsPath;
  o["hookPath"] = p.hookPath;
  o["installed"] = p.installed;
  o["hookReady"] = p.hookReady;
  return o;
}

std::string path_text(const std::string& path) { return mirq::utf8::lossy(path); }

JsonObjectRead read_json_object_file(const std::string& path) {
  FileRead file = read_whole(path);
  // The error is checked first because an unreadable file comes with no bytes, which would
  // otherwise read as missing and empty.
  if (!file.error.empty()) return {std::nullopt, "Can't read " + path + ": " + file.error};
  if (!file.bytes) return {boost::json::object{}, {}};
  return json_object_from_bytes(path, *file.bytes);
}

JsonObjectRead json_object_from_bytes(const std::string& path, std::string_view bytes) {
  std::string_view text = bytes;
  // The mark is stripped before the blank check, so a file holding only a mark and whitespace is
  // an empty object.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (only_blanks(text)) return {boost::json::object{}, {}};

  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  boost::json::value value;
  try {
    // With an error code given, syntax errors arrive through ec; an allocation failure can still
    // throw, hence the catch.
    value = boost::json::parse(text, ec, {}, options);
  } catch (const std::bad_alloc&) {
    return {std::nullopt, "Can't read " + path + ": " + mirq::platform::errno_text(ENOMEM)};
  }
  if (ec) {
    // The message names the path and the cause but never the text, so secrets in the file stay out
    // of it.
    return {std::nullopt, path + " isn't valid JSON (" + parse_failure(text, ec) +
                              "). Fix or move it, then try again \u2014 Mirq won't overwrite it."};
  }
  // Valid JSON that is an array or a scalar is refused rather than replaced.
  if (!value.is_object()) {
    return {std::nullopt, path + " isn't a JSON object \u2014 Mirq won't touch it."};
  }
  return {std::move(value.as_object()), {}};
}

bool hook_entry_is_ours(const boost::json::value& group) {
  const boost::json::object* g = group.if_object();
  if (!g) return false;
  const boost::json::value* hooks = g->if_contains("hooks");
  // A group without a "hooks" array, or an entry without a string command, is just not ours; odd
  // settings never throw here.
  if (!hooks || !hooks->is_array()) return false;
  for (const boost::json::value& h : hooks->get_array()) {
    const boost::json::object* entry = h.if_object();
    if (!entry) continue;
    const boost::json::value* command = entry->if_contains("command");
    if (command && command->is_string() &&
        std::string_view(command->get_string()).find(kHookProgram) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool hooks_have_ours(const boost::json::object& settings) {
  const boost::json::value* hooks = settings.if_contains("hooks");
  if (!hooks || !hooks->is_object()) return false;
  // Every event name is searched, and the first group of ours ends the scan.
  for (const auto& event : hooks->get_object()) {
    if (!event.value().is_array()) continue;
    for (const boost::json::value& group : event.value().get_array()) {
      if (hook_entry_is_ours(group)) return true;
    }
  }
  return false;
}

std::optional<std::string> hook_program_problem() {
  return program_problem(stores::folders::hook_exe_path());
}

bool hook_ready() { return !hook_program_problem(); }

HooksProbe probe_hooks() {
  HooksProbe p;
  p.settingsPath = path_text(stores::folders::claude_settings_path().value_or(""));
  p.installed = hooks_have_ours(claude_settings());
  const std::optional<std::string> hook = stores::folders::hook_exe_path();
  if (hook) {
    p.hookPath = path_text(*hook);
  }
  // The hook path is looked up once and serves both hookPath and the readiness check, so the two
  // cannot disagree.
  p.hookReady = !program_problem(hook);
  return p;
}

// Quoted and escaped pieces join into one word: "'it'\''s'" gives it's, and "\"/opt/my
// dir/mirq-hook\" run" gives /opt/my dir/mirq-hook.
std::string hook_command_program(std::string_view command) {
  std::string out;
  std::size_t i = 0;
  while (i < command.size() && command[i] != ' ' && command[i] != '\t') {
    const char c = command[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = command.find(c, i + 1);
      // An unclosed quote runs to the end of the command, blanks included.
      const std::size_t end = close == std::string_view::npos ? command.size() : close;
      out.append(command.substr(i + 1, end - i - 1));
      i = end == command.size() ? end : end + 1;
    } else if (c == '\\' && i + 1 < command.size()) {
      out += command[i + 1];
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

// The first program a hook entry of ours runs that is not `ours`; empty when there is none.
std::string program_elsewhere(const boost::json::object& settings, const std::string& ours) {
  const boost::json::value* hooks = settings.if_contains("hooks");
  if (!hooks || !hooks->is_object()) return {};
  for (const auto& event : hooks->get_object()) {
    if (!event.value().is_array()) continue;
    for (const boost::json::value& group : event.value().get_array()) {
      if (!hook_entry_is_ours(group)) continue;
      // at() cannot throw here: hook_entry_is_ours has already found an object with a "hooks"
      // array.
      for (const boost::json::value& h : group.get_object().at("hooks").get_array()) {
        const boost::json::object* entry = h.if_object();
        const boost::json::value* command = entry ? entry->if_contains("command") : nullptr;
        if (!command || !command->is_string()) continue;
        const std::string_view text = command->get_string();
        if (text.find(kHookProgram) == std::string_view::npos) continue;
        std::string program = hook_command_program(text);
        // The first command naming mirq-hook whose program differs is returned, even when later
        // entries run ours.
        if (program != ours) return program;
      }
    }
  }
  return {};
}

}  // namespace

AgentFlags agent_settings_flags(std::string_view gateway_url) {
  const boost::json::object settings = claude_settings();
  std::optional<stores::install_state::InstallState> state;
  // Without a data folder there is no install state, so neither the recorded URL nor the deny
  // rules can count.
  if (const std::optional<std::string> path = stores::folders::install_state_path()) {
    state = stores::install_state::read_install_state(*path);
  }
  AgentFlags f;
  f.hooks_installed = hooks_have_ours(settings);
  const boost::json::value* env = settings.if_contains("env");
  const boost::json::value* url =
      env && env->is_object() ? env->get_object().if_contains("ANTHROPIC_BASE_URL") : nullptr;
  if (url && url->is_string()) {
    const std::string_view text = url->get_string();
    f.gateway_moved = mirq::gateway_url::is_moved_gateway_url(text, gateway_url);
    // A moved URL never counts as configured, even when it equals the recorded one; otherwise the
    // recorded URL or any local gateway URL form counts.
    f.gateway_configured =
        !f.gateway_moved && ((state && state->gateway && state->gateway->url == text) ||
                             mirq::gateway_url::is_gateway_url(text));
    // Set whether the URL moved or not, as long as it has a local gateway URL's form.
    if (mirq::gateway_url::is_gateway_url(text)) f.named_gateway_url = text;
  }
  if (f.hooks_installed) {
    f.hooks_elsewhere =
        program_elsewhere(settings, path_text(stores::folders::hook_exe_path().value_or("")));
  }
  // Deny rules are judged by install state alone; the settings file is not searched for them.
  f.deny_rules_installed = state && state->denyEnabled;
  return f;
}

}  // namespace mirq::stores::agent_settings
