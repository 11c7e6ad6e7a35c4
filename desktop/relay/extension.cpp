/*
 * Serves the browser extension's requests over the relay. handle_browser_op picks a branch by the
 * message's op string; it masks or restores text against the live vault while holding its mutex,
 * and builds every reply as an object with an "ok" flag. record_browser_event turns a masking
 * report into a privacy event, an activity entry and a receipt inside the caller's Effects.
 * LocalModel has two implementations: one that never reaches a model and one that forwards to
 * model::localai. policy_answer and deep_scan_answer use whichever one they are given.
 */
#include "desktop/relay/extension.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/json_read.hpp"
#include "core/mask.hpp"
#include "core/policy_json.hpp"
#include "core/unicode.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/model/localai.hpp"
#include "desktop/relay/hookevents_internal.hpp"
#include "desktop/relay/relay.hpp"
#include "desktop/stores/activity.hpp"
#include "json_text/json_value.hpp"
#include "json_text/utf8.hpp"

namespace mirq::relay::extension {

namespace json = boost::json;

namespace {

// Nesting limit used when the vault summary text is parsed back.
constexpr std::size_t kVaultDepth = 10000;

json::object ok_reply() {
  json::object reply;
  reply["ok"] = true;
  return reply;
}

json::object failed_reply(std::string_view error) {
  json::object reply;
  reply["ok"] = false;
  reply["error"] = error;
  return reply;
}

// A non-object message, a missing key or a non-string value all read as empty; an empty op
// therefore gets "missing op".
std::string string_member(const json::value& msg, std::string_view key) {
  if (!msg.is_object()) return {};
  const json::value* v = msg.get_object().if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A non-negative JSON integer; anything else reads as 0.
std::uint64_t count_member(const json::value& msg) {
  if (!msg.is_object()) return 0;
  const json::value* v = msg.get_object().if_contains("count");
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// Entries that are not strings are dropped.
std::vector<std::string> keys_member(const json::value& msg) {
  std::vector<std::string> keys;
  if (!msg.is_object()) return keys;
  const json::value* v = msg.get_object().if_contains("keys");
  if (v == nullptr || !v->is_array()) return keys;
  for (const json::value& e : v->get_array()) {
    if (e.is_string()) keys.emplace_back(e.get_string());
  }
  return keys;
}

using mirq::json::string_array;

// Kinds with a row get their own message and verdict; any other kind, including "masked", keeps
// the generic count message and the "masked" verdict.
struct KindRow {
  std::string_view kind;
  std::string_view message;  // "{}" is the site text
  std::string_view verdict;
};
// clang-format off
constexpr KindRow kKindRows[] = {
    {"upload",  "Sanitized a file uploaded to {}",               "masked"},
    {"blocked", "Blocked a message to {} that carried a secret", "blocked_prompt"},
};
// clang-format on

std::string fill(std::string_view tmpl, std::string_view value) {
  // Only the first "{}" is replaced; a template without one is returned unchanged.
  std::string out(tmpl);
  const std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

// The returned reference points into `request`, so it must not outlive it.
const json::value& browser_message(const json::value& request) {
  if (request.is_object()) {
    const json::value* m = request.get_object().if_contains("message");
    if (m != nullptr && m->is_object()) return *m;
  }
  return request;
}

std::string browser_op(const json::value& request) {
  return string_member(browser_message(request), "op");
}

void record_browser_event(engine::Engine& engine, std::string_view kind, std::string_view site,
                          std::uint64_t count, const std::vector<std::string>& keys,
                          engine::effects::Effects& fx) {
  // The site is cut to kSiteLimit bytes once, so every record below carries the same text.
  const std::string site_text = relay::hookevents::cut_text(site, kSiteLimit);
  std::vector<std::string> known;
  std::vector<std::string> labels;
  {
    // The copy is scoped so it is released before the records are built. Only keys that resolve to
    // a vault entry are kept, and `known` and `labels` stay in parallel order.
    const mirq::vault::Vault copy = relay::hookevents::vault_copy(engine);
    for (const std::string& key : keys) {
      if (const mirq::vault::Entry* e = mirq::vault::lookup_placeholder(copy, key)) {
        known.push_back(key);
        labels.push_back(e->label);
      }
    }
  }

  // For example, count 3 and site S give "Masked 3 value(s) sent to S".
  std::string message = "Masked " + std::to_string(count) + " value(s) sent to " + site_text;
  std::string verdict = "masked";
  // There is no break, but the kinds in the table are distinct, so at most one row matches.
  for (const KindRow& row : kKindRows) {
    if (row.kind == kind) {
      message = fill(row.message, site_text);
      verdict = row.verdict;
    }
  }

  engine::PrivacyEvent privacy;
  privacy.source = "browser";
  privacy.direction = verdict;
  privacy.count = count;
  privacy.keys = known;
  privacy.labels = labels;
  fx.events.emplace_back(std::move(privacy));

  stores::activity::ActivityEntry entry;
  entry.id = stores::activity::new_event_id();
  entry.ts = stores::activity::now_ms();
  entry.project = site_text;
  entry.event = "Browser";
  entry.tool = site_text;
  entry.summary = message;
  entry.verdict = verdict;
  // Browser entries are always recorded as tier "low" with no score set.
  entry.tier = "low";
  entry.headline = message;
  entry.keys = known;
  fx.events.emplace_back(std::move(entry));

  // Uses the engine's global policy, since a browser event has no folder. The summary reads, for
  // example, "upload (2)".
  fx.receipts.push_back(engine::record::masking_receipt(
      *engine.policy(), {.event = "Browser",
                         .tool = site_text,
                         .summary = std::string(kind) + " (" + std::to_string(count) + ")",
                         .verdict = verdict,
                         .keys = known}));
}

engine::effects::HookOutcome handle_browser_op(engine::Engine& engine, const json::value& request) {
  engine::effects::HookOutcome outcome;
  const json::value& msg = browser_message(request);
  // Stamped before the op is checked, so malformed and unknown ops still count as contact.
  engine.extension_seen.store(stores::activity::now_secs());
  const engine::DetectorPtr detector = engine.detectors();
  const std::string op = string_member(msg, "op");

  json::object reply;
  if (op.empty()) {
    reply = failed_reply("missing op");
  } else if (op == "hello") {
    reply = ok_reply();
    reply["app"] = "mirq";
    reply["version"] = MIRQ_VERSION;
  } else if (op == "mask") {
    const std::string text = string_member(msg, "text");
    mirq::mask::MaskResult result;
    {
      // Held only across redact_text, which may add entries to the live vault; new keys are
      // flagged through vault_dirty.
      std::lock_guard lock(engine.vault->mutex);
      result = mirq::mask::redact_text(*detector, engine.vault->vault, text,
                                       {"browser", stores::activity::now_secs()});
    }
    if (!result.newKeys.empty()) outcome.effects.vault_dirty = true;
    // Nothing is recorded when nothing was masked.
    if (result.count > 0) {
      record_browser_event(engine, "masked", string_member(msg, "site"), result.count, result.keys,
                           outcome.effects);
    }
    json::object report;
    report["count"] = result.count;
    report["keys"] = string_array(result.keys);
    report["newKeys"] = string_array(result.newKeys);
    reply = ok_reply();
    reply["text"] = std::move(result.text);
    reply["report"] = std::move(report);
  } else if (op == "rehydrate") {
    const std::string text = string_member(msg, "text");
    mirq::mask::RestoreResult restored;
    {
      std::lock_guard lock(engine.vault->mutex);
      restored = mirq::mask::restore_text(engine.vault->vault, text);
    }
    std::vector<std::string> keys;
    // Removes duplicates while keeping first appearance: restored keys [a, b, a] are reported as
    // [a, b].
    for (std::string& key : restored.keys) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
    reply = ok_reply();
    reply["text"] = std::move(restored.text);
    reply["keys"] = string_array(keys);
  } else if (op == "vault") {
    reply = ok_reply();
    reply["vault"] = vault_summary_value(engine);
  } else if (op == "event") {
    // The count and keys come from the client; keys that are unknown to the vault are dropped in
    // record_browser_event.
    record_browser_event(engine, string_member(msg, "kind"), string_member(msg, "site"),
                         count_member(msg), keys_member(msg), outcome.effects);
    reply = ok_reply();
  } else {
    reply = failed_reply("unknown op");
  }
  // Every branch sets the reply, so hook_output is always present.
  outcome.hook_output = std::move(reply);
  return outcome;
}

LocalModel& unavailable_local_model() {
  class Unavailable final : public LocalModel {
   public:
    bool probe_reachable(engine::Engine&, const mirq::LocalAiConfig&) override { return false; }
    std::vector<std::string> scan_and_learn(engine::Engine&, std::string_view,
                                            std::optional<net::model_http::TimePoint>) override {
      return {};
    }
    std::vector<std::string> deep_scan(engine::Engine&, std::string_view,
                                       std::optional<net::model_http::TimePoint>) override {
      return {};
    }
  };
  // A function-local static: one shared instance, built on first use.
  static Unavailable model;
  return model;
}

LocalModel& local_model_client() {
  class Client final : public LocalModel {
   public:
    bool probe_reachable(engine::Engine& engine, const mirq::LocalAiConfig& config) override {
      return model::localai::probe_status(*engine.local_ai, config).reachable;
    }
    std::vector<std::string> scan_and_learn(
        engine::Engine& engine, std::string_view text,
        std::optional<net::model_http::TimePoint> deadline) override {
      model::localai::Outcome<model::localai::LearnReport> report =
          model::localai::scan_and_learn(engine, text, false, deadline);
      // A failed scan yields no keys rather than an error.
      return report ? std::move(report.value->new_keys) : std::vector<std::string>();
    }
    std::vector<std::string> deep_scan(
        engine::Engine& engine, std::string_view text,
        std::optional<net::model_http::TimePoint> deadline) override {
      return model::localai::deep_scan(engine, text, deadline).report.new_keys;
    }
  };
  static Client model;
  return model;
}

void mark_extension_contact(const engine::AppHandle& app, engine::Engine& engine) {
  engine.extension_seen.store(stores::activity::now_secs());
  engine::status::note_extension_message(app);
}

json::object policy_answer(engine::Engine& engine, LocalModel& model) {
  const engine::PolicyPtr policy = engine.policy();
  const mirq::LocalAiConfig& lai = policy->localAi;
  json::object local;
  local["enabled"] = lai.enabled;
  // Stays false unless local AI is enabled, so a disabled model is never probed.
  local["reachable"] = false;
  local["model"] = mirq::unicode::trim_white_space(lai.model);
  local["waitForPromptScan"] = lai.waitForPromptScan;
  if (lai.enabled) local["reachable"] = model.probe_reachable(engine, lai);
  json::object answer = ok_reply();
  answer["detector"] = mirq::detector_config_to_value(policy->privacy.detector);
  answer["localAi"] = std::move(local);
  return answer;
}

json::object deep_scan_answer(const engine::AppHandle& app, engine::Engine& engine,
                              const json::value& message, LocalModel& model,
                              std::optional<net::model_http::TimePoint> deadline) {
  const std::string text = string_member(message, "text");
  // Only a JSON true waits; a string such as "true" does not.
  bool wait = false;
  if (message.is_object()) {
    const json::value* w = message.get_object().if_contains("wait");
    wait = w != nullptr && w->is_bool() && w->get_bool();
  }
  // A copy, so the checks below use one consistent configuration.
  const mirq::LocalAiConfig lai = engine.policy()->localAi;
  json::object answer = ok_reply();
  // Reports "enabled": false when local AI is off, when both deep-scan switches are off, or when
  // the text is blank.
  if (!lai.enabled || !(lai.deepScanPrompts || lai.deepScanDocuments) ||
      mirq::unicode::trim_white_space(text).empty()) {
    answer["enabled"] = false;
    answer["added"] = json::array();
    return answer;
  }
  answer["enabled"] = true;
  if (wait) {
    // Counted in Unicode scalars: 6000 takes the single scan_and_learn pass and 6001 takes the
    // chunked deep_scan.
    const std::vector<std::string> added = mirq::utf8::scalar_count(text) <= kQuickScanChars
                                               ? model.scan_and_learn(engine, text, deadline)
                                               : model.deep_scan(engine, text, deadline);
    // A fresh vault copy taken after the scan, so the newly added keys resolve to labels.
    answer["added"] =
        engine::record::secret_key_labels(added, relay::hookevents::vault_copy(engine));
    answer["vault"] = vault_summary_value(engine);
    engine::record::record_local_ai_findings(app, added, "browser", std::nullopt);
    return answer;
  }
  // Without waiting, nothing has been added yet, and the vault summary shows the state before the
  // queued job runs.
  answer["added"] = json::array();
  answer["queued"] = true;
  answer["vault"] = vault_summary_value(engine);
  engine.spawn_local_ai_job(app, engine::localai_job::ScanJob{text, ""});
  return answer;
}

json::value vault_summary_value(engine::Engine& engine) {
  const std::string text = engine::record::vault_summary_json(engine);
  std::optional<json::value> value = mirq::json::parse_value(text, kVaultDepth);
  // Text that fails to parse, or nests deeper than kVaultDepth, yields JSON null.
  return value ? std::move(*value) : json::value(nullptr);
}

}  // namespace mirq::relay::extension
