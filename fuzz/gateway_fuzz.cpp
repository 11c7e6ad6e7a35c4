// The gateway's request handling in process, on any bytes a local client sends, in front of an
// upstream that answers every request: what the client gets back is a sequence of whole HTTP
// responses, at most one final response per request; and a body reaches the upstream on an
// inspected path (the Messages API) only with POST, only as JSON, and without a value the vault
// holds in the clear in the system prompt or the messages' text.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/detect.hpp"
#include "core/json_read.hpp"
#include "core/policy.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/gateway/gateway.hpp"
#include "desktop/gateway/proxy.hpp"
#include "fuzz/fuzz.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kToken = "tok";
constexpr std::string_view kSecret = "sk-ant-api03-Vq3xT9mB2kL7wZr4NcY8sDf1HgJ6aE0uI5oPqRtW";

struct Seen {
  std::string method;
  std::string target;
  std::string body;
};

// The upstream: one request per connection, answered with a JSON message that names the stored
// value's placeholder (an event stream when the request asks for one), then closed.
class Upstream {
 public:
  Upstream() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    std::thread([this] { serve(); }).detach();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Seen> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket c = acceptor_.accept(ec);
      if (ec) continue;
      const timeval limit{5, 0};
      ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      answer(c);
    }
  }

  void answer(tcp::socket& c) {
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    bhttp::read(c, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({std::string(req.method_string()), std::string(req.target()), req.body()});
    }
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
    res.keep_alive(false);
    if (req.body().find("\"stream\":true") != std::string::npos) {
      res.set(bhttp::field::content_type, "text/event-stream");
      res.body() =
          "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
          "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\nevent: content_block_delta\n"
          "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
          "\"text\":\"key {{API_\"}}\n\nevent: content_block_delta\ndata: {\"type\":"
          "\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
          "\"KEY_1}}\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    } else {
      res.set(bhttp::field::content_type, "application/json");
      res.body() =
          "{\"content\":[{\"type\":\"text\",\"text\":\"key {{API_KEY_1}}\"},{\"type\":"
          "\"tool_use\",\"name\":\"Write\",\"input\":{\"content\":\"{{API_KEY_1}}\"}}]}";
    }
    res.prepare_payload();
    bhttp::write(c, res, ec);
    c.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;  // sync operations only; never run
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Whether the stored value stands in the clear where masking applies: the system prompt's text
// and the text of every message (other members and block types go as they came).
bool secret_in_masked_parts(const boost::json::value& body) {
  const auto has = [](const boost::json::value* v) {
    return v != nullptr && v->is_string() &&
           std::string_view(v->get_string()).find(kSecret) != std::string_view::npos;
  };
  const auto texts = [&](const boost::json::value* v) {
    if (has(v)) return true;
    if (v == nullptr || !v->is_array()) return false;
    for (const boost::json::value& block : v->get_array()) {
      if (!block.is_object()) continue;
      const boost::json::value* type = block.get_object().if_contains("type");
      if (type && type->is_string() && type->get_string() == "text" &&
          has(block.get_object().if_contains("text"))) {
        return true;
      }
    }
    return false;
  };
  if (!body.is_object()) return false;
  const boost::json::object& o = body.get_object();
  if (texts(o.if_contains("system"))) return true;
  if (const boost::json::value* m = o.if_contains("messages"); m && m->is_array()) {
    for (const boost::json::value& message : m->get_array()) {
      if (message.is_object() && texts(message.get_object().if_contains("content"))) return true;
    }
  }
  return false;
}

struct World {
  asio::io_context io;
  Upstream upstream;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<mirq::gateway::GatewayShared> shared =
      std::make_shared<mirq::gateway::GatewayShared>();
  std::shared_ptr<mirq::engine::Engine> engine;

  World() {
    mirq::fuzz::use_private_folders();
    mirq::engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.home = (mirq::fuzz::private_root() / "home").string();
    engine = std::make_shared<mirq::engine::Engine>(std::move(init));
    shared->engine = mirq::gateway::OwnedSource{engine, std::nullopt, false};
    shared->token = std::string(kToken);
    mirq::net::http::ClientOptions o;
    o.proxies_from_environment = false;
    o.connect_timeout = std::chrono::seconds(5);
    shared->client = std::get<std::shared_ptr<mirq::net::http::Client>>(
        mirq::net::http::Client::create(io.get_executor(), o));
    shared->blocking = io.get_executor();
    shared->upstream_url = "http://127.0.0.1:" + std::to_string(upstream.port());
    shared->options.first_request = std::chrono::seconds(5);
    shared->options.idle_keep_alive = std::chrono::seconds(5);
  }

  void reset_vault() {
    std::lock_guard lock(engine->vault->mutex);
    mirq::vault::Vault v;
    mirq::vault::assign_placeholder(v, kSecret, "API_KEY", "API key", mirq::vault::Category::secret,
                                    std::nullopt, "fuzz", 1);
    engine->vault->vault = std::move(v);
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

asio::awaitable<void> client(tcp::socket s, std::string input, std::string& got, bool& done) {
  auto [wec, wn] =
      co_await asio::async_write(s, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
  (void)wec;
  (void)wn;
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[65536];
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, n);
    if (ec) break;
  }
  done = true;
}

// The responses in the bytes, each whole; the number of final ones, or -1 when the bytes are not
// a sequence of whole responses. A response without a length and without chunks has no body:
// the gateway frames every body it sends, so that one answered a HEAD.
int final_responses(std::string_view bytes) {
  int finals = 0;
  while (!bytes.empty()) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return -1;
    bhttp::response_parser<bhttp::empty_body> head;
    head.skip(true);
    beast::error_code ec;
    head.put(asio::buffer(bytes.data(), head_end + 4), ec);
    if (ec || !head.is_header_done()) return -1;
    const unsigned status = head.get().result_int();
    if (status < 100 || status > 599) return -1;
    if (status >= 200) ++finals;
    std::size_t used = head_end + 4;
    if (head.chunked() || head.content_length()) {
      bhttp::response_parser<bhttp::string_body> whole;
      whole.body_limit(64u << 20);
      whole.eager(true);
      used = whole.put(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec || !whole.is_done()) return -1;
    }
    bytes.remove_prefix(used);
  }
  return finals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  w.reset_vault();
  w.upstream.take();
  const std::string input(mirq::fuzz::as_text(data, size));

  tcp::socket client_socket(w.io);
  client_socket.connect(w.acceptor.local_endpoint());
  tcp::socket server_socket = w.acceptor.accept();
  const asio::ip::address peer = server_socket.remote_endpoint().address();
  bool served = false;
  bool read_all = false;
  std::string got;
  asio::co_spawn(w.io,
                 mirq::gateway::proxy::serve_connection(std::move(server_socket), peer, w.shared),
                 [&](std::exception_ptr) { served = true; });
  asio::co_spawn(w.io, client(std::move(client_socket), input, got, read_all),
                 [](std::exception_ptr) {});
  w.io.restart();
  while (!(served && read_all)) w.io.run_one();

  const std::size_t heads = [&] {
    std::size_t n = 0;
    for (std::size_t at = input.find("\r\n\r\n"); at != std::string::npos;
         at = input.find("\r\n\r\n", at + 4)) {
      ++n;
    }
    return n;
  }();
  const int finals = final_responses(got);
  MIRQ_FUZZ_CHECK(finals >= 0);
  // One final response per request, and one for a head that could not be read.
  MIRQ_FUZZ_CHECK(static_cast<std::size_t>(finals) <= heads + 1);

  for (const Seen& s : w.upstream.take()) {
    const std::string path =
        mirq::gateway::proxy::normalize_path(s.target.substr(0, s.target.find('?')));
    if (!mirq::gateway::proxy::is_inspected("POST", path) || s.body.empty()) continue;
    MIRQ_FUZZ_CHECK(s.method == "POST");
    const std::optional<boost::json::value> body = mirq::json::parse_value(s.body);
    MIRQ_FUZZ_CHECK(body.has_value());  // a body that is not JSON is not sent
    MIRQ_FUZZ_CHECK(!secret_in_masked_parts(*body));
  }
  return 0;
}
