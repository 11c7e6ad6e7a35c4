// What the installer would install, and the preview of it: the plan, the deny rules made from the
// policy, the fingerprint and the line diff.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include <boost/json/array.hpp>

#include "core/ascii.hpp"
#include "core/json_fields.hpp"
#include "json_text/json_write.hpp"
#include "core/policy_json.hpp"
#include "core/risk.hpp"
#include "core/text.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/install/installer.hpp"
#include "desktop/stores/agent_settings.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "platform/file.hpp"

namespace mirq::install::installer {
namespace {

namespace json = boost::json;
using mirq::json::Custom;
using mirq::json::Field;
using mirq::json::FieldReader;
using mirq::json::PrettyWriter;
using mirq::json::Table;

// ---- the options' reader: every key required

struct OptionsFields {
  // Collects the parsed options together with which keys arrived. seen[0], seen[1] and seen[2]
  // stand for hooks, gateway and denyRules, in that order. The defaults fill every member, so only
  // seen lets read_install_options reject an object that leaves a key out.
  InstallOptions options;
  bool seen[3] = {false, false, false};
};

// Each instance reads one JSON bool straight into the InstallOptions member named by the
// pointer-to-member. It sets seen[Index] only after the read succeeds, so a key holding a non-bool
// fails the whole parse instead of counting as present.
template <bool InstallOptions::*Member, int Index>
bool read_flag(FieldReader& r, OptionsFields& out) {
  if (!r.read_bool(out.options.*Member)) return false;
  out.seen[Index] = true;
  return true;
}
// The table's writer hooks do nothing, because this table is only used to read options, never to
// write them back.
void pretty_nothing(PrettyWriter&, const OptionsFields&) {}
json::value value_nothing(const OptionsFields&) { return nullptr; }
OptionsFields options_defaults() { return {}; }

constexpr Field<OptionsFields> kOptionFields[] = {
    {"hooks",
     Custom<OptionsFields>{read_flag<&InstallOptions::hooks, 0>, pretty_nothing, value_nothing}},
    {"gateway",
     Custom<OptionsFields>{read_flag<&InstallOptions::gateway, 1>, pretty_nothing, value_nothing}},
    {"denyRules", Custom<OptionsFields>{read_flag<&InstallOptions::denyRules, 2>, pretty_nothing,
                                        value_nothing}},
};
// Binds the three keys to the reader. read_install_options runs FieldReader::read_object against
// it and then checks seen for any key the object lacked.
constexpr Table<OptionsFields> kOptions{kOptionFields, "struct InstallOptions", options_defaults,
                                        false};

// ---- deny rules

using mirq::ascii::trim;

// A linear scan on each insert keeps the first-seen order and drops duplicates. For example, "a/b"
// and "a\b" both normalize to "a/b" and give one Read rule.
void add_once(std::vector<std::string>& list, std::string rule) {
  if (std::find(list.begin(), list.end(), rule) == list.end()) list.push_back(std::move(rule));
}

// A bracketed host such as "[::1]" is checked as "::1". Any other host goes to is_ip_host
// unchanged.
bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return mirq::is_ip_host(host);
}

// ---- policy.json, read without moving it aside

mirq::Policy plan_policy(const mirq::Policy* fallback) {
  // The fallback is used only when the file exists but can't be read or doesn't parse. When there
  // is no policy path, or the file is missing, the result is always the default policy, whatever
  // fallback holds.
  const auto or_fallback = [&] { return fallback ? *fallback : mirq::default_policy(); };
  const std::optional<std::string> path = stores::folders::policy_path();
  if (!path) return mirq::default_policy();
  mirq::platform::FileRead file = mirq::platform::read_regular_file(*path);
  if (file.status == mirq::platform::FileRead::Status::missing) return mirq::default_policy();
  if (file.status != mirq::platform::FileRead::Status::ok) return or_fallback();
  mirq::PolicyReadResult read = mirq::deserialize_policy(file.data);
  if (!read.policy) return or_fallback();
  return std::move(*read.policy);
}

// ---- the diff

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // At least one line is always pushed. "" gives {""} and "a\nb\n" gives {"a","b",""}, so a
  // trailing newline yields an empty last line. The views point into text's storage, so that
  // string must outlive the result.
  for (;;) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Produces a line diff by longest common subsequence, after skipping the common leading lines. It
// then keeps three lines of context around each change and folds every other run of unchanged
// lines into one ellipsis line.
std::string diff_of(const std::vector<std::string_view>& a,
                    const std::vector<std::string_view>& b) {
  // Lines as small numbers, so the table compares integers.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  // A new line gets the map's size before insertion as its id, and a repeated line keeps its first
  // id. For example, a={"x","y"} and b={"y","z"} give x=0, y=1, z=2, so x={0,1} and y={1,2}.
  const auto id_of = [&](std::string_view line) {
    return ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  std::vector<std::uint32_t> x, y;
  x.reserve(a.size());
  y.reserve(b.size());
  for (std::string_view l : a) x.push_back(id_of(l));
  for (std::string_view l : b) y.push_back(id_of(l));

  std::vector<std::string> out;  // "  line", "- line", "+ line"
  out.reserve(a.size() + b.size());
  const auto emit = [&](std::string_view mark, std::string_view line) {
    std::string s(mark);
    s += line;
    out.push_back(std::move(s));
  };
  // Common leading lines are part of every longest common subsequence: the walk below would
  // emit them first all the same.
  std::size_t p = 0;
  while (p < x.size() && p < y.size() && x[p] == y[p]) emit("  ", a[p++]);
  // n and m count the lines left on each side once the common prefix is consumed.
  const std::size_t n = x.size() - p;
  const std::size_t m = y.size() - p;
  // The product is computed in 64 bits so that it can't wrap on a narrow size_t before it is
  // compared with the limit.
  const std::uint64_t cells = static_cast<std::uint64_t>(n + 1) * (m + 1);
  std::size_t i = 0, j = 0;
  // Past the limit no table is built. i and j stay 0, so the tail loops below print every
  // remaining old line as removed and then every new line as added.
  if (cells <= kMaxDiffCells) {
    const std::size_t w = m + 1;
    // L[ii*w+jj] holds the LCS length of the suffixes x[p+ii..] and y[p+jj..]. Row n and column m
    // stay zero as the base case, and the loops fill the table from the bottom right towards the
    // top left.
    std::vector<std::uint32_t> L(static_cast<std::size_t>(cells), 0);
    for (std::size_t ii = n; ii-- > 0;) {
      for (std::size_t jj = m; jj-- > 0;) {
        L[ii * w + jj] = x[p + ii] == y[p + jj]
                             ? L[(ii + 1) * w + jj + 1] + 1
                             : std::max(L[(ii + 1) * w + jj], L[ii * w + jj + 1]);
      }
    }
    // Equal heads are kept. Otherwise the walk drops the old line when doing so keeps an LCS at
    // least as long as dropping the new one. Ties favour removal, so within a changed run the "-"
    // lines come before the "+" lines: a={"x"}, b={"y"} gives "- x" and then "+ y".
    while (i < n && j < m) {
      if (x[p + i] == y[p + j]) {
        emit("  ", a[p + i]);
        ++i;
        ++j;
      } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
        emit("- ", a[p + i++]);
      } else {
        emit("+ ", b[p + j++]);
      }
    }
  }
  // Once one side is used up, the rest of the other side is all removals or all additions.
  for (; i < n; ++i) emit("- ", a[p + i]);
  for (; j < m; ++j) emit("+ ", b[p + j]);

  // Every entry starts with a two-character mark, so s[0] always exists.
  const auto is_change = [](const std::string& s) { return s[0] == '+' || s[0] == '-'; };
  std::vector<bool> marked(out.size(), false);
  bool any = false;
  // Each change marks itself and up to three entries on either side, clamped at both ends.
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (!is_change(out[k])) continue;
    any = true;
    const std::size_t from = k >= 3 ? k - 3 : 0;
    const std::size_t to = std::min(out.size() - 1, k + 3);
    for (std::size_t q = from; q <= to; ++q) marked[q] = true;
  }
  // Equal inputs, both empty ones included, report "No change." instead of an empty diff.
  if (!any) return "No change.";
  std::string text;
  // Marked entries are printed in order. An unmarked run prints one ellipsis line at its first
  // entry (k==0 or the previous entry marked) and nothing after that. With ten equal lines
  // followed by a change at index 10, entries 7 to 10 print and entries 0 to 6 become a single
  // ellipsis line.
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (marked[k]) {
      text += out[k];
      text += '\n';
    } else if (k == 0 || marked[k - 1]) {
      text += "  \u2026\n";
    }
  }
  return text;
}

}  // namespace

// FieldReader parses text, so the value is first written back to compact JSON. The function fails
// on a parse error, on anything left after the object (finish), or on a missing key. The message
// names the first missing key in the order hooks, gateway, denyRules.
OptionsRead read_install_options(const json::value& v) {
  const std::string text = mirq::json::to_compact(v);
  FieldReader r(text);
  OptionsFields fields;
  if (!r.read_object(fields, kOptions) || !r.finish()) return {std::nullopt, r.error_message()};
  static constexpr std::string_view kNames[] = {"hooks", "gateway", "denyRules"};
  for (int k = 0; k < 3; ++k) {
    if (!fields.seen[k]) return {std::nullopt, "missing field `" + std::string(kNames[k]) + "`"};
  }
  return {fields.options, {}};
}

std::string hook_command(std::string_view hook_path, std::string_view event) {
  const bool expands = hook_path.find_first_of("\"$`\\") != std::string_view::npos;
  std::string out;
  if (!expands) {
    out = "\"";
    out += hook_path;
    out += "\"";
  } else {
    out = "'";
    for (char c : hook_path) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += "'";
  }
  out += ' ';
  out += event;
  return out;
}

std::optional<std::string> deny_rule_path(std::string_view pattern) {
  std::string p(trim(pattern));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p == "/") return std::nullopt;
  if (p.starts_with("~/")) return p;
  // The drive letter is lowercased and the slashes after the colon are dropped, so "C:" alone
  // gives "//c/".
  if (p.size() >= 2 && mirq::ascii::is_alpha(p[0]) && p[1] == ':') {
    std::string_view rest = std::string_view(p).substr(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::string out = "//";
    out += mirq::ascii::lower(p[0]);
    out += '/';
    out += rest;
    return out;
  }
  if (p.starts_with("//")) return p;
  // A path from the root: Claude Code writes an absolute path with a second slash.
  if (p.starts_with('/')) return "/" + p;
  if (p.starts_with("**")) return "//" + p;
  if (p.find('/') != std::string::npos) return p;
  return "//**/" + p;
}

// Blocked reads become Read(...) rules and blocked writes become Edit(...) rules. Each blocked
// host becomes WebFetch(domain:host), plus a "*." sibling unless the host is an IP literal or
// already starts with "*.". For example, " Example.COM. " gives domain:example.com and
// domain:*.example.com. Hosts that are empty or contain a slash, a parenthesis or whitespace are
// skipped.
std::vector<std::string> deny_rules_for(const mirq::Policy& policy) {
  std::vector<std::string> rules;
  for (const std::string& pattern : policy.filesystem.blockedRead) {
    if (auto path = deny_rule_path(pattern)) add_once(rules, "Read(" + *path + ")");
  }
  for (const std::string& pattern : policy.filesystem.blockedWrite) {
    if (auto path = deny_rule_path(pattern)) add_once(rules, "Edit(" + *path + ")");
  }
  for (const std::string& entry : policy.network.blocked) {
    std::string_view trimmed = trim(entry);
    while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    const std::string host = mirq::ascii::lower(trimmed);
    if (host.empty() || host.find_first_of("/() \t\r\n\f\v") != std::string::npos) continue;
    add_once(rules, "WebFetch(domain:" + host + ")");
    if (!is_ip_literal(host) && !host.starts_with("*.")) {
      add_once(rules, "WebFetch(domain:*." + host + ")");
    }
  }
  return rules;
}

// There is one hook entry per kHookEvents row, and each runs the same hook program with its event
// name. When the hook path is unknown, "" goes through path_text. The gateway URL and the deny
// rules are filled only when asked for, and are otherwise left at the plan's defaults.
InstallPlan build_install_plan(bool gateway, bool deny_rules, const mirq::Policy* fallback) {
  InstallPlan plan;
  const std::string hook =
      stores::agent_settings::path_text(stores::folders::hook_exe_path().value_or(""));
  plan.hooks.reserve(kHookEvents.size());
  for (const auto& [event, timeout] : kHookEvents) {
    plan.hooks.push_back({std::string(event), hook_command(hook, event), timeout});
  }
  if (gateway) plan.gateway_url = stores::gateway_config::current_url();
  if (deny_rules) plan.deny_rules = deny_rules_for(plan_policy(fallback));
  return plan;
}

// XORs each byte into a 64-bit state and then multiplies it, letting the multiply wrap. The result
// is written as 16 lowercase hex digits, with the most significant digit first.
std::string fingerprint_bytes(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int k = 15; k >= 0; --k) {
    out[static_cast<std::size_t>(k)] = kHex[h & 0xf];
    h >>= 4;
  }
  return out;
}

// A missing or unreadable file fingerprints the same as an empty one.
std::string file_fingerprint(const std::string& path) {
  mirq::platform::FileRead file = mirq::platform::read_regular_file(path);
  return fingerprint_bytes(file.status == mirq::platform::FileRead::Status::ok ? file.data : "");
}

std::string pretty_json_text(const json::value& v) { return mirq::json::to_pretty(v); }

// The views point into the caller's strings, which stay alive for the whole call.
std::string line_diff(const std::vector<std::string>& before,
                      const std::vector<std::string>& after) {
  std::vector<std::string_view> a(before.begin(), before.end());
  std::vector<std::string_view> b(after.begin(), after.end());
  return diff_of(a, b);
}

// backup stays empty when the preview expects no backup.
json::object serialize_preview(const InstallPreview& p) {
  json::object o;
  o["diff"] = p.diff;
  o["backup"] = p.backup;
  o["settingsPath"] = p.settingsPath;
  o["fingerprint"] = p.fingerprint;
  return o;
}

// Both paths are needed, so if either is unknown the result is nullopt.
std::optional<InstallPaths> install_state_paths() {
  std::optional<std::string> settings = stores::folders::claude_settings_path();
  std::optional<std::string> state = stores::folders::install_state_path();
  if (!settings || !state) return std::nullopt;
  return InstallPaths{std::move(*settings), std::move(*state)};
}

// The backup goes beside the settings file, or in "." when the path has no slash. When stat fails,
// the stamp is the current local time. Taken names get -1, -2 and so on appended until lstat
// fails, so a dangling link also counts as taken.
std::string backup_path(const std::string& settings_path) {
  const std::size_t slash = settings_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : settings_path.substr(0, slash);
  // The backup holds the file as it was last saved: named by that time, the preview and the
  // apply that follows it name the same backup, however long the user looked at the diff.
  struct stat saved {};
  const std::time_t when =
      ::stat(settings_path.c_str(), &saved) == 0 ? saved.st_mtim.tv_sec : std::time(nullptr);
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = dir + "/settings.json.bak-" + stamp;
  std::string candidate = base;
  struct stat st {};
  for (unsigned n = 1; ::lstat(candidate.c_str(), &st) == 0; ++n) {
    candidate = base + "-" + std::to_string(n);
  }
  return candidate;
}

// Only reads and computes, writing nothing. A missing settings file reads as empty bytes, but any
// other read failure is an error. The bytes are parsed to an object, the stored install state is
// read, and the edit is applied to the parsed value. The pretty renderings before and after are
// then diffed.
PreviewResult preview_install(const InstallOptions& options, const mirq::Policy* fallback) {
  const std::optional<InstallPaths> paths = install_state_paths();
  if (!paths)
    return {std::nullopt, "No home folder was found, so Claude Code's settings can't be found."};
  const InstallPlan plan = build_install_plan(options.gateway, options.denyRules, fallback);

  mirq::platform::FileRead file = mirq::platform::read_regular_file(paths->settings);
  using Status = mirq::platform::FileRead::Status;
  if (file.status != Status::ok && file.status != Status::missing) {
    return {std::nullopt, "Can't read " + paths->settings + ": " + file.error};
  }
  const std::string_view bytes = file.status == Status::ok ? std::string_view(file.data) : "";
  stores::agent_settings::JsonObjectRead read =
      stores::agent_settings::json_object_from_bytes(paths->settings, bytes);
  if (!read.object) return {std::nullopt, std::move(read.error)};

  const std::optional<stores::install_state::InstallState> state =
      stores::install_state::read_install_state(paths->state);
  // Both sides are diffed as pretty renderings, so the file's own layout never shows in the diff,
  // only changes in content do.
  const json::value before(std::move(*read.object));
  EditResult edited = apply_hooks_edit(before, state, options, plan);
  if (!edited.edit) return {std::nullopt, std::move(edited.error)};

  const std::string old_text = pretty_json_text(before);
  const std::string new_text = pretty_json_text(edited.edit->settings);
  InstallPreview p;
  p.diff = diff_of(split_lines(old_text), split_lines(new_text));
  // The apply backs up only a file that is there and that it changes.
  if (file.status == Status::ok && new_text != old_text) {
    p.backup = stores::agent_settings::path_text(backup_path(paths->settings));
  }
  p.settingsPath = stores::agent_settings::path_text(paths->settings);
  // The fingerprint is taken over the bytes as read (empty for a missing file), not over the
  // reformatted text.
  p.fingerprint = fingerprint_bytes(bytes);
  return {std::move(p), {}};
}

}  // namespace mirq::install::installer
