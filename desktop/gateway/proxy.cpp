#include "desktop/gateway/proxy.hpp"

#include <algorithm>
#include <exception>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/gateway/proxy_internal.hpp"
#include "desktop/stores/activity.hpp"

namespace mirq::gateway::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using mirq::text::format;

// ---- the connection ----

namespace {

using Stream = beast::tcp_stream;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
constexpr std::size_t kReadChunk = 64 * 1024;
// A connection's buffer between requests: a request head and the start of its body in one read.
// Bodies read through the parser borrow more for the request and give it back afterwards.
constexpr std::size_t kConnectionBuffer = 4 * 1024;
// A body of known length is read straight into its storage, which grows by at most this much
// ahead of the bytes that came, so a length claimed but never sent fills no memory.
constexpr std::size_t kBodyStep = 1 << 20;

bool valid_field_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!(mirq::ascii::is_alnum(c) ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

bool valid_field_value(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// A response head; the body follows as chunks unless it has none.
bhttp::response<bhttp::empty_body> make_head(unsigned status, const net::http::Headers& headers,
                                             bool has_body, bool keep_alive) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(status);
  for (const net::http::Header& h : headers) {
    if (valid_field_name(h.name) && valid_field_value(h.value)) res.insert(h.name, h.value);
  }
  if (has_body) res.chunked(true);
  res.keep_alive(keep_alive);
  return res;
}

asio::awaitable<bool> write_head(Stream& stream, unsigned status, const net::http::Headers& headers,
                                 bool has_body, bool keep_alive) {
  const bhttp::response<bhttp::empty_body> res = make_head(status, headers, has_body, keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  auto [ec, n] =
      co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

asio::awaitable<bool> write_chunk(Stream& stream, std::string_view data) {
  if (data.empty()) co_return true;  // an empty chunk would end the body
  // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
  const auto chunk = bhttp::make_chunk(asio::buffer(data));
  auto [ec, n] = co_await asio::async_write(stream, chunk, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

asio::awaitable<bool> write_last(Stream& stream) {
  const auto last = bhttp::make_chunk_last();
  auto [ec, n] = co_await asio::async_write(stream, last, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// The head, the body as one chunk (none when empty) and the last chunk, in one write: the
// client gets the whole reply at once.
asio::awaitable<bool> send_whole(Stream& stream, unsigned status, const net::http::Headers& headers,
                                 std::string_view body, bool keep_alive) {
  std::ostringstream head_text;
  head_text << make_head(status, headers, true, keep_alive).base();
  const std::string head = std::move(head_text).str();
  const auto chunk = bhttp::make_chunk(asio::buffer(body));
  const auto last = bhttp::make_chunk_last();
  boost::system::error_code ec;
  if (body.empty()) {
    const auto all = beast::buffers_cat(asio::buffer(head), last);
    auto [e, n] = co_await asio::async_write(stream, all, asio::as_tuple(asio::use_awaitable));
    (void)n;
    ec = e;
  } else {
    const auto all = beast::buffers_cat(asio::buffer(head), chunk, last);
    auto [e, n] = co_await asio::async_write(stream, all, asio::as_tuple(asio::use_awaitable));
    (void)n;
    ec = e;
  }
  co_return !ec;
}

asio::awaitable<bool> send_error(Stream& stream, unsigned status, std::string_view type,
                                 std::string_view message, bool keep_alive) {
  const net::http::Headers headers{net::http::Header{"content-type", "application/json"}};
  const std::string body = error_body(type, message);
  const bool ok = co_await send_whole(stream, status, headers, body, keep_alive);
  co_return ok;
}

bool body_forbidden(std::string_view method, unsigned status) {
  return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Streams the upstream body as it comes, its bytes counted into `moved`; false when the
// connection cannot go on.
asio::awaitable<bool> pass_body(Stream& stream, net::http::ReplyBody& body,
                                const gateway::EngineSource& source, std::uint64_t& moved) {
  std::string spare;  // the last chunk's storage goes back for the next one
  for (;;) {
    net::http::Piece piece = co_await body.next(spare);
    if (auto* data = std::get_if<std::string>(&piece)) {
      moved += data->size();
      const bool ok = co_await write_chunk(stream, *data);
      if (!ok) co_return false;
      spare = std::move(*data);
    } else if (std::holds_alternative<net::http::End>(piece)) {
      const bool ok = co_await write_last(stream);
      co_return ok;
    } else {
      failure_line(source, format("  upstream stream failed: {}",
                                  net::http::error_chain_text(std::get<net::http::Error>(piece))));
      co_return false;  // closed without the last chunk: the client sees a cut reply
    }
  }
}

asio::awaitable<bool> rehydrate_stream(Stream& stream, net::http::ReplyBody& body,
                                       const gateway::EngineSource& source,
                                       const mirq::vault::Vault& vault,
                                       const std::optional<std::string>& session,
                                       std::uint64_t& moved) {
  SseRehydrator rehydrator(vault);
  // One output buffer for the whole reply, and the input chunks' storage handed back.
  std::string out;
  std::string spare;
  for (;;) {
    net::http::Piece piece = co_await body.next(spare);
    if (auto* data = std::get_if<std::string>(&piece)) {
      moved += data->size();
      out.clear();
      out.reserve(data->size() + 64);
      rehydrator.feed(*data, out);
      spare = std::move(*data);
      const bool ok = co_await write_chunk(stream, out);
      if (!ok) co_return false;
    } else if (std::holds_alternative<net::http::End>(piece)) {
      out.clear();
      rehydrator.finish(out);
      record_rehydration(source, session, rehydrator.restored(), rehydrator.keys());
      bool ok = co_await write_chunk(stream, out);
      if (ok) ok = co_await write_last(stream);
      co_return ok;
    } else {
      failure_line(source, format("  upstream stream failed: {}",
                                  net::http::error_chain_text(std::get<net::http::Error>(piece))));
      co_return false;
    }
  }
}

// Collects a whole upstream body up to the inspection limit.
asio::awaitable<std::variant<std::string, net::http::Error>> collect(net::http::ReplyBody& body) {
  std::string all;
  for (;;) {
    net::http::Piece piece = co_await body.next();
    if (auto* data = std::get_if<std::string>(&piece)) {
      if (all.size() + data->size() > kBodyLimit) {
        co_return net::http::Error{
            format("response body larger than {} bytes", std::to_string(kBodyLimit)), {}, false};
      }
      all += *data;
    } else if (std::holds_alternative<net::http::End>(piece)) {
      co_return all;
    } else {
      co_return std::get<net::http::Error>(piece);
    }
  }
}

struct Target {
  std::string path;
  std::string query;  // "?…" or empty
};

// The part of an absolute-form target ("http://host:port/path?query") after its authority, or the
// target itself when it has another form.
std::string_view after_authority(std::string_view target) {
  std::size_t i = 0;
  while (i < target.size() && (mirq::ascii::is_alnum(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (i == 0 || !mirq::ascii::is_alpha(target[0]) || !target.substr(i).starts_with("://")) {
    return target;
  }
  const std::string_view rest = target.substr(i + 3);
  const std::size_t end = rest.find_first_of("/?");
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

Target split_target(std::string_view target) {
  Target t;
  target = after_authority(target);
  const std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = std::string(target.substr(q));
  // Origin and absolute forms have a path; an authority-form target has none.
  if (path.starts_with('/')) t.path = std::string(path);
  return t;
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The path and query for the upstream URL, with "#" encoded: the URL would end its path there,
// so that "/v1/messages/#x", passed through unread, reached the Messages API.
std::string without_fragment(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '#' ? std::string_view("%23") : std::string_view(&c, 1);
  return out;
}

// The next piece of a request body into `buf`: its length (0 when the parser is done), or none
// when the client's stream failed.
asio::awaitable<std::optional<std::size_t>> read_body_piece(Stream& stream,
                                                            beast::flat_buffer& buffer,
                                                            Parser& parser,
                                                            std::vector<char>& buf) {
  parser.get().body().data = buf.data();
  parser.get().body().size = buf.size();
  auto [ec, n] =
      co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) co_return std::nullopt;
  co_return buf.size() - parser.get().body().size;
}

// A body of known length, read past the parser: what came with the head, then reads as large as
// the rest straight into the body. The parser is left unfinished; the connection's next request
// gets a parser of its own. False when the client's stream failed or ended early.
asio::awaitable<bool> read_sized(Stream& stream, beast::flat_buffer& buffer, std::size_t length,
                                 std::string& body) {
  // A known length is held at once: no copies of a growing buffer on the run time.
  body.reserve(length);
  body.resize(std::min(length, buffer.size()));
  buffer.consume(asio::buffer_copy(asio::buffer(body), buffer.data()));
  while (body.size() < length) {
    const std::size_t got = body.size();
    body.resize(std::min(length, got + kBodyStep));
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(body.data() + got, body.size() - got), asio::as_tuple(asio::use_awaitable));
    body.resize(got + n);
    if (ec) co_return false;
  }
  co_return true;
}

// Reads an inspected body whole; 0 on success, else the status to answer.
asio::awaitable<unsigned> read_whole(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     std::string& body) {
  if (parser.content_length() && !parser.chunked()) {
    // Bounded by the caller.
    const bool read = co_await read_sized(stream, buffer,
                                          static_cast<std::size_t>(*parser.content_length()), body);
    co_return read ? 0 : 400;
  }
  std::vector<char> buf(kReadChunk);
  buffer.reserve(kReadChunk);  // read in large pieces, not the connection's small ones
  while (!parser.is_done()) {
    const std::optional<std::size_t> got = co_await read_body_piece(stream, buffer, parser, buf);
    if (!got) co_return 400;
    if (body.size() + *got > kBodyLimit) co_return 413;
    body.append(buf.data(), *got);
  }
  co_return 0;
}

// Feeds a passthrough body to the upstream as it arrives; false when it was not read to its end.
asio::awaitable<bool> feed_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                net::http::BodyWriter& writer) {
  std::vector<char> buf(kReadChunk);
  buffer.reserve(kReadChunk);  // read in large pieces, not the connection's small ones
  while (!parser.is_done()) {
    const std::optional<std::size_t> got = co_await read_body_piece(stream, buffer, parser, buf);
    if (!got) {
      writer.fail();
      co_return false;
    }
    if (*got > 0) {
      const std::string_view piece(buf.data(), *got);
      const bool taken = co_await writer.write(piece);
      if (!taken) co_return false;
    }
  }
  writer.finish();
  co_return true;
}

// Inspected bodies up to this size go up in one piece, which the transfer sends from where it
// lies and holds until the reply ends; larger ones in pieces, each copied on its way.
constexpr std::size_t kWholeUpload = 4 << 20;
constexpr std::size_t kUploadPiece = 256 * 1024;
// Buffers from this size on are freed on the blocking pool.
constexpr std::size_t kFreeOnPool = 1 << 20;

asio::awaitable<bool> feed_pieces(const std::string& body, net::http::BodyWriter& writer) {
  for (std::size_t at = 0; at < body.size(); at += kUploadPiece) {
    const std::string_view piece = std::string_view(body).substr(at, kUploadPiece);
    const bool taken = co_await writer.write(piece);
    if (!taken) co_return false;
  }
  writer.finish();
  co_return true;
}

// Empties a buffer; a large one is freed on the blocking pool: giving tens of MiB back to the
// system takes milliseconds, which every connection of the run time would feel.
void discard(const asio::any_io_executor& pool, std::string& s) {
  std::string dead;
  dead.swap(s);
  if (dead.capacity() < kFreeOnPool) return;
  asio::post(pool, [buffer = std::move(dead)]() mutable { std::string().swap(buffer); });
}

std::string masked_line(std::string_view label, const MaskedRequest& m) {
  std::string line = format("{} masked {} (+{} known)", label, std::to_string(m.summary.count),
                            std::to_string(m.known));
  if (!m.summary.keys.empty()) line += format(" [{}]", mirq::text::join(m.summary.keys, ", "));
  if (m.unscanned_attachments > 0)
    line += format(", {} opaque block(s)", std::to_string(m.unscanned_attachments));
  return line;
}

// ---- one request: admit, forward unchanged or masked, answer ----
//
// GCC 12 loses reference locals of a coroutine across suspensions: these steps keep values and
// pointers only (reference parameters are fine).

// What admission hands on to the later steps.
struct Admitted {
  std::string method;
  bool keep_alive = false;
  net::http::Headers headers;  // as received, without Expect
  std::string normalized;      // the path after the token, normalised
  bool inspected = false;
  std::string label;     // "{method} {path}{query}" for the trace
  std::string upstream;  // the base URL as configured, read once for the request
  std::string url;       // where the request goes upstream
};

// The loopback peer, no browser origin and the path token, else a 403 and none (the connection
// closes); an admitted client waiting for "100 Continue" gets it.
asio::awaitable<std::optional<Admitted>> admit(Stream& stream, Parser& parser,
                                               const asio::ip::address& peer,
                                               const gateway::GatewayShared& g) {
  auto* req = &parser.get();
  Admitted a;
  a.method = std::string(req->method_string());
  a.keep_alive = req->keep_alive();
  for (const auto& f : *req)
    a.headers.push_back({std::string(f.name_string()), std::string(f.value())});

  if (!is_loopback(peer)) {
    co_await send_error(stream, 403, "permission_error", "Mirq gateway: loopback clients only",
                        false);
    co_return std::nullopt;
  }
  if (find_header(a.headers, "origin") != nullptr) {
    co_await send_error(stream, 403, "permission_error",
                        "Mirq gateway: browser requests are not allowed", false);
    co_return std::nullopt;
  }
  const Target target = split_target(req->target());
  const std::optional<std::string_view> rest = strip_token(target.path, g.token);
  if (!rest) {
    co_await send_error(stream, 403, "permission_error",
                        "Mirq gateway: missing or invalid path token", false);
    co_return std::nullopt;
  }

  // A body for an inspected path goes upstream only masked, so only with POST: another method
  // with a body (`post` too: methods are case-sensitive) is refused, not passed on unread.
  if (a.method != "POST" && (parser.chunked() || parser.content_length().value_or(0) > 0) &&
      is_inspected("POST", normalize_path(*rest))) {
    const net::http::Headers allow{{"content-type", "application/json"}, {"allow", "POST"}};
    const std::string message =
        format("Mirq gateway: {} with a body is not allowed on {}; use POST", a.method,
               normalize_path(*rest));
    co_await send_whole(stream, 405, allow, error_body("invalid_request_error", message), false);
    co_return std::nullopt;
  }

  // Admitted: a client waiting for "100 Continue" gets it now; the upstream never sees Expect.
  if (const std::string* expect = find_header(a.headers, "expect");
      expect && mirq::ascii::iequals(mirq::ascii::trim(*expect), "100-continue")) {
    bhttp::response<bhttp::empty_body> cont(bhttp::status::continue_, 11);
    auto [ec, n] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::nullopt;
  }
  std::erase_if(a.headers,
                [](const net::http::Header& h) { return mirq::ascii::iequals(h.name, "expect"); });

  a.normalized = normalize_path(*rest);
  a.inspected = is_inspected(a.method, a.normalized);
  const std::string upstream_path = a.inspected ? a.normalized : std::string(*rest);
  a.label = format("{} {}{}", a.method, upstream_path.empty() ? std::string("/") : upstream_path,
                   target.query);
  a.upstream = gateway::upstream(g);
  a.url = trim_slashes(a.upstream) + without_fragment(upstream_path + target.query);
  co_return a;
}

// What a forward step leaves to the answer. No result: the step has answered the client itself.
struct Forwarded {
  std::optional<std::variant<net::http::Response, net::http::Error>> result;
  bool keep = false;  // whether the connection serves another request afterwards
  std::string line;   // the trace line's opening: the label, with what was masked
  std::optional<mirq::vault::Vault> vault;  // a masked request's vault copy, for the reply
  std::optional<std::string> session;
  std::uint64_t body_bytes = 0;  // the request body's size, as far as it is known
};

// A request that is not inspected: its body goes upstream as it arrives.
asio::awaitable<Forwarded> forward_unchanged(Stream& stream, beast::flat_buffer& buffer,
                                             Parser& parser, const gateway::GatewayShared& g,
                                             const Admitted& req) {
  // Named: GCC 12 destroys a temporary of a co_await expression twice.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const std::shared_ptr<net::http::Client> client = gateway::client_for(g, here);
  Forwarded f;
  f.line = req.label;
  f.body_bytes = parser.content_length().value_or(0);
  net::http::Request up;
  up.method = req.method;
  up.url = req.url;
  up.headers = upstream_headers(req.headers);
  const bool has_body =
      parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  bool body_read = true;
  if (has_body) {
    up.body_kind = net::http::Request::Body::streamed;
    if (!parser.chunked()) up.body_size = *parser.content_length();
    net::http::Started started = client->start(std::move(up));
    using namespace asio::experimental::awaitable_operators;
    auto both = co_await (feed_body(stream, buffer, parser, *started.writer) &&
                          net::http::Client::response(started.transfer));
    body_read = std::get<0>(both);
    f.result = std::move(std::get<1>(both));
  } else {
    if (parser.content_length())
      up.body_kind = net::http::Request::Body::whole;  // "Content-Length: 0"
    f.result = co_await client->send(std::move(up));
  }
  f.keep = req.keep_alive && body_read;
  co_return f;
}

// An inspected body, whole and bounded; false when it was answered 413 or 400 (the connection
// closes).
asio::awaitable<bool> read_inspected(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     std::string& body) {
  if (parser.content_length() && *parser.content_length() > kBodyLimit) {
    co_await send_error(stream, 413, "request_too_large",
                        "Mirq gateway: request body too large to inspect", false);
    co_return false;
  }
  const unsigned read_status = co_await read_whole(stream, buffer, parser, body);
  if (const unsigned status = read_status; status != 0) {
    if (status == 413) {
      co_await send_error(stream, 413, "request_too_large",
                          "Mirq gateway: request body too large to inspect", false);
    } else {
      co_await send_error(stream, 400, "invalid_request_error",
                          "Mirq gateway: could not read the request body", false);
    }
    co_return false;
  }
  co_return true;
}

// The local model's scan of the body as received, waited for: what it finds is in the vault
// before the masking job runs, so this very request goes out with it masked.
asio::awaitable<void> scan_prompt_first(const gateway::GatewayShared& g, const std::string& body,
                                        const std::optional<std::string>& session) {
  const gateway::EngineSource* const src = &g.engine;
  const std::string* const text = &body;
  std::optional<model::localai::Outcome<model::localai::LearnReport>> scanned;
  try {
    std::optional<model::localai::Outcome<model::localai::LearnReport>> job =
        co_await asio::co_spawn(
            g.blocking,
            [src, text]() -> asio::awaitable<
                              std::optional<model::localai::Outcome<model::localai::LearnReport>>> {
              co_return scan_before_masking(*src, *text);
            },
            asio::use_awaitable);
    scanned = std::move(job);
  } catch (const std::exception&) {
    scanned.reset();
  }
  if (scanned && !*scanned) {
    trace_line(*src, format("local AI scan skipped: {}", scanned->error.display()));
  } else if (scanned) {
    record_learned(*src, scanned->value->new_keys, session);
  }
}

// Bodies up to this size are masked on the run time when the vault is free at once: handing them
// to the blocking pool and back costs more than masking them (up to about a millisecond here, no
// longer than putting the values back into a piece of a streamed reply).
constexpr std::size_t kMaskInline = 128 * 1024;

// The masking job, on the run time for a small body, else on the blocking pool; none when it
// failed, found no engine or met a body that is not JSON, each answered here (the connection stays
// as the client asked).
asio::awaitable<std::optional<MaskedRequest>> mask_on_pool(Stream& stream,
                                                           const gateway::GatewayShared& g,
                                                           const std::string& body,
                                                           bool background_scan, bool keep_alive) {
  const gateway::EngineSource* const src = &g.engine;
  const std::string* const text = &body;
  std::optional<MaskedRequest> masked;
  bool job_failed = false;
  try {
    const std::uint64_t now = stores::activity::now_secs();
    bool done = false;
    if (body.size() <= kMaskInline) {
      auto here = mask_request_body(*src, *text, background_scan, now, VaultWait::if_free);
      if (auto* m = std::get_if<std::optional<MaskedRequest>>(&here)) {
        masked = std::move(*m);
        done = true;
      }
    }
    if (!done) {
      std::optional<MaskedRequest> job = co_await asio::co_spawn(
          g.blocking,
          [src, text, background_scan, now]() -> asio::awaitable<std::optional<MaskedRequest>> {
            co_return mask_request_body(*src, *text, background_scan, now);
          },
          asio::use_awaitable);
      masked = std::move(job);
    }
  } catch (const std::exception&) {
    job_failed = true;
  }
  if (job_failed) {
    co_await send_error(stream, 500, "api_error", "Mirq gateway: masking failed", keep_alive);
    co_return std::nullopt;
  }
  if (!masked) {
    co_await send_error(stream, 503, "api_error", "Mirq gateway: privacy engine not available",
                        keep_alive);
    co_return std::nullopt;
  }
  if (masked->not_json) {
    gateway::gateway_log(
        *src, format("request body is not JSON ({} at offset {}); not sent",
                     masked->not_json->message, std::to_string(masked->not_json->offset)));
    co_await send_error(stream, 400, "invalid_request_error",
                        "Mirq gateway: the request body is not valid JSON, so it was not sent.",
                        keep_alive);
    co_return std::nullopt;
  }
  co_return masked;
}

// The masked body upstream: in one piece, or in pieces when large. Both bodies are given up
// once sent.
asio::awaitable<std::variant<net::http::Response, net::http::Error>> send_masked(
    const gateway::GatewayShared& g, const Admitted& req, std::string& received,
    std::string& masked) {
  net::http::Request up;
  up.method = req.method;
  up.url = req.url;
  up.headers = upstream_headers(req.headers);
  discard(g.blocking, received);
  // Named: GCC 12 destroys a temporary of a co_await expression twice.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const std::shared_ptr<net::http::Client> client = gateway::client_for(g, here);
  std::variant<net::http::Response, net::http::Error> result;
  if (masked.size() <= kWholeUpload) {
    up.body_kind = net::http::Request::Body::whole;
    up.body = std::move(masked);
    result = co_await client->send(std::move(up));
  } else {
    // A large body goes up in pieces, so that sending it never holds the run time for long.
    up.body_kind = net::http::Request::Body::streamed;
    up.body_size = masked.size();
    net::http::Started started = client->start(std::move(up));
    using namespace asio::experimental::awaitable_operators;
    auto both = co_await (feed_pieces(masked, *started.writer) &&
                          net::http::Client::response(started.transfer));
    result = std::move(std::get<1>(both));
  }
  discard(g.blocking, masked);
  co_return result;
}

// An inspected request: read whole, its prompt scanned first when the policy says so, masked,
// recorded, and sent.
asio::awaitable<Forwarded> forward_masked(Stream& stream, beast::flat_buffer& buffer,
                                          Parser& parser,
                                          const std::shared_ptr<gateway::GatewayShared>& g,
                                          const Admitted& req) {
  const gateway::EngineSource* const src = &g->engine;
  Forwarded f;
  std::string body;
  const bool read = co_await read_inspected(stream, buffer, parser, body);
  f.body_bytes = body.size();
  if (!read) co_return f;
  f.keep = req.keep_alive;
  f.session = session_id(req.headers);
  const PromptScan scan = prompt_scan_kind(*src, req.normalized);
  if (scan == PromptScan::before_masking) co_await scan_prompt_first(*g, body, f.session);
  const bool background_scan = scan == PromptScan::background;

  std::optional<MaskedRequest> masked =
      co_await mask_on_pool(stream, *g, body, background_scan, req.keep_alive);
  if (!masked) co_return f;
  f.line = masked_line(req.label, *masked);
  if (!masked->summary.newKeys.empty()) wake_vault_writer(*src);
  if (masked->event && req.normalized == "/v1/messages") {
    record_masking(*src, f.session, req.normalized, *masked->event, masked->summary.newKeys,
                   masked->received_sha256);
  }
  dump_request(*src, masked->body);
  if (masked->scan_text) spawn_prompt_scan(g, std::move(*masked->scan_text), f.session);

  f.result = co_await send_masked(*g, req, body, masked->body);
  f.vault = std::move(masked->vault_copy);
  co_return f;
}

// The upstream's reply to the client: 502 when it could not be reached; else its status and
// end-to-end headers with the body passed through or, for a masked request to /v1/messages, with
// its values put back (events as they come, a JSON reply whole).
asio::awaitable<bool> answer(Stream& stream, const gateway::GatewayShared& g, const Admitted& req,
                             Forwarded f, std::uint64_t& moved) {
  const gateway::EngineSource* const src = &g.engine;
  const bool keep = f.keep;
  if (auto* err = std::get_if<net::http::Error>(&*f.result)) {
    const std::string chain = net::http::error_chain_text(*err);
    failure_line(*src, format("{} -> 502 ({})", f.line, chain));
    const std::string message = format("Mirq gateway could not reach {}: {}", req.upstream, chain);
    co_await send_error(stream, 502, "api_error", message, keep);
    co_return keep;
  }
  net::http::Response res = std::move(std::get<net::http::Response>(*f.result));
  if (res.status >= 500) {
    failure_line(*src, format("{} -> {}", f.line, std::to_string(res.status)));
  } else {
    trace_line(*src, format("{} -> {}", f.line, std::to_string(res.status)));
  }
  const net::http::Headers out_headers = copy_end_to_end_headers(res.headers, {"content-length"});

  const bool rehydrate = req.normalized == "/v1/messages" && f.vault && !f.vault->entries.empty() &&
                         res.status >= 200 && res.status <= 299 && !is_content_encoded(res.headers);
  std::string ctype;
  if (const std::string* ct = find_header(res.headers, "content-type");
      ct && is_visible_ascii(*ct)) {
    ctype = mirq::ascii::lower(*ct);
  }
  if (rehydrate && ctype.starts_with("text/event-stream")) {
    bool ok = co_await write_head(stream, res.status, out_headers, true, keep);
    if (ok) ok = co_await rehydrate_stream(stream, *res.body, *src, *f.vault, f.session, moved);
    co_return ok&& keep;
  }
  if (rehydrate && ctype.starts_with("application/json")) {
    auto collected = co_await collect(*res.body);
    if (auto* err = std::get_if<net::http::Error>(&collected)) {
      failure_line(*src, format("{} -> 502 (upstream response failed: {})", f.line,
                                net::http::error_chain_text(*err)));
      const std::string message =
          format("Mirq gateway: upstream response failed: {}", net::http::error_chain_text(*err));
      co_await send_error(stream, 502, "api_error", message, keep);
      co_return keep;
    }
    std::string reply = std::move(std::get<std::string>(collected));
    moved += reply.size();
    if (auto restored = rehydrate_json(*f.vault, reply)) {
      record_rehydration(*src, f.session, restored->second);
      reply = std::move(restored->first);
    }
    const bool ok = co_await send_whole(stream, res.status, out_headers, reply, keep);
    co_return ok&& keep;
  }
  if (body_forbidden(req.method, res.status)) {
    const bool ok = co_await write_head(stream, res.status, out_headers, false, keep);
    co_return ok&& keep;
  }
  bool ok = co_await write_head(stream, res.status, out_headers, true, keep);
  if (ok) ok = co_await pass_body(stream, *res.body, *src, moved);
  co_return ok&& keep;
}

// One request; false when the connection must close afterwards.
asio::awaitable<bool> handle(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                             const asio::ip::address& peer,
                             const std::shared_ptr<gateway::GatewayShared>& g) {
  std::optional<Admitted> req = co_await admit(stream, parser, peer, *g);
  if (!req) co_return false;
  Forwarded forwarded;
  if (!req->inspected) {
    forwarded = co_await forward_unchanged(stream, buffer, parser, *g, *req);
  } else {
    forwarded = co_await forward_masked(stream, buffer, parser, g, *req);
  }
  // What a large body and reply left behind goes back to the system afterwards.
  std::uint64_t moved = forwarded.body_bytes;
  bool keep = forwarded.keep;
  if (forwarded.result) keep = co_await answer(stream, *g, *req, std::move(forwarded), moved);
  if (g->trimmer) g->trimmer->after_request(moved);
  co_return keep;
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, asio::ip::address peer,
                                       std::shared_ptr<gateway::GatewayShared> shared) {
  Stream stream(std::move(socket));
  gateway::connections::Tracked tracked(shared->connections, stream.socket().native_handle());
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser.body_limit(boost::none);  // inspected bodies are bounded while they are read
    buffer.reserve(kConnectionBuffer);
    stream.expires_after(tracked.served() ? shared->options.idle_keep_alive
                                          : shared->options.first_request);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      // A head that cannot be read is answered once, if the client is still there, and the
      // connection closes: the rest of the stream cannot be framed.
      if (ec == bhttp::error::header_limit) {
        stream.expires_after(std::chrono::seconds(10));
        co_await send_error(stream, 431, "request_too_large",
                            "Mirq gateway: request head too large", false);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        stream.expires_after(std::chrono::seconds(10));
        co_await send_error(stream, 400, "invalid_request_error", "Mirq gateway: malformed request",
                            false);
      }
      break;
    }
    if (!tracked.busy()) break;  // closed to make room for another connection
    stream.expires_never();
    bool keep = false;
    try {
      keep = co_await handle(stream, buffer, parser, peer, shared);
    } catch (const std::exception&) {
      keep = false;
    }
    if (!keep) break;
    // What a large body or head borrowed goes back before the connection waits, idle.
    if (buffer.capacity() > kConnectionBuffer) buffer.shrink_to_fit();
    tracked.idle();
  }
  tracked.leave();
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace mirq::gateway::proxy
