// handle_browser_op runs on the blocking pool, several at once beside hook events; it takes the
// engine's vault mutex only across one masking, restoring or serialising call or one copy, and
// records nothing itself: what the pages, the activity feed and the audit log get leaves as
// Effects. The policy and deep-scan answers run in the connection task and may wait for the local
// model; they hold no lock while they wait. The browser extension's operations over the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/policy.hpp"
#include "core/vault.hpp"
#include "desktop/engine/effects.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/net/model_http.hpp"

namespace mirq::engine {
class AppHandle;
}

namespace mirq::relay::extension {

inline constexpr std::size_t kSiteLimit = 120;        // bytes of a site kept in the records
inline constexpr std::size_t kQuickScanChars = 6000;  // longer texts get the chunked scan

// The request's `message` when it is an object, else the request itself.
const boost::json::value& browser_message(const boost::json::value& request);
// The message's `op`; empty when missing or not a string.
std::string browser_op(const boost::json::value& request);

// Every op but "policy" and "deepScan": the reply (always present) and what it records. Stamps
// the engine's extension_seen.
engine::effects::HookOutcome handle_browser_op(engine::Engine& engine,
                                               const boost::json::value& request);

// One browser event into `fx`: its privacy event and activity entry, then its receipt.
void record_browser_event(engine::Engine& engine, std::string_view kind, std::string_view site,
                          std::uint64_t count, const std::vector<std::string>& keys,
                          engine::effects::Effects& fx);

// ---- the local model, as the policy and deep-scan answers see it

// mirq-native-host gives up on an answer after 45 s; a scan the browser waits for ends within
// this much of the message's arrival, so its findings reach the extension with the answer.
inline constexpr std::chrono::seconds kBrowserScanWait{40};

class LocalModel {
 public:
  virtual ~LocalModel() = default;
  virtual bool probe_reachable(engine::Engine& engine, const mirq::LocalAiConfig& config) = 0;
  // The placeholder keys a scan added to the vault; empty when it failed or found nothing. The
  // scan ends by `deadline` when one is given.
  virtual std::vector<std::string> scan_and_learn(
      engine::Engine& engine, std::string_view text,
      std::optional<net::model_http::TimePoint> deadline) = 0;
  virtual std::vector<std::string> deep_scan(
      engine::Engine& engine, std::string_view text,
      std::optional<net::model_http::TimePoint> deadline) = 0;
};
// Never reachable; a scan adds nothing.
LocalModel& unavailable_local_model();
// The engine's Ollama client.
LocalModel& local_model_client();

// Stamps extension_seen and notes the extension's message (the connected flag, a status refresh
// when it was clear).
void mark_extension_contact(const engine::AppHandle& app, engine::Engine& engine);

// {"ok":true,"detector":{...},"localAi":{enabled, reachable, model, waitForPromptScan}} from the
// global policy; the model is asked only when it is enabled.
boost::json::object policy_answer(engine::Engine& engine, LocalModel& model);

// The "deepScan" answer. With `wait` the scan runs here, ending by `deadline`, and its findings
// are recorded before the answer is returned; without it a Scan job is started.
boost::json::object deep_scan_answer(const engine::AppHandle& app, engine::Engine& engine,
                                     const boost::json::value& message, LocalModel& model,
                                     std::optional<net::model_http::TimePoint> deadline = {});

// engine::record::vault_summary_json parsed; null when it does not parse.
boost::json::value vault_summary_value(engine::Engine& engine);

}  // namespace mirq::relay::extension
