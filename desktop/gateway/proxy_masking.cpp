// The masking of an inspected request body under the engine's vault lock, and the values put back
// into the reply: streamed event by event, or whole.
#include "desktop/gateway/proxy.hpp"

#include <algorithm>
#include <mutex>

#include "core/audit.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "json_text/json_write.hpp"

namespace mirq::gateway::proxy {
namespace json = boost::json;
using mirq::text::format;

// ---- request masking ----

std::variant<std::optional<MaskedRequest>, VaultBusy> mask_request_body(
    const gateway::EngineSource& source, std::string_view body, bool background_scan,
    std::uint64_t now_secs, VaultWait wait) {
  // With no engine the answer is an empty optional rather than VaultBusy, so the one-argument
  // overload below can always take the optional alternative.
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  if (!engine) return std::optional<MaskedRequest>();
  MaskedRequest out;
  auto parsed = mirq::anthropic::parse_body(body);
  // A body that does not parse never reaches the vault. An empty body is only logged and comes
  // back with not_json unset, so it is forwarded. Any other unparsable body carries its failure in
  // not_json.
  if (auto* failure = std::get_if<mirq::anthropic::ParseFailure>(&parsed)) {
    if (body.empty()) {
      // Nothing to mask or leak: forwarded as it is.
      gateway::gateway_log(
          source, format("request body is not JSON ({}); forwarded unchanged", failure->message));
    } else {
      out.not_json = std::move(*failure);
    }
    return std::optional<MaskedRequest>(std::move(out));
  }
  // The detector first: its lock and the vault's are never held together.
  const engine::DetectorPtr detector = engine->detectors();
  // Taken here only when it is free at once; else the walk below waits for it.
  std::unique_lock held(engine->vault->mutex, std::defer_lock);
  // try_lock never blocks. When it fails, nothing has been masked and the caller can move the body
  // to the blocking pool. When it succeeds, held keeps the lock until the walk below takes it
  // over.
  if (wait == VaultWait::if_free && !held.try_lock()) return VaultBusy{};
  // mask_request hands its walk to this. The lock is either the one already held, moved in so it
  // is not taken twice, or a fresh blocking lock. It stays held through the snapshot, so the copy
  // matches what the walk left, and it is released when the lambda returns.
  const mirq::anthropic::UnderVaultLock under_lock = [&engine, &held](const auto& walk) {
    std::unique_lock lock =
        held.owns_lock() ? std::move(held) : std::unique_lock<std::mutex>(engine->vault->mutex);
    walk(engine->vault->vault);
    return stores::vaultfile::snapshot_vault(engine->vault->vault);
  };
  // Only the base part is assigned here: not_json stays empty, and received_sha256 is set just
  // below.
  static_cast<mirq::anthropic::MaskedRequest&>(out) =
      mirq::anthropic::mask_request(std::move(std::get<json::value>(parsed)), *detector,
                                    {"gateway", now_secs}, under_lock, background_scan);
  // The hash of the received bytes is taken only when masking produced an event and the source is
  // the desktop; otherwise received_sha256 stays empty.
  if (out.event && std::holds_alternative<gateway::DesktopSource>(source)) {
    out.received_sha256 = mirq::audit::sha256_hex(body);
  }
  return std::optional<MaskedRequest>(std::move(out));
}

std::optional<MaskedRequest> mask_request_body(const gateway::EngineSource& source,
                                               std::string_view body, bool background_scan,
                                               std::uint64_t now_secs) {
  // With VaultWait::wait the VaultBusy alternative is never returned, so std::get here cannot
  // throw.
  return std::get<std::optional<MaskedRequest>>(
      mask_request_body(source, body, background_scan, now_secs, VaultWait::wait));
}

// count is used as given rather than taken from keys, and keys are joined with ", " in the given
// order, repeats kept. For example, 1 and {"email"} give "Masked 1 value before sending (email)".
std::string masking_message(std::uint64_t count, const std::vector<std::string>& keys) {
  std::string joined;
  for (const std::string& k : keys) {
    if (!joined.empty()) joined += ", ";
    joined += k;
  }
  return format("Masked {} {} before sending ({})", std::to_string(count),
                std::string_view(count == 1 ? "value" : "values"), joined);
}

// ---- reply rehydration ----

void SseRehydrator::feed(std::string_view chunk, std::string& out) {
  std::size_t start = 0;
  while (start < chunk.size()) {
    // Fast path: with no partial line and no open event, pass_plain_deltas may copy a leading run
    // of the chunk straight to out. It returns how many bytes it consumed.
    if (partial_.empty() && unmasker_.event_text.empty()) {
      start += mirq::anthropic::pass_plain_deltas(unmasker_, chunk.substr(start), out);
      if (start == chunk.size()) break;
    }
    // The newline stays part of the line handed to the unmasker, so the line endings come out as
    // they came in.
    const std::size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) {
      // With no newline left, the tail waits in partial_ for the next chunk or for finish.
      partial_.append(chunk.substr(start));
      return;
    }
    const std::string_view line = chunk.substr(start, nl + 1 - start);
    if (partial_.empty()) {
      mirq::anthropic::unmask_sse_line(unmasker_, vault_, line, out);
    } else {
      // The earlier bytes of this line came in a previous chunk. Joining them lets the unmasker
      // see one whole line, and moving partial_ out then clearing it leaves it empty for the next
      // line.
      partial_.append(line);
      std::string joined = std::move(partial_);
      partial_.clear();
      mirq::anthropic::unmask_sse_line(unmasker_, vault_, joined, out);
    }
    start = nl + 1;
  }
  take_keys();
}

void SseRehydrator::finish(std::string& out) {
  // The stream is closed with the line ending the unmasker saw (CRLF when it saw one). The
  // still-buffered event text and the partial line then follow verbatim.
  mirq::anthropic::finish_sse_stream(unmasker_, vault_, unmasker_.crlf ? "\r\n" : "\n",
                                     unmasker_.named, out);
  out += unmasker_.event_text;
  unmasker_.event_text.clear();
  unmasker_.data_lines.clear();
  out += partial_;
  partial_.clear();
  take_keys();
}

void SseRehydrator::take_keys() {
  // Closed blocks first, then the open ones: blocks follow one another, so this is the order in
  // which the keys were put back.
  auto take = [this](std::vector<std::string>& from) {
    // restored_ counts every entry, repeats included, while keys_ gains a key only the first time.
    // For example, entries a, b, a give restored_ 3 and keys_ {a, b}. Moving k is fine because the
    // list is cleared right after.
    for (std::string& k : from) {
      ++restored_;
      if (std::find(keys_.begin(), keys_.end(), k) == keys_.end()) keys_.push_back(std::move(k));
    }
    from.clear();
  };
  take(unmasker_.keys);
  for (auto& [index, block] : unmasker_.blocks) {
    // Only blocks in the Text state carry keys to collect; blocks in other states are skipped.
    if (auto* text = std::get_if<mirq::anthropic::BlockBuffer::Text>(&block.state)) {
      take(text->stream.keys);
    }
  }
}

std::optional<std::pair<std::string, std::vector<std::string>>> rehydrate_json(
    const mirq::vault::Vault& vault, std::string_view body) {
  // Parsed with the same depth limit as request bodies; a reply that does not parse leaves the
  // bytes unchanged.
  std::optional<json::value> v = mirq::json::parse_value(body, kJsonDepth);
  if (!v) return std::nullopt;
  std::vector<std::string> keys =
      mirq::anthropic::unmask_response_content(vault, *v, mirq::anthropic::default_unmask_scope());
  // The tree was changed in place, and it is serialised compactly only when at least one key was
  // put back.
  if (keys.empty()) return std::nullopt;
  return std::make_pair(mirq::json::to_compact(*v), std::move(keys));
}

std::vector<std::string> distinct(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  // A linear search per key keeps the first-appearance order, at a cost quadratic in the number of
  // distinct keys.
  for (const std::string& k : keys) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

}  // namespace mirq::gateway::proxy
