// Threads: a client lives on one strand of the executor it was created with; every libcurl call
// and callback runs there. Its awaitables may be awaited from any coroutine; they resume on the
// awaiting coroutine's executor. No lock is held while a caller waits.
//
// An HTTP/1.1 client over libcurl's multi interface driven by Asio: HTTP/1.1 only, TLS with the
// system's certificate store, no redirects followed, the path sent as given, no content decoding,
// curl's own Accept and Expect headers left out. Request bodies are sent whole or streamed as the
// caller feeds them; reply bodies stream with back pressure (the transfer pauses while a chunk
// waits to be taken).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace mirq::net::http {

// An error with the chain of its causes, nearest first.
struct Error {
  std::string message;
  std::vector<std::string> causes;
  bool timeout = false;  // a time limit ran out (the connect time-out, for the gateway)
};

// The message, then ": " and each cause that the text built so far does not already hold.
std::string error_chain_text(const Error& e);

struct Header {
  std::string name;  // as given or as received
  std::string value;
};
using Headers = std::vector<Header>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::seconds max_connection_age{60};  // pooled connections older than this are closed
  std::optional<std::chrono::milliseconds> total_timeout;  // none: a transfer may run forever
  // The proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, either case) are read by
  // the client itself, at creation; false sends every request directly.
  bool proxies_from_environment = true;
  // What one read of a reply takes from the connection at most; 0: libcurl's own 16 KiB.
  std::size_t receive_buffer = 0;
  // What one write of a request body hands the connection at most; 0: libcurl's own 64 KiB.
  std::size_t send_buffer = 0;
};

struct Transfer;

// A request body fed while the transfer runs.
class BodyWriter {
 public:
  explicit BodyWriter(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  // Hands one chunk over; completes when the transfer has taken all of it. False when the
  // transfer ended (the rest is not wanted).
  boost::asio::awaitable<bool> write(std::string_view chunk);
  // The end of the body.
  void finish();
  // The body cannot be completed (the client went away): the transfer is aborted.
  void fail();

 private:
  std::shared_ptr<Transfer> t_;
};

struct Request {
  std::string method;  // sent as given
  std::string url;
  Headers headers;  // sent as given; Host, Content-Length and Transfer-Encoding are the client's
  // The body: none, the given bytes, or streamed through a BodyWriter (`body_size` when known,
  // else chunked).
  enum class Body { none, whole, streamed } body_kind = Body::none;
  std::string body;
  std::optional<std::uint64_t> body_size;
  // The whole transfer, head and body, ends by this point with a time-out error (the earlier of
  // it and the client's own limit); none: the client's limit alone.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The end of a reply body.
struct End {};
using Piece = std::variant<std::string, End, Error>;

// The reply body; dropping it cancels the transfer.
class ReplyBody {
 public:
  explicit ReplyBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~ReplyBody();
  ReplyBody(const ReplyBody&) = delete;
  ReplyBody& operator=(const ReplyBody&) = delete;
  // The next data chunk (never empty), the end, or the error that ended the transfer.
  boost::asio::awaitable<Piece> next();
  // The same; `spare`, a chunk the caller is done with, is taken (left empty) and its storage
  // holds a later chunk, so a steady stream allocates nothing per chunk.
  boost::asio::awaitable<Piece> next(std::string& spare);

 private:
  std::shared_ptr<Transfer> t_;
};

struct Response {
  unsigned status = 0;
  Headers headers;  // of the final response, in the order received
  std::unique_ptr<ReplyBody> body;
};

class Client;

// A started request: the writer for a streamed body, and the response head to await.
struct Started {
  std::optional<BodyWriter> writer;  // for Body::streamed
  std::shared_ptr<Transfer> transfer;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails when libcurl cannot be set up.
  static std::variant<std::shared_ptr<Client>, Error> create(boost::asio::any_io_executor ex,
                                                             ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the transfer at once (so a streamed body can be fed while the head is awaited).
  Started start(Request request);
  // The response head of a started transfer, or the error that ended it first.
  // (Coroutine arguments are references: GCC 12 destroys class temporaries of a co_await
  // expression twice.)
  static boost::asio::awaitable<std::variant<Response, Error>> response(
      const std::shared_ptr<Transfer>& transfer);
  // Ends a started transfer wherever it is, before or after its head: whoever awaits its head,
  // body or writer hears the error "cancelled". Any thread may call it; a transfer that already
  // ended is left as it is.
  static void cancel(const std::shared_ptr<Transfer>& transfer);
  // start() and response() for a request without a streamed body.
  boost::asio::awaitable<std::variant<Response, Error>> send(Request&& request);

  struct Impl;

 private:
  Client() = default;
  std::shared_ptr<Impl> shared_impl_;
};

}  // namespace mirq::net::http
