/*
 * Builds the records the engine writes in one shape. Audit receipts are stamped with the time now
 * in seconds and the digest of the policy passed in. Activity entries get a fresh id, the time in
 * milliseconds and the project taken from the working folder. The two recorders fill such an entry
 * and push it into the engine's audit block, or into the process-wide block when the app has no
 * engine. The vault helpers look up each key's label, or serialise the whole vault while holding
 * its mutex.
 */
#include "desktop/engine/record.hpp"

#include <memory>
#include <mutex>

#include "core/policy_json.hpp"
#include "core/text.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/auditlog.hpp"

namespace mirq::engine::record {

namespace json = boost::json;
using mirq::text::format;

// The facts are taken by value so each string is moved, not copied, into the receipt; rules stays
// empty, and tier and score are fixed at "low" and 0 whatever the caller passes.
mirq::audit::Receipt masking_receipt(const mirq::Policy& policy, MaskingFacts facts) {
  mirq::audit::Receipt r;
  r.ts = stores::activity::now_secs();
  r.sessionId = std::move(facts.session_id);
  r.event = std::move(facts.event);
  r.tool = std::move(facts.tool);
  r.summary = std::move(facts.summary);
  r.inputSha256 = std::move(facts.input_sha256);
  r.verdict = std::move(facts.verdict);
  r.tier = "low";
  r.score = 0;
  r.keys = std::move(facts.keys);
  r.policyDigest = mirq::policy_digest(policy);
  return r;
}

// Unlike masking_receipt, tier, score and rules come from the facts, so a caller that leaves them
// out records an empty tier and score 0.
mirq::audit::Receipt decision_receipt(const mirq::Policy& policy, DecisionFacts facts) {
  mirq::audit::Receipt r;
  r.ts = stores::activity::now_secs();
  r.sessionId = std::move(facts.session_id);
  r.event = std::move(facts.event);
  r.tool = std::move(facts.tool);
  r.summary = std::move(facts.summary);
  r.inputSha256 = std::move(facts.input_sha256);
  r.verdict = std::move(facts.verdict);
  r.tier = std::move(facts.tier);
  r.score = facts.score;
  r.rules = std::move(facts.rules);
  r.keys = std::move(facts.keys);
  r.policyDigest = mirq::policy_digest(policy);
  return r;
}

mirq::audit::Receipt page_action_receipt(const mirq::Policy& policy, std::string event,
                                         std::string tool, std::string summary,
                                         std::vector<std::string> keys) {
  mirq::audit::Receipt r;
  r.ts = stores::activity::now_secs();
  // No session id and no input hash are set, so both keep the receipt's defaults.
  r.event = std::move(event);
  r.tool = std::move(tool);
  r.summary = std::move(summary);
  r.verdict = "info";
  r.tier = "low";
  r.score = 0;
  r.keys = std::move(keys);
  r.policyDigest = mirq::policy_digest(policy);
  return r;
}

// Cuts after the last separator of either kind: "/home/u/app" and "C:\\work\\app" give "app", a
// bare "app" is returned whole, and "/home/u/" gives "".
std::string project_name(std::string_view cwd) {
  const std::size_t cut = cwd.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(cwd);
  return std::string(cwd.substr(cut + 1));
}

stores::activity::ActivityEntry new_activity_entry(std::string session_id, std::string_view cwd,
                                                   std::string_view event) {
  stores::activity::ActivityEntry entry;
  entry.id = stores::activity::new_event_id();
  entry.ts = stores::activity::now_ms();
  entry.sessionId = std::move(session_id);
  entry.project = project_name(cwd);
  entry.event = std::string(event);
  return entry;
}

void record_local_ai_findings(const AppHandle& app, const std::vector<std::string>& keys,
                              std::string_view source, std::optional<std::string> session_id) {
  if (keys.empty()) return;
  std::string listed;
  for (const std::string& key : keys) {
    if (!listed.empty()) listed += ", ";
    // Keys {"a","b"} give "{{a}}, {{b}}" and below "Local AI found 2 new values to mask: {{a}},
    // {{b}}"; a single key drops the "s".
    listed += "{{" + key + "}}";
  }
  const std::string summary =
      format("Local AI found {} new value{} to mask: {}",
             {std::to_string(keys.size()), keys.size() == 1 ? "" : "s", listed});
  stores::activity::ActivityEntry entry =
      new_activity_entry(session_id.value_or(""), {}, "LocalAI");
  entry.tool = std::string(source);
  entry.summary = summary;
  entry.verdict = "masked";
  entry.tier = "low";
  entry.score = 0;
  entry.headline = summary + " (masked from the next request on)";
  entry.keys = keys;
  const std::shared_ptr<engine::Engine> engine = app.engine();
  // With no engine the entry goes to the process-wide block instead of being dropped.
  stores::auditlog::Block& audit =
      engine ? engine->audit_block() : stores::auditlog::process_block();
  stores::auditlog::push_activity(audit, app.object_emitter(), std::move(entry));
  // Emitted only after the entry has been pushed, and never for an empty key list because of the
  // early return.
  engine::status::emit_protection_changed(app);
}

void record_notice(const AppHandle& app, std::string_view event, std::string summary) {
  // The app log gets the text first, while summary still holds it.
  stores::applog::append_app_log(summary);
  stores::activity::ActivityEntry entry = new_activity_entry({}, {}, event);
  entry.tool = "Mirq";
  entry.verdict = "notice";
  entry.tier = "low";
  // The headline copies summary before the next line moves it out; swapping the two would leave
  // the headline with a moved-from string.
  entry.headline = summary;
  entry.summary = std::move(summary);
  const std::shared_ptr<engine::Engine> engine = app.engine();
  stores::auditlog::Block& audit =
      engine ? engine->audit_block() : stores::auditlog::process_block();
  stores::auditlog::push_activity(audit, app.object_emitter(), std::move(entry));
}

json::array secret_key_labels(const std::vector<std::string>& keys,
                              const mirq::vault::Vault& vault) {
  json::array out;
  for (const std::string& key : keys) {
    const mirq::vault::Entry* entry = mirq::vault::lookup_placeholder(vault, key);
    // One element per key in input order, duplicates repeated; a key the vault does not know gets
    // an empty label.
    out.push_back(json::object{{"key", key}, {"label", entry ? entry->label : std::string()}});
  }
  return out;
}

std::string vault_summary_json(engine::Engine& engine) {
  std::lock_guard lock(engine.vault->mutex);
  // The mutex is held for the whole serialisation so no entry changes halfway; a vault that cannot
  // be serialised yields an empty string rather than an error.
  return mirq::vault::serialize_vault(engine.vault->vault).value_or("");
}

std::vector<std::string> key_labels(const std::vector<std::string>& keys,
                                    const mirq::vault::Vault& vault) {
  std::vector<std::string> labels;
  labels.reserve(keys.size());
  for (const std::string& key : keys) {
    const mirq::vault::Entry* entry = mirq::vault::lookup_placeholder(vault, key);
    // Labels line up index by index with keys, so callers can pair the two vectors.
    labels.push_back(entry ? entry->label : std::string());
  }
  return labels;
}

}  // namespace mirq::engine::record
