// The gateway's admission and paths (the loopback peer, the path token, the normalised path and
// whether it is inspected) and the headers passed upstream and back.
#include "desktop/gateway/proxy.hpp"

#include <boost/json/object.hpp>

#include "core/ascii.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"

namespace mirq::gateway::proxy {
namespace asio = boost::asio;
namespace json = boost::json;

// ---- admission and paths ----

bool is_loopback(const asio::ip::address& a) {
  // A mapped address is a v6 address, so it falls through to the v6 comparison, which only ::1
  // passes.
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<std::string_view> strip_token(std::string_view path, std::string_view token) {
  // The token runs from after "/t/" to the next slash or to the end. For example,
  // "/t/abc/v1/messages" with token "abc" gives "/v1/messages", and "/t/abc" gives an empty rest.
  if (path.size() < 3 || !path.starts_with("/t/")) return std::nullopt;
  std::string_view rest = path.substr(3);
  const std::size_t slash = rest.find('/');
  const std::string_view given = rest.substr(0, slash);
  if (given.size() != token.size()) return std::nullopt;
  // After the length check, the XORs of all byte pairs are OR-ed together with no early exit, so
  // any differing bit leaves diff non-zero.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  if (diff != 0) return std::nullopt;
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_segment(std::string_view seg) {
  std::string out;
  out.reserve(seg.size());
  for (std::size_t i = 0; i < seg.size(); ++i) {
    // A '%' is decoded only when two more bytes follow and both are hex. Otherwise it is copied as
    // it is, so "%zz" or a trailing "%2" stay literal.
    if (seg[i] == '%' && i + 2 < seg.size()) {
      const int hi = hex_value(seg[i + 1]);
      const int lo = hex_value(seg[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += seg[i];
  }
  // Decoding comes before the UTF-8 repair and the lower-casing, so escaped and literal bytes end
  // up alike. For example, "%2E%2e" becomes "..", which normalize_path then treats as a parent
  // step.
  return mirq::ascii::lower(mirq::utf8::lossy(out));
}

}  // namespace

std::string normalize_path(std::string_view rest) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  // The <= lets an empty rest or a trailing slash still give one last, empty segment, which is
  // dropped. The loop ends after the segment that has no slash.
  while (start <= rest.size()) {
    const std::size_t slash = rest.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
    std::string seg = decode_segment(rest.substr(start, end - start));
    // A ".." with nothing kept is ignored, so the result never climbs above "/". For example,
    // "/v1/x/../messages" gives "/v1/messages".
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(std::move(seg));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& s : kept) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

bool is_inspected(std::string_view method, std::string_view normalized) {
  // Only POST to exactly these two normalised paths is inspected. Any other method or path,
  // including "/v1/messages/batches", is not.
  return method == "POST" &&
         (normalized == "/v1/messages" || normalized == "/v1/messages/count_tokens");
}

// ---- headers ----

bool is_visible_ascii(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

namespace {

// Always dropped by copy_end_to_end_headers, whatever the Connection header lists; they are
// compared lower-cased.
constexpr std::string_view kHopByHop[] = {
    "connection",
    "keep-alive",
    "proxy-connection",
    "proxy-authenticate",
    "proxy-authorization",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
};

using mirq::ascii::trim;

}  // namespace

const std::string* find_header(const net::http::Headers& headers, std::string_view name) {
  for (const net::http::Header& h : headers) {
    if (mirq::ascii::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

net::http::Headers copy_end_to_end_headers(const net::http::Headers& headers,
                                           const std::vector<std::string_view>& excluded) {
  // The first pass collects the names listed in Connection headers: split on commas, trimmed and
  // lower-cased. A Connection value with bytes outside visible ASCII and tabs lists nothing. For
  // example, "Connection: keep-alive, X-Foo" also drops x-foo.
  std::vector<std::string> tokens;
  for (const net::http::Header& h : headers) {
    if (!mirq::ascii::iequals(h.name, "connection") || !is_visible_ascii(h.value)) continue;
    std::string_view v = h.value;
    while (true) {
      const std::size_t comma = v.find(',');
      const std::string_view piece = trim(v.substr(0, comma));
      if (!piece.empty()) tokens.push_back(mirq::ascii::lower(piece));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  net::http::Headers out;
  out.reserve(headers.size());
  for (const net::http::Header& h : headers) {
    // Names are compared lower-cased, so excluded entries must be lower case. Kept headers keep
    // their original spelling and order.
    const std::string name = mirq::ascii::lower(h.name);
    bool drop = false;
    for (std::string_view hop : kHopByHop) drop = drop || name == hop;
    for (std::string_view ex : excluded) drop = drop || name == ex;
    for (const std::string& t : tokens) drop = drop || name == t;
    if (!drop) out.push_back(h);
  }
  return out;
}

net::http::Headers upstream_headers(const net::http::Headers& headers) {
  net::http::Headers out =
      copy_end_to_end_headers(headers, {"host", "content-length", "accept-encoding"});
  // Appended after the client's accept-encoding was removed, so exactly one accept-encoding goes
  // upstream, asking for an uncompressed reply.
  out.push_back({"accept-encoding", "identity"});
  return out;
}

bool is_content_encoded(const net::http::Headers& headers) {
  const std::string* v = find_header(headers, "content-encoding");
  // A missing value, or one with other bytes, counts as not encoded. Only a value other than
  // "identity" after trimming, in any case, counts as encoded.
  if (v == nullptr || !is_visible_ascii(*v)) return false;
  return !mirq::ascii::iequals(trim(*v), "identity");
}

std::optional<std::string> session_id(const net::http::Headers& headers) {
  const std::string* v = find_header(headers, "x-claude-code-session-id");
  // Only the first such header is looked at; a value with control or non-ASCII bytes gives no
  // session.
  if (v == nullptr || !is_visible_ascii(*v)) return std::nullopt;
  return *v;
}

// Built as a JSON object and written by the JSON writer, so quotes or control characters in type
// and message come out as JSON escapes.
std::string error_body(std::string_view type, std::string_view message) {
  json::object inner;
  inner["type"] = type;
  inner["message"] = message;
  json::object o;
  o["type"] = "error";
  o["error"] = std::move(inner);
  return mirq::json::to_compact(o);
}

}  // namespace mirq::gateway::proxy
