// Any thread may call a Transport; one call blocks its thread until the exchange ends, its time
// limit passes or its cancel flag is raised. Implementations hold no lock across the exchange.
//
// The one HTTP exchange the chat providers and the local-model client need, behind a small
// interface: the desktop's HTTP client backs it in the program, an in-process fake in the tests.
// Also the steady clock that every local-model deadline reads, so that tests can move time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirq::net::model_http {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using Header = std::pair<std::string, std::string>;

// Replies are read up to this many bytes; a longer one is a failed read.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;  // in this order; values already checked (header_value_error)
  std::string body;
  Duration connect_timeout{10000};
  // The whole exchange, the reading of the body included; none: no limit of its own.
  std::optional<Duration> total_timeout;
  // Raised by another thread: the transfer is abandoned and the call fails as cancelled.
  std::shared_ptr<const std::atomic<bool>> cancel;
  bool use_proxy = true;  // the environment's proxies; the local model goes direct
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

enum class FailureKind {
  setup,      // the client could not be built or the request not formed
  connect,    // no connection, or the request could not be sent
  read,       // the reply broke off, or was longer than allowed
  timeout,    // the time limit passed first
  cancelled,  // the cancel flag was raised
};

struct Failure {
  FailureKind kind = FailureKind::setup;
  std::string cause;  // the innermost cause, for the user
};

struct Reply {
  unsigned status = 0;
  std::string body;  // raw bytes
};

struct Result {
  std::optional<Reply> reply;
  Failure failure;  // when reply is empty
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result perform(const Request& request) = 0;
};

// A transport for a program built without an HTTP client: every call fails as setup.
std::shared_ptr<Transport> unavailable_transport(std::string why);

// Nothing when the text can stand in a header value, else why not (a control byte).
std::optional<std::string> header_value_error(std::string_view value);

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual TimePoint now() const = 0;
  // The longest a waiter sleeps before it reads the clock again; a fake clock keeps it short,
  // since its time moves without waking anyone.
  virtual Duration wait_slice() const { return Duration::max(); }
};

std::shared_ptr<SteadyClock> real_clock();

// The earlier of two optional deadlines.
std::optional<TimePoint> earlier(std::optional<TimePoint> a, std::optional<TimePoint> b);

}  // namespace mirq::net::model_http
