/*
 * Masks text into vault placeholders and restores it, records each change as events, receipts and
 * feed entries, and builds the protected-path lists. Policy and detector sit behind shared locks
 * and are handed out as shared pointers. The vault has its own mutex and is saved by a writer that
 * callers wake with notify. Masking and restoring do their vault work under that mutex and release
 * it before recording. record_mask_event then emits a privacy event, appends a receipt, pushes an
 * activity entry and requests a status refresh, in that order.
 */
#include "desktop/engine/engine.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/placeholder.hpp"
#include "core/policy_json.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/localai_state.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/folders.hpp"
#include "json_text/utf8.hpp"
#include "platform/folders.hpp"
#include "platform/relay_socket.hpp"
#include "json_text/json_value.hpp"

namespace mirq::engine {

namespace json = boost::json;
using mirq::vault::Vault;

namespace {

using mirq::json::string_array;

// An absent string becomes JSON null rather than an empty string.
json::value optional_string(const std::optional<std::string>& s) {
  return s ? json::value(*s) : json::value(nullptr);
}

// Scanning resumes after the inserted text, so a replacement that contains from is not rescanned;
// "{n} of {n}" with "3 values" becomes "3 values of 3 values".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Counts only placeholders found by the placeholder parser whose key matches exactly, not raw
// substrings.
std::uint64_t occurrences(std::string_view text, std::string_view key) {
  std::uint64_t n = 0;
  for (const auto& span : mirq::placeholder::find_placeholders(text)) {
    if (span.key == key) ++n;
  }
  return n;
}

}  // namespace

json::object privacy_event_json(const PrivacyEvent& e) {
  json::object out;
  out["source"] = e.source;
  out["direction"] = e.direction;
  out["count"] = e.count;
  out["keys"] = string_array(e.keys);
  out["labels"] = string_array(e.labels);
  out["newKeys"] = string_array(e.newKeys);
  out["sessionId"] = optional_string(e.sessionId);
  out["maskedPrompt"] = optional_string(e.maskedPrompt);
  return out;
}

// The event always goes out under the name "privacy", and a failed emit is ignored.
void emit_privacy_event(const AppHandle& app, const PrivacyEvent& e) {
  app.emit("privacy", json::value(privacy_event_json(e)));
}

// Singular only for exactly 1: 0 gives "0 values", 1 gives "1 value" and 2 gives "2 values".
std::string count_with_noun(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " value" : " values");
}

std::vector<mirq::vault::Entry> clone_vault_entries(
    const std::vector<mirq::vault::Entry>& entries) {
  return entries;
}

// Resolves key through the vault, then counts the entry's own key in a and b and subtracts its
// count in c and d. The result is clamped at 0 and raised to at least 1. For example, 3+1 counted
// and 2+0 discounted give 2, while 1 counted and 4 discounted give 1. An unknown key yields
// nullopt.
std::optional<KeyStats> placeholder_key_stats(const Vault& vault, std::string_view a,
                                              std::string_view b, std::string_view c,
                                              std::string_view d, std::string_view key) {
  const mirq::vault::Entry* entry = mirq::vault::lookup_placeholder(vault, key);
  if (entry == nullptr) return std::nullopt;
  const std::uint64_t counted = occurrences(a, entry->key) + occurrences(b, entry->key);
  const std::uint64_t discounted = occurrences(c, entry->key) + occurrences(d, entry->key);
  const std::uint64_t n = counted > discounted ? counted - discounted : 0;
  return KeyStats{entry->key, entry->kind, entry->label, n == 0 ? 1 : n};
}

std::vector<std::string> desktop_protected_paths(const std::string& home) {
  std::vector<std::string> paths;
  // Folders that cannot be resolved are left out rather than added as empty paths.
  if (auto dir = stores::folders::config_dir()) paths.push_back(mirq::utf8::lossy(*dir));
  if (auto dir = stores::folders::data_dir()) paths.push_back(mirq::utf8::lossy(*dir));
  const std::string claude = mirq::platform::join_path(home, ".claude");
  paths.push_back(mirq::platform::join_path(claude, "settings.json"));
  paths.push_back(mirq::platform::join_path(claude, "settings.local.json"));
  if (auto exe = mirq::platform::current_exe_path()) {
    paths.push_back(mirq::utf8::lossy(*exe));
    // The programs mirq copies into the data folder at each start, where it looks for them:
    // beside itself, then in the build folders of a development tree.
    const std::string folder = mirq::utf8::lossy(exe->substr(0, exe->rfind('/') + 1));
    // For /opt/mirq/bin/mirq, folder is /opt/mirq/bin/ and the loops add nine paths, from
    // /opt/mirq/bin/mirq-hook to /opt/mirq/bin/_up_/target/release/mirq-gateway. lexically_normal
    // then turns folder plus ../lib/mirq into /opt/mirq/lib/mirq.
    for (std::string_view from : {"", "../release/", "_up_/target/release/"}) {
      for (std::string_view name : {"mirq-hook", "mirq-native-host", "mirq-gateway"}) {
        paths.push_back(folder + std::string(from) + std::string(name));
      }
    }
    // The web process extension's folder beside the programs: the web processes load it.
    paths.push_back(std::filesystem::path(folder + "../lib/mirq").lexically_normal().string());
  }
  // The relay socket lives outside both folders; removing it would cut the hook off.
  if (auto sock = mirq::platform::relay_socket_path(false)) {
    paths.push_back(mirq::utf8::lossy(*sock));
  }
  return paths;
}

std::vector<std::string> desktop_protected_names() {
  // The desktop program and its console form share one file name on Linux.
  return {"mirq", "mirq", "mirq-hook"};
}

// A missing local_ai gets a state whose transport reports no HTTP client. A missing detector is
// built from the policy's detector settings. That initialiser reads policy_, so policy_ must stay
// declared before detector_ in the class.
Engine::Engine(EngineInit init)
    : vault(std::make_shared<stores::vaultfile::LockedVault>()),
      home(std::move(init.home)),
      protected_paths(std::move(init.protected_paths)),
      protected_names(std::move(init.protected_names)),
      paths_ignore_case(init.paths_ignore_case),
      local_ai(init.local_ai
                   ? std::move(init.local_ai)
                   : std::make_shared<engine::localai_state::LocalAiState>(
                         net::model_http::unavailable_transport("no HTTP client"), nullptr)),
      policy_(std::make_shared<const mirq::Policy>(std::move(init.policy))),
      detector_(init.detector ? std::move(init.detector)
                              : std::make_shared<const mirq::detect::Detector>(
                                    mirq::detect::build_detector(policy_->privacy.detector))),
      stuck_policy_file_(std::move(init.stuck_policy_file)),
      audit_(init.audit),
      refresh_status_(std::move(init.refresh_status)),
      local_ai_runner_(std::move(init.local_ai_runner)) {
  // The vault contents are moved in before vault_writer is built on the same LockedVault.
  vault->vault = std::move(init.vault);
  vault_writer =
      std::make_shared<stores::vaultfile::VaultWriter>(vault, std::move(init.saver), init.debounce);
}

// Copies the current pointer under a shared lock, so the caller keeps that policy even if it is
// swapped later.
PolicyPtr Engine::policy() const {
  std::shared_lock lock(policy_lock_);
  return policy_;
}

DetectorPtr Engine::detectors() const {
  std::shared_lock lock(detector_lock_);
  return detector_;
}

// Without an injected block, audit records go to the process-wide one.
stores::auditlog::Block& Engine::audit_block() const {
  return audit_ != nullptr ? *audit_ : stores::auditlog::process_block();
}

void Engine::request_status_refresh() const {
  if (refresh_status_) refresh_status_();
}

void Engine::spawn_local_ai_job(const AppHandle& app, engine::localai_job::LocalAiJob job) const {
  if (local_ai_runner_) local_ai_runner_(app, std::move(job));
}

mirq::mask::MaskResult Engine::mask_and_record(const AppHandle& app, std::string_view text,
                                               std::string_view entry_source,
                                               std::string_view event_source,
                                               std::string_view event,
                                               std::string_view message_template) {
  // The detector is taken once, before the vault lock, so the whole call uses a single detector.
  const DetectorPtr detector = detectors();
  const mirq::mask::MaskContext context{std::string(entry_source), stores::activity::now_secs()};
  mirq::mask::MaskResult result;
  {
    std::lock_guard lock(vault->mutex);
    result = mirq::mask::redact_text(*detector, vault->vault, text, context);
  }
  // When nothing was masked, there is no writer wake-up, no event and no receipt.
  if (result.count == 0) return result;
  vault_writer->notify();
  std::string message(message_template);
  // For example, the template "Masked {n} in a paste" with count 2 gives "Masked 2 values in a
  // paste".
  replace_all(message, "{n}", count_with_noun(result.count));
  record_mask_event(app, MaskEvent{std::move(message), result.keys, result.newKeys, std::nullopt,
                                   std::string(event_source), std::string(event), "mask", "masked",
                                   result.count});
  return result;
}

void Engine::record_mask_event(const AppHandle& app, MaskEvent ev) {
  const DetectorPtr detector = detectors();
  const mirq::mask::MaskContext context{ev.source, stores::activity::now_secs()};
  mirq::mask::MaskResult masked;
  std::vector<std::string> labels;
  labels.reserve(ev.keys.size());
  {
    std::lock_guard lock(vault->mutex);
    // The message itself is masked too, so a value quoted in it reaches the feed and the receipt
    // only as a placeholder.
    masked = mirq::mask::redact_text(*detector, vault->vault, ev.message, context);
    for (const auto& key : ev.keys) {
      const mirq::vault::Entry* entry = mirq::vault::lookup_placeholder(vault->vault, key);
      // A key unknown to the vault gets an empty label, which keeps labels index-aligned with
      // keys.
      labels.push_back(entry != nullptr ? entry->label : std::string());
    }
  }
  // The writer is woken only when masking the message matched something.
  if (masked.count > 0) vault_writer->notify();

  emit_privacy_event(app, PrivacyEvent{ev.source, ev.direction, ev.count, ev.keys,
                                       std::move(labels), ev.newKeys, ev.sessionId, std::nullopt});

  // The receipt copies ev.keys and masked.text before the activity entry below moves them out, so
  // this order must hold.
  stores::auditlog::append_receipt(
      audit_block(), record::masking_receipt(*policy(), {.session_id = ev.sessionId.value_or(""),
                                                         .event = ev.event,
                                                         .tool = ev.tool,
                                                         .summary = masked.text,
                                                         .verdict = ev.direction,
                                                         .keys = ev.keys}));

  stores::activity::ActivityEntry entry;
  entry.id = stores::activity::new_event_id();
  entry.ts = stores::activity::now_ms();
  entry.sessionId = ev.sessionId.value_or("");
  entry.event = std::move(ev.event);
  entry.tool = std::move(ev.tool);
  // summary copies masked.text before headline takes it by move; swapping these two lines would
  // leave summary holding a moved-from string.
  entry.summary = masked.text;
  entry.headline = std::move(masked.text);
  entry.verdict = std::move(ev.direction);
  entry.tier = "low";
  // Every entry recorded here lands in the feed with tier "low" and score 0.
  entry.score = 0;
  entry.keys = std::move(ev.keys);
  stores::auditlog::push_activity(audit_block(), app.object_emitter(), std::move(entry));

  request_status_refresh();
}

Engine::Rehydrated Engine::rehydrate_text(const AppHandle& app, std::string_view text,
                                          std::string_view event_source, std::string_view event) {
  mirq::mask::RestoreResult restored;
  {
    std::lock_guard lock(vault->mutex);
    Vault& v = vault->vault;
    restored = mirq::mask::restore_text(v, text);
    const std::uint64_t now = stores::activity::now_secs();
    for (const auto& key : restored.keys) {
      const mirq::vault::Entry* entry = mirq::vault::lookup_placeholder(v, key);
      if (entry != nullptr)
        v.entries[static_cast<std::size_t>(entry - v.entries.data())].lastUsed = now;
    }
  }
  std::vector<std::string> distinct;
  // Keeps first-seen order: keys A, B, A give distinct A, B while occurrences stays 3, so the
  // event reads "Restored 3 values on this machine".
  for (const auto& key : restored.keys) {
    if (std::find(distinct.begin(), distinct.end(), key) == distinct.end()) distinct.push_back(key);
  }
  const std::uint64_t occurrences = restored.keys.size();
  // When no placeholder was restored, there is no writer wake-up and no event, and the returned
  // key list is empty.
  if (occurrences > 0) {
    vault_writer->notify();
    // A restore reports no new keys, uses tool "unmask" and direction "rehydrated", and counts
    // every occurrence rather than the distinct keys.
    record_mask_event(app,
                      MaskEvent{"Restored " + count_with_noun(occurrences) + " on this machine",
                                distinct,
                                {},
                                std::nullopt,
                                std::string(event_source),
                                std::string(event),
                                "unmask",
                                "rehydrated",
                                occurrences});
  }
  return {std::move(restored.text), std::move(distinct)};
}

}  // namespace mirq::engine
