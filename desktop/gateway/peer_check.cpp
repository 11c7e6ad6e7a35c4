#include "desktop/gateway/peer_check.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/text.hpp"
#include "desktop/gateway/proxy.hpp"
#include "platform/socket_owner.hpp"

namespace mirq::gateway::peer_check {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Refused connections are not counted with the served ones (they must never push one of ours
// out); past this many waiting for their head at once, more are closed unanswered.
constexpr int kMaxRefusing = 64;
std::atomic<int> g_refusing{0};
std::atomic<bool> g_lookup_failure_logged{false};

// One place among the refusals in flight, given back when the refusal ends however it ends.
struct Refusing {
  ~Refusing() { g_refusing.fetch_sub(1); }
};

asio::awaitable<void> refuse(tcp::socket socket, std::chrono::milliseconds wait) {
  const Refusing place;
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(wait);
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(proxy::kHeadLimit));
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                   asio::as_tuple(asio::use_awaitable));
  (void)n;
  // A head that came, even a malformed one, is answered; a client gone or silent is not.
  const bool head_came =
      !ec || (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
              ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message);
  if (head_came) {
    bhttp::response<bhttp::string_body> res(bhttp::status::forbidden, 11);
    res.set(bhttp::field::content_type, "application/json");
    res.body() = proxy::error_body("permission_error", kOtherUser);
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(10));
    auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)wn;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace

bool admit_peer(tcp::socket& socket, const std::shared_ptr<gateway::GatewayShared>& shared) {
  const platform::SocketOwner owner = platform::peer_socket_owner(socket.native_handle());
  if (owner.status == platform::SocketOwner::Status::ok && owner.uid == ::geteuid()) return true;
  if (owner.status == platform::SocketOwner::Status::lookup_failed &&
      !g_lookup_failure_logged.exchange(true)) {
    gateway_log(shared->engine,
                text::format("could not tell which user a connection came from ({}); such "
                             "connections are refused",
                             owner.error));
  }
  if (g_refusing.fetch_add(1) >= kMaxRefusing) {
    g_refusing.fetch_sub(1);
    boost::system::error_code ignored;
    socket.close(ignored);
    return false;
  }
  const asio::any_io_executor ex = socket.get_executor();
  asio::co_spawn(ex, refuse(std::move(socket), shared->options.first_request), asio::detached);
  return false;
}

}  // namespace mirq::gateway::peer_check
