/*
 * Handles one UserPromptSubmit event. It reads the prompt, session id and cwd, then takes the
 * policy and detector for that cwd. It picks one of three branches from the session's base URL and
 * fills a HookOutcome: hook_output for a block or added context, masked_prompt, activity and
 * privacy events, receipts, vault_dirty, and a local-AI job. Masking goes through mask_prompt
 * under the engine's vault lock. Labels and notes read separate vault copies taken with
 * vault_copy.
 */
#include "desktop/relay/prompts.hpp"

// UserPromptSubmit: a session on the gateway has its prompt masked into the vault; one that sends
// to the port the gateway moved away from is held; any other is told once that its prompts are
// not masked, has a prompt with a secret held back with a masked copy ready, and gets a note for
// the placeholders it uses. A deep scan may be queued either way.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/audit.hpp"
#include "core/gateway_url.hpp"
#include "core/hookio.hpp"
#include "core/placeholder.hpp"
#include "core/policy_json.hpp"
#include "core/unicode.hpp"
#include "desktop/engine/policyfile.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/relay/hookevents_internal.hpp"
#include "desktop/stores/activity.hpp"

namespace mirq::relay::prompts {

namespace json = boost::json;

namespace {

// Used both as the bypass activity headline and as the systemMessage, once per session.
constexpr std::string_view kBypassNotice =
    "Mirq: this session is not using the Mirq gateway (its ANTHROPIC_BASE_URL points elsewhere, "
    "probably a project setting), so prompts are not masked. Mirq still blocks prompts that "
    "contain secrets.";
constexpr std::string_view kBypassSummary = "Session bypasses the Mirq gateway";
constexpr std::string_view kBypassRule = "GATEWAY_BYPASS";
constexpr std::string_view kHoldRule = "privacy.blockSecretPrompts";
constexpr std::string_view kHoldHeadline = "Prompt held back: it contains a secret";
constexpr std::string_view kMonitorHeadline =
    "Monitor mode: this prompt contains a secret and would have been blocked";
// The hold reason is assembled from these parts in order: start, the secret description, the
// masked part, an optional " such as {placeholder}", the end, and for some sessions
// kTurnOnGateway.
constexpr std::string_view kHoldReasonStart = "Mirq held this prompt back because it contains ";
constexpr std::string_view kHoldReasonMasked = ". A masked copy with placeholders";
constexpr std::string_view kHoldReasonEnd =
    " is ready in Mirq: send that instead and Claude gets the same request without the real "
    "values, which Mirq fills back in locally when they are needed.";
constexpr std::string_view kTurnOnGateway =
    " Turn on the Mirq gateway to have prompts masked automatically.";
constexpr std::string_view kMovedRule = "GATEWAY_PORT_MOVED";
constexpr std::string_view kMovedSummary = "Session sends to the Mirq gateway's old port";

// The gateway moved to port `now` (its own was taken at the start), the session still sends to
// `before`, where any program may listen.
std::string moved_reason(std::string_view now, std::string_view before) {
  std::string reason = "Mirq held this prompt back: Mirq's gateway now listens on port ";
  reason.append(now).append(", but this Claude Code session sends its requests to port ");
  reason.append(before).append(
      ", where another program may be listening. Apply protection again in Mirq's settings so "
      "Claude Code uses the new port, then restart Claude Code and send your prompt again.");
  return reason;
}

// `mirq_env.anthropicBaseUrl` when it is a string, else empty.
std::string_view session_base_url(const json::value& event) {
  // Any missing level or non-string value gives an empty view. The view points into the request,
  // so it must not outlive the request.
  const json::object* object = event.if_object();
  const json::value* env = object ? object->if_contains("mirq_env") : nullptr;
  const json::value* base =
      env && env->is_object() ? env->get_object().if_contains("anthropicBaseUrl") : nullptr;
  if (!base || !base->is_string()) return {};
  return base->get_string();
}

// Held whatever the prompt holds and in monitor mode too: the prompt would go, unmasked, to
// whoever listens on the old port. The prompt itself is kept out of the records.
void hold_for_moved_gateway(engine::effects::HookOutcome& outcome, const mirq::Policy& policy,
                            std::string_view gateway_url, std::string_view base_url,
                            const std::string& session_id, std::string_view cwd,
                            std::string_view prompt) {
  const std::string reason =
      moved_reason(mirq::gateway_url::gateway_port_text(gateway_url).value_or(""),
                   mirq::gateway_url::gateway_port_text(base_url).value_or(""));
  // Passes false where the secret hold passes true; nothing is masked or stored for this prompt.
  outcome.hook_output = json::value(mirq::hookio::prompt_block_output(reason, false));

  stores::activity::ActivityEntry entry =
      engine::record::new_activity_entry(session_id, cwd, "UserPromptSubmit");
  entry.summary = std::string(kMovedSummary);
  entry.verdict = "blocked_prompt";
  entry.tier = "high";
  // The same tier and score as the secret hold, so both blocks rank alike on the pages.
  entry.score = 60;
  entry.headline = reason;
  entry.rules = {std::string(kMovedRule)};
  outcome.effects.events.emplace_back(std::move(entry));

  // The receipt keeps only the prompt's SHA-256, never its text.
  outcome.effects.receipts.push_back(
      engine::record::decision_receipt(policy, {.session_id = session_id,
                                                .event = "UserPromptSubmit",
                                                .summary = std::string(kMovedSummary),
                                                .input_sha256 = mirq::audit::sha256_hex(prompt),
                                                .verdict = "blocked_prompt",
                                                .tier = "high",
                                                .score = 60,
                                                .rules = {std::string(kMovedRule)}}));
}

// "a secret", "a secret (Label)" or "N kinds of sensitive values (A, B)".
std::string describe_secrets(const std::vector<std::string>& labels) {
  // Order of first appearance is kept. For example, {"AWS key", "AWS key", "Email"} gives "2 kinds
  // of sensitive values (AWS key, Email)".
  std::vector<std::string> distinct;
  for (const std::string& label : labels) {
    if (std::find(distinct.begin(), distinct.end(), label) == distinct.end()) {
      distinct.push_back(label);
    }
  }
  if (distinct.empty()) return "a secret";
  if (distinct.size() == 1) return "a secret (" + distinct.front() + ")";
  std::string out = std::to_string(distinct.size()) + " kinds of sensitive values (";
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(distinct[i]);
  }
  out.push_back(')');
  return out;
}

// Anything but personal data, or a value the vault already holds.
bool holds_secret(const mirq::detect::Detector& detector, const mirq::vault::Vault& vault,
                  std::string_view prompt) {
  // An empty prompt is never held.
  if (prompt.empty()) return false;
  // Personal-data findings alone do not hold a prompt, but a vault value found in the prompt does,
  // whatever its kind.
  if (!mirq::detect::scan_text(detector, prompt, mirq::detect::ScanScope::not_pii).empty()) {
    return true;
  }
  return !mirq::vault_spans_in_text(vault, prompt).empty();
}

}  // namespace

engine::effects::HookOutcome user_prompt_submit(engine::Engine& engine,
                                                std::string_view gateway_url,
                                                bool gateway_configured,
                                                const json::value& request) {
  const std::string prompt = hookevents::string_field(request, "prompt");
  const std::string session_id = hookevents::session_id_of(request);
  const std::string cwd = hookevents::string_field(request, "cwd");
  // Policy and detectors follow the prompt's cwd; the local-AI check at the end reads the engine's
  // global policy instead.
  const engine::PolicyPtr policy = engine::policyfile::policy_for_cwd(engine, cwd);
  const engine::DetectorPtr detector = engine::policyfile::detectors_for_cwd(engine, cwd);
  const mirq::mask::MaskContext context{"hook", stores::activity::now_secs()};

  engine::effects::HookOutcome outcome;
  engine::effects::Effects& fx = outcome.effects;

  const std::string_view base_url = session_base_url(request);
  // Checked first, so a session sending to the old port gets neither masking nor the bypass
  // notice.
  if (mirq::gateway_url::is_moved_gateway_url(base_url, gateway_url)) {
    hold_for_moved_gateway(outcome, *policy, gateway_url, base_url, session_id, cwd, prompt);
  } else if (hookevents::session_uses_gateway(gateway_url, request)) {
    mirq::mask::MaskResult result = hookevents::mask_prompt(engine, *detector, prompt, context);
    // With no findings, nothing is recorded and masked_prompt stays unset, so the prompt goes on
    // unchanged.
    if (result.count > 0) {
      engine::PrivacyEvent privacy;
      privacy.source = "gateway";
      privacy.direction = "masked";
      privacy.count = result.count;
      privacy.keys = result.keys;
      // The copy is taken after masking so that keys just added to the vault have labels.
      privacy.labels = engine::record::key_labels(result.keys, hookevents::vault_copy(engine));
      privacy.newKeys = result.newKeys;
      privacy.sessionId = session_id;
      fx.events.emplace_back(std::move(privacy));
      outcome.masked_prompt = std::move(result.text);
      // The writer is asked to save only when masking added keys.
      fx.vault_dirty = !result.newKeys.empty();
    }
  } else {
    bool notice = false;
    // The session is marked only when a gateway is configured, so the notice is shown once per
    // session in this process.
    if (gateway_configured && hookevents::mark_session_warned(session_id)) {
      notice = true;
      stores::activity::ActivityEntry entry =
          engine::record::new_activity_entry(session_id, cwd, "UserPromptSubmit");
      entry.summary = std::string(kBypassSummary);
      entry.verdict = "defer";
      entry.tier = "medium";
      entry.score = 30;
      entry.headline = std::string(kBypassNotice);
      entry.rules = {std::string(kBypassRule)};
      fx.events.emplace_back(std::move(entry));
    }

    // Taken before any masking; it serves the secret check and the placeholder note.
    const mirq::vault::Vault vault = hookevents::vault_copy(engine);
    // With blockSecretPromptsWithoutGateway off, a prompt with a secret falls through to the note
    // branch and is passed on.
    if (holds_secret(*detector, vault, prompt) &&
        policy->privacy.blockSecretPromptsWithoutGateway) {
      mirq::mask::MaskResult result = hookevents::mask_prompt(engine, *detector, prompt, context);
      const std::vector<std::string> labels =
          engine::record::key_labels(result.keys, hookevents::vault_copy(engine));
      // The summary and receipt get the masked text cut to 300 bytes, not the raw prompt.
      const std::string shown = hookevents::cut_text(result.text, hookevents::kDisplayLimit);
      outcome.masked_prompt = result.text;
      fx.vault_dirty = !result.newKeys.empty();

      stores::activity::ActivityEntry entry =
          engine::record::new_activity_entry(session_id, cwd, "UserPromptSubmit");
      entry.summary = shown;
      entry.tier = "high";
      entry.score = 60;
      entry.rules = {std::string(kHoldRule)};
      entry.keys = result.keys;

      // Monitor mode records only the activity entry. There is no block output, privacy event or
      // receipt, though masked_prompt and vault_dirty are still set.
      if (policy->mode == mirq::PolicyMode::monitor) {
        entry.verdict = "defer";
        entry.headline = std::string(kMonitorHeadline);
        fx.events.emplace_back(std::move(entry));
      } else {
        std::string reason(kHoldReasonStart);
        reason.append(describe_secrets(labels)).append(kHoldReasonMasked);
        if (!result.keys.empty()) {
          // Only the first key is named as an example placeholder.
          reason.append(" such as ").append(mirq::placeholder::format_placeholder(result.keys[0]));
        }
        reason.append(kHoldReasonEnd);
        // The hint is added only when no gateway URL is known and this call did not also show the
        // bypass notice.
        if (gateway_url.empty() && !notice) reason.append(kTurnOnGateway);
        outcome.hook_output = json::value(mirq::hookio::prompt_block_output(reason, true));

        engine::PrivacyEvent privacy;
        privacy.source = "hook";
        privacy.direction = "blocked_prompt";
        privacy.count = result.count;
        privacy.keys = result.keys;
        privacy.labels = labels;
        privacy.newKeys = result.newKeys;
        privacy.sessionId = session_id;
        // The privacy event carries the whole masked prompt, uncut, unlike the 300-byte summary.
        privacy.maskedPrompt = result.text;
        fx.events.emplace_back(std::move(privacy));

        entry.verdict = "blocked_prompt";
        entry.headline = std::string(kHoldHeadline);
        fx.events.emplace_back(std::move(entry));

        fx.receipts.push_back(engine::record::decision_receipt(
            *policy, {.session_id = session_id,
                      .event = "UserPromptSubmit",
                      .summary = shown,
                      .input_sha256 = mirq::audit::sha256_hex(prompt),
                      .verdict = "blocked_prompt",
                      .tier = "high",
                      .score = 60,
                      .rules = {std::string(kHoldRule)},
                      .keys = result.keys}));
      }
    } else {
      json::object output;
      // Placeholders the prompt already contains get a note for the agent, cut to 9500 bytes.
      const std::vector<std::string> keys = mirq::mask::placeholders_in_text(vault, prompt);
      if (!keys.empty()) {
        const std::string note = mirq::mask::privacy_note(vault, keys);
        if (!note.empty()) {
          output = mirq::hookio::additional_context_output(
              hookevents::cut_text(note, hookevents::kAgentTextLimit));
        }
      }
      // Added even without a note, so a first bypassing prompt always gets the notice.
      if (notice) output["systemMessage"] = kBypassNotice;
      // An empty object leaves hook_output unset.
      if (!output.empty()) outcome.hook_output = json::value(std::move(output));
    }
  }

  // This runs after every branch, the moved-port hold included, and scans the raw prompt; a prompt
  // of only white space queues nothing.
  const engine::PolicyPtr global = engine.policy();
  if (global->localAi.enabled && global->localAi.deepScanPrompts &&
      !mirq::unicode::trim_white_space(prompt).empty()) {
    fx.local_ai_jobs.emplace_back(engine::localai_job::ScanJob{prompt, session_id});
  }
  return outcome;
}

}  // namespace mirq::relay::prompts
