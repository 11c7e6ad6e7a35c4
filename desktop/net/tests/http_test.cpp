// The upstream client against an in-process HTTP stub: back pressure on large replies, streamed
// request bodies, the headers curl must not add, the path as given, errors with their causes, a
// request's deadline and cancel; and the model transport built on the client.
#include "desktop/net/http.hpp"
#include "desktop/net/model_transport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace mirq;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Serves one request per connection: records it and answers with `reply_size` pattern bytes; or,
// hanging, holds the connection open saying nothing, or after a head and a part of the body.
struct Stub {
  enum class Hang { no, before_head, after_head };
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;
  std::mutex mutex;
  std::vector<bhttp::request<bhttp::string_body>> seen;
  std::size_t reply_size = 0;
  std::atomic<bool> stopping{false};
  std::vector<tcp::socket> held;

  explicit Stub(std::size_t size, Hang hang = Hang::no) : reply_size(size) {
    thread = std::thread([this, hang] {
      for (;;) {
        tcp::socket s(io);
        boost::system::error_code ec;
        acceptor.accept(s, ec);
        if (ec || stopping) return;
        beast::flat_buffer buf;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(1ull << 30);
        bhttp::read(s, buf, parser, ec);
        if (ec) continue;
        {
          std::lock_guard lock(mutex);
          seen.push_back(parser.release());
        }
        if (hang != Hang::no) {
          if (hang == Hang::after_head) {
            asio::write(s,
                        asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: "
                                                      "100\r\n\r\nabc")),
                        ec);
          }
          held.push_back(std::move(s));
          continue;
        }
        bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
        res.set(bhttp::field::content_type, "application/octet-stream");
        res.body() = pattern(reply_size);
        // One request per connection, and said so: a client that reused the closed connection
        // could not send a streamed body again.
        res.keep_alive(false);
        res.prepare_payload();
        bhttp::write(s, res, ec);
      }
    });
  }
  ~Stub() {
    // Unblocks the accept, then ends the loop.
    const tcp::endpoint at = acceptor.local_endpoint();
    stopping = true;
    boost::system::error_code ec;
    tcp::socket poke(io);
    poke.connect(at, ec);
    thread.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
           std::string(path);
  }
};

template <class F>
void run(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(io.get_executor()), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

std::shared_ptr<net::http::Client> client(asio::any_io_executor ex) {
  net::http::ClientOptions o;
  o.proxies_from_environment = false;
  auto c = net::http::Client::create(ex, o);
  return std::get<std::shared_ptr<net::http::Client>>(std::move(c));
}

TEST(HttpClient, SlowReaderGetsEveryByteInOrder) {
  Stub stub(8u << 20);
  std::string got;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = client(ex);
    net::http::Request req;
    req.method = "GET";
    req.url = stub.url("/big");
    auto result = co_await c->send(std::move(req));
    net::http::Response res = std::move(std::get<net::http::Response>(result));
    EXPECT_EQ(res.status, 200u);
    asio::steady_timer t(ex);
    for (int n = 0;; ++n) {
      net::http::Piece p = co_await res.body->next();
      if (auto* d = std::get_if<std::string>(&p)) {
        EXPECT_FALSE(d->empty());
        // What gathers while the reader sleeps is bounded: the transfer pauses beyond it.
        EXPECT_LE(d->size(), 512u * 1024);
        got += *d;
      } else {
        EXPECT_TRUE(std::holds_alternative<net::http::End>(p));
        break;
      }
      if (n % 50 == 0) {  // the transfer pauses meanwhile
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
  });
  EXPECT_TRUE(got == pattern(8u << 20));
}

TEST(HttpClient, StreamedBodiesAndHeadersAsGiven) {
  Stub stub(10);
  const std::string body = pattern(3u << 20);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = client(ex);
    for (const bool known : {false, true}) {
      net::http::Request req;
      req.method = "POST";
      req.url = stub.url("/a/../b%2Fc?x=1");
      req.headers = {{"x-api-key", "k"}, {"accept-encoding", "identity"}};
      req.body_kind = net::http::Request::Body::streamed;
      if (known) req.body_size = body.size();
      net::http::Started started = c->start(std::move(req));
      for (std::size_t at = 0; at < body.size(); at += 3000) {
        const std::string_view piece = std::string_view(body).substr(at, 3000);
        const bool taken = co_await started.writer->write(piece);
        EXPECT_TRUE(taken);
        if (!taken) break;
      }
      started.writer->finish();
      auto result = co_await net::http::Client::response(started.transfer);
      EXPECT_TRUE(std::holds_alternative<net::http::Response>(result))
          << net::http::error_chain_text(std::get<net::http::Error>(result));
    }
  });
  std::lock_guard lock(stub.mutex);
  ASSERT_EQ(stub.seen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = stub.seen[i];
    EXPECT_EQ(r.target(), "/a/../b%2Fc?x=1");
    EXPECT_TRUE(r.body() == body);
    EXPECT_EQ(r.count(bhttp::field::accept), 0u);
    EXPECT_EQ(r.count(bhttp::field::expect), 0u);
    EXPECT_EQ(r.count(bhttp::field::content_type), 0u);
    EXPECT_EQ(r["x-api-key"], "k");
    EXPECT_EQ(r[bhttp::field::accept_encoding], "identity");
  }
  EXPECT_TRUE(stub.seen[0].chunked());
  EXPECT_EQ(stub.seen[1][bhttp::field::content_length], std::to_string(body.size()));
}

// An upstream that keeps a connection open after its first answer and drops it as the next
// request begins, as servers do with idle connections: curl sends that request again on a new
// connection, the streamed body rewound, and the upstream sees it whole. Bodies held in memory
// and bodies read from a client alike are streamed pieces here.
TEST(HttpClient, AStreamedBodyIsSentAgainWhenItsReusedConnectionWasClosed) {
  asio::io_context sio;
  tcp::acceptor acceptor(sio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::string> bodies;
  int dropped = 0;
  std::thread server([&] {
    boost::system::error_code ec;
    auto read_one = [&](tcp::socket& s, beast::flat_buffer& buf) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(1ull << 30);
      bhttp::read(s, buf, parser, ec);
      if (!ec) bodies.push_back(parser.get().body());
      return !ec;
    };
    auto answer = [&](tcp::socket& s, bool keep) {
      bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
      res.body() = "ok";
      res.keep_alive(keep);
      res.prepare_payload();
      bhttp::write(s, res, ec);
    };
    tcp::socket first(sio);
    acceptor.accept(first, ec);
    beast::flat_buffer buf;
    if (ec || !read_one(first, buf)) return;
    answer(first, true);
    char byte = 0;
    if (first.read_some(asio::buffer(&byte, 1), ec) == 1) ++dropped;
    first.close(ec);
    tcp::socket second(sio);
    acceptor.accept(second, ec);
    beast::flat_buffer buf2;
    if (!ec && read_one(second, buf2)) answer(second, false);
  });
  const std::string one = pattern(200000);
  const std::string two = pattern(600000);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = client(ex);
    for (const std::string* body : {&one, &two}) {
      net::http::Request req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1";
      req.body_kind = net::http::Request::Body::streamed;
      req.body_size = body->size();
      net::http::Started started = c->start(std::move(req));
      for (std::size_t at = 0; at < body->size(); at += 65536) {
        const bool taken =
            co_await started.writer->write(std::string_view(*body).substr(at, 65536));
        if (!taken) break;
      }
      started.writer->finish();
      auto result = co_await net::http::Client::response(started.transfer);
      EXPECT_TRUE(std::holds_alternative<net::http::Response>(result))
          << net::http::error_chain_text(std::get<net::http::Error>(result));
      if (auto* res = std::get_if<net::http::Response>(&result)) {
        for (;;) {  // read to the end, so that the connection goes back to the pool
          net::http::Piece p = co_await res->body->next();
          if (!std::holds_alternative<std::string>(p)) break;
        }
      }
    }
  });
  {
    // Ends a server still waiting for the second connection (curl gave up instead).
    boost::system::error_code ec;
    tcp::socket poke(sio);
    poke.connect(acceptor.local_endpoint(), ec);
    poke.close(ec);
    server.join();
  }
  EXPECT_EQ(dropped, 1);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0] == one);
  EXPECT_TRUE(bodies[1] == two);
}

TEST(HttpClient, RefusedConnectionIsAnErrorWithItsCause) {
  // A port the test holds bound and not listening: a connection to it is refused, and nobody
  // else can listen on it meanwhile.
  asio::io_context io;
  tcp::socket held(io, tcp::v4());
  held.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint free_port = held.local_endpoint();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = client(ex);
    net::http::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(free_port.port()) + "/";
    auto result = co_await c->send(std::move(req));
    const net::http::Error* e = std::get_if<net::http::Error>(&result);
    EXPECT_TRUE(e != nullptr);
    if (e != nullptr) {
      EXPECT_EQ(e->message, "Couldn't connect to server");
      EXPECT_FALSE(e->timeout);
      EXPECT_NE(net::http::error_chain_text(*e).find("Failed to connect to 127.0.0.1"),
                std::string::npos);
    }
  });
  EXPECT_EQ(net::http::error_chain_text({"a", {"b", "a", "c: b"}, false}), "a: b: c: b");
  EXPECT_EQ(net::http::error_chain_text({"outer failed", {"failed", "inner"}, false}),
            "outer failed: inner");
}

// A server that never answers the handshake (its backlog is full): the connect time-out, run by
// the client's timer, ends the transfer with the time-out flag.
TEST(HttpClient, ConnectTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Fill the backlog; later handshakes go unanswered. The first filler's handshake completes (it
  // takes the one place in the queue) before the client tries.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  pollfd first{fillers[0], POLLOUT, 0};
  ASSERT_EQ(::poll(&first, 1, 30000), 1);
  const auto started = std::chrono::steady_clock::now();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    net::http::ClientOptions o;
    o.proxies_from_environment = false;
    o.connect_timeout = std::chrono::milliseconds(300);
    auto c = std::get<std::shared_ptr<net::http::Client>>(net::http::Client::create(ex, o));
    net::http::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    auto result = co_await c->send(std::move(req));
    const net::http::Error* e = std::get_if<net::http::Error>(&result);
    EXPECT_TRUE(e != nullptr && e->timeout);
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Ended by the 300 ms connect time-out, long before the kernel's own handshake retries would
  // give up; the upper bound leaves room for a loaded machine.
  EXPECT_GE(seconds, 0.25);
  EXPECT_LT(seconds, 30.0);
  for (int f : fillers) ::close(f);
  ::close(listener);
}

// A request's deadline and a cancel end a transfer whether or not its head came: the head's or
// the body's awaiter hears the error (a time-out flagged as one), well before the stub would
// ever answer. After the head, the cancel comes once the head is there, and the deadline is
// far enough out for the head to come first on a loaded machine.
TEST(HttpClient, DeadlineAndCancelEndATransferBeforeOrAfterItsHead) {
  struct Case {
    bool head;
    bool cancel;  // else the deadline
  };
  for (const Case c :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.head ? "after the head, " : "before the head, ") +
                 (c.cancel ? "cancel" : "deadline"));
    Stub stub(0, c.head ? Stub::Hang::after_head : Stub::Hang::before_head);
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = std::chrono::milliseconds(c.head ? 3000 : 300);
    std::optional<net::http::Error> error;
    bool got_head = false;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto client_ = client(ex);
      net::http::Request req;
      req.method = "GET";
      req.url = stub.url("/");
      if (!c.cancel) req.deadline = started + deadline;
      net::http::Started s = client_->start(std::move(req));
      std::thread canceller;
      auto cancel_later = [&] {
        // From another thread, as a caller waiting on the exchange would.
        canceller = std::thread([t = s.transfer] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          net::http::Client::cancel(t);
        });
      };
      if (c.cancel && !c.head) cancel_later();
      auto head = co_await net::http::Client::response(s.transfer);
      if (auto* e = std::get_if<net::http::Error>(&head)) {
        error = *e;
      } else {
        got_head = true;
        if (c.cancel) cancel_later();
        net::http::Response& r = std::get<net::http::Response>(head);
        for (;;) {
          net::http::Piece p = co_await r.body->next();
          if (auto* pe = std::get_if<net::http::Error>(&p)) {
            error = *pe;
            break;
          }
          if (std::holds_alternative<net::http::End>(p)) break;
        }
      }
      if (canceller.joinable()) canceller.join();
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(got_head, c.head);
    ASSERT_TRUE(error.has_value());
    if (c.cancel) {
      EXPECT_EQ(error->message, "cancelled");
      EXPECT_FALSE(error->timeout);
    } else {
      EXPECT_TRUE(error->timeout);
      EXPECT_GE(seconds, std::chrono::duration<double>(deadline).count() - 0.05);
    }
    // Room for a loaded machine; the stub never answers at all.
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 30.0);
  }
}

// A cancel that reaches the client before the transfer began, and a deadline already past: both
// end it without waiting on the network.
TEST(HttpClient, CancelBeforeStartAndDeadlinePast) {
  Stub stub(0, Stub::Hang::before_head);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = client(ex);
    net::http::Request req;
    req.method = "GET";
    req.url = stub.url("/");
    net::http::Started s = c->start(std::move(req));
    net::http::Client::cancel(s.transfer);
    auto head = co_await net::http::Client::response(s.transfer);
    const net::http::Error* e = std::get_if<net::http::Error>(&head);
    EXPECT_TRUE(e != nullptr && e->message == "cancelled");

    net::http::Request late;
    late.method = "GET";
    late.url = stub.url("/");
    late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto r = co_await c->send(std::move(late));
    const net::http::Error* le = std::get_if<net::http::Error>(&r);
    EXPECT_TRUE(le != nullptr && le->timeout)
        << (le ? net::http::error_chain_text(*le) : "a reply");
  });
}

// The model transport over the client: a blocking call that gets the whole reply up to its limit
// (one byte more is a failed read), and ends by its time limit or its cancel flag whether or not
// a head came.
TEST(ModelTransport, ReplyLimitTimeLimitAndCancel) {
  auto transport = net::model_transport::make_transport();
  {
    Stub stub(1000);
    net::model_http::Request req;
    req.url = stub.url("/x");
    req.use_proxy = false;
    req.max_reply_bytes = 1000;
    net::model_http::Result ok = transport->perform(req);
    ASSERT_TRUE(ok.reply.has_value()) << ok.failure.cause;
    EXPECT_EQ(ok.reply->status, 200u);
    EXPECT_EQ(ok.reply->body, pattern(1000));
    req.method = "POST";
    req.body = "{}";
    req.max_reply_bytes = 999;
    net::model_http::Result over = transport->perform(req);
    EXPECT_FALSE(over.reply.has_value());
    EXPECT_EQ(over.failure.kind, net::model_http::FailureKind::read);
    std::lock_guard lock(stub.mutex);
    ASSERT_EQ(stub.seen.size(), 2u);
    EXPECT_EQ(stub.seen[1].body(), "{}");
  }
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "after the head" : "before the head");
    Stub stub(0, head ? Stub::Hang::after_head : Stub::Hang::before_head);
    net::model_http::Request req;
    req.url = stub.url("/");
    req.use_proxy = false;
    req.total_timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    net::model_http::Result late = transport->perform(req);
    EXPECT_EQ(late.failure.kind, net::model_http::FailureKind::timeout);
    // Room for a loaded machine; the stub never ends the reply at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    req.total_timeout.reset();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    req.cancel = flag;
    std::thread raise([flag] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      flag->store(true);
    });
    started = std::chrono::steady_clock::now();
    net::model_http::Result stopped = transport->perform(req);
    raise.join();
    EXPECT_FALSE(stopped.reply.has_value());
    EXPECT_EQ(stopped.failure.kind, net::model_http::FailureKind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

}  // namespace
