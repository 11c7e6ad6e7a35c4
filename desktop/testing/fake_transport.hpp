// An in-process stand-in for the model servers: a transport whose answers a test scripts, and a
// steady clock that moves only when told, so deadlines are tested without waiting.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/net/model_http.hpp"

namespace mirq::testing {

// Time is a nanosecond count that starts at 1'000'000'000'000 (1000 s) and moves only through
// advance(), so the same test always sees the same times; wait_slice() answers one tick of
// Duration.
class FakeClock final : public net::model_http::SteadyClock {
 public:
  net::model_http::TimePoint now() const override {
    return net::model_http::TimePoint(std::chrono::nanoseconds(ns_.load()));
  }
  net::model_http::Duration wait_slice() const override { return net::model_http::Duration(1); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

// Each request is recorded in arrival order and answered by the scripted handler; the highest
// number of perform() calls running at once is kept for tests of concurrency limits.
class FakeTransport final : public net::model_http::Transport {
 public:
  using Handler = std::function<net::model_http::Result(const net::model_http::Request&)>;
  explicit FakeTransport(Handler h = {}) : handler_(std::move(h)) {}

  void set_handler(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }

  net::model_http::Result perform(const net::model_http::Request& req) override {
    // The handler is copied under the mutex and called after the mutex is released, so calls can
    // overlap and a handler may call set_handler() or requests() without deadlocking.
    Handler h;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      h = handler_;
    }
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Raises the peak to `now` unless another thread already stored a higher one; a failed
    // exchange reloads `seen`, so the loop ends once seen >= now.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    // With no handler set, every request fails as a refused connection.
    net::model_http::Result r = h ? h(req) : fail(net::model_http::FailureKind::connect, "refused");
    --in_flight_;
    return r;
  }

  std::vector<net::model_http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  int max_in_flight() const { return max_in_flight_.load(); }

  static net::model_http::Result reply(unsigned status, std::string body) {
    return {net::model_http::Reply{status, std::move(body)}, {}};
  }
  static net::model_http::Result fail(net::model_http::FailureKind kind, std::string cause) {
    return {std::nullopt, {kind, std::move(cause)}};
  }
  // A server that takes `delay` on the fake clock: past the request's own limit it times out.
  static net::model_http::Result after(FakeClock& clock, std::chrono::nanoseconds delay,
                                       const net::model_http::Request& req,
                                       net::model_http::Result r) {
    // With delay 5 s and a 2 s total_timeout, the clock moves only 2 s and a timeout replaces `r`;
    // without a total_timeout the full delay always passes.
    if (req.total_timeout && delay > *req.total_timeout) {
      clock.advance(*req.total_timeout);
      return fail(net::model_http::FailureKind::timeout, "timed out");
    }
    clock.advance(delay);
    return r;
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<net::model_http::Request> requests_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// An Ollama /api/chat reply whose answer is the given text.
inline std::string ollama_reply(std::string_view content) {
  // Escapes only quotes, backslashes and newlines: a"b becomes a\"b.
  std::string escaped;
  for (char c : content) {
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return R"({"model":"gemma3:4b","message":{"role":"assistant","content":")" + escaped +
         R"("},"done":true})";
}

}  // namespace mirq::testing
