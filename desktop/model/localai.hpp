// Threads: every operation blocks its calling thread (a command task, a job of the local-model
// pool, a blocking job) until the model answered or its deadline passed. Locks: the engine's
// vault mutex only to copy the vault or to add one scan's findings; the cache, in-flight and
// gate mutexes as desktop/localai_state.hpp says; never two at once and never while the model is
// asked. Permits and in-flight keys are given back on every path.
//
// The local Ollama model: the client (one chat request through the gate, the status probe, the
// warm-up), the deep scan that adds what the model finds to the vault, and the background jobs
// that scan prompts and explain flagged tool calls.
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

#include "core/detect.hpp"
#include "core/localai.hpp"
#include "core/policy.hpp"
#include "core/vault.hpp"
#include "desktop/engine/localai_job.hpp"
#include "desktop/engine/localai_state.hpp"
#include "desktop/engine/outcome.hpp"
#include "desktop/net/model_http.hpp"

namespace mirq::engine {
class AppHandle;
}
namespace mirq::engine {
class Engine;
}

namespace mirq::model::localai {

using mirq::localai::AiFinding;
using mirq::localai::RawFinding;
using net::model_http::Duration;
using net::model_http::TimePoint;

// Why a local-model call failed.
struct ScanError {
  enum class Kind { configuration, timeout, busy, unreachable, unusable };
  Kind kind = Kind::unusable;
  std::string text;  // the payload of configuration, unreachable and unusable

  static ScanError configuration(std::string t) { return {Kind::configuration, std::move(t)}; }
  static ScanError timeout() { return {Kind::timeout, {}}; }
  static ScanError busy() { return {Kind::busy, {}}; }
  static ScanError unreachable(std::string t) { return {Kind::unreachable, std::move(t)}; }
  static ScanError unusable(std::string t) { return {Kind::unusable, std::move(t)}; }

  std::string_view label() const;  // "configuration", "timeout", "busy", ...
  std::string display() const;     // the text for the user
  bool operator==(const ScanError&) const = default;
};

// A value or the ScanError that stands in its place.
template <class T>
using Outcome = engine::outcome::Outcome<T, ScanError>;

// ---- client ----

inline constexpr Duration kChatRequestTimeout{180000};  // the chat's Ollama questions
inline constexpr Duration kProbeTimeout{3000};
inline constexpr Duration kWarmUpTimeout{60000};
inline constexpr Duration kConnectTimeout{2000};
inline constexpr std::string_view kKeepAlive = "15m";

// timeoutMs held to 500 ms .. 2 min.
Duration clamp_timeout(std::uint64_t timeout_ms);

// The normalised endpoint, or the first failing check as Configuration.
Outcome<std::string> validated_endpoint(const mirq::LocalAiConfig& config);

// One chat request: `model` (trimmed) and `stream` false set into the body, a permit of the
// gate held from before the send until the body was read, all under a deadline of now + timeout
// (or `cap` when earlier). The parsed reply document.
Outcome<boost::json::value> ollama_chat(engine::localai_state::LocalAiState& state,
                                        boost::json::object body, std::string_view endpoint,
                                        std::string_view model, Duration timeout,
                                        std::optional<TimePoint> cap = {});

// The chat body of the scanner and the explainer, sent with the configuration's endpoint, model
// and clamped timeout; the answer text at "/message/content".
Outcome<std::string> ollama_chat_body(engine::localai_state::LocalAiState& state,
                                      const mirq::LocalAiConfig& config,
                                      boost::json::array messages, std::uint32_t num_predict,
                                      std::optional<TimePoint> cap = {});

struct LocalAiStatus {
  bool enabled = false;
  std::string endpoint;
  std::string model;
  bool endpointOk = false;
  bool reachable = false;
  bool modelPresent = false;
  std::vector<std::string> models;
  std::optional<std::string> error;
  std::optional<std::string> hint;
};
boost::json::object status_to_json(const LocalAiStatus& s);

// Never fails; GET /api/tags without the gate, 3 s.
LocalAiStatus probe_status(engine::localai_state::LocalAiState& state,
                           const mirq::LocalAiConfig& config);
// Names match when equal once each is given ":latest" if it holds no colon.
bool model_names_match(std::string_view a, std::string_view b);
// The `name`s of a model list reply, in its order.
std::vector<std::string> model_list_names(const boost::json::value& reply);

// Loads the configured model ahead of the first request when the local model is enabled; ends
// silently whatever happens.
void warm_up_model(engine::Engine& engine);

// ---- deep scan ----

inline constexpr std::size_t kScanTextLimit = 6000;  // characters of one scan
inline constexpr std::size_t kChunkChars = 3500;
inline constexpr std::size_t kMaxFindings = 32;
inline constexpr std::uint32_t kScanPredict = 512;
inline constexpr std::uint32_t kExplainPredict = 200;

extern const std::string_view SCANNER_PROMPT;    // 488 bytes
extern const std::string_view EXPLAINER_PROMPT;  // 628 bytes

struct LearnReport {
  std::vector<std::string> keys;
  std::vector<std::string> labels;
  std::vector<std::string> new_keys;
  std::uint64_t count = 0;
  std::uint64_t ms = 0;
};

struct DeepScanReport {
  LearnReport report;
  std::optional<std::string> note;
};

// SHA-256 hex of model (trimmed), NUL, kind, NUL, text.
std::string cache_key(std::string_view model, std::string_view kind, std::string_view text);

// The document cut into chunks of at most 3500 characters, preferably just after a line feed in
// a chunk's second half.
std::vector<std::string_view> chunk_document(std::string_view text);

// The model's answer read as {"findings": [...]}: exactly one `findings`, every element a
// RawFinding; else Unusable "not a findings object: {}".
Outcome<std::vector<RawFinding>> parse_scan_answer(std::string_view answer);
// The findings that pass the nine acceptance rules against the chunk, at most 32.
std::vector<AiFinding> accept_findings(const std::vector<RawFinding>& raw, std::string_view chunk);

// The two messages of a scan request.
boost::json::array scan_messages(std::string_view chunk);

mirq::vault::Vault vault_snapshot(engine::Engine& engine);
std::string mask_before_scan(mirq::vault::Vault copy, const mirq::detect::Detector& detector,
                             std::string_view text);

Outcome<std::vector<AiFinding>> scan_chunk(engine::Engine& engine,
                                           const mirq::LocalAiConfig& config,
                                           std::string_view chunk,
                                           std::optional<TimePoint> cap = {});
Outcome<std::vector<AiFinding>> scan_chunk_cached(engine::Engine& engine,
                                                  const mirq::LocalAiConfig& config,
                                                  std::string_view chunk,
                                                  std::optional<TimePoint> cap = {});
void add_findings(engine::Engine& engine, const std::vector<AiFinding>& findings,
                  std::string_view chunk, LearnReport& report);

// One text of at most 6000 characters. `deadline`, when given, ends the scan at that time.
Outcome<LearnReport> scan_and_learn(engine::Engine& engine, std::string_view text, bool exclusive,
                                    std::optional<TimePoint> deadline = {});
// A whole document within 3 x the request timeout, or until `deadline` when that is earlier.
DeepScanReport deep_scan(engine::Engine& engine, std::string_view text,
                         std::optional<TimePoint> deadline = {});
// deep_scan from a synchronous caller (the file sanitiser); every call here already blocks.
DeepScanReport deep_scan_blocking(engine::Engine& engine, std::string_view text);

// ---- jobs and explanations ----

extern const std::string_view REASSURING_PHRASES[15];

// "Tool: …\nAction: …" with the cuts, at most six reasons.
std::string facts_text(const engine::localai_job::ExplainJob& job);
boost::json::array explain_messages(const engine::localai_job::ExplainJob& job);
// The explanation of an answer, cleaned, checked and cut to 320 characters; none when unusable.
std::optional<std::string> accept_explanation(std::string_view answer);

// The explanation for the job, from the cache or the model.
Outcome<std::string> explain(engine::Engine& engine, const engine::localai_job::ExplainJob& job);

// The body of one background job; without a managed engine the job is dropped.
void run_local_ai_job(const engine::AppHandle& app, const engine::localai_job::LocalAiJob& job);

}  // namespace mirq::model::localai
