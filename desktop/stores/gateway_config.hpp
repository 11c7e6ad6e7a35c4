// Threads: any thread. Locks: the configuration lock is held by current() (and by a caller of
// lock_config()) across one read of gateway.json and its possible repair and save; the slot's
// mutex is held only to read or fill the slot. Never hold both at once: current_url() releases
// the slot before it takes current(). Nothing here emits events or takes the engine's locks.
//
// gateway.json in the data folder: port, path token and upstream of the local gateway, shared by
// the desktop application and mirq-gateway, completed or replaced when anything is missing or
// wrong; and the process-wide slot in which a running gateway publishes its values.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The running gateway's state; defined by the gateway module.
namespace mirq::gateway {
struct GatewayShared;
}

namespace mirq::stores::gateway_config {

inline constexpr std::uint16_t kFirstPort = 47821;
inline constexpr int kPortCandidates = 200;

// "https://api.anthropic.com"
std::string_view default_upstream();

struct GatewayConfig {
  std::uint16_t port = 0;
  std::string token;     // 64 hex digits
  std::string upstream;  // a valid upstream
  bool operator==(const GatewayConfig&) const = default;
};

// gateway.json in the data folder (an absolute MIRQ_DATA_DIR, else the default data folder);
// none without a home folder.
std::optional<std::string> path();

// Reads `path` and completes it: a port of 0 or null gets a free one (find_free_port(first_port),
// first_port itself when none is free), a token that is not exactly 64 hex digits a new one, an
// invalid upstream the default; a file that cannot be read (missing, not a regular file, not
// UTF-8, not an object, a key twice, a wrong type, a port above 65535) gets all three anew. Saves
// only when something was filled in. Never fails. An empty path completes in memory and saves
// nothing. Only tests pass another first_port.
GatewayConfig load_or_create(const std::string& path, std::uint16_t first_port = kFirstPort);

// load_or_create(path()) under the configuration lock.
GatewayConfig current();

// The configuration lock, for a load-change-save of gateway.json (a port move, a new upstream).
std::unique_lock<std::mutex> lock_config();

// Writes the file through "gateway.json.tmp" (made anew, 0600) and moves it over; the folder is
// made 0700 when missing. A failure is reported on standard error as
// "mirq-gateway: could not save {path}: {error}".
void save(const std::string& path, const GatewayConfig& c);
// The written form: pretty JSON, keys port, token, upstream, no line feed at the end.
std::string to_text(const GatewayConfig& c);

// The first port from `start` upward (at most 200 candidates, none past 65535) that can be bound
// and listened on at 127.0.0.1. Free only at the moment of the test.
std::optional<std::uint16_t> find_free_port(std::uint16_t start);

// An absolute http or https URL with a host and neither a query nor a fragment.
bool is_valid_upstream(std::string_view text);
// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_valid_token(std::string_view text);
// 32 random bytes as 64 lower-case hex digits.
std::string new_token();

// What a running gateway of this process publishes; filled once by its start.
struct Slot {
  std::string token;
  std::string upstream;  // a copy taken at the start; readers use the shared state's
  std::uint16_t port = 0;
  std::shared_ptr<gateway::GatewayShared> shared;
};

struct LockedSlot {
  std::unique_lock<std::mutex> lock;
  std::optional<Slot>& slot;  // empty while no gateway of this process runs
};
LockedSlot lock_slot();

// "http://127.0.0.1:{port}/t/{token}"
std::string format_url(std::uint16_t port, std::string_view token);
// The running gateway's URL when the slot is filled, else that of config::current() (which
// creates gateway.json when it is missing).
std::string current_url();

}  // namespace mirq::stores::gateway_config
