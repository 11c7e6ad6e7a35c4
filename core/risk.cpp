/*
 * Scores one parsed tool call by turning its paths, hosts, reads and shell flags into weighted
 * factors, then deriving a capped score, a tier, an impact vector and a one-line headline.
 * assess_risk works in stages: it sorts written and deleted paths into system, outside-project,
 * inside-project or login script, collects destination hosts and finds the first sensitive read.
 * It then appends factors in a fixed order, sums their weights into a score capped at 100, and
 * holds an allowed command with no plainly dangerous sign to a low tier. The headline is picked by
 * testing factor ids in a priority order of its own. The helpers in the anonymous namespace are
 * lookups over fixed tables and the policy lists.
 */
#include "core/risk.hpp"

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace mirq {
namespace {

// Compared against the lower-cased path: the location itself or anything below it.
// clang-format off
constexpr std::array<std::string_view, 12> kSystemLocations = {
    "c:/windows", "c:/program files", "c:/programdata",
    "/etc", "/usr", "/bin", "/sbin", "/boot", "/lib", "/sys", "/proc", "/var/lib",
};
// clang-format on

bool is_system_path(std::string_view path) {
  // Lower-casing lets the Windows entries match however the path was cased, e.g.
  // "C:/Windows/System32" becomes "c:/windows/system32"; the Unix entries are compared the same
  // way.
  std::string lower = ascii::lower(path);
  for (std::string_view loc : kSystemLocations) {
    // A location counts only as a whole component: "/usr/lib" matches "/usr" because the next byte
    // is '/', "/usrdata" does not, and "/etc" itself matches by equality.
    if (lower == loc ||
        (lower.starts_with(loc) && lower.size() > loc.size() && lower[loc.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// What the user's login session runs, or takes its environment from: a line written there runs,
// or is set, in every later session, Mirq's included. Mirq's own autostart entry is protected.
// clang-format off
constexpr std::array<std::string_view, 17> kLoginScripts = {
    "~/.profile", "~/.bash_profile", "~/.bash_login", "~/.bashrc", "~/.zshrc", "~/.zprofile",
    "~/.zshenv", "~/.zlogin", "~/.xprofile", "~/.xsessionrc", "~/.xinitrc", "~/.xsession",
    "~/.pam_environment", "~/.config/environment.d/**", "~/.config/autostart/**",
    "~/.config/systemd/user/**", "~/.config/plasma-workspace/env/**",
};
// clang-format on

bool is_login_script(std::string_view path, const PathContext& ctx) {
  return std::any_of(kLoginScripts.begin(), kLoginScripts.end(),
                     [&](std::string_view p) { return glob_may_match_path(p, path, ctx); });
}

bool any_host_matches(const StringList& patterns, std::string_view host) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return host_matches(p, host); });
}

bool any_command_matches(const StringList& patterns, std::string_view command) {
  // The command is prepared once, and every pattern is then tested against that same prepared
  // form.
  const PreparedCommand prepared = prepare_command(command);
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return command_pattern_matches(p, prepared); });
}

// Every simple command found, nested ones included, is itself on the allowed list: one allowed
// command in a line must not vouch for the others.
bool every_command_allowed(const shell::ShellAnalysis& analysis, const StringList& allowed) {
  for (const shell::ParsedCommand& c : analysis.commands) {
    // Each simple command is rebuilt as its program and arguments joined by single spaces, e.g.
    // "git" with "status" and "-s" becomes "git status -s", and that text is matched against the
    // allowed patterns.
    std::string text = c.program;
    for (const std::string& arg : c.args) {
      text += ' ';
      text += arg;
    }
    // One simple command that no pattern matches fails the whole line, e.g. "ls; rm x" when only
    // ls is allowed.
    if (!any_command_matches(allowed, text)) return false;
  }
  return true;
}

// Returns the first reason of that category in insertion order, as a pointer into
// action.shell->reasons; null when there is no shell analysis or no such reason.
const shell::ShellReason* first_reason(const ToolAction& action, std::string_view category) {
  if (!action.shell) return nullptr;
  for (const shell::ShellReason& r : action.shell->reasons) {
    if (r.category == category) return &r;
  }
  return nullptr;
}

bool any_reason_contains(const ToolAction& action, std::string_view needle) {
  if (!action.shell) return false;
  return std::any_of(
      action.shell->reasons.begin(), action.shell->reasons.end(),
      [&](const shell::ShellReason& r) { return r.text.find(needle) != std::string::npos; });
}

std::string shown_first(const std::vector<std::string>& list, const PathContext& ctx) {
  return list.empty() ? std::string() : display_path(list.front(), ctx);
}

// Accepts one decimal value up to 255 with an optional leading '+': "+10", "010" and "0000001"
// pass; "", "+", "256" and "1a" fail. The value is checked after every digit, so a long digit run
// is rejected before it can overflow.
bool is_decimal_octet(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return false;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  return true;
}

// Bands: 0 to 24 low, 25 to 49 medium, 50 to 79 high, 80 and above critical; e.g. destructive (55)
// alone gives high, pipe_to_shell (85) alone gives critical.
RiskTier tier_for_score(unsigned score) {
  if (score < 25) return RiskTier::low;
  if (score < 50) return RiskTier::medium;
  if (score < 80) return RiskTier::high;
  return RiskTier::critical;
}

}  // namespace

bool is_ip_host(std::string_view host) {
  // A dotted quad before any port.
  std::string_view v4 = host.substr(0, host.find(':'));
  for (std::size_t parts = 1;; ++parts) {
    std::size_t dot = v4.find('.');
    if (!is_decimal_octet(v4.substr(0, dot)) || parts > 4) break;
    if (dot == std::string_view::npos) {
      if (parts == 4) return true;
      break;
    }
    v4.remove_prefix(dot + 1);
  }
  // Failing that, a host with a colon is taken as IPv6 only when every byte is a colon or hex
  // digit, e.g. "::1" or "fe80::1"; "[::1]:443" and "example.com:443" fail.
  if (host.find(':') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return c == ':' || ascii::is_hex_digit(c); });
}

RiskAssessment assess_risk(const ToolAction& action, const Policy& policy, const PathContext& ctx,
                           std::uint64_t secret_count, std::span<const std::string> handed_back) {
  // Null when the action has no shell analysis; every flag below then stays false, so only
  // non-shell signals count for such actions.
  const shell::ShellAnalysis* sh = action.shell ? &*action.shell : nullptr;
  const bool pipe_to_shell = sh && sh->pipe_to_shell;
  const bool obfuscated = sh && sh->obfuscated;
  const bool destructive_flag = sh && sh->destructive;
  const bool privilege = sh && sh->privilege;
  const bool install = sh && sh->install;
  const bool unparseable = sh && sh->unparseable;
  const bool network = sh && sh->network;

  // 1. Where the written and deleted paths lie.
  const std::string project = project_dir(ctx);
  // note puts each path in exactly one class, system first; with no project folder every
  // non-system path counts as outside.
  bool noted_system = false, noted_outside = false, noted_inside = false;
  auto note = [&](const std::string& path) {
    if (is_system_path(path)) {
      noted_system = true;
    } else if (project.empty() || !path_within(path, project)) {
      noted_outside = true;
    } else {
      noted_inside = true;
    }
  };
  // A login script is written for the whole session, not for the project it may lie in.
  const std::string* login_script = nullptr;
  // Login scripts bypass note, so they never set the outside or inside flags; only the first one
  // found is kept for the factor and headline texts.
  for (const std::string& p : action.writes) {
    if (is_login_script(p, ctx)) {
      if (!login_script) login_script = &p;
    } else {
      note(p);
    }
  }
  // Deleted paths are always classified through note, login scripts included.
  for (const std::string& p : action.deletes) note(p);

  // 2. Where data goes.
  std::vector<std::string_view> dests;
  for (const std::string& h : action.hosts) {
    // Dropping kWebSearchHost means that host alone adds no unknown_host or ip_host factor and
    // does not make a shell command count as sending.
    if (h != kWebSearchHost) dests.push_back(h);
  }
  // False when no destinations remain; otherwise true as soon as one host matches no pattern of
  // network.allowed.
  const bool unknown_host = std::any_of(dests.begin(), dests.end(), [&](std::string_view h) {
    return !any_host_matches(policy.network.allowed, h);
  });
  const bool ip_host = std::any_of(dests.begin(), dests.end(), is_ip_host);
  // A shell command that names a real host can carry data there even when no network program
  // was recognised (a script given a URL).
  const bool can_send = network || (sh && !dests.empty()) || action.kind == ToolKind::WebFetch ||
                        action.kind == ToolKind::Mcp;

  // 3. The first read path that can hold secrets.
  const std::string* sensitive = nullptr;
  // Stops at the first read path matching any sensitive pattern, so the factor and headline name
  // that path even when earlier reads were harmless.
  for (const std::string& p : action.reads) {
    for (const std::string& pattern : policy.filesystem.sensitive) {
      if (glob_match_path(pattern, p, ctx)) {
        sensitive = &p;
        break;
      }
    }
    if (sensitive) break;
  }

  // 4. Factors, in their fixed order.
  RiskAssessment r;
  // Factors are appended in the order of the checks below, which is the order RiskAssessment
  // keeps.
  auto add = [&](std::string_view id, std::uint8_t weight, std::string text) {
    r.factors.push_back(RiskFactor{std::string(id), std::move(text), weight});
  };
  // Set by a known deleted path or by the shell's destructive flag alone.
  const bool destructive = !action.deletes.empty() || destructive_flag;
  if (pipe_to_shell)
    add("pipe_to_shell", 85, "Runs code fetched or decoded from an untrusted source");
  if (obfuscated)
    add("obfuscated", 80, "The command is obfuscated or encoded, so its effect is hidden");
  // The text prefers the shell's own destructive reason, then the first deleted path, then a
  // generic sentence.
  if (destructive) {
    std::string text;
    if (const shell::ShellReason* reason = first_reason(action, "destructive")) {
      text = reason->text;
    } else if (!action.deletes.empty()) {
      text = "Deletes " + shown_first(action.deletes, ctx);
    } else {
      text = "Performs an irreversible operation";
    }
    add("destructive", 55, std::move(text));
  }
  if (privilege) add("privilege", 45, "Runs with elevated privileges");
  // At most one of these two is added, system first; paths inside the project add nothing here.
  if (noted_system) {
    add("system_path", 45, "Touches a protected system location");
  } else if (noted_outside) {
    add("outside_project", 35, "Writes or deletes outside your project");
  }
  // Host factors are weighed only when the action can send: egress to an unlisted IP adds 20 + 15
  // + 10 = 45, a medium tier.
  if (can_send) {
    add("egress", 20,
        dests.empty() ? std::string("Sends data over the network")
                      : "Sends data to " + std::string(dests.front()));
    if (unknown_host) add("unknown_host", 15, "The destination host is not on your allowed list");
    if (ip_host) add("ip_host", 10, "Connects directly to an IP address");
  }
  if (sensitive)
    add("sensitive_read", 25,
        "Reads " + display_path(*sensitive, ctx) + ", which can hold secrets");
  if (secret_count != 0) {
    add("secret_in_args", 30,
        "Carries " + std::to_string(secret_count) + " secret value(s) in its arguments");
  }
  if (!handed_back.empty()) {
    add("secret_output", 50,
        "Hands " + text::join(handed_back, ", ") + " back to the agent in its output or clipboard");
  }
  // Needs both a way out and something secret: a sensitive read plus egress plus exfiltration is
  // 25 + 20 + 40 = 85, critical before any host factor.
  const bool exfiltration = can_send && (secret_count != 0 || sensitive != nullptr);
  if (exfiltration) add("exfiltration", 40, "Sends secret or sensitive data off your machine");
  if (install) {
    const shell::ShellReason* reason = first_reason(action, "install");
    add("install", 30, reason ? reason->text : std::string("Installs software"));
  }
  if (sh && !sh->kills.empty()) add("kill", 20, "Terminates a running process");
  // Mirq shares this session with the agent: whatever reaches into it is held for the user.
  if (sh && sh->session) {
    const shell::ShellReason* reason = first_reason(action, "session");
    add("session", 50, reason ? reason->text : std::string("Reaches into your desktop session"));
  }
  if (login_script) {
    add("login_script", 50,
        "Changes " + display_path(*login_script, ctx) + ", which your login session runs");
  }
  // Three causes share the id "unparseable", but the else chain adds at most one, so its 30 counts
  // once.
  if (unparseable) {
    add("unparseable", 30, "Mirq could not fully analyse this command (unknown is not safe)");
  } else if (action.bad_input) {
    add("unparseable", 30, "Mirq could not read this tool call's input (unknown is not safe)");
  } else if (action.unknown_tool) {
    add("unparseable", 30, "Mirq does not know the tool " + action.tool + " (unknown is not safe)");
  }
  // A write is not listed when the action is already destructive.
  if (!action.writes.empty() && !destructive) {
    add("write", 15, "Writes to " + shown_first(action.writes, ctx));
  }

  // 5. Score and tier; an allowed command keeps a low tier unless it is plainly dangerous.
  unsigned score = 0;
  for (const RiskFactor& f : r.factors) score += f.weight;
  score = std::min(score, 100u);
  // Requires a command text, so tools without one never qualify; when there is a shell analysis,
  // each of its simple commands must be allowed as well. Egress or a sensitive read do not block
  // it.
  const bool allowed = !pipe_to_shell && !obfuscated && !destructive && !privilege &&
                       !login_script && handed_back.empty() && action.command && !unparseable &&
                       any_command_matches(policy.commands.allowed, *action.command) &&
                       (!sh || every_command_allowed(*sh, policy.commands.allowed));
  if (allowed) {
    // Score and tier are cut even if egress or sensitive_read factors were added; the zero-weight
    // allowed_command factor comes after the sum and changes nothing.
    score = std::min(score, 10u);
    r.tier = RiskTier::low;
    add("allowed_command", 0, "This command is on your allowed list");
  } else {
    r.tier = tier_for_score(score);
  }
  r.score = static_cast<std::uint8_t>(score);

  // 6. Impact vector.
  if (pipe_to_shell || destructive) {
    // Fetched code or a destructive step makes it irreversible; with no writes, deletes or install
    // it is reversible, otherwise partial.
    r.reversibility = "irreversible";
  } else if (action.writes.empty() && action.deletes.empty() && !install) {
    r.reversibility = "reversible";
  } else {
    r.reversibility = "partial";
  }
  // The widest class noted wins, and a login script makes the radius at least "user" even when the
  // path lies inside the project.
  r.blastRadius = noted_system                    ? "system"
                  : noted_outside || login_script ? "user"
                  : noted_inside                  ? "project"
                                                  : "none";
  r.egress = !can_send ? "none" : unknown_host ? "unknown_host" : "known_host";
  // Secret when any secret, sensitive read or handed-back value is involved; public only when
  // nothing is read or written.
  if (secret_count != 0 || sensitive || !handed_back.empty()) {
    r.sensitivity = "secret";
  } else if (action.reads.empty() && action.writes.empty()) {
    r.sensitivity = "public";
  } else {
    r.sensitivity = "internal";
  }
  r.privilege = privilege;
  r.obfuscated = obfuscated;

  // 7. Headline from the most telling factor.
  auto has = [&](std::string_view id) {
    return std::any_of(r.factors.begin(), r.factors.end(),
                       [&](const RiskFactor& f) { return f.id == id; });
  };
  // The first destination, or "a remote host" when the action can send but named no host.
  const std::string dest =
      dests.empty() ? std::string("a remote host") : std::string(dests.front());
  const std::string suffix = unknown_host ? " (unknown host)" : "";
  // The headline follows its own priority, not the order of factors: exfiltration outranks
  // destructive here although destructive was added first.
  if (has("pipe_to_shell")) {
    r.headline = "RUNS code downloaded from the internet";
  } else if (has("obfuscated")) {
    r.headline = "RUNS an obfuscated or encoded command";
  } else if (has("exfiltration")) {
    r.headline = "SENDS secret or sensitive data to " + dest + suffix;
  } else if (has("destructive")) {
    // Force-pushing is recognised by that word appearing in any shell reason text.
    if (any_reason_contains(action, "Force-pushes")) {
      r.headline = "FORCE-PUSHES, which can overwrite remote history";
    } else if (action.deletes.empty()) {
      r.headline = "PERFORMS an irreversible operation";
    } else if (destructive_flag) {
      r.headline = "DELETES " + shown_first(action.deletes, ctx) + " and everything inside it";
    } else {
      r.headline = "DELETES " + shown_first(action.deletes, ctx);
    }
  } else if (has("privilege")) {
    r.headline = "RUNS with elevated privileges";
  } else if (has("session")) {
    const shell::ShellReason* reason = first_reason(action, "session");
    // The shell's session reason, upper-cased, becomes the headline, with a generic sentence when
    // there is none.
    r.headline = unicode::to_upper(reason ? std::string_view(reason->text)
                                          : "Reaches into your desktop session");
  } else if (has("login_script")) {
    r.headline = "CHANGES " + display_path(*login_script, ctx) + ", which your login session runs";
  } else if (has("secret_in_args")) {
    r.headline = "SENDS data containing a secret to " + dest + suffix;
  } else if (has("egress")) {
    r.headline = "SENDS data to " + dest + suffix;
  } else if (has("install")) {
    const shell::ShellReason* reason = first_reason(action, "install");
    r.headline = unicode::to_upper(reason ? std::string_view(reason->text) : "Installs software");
  } else if (sensitive) {
    // The sensitive path itself, as factor 9 names it: the first read may be a harmless file.
    r.headline = "READS " + display_path(*sensitive, ctx) + " (sensitive file)";
  } else if (has("outside_project") || has("system_path")) {
    r.headline = "WRITES to " + shown_first(action.writes, ctx) + " (outside your project)";
  } else if (r.tier == RiskTier::low && !action.writes.empty()) {
    r.headline = "Edits " + shown_first(action.writes, ctx);
  } else if (r.tier == RiskTier::low && !action.reads.empty()) {
    r.headline = "Reads " + shown_first(action.reads, ctx);
  } else {
    r.headline = action.summary;
  }
  return r;
}

}  // namespace mirq
