// The tool-call decision on any tool name and input, in a session that has seen a secret and a
// sensitive read: it fails closed (a deny rule or verdict, or a risk at the block tier, denies,
// and a deny fills nothing in), its texts match its kind, monitor mode only observes, and it is a
// pure function: the same call decided twice, or with the call read beforehand, decides the same.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/action.hpp"
#include "core/detect.hpp"
#include "core/json_read.hpp"
#include "core/policy.hpp"
#include "core/taint.hpp"
#include "core/vault.hpp"
#include "fuzz/fuzz.hpp"

namespace {

struct World {
  mirq::Policy policy = mirq::default_policy();
  mirq::Policy monitor = [] {
    mirq::Policy p = mirq::default_policy();
    p.mode = mirq::PolicyMode::monitor;
    return p;
  }();
  mirq::PathContext ctx;
  mirq::detect::Detector detector = mirq::detect::build_detector(mirq::default_detector_config());
  mirq::vault::Vault vault;
  mirq::SessionTaint session = mirq::taint::new_session_taint("fuzz-session");

  World() {
    ctx.cwd = "/home/dev/project";
    ctx.home = "/home/dev";
    ctx.now = 1'700'000'000;
    ctx.protected_paths = {"/home/dev/.local/share/Mirq/**"};
    ctx.protected_processes = {"mirq", "mirq-hook"};
    mirq::vault::assign_placeholder(vault, "sk-ant-api03-fuzzfuzzfuzzfuzz", "API_KEY", "API key",
                                    mirq::vault::Category::secret, std::nullopt, "fuzz", 1);
    mirq::taint::remember_session_secret(session, "hunter2-secret-value", "password", vault, 0);
    session.events.push_back({"Read", "read .env", "allow", 1, 0});
    session.sensitive_reads.push_back({"/home/dev/project/.env", 0});
    session.contacted_hosts.push_back({"example.com", 0});
  }
};

const World& world() {
  static const World w;
  return w;
}

bool same(const mirq::Decision& a, const mirq::Decision& b) {
  return a.kind == b.kind && a.monitored == b.monitored && a.risk == b.risk && a.rules == b.rules &&
         a.verdicts == b.verdicts && a.reason_user == b.reason_user &&
         a.reason_agent == b.reason_agent && a.rehydrated == b.rehydrated &&
         a.updated_input == b.updated_input && a.hold == b.hold;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirq::fuzz::Parts parts(mirq::fuzz::as_text(data, size));
  const std::uint8_t flags = parts.byte();
  const std::string tool(parts.text());
  const std::string_view input_text = parts.rest();
  const std::optional<boost::json::value> parsed = mirq::json::parse_value(input_text);
  const boost::json::value input =
      parsed ? *parsed : boost::json::value(boost::json::string(input_text));

  const World& w = world();
  const bool monitor = (flags & 1) != 0;
  const mirq::SessionTaint* session = (flags & 2) != 0 ? &w.session : nullptr;
  const mirq::Policy& policy = monitor ? w.monitor : w.policy;
  const mirq::Decision d =
      mirq::taint::evaluate_tool_call(policy, w.ctx, w.detector, session, w.vault, tool, input);

  std::set<std::string> rehydrated(d.rehydrated.begin(), d.rehydrated.end());
  MIRQ_FUZZ_CHECK(rehydrated.size() == d.rehydrated.size());
  MIRQ_FUZZ_CHECK(d.risk.score <= 100);
  MIRQ_FUZZ_CHECK(!d.reason_user.empty());
  if (d.hold.kind != mirq::HoldKind::hold) MIRQ_FUZZ_CHECK(d.hold.ms == 0);

  const bool guarded =
      std::any_of(d.verdicts.begin(), d.verdicts.end(),
                  [](const mirq::Verdict& v) { return v.code == "SELF_PROTECT"; });
  if (monitor && guarded) {
    // Self-protection is enforced in monitor mode too.
    MIRQ_FUZZ_CHECK(d.kind == mirq::DecisionKind::deny && !d.monitored.has_value());
    MIRQ_FUZZ_CHECK(!d.updated_input && d.rehydrated.empty());
    MIRQ_FUZZ_CHECK(d.hold.kind == mirq::HoldKind::blocked);
  } else if (monitor) {
    MIRQ_FUZZ_CHECK(d.kind == mirq::DecisionKind::defer && d.monitored.has_value());
    MIRQ_FUZZ_CHECK(!d.updated_input && d.rehydrated.empty());
    MIRQ_FUZZ_CHECK(d.hold == mirq::Hold{});
  } else {
    MIRQ_FUZZ_CHECK(!d.monitored.has_value());
    const bool deny_rule = std::any_of(d.rules.begin(), d.rules.end(), [](const mirq::RuleHit& h) {
      return h.action == mirq::HostAction::deny;
    });
    const bool deny_verdict =
        std::any_of(d.verdicts.begin(), d.verdicts.end(),
                    [](const mirq::Verdict& v) { return v.action == mirq::HostAction::deny; });
    const bool blocked_tier =
        static_cast<int>(d.risk.tier) >= static_cast<int>(policy.approvals.blockFrom);
    if (deny_rule || deny_verdict || blocked_tier)
      MIRQ_FUZZ_CHECK(d.kind == mirq::DecisionKind::deny);
    switch (d.kind) {
      case mirq::DecisionKind::deny:
        MIRQ_FUZZ_CHECK(!d.updated_input && d.rehydrated.empty());
        MIRQ_FUZZ_CHECK(d.hold.kind == mirq::HoldKind::blocked);
        MIRQ_FUZZ_CHECK(!d.reason_agent.empty());
        break;
      case mirq::DecisionKind::ask: MIRQ_FUZZ_CHECK(!d.reason_agent.empty()); break;
      case mirq::DecisionKind::allow: MIRQ_FUZZ_CHECK(d.reason_agent.empty()); break;
      case mirq::DecisionKind::defer:
        MIRQ_FUZZ_CHECK(d.reason_agent.empty());
        MIRQ_FUZZ_CHECK(!d.updated_input);  // values are filled in only when asked or allowed
        break;
    }
    MIRQ_FUZZ_CHECK(d.updated_input.has_value() == !d.rehydrated.empty());
  }

  MIRQ_FUZZ_CHECK(same(d, mirq::taint::evaluate_tool_call(policy, w.ctx, w.detector, session,
                                                          w.vault, tool, input)));
  mirq::ToolAction action = mirq::parse_tool_input(tool, input, w.ctx);
  MIRQ_FUZZ_CHECK(
      same(d, mirq::taint::evaluate_tool_call(policy, w.ctx, w.detector, session, w.vault, tool,
                                              input, std::move(action))));
  return 0;
}
