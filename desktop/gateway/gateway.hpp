// Threads: the start and the accept loop run as one coroutine on the caller's executor (the run
// time); every connection is a coroutine of its own, on one of mirq-gateway's lanes (an event loop
// of one thread) or on a strand of the run time, so connections spread over threads and share
// only what GatewayShared guards; request masking runs on the blocking pool's executor (a small
// body's on its connection's). Locks: the
// slot's mutex only to test or fill the slot, the configuration lock only around the re-read and
// save after a port move, the upstream's read-write lock only to copy or replace the text, the
// connection table's mutex only to count a connection in, out, busy or idle. Never two at once.
//
// The local gateway: its shared state, where requests find the privacy engine, its log sink and
// the one start routine of the in-app gateway and of mirq-gateway.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop/engine/app.hpp"
#include "desktop/gateway/connections.hpp"
#include "desktop/gateway/trim.hpp"
#include "desktop/net/http.hpp"
#include "desktop/stores/gateway_config.hpp"

namespace mirq::engine {
class Engine;
}

namespace mirq::gateway {

// The desktop application's managed engine, looked up on every use.
struct DesktopSource {
  engine::AppHandle app;
};
// mirq-gateway's own engine.
struct OwnedSource {
  std::shared_ptr<engine::Engine> engine;
  std::optional<std::string> dump_path;  // MIRQ_GATEWAY_DUMP; empty means unset
  bool trace = true;
};
using EngineSource = std::variant<DesktopSource, OwnedSource>;

// The engine a request uses now; null when the desktop has none registered.
std::shared_ptr<engine::Engine> engine_of(const EngineSource& source);

// The server's settings beyond the fixed ones.
struct Options {
  // A new connection must send its first request head within this time, else it is closed.
  std::chrono::milliseconds first_request = std::chrono::seconds(10);
  // A connection waiting longer than this for the head of its next request is closed.
  std::chrono::milliseconds idle_keep_alive = std::chrono::seconds(300);
  // Open connections past this number close the one idle the longest (at most a quarter of the
  // process's descriptor limit: each busy connection also holds one to the upstream).
  std::size_t max_connections = 256;
  // Run on the blocking executor once the gateway listens, when its port was taken and it moved
  // to another: the desktop points Claude Code's settings at the new port.
  std::function<void()> moved;
};

// One of mirq-gateway's I/O threads, each with an event loop of its own: its executor and the
// upstream client that lives there.
struct Lane {
  boost::asio::any_io_executor executor;
  std::shared_ptr<net::http::Client> client;
};

struct GatewayShared {
  EngineSource engine;
  Options options;
  std::string token;
  std::shared_ptr<net::http::Client> client;        // for connections on no lane
  std::vector<Lane> lanes;                          // none: connections on strands of the run time
  boost::asio::any_io_executor blocking;            // where masking jobs run
  std::shared_ptr<connections::Table> connections;  // none: connections are not counted
  std::shared_ptr<trim::Trimmer> trimmer;           // none: memory is never trimmed

  mutable std::shared_mutex upstream_lock;
  std::string upstream_url;
};

// The upstream client of the lane whose event loop runs `ex`, else the shared one.
const std::shared_ptr<net::http::Client>& client_for(const GatewayShared& g,
                                                     const boost::asio::any_io_executor& ex);

// The upstream base URL, copied under its read lock.
std::string upstream(const GatewayShared& g);
void set_upstream(GatewayShared& g, std::string url);

// Desktop: "gateway: {}" in mirq.log; owned: "mirq-gateway: {}\n" on standard error.
void gateway_log(const EngineSource& source, std::string_view message);

// The client settings of the gateway's upstream: connect 20 s, pooled connections 60 s, no overall
// limit, proxies from the environment, reads of up to 128 KiB and writes of up to 1 MiB.
net::http::ClientOptions upstream_client_options();

// Runs the gateway on the executor of the awaiting coroutine: claims the slot, binds 127.0.0.1
// (moving to a free port when needed), builds the upstream client, publishes the slot and accepts
// for the rest of the process, serving connections from our own user only (peer_check.hpp). Desktop
// source: a failed start is logged ("gateway: not started:
// {}") and the coroutine ends. Owned source: the URL line goes to standard output, the other
// lines to standard error, and a failed start ends the process with status 1.
// With `lanes` (executors of event loops run by one thread each) connections take them in turn,
// each lane with an upstream client of its own; without, each connection runs on a strand of its
// own on the awaiting coroutine's executor.
boost::asio::awaitable<void> run_gateway(EngineSource source, boost::asio::any_io_executor blocking,
                                         Options options = {},
                                         std::vector<boost::asio::any_io_executor> lanes = {});

// The in-app gateway: spawns run_gateway with the desktop source on `ex` and returns at once.
void start_gateway(const engine::AppHandle& app, boost::asio::any_io_executor ex,
                   boost::asio::any_io_executor blocking, Options options = {});

}  // namespace mirq::gateway
