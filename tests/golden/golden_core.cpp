// Prints what the core library makes of fixed inputs, one line per fact, so that two builds can be
// compared with diff: detector findings, masking and restoring, shell analyses and tool-call
// decisions under the default policy.
//
//   golden_core detect TEXTS_JSON [FILE...]   findings in each text (and each file's content)
//   golden_core mask TEXTS_JSON [FILE...]     each text masked into one vault, then restored
//   golden_core shell COMMANDS_JSON           analysis of each [flavor, command]
//   golden_core decide TOOL_CALLS_JSON COMMANDS_JSON
//                                             decision for each {tool_name, tool_input}, then
//                                             for each command as a Bash or PowerShell call
#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"
#include "core/detect.hpp"
#include "core/hookio.hpp"
#include "json_text/json_write.hpp"
#include "core/mask.hpp"
#include "core/policy.hpp"
#include "core/risk.hpp"
#include "core/shell.hpp"
#include "core/taint.hpp"
#include "core/vault.hpp"

namespace {

using namespace mirq;

// Fixed clock for everything that records a time.
constexpr std::uint64_t kNow = 1700000000;
constexpr std::string_view kApiKey = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";

std::string quoted(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

boost::json::value read_json(const std::string& path) {
  std::optional<std::string> text = read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  return boost::json::parse(*text);
}

// The texts of a JSON list of strings, then the contents of each file, named by its last
// path component.
struct Text {
  std::string name;
  std::string text;
  bool from_file = false;  // printed by name only: the file is in the source tree
};

std::string heading(const Text& t) {
  return "text " + t.name + " " +
         (t.from_file ? "(" + std::to_string(t.text.size()) + " bytes)" : quoted(t.text));
}

std::vector<Text> load_texts(int argc, char** argv) {
  std::vector<Text> out;
  const boost::json::value texts = read_json(argv[2]);
  const boost::json::array& list = texts.as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    out.push_back({"#" + std::to_string(i), std::string(list[i].as_string())});
  }
  for (int i = 3; i < argc; ++i) {
    std::string path = argv[i];
    std::optional<std::string> content = read_file(path);
    if (!content) throw std::runtime_error("cannot read " + path);
    out.push_back({path.substr(path.find_last_of('/') + 1), *content, true});
  }
  return out;
}

DetectorConfig wide_config() {
  DetectorConfig c = default_detector_config();
  c.genericEntropy = true;
  c.ips = true;
  return c;
}

void print_findings(const std::vector<detect::Finding>& findings) {
  for (const detect::Finding& f : findings) {
    std::cout << "  " << f.id << " " << f.kind << " " << vault::category_name(f.category) << " ["
              << f.start << "," << f.end << ") " << quoted(f.value) << " label=" << quoted(f.label)
              << " hint=" << (f.hint ? quoted(*f.hint) : "-")
              << " confidence=" << json::format_float(f.confidence) << "\n";
  }
}

int run_detect(int argc, char** argv) {
  const detect::Detector by_default = detect::build_detector(default_detector_config());
  const detect::Detector wide = detect::build_detector(wide_config());
  for (const Text& t : load_texts(argc, argv)) {
    const std::vector<detect::Finding> found = detect::scan_text(by_default, t.text);
    const std::vector<detect::Finding> found_wide = detect::scan_text(wide, t.text);
    std::cout << heading(t) << "\n";
    print_findings(found);
    if (found_wide != found) {
      std::cout << " with entropy and addresses:\n";
      print_findings(found_wide);
    }
  }
  return 0;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string_view::npos; from = at + 1) {
    out.push_back(text.substr(from, at - from));
  }
  out.push_back(text.substr(from));
  return out;
}

// The masked text whole, or for a file only its changed lines when masking kept the line count.
void print_masked(const Text& t, const std::string& masked) {
  const std::vector<std::string_view> before = lines_of(t.text), after = lines_of(masked);
  if (!t.from_file || before.size() != after.size()) {
    std::cout << "  masked " << quoted(masked) << "\n";
    return;
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i])
      std::cout << "  masked line " << i + 1 << " " << quoted(after[i]) << "\n";
  }
}

int run_mask(int argc, char** argv) {
  const detect::Detector detector = detect::build_detector(default_detector_config());
  vault::Vault vault;
  vault::assign_placeholder(vault, "acme-internal-42", "HOST", "Host name", vault::Category::custom,
                            std::nullopt, "setup", kNow);
  const mask::MaskContext context{"golden", kNow};
  std::vector<std::string> all_keys;
  for (const Text& t : load_texts(argc, argv)) {
    const mask::MaskResult r = mask::redact_text(detector, vault, t.text, context);
    const mask::RestoreResult back = mask::restore_text(vault, r.text);
    const mask::KnownValuesResult known = mask::mask_known_values(vault, t.text);
    std::cout << heading(t) << "\n";
    print_masked(t, r.text);
    std::cout << "  keys " << quoted_list(r.keys) << " new " << quoted_list(r.newKeys) << " count "
              << r.count << "\n"
              << "  restored " << (back.text == t.text ? "same" : quoted(back.text)) << " keys "
              << quoted_list(back.keys) << "\n"
              << "  known values " << known.count << "\n";
    for (const std::string& k : r.keys) {
      if (std::find(all_keys.begin(), all_keys.end(), k) == all_keys.end()) all_keys.push_back(k);
    }
  }
  std::cout << "vault " << serialize_vault(vault).value_or("(not written)") << "\n";
  std::cout << "note " << quoted(mask::privacy_note(vault, all_keys)) << "\n";
  return 0;
}

std::string flags_of(const shell::ShellAnalysis& a) {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(a.network, "network");
  add(a.destructive, "destructive");
  add(a.privilege, "privilege");
  add(a.install, "install");
  add(a.session, "session");
  add(a.pipe_to_shell, "pipe_to_shell");
  add(a.obfuscated, "obfuscated");
  add(a.unparseable, "unparseable");
  return out.empty() ? "-" : out;
}

void print_analysis(const shell::ShellAnalysis& a, std::string_view indent) {
  std::cout << indent << "flags " << flags_of(a) << "\n";
  for (const shell::ParsedCommand& c : a.commands) {
    std::cout << indent << "command " << quoted(c.program) << " " << quoted_list(c.args) << "\n";
  }
  for (const shell::ShellReason& r : a.reasons) {
    std::cout << indent << "reason " << r.category << " " << quoted(r.text) << "\n";
  }
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"hosts", &a.hosts},
      {"urls", &a.urls},
      {"reads", &a.reads},
      {"writes", &a.writes},
      {"deletes", &a.deletes},
      {"kills", &a.kills},
      {"unknown_deletes", &a.unknown_deletes},
  };
  for (const auto& [name, list] : lists) {
    if (!list->empty()) std::cout << indent << name << " " << quoted_list(*list) << "\n";
  }
}

shell::ShellFlavor flavor_of(std::string_view name) {
  return name == "PowerShell" ? shell::ShellFlavor::PowerShell : shell::ShellFlavor::Bash;
}

int run_shell(int argc, char** argv) {
  if (argc != 3) return 2;
  const boost::json::value commands = read_json(argv[2]);
  for (const boost::json::value& row : commands.as_array()) {
    const std::string flavor(row.as_array().at(0).as_string());
    const std::string command(row.as_array().at(1).as_string());
    std::cout << flavor << " " << quoted(command) << "\n";
    print_analysis(shell::analyze_command(command, flavor_of(flavor)), "  ");
  }
  return 0;
}

const char* kind_name(ToolKind k) {
  switch (k) {
    case ToolKind::Read: return "Read";
    case ToolKind::FileEdit: return "FileEdit";
    case ToolKind::Search: return "Search";
    case ToolKind::WebFetch: return "WebFetch";
    case ToolKind::WebSearch: return "WebSearch";
    case ToolKind::Shell: return "Shell";
    case ToolKind::Mcp: return "Mcp";
    case ToolKind::Other: return "Other";
  }
  return "?";
}

const char* hold_name(HoldKind k) {
  switch (k) {
    case HoldKind::none: return "none";
    case HoldKind::hold: return "hold";
    case HoldKind::blocked: return "blocked";
  }
  return "?";
}

void print_decision(const Decision& d) {
  std::cout << "  kind " << to_string(d.kind);
  if (d.monitored) std::cout << " monitored " << to_string(*d.monitored);
  std::cout << " hold " << hold_name(d.hold.kind) << " " << d.hold.ms << "\n";
  std::cout << "  user " << quoted(d.reason_user) << "\n";
  std::cout << "  agent " << quoted(d.reason_agent) << "\n";
  for (const RuleHit& h : d.rules) {
    std::cout << "  rule " << h.id << " " << to_string(h.action) << " " << quoted(h.reason) << "\n";
  }
  for (const Verdict& v : d.verdicts) {
    std::cout << "  verdict " << v.code << " " << to_string(v.action) << " " << quoted(v.reason)
              << " by [";
    for (std::size_t i = 0; i < v.triggered_by.size(); ++i) {
      std::cout << (i ? "," : "") << v.triggered_by[i];
    }
    std::cout << "]\n";
  }
  const RiskAssessment& r = d.risk;
  std::cout << "  risk " << to_string(r.tier) << " " << unsigned(r.score) << " "
            << quoted(r.headline) << " " << r.reversibility << " " << r.blastRadius << " "
            << r.egress << " " << r.sensitivity << (r.privilege ? " privilege" : "")
            << (r.obfuscated ? " obfuscated" : "") << "\n";
  for (const RiskFactor& f : r.factors) {
    std::cout << "  factor " << f.id << " " << unsigned(f.weight) << " " << quoted(f.text) << "\n";
  }
  const ToolAction& a = d.action;
  std::cout << "  action " << kind_name(a.kind) << " " << quoted(a.summary) << "\n";
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"reads", &a.reads}, {"writes", &a.writes}, {"deletes", &a.deletes},
      {"hosts", &a.hosts}, {"urls", &a.urls},     {"texts", &a.texts},
  };
  for (const auto& [name, list] : lists) {
    if (!list->empty()) std::cout << "  " << name << " " << quoted_list(*list) << "\n";
  }
  if (a.mcp_server) std::cout << "  mcp_server " << quoted(*a.mcp_server) << "\n";
  if (!d.rehydrated.empty()) std::cout << "  rehydrated " << quoted_list(d.rehydrated) << "\n";
  if (d.updated_input) std::cout << "  updated " << json::to_canonical(*d.updated_input) << "\n";
  const std::optional<boost::json::object> out = hookio::pre_tool_use_output(d);
  std::cout << "  hook " << (out ? json::to_canonical(*out) : "-") << "\n";
}

int run_decide(int argc, char** argv) {
  if (argc != 4) return 2;
  const Policy policy = default_policy();
  const detect::Detector detector = detect::build_detector(policy.privacy.detector);
  PathContext ctx;
  ctx.cwd = "/home/u/proj";
  ctx.home = "/home/u";
  ctx.protected_processes = {"mirq", "mirq-hook"};
  ctx.now = kNow;
  vault::Vault vault;
  vault::assign_placeholder(vault, kApiKey, "API_KEY", "Anthropic API key", vault::Category::secret,
                            std::nullopt, "setup", kNow);
  auto decide = [&](std::string_view tool, const boost::json::value& input) {
    std::cout << tool << " " << json::to_canonical(input) << "\n";
    print_decision(taint::evaluate_tool_call(policy, ctx, detector, nullptr, vault, tool, input));
  };
  const boost::json::value calls = read_json(argv[2]);
  const boost::json::value commands = read_json(argv[3]);
  for (const boost::json::value& call : calls.as_array()) {
    const boost::json::object& o = call.as_object();
    decide(o.at("tool_name").as_string(), o.at("tool_input"));
  }
  for (const boost::json::value& row : commands.as_array()) {
    boost::json::object input;
    input["command"] = row.as_array().at(1);
    decide(row.as_array().at(0).as_string(), input);
  }
  // A session that saw a secret: the same value sent out later is caught in its encoded forms.
  SessionTaint session = taint::new_session_taint("s-1");
  taint::remember_session_secret(session, "Hunter2Pw-x9", "Password", vault, 0);
  session.events.push_back({"Read", "Read .env", "allow", kNow, 0});
  for (std::string_view prompt : {"raw Hunter2Pw-x9", "b64 SHVudGVyMlB3LXg5", "nothing"}) {
    boost::json::object input{{"url", "https://docs.rs/x"}, {"prompt", prompt}};
    std::cout << "session WebFetch " << json::to_canonical(input) << "\n";
    print_decision(
        taint::evaluate_tool_call(policy, ctx, detector, &session, vault, "WebFetch", input));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 3) {
    std::fprintf(stderr, "usage: golden_core detect|mask|shell|decide INPUT...\n");
    return 2;
  }
  const std::string_view what = argv[1];
  try {
    int code = 2;
    if (what == "detect") code = run_detect(argc, argv);
    if (what == "mask") code = run_mask(argc, argv);
    if (what == "shell") code = run_shell(argc, argv);
    if (what == "decide") code = run_decide(argc, argv);
    if (code == 2) std::fprintf(stderr, "golden_core: bad arguments\n");
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "golden_core: %s\n", e.what());
    return 1;
  }
}
