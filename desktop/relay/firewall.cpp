#include "desktop/relay/firewall.hpp"

// The PreToolUse firewall: the decision for one tool call under the folder's policy and the
// session's taint, the relay self-protection on top of it, the taint the call leaves behind, the
// answer for Claude Code and what the pages, the audit log and the local model get of it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/action.hpp"
#include "core/audit.hpp"
#include "core/hookio.hpp"
#include "core/mask.hpp"
#include "core/policy.hpp"
#include "core/policy_json.hpp"
#include "core/taint.hpp"
#include "core/text.hpp"
#include "desktop/engine/policyfile.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/relay/hookevents_internal.hpp"
#include "desktop/stores/activity.hpp"
#include "json_text/json_value.hpp"

namespace mirq::relay::firewall {
namespace {

namespace json = boost::json;
using mirq::Decision;
using mirq::DecisionKind;
using mirq::HoldKind;

constexpr std::string_view kTooLargeToFill = " \u2014 too large for Mirq to fill in secret values";

using mirq::json::string_array;

json::object friction_json(const mirq::Hold& hold) {
  json::object out;
  switch (hold.kind) {
    case HoldKind::none: out["type"] = "none"; break;
    case HoldKind::hold:
      out["type"] = "hold";
      out["ms"] = static_cast<std::int64_t>(hold.ms);
      break;
    case HoldKind::blocked: out["type"] = "blocked"; break;
  }
  return out;
}

// Records what an undenied call means for the session: files it read that the policy calls
// sensitive, hosts it contacted, files a networked command wrote, the MCP tools in use.
void record_taint(mirq::SessionTaint& taint, const Decision& d, const mirq::Policy& policy,
                  const mirq::PathContext& ctx) {
  const mirq::ToolAction& a = d.action;
  const std::uint64_t c = taint.events.size();
  taint.events.push_back({a.tool, a.summary, std::string(mirq::to_string(d.kind)), ctx.now, c});
  if (d.kind == DecisionKind::deny) return;
  for (const std::string& path : a.reads) {
    for (const std::string& pattern : policy.filesystem.sensitive) {
      if (!mirq::glob_match_path(pattern, path, ctx)) continue;
      taint.sensitive_reads.push_back({path, c});
      break;
    }
  }
  for (const std::string& host : a.hosts) {
    if (host != mirq::kWebSearchHost) taint.contacted_hosts.push_back({host, c});
  }
  if (a.shell && a.shell->network) {
    for (const std::string& path : a.writes) taint.downloads.push_back({path, c});
  }
  for (const std::string& path : a.writes) {
    if (std::none_of(taint.made_files.begin(), taint.made_files.end(),
                     [&](const mirq::TaintEntry& e) { return e.text == path; })) {
      taint.made_files.push_back({path, c});
    }
  }
  if (a.kind == mirq::ToolKind::Mcp && !mirq::text::in_list(a.tool, taint.approved_mcp_tools)) {
    taint.approved_mcp_tools.push_back(a.tool);
  }
}

}  // namespace

json::object build_decision_json(const Decision& d) {
  const mirq::RiskAssessment& risk = d.risk;
  json::object out;
  out["verdict"] = mirq::to_string(d.kind);
  if (d.monitored) {
    out["monitored"] = mirq::to_string(*d.monitored);
  } else {
    out["monitored"] = nullptr;
  }
  out["tier"] = mirq::to_string(risk.tier);
  out["score"] = static_cast<std::int64_t>(risk.score);
  out["headline"] = risk.headline;
  json::array factors;
  factors.reserve(risk.factors.size());
  for (const mirq::RiskFactor& f : risk.factors) {
    json::object factor;
    factor["id"] = f.id;
    factor["weight"] = static_cast<std::int64_t>(f.weight);
    factor["text"] = f.text;
    factors.emplace_back(std::move(factor));
  }
  out["factors"] = std::move(factors);
  json::object vector;
  vector["reversibility"] = risk.reversibility;
  vector["blastRadius"] = risk.blastRadius;
  vector["egress"] = risk.egress;
  vector["sensitivity"] = risk.sensitivity;
  vector["privilege"] = risk.privilege;
  vector["obfuscated"] = risk.obfuscated;
  out["vector"] = std::move(vector);
  out["reasonUser"] = d.reason_user;
  out["friction"] = friction_json(d.hold);
  out["rules"] = string_array(hookevents::decision_rule_ids(d));
  json::array violations;
  violations.reserve(d.verdicts.size());
  for (const mirq::Verdict& v : d.verdicts) {
    json::object violation;
    violation["id"] = v.code;
    violation["verdict"] = mirq::to_string(v.action);
    violation["reason"] = v.reason;
    json::array by;
    by.reserve(v.triggered_by.size());
    for (std::uint64_t n : v.triggered_by) by.emplace_back(n);
    violation["triggeredBy"] = std::move(by);
    violations.emplace_back(std::move(violation));
  }
  out["violations"] = std::move(violations);
  out["rehydrated"] = string_array(d.rehydrated);
  return out;
}

void check_self_protection(Decision& decision) {
  if (!mirq::taint::talks_to_relay(decision.action)) return;
  // The core's decision denies it already for this reason (so does the hook's fallback); the
  // desktop's answer to the agent is this one's own.
  const bool decided = std::any_of(
      decision.verdicts.begin(), decision.verdicts.end(), [](const mirq::Verdict& v) {
        return v.code == kSelfProtectCode && v.reason == kSelfProtectReason;
      });
  if (!decided) {
    decision.verdicts.push_back({std::string(kSelfProtectCode), std::string(kSelfProtectReason),
                                 {}, mirq::HostAction::deny});
  }
  // Enforced in monitor mode too, so the decision is no longer one that is only recorded.
  decision.monitored.reset();
  decision.kind = DecisionKind::deny;
  decision.hold = mirq::Hold{HoldKind::blocked, 0};
  decision.updated_input.reset();
  decision.rehydrated.clear();
  decision.reason_agent = mirq::text::format(
      "Mirq blocked this: {}. Do not retry; ask the user if this is really needed.",
      {kSelfProtectReason});
  if (!decided) {
    decision.reason_user += " \u2014 ";
    decision.reason_user += kSelfProtectReason;
  }
}

namespace {

// What the firewall reads before it decides one tool call (its steps up to the vault copy).
struct CallSetup {
  std::string tool_name;
  json::value tool_input;
  std::string session_id;
  std::string cwd;
  engine::PolicyPtr policy;
  engine::DetectorPtr detector;
  mirq::PathContext ctx;
  mirq::ToolAction action;  // read with ctx, before any lock
  mirq::vault::Vault vault;
};

// None when the event is no object or names no tool.
std::optional<CallSetup> setup_call(engine::Engine& engine, std::string_view gateway_url,
                                    const json::value& request,
                                    const mirq::ProcessResolver* processes = nullptr) {
  const json::object* event = request.if_object();
  if (event == nullptr) return std::nullopt;
  const json::value* tool_field = event->if_contains("tool_name");
  if (tool_field == nullptr || !tool_field->is_string()) return std::nullopt;
  CallSetup s;
  s.tool_name = std::string(tool_field->get_string());
  s.tool_input = json::object();
  if (const json::value* in = event->if_contains("tool_input")) s.tool_input = *in;
  s.session_id = hookevents::session_id_of(request);
  s.cwd = hookevents::string_field(request, "cwd");
  s.policy = engine::policyfile::policy_for_cwd(engine, s.cwd);
  s.detector = engine::policyfile::detectors_for_cwd(engine, s.cwd);
  s.ctx = hookevents::build_path_context(engine, s.cwd,
                                         hookevents::session_uses_gateway(gateway_url, request));
  if (processes != nullptr) s.ctx.processes = *processes;
  // The call is read and what it names in /proc and on the display looked up here: the
  // sessions lock is taken only for the decision itself.
  s.action = mirq::parse_tool_input(s.tool_name, s.tool_input, s.ctx);
  hookevents::resolve_processes_ahead(s.ctx, s.action);
  s.vault = hookevents::vault_copy(engine);
  return s;
}

// The decision with self-protection on top. Call with the engine's sessions mutex held.
Decision decide(CallSetup& s, mirq::SessionTaint& taint) {
  Decision d = mirq::taint::evaluate_tool_call(*s.policy, s.ctx, *s.detector, &taint, s.vault,
                                               s.tool_name, s.tool_input, std::move(s.action));
  check_self_protection(d);
  return d;
}

}  // namespace

std::optional<ToolCallView> view_tool_call(engine::Engine& engine, std::string_view gateway_url,
                                           const json::value& request) {
  std::optional<CallSetup> s = setup_call(engine, gateway_url, request);
  if (!s) return std::nullopt;
  ToolCallView view;
  {
    std::lock_guard lock(engine.sessions_mutex);
    view.decision = decide(*s, hookevents::session_taint(engine.sessions, s->session_id));
  }
  view.tool_name = std::move(s->tool_name);
  view.vault = std::move(s->vault);
  view.detector = std::move(s->detector);
  return view;
}

engine::effects::HookOutcome pre_tool_use(engine::Engine& engine, std::string_view gateway_url,
                                          const json::value& request,
                                          const mirq::ProcessResolver* processes) {
  engine::effects::HookOutcome outcome;
  std::optional<CallSetup> setup = setup_call(engine, gateway_url, request, processes);
  if (!setup) return outcome;
  const json::object& event = request.get_object();
  const std::string& tool_name = setup->tool_name;
  const json::value& tool_input = setup->tool_input;
  const std::string& session_id = setup->session_id;
  const std::string& cwd = setup->cwd;
  const engine::PolicyPtr& policy = setup->policy;
  const engine::DetectorPtr& detector = setup->detector;
  const mirq::vault::Vault& vault = setup->vault;

  Decision d;
  {
    // Held across the decision and the taint it leaves, so that calls of one session are
    // decided one after another, each seeing the calls before it.
    std::lock_guard lock(engine.sessions_mutex);
    mirq::SessionTaint& taint = hookevents::session_taint(engine.sessions, session_id);
    d = decide(*setup, taint);
    // A shortened event may have lost part of the input: filled-in values never leave with it.
    const json::value* truncated = event.if_contains("mirq_truncated");
    if (truncated != nullptr && truncated->is_bool() && truncated->get_bool() && d.updated_input) {
      d.updated_input.reset();
      d.rehydrated.clear();
      if (d.kind == DecisionKind::allow) d.kind = DecisionKind::ask;
      d.reason_user += kTooLargeToFill;
    }
    record_taint(taint, d, *policy, setup->ctx);
  }

  const std::string kind_name(mirq::to_string(d.kind));
  const std::string tier_name(mirq::to_string(d.risk.tier));
  if (d.kind == DecisionKind::ask && d.reason_user.empty()) {
    d.reason_user = d.risk.headline.empty() ? tier_name : tier_name + " \u2014 " + d.risk.headline;
  }

  const std::vector<std::string> rules = hookevents::decision_rule_ids(d);
  std::vector<std::string> keys = d.rehydrated;
  mirq::mask::placeholders_in_json(tool_input, vault, keys);

  const std::string summary =
      hookevents::cut_text(hookevents::redact_for_display(d.action.summary, vault, *detector),
                           hookevents::kDisplayLimit);
  std::string headline = hookevents::redact_for_display(d.risk.headline, vault, *detector);
  if (d.monitored && *d.monitored != DecisionKind::defer) {
    headline = mirq::text::format("{} (monitor mode: would {})",
                                  {headline, mirq::to_string(*d.monitored)});
  }

  if (std::optional<json::object> out = mirq::hookio::pre_tool_use_output(d)) {
    outcome.hook_output = json::value(std::move(*out));
  }
  outcome.decision = json::value(build_decision_json(d));

  stores::activity::ActivityEntry entry =
      engine::record::new_activity_entry(session_id, cwd, "PreToolUse");
  std::optional<std::string> path = hookevents::edited_file_path(tool_name, tool_input, cwd);

  if (d.kind == DecisionKind::ask || d.kind == DecisionKind::deny) {
    const engine::PolicyPtr global = engine.policy();
    if (global->localAi.enabled && global->localAi.explainRisk) {
      outcome.effects.local_ai_jobs.emplace_back(
          hookevents::build_explain_job(vault, *detector, tool_name, d, std::nullopt, entry.id));
    }
  }

  entry.tool = tool_name;
  entry.summary = summary;
  entry.verdict = kind_name;
  entry.tier = tier_name;
  entry.score = d.risk.score;
  entry.headline = headline;
  entry.rules = rules;
  entry.keys = keys;
  entry.cwd = hookevents::activity_cwd(cwd, path);
  entry.path = std::move(path);
  outcome.effects.events.emplace_back(std::move(entry));

  if (!d.rehydrated.empty()) {
    engine::PrivacyEvent privacy;
    privacy.source = "hook";
    privacy.direction = "rehydrated";
    privacy.count = d.rehydrated.size();
    privacy.keys = d.rehydrated;
    privacy.labels = engine::record::key_labels(d.rehydrated, vault);
    privacy.sessionId = session_id;
    outcome.effects.events.emplace_back(std::move(privacy));
  }

  outcome.effects.receipts.push_back(engine::record::decision_receipt(
      *policy, {.session_id = session_id,
                .event = "PreToolUse",
                .tool = tool_name,
                .summary = summary,
                .input_sha256 = hookevents::json_sha256(tool_input),
                .verdict = kind_name,
                .tier = tier_name,
                .score = d.risk.score,
                .rules = rules,
                .keys = std::move(keys)}));
  return outcome;
}

}  // namespace mirq::relay::firewall
