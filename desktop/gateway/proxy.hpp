// Threads: serve_connection runs as a coroutine of the run time on the connection's strand, one
// per connection, and serves its requests one after another; mask_request_body runs as a blocking
// job and holds the engine's vault lock from the first masking call to the vault copy, no other
// lock. A small body is masked on the run time instead, only when that lock is free at once (else
// it goes to the blocking pool as well). Recording happens on the request's coroutine afterwards,
// without any lock.
//
// The gateway's request handling: admission (loopback peer, no browser origin, the path token),
// the path's normalisation and classification, masking of inspected bodies, the upstream request,
// and the reply, passed through or with its values put back (streamed line by line or whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include "core/anthropic.hpp"
#include "core/vault.hpp"
#include "desktop/gateway/gateway.hpp"
#include "desktop/model/localai.hpp"
#include "desktop/net/http.hpp"

namespace mirq::gateway::proxy {

inline constexpr std::size_t kBodyLimit = 268'435'456;
inline constexpr std::size_t kHeadLimit = 64 * 1024;
inline constexpr std::size_t kJsonDepth = anthropic::kBodyJsonDepth;

// ---- admission and paths ----

// IPv4 127.x.x.x or exactly ::1 (a mapped ::ffff:127.0.0.1 is not loopback).
bool is_loopback(const boost::asio::ip::address& a);

// The rest of the path after "/t/{token}" (empty when the token ends the path), or none when the
// token is missing or differs. Every byte is compared.
std::optional<std::string_view> strip_token(std::string_view path, std::string_view token);

// "/" and the kept segments: percent escapes decoded per segment, invalid UTF-8 replaced, ASCII
// lower-cased, empty and "." segments dropped, ".." removing the last kept one.
std::string normalize_path(std::string_view rest);

bool is_inspected(std::string_view method, std::string_view normalized);

// ---- headers ----

bool is_visible_ascii(std::string_view v);  // bytes 0x20..0x7E and tabs
net::http::Headers copy_end_to_end_headers(const net::http::Headers& headers,
                                           const std::vector<std::string_view>& excluded);
// The end-to-end request headers without host, content-length and accept-encoding, then
// "accept-encoding: identity".
net::http::Headers upstream_headers(const net::http::Headers& headers);
bool is_content_encoded(const net::http::Headers& headers);
// The first value of the header (names compared ignoring case).
const std::string* find_header(const net::http::Headers& headers, std::string_view name);
// x-claude-code-session-id when made of visible ASCII and tabs.
std::optional<std::string> session_id(const net::http::Headers& headers);

// {"type":"error","error":{"type":…,"message":…}}
std::string error_body(std::string_view type, std::string_view message);

// ---- request masking ----

// What record_masking takes.
using MaskEventData = anthropic::MaskEvent;

struct MaskedRequest : anthropic::MaskedRequest {
  std::optional<anthropic::ParseFailure> not_json;  // the body did not parse; nothing is forwarded
  // SHA-256 of the body as received, for the desktop's audit receipt (hashed by the masking job,
  // on the blocking pool unless the body is small).
  std::string received_sha256;
};

// The whole masking job: anthropic::mask_request under the engine's vault lock; none when no
// engine is found.
std::optional<MaskedRequest> mask_request_body(const gateway::EngineSource& source,
                                               std::string_view body, bool background_scan,
                                               std::uint64_t now_secs);
// The same where the vault's lock must not be waited for (the run time): with `if_free` and the
// lock held elsewhere, nothing is masked and the answer is VaultBusy.
enum class VaultWait { wait, if_free };
struct VaultBusy {};
std::variant<std::optional<MaskedRequest>, VaultBusy> mask_request_body(
    const gateway::EngineSource& source, std::string_view body, bool background_scan,
    std::uint64_t now_secs, VaultWait wait);

// "Masked {} {} before sending ({})"
std::string masking_message(std::uint64_t count, const std::vector<std::string>& keys);

// ---- reply rehydration ----

// A streamed reply's rewriting: lines split across chunks are joined before the unmasker sees
// them; at the end held-back text, an unfinished event and a partial line follow.
class SseRehydrator {
 public:
  explicit SseRehydrator(const mirq::vault::Vault& vault) : vault_(vault) {}
  // Appends what may go out now.
  void feed(std::string_view chunk, std::string& out);
  void finish(std::string& out);
  // The keys put back so far, each once in order of first appearance, and how many times keys
  // were put back in all. (The unmasker's own lists are emptied as they fill: a long reply full
  // of placeholders would otherwise hold one string per value put back.)
  const std::vector<std::string>& keys() const { return keys_; }
  std::uint64_t restored() const { return restored_; }

 private:
  void take_keys();

  const mirq::vault::Vault& vault_;
  mirq::anthropic::SseUnmasker unmasker_;
  std::string partial_;
  std::vector<std::string> keys_;
  std::uint64_t restored_ = 0;
};

// A whole JSON reply with its values put back, and the keys restored; none when it is not JSON or
// nothing was restored (the bytes go unchanged).
std::optional<std::pair<std::string, std::vector<std::string>>> rehydrate_json(
    const mirq::vault::Vault& vault, std::string_view body);

// Distinct keys in order, and "  rehydrated {} [{}]".
std::vector<std::string> distinct(const std::vector<std::string>& keys);

// ---- recording ----

void trace_line(const gateway::EngineSource& source, std::string_view line);
void dump_request(const gateway::EngineSource& source, std::string_view body);
void wake_vault_writer(const gateway::EngineSource& source);
void record_masking(const gateway::EngineSource& source, const std::optional<std::string>& session,
                    std::string_view path, const MaskEventData& event,
                    const std::vector<std::string>& new_keys, std::string_view body_sha256);
void record_rehydration(const gateway::EngineSource& source,
                        const std::optional<std::string>& session,
                        const std::vector<std::string>& keys);
// The same with the keys already made distinct and their count with repeats.
void record_rehydration(const gateway::EngineSource& source,
                        const std::optional<std::string>& session, std::uint64_t count,
                        const std::vector<std::string>& unique);
// What a local-model prompt scan added: the trace line, the vault writer and, in the desktop, the
// activity entry.
void record_learned(const gateway::EngineSource& source, const std::vector<std::string>& new_keys,
                    const std::optional<std::string>& session);

// ---- the local model's prompt scans ----

enum class PromptScan { none, before_masking, background };
// "/v1/messages" with the local model enabled and deepScanPrompts on gets a scan;
// waitForPromptScan says whether the request waits for it.
PromptScan prompt_scan_kind(const gateway::EngineSource& source, std::string_view normalized);

// The scan of the body as received, before masking; blocks until the model answered. None when
// the body is not JSON, no engine is found or the body ends without the user's words.
std::optional<model::localai::Outcome<model::localai::LearnReport>> scan_before_masking(
    const gateway::EngineSource& source, std::string_view body);

// Starts background_prompt_scan on the gateway's blocking pool and returns at once.
void spawn_prompt_scan(std::shared_ptr<gateway::GatewayShared> shared, std::string text,
                       std::optional<std::string> session);
// An exclusive scan of the user's latest words after masking; failures are dropped.
void background_prompt_scan(const gateway::GatewayShared& shared, std::string_view text,
                            const std::optional<std::string>& session);

// ---- the connection ----

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              boost::asio::ip::address peer,
                                              std::shared_ptr<gateway::GatewayShared> shared);

}  // namespace mirq::gateway::proxy
