/*
 * Turns one answered permission request into what it leaves behind, without writing anything
 * itself. shown_decision reads the optional decision object field by field and keeps defaults for
 * anything missing or mistyped. permission_outcome reads the request again, resolves the folder's
 * policy and detectors, and copies the vault. It then builds one activity entry and one decision
 * receipt into a HookOutcome. record_permission_outcome gets the engine from the app handle and
 * passes that outcome to apply_effects; permission_answer only shapes the reply to the hook.
 */
#include "desktop/relay/approval.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/action.hpp"
#include "core/hookio.hpp"
#include "core/mask.hpp"
#include "core/policy_json.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/policyfile.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/relay/hookevents_internal.hpp"
#include "desktop/relay/pipe.hpp"
#include "desktop/stores/activity.hpp"

namespace mirq::relay::approval {

namespace json = boost::json;

namespace {

// Upper bound for a recorded score, applied before the narrowing cast.
constexpr std::uint64_t kMaxScore = 100;

// What the pages were shown of the decision, as it is recorded.
struct ShownDecision {
  // Stays "low" when there is no decision object or its tier is not a string.
  std::string tier = "low";
  std::uint8_t score = 0;
  std::string headline;
  std::vector<std::string> rules;
};

// Each field is read on its own, so one mistyped field leaves only that field at its default.
ShownDecision shown_decision(const std::optional<json::value>& decision) {
  ShownDecision out;
  const json::object* d = decision ? decision->if_object() : nullptr;
  if (d == nullptr) return out;
  if (const json::value* tier = d->if_contains("tier"); tier != nullptr && tier->is_string()) {
    out.tier = std::string(tier->get_string());
  }
  if (const json::value* score = d->if_contains("score")) {
    // A negative or fractional score leaves 0.
    std::uint64_t n = 0;
    if (score->is_uint64()) n = score->get_uint64();
    if (score->is_int64() && score->get_int64() >= 0)
      n = static_cast<std::uint64_t>(score->get_int64());
    // Clamping before the cast keeps the value in range: a score of 300 is recorded as 100, not
    // wrapped to 44.
    out.score = static_cast<std::uint8_t>(std::min(n, kMaxScore));
  }
  if (const json::value* h = d->if_contains("headline"); h != nullptr && h->is_string()) {
    out.headline = std::string(h->get_string());
  }
  // Rule entries that are not strings are skipped silently.
  if (const json::value* rules = d->if_contains("rules"); rules != nullptr && rules->is_array()) {
    for (const json::value& r : rules->get_array()) {
      if (r.is_string()) out.rules.emplace_back(r.get_string());
    }
  }
  return out;
}

}  // namespace

// A denial carries kDeniedMessage and an approval carries no message.
json::object permission_answer(bool allow) {
  return mirq::hookio::permission_request_output(
      allow, allow ? std::nullopt : std::optional<std::string>(kDeniedMessage), std::nullopt);
}

engine::effects::HookOutcome permission_outcome(engine::Engine& engine, const json::value& request,
                                                const std::optional<json::value>& decision,
                                                bool allow,
                                                std::optional<std::uint64_t> elapsed_ms) {
  const std::string tool_name = relay::hookevents::string_field(request, "tool_name");
  // Falls back to an empty object when the request is not an object or has no tool_input.
  json::value tool_input = json::object();
  if (const json::object* event = request.if_object()) {
    if (const json::value* in = event->if_contains("tool_input")) tool_input = *in;
  }
  const std::string session_id = relay::hookevents::session_id_of(request);
  const std::string cwd = relay::hookevents::string_field(request, "cwd");
  // The receipt is signed under the folder's own policy, not the global one.
  const engine::PolicyPtr policy = engine::policyfile::policy_for_cwd(engine, cwd);
  const engine::DetectorPtr detector = engine::policyfile::detectors_for_cwd(engine, cwd);
  // Redaction and placeholder lookup work on this copy, so no vault lock is held for the rest of
  // the function.
  const mirq::vault::Vault vault = relay::hookevents::vault_copy(engine);
  const mirq::PathContext ctx = relay::hookevents::build_path_context(engine, cwd, false);
  // The parsed action is used only for its summary.
  const mirq::ToolAction action = mirq::parse_tool_input(tool_name, tool_input, ctx);

  ShownDecision shown = shown_decision(decision);
  std::vector<std::string> keys;
  mirq::mask::placeholders_in_json(tool_input, vault, keys);
  // The summary is redacted first and then cut to kDisplayLimit; the elapsed text is added after
  // the cut.
  const std::string summary = pipe::summary_with_elapsed(
      relay::hookevents::cut_text(
          relay::hookevents::redact_for_display(action.summary, vault, *detector),
          relay::hookevents::kDisplayLimit),
      allow, elapsed_ms);

  engine::effects::HookOutcome outcome;
  stores::activity::ActivityEntry entry =
      engine::record::new_activity_entry(session_id, cwd, "PermissionRequest");
  entry.tool = tool_name;
  entry.summary = summary;
  // The activity feed says "denied", while the receipt below says "denied_by_user".
  entry.verdict = allow ? "approved" : "denied";
  entry.tier = shown.tier;
  entry.score = shown.score;
  // The headline is redacted like the summary; tier and rules are copied as they are.
  entry.headline = relay::hookevents::redact_for_display(shown.headline, vault, *detector);
  entry.rules = shown.rules;
  entry.keys = keys;
  entry.path = relay::hookevents::edited_file_path(tool_name, tool_input, cwd);
  entry.cwd = relay::hookevents::activity_cwd(cwd, entry.path);
  outcome.effects.events.emplace_back(std::move(entry));

  // The tier, rules and keys are moved only after the activity entry has copied them; moving them
  // earlier would leave that entry empty.
  outcome.effects.receipts.push_back(engine::record::decision_receipt(
      *policy, {.session_id = session_id,
                .event = "PermissionRequest",
                .tool = tool_name,
                .summary = summary,
                .input_sha256 = relay::hookevents::json_sha256(tool_input),
                .verdict = allow ? "approved" : "denied_by_user",
                .tier = std::move(shown.tier),
                .score = shown.score,
                .rules = std::move(shown.rules),
                .keys = std::move(keys)}));
  return outcome;
}

void record_permission_outcome(const engine::AppHandle& app, const json::value& request,
                               const std::optional<json::value>& decision, bool allow,
                               std::optional<std::uint64_t> elapsed_ms) {
  const std::shared_ptr<engine::Engine> engine = app.engine();
  // Without an engine nothing is recorded.
  if (!engine) return;
  engine::effects::HookOutcome outcome =
      permission_outcome(*engine, request, decision, allow, elapsed_ms);
  engine::effects::apply_effects(app, outcome);
}

}  // namespace mirq::relay::approval
