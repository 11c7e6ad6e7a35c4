// What a request through the gateway leaves behind: the trace and failure lines, the request dump,
// the masking and rehydration events, activity and audit receipts, and the local model's prompt
// scans.
#include "desktop/gateway/proxy.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include <boost/asio/post.hpp>

#include "core/text.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/gateway/dump_file.hpp"
#include "desktop/gateway/proxy_internal.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/auditlog.hpp"
#include "platform/fd.hpp"

namespace mirq::gateway::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using mirq::text::format;

// ---- recording ----

namespace {

// The write's result is not checked, so a line that cannot be written is lost without notice.
void write_stderr(std::string_view text) {
  // One write per line, so lines of concurrent requests never interleave.
  mirq::platform::write_fully(STDERR_FILENO, text);
}

}  // namespace

// Only an owned source with tracing on prints; a desktop source prints nothing here. Each line
// gets the "mirq-gateway: " prefix and a newline.
void trace_line(const gateway::EngineSource& source, std::string_view line) {
  const auto* owned = std::get_if<gateway::OwnedSource>(&source);
  if (owned == nullptr || !owned->trace) return;
  write_stderr(format("mirq-gateway: {}\n", line));
}

// A desktop source logs to the app log with leading spaces stripped, e.g. "  rehydrated 2" becomes
// "gateway: rehydrated 2"; an all-space line yields npos, clamped to size, so only "gateway: " is
// logged. Any other source goes through trace_line and prints only when tracing is on.
void failure_line(const gateway::EngineSource& source, std::string_view line) {
  if (std::holds_alternative<gateway::DesktopSource>(source)) {
    stores::applog::append_app_log(
        format("gateway: {}", line.substr(std::min(line.find_first_not_of(' '), line.size()))));
  } else {
    trace_line(source, line);
  }
}

// Appends the raw body plus a newline to the dump file. An absent or empty dump path, or a desktop
// source, skips the dump.
void dump_request(const gateway::EngineSource& source, std::string_view body) {
  const auto* owned = std::get_if<gateway::OwnedSource>(&source);
  if (owned == nullptr || !owned->dump_path || owned->dump_path->empty()) return;
  const std::string& path = *owned->dump_path;
  // One dump at a time: connections on other threads never interleave theirs.
  static std::mutex dumping;
  std::lock_guard lock(dumping);
  // Whole conversations: a file of the user's own that nobody else may read.
  const dump_file::Opened file = dump_file::open_for_append(path, true);
  // A refusal is reported on standard error every time, whether or not tracing is on, and nothing
  // is appended.
  if (!file.refusal.empty()) {
    write_stderr(dump_file::refusal_line(path, file.refusal));
    return;
  }
  std::string error;
  if (!file.fd.valid()) {
    error = std::strerror(file.error);
  } else {
    std::string data(body);
    data += '\n';
    const mirq::platform::IoResult w = mirq::platform::write_fully(file.fd.get(), data);
    if (w.status != mirq::platform::IoStatus::ok) error = std::strerror(w.error);
  }
  // Open and write failures are both reported with the path; the dump never affects the request,
  // since nothing is returned.
  if (!error.empty())
    write_stderr(format("mirq-gateway: could not append to {}: {}\n", path, error));
}

// Does nothing unless the source is the desktop app with a running engine that has a vault writer.
void wake_vault_writer(const gateway::EngineSource& source) {
  const auto* desktop = std::get_if<gateway::DesktopSource>(&source);
  if (desktop == nullptr) return;
  if (auto engine = desktop->app.engine(); engine && engine->vault_writer) {
    engine->vault_writer->notify();
  }
}

// Records a masking in three places for the desktop app only: a privacy event, an activity entry
// and an audit receipt, then asks for a status refresh. Owned sources and a missing engine record
// nothing.
void record_masking(const gateway::EngineSource& source, const std::optional<std::string>& session,
                    std::string_view path, const MaskEventData& event,
                    const std::vector<std::string>& new_keys, std::string_view body_sha256) {
  const auto* desktop = std::get_if<gateway::DesktopSource>(&source);
  if (desktop == nullptr) return;
  const std::shared_ptr<engine::Engine> engine = desktop->app.engine();
  if (!engine) return;
  // One message serves as the activity summary, its headline and the receipt summary.
  const std::string message = masking_message(event.count, event.keys);

  // The privacy event keeps the session optional, while the activity entry and the receipt store
  // an empty string for a missing session.
  engine::PrivacyEvent pe;
  pe.source = "gateway";
  pe.direction = "masked";
  pe.count = event.count;
  pe.keys = event.keys;
  pe.labels = event.labels;
  pe.newKeys = new_keys;
  pe.sessionId = session;
  pe.maskedPrompt = event.masked_prompt;
  engine::emit_privacy_event(desktop->app, pe);

  stores::activity::ActivityEntry a;
  a.id = stores::activity::new_event_id();
  a.ts = stores::activity::now_ms();
  a.sessionId = session.value_or("");
  a.event = "Gateway";
  a.tool = std::string(path);
  a.summary = message;
  a.verdict = "masked";
  a.tier = "low";
  a.score = 0;
  a.headline = message;
  a.keys = event.keys;
  stores::auditlog::push_activity(engine->audit_block(), desktop->app.object_emitter(),
                                  std::move(a));

  // The receipt hashes the incoming body (body_sha256) rather than carrying the masked prompt,
  // which only the privacy event gets.
  stores::auditlog::append_receipt(
      engine->audit_block(),
      engine::record::masking_receipt(*engine->policy(), {.session_id = session.value_or(""),
                                                          .event = "Gateway",
                                                          .tool = std::string(path),
                                                          .summary = message,
                                                          .input_sha256 = std::string(body_sha256),
                                                          .verdict = "masked",
                                                          .keys = event.keys}));

  engine->request_status_refresh();
}

// Passes the full count together with distinct(keys), so keys {A, B, A} report a count of 3.
void record_rehydration(const gateway::EngineSource& source,
                        const std::optional<std::string>& session,
                        const std::vector<std::string>& keys) {
  record_rehydration(source, session, keys.size(), distinct(keys));
}

void record_rehydration(const gateway::EngineSource& source,
                        const std::optional<std::string>& session, std::uint64_t count,
                        const std::vector<std::string>& unique) {
  // A zero count records nothing, not even a trace line.
  if (count == 0) return;
  // The trace comes before the desktop check, so an owned source with tracing on still prints it.
  trace_line(source,
             format("  rehydrated {} [{}]", std::to_string(count), mirq::text::join(unique, ", ")));
  const auto* desktop = std::get_if<gateway::DesktopSource>(&source);
  if (desktop == nullptr) return;
  std::vector<std::string> labels;
  // Without an engine, labels stays empty but the event is still emitted.
  if (const std::shared_ptr<engine::Engine> engine = desktop->app.engine()) {
    // The vault mutex is held only for the lookups. A missing placeholder gives an empty label, so
    // labels stays index-aligned with unique.
    std::lock_guard lock(engine->vault->mutex);
    for (const std::string& k : unique) {
      const mirq::vault::Entry* e = mirq::vault::lookup_placeholder(engine->vault->vault, k);
      labels.push_back(e != nullptr ? e->label : std::string());
    }
  }
  engine::PrivacyEvent pe;
  pe.source = "gateway";
  pe.direction = "rehydrated";
  pe.count = count;
  pe.keys = unique;
  pe.labels = std::move(labels);
  pe.sessionId = session;
  engine::emit_privacy_event(desktop->app, pe);
}

// Empty new_keys does nothing. Otherwise it traces, wakes the vault writer and, for the desktop
// app only, records the findings under the "gateway" source.
void record_learned(const gateway::EngineSource& source, const std::vector<std::string>& new_keys,
                    const std::optional<std::string>& session) {
  if (new_keys.empty()) return;
  trace_line(source, format("  local AI learned [{}]", mirq::text::join(new_keys, ", ")));
  wake_vault_writer(source);
  if (const auto* desktop = std::get_if<gateway::DesktopSource>(&source)) {
    engine::record::record_local_ai_findings(desktop->app, new_keys, "gateway", session);
  }
}

// ---- the local model's prompt scans ----

PromptScan prompt_scan_kind(const gateway::EngineSource& source, std::string_view normalized) {
  // Only the normalized /v1/messages path is ever scanned.
  if (normalized != "/v1/messages") return PromptScan::none;
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  // With no engine, a default-constructed LocalAiConfig decides.
  const mirq::LocalAiConfig config = engine ? engine->policy()->localAi : mirq::LocalAiConfig{};
  if (!config.enabled || !config.deepScanPrompts) return PromptScan::none;
  // Both enabled and deepScanPrompts must be on; waitForPromptScan then picks between scanning
  // before masking and scanning in the background.
  return config.waitForPromptScan ? PromptScan::before_masking : PromptScan::background;
}

std::optional<model::localai::Outcome<model::localai::LearnReport>> scan_before_masking(
    const gateway::EngineSource& source, std::string_view body) {
  // A body that does not parse, a missing engine or no last user text all give nullopt, and then
  // no scan runs.
  auto parsed = mirq::anthropic::parse_body(body);
  const json::value* value = std::get_if<json::value>(&parsed);
  if (value == nullptr) return std::nullopt;
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  if (!engine) return std::nullopt;
  const std::optional<std::string> text = mirq::anthropic::last_user_text(*value);
  if (!text) return std::nullopt;
  // Another scan of the same words does not hold this request up.
  return model::localai::scan_and_learn(*engine, *text, false);
}

void spawn_prompt_scan(std::shared_ptr<gateway::GatewayShared> shared, std::string text,
                       std::optional<std::string> session) {
  // The executor is read before the call, because shared is moved into the capture and argument
  // evaluation order is unspecified.
  const asio::any_io_executor ex = shared->blocking;
  asio::post(ex, [shared = std::move(shared), text = std::move(text),
                  session = std::move(session)]() noexcept {
    // A std::exception thrown by the scan is swallowed on the blocking pool.
    try {
      background_prompt_scan(*shared, text, session);
    } catch (const std::exception&) {
      // A failing background scan never reaches the request it came from.
    }
  });
}

// Scans with true as the last argument, unlike scan_before_masking's false. Learned keys are
// recorded against the session only when the outcome holds a report.
void background_prompt_scan(const gateway::GatewayShared& shared, std::string_view text,
                            const std::optional<std::string>& session) {
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(shared.engine);
  if (!engine) return;
  model::localai::Outcome<model::localai::LearnReport> report =
      model::localai::scan_and_learn(*engine, text, true);
  if (report) record_learned(shared.engine, report.value->new_keys, session);
}

}  // namespace mirq::gateway::proxy
