#include "core/taint.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/ascii.hpp"
#include "core/audit.hpp"
#include "core/forms.hpp"
#include "core/mask.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq {

namespace {

constexpr std::array<std::string_view, 4> kKindNames = {"allow", "ask", "deny", "defer"};

constexpr std::array<std::string_view, 14> kBuiltinProtected = {
    "**/.claude/settings.json",
    "**/.claude/settings.*.json",
    "**/.claude/settings.local.json",
    "**/.mirq/**",
    "**/Mirq/policy.json",
    "**/Mirq/vault.bin",
    // Mirq's autostart and desktop entries, in whichever XDG folder: a changed Exec line starts
    // another program in its place.
    "**/autostart/mirq.desktop",
    "**/applications/mirq.desktop",
    // The standard install folder: mirq copies its hook from beside itself at each start.
    "~/.local/bin/mirq",
    "~/.local/bin/mirq-hook",
    "~/.local/bin/mirq-native-host",
    "~/.local/bin/mirq-gateway",
    // The web process extension of that install: the web processes load whatever lies there.
    "~/.local/lib/mirq",
    "~/.local/lib/mirq/**",
};

// The files in Mirq's data folder that hold values: the vault (with its temporaries and the
// copies moved aside), the gateway's token (install-state.json keeps the URL that carries it)
// and the web view's store. The audit log and mirq.log hold placeholders, never values.
constexpr std::array<std::string_view, 5> kSecretNames = {
    "vault.bin*", "gateway.json*", "install-state.json*", "webview", "webview/**"};
// The same in a data folder of the default name, wherever it is.
constexpr std::array<std::string_view, 5> kBuiltinSecret = {
    "**/Mirq/vault.bin*", "**/Mirq/gateway.json*", "**/Mirq/install-state.json*", "**/Mirq/webview",
    "**/Mirq/webview/**"};

// Mirq's programs and entries by file name: handed to a program Mirq does not know, or named in
// inline code, a protected one of them may be written over (shutil.copy), so it counts as written.
constexpr std::array<std::string_view, 5> kProgramAndEntryNames = {
    "mirq", "mirq-hook", "mirq-native-host", "mirq-gateway", "mirq.desktop"};

// Where the guardrails that the patterns find anywhere are in the home folder: an archive
// extracted into a folder above them, or find -exec run over one, reaches them.
constexpr std::array<std::string_view, 5> kGuardrailsAtHome = {
    "~/.claude/settings.json", "~/.claude/settings.local.json", "~/.mirq",
    "~/.config/autostart/mirq.desktop", "~/.local/share/applications/mirq.desktop"};

// Mirq's own programs, whose termination is refused besides the caller's names.
// The desktop program, the hook, the gateway, the browser's native host, and the test host that
// runs the desktop program's services.
constexpr std::array<std::string_view, 5> kBuiltinProtectedProcesses = {
    "mirq", "mirq-hook", "mirq-gateway", "mirq-native-host", "mirq-testhost"};

// Indexed by RiskTier.
constexpr std::array<std::string_view, 4> kTierLabels = {
    "LOW",
    "\u26A0 MEDIUM RISK",
    "\u26A0 HIGH RISK",
    "\u26D4 CRITICAL",
};

constexpr std::array<std::string_view, 4> kFillTools = {"Edit", "Write", "MultiEdit",
                                                        "NotebookEdit"};
constexpr std::array<std::string_view, 2> kShellTools = {"Bash", "PowerShell"};

constexpr std::string_view kNoDestination = "a remote destination";

bool at_or_above(RiskTier tier, RiskTier threshold) {
  return static_cast<int>(tier) >= static_cast<int>(threshold);
}

// How killed and protected program names are compared.
std::string process_name(std::string_view name) {
  std::string out = unicode::to_lower(unicode::trim_white_space(name));
  if (out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}


// A shell command naming a real host can carry data off the machine even when no network
// program was recognised (an interpreter with a URL in its script, for one).
bool names_remote_host(const ToolAction& action) {
  if (!action.shell) return false;
  for (const std::string& host : action.shell->hosts) {
    if (host != kWebSearchHost) return true;
  }
  return false;
}

bool reaches_network(const ToolAction& action) {
  return action.shell &&
         (action.shell->network || action.shell->pipe_to_shell || names_remote_host(action));
}

// Set membership of every 4-byte window of the texts, hashed into a bitmap. Every form of a
// secret is at least four bytes long, so a form whose first four bytes miss here cannot occur in
// any text; this keeps the check over a large vault to a few probes per entry.
class WindowFilter {
 public:
  explicit WindowFilter(const std::vector<std::string_view>& texts) {
    std::size_t total = 0;
    for (std::string_view t : texts) total += t.size();
    // About 32 bits per window keeps false hits rare: each one costs a full check of a value.
    unsigned bits = 14;
    while (bits < 26 && (std::size_t{1} << bits) < total * 32) ++bits;
    shift_ = 32 - bits;
    words_.assign((std::size_t{1} << bits) / 64, 0);
    for (std::string_view t : texts) {
      for (std::size_t i = 0; i + 4 <= t.size(); ++i) {
        std::size_t slot = slot_of(t.data() + i);
        words_[slot / 64] |= std::uint64_t{1} << (slot % 64);
      }
    }
  }
  bool may_contain(const char* four) const {
    std::size_t slot = slot_of(four);
    return (words_[slot / 64] >> (slot % 64)) & 1;
  }

 private:
  std::size_t slot_of(const char* p) const {
    std::uint32_t x;
    std::memcpy(&x, p, 4);
    return static_cast<std::uint32_t>(x * 0x9E3779B1u) >> shift_;
  }
  std::vector<std::uint64_t> words_;
  unsigned shift_ = 0;
};

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::size_t char_count_up_to(std::string_view value, std::size_t enough) {
  // A UTF-8 character takes at most four bytes: long values need no counting.
  if (value.size() >= enough * 4) return enough;
  return utf8::scalar_count(value);
}

bool found_in(const std::vector<std::string_view>& texts, std::string_view form) {
  for (std::string_view text : texts) {
    if (text.find(form) != std::string_view::npos) return true;
  }
  return false;
}

// Whether some form of the value occurs in a text: the value itself and, for values of more than
// five characters, its Base64 (standard and URL-safe), hexadecimal (lower and upper case) and
// percent encodings. A padded Base64 text contains its unpadded form, so searching the unpadded
// one covers both. A form is built and searched only when its first four bytes pass the filter,
// which most values of a large vault never do.
bool leaks(const WindowFilter& filter, const std::vector<std::string_view>& texts,
           std::string_view value, bool encodings) {
  if (filter.may_contain(value.data()) && found_in(texts, value)) return true;
  // From here on the value has at least six bytes.
  if (!encodings) return false;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(value[i]); };

  char head[4] = {kBase64[b(0) >> 2], kBase64[((b(0) & 3) << 4) | (b(1) >> 4)],
                  kBase64[((b(1) & 15) << 2) | (b(2) >> 6)], kBase64[b(2) & 63]};
  const bool standard_head = filter.may_contain(head);
  bool url_differs = false;
  for (char& c : head) {
    if (c == '+' || c == '/') {
      c = c == '+' ? '-' : '_';
      url_differs = true;
    }
  }
  const bool url_head = url_differs ? filter.may_contain(head) : standard_head;
  if (standard_head || url_head) {
    if (standard_head && found_in(texts, forms::base64(value, false, false))) return true;
    if (url_head && found_in(texts, forms::base64(value, true, false))) return true;
  }

  for (const char* digits : {kHexLower, kHexUpper}) {
    const char hex[4] = {digits[b(0) >> 4], digits[b(0) & 15], digits[b(1) >> 4],
                         digits[b(1) & 15]};
    if (filter.may_contain(hex) && found_in(texts, forms::hex(value, digits == kHexUpper))) {
      return true;
    }
  }

  char pct[6];
  std::size_t n = 0;
  for (std::size_t i = 0; n < 4; ++i) {
    if (forms::percent_unreserved(b(i))) {
      pct[n++] = value[i];
    } else {
      pct[n++] = '%';
      pct[n++] = kHexUpper[b(i) >> 4];
      pct[n++] = kHexUpper[b(i) & 15];
    }
  }
  return filter.may_contain(pct) && found_in(texts, forms::percent_encoded(value));
}

class Evaluation {
 public:
  Evaluation(const Policy& policy, const PathContext& ctx, const SessionTaint* session,
             const vault::Vault& vault)
      : policy_(policy), ctx_(ctx), session_(session), vault_(vault) {}

  Decision run(const detect::Detector& detector, std::string_view tool,
               const boost::json::value& tool_input, ToolAction action);

 private:
  void rule_hits();
  void verdicts();
  void handed_reads();
  void self_protection();
  template <typename Guarded>
  bool proc_files_reach_mirq(Guarded is_guarded) const;
  void protected_files();
  void secret_reads();
  // One of Mirq's or Claude Code's guardrail files (the caller's and the built-in patterns).
  bool is_guardrail(const std::string& path);
  // One of Mirq's files that hold values, or a path that may reach one: the data folder itself
  // (tar, cp -r, a Grep over it), a glob over it, or anything below the web view's store.
  bool is_secret(const std::string& path);
  // The guardrail file, or Mirq's data folder, that lies in `folder`: a recursive writer or
  // reader of the folder reaches it.
  std::optional<std::string> guardrail_below(const std::string& folder);
  std::optional<std::string> secrets_below(const std::string& folder);
  // The policy's path lists, each pattern read once per call.
  const std::vector<PathGlob>& blocked_read() {
    return globs(blocked_read_, policy_.filesystem.blockedRead);
  }
  const std::vector<PathGlob>& blocked_write() {
    return globs(blocked_write_, policy_.filesystem.blockedWrite);
  }
  const std::vector<PathGlob>& sensitive() {
    return globs(sensitive_, policy_.filesystem.sensitive);
  }
  const std::vector<PathGlob>& globs(std::optional<std::vector<PathGlob>>& slot,
                                     const StringList& patterns) {
    if (!slot) {
      slot.emplace();
      slot->reserve(patterns.size());
      for (const std::string& p : patterns) slot->emplace_back(p, ctx_);
    }
    return *slot;
  }
  std::optional<Verdict> secret_egress(const std::vector<std::string_view>& texts) const;
  void tainted_egress();
  void untrusted_exec();
  // A program this session wrote, copied or made executable runs: at least high risk.
  void session_programs();
  // The labels of the values a shell command will have filled in that come back to the agent.
  void handed_back(std::string_view tool);
  void decide_kind();
  void fill_in(std::string_view tool, const boost::json::value& tool_input);
  void texts_for_user();

  // The secret may go to this call's destinations (its secretHosts entry covers them all).
  bool may_receive(std::string_view key) const;
  std::string_view first_dest() const { return dest_.empty() ? kNoDestination : dest_.front(); }
  void hit(std::string id, std::string reason, HostAction action) {
    d_.rules.push_back({std::move(id), std::move(reason), action});
  }
  void verdict(std::string_view code, std::string reason, std::vector<std::uint64_t> by,
               HostAction action) {
    d_.verdicts.push_back({std::string(code), std::move(reason), std::move(by), action});
  }

  const Policy& policy_;
  const PathContext& ctx_;
  const SessionTaint* session_;
  const vault::Vault& vault_;
  std::vector<std::string> dest_;
  std::string deny_reason_;
  // The first protected path handed to a program Mirq does not know.
  std::optional<std::string> handed_;
  // The guardrail patterns, and the folders they name as written and with links resolved;
  // built on first use.
  std::vector<PathGlob> guard_patterns_;
  std::vector<std::string> guard_folders_;
  std::vector<PathGlob> guard_below_;  // each plain folder and everything below it
  bool guards_built_ = false;
  // The secret files' patterns and the data folder's, as given and with links resolved; built on
  // first use.
  std::vector<PathGlob> secret_patterns_;
  std::vector<std::string> secret_folders_;  // the data folder, as given and where links lead
  bool secrets_built_ = false;
  std::vector<std::string> guard_heads_;  // the guardrail paths up to their first glob part
  bool heads_built_ = false;
  std::optional<std::vector<PathGlob>> blocked_read_, blocked_write_, sensitive_;
  std::vector<std::string> handed_labels_;
  Decision d_;
};

Decision Evaluation::run(const detect::Detector& detector, std::string_view tool,
                         const boost::json::value& tool_input, ToolAction action) {
  d_.action = std::move(action);
  handed_reads();
  std::uint64_t secret_count = 0;
  for (const std::string& text : d_.action.texts) {
    secret_count += detect::scan_text(detector, text).size();
  }
  for (const std::string& host : d_.action.hosts) {
    if (host != kWebSearchHost) dest_.push_back(host);
  }
  rule_hits();
  verdicts();
  handed_back(tool);
  d_.risk = assess_risk(d_.action, policy_, ctx_, secret_count, handed_labels_);
  session_programs();
  decide_kind();
  if (d_.kind != DecisionKind::deny) fill_in(tool, tool_input);
  texts_for_user();
  // Monitor mode watches the policy's answers; the guardrails are enforced in every mode, or
  // switching a policy to monitor would switch them off.
  const bool guarded = std::any_of(d_.verdicts.begin(), d_.verdicts.end(),
                                   [](const Verdict& v) { return v.code == "SELF_PROTECT"; });
  if (policy_.mode == PolicyMode::monitor && !guarded) {
    d_.updated_input.reset();
    d_.rehydrated.clear();
    d_.hold = Hold{};
    d_.monitored = d_.kind;
    d_.kind = DecisionKind::defer;
  }
  return std::move(d_);
}

void Evaluation::rule_hits() {
  const ToolAction& a = d_.action;
  for (const std::string& path : a.reads) {
    const StringList& patterns = policy_.filesystem.blockedRead;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (!blocked_read()[i].may_match(path)) continue;
      const std::string& pattern = patterns[i];
      hit("filesystem.blockedRead:" + pattern,
          text::format("reading {} is blocked by your policy ({})",
                       {display_path(path, ctx_), pattern}),
          HostAction::deny);
    }
  }
  for (const auto* list : {&a.writes, &a.deletes}) {
    for (const std::string& path : *list) {
      const StringList& patterns = policy_.filesystem.blockedWrite;
      for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!blocked_write()[i].may_match(path)) continue;
        const std::string& pattern = patterns[i];
        hit("filesystem.blockedWrite:" + pattern,
            text::format("writing to {} is blocked by your policy ({})",
                         {display_path(path, ctx_), pattern}),
            HostAction::deny);
      }
    }
  }
  const NetworkPolicy& net = policy_.network;
  for (const std::string& host : dest_) {
    bool blocked = false;
    for (const std::string& pattern : net.blocked) {
      if (!host_matches(pattern, host)) continue;
      hit("network.blocked:" + pattern, text::format("{} is on your blocked list", {host}),
          HostAction::deny);
      blocked = true;
    }
    if (blocked) continue;
    bool allowed = std::any_of(net.allowed.begin(), net.allowed.end(),
                               [&](const std::string& p) { return host_matches(p, host); });
    if (allowed) {
      hit("network.allowed:" + host, text::format("{} is on your allowed list", {host}),
          HostAction::allow);
    } else if (net.unknown != HostAction::allow) {
      hit("network.unknown:" + host, text::format("{} is not on your allowed list", {host}),
          net.unknown);
    }
  }
  if (a.command) {
    const CommandPolicy& cmd = policy_.commands;
    const PreparedCommand prepared = prepare_command(*a.command);
    for (const std::string& p : cmd.blocked) {
      if (command_pattern_matches(p, prepared)) {
        hit("commands.blocked:" + p,
            text::format("this command matches a blocked pattern ({})", {p}), HostAction::deny);
      }
    }
    for (const std::string& p : cmd.ask) {
      if (command_pattern_matches(p, prepared)) {
        hit("commands.ask:" + p, text::format("this command needs your approval ({})", {p}),
            HostAction::ask);
      }
    }
    for (const std::string& p : cmd.allowed) {
      if (command_pattern_matches(p, prepared)) {
        hit("commands.allowed:" + p, text::format("this command is on your allowed list ({})", {p}),
            HostAction::allow);
      }
    }
  }
  for (const std::string& p : policy_.tools.blocked) {
    if (tool_pattern_matches(p, a.tool)) {
      hit("tools.blocked:" + p, text::format("the tool {} is blocked ({})", {a.tool, p}),
          HostAction::deny);
    }
  }
  std::string_view ask_text = a.kind == ToolKind::Mcp ? "the MCP tool {} needs your approval ({})"
                                                      : "the tool {} needs your approval ({})";
  for (const std::string& p : policy_.tools.ask) {
    if (tool_pattern_matches(p, a.tool)) {
      hit("tools.ask:" + p, text::format(ask_text, {a.tool, p}), HostAction::ask);
    }
  }
}

bool Evaluation::is_secret(const std::string& path) {
  if (!secrets_built_) {
    secrets_built_ = true;
    for (std::string_view p : kBuiltinSecret) secret_patterns_.emplace_back(p, ctx_);
    std::string folder = normalize_path(ctx_.mirq_data_dir, ctx_);
    if (!folder.empty()) {
      std::vector<std::string> folders = {folder};
      if (std::optional<std::string> real = resolved_path(folder, ctx_)) folders.push_back(*real);
      for (const std::string& f : folders) {
        for (std::string_view name : kSecretNames) {
          secret_patterns_.emplace_back(f + "/" + std::string(name), ctx_);
        }
        // The folder itself, also as a glob may name it (cp -r ~/.local/share/Mir*).
        secret_patterns_.emplace_back(f, ctx_);
      }
      secret_folders_ = std::move(folders);
    }
  }
  return std::any_of(secret_patterns_.begin(), secret_patterns_.end(),
                     [&](const PathGlob& g) { return g.may_match(path); });
}

bool Evaluation::is_guardrail(const std::string& path) {
  if (!guards_built_) {
    guards_built_ = true;
    std::vector<std::string_view> patterns(ctx_.protected_paths.begin(),
                                           ctx_.protected_paths.end());
    patterns.insert(patterns.end(), kBuiltinProtected.begin(), kBuiltinProtected.end());
    for (std::string_view p : patterns) {
      guard_patterns_.emplace_back(p, ctx_);
      std::string folder = normalize_path(p, ctx_);
      if (folder.empty()) continue;
      const bool plain = folder.find_first_of("*?") == std::string::npos;
      // A guarded folder reached through a link of its own is guarded where it really is.
      if (plain) {
        if (std::optional<std::string> real = resolved_path(folder, ctx_)) {
          guard_below_.emplace_back(*real + "/**", ctx_);
          guard_folders_.push_back(std::move(*real));
        }
        guard_below_.emplace_back(folder + "/**", ctx_);
      }
      guard_folders_.push_back(std::move(folder));
    }
  }
  auto may_match = [&](const PathGlob& g) { return g.may_match(path); };
  if (std::any_of(guard_patterns_.begin(), guard_patterns_.end(), may_match)) return true;
  for (const std::string& folder : guard_folders_) {
    if (path_within(path, folder)) return true;
  }
  // A glob that may reach into a guarded folder (rm -rf ~/.config/*).
  return path.find_first_of("*?[{") != std::string::npos &&
         std::any_of(guard_below_.begin(), guard_below_.end(), may_match);
}

std::optional<std::string> Evaluation::secrets_below(const std::string& folder) {
  if (is_secret(folder)) return folder;
  for (const std::string& data : secret_folders_) {
    if (path_within(data, folder)) return data;
  }
  return std::nullopt;
}

std::optional<std::string> Evaluation::guardrail_below(const std::string& folder) {
  if (is_guardrail(folder)) return folder;
  if (!heads_built_) {
    heads_built_ = true;
    std::vector<std::string_view> patterns(ctx_.protected_paths.begin(),
                                           ctx_.protected_paths.end());
    patterns.insert(patterns.end(), kBuiltinProtected.begin(), kBuiltinProtected.end());
    patterns.insert(patterns.end(), kGuardrailsAtHome.begin(), kGuardrailsAtHome.end());
    for (std::string_view p : patterns) {
      if (p.starts_with("*")) continue;  // anywhere: its places at home are listed
      std::string head = normalize_path(p, ctx_);
      const std::size_t glob = head.find_first_of("*?[{");
      if (glob != std::string::npos) head.erase(std::min(head.size(), head.rfind('/', glob)));
      if (head.empty()) continue;
      if (std::optional<std::string> real = resolved_path(head, ctx_)) {
        guard_heads_.push_back(std::move(*real));
      }
      guard_heads_.push_back(std::move(head));
    }
    is_secret(folder);  // builds the data folder's forms: its policy.json is a guardrail
    for (const std::string& data : secret_folders_) guard_heads_.push_back(data);
  }
  for (const std::string& head : guard_heads_) {
    if (path_within(head, folder)) return head;
  }
  return std::nullopt;
}

void Evaluation::handed_reads() {
  ToolAction& a = d_.action;
  for (const std::string& path : a.operands) {
    if (text::in_list(path, a.reads)) continue;
    // A glob counts when it may reach a file the policy blocks; the sensitive patterns are
    // names any glob could reach, so they count as written only.
    auto blocked = [&](const PathGlob& g) { return g.may_match(path); };
    auto sensitive_name = [&](const PathGlob& g) { return g.matches(path); };
    if (std::none_of(blocked_read().begin(), blocked_read().end(), blocked) &&
        std::none_of(sensitive().begin(), sensitive().end(), sensitive_name) && !is_secret(path)) {
      continue;
    }
    a.reads.push_back(path);
    if (!handed_) handed_ = path;
  }
}

// Started with WebDriver automation allowed or with a WebKit inspector variable set for it or
// anywhere in the line (exported before it).
bool opens_remote_control(const shell::StartedProgram& started, const shell::ShellAnalysis& sh) {
  auto inspector = [](std::string_view v) { return v.starts_with("WEBKIT_INSPECTOR_"); };
  return std::any_of(started.args.begin(), started.args.end(),
                     [](std::string_view a) {
                       return a == "--automation" || a.starts_with("--automation=");
                     }) ||
         std::any_of(started.variables.begin(), started.variables.end(), inspector) ||
         std::any_of(sh.variables.begin(), sh.variables.end(), inspector);
}

// A program given by its path that is one of Mirq's once links are followed (a link of another
// name to ~/.local/bin/mirq).
template <typename Guarded>
bool runs_guarded_program(std::string_view word, const PathContext& ctx, Guarded is_guarded) {
  if (word.find('/') == std::string_view::npos) return false;
  const std::optional<std::string> real = resolved_path(normalize_path(word, ctx), ctx);
  if (!real) return false;
  const std::size_t slash = real->rfind('/');
  return is_guarded(slash == std::string::npos ? *real : real->substr(slash + 1));
}

// Whether a pkill/pgrep pattern (an extended regular expression, on the name or with -f the
// command line) or a killall/pidof name picks a process. A pattern that does not compile picks
// everything: the program would refuse it, but unknown must not pass for "not Mirq".
class PatternMatcher {
 public:
  explicit PatternMatcher(const shell::ProcessPattern& p) : p_(p) {
    if (p.pattern.empty() || !p.regex) return;
    std::string source = p.ignore_case ? "(?is)" : "(?s)";
    source += p.exact ? "^(?:" + p.pattern + ")$" : "(?:" + p.pattern + ")";
    re_ = regex::try_compile(source);
    all_ = !re_;
  }
  bool operator()(const RunningProcess& r) const {
    if (p_.pattern.empty() || all_) return true;
    if (re_) return re_->find_from(p_.full ? r.command_line : r.name, 0).has_value();
    const std::string_view line(r.command_line);
    const std::string_view argv0 = line.substr(0, line.find(' '));
    const std::string_view base = argv0.substr(argv0.rfind('/') + 1);
    auto same = [&](std::string_view name) {
      return p_.ignore_case ? ascii::iequals(name, p_.pattern) : name == p_.pattern;
    };
    return same(r.name) || same(base);
  }

 private:
  const shell::ProcessPattern& p_;
  std::optional<regex::Regex> re_;
  bool all_ = false;
};

// The pid of /proc/PID/LEAF when LEAF lets a reader or writer into the process: its memory,
// environment, descriptors, or any of its files written.
std::optional<std::int64_t> proc_file_pid(std::string_view path, bool written) {
  constexpr std::string_view kInside[] = {"mem",     "environ", "maps",   "smaps",     "pagemap",
                                          "auxv",    "stack",   "fd",     "fdinfo",    "map_files",
                                          "root",    "cwd",     "syscall", "task"};
  if (!path.starts_with("/proc/")) return std::nullopt;
  path.remove_prefix(6);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> n = ascii::parse_decimal(path.substr(0, slash));
  if (!n || *n == 0 || *n > 0x7fffffff) return std::nullopt;
  std::string_view leaf = path.substr(slash + 1);
  leaf = leaf.substr(0, leaf.find('/'));
  if (!written && !text::in_list(leaf, kInside)) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

template <typename Guarded>
bool Evaluation::proc_files_reach_mirq(Guarded is_guarded) const {
  if (!ctx_.processes.signalled) return false;
  const ToolAction& a = d_.action;
  for (const auto* list : {&a.reads, &a.writes, &a.operands}) {
    for (const std::string& path : *list) {
      const std::optional<std::int64_t> pid = proc_file_pid(path, list == &a.writes);
      if (!pid) continue;
      for (const std::string& name : ctx_.processes.signalled(*pid)) {
        if (is_guarded(name)) return true;
      }
    }
  }
  return false;
}

void Evaluation::self_protection() {
  const ToolAction& a = d_.action;
  if (!a.writes.empty() || !a.deletes.empty() || !a.operands.empty() || !a.tree_writes.empty() ||
      !a.code_paths.empty()) {
    protected_files();
  }
  secret_reads();
  if (a.shell && !a.shell->unknown_deletes.empty()) {
    // Files named only when the command runs may be guardrail files: the user decides.
    verdict("UNANALYZABLE",
            text::format("this command deletes {}, which may include Mirq's or Claude Code's "
                         "protected files",
                         {a.shell->unknown_deletes.front()}),
            {}, HostAction::ask);
  }
  if (!a.shell) return;
  const shell::ShellAnalysis& sh = *a.shell;
  std::vector<std::string> guarded;
  for (const std::string& name : ctx_.protected_processes) guarded.push_back(process_name(name));
  for (std::string_view name : kBuiltinProtectedProcesses) guarded.emplace_back(name);
  auto is_guarded = [&](std::string_view name) {
    return text::in_list(process_name(name), guarded);
  };
  constexpr std::string_view kStops = "this command would stop Mirq";
  constexpr std::string_view kSteers = "this command would send synthetic input to Mirq";
  // Automation and the web inspector hand Mirq's windows and pages to whoever connects.
  bool automation = false;
  for (const shell::StartedProgram& started : sh.started) {
    if (!opens_remote_control(started, sh)) continue;
    if (!is_guarded(started.program) && !runs_guarded_program(started.word, ctx_, is_guarded)) {
      continue;
    }
    verdict("SELF_PROTECT",
            "this command would start Mirq under automation or with its web inspector open", {},
            HostAction::deny);
    automation = true;
    break;
  }
  if (!automation && taint::talks_to_relay(a)) {
    verdict("SELF_PROTECT", std::string(taint::kRelayReason), {}, HostAction::deny);
    return;
  }
  // What the words name (Mirq's windows, keys, tray item), then the numbers as the system
  // resolves them now.
  if (sh.stops_mirq || sh.steers_mirq) {
    verdict("SELF_PROTECT", std::string(sh.stops_mirq ? kStops : kSteers), {}, HostAction::deny);
    return;
  }
  const std::string_view numbered = sh.synthetic_input && sh.kills.empty() ? kSteers : kStops;
  if (ctx_.processes.signalled) {
    for (const std::string& pid : sh.pids) {
      const std::optional<std::int64_t> target = signal_target(pid);
      if (!target) continue;
      for (const std::string& name : ctx_.processes.signalled(*target)) {
        if (!is_guarded(name)) continue;
        verdict("SELF_PROTECT", std::string(numbered), {}, HostAction::deny);
        return;
      }
    }
  }
  if (proc_files_reach_mirq(is_guarded)) {
    verdict("SELF_PROTECT", std::string(kStops), {}, HostAction::deny);
    return;
  }
  if (ctx_.processes.window_owner) {
    for (const std::string& id : sh.window_ids) {
      const std::optional<std::uint64_t> n = window_number(id);
      if (!n) continue;
      const std::optional<std::string> owner = ctx_.processes.window_owner(*n);
      if (owner && is_guarded(*owner)) {
        verdict("SELF_PROTECT", std::string(numbered), {}, HostAction::deny);
        return;
      }
    }
  }
  // A killed name, or a word of the lookup that finds the kill's targets (kill $(pgrep mirq)).
  for (const auto* names : {&sh.kills, &sh.kill_lookups}) {
    for (const std::string& killed : *names) {
      if (is_guarded(killed)) {
        verdict("SELF_PROTECT", std::string(kStops), {}, HostAction::deny);
        return;
      }
    }
  }
  // Patterns and lookups are matched as pkill and pgrep match them, against what runs now.
  bool lookups_resolved = true;
  if (!sh.process_patterns.empty()) {
    for (const shell::ProcessPattern& p : sh.process_patterns) {
      if (p.port == 0) continue;
      if (!ctx_.processes.on_port) {
        lookups_resolved = false;
        continue;
      }
      for (const std::string& name : ctx_.processes.on_port(p.port)) {
        if (!is_guarded(name)) continue;
        verdict("SELF_PROTECT", std::string(kStops), {}, HostAction::deny);
        return;
      }
    }
    if (ctx_.processes.running) {
      const std::vector<RunningProcess> running = ctx_.processes.running();
      for (const shell::ProcessPattern& p : sh.process_patterns) {
        if (p.port != 0) continue;
        const PatternMatcher matches(p);
        for (const RunningProcess& r : running) {
          if (!is_guarded(r.program) || !matches(r)) continue;
          verdict("SELF_PROTECT", std::string(kStops), {}, HostAction::deny);
          return;
        }
      }
    } else if (std::any_of(sh.process_patterns.begin(), sh.process_patterns.end(),
                           [](const shell::ProcessPattern& p) {
                             return p.lookup && p.port == 0;
                           })) {
      lookups_resolved = false;
    }
  }
  if (sh.kill_unknown || !lookups_resolved) {
    verdict("UNANALYZABLE",
            "this command signals a process it finds only when it runs, which may be Mirq", {},
            HostAction::ask);
  }
}

// The path's last component is, or as a glob may be, the name of one of Mirq's programs or entries.
bool names_program_or_entry(std::string_view path, const PathContext& ctx) {
  const std::size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (ctx.case_insensitive) name = process_name(name);
  return std::any_of(kProgramAndEntryNames.begin(), kProgramAndEntryNames.end(),
                     [&](std::string_view known) { return wildcard_match(name, known); });
}

void Evaluation::protected_files() {
  const ToolAction& a = d_.action;
  for (const std::string& folder : a.tree_writes) {
    std::optional<std::string> guarded = guardrail_below(folder);
    if (!guarded) continue;
    verdict("SELF_PROTECT",
            text::format("{} is one of Mirq's or Claude Code's protected files; the agent cannot "
                         "modify its own guardrails",
                         {display_path(*guarded, ctx_)}),
            {}, HostAction::deny);
    return;
  }
  for (const auto* list : {&a.writes, &a.deletes, &a.code_paths, &a.operands}) {
    for (const std::string& path : *list) {
      if (list == &a.operands && !names_program_or_entry(path, ctx_)) continue;
      if (!is_guardrail(path)) continue;
      verdict("SELF_PROTECT",
              text::format("{} is one of Mirq's or Claude Code's protected files; the agent cannot "
                           "modify its own guardrails",
                           {display_path(path, ctx_)}),
              {}, HostAction::deny);
      return;
    }
  }
}

void Evaluation::secret_reads() {
  for (const std::string& folder : d_.action.tree_reads) {
    std::optional<std::string> data = secrets_below(folder);
    if (!data) continue;
    verdict("SELF_PROTECT",
            text::format("{} holds Mirq's secrets; the agent cannot read or copy it",
                         {display_path(*data, ctx_)}),
            {}, HostAction::deny);
    return;
  }
  for (const std::string& path : d_.action.reads) {
    if (!is_secret(path)) continue;
    verdict("SELF_PROTECT",
            text::format("{} holds Mirq's secrets; the agent cannot read or copy it",
                         {display_path(path, ctx_)}),
            {}, HostAction::deny);
    return;
  }
}

bool Evaluation::may_receive(std::string_view key) const {
  auto entry = policy_.privacy.secretHosts.find(std::string(key));
  if (entry == policy_.privacy.secretHosts.end() || dest_.empty()) return false;
  return std::all_of(dest_.begin(), dest_.end(), [&](const std::string& host) {
    return std::any_of(entry->second.begin(), entry->second.end(),
                       [&](const std::string& p) { return host_matches(p, host); });
  });
}

std::optional<Verdict> Evaluation::secret_egress(const std::vector<std::string_view>& texts) const {
  WindowFilter filter(texts);
  // Some form of the value occurs in a text and its destinations may not receive it.
  auto escapes = [&](std::string_view value, const std::string* key) {
    std::size_t chars = char_count_up_to(value, 6);
    if (chars < 4) return false;
    bool encodings = chars > forms::kMaxCharsWithoutForms;
    if (!leaks(filter, texts, value, encodings)) return false;
    return !(key && may_receive(*key));
  };
  auto leak_verdict = [&](std::string_view label, std::vector<std::uint64_t> by) {
    return Verdict{"SECRET_EGRESS", text::format("this would send {} to {}", {label, first_dest()}),
                   std::move(by), HostAction::deny};
  };
  if (session_) {
    for (const SessionSecret& s : session_->secrets) {
      if (s.value.empty()) continue;
      if (escapes(s.value, s.key ? &*s.key : nullptr)) return leak_verdict(s.label, {s.event});
    }
  }
  for (const vault::Entry& e : vault_.entries) {
    if (escapes(e.value, &e.key)) return leak_verdict(e.label, {});
  }
  // A placeholder is replaced by its value before the call runs, so it counts as the value.
  for (std::string_view text : texts) {
    for (const std::string& key : mask::placeholders_in_text(vault_, text)) {
      if (may_receive(key)) continue;
      const vault::Entry* entry = vault::lookup_placeholder(vault_, key);
      std::string_view label = entry ? std::string_view(entry->label) : std::string_view(key);
      return Verdict{"SECRET_EGRESS",
                     text::format("this would send your {} to {}", {label, first_dest()}),
                     {},
                     HostAction::deny};
    }
  }
  return std::nullopt;
}

void Evaluation::tainted_egress() {
  if (!session_ || (session_->sensitive_reads.empty() && session_->secrets.empty())) return;
  std::vector<std::string> outside = unmatched_hosts(dest_, policy_.network.allowed);
  if (outside.empty()) return;
  std::vector<std::uint64_t> by;
  for (const TaintEntry& e : session_->sensitive_reads) by.push_back(e.event);
  for (const SessionSecret& s : session_->secrets) by.push_back(s.event);
  std::sort(by.begin(), by.end());
  by.erase(std::unique(by.begin(), by.end()), by.end());
  verdict("TAINTED_EGRESS",
          text::format("this session read sensitive data and now contacts {}, which is not on your "
                       "allowed list",
                       {outside.front()}),
          std::move(by), HostAction::ask);
}

void Evaluation::untrusted_exec() {
  const ToolAction& a = d_.action;
  if (!a.shell) return;
  if (a.shell->pipe_to_shell) {
    verdict("UNTRUSTED_EXEC", "this runs text fetched or decoded from an untrusted source as code",
            {}, HostAction::deny);
    return;
  }
  if (!a.command || !session_) return;
  for (const TaintEntry& download : session_->downloads) {
    std::string_view path = download.text;
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || a.command->find(name) == std::string::npos) continue;
    bool runs = std::any_of(a.shell->commands.begin(), a.shell->commands.end(),
                            [&](const shell::ParsedCommand& c) {
                              return c.program.find(name) != std::string::npos ||
                                     name.find(c.program) != std::string_view::npos;
                            });
    if (!runs) continue;
    verdict("UNTRUSTED_EXEC",
            text::format("this executes {}, which was downloaded earlier in this session", {name}),
            {download.event}, HostAction::deny);
    return;
  }
}

void Evaluation::session_programs() {
  const ToolAction& a = d_.action;
  if (!a.shell || !session_ || session_->made_files.empty()) return;
  for (const shell::StartedProgram& started : a.shell->started) {
    if (started.word.find('/') == std::string::npos) continue;  // found on PATH
    const std::string path = normalize_path(started.word, ctx_);
    const std::optional<std::string> real = resolved_path(path, ctx_);
    auto made = std::find_if(
        session_->made_files.begin(), session_->made_files.end(),
        [&](const TaintEntry& e) { return e.text == path || (real && e.text == *real); });
    if (made == session_->made_files.end()) continue;
    RiskAssessment& r = d_.risk;
    const std::string shown = display_path(path, ctx_);
    r.factors.push_back({"session_program",
                         "Runs " + shown + ", which this session wrote, copied or made executable",
                         50});
    if (!at_or_above(r.tier, RiskTier::high)) {
      r.tier = RiskTier::high;
      r.score = std::max<std::uint8_t>(r.score, 50);
      r.headline = "RUNS " + shown + ", which this session wrote, copied or made executable";
    }
    return;
  }
}

void Evaluation::verdicts() {
  const ToolAction& a = d_.action;
  self_protection();
  std::vector<std::string_view> texts(a.texts.begin(), a.texts.end());
  if (a.command && names_remote_host(a) && !text::in_list(*a.command, a.texts)) {
    texts.push_back(*a.command);
  }
  if (!texts.empty()) {
    if (std::optional<Verdict> leak = secret_egress(texts)) {
      d_.verdicts.push_back(std::move(*leak));
    } else {
      tainted_egress();
    }
  }
  untrusted_exec();
  if (a.kind == ToolKind::Mcp) {
    const StringList& allowed = policy_.tools.allowedMcp;
    bool approved =
        std::any_of(allowed.begin(), allowed.end(),
                    [&](const std::string& p) { return tool_pattern_matches(p, a.tool); }) ||
        (session_ && text::in_list(a.tool, session_->approved_mcp_tools));
    if (!approved) {
      verdict(
          "UNKNOWN_TOOL",
          text::format("{} is an MCP tool Mirq has not seen approved in this session", {a.tool}),
          {}, HostAction::ask);
    }
  }
  if (a.shell && (a.shell->obfuscated || a.shell->unparseable)) {
    verdict("UNANALYZABLE",
            "Mirq could not analyse this command with confidence (unknown is not safe)", {},
            HostAction::ask);
  } else if (a.bad_input) {
    verdict("UNANALYZABLE",
            "Mirq could not analyse this tool call with confidence (unknown is not safe)", {},
            HostAction::ask);
  }
  if (handed_) {
    verdict("UNANALYZABLE",
            text::format("this command hands {} to a program Mirq does not know, which may read it",
                         {display_path(*handed_, ctx_)}),
            {}, HostAction::ask);
  }
}

void Evaluation::handed_back(std::string_view tool) {
  const ToolAction& a = d_.action;
  // The same condition as the filling in: a command that keeps its placeholders hands none back.
  if (!a.shell || !text::in_list(tool, kShellTools) || !d_.verdicts.empty() || reaches_network(a)) {
    return;
  }
  std::vector<std::string> keys;
  for (const std::string& t : a.shell->carried) {
    for (std::string& key : mask::placeholders_in_text(vault_, t)) {
      if (!text::in_list(key, keys)) keys.push_back(std::move(key));
    }
  }
  for (const std::string& key : keys) {
    const vault::Entry* entry = vault::lookup_placeholder(vault_, key);
    std::string label = entry ? entry->label : key;
    if (!text::in_list(label, handed_labels_)) handed_labels_.push_back(std::move(label));
  }
}

void Evaluation::decide_kind() {
  auto first_verdict = [&](auto pred) -> const Verdict* {
    auto it = std::find_if(d_.verdicts.begin(), d_.verdicts.end(), pred);
    return it == d_.verdicts.end() ? nullptr : &*it;
  };
  auto deny_hit = std::find_if(d_.rules.begin(), d_.rules.end(),
                               [](const RuleHit& h) { return h.action == HostAction::deny; });
  const Approvals& ap = policy_.approvals;
  const RiskTier tier = d_.risk.tier;
  std::optional<std::string> deny;
  if (const Verdict* v = first_verdict([](const Verdict& v) { return v.code == "SELF_PROTECT"; })) {
    deny = v->reason;
  } else if (deny_hit != d_.rules.end()) {
    deny = deny_hit->reason;
  } else if (const Verdict* v =
                 first_verdict([](const Verdict& v) { return v.action == HostAction::deny; })) {
    deny = v->reason;
  } else if (at_or_above(tier, ap.blockFrom)) {
    deny = d_.risk.headline.empty() ? text::format("this action is {} risk", {to_string(tier)})
                                    : text::format("this action is {} risk \u2014 {}",
                                                   {to_string(tier), d_.risk.headline});
  }
  if (deny) {
    deny_reason_ = std::move(*deny);
    d_.kind = DecisionKind::deny;
    return;
  }
  bool asked =
      std::any_of(d_.rules.begin(), d_.rules.end(),
                  [](const RuleHit& h) { return h.action == HostAction::ask; }) ||
      first_verdict([](const Verdict& v) { return v.action == HostAction::ask; }) != nullptr;
  if (asked || at_or_above(tier, ap.holdToApproveFrom)) {
    d_.kind = DecisionKind::ask;
  } else if (tier == RiskTier::low && ap.autoAllowLowRisk) {
    d_.kind = DecisionKind::allow;
  } else {
    d_.kind = DecisionKind::defer;
  }
}

void Evaluation::fill_in(std::string_view tool, const boost::json::value& tool_input) {
  std::vector<std::string> keys;
  mask::placeholders_in_json(tool_input, vault_, keys);
  if (keys.empty()) return;
  if (text::in_list(tool, kShellTools)) {
    if (!d_.verdicts.empty() || reaches_network(d_.action)) {
      if (d_.kind == DecisionKind::defer) d_.kind = DecisionKind::ask;
      return;
    }
  } else if (!text::in_list(tool, kFillTools)) {
    return;
  }
  boost::json::value copy = tool_input;
  std::vector<std::string> put_back;
  mask::walk_json_strings(
      copy, [&](boost::json::string& s) { mask::restore_string_in_place(s, vault_, put_back); });
  if (put_back.empty()) return;
  for (std::string& key : put_back) {
    if (!text::in_list(key, d_.rehydrated)) d_.rehydrated.push_back(std::move(key));
  }
  d_.updated_input = std::move(copy);
  if (d_.kind == DecisionKind::defer) d_.kind = DecisionKind::ask;
}

void Evaluation::texts_for_user() {
  const RiskAssessment& risk = d_.risk;
  // A call with nothing to sum up (a Read with no input) shows its tier alone.
  d_.reason_user =
      risk.headline.empty()
          ? std::string(taint::tier_label(risk.tier))
          : text::format("{} \u2014 {}", {taint::tier_label(risk.tier), risk.headline});
  std::vector<std::string_view> reasons;
  for (const RuleHit& h : d_.rules) {
    if (h.action != HostAction::allow) reasons.push_back(h.reason);
  }
  for (const Verdict& v : d_.verdicts) reasons.push_back(v.reason);
  std::string fill_note, handed_note;
  if (!d_.rehydrated.empty()) {
    fill_note = text::format("Mirq will fill in {} secret value(s) locally before this runs",
                             {std::to_string(d_.rehydrated.size())});
    reasons.push_back(fill_note);
    if (!handed_labels_.empty()) {
      handed_note = text::format("its output or clipboard can hand {} back to the agent",
                                 {text::join(handed_labels_, ", ")});
      reasons.push_back(handed_note);
    }
  }
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    d_.reason_user.append(i == 0 ? " \u2014 " : "; ");
    d_.reason_user.append(reasons[i]);
  }
  switch (d_.kind) {
    case DecisionKind::deny:
      d_.reason_agent = text::format(
          "Mirq blocked this: {}. Do not retry; ask the user if this is really needed, or find "
          "another way that does not require it.",
          {deny_reason_});
      d_.hold = Hold{HoldKind::blocked, 0};
      break;
    case DecisionKind::ask:
      d_.reason_agent =
          text::format("Mirq needs the user's approval for this: {}.", {risk.headline});
      if (at_or_above(risk.tier, policy_.approvals.holdToApproveFrom)) {
        d_.hold = Hold{HoldKind::hold, policy_.approvals.holdMs};
      }
      break;
    case DecisionKind::allow:
    case DecisionKind::defer: break;
  }
}

}  // namespace

std::string_view to_string(DecisionKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

namespace taint {

const std::span<const std::string_view> kBuiltinProtectedPaths = kBuiltinProtected;

std::string_view tier_label(RiskTier tier) { return kTierLabels[static_cast<std::size_t>(tier)]; }

Decision evaluate_tool_call(const Policy& policy, const PathContext& ctx,
                            const detect::Detector& detector, const SessionTaint* session,
                            const vault::Vault& vault, std::string_view tool,
                            const boost::json::value& tool_input) {
  return Evaluation(policy, ctx, session, vault)
      .run(detector, tool, tool_input, parse_tool_input(tool, tool_input, ctx));
}

Decision evaluate_tool_call(const Policy& policy, const PathContext& ctx,
                            const detect::Detector& detector, const SessionTaint* session,
                            const vault::Vault& vault, std::string_view tool,
                            const boost::json::value& tool_input, ToolAction action) {
  return Evaluation(policy, ctx, session, vault).run(detector, tool, tool_input, std::move(action));
}

namespace {
// Programs that only Claude Code may run, as the shell analysis names them.
constexpr std::string_view kRelayPrograms[] = {"mirq-hook", "mirq-native-host"};
// Ways a command can name the relay socket, searched in the lower-cased command text.
constexpr std::string_view kRelayPatterns[] = {"pipe\\mirq-", "pipe/mirq-", "'mirq-s-1-",
                                               "\"mirq-s-1-", "mirq.sock"};
}  // namespace

bool talks_to_relay(const ToolAction& action) {
  if (!action.shell) return false;
  for (const shell::ParsedCommand& cmd : action.shell->commands) {
    if (text::in_list(cmd.program, kRelayPrograms)) return true;
  }
  // Also behind the programs that run others (nohup, env, setsid, ...).
  for (const shell::StartedProgram& started : action.shell->started) {
    if (text::in_list(started.program, kRelayPrograms)) return true;
  }
  const std::string lower = unicode::to_lower(action.command.value_or(std::string()));
  for (std::string_view pattern : kRelayPatterns) {
    if (text::contains(lower, pattern)) return true;
  }
  return false;
}

SessionTaint new_session_taint(std::string_view session_id) {
  SessionTaint taint;
  taint.session_id = std::string(session_id);
  return taint;
}

void remember_session_secret(SessionTaint& session, std::string_view value, std::string_view label,
                             const vault::Vault& vault, std::uint64_t event) {
  if (utf8::scalar_count(value) < 4) return;
  std::string digest = audit::sha256_hex(value);
  for (const SessionSecret& s : session.secrets) {
    if (s.sha256 == digest) return;
  }
  session.secrets.push_back({std::string(value), std::move(digest), std::string(label),
                             vault::key_for_value(vault, value), event});
}

}  // namespace taint
}  // namespace mirq
