#include "desktop/gateway/gateway.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/gateway/peer_check.hpp"
#include "desktop/gateway/proxy.hpp"
#include "desktop/stores/applog.hpp"
#include "platform/fd.hpp"

namespace mirq::gateway {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using mirq::text::format;

// One write, so a parent reading the line never sees half of it.
void write_fd(int fd, std::string_view text) { mirq::platform::write_fully(fd, text); }

bool is_owned(const EngineSource& s) { return std::holds_alternative<OwnedSource>(s); }

// Binds 127.0.0.1:port with address reuse (as find_free_port probes) and listens.
boost::system::error_code listen_on(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(tcp::v4(), ec);
  if (ec) return ec;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Errors of accept that belong to the one pending connection, not to the listener: Linux hands
// a connection's pending network error to accept itself (accept(2)); the next accept may succeed.
bool connection_failed(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNRESET:
    case ENOTCONN: return true;
    default: return false;
  }
}

// The configured cap, at most a quarter of the descriptors the process may open.
std::size_t connection_cap(const Options& options) {
  rlimit limit{};
  std::size_t cap = options.max_connections;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    cap = std::min<std::size_t>(cap, std::max<std::size_t>(limit.rlim_cur / 4, 8));
  }
  return cap;
}

}  // namespace

std::shared_ptr<engine::Engine> engine_of(const EngineSource& source) {
  if (const auto* d = std::get_if<DesktopSource>(&source)) return d->app.engine();
  return std::get<OwnedSource>(source).engine;
}

const std::shared_ptr<net::http::Client>& client_for(const GatewayShared& g,
                                                     const asio::any_io_executor& ex) {
  const asio::execution_context* here = &asio::query(ex, asio::execution::context);
  for (const Lane& lane : g.lanes) {
    if (&asio::query(lane.executor, asio::execution::context) == here) return lane.client;
  }
  return g.client;
}

std::string upstream(const GatewayShared& g) {
  std::shared_lock lock(g.upstream_lock);
  return g.upstream_url;
}

void set_upstream(GatewayShared& g, std::string url) {
  std::unique_lock lock(g.upstream_lock);
  g.upstream_url = std::move(url);
}

void gateway_log(const EngineSource& source, std::string_view message) {
  if (is_owned(source)) {
    write_fd(STDERR_FILENO, format("mirq-gateway: {}\n", message));
  } else {
    stores::applog::append_app_log(format("gateway: {}", message));
  }
}

net::http::ClientOptions upstream_client_options() {
  net::http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(20);
  o.max_connection_age = std::chrono::seconds(60);
  o.total_timeout.reset();
  o.proxies_from_environment = true;
  // A streamed reply that arrives faster than its values are put back is taken in large reads:
  // fewer pieces, each handed to the connection at once.
  o.receive_buffer = 128 * 1024;
  // A large masked body goes to the connection in a few large writes, not in 64 KiB pieces.
  o.send_buffer = 1024 * 1024;
  return o;
}

asio::awaitable<void> run_gateway(EngineSource source, asio::any_io_executor blocking,
                                  Options options, std::vector<asio::any_io_executor> lanes) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const bool owned = is_owned(source);
  auto fail = [&](const std::string& why) {
    if (owned) {
      write_fd(STDERR_FILENO, format("mirq-gateway: {}\n", why));
      ::_exit(1);
    }
    stores::applog::append_app_log(format("gateway: not started: {}", why));
  };

  {
    const stores::gateway_config::LockedSlot slot = stores::gateway_config::lock_slot();
    if (slot.slot) {
      fail("already running");
      co_return;
    }
  }
  stores::gateway_config::GatewayConfig cfg = stores::gateway_config::current();

  tcp::acceptor acceptor(ex);
  bool moved = false;
  if (const boost::system::error_code first = listen_on(acceptor, cfg.port)) {
    moved = true;
    const std::uint16_t start =
        cfg.port == 65535 ? 65535 : static_cast<std::uint16_t>(cfg.port + 1);
    const std::optional<std::uint16_t> found = stores::gateway_config::find_free_port(start);
    if (!found) {
      fail(format("port {} is unavailable ({}) and no free port was found",
                  std::to_string(cfg.port), first.message()));
      co_return;
    }
    if (const boost::system::error_code second = listen_on(acceptor, *found)) {
      fail(
          format("could not listen on 127.0.0.1:{}: {}", std::to_string(*found), second.message()));
      co_return;
    }
    gateway_log(source, format("port {} unavailable ({}); using {}", std::to_string(cfg.port),
                               first.message(), std::to_string(*found)));
    const std::unique_lock<std::mutex> lock = stores::gateway_config::lock_config();
    const std::string path = stores::gateway_config::path().value_or(std::string());
    stores::gateway_config::GatewayConfig again = stores::gateway_config::load_or_create(path);
    const stores::gateway_config::GatewayConfig before = again;
    again.port = *found;
    if (again != before && !path.empty()) stores::gateway_config::save(path, again);
    cfg = std::move(again);
  }

  auto client = net::http::Client::create(ex, upstream_client_options());
  if (auto* err = std::get_if<net::http::Error>(&client)) {
    fail(format("could not create the HTTP client: {}", net::http::error_chain_text(*err)));
    co_return;
  }

  std::vector<Lane> lane_clients;
  for (const asio::any_io_executor& lane : lanes) {
    auto own = net::http::Client::create(lane, upstream_client_options());
    if (auto* err = std::get_if<net::http::Error>(&own)) {
      fail(format("could not create the HTTP client: {}", net::http::error_chain_text(*err)));
      co_return;
    }
    lane_clients.push_back({lane, std::get<std::shared_ptr<net::http::Client>>(std::move(own))});
  }

  auto shared = std::make_shared<GatewayShared>();
  shared->engine = std::move(source);
  shared->options = options;
  shared->token = cfg.token;
  shared->client = std::get<std::shared_ptr<net::http::Client>>(std::move(client));
  shared->lanes = std::move(lane_clients);
  shared->blocking = blocking;
  shared->connections = std::make_shared<connections::Table>(connection_cap(options));
  shared->trimmer = trim::Trimmer::create(ex, blocking);
  shared->upstream_url = cfg.upstream;
  {
    stores::gateway_config::LockedSlot slot = stores::gateway_config::lock_slot();
    slot.slot = stores::gateway_config::Slot{cfg.token, cfg.upstream, cfg.port, shared};
  }

  if (owned) {
    write_fd(STDOUT_FILENO, stores::gateway_config::format_url(cfg.port, cfg.token) + "\n");
    write_fd(STDERR_FILENO, format("mirq-gateway: config {}\n",
                                   stores::gateway_config::path().value_or(std::string())));
    write_fd(STDERR_FILENO, format("mirq-gateway: listening on 127.0.0.1:{} -> {}\n",
                                   std::to_string(cfg.port), cfg.upstream));
  } else {
    stores::applog::append_app_log(format("gateway: listening on 127.0.0.1:{} \u2192 {}",
                                          std::to_string(cfg.port), cfg.upstream));
  }

  // The slot names the new port by now, so whatever follows the move sees it.
  if (moved && shared->options.moved) asio::post(blocking, shared->options.moved);

  asio::steady_timer pause(ex);
  std::size_t next_lane = 0;
  for (;;) {
    // Each connection runs on the next lane, or on a strand of its own: either way its steps
    // never run at once (its stream's timer and the two halves of a request that runs both ways
    // included), while connections spread over threads.
    const asio::any_io_executor runs_on =
        shared->lanes.empty() ? asio::any_io_executor(asio::make_strand(ex))
                              : shared->lanes[next_lane++ % shared->lanes.size()].executor;
    auto [ec, socket] =
        co_await acceptor.async_accept(runs_on, asio::as_tuple(asio::use_awaitable));
    if (ec && connection_failed(ec)) continue;  // that connection is gone; the listener is fine
    if (ec) {
      gateway_log(shared->engine, format("accept failed: {}", ec.message()));
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A connection reset before it was taken has no peer any more (ENOTCONN): like one from
    // another machine it is closed at once, and the next one taken without a pause, so that
    // nobody can slow the listener down by resetting connections.
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !gateway::proxy::is_loopback(peer.address())) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (!gateway::peer_check::admit_peer(socket, shared)) continue;  // another user's: refused
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Counted here, in the order they come, so the oldest idle ones are the first to go.
    shared->connections->admit(socket.native_handle());
    const asio::any_io_executor strand = socket.get_executor();
    asio::co_spawn(strand,
                   gateway::proxy::serve_connection(std::move(socket), peer.address(), shared),
                   asio::detached);
  }
}

void start_gateway(const engine::AppHandle& app, asio::any_io_executor ex,
                   asio::any_io_executor blocking, Options options) {
  asio::co_spawn(ex, run_gateway(DesktopSource{app}, std::move(blocking), std::move(options)),
                 asio::detached);
}

}  // namespace mirq::gateway
