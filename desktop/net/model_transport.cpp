// The model transport over the desktop's HTTP client. A caller's thread starts the transfer and
// waits on its result; the transfer itself runs on a client's strand, on the transport's own
// event thread, so a call never needs the services' run time and outlives none of it.
#include "desktop/net/model_transport.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/net/http.hpp"

namespace mirq::net::model_transport {

namespace {

namespace asio = boost::asio;
using net::model_http::FailureKind;

// How often a waiting caller looks at its cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

net::model_http::Result fail(FailureKind kind, std::string cause) {
  return {std::nullopt, {kind, std::move(cause)}};
}

std::string innermost(const net::http::Error& e) {
  return e.causes.empty() ? e.message : e.causes.back();
}

// One exchange's result, filled once by the transfer and read by the waiting caller.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<net::model_http::Result> result;

  void set(net::model_http::Result r) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

asio::awaitable<void> exchange(std::shared_ptr<net::http::Transfer> transfer, std::size_t limit,
                               std::shared_ptr<Outcome> out) {
  auto head = co_await net::http::Client::response(transfer);
  if (auto* e = std::get_if<net::http::Error>(&head)) {
    out->set(fail(e->timeout ? FailureKind::timeout : FailureKind::connect, innermost(*e)));
    co_return;
  }
  net::http::Response& r = std::get<net::http::Response>(head);
  net::model_http::Reply reply;
  reply.status = r.status;
  for (;;) {
    net::http::Piece p = co_await r.body->next();
    if (auto* data = std::get_if<std::string>(&p)) {
      if (data->size() > limit - reply.body.size()) {
        // Dropping the body (with the frame) ends the transfer.
        out->set(fail(FailureKind::read, "reply longer than " + std::to_string(limit) + " bytes"));
        co_return;
      }
      reply.body += *data;
    } else if (auto* e = std::get_if<net::http::Error>(&p)) {
      out->set(fail(e->timeout ? FailureKind::timeout : FailureKind::read, innermost(*e)));
      co_return;
    } else {
      break;
    }
  }
  out->set({std::move(reply), {}});
}

class HttpTransport final : public net::model_http::Transport {
 public:
  HttpTransport() : thread_([this] { io_.run(); }) {}
  ~HttpTransport() override {
    // No call is in flight (callers hold the transport). The loop stops; the handlers still due
    // run once more with the clients gone, so none of them outlives the loop holding a client.
    work_.reset();
    io_.stop();
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      clients_.clear();
    }
    io_.restart();
    io_.poll();
  }

  net::model_http::Result perform(const net::model_http::Request& req) override {
    if (req.method != "GET" && req.method != "POST") {
      return fail(FailureKind::setup, "unsupported method " + req.method);
    }
    if (req.cancel && req.cancel->load()) return fail(FailureKind::cancelled, "cancelled");
    std::shared_ptr<net::http::Client> client;
    {
      auto made = client_for(req.connect_timeout, req.use_proxy);
      if (auto* e = std::get_if<net::http::Error>(&made)) {
        return fail(FailureKind::setup, innermost(*e));
      }
      client = std::get<std::shared_ptr<net::http::Client>>(std::move(made));
    }
    net::http::Request r;
    r.method = req.method;
    r.url = req.url;
    for (const auto& [name, value] : req.headers) r.headers.push_back({name, value});
    if (req.method == "POST") {
      r.body_kind = net::http::Request::Body::whole;
      r.body = req.body;
    }
    if (req.total_timeout) {
      r.deadline = std::chrono::steady_clock::now() + *req.total_timeout;
    }
    net::http::Started started = client->start(std::move(r));
    auto out = std::make_shared<Outcome>();
    asio::co_spawn(io_, exchange(started.transfer, req.max_reply_bytes, out), asio::detached);

    std::unique_lock lock(out->mutex);
    while (!out->result) {
      if (req.cancel && req.cancel->load()) {
        lock.unlock();
        // The transfer ends on the strand; the caller need not wait for it.
        net::http::Client::cancel(started.transfer);
        return fail(FailureKind::cancelled, "cancelled");
      }
      out->cv.wait_for(lock, kCancelPoll);
    }
    return std::move(*out->result);
  }

 private:
  // A client per connect time-out and proxy choice (the engine's and the chat's), made once.
  std::variant<std::shared_ptr<net::http::Client>, net::http::Error> client_for(
      net::model_http::Duration connect, bool use_proxy) {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(connect.count(), use_proxy);
    auto it = clients_.find(key);
    if (it != clients_.end()) return it->second;
    net::http::ClientOptions o;
    o.connect_timeout = connect;
    o.proxies_from_environment = use_proxy;
    auto made = net::http::Client::create(io_.get_executor(), o);
    if (auto* c = std::get_if<std::shared_ptr<net::http::Client>>(&made)) clients_.emplace(key, *c);
    return made;
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::mutex mutex_;
  std::map<std::pair<std::int64_t, bool>, std::shared_ptr<net::http::Client>> clients_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<net::model_http::Transport> make_transport() {
  return std::make_shared<HttpTransport>();
}

}  // namespace mirq::net::model_transport
