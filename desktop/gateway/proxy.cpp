#include "desktop/gateway/proxy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/stream_parser.hpp>

#include "core/ascii.hpp"
#include "core/audit.hpp"
#include "core/json_read.hpp"
#include "json_text/json_write.hpp"
#include "core/placeholder.hpp"
#include "core/policy_json.hpp"
#include "core/text.hpp"
#include "json_text/utf8.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/relay/relay.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/vaultfile.hpp"

namespace mirq::gateway::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
// text::format with the arguments listed.
template <class... A>
std::string format(std::string_view pattern, const A&... args) {
  return mirq::text::format(pattern, {std::string_view(args)...});
}

namespace {
constexpr bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
}  // namespace

// ---- admission and paths ----

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<std::string_view> strip_token(std::string_view path, std::string_view token) {
  if (path.size() < 3 || !path.starts_with("/t/")) return std::nullopt;
  std::string_view rest = path.substr(3);
  const std::size_t slash = rest.find('/');
  const std::string_view given = rest.substr(0, slash);
  if (given.size() != token.size()) return std::nullopt;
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
  return mirq::ascii::lower(mirq::utf8::lossy(out));
}

}  // namespace

std::string normalize_path(std::string_view rest) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t slash = rest.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
    std::string seg = decode_segment(rest.substr(start, end - start));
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::string* find_header(const net::http::Headers& headers, std::string_view name) {
  for (const net::http::Header& h : headers) {
    if (mirq::ascii::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

net::http::Headers copy_end_to_end_headers(const net::http::Headers& headers,
                                           const std::vector<std::string_view>& excluded) {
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
  out.push_back({"accept-encoding", "identity"});
  return out;
}

bool is_content_encoded(const net::http::Headers& headers) {
  const std::string* v = find_header(headers, "content-encoding");
  if (v == nullptr || !is_visible_ascii(*v)) return false;
  return !mirq::ascii::iequals(trim(*v), "identity");
}

std::optional<std::string> session_id(const net::http::Headers& headers) {
  const std::string* v = find_header(headers, "x-claude-code-session-id");
  if (v == nullptr || !is_visible_ascii(*v)) return std::nullopt;
  return *v;
}

std::string error_body(std::string_view type, std::string_view message) {
  json::object inner;
  inner["type"] = type;
  inner["message"] = message;
  json::object o;
  o["type"] = "error";
  o["error"] = std::move(inner);
  return mirq::json::to_compact(o);
}

// ---- request masking ----

std::string replace_lone_surrogates(std::string_view text) {
  auto escape_at = [&](std::size_t i) -> int {  // the code unit of "\uXXXX" at i, or -1
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const int h = hex_value(text[i + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const int unit = escape_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escape_at(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
      } else {
        out += "\\ufffd";
        i += 5;
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    // Any other escape: both bytes as they are, so "\\" never starts a new escape.
    out += c;
    out += text[i + 1];
    ++i;
  }
  return out;
}

namespace {

std::variant<json::value, ParseFailure> parse_once(std::string_view text) {
  json::parse_options options;
  options.max_depth = kJsonDepth;
  boost::system::error_code ec;
  try {
    json::stream_parser parser({}, options);
    const std::size_t used = parser.write_some(text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (!ec) parser.finish(ec);
    if (ec) return ParseFailure{ec.message(), used};
    return parser.release();
  } catch (const std::bad_alloc&) {
    return ParseFailure{"out of memory", 0};
  }
}

}  // namespace

std::variant<json::value, ParseFailure> parse_body(std::string_view body) {
  auto first = parse_once(body);
  if (std::holds_alternative<json::value>(first)) return first;
  // A JavaScript string cut inside an emoji leaves a lone surrogate, which the parser refuses.
  if (body.find("\\u") == std::string_view::npos && body.find("\\U") == std::string_view::npos) {
    return first;
  }
  const std::string fixed = replace_lone_surrogates(body);
  if (fixed == body) return first;
  auto second = parse_once(fixed);
  if (std::holds_alternative<json::value>(second)) return second;
  return first;
}

namespace {

bool is_reminder(std::string_view text) {
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  return text.starts_with("<system-reminder>");
}

const json::value* last_message_of(const json::value& body) {
  if (!body.is_object()) return nullptr;
  const json::value* messages = body.get_object().if_contains("messages");
  if (messages == nullptr || !messages->is_array() || messages->get_array().empty()) return nullptr;
  return &messages->get_array().back();
}

bool has_role(const json::value& message, std::string_view role) {
  const json::object* m = message.if_object();
  const json::value* r = m != nullptr ? m->if_contains("role") : nullptr;
  return r != nullptr && r->is_string() && r->get_string() == role;
}

// The last message before any trailing ones of role "system": Claude Code sends its context for
// the turn that way, after the user's words.
const json::value* last_turn_of(const json::value& body) {
  if (!body.is_object()) return nullptr;
  const json::value* messages = body.get_object().if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return nullptr;
  const json::array& list = messages->get_array();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!has_role(*it, "system")) return &*it;
  }
  return nullptr;
}

void mask_user_blocks(const mirq::detect::Detector& detector, mirq::vault::Vault& vault,
                      json::array& blocks, const mirq::mask::MaskContext& ctx,
                      MaskedRequest& totals, bool allow_tool_result) {
  for (json::value& block : blocks) {
    const auto type = mirq::anthropic::block_type(block);
    if (!type) continue;
    if (*type == "text") {
      mirq::anthropic::mask_string_field(detector, vault, block, "text", ctx, totals.summary);
    } else if (*type == "image" || *type == "document") {
      mirq::anthropic::RequestTally tally;
      mirq::anthropic::mask_document_block(detector, vault, block, ctx, tally);
      totals.opaque += tally.unscanned_attachments;
      mirq::mask::merge_summary(totals.summary, std::move(tally.summary));
    } else if (*type == "tool_result" && allow_tool_result) {
      json::value* content = block.get_object().if_contains("content");
      if (content == nullptr) continue;
      if (content->is_string()) {
        mirq::anthropic::mask_string_value(detector, vault, content->get_string(), ctx,
                                           totals.summary);
      } else if (content->is_array()) {
        mask_user_blocks(detector, vault, content->get_array(), ctx, totals, false);
      }
    }
  }
}

}  // namespace

void mask_messages(const mirq::detect::Detector& detector, mirq::vault::Vault& vault,
                   json::value& body, const mirq::mask::MaskContext& ctx, MaskedRequest& totals) {
  if (!body.is_object()) return;
  json::object& root = body.get_object();
  if (json::value* system = root.if_contains("system")) {
    if (system->is_string()) {
      mirq::anthropic::mask_string_value(detector, vault, system->get_string(), ctx,
                                         totals.summary);
    } else if (system->is_array()) {
      for (json::value& block : system->get_array()) {
        if (mirq::anthropic::block_type(block) == std::optional<std::string_view>("text")) {
          mirq::anthropic::mask_string_field(detector, vault, block, "text", ctx, totals.summary);
        }
      }
    }
  }
  if (json::value* messages = root.if_contains("messages"); messages && messages->is_array()) {
    for (json::value& m : messages->get_array()) {
      if (!m.is_object()) continue;
      json::object& msg = m.get_object();
      const json::value* role = msg.if_contains("role");
      json::value* content = msg.if_contains("content");
      if (content == nullptr) continue;
      if (role != nullptr && role->is_string() && role->get_string() == "assistant") {
        if (content->is_string()) {
          totals.known += mirq::anthropic::mask_known_in_string(vault, content->get_string());
        } else if (content->is_array()) {
          for (json::value& block : content->get_array()) {
            const auto type = mirq::anthropic::block_type(block);
            if (!type) continue;
            if (*type == "tool_use") {
              if (json::value* input = block.get_object().if_contains("input")) {
                std::size_t n = 0;
                mirq::mask::walk_json_strings(*input, [&](json::string& s) {
                  mirq::mask::mask_known_string_in_place(s, vault, n);
                });
                totals.known += n;
              }
            } else if (*type == "text") {
              if (json::value* text = block.get_object().if_contains("text");
                  text && text->is_string()) {
                totals.known += mirq::anthropic::mask_known_in_string(vault, text->get_string());
              }
            }
          }
        }
        continue;
      }
      if (content->is_string()) {
        mirq::anthropic::mask_string_value(detector, vault, content->get_string(), ctx,
                                           totals.summary);
      } else if (content->is_array()) {
        mask_user_blocks(detector, vault, content->get_array(), ctx, totals, true);
      }
    }
  }
  // The note, for every placeholder the vault knows anywhere in system and messages.
  std::vector<std::string> keys;
  if (const json::value* system = root.if_contains("system")) {
    mirq::mask::placeholders_in_json(*system, vault, keys);
  }
  if (const json::value* messages = root.if_contains("messages")) {
    mirq::mask::placeholders_in_json(*messages, vault, keys);
  }
  const std::string note = mirq::mask::privacy_note(vault, keys);
  if (note.empty()) return;
  json::object block;
  block["type"] = "text";
  block["text"] = note;
  json::value* system = root.if_contains("system");
  if (system != nullptr && system->is_string() && !system->get_string().empty()) {
    json::array arr;
    json::object first;
    first["type"] = "text";
    first["text"] = system->get_string();
    arr.push_back(std::move(first));
    arr.push_back(std::move(block));
    *system = std::move(arr);
  } else if (system != nullptr && system->is_array()) {
    system->get_array().push_back(std::move(block));
  } else {
    root["system"] = json::array{std::move(block)};
  }
}

std::vector<std::pair<std::string, std::uint64_t>> placeholder_counts(const json::value& body) {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  const json::value* last = last_message_of(body);
  if (last == nullptr) return counts;
  const std::string text = mirq::json::to_compact(*last);
  for (const auto& span : mirq::mask::placeholder_spans(text)) {
    bool found = false;
    for (auto& [key, n] : counts) {
      if (key == span.key) {
        ++n;
        found = true;
        break;
      }
    }
    if (!found) counts.emplace_back(span.key, 1);
  }
  return counts;
}

std::optional<std::string> masked_prompt(const json::value& message) {
  if (!message.is_object()) return std::nullopt;
  const json::value* content = message.get_object().if_contains("content");
  if (content == nullptr) return std::nullopt;
  std::vector<std::string> parts;
  if (content->is_string()) {
    parts.emplace_back(content->get_string());
  } else if (content->is_array()) {
    for (const json::value& block : content->get_array()) {
      const auto type = mirq::anthropic::block_type(block);
      if (!type) continue;
      const json::object& b = block.get_object();
      if (*type == "tool_result") {
        const json::value* c = b.if_contains("content");
        if (c == nullptr) continue;
        if (c->is_string()) {
          parts.push_back(format("[tool result]\n{}", std::string_view(c->get_string())));
        } else if (c->is_array()) {
          std::string joined;
          bool first = true;
          for (const json::value& e : c->get_array()) {
            if (!e.is_object()) continue;
            const json::value* t = e.get_object().if_contains("text");
            if (t == nullptr || !t->is_string()) continue;
            if (!first) joined += '\n';
            joined += t->get_string();
            first = false;
          }
          parts.push_back(format("[tool result]\n{}", joined));
        }
      } else if (*type == "text") {
        const json::value* t = b.if_contains("text");
        if (t != nullptr && t->is_string() && !is_reminder(t->get_string())) {
          parts.emplace_back(t->get_string());
        }
      }
    }
  } else {
    return std::nullopt;
  }
  std::string joined;
  for (const std::string& p : parts) {
    if (trim(p).empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += p;
  }
  if (trim(joined).empty()) return std::nullopt;
  // Characters are Unicode scalar values: count lead bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaskedPromptChars) {
      joined.resize(i);
      joined += "\n\u2026";
      return joined;
    }
    ++chars;
  }
  return joined;
}

std::optional<std::string> last_user_text(const json::value& body) {
  const json::value* last = last_turn_of(body);
  if (last == nullptr || !has_role(*last, "user")) return std::nullopt;
  const json::value* content = last->get_object().if_contains("content");
  if (content == nullptr) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get_string();
  } else if (content->is_array()) {
    bool first = true;
    for (const json::value& block : content->get_array()) {
      if (mirq::anthropic::block_type(block) != std::optional<std::string_view>("text")) continue;
      const json::value* t = block.get_object().if_contains("text");
      if (t == nullptr || !t->is_string() || is_reminder(t->get_string())) continue;
      if (!first) text += '\n';
      text += t->get_string();
      first = false;
    }
  } else {
    return std::nullopt;
  }
  if (trim(text).empty()) return std::nullopt;
  return text;
}

std::optional<MaskedRequest> mask_request_body(const gateway::EngineSource& source,
                                               std::string_view body, bool background_scan,
                                               std::uint64_t now_secs) {
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  if (!engine) return std::nullopt;
  MaskedRequest out;
  if (body.empty()) {
    // Nothing to mask or leak: forwarded as it is.
    gateway::gateway_log(source, "request body is not JSON (empty body); forwarded unchanged");
    return out;
  }
  auto parsed = parse_body(body);
  if (auto* failure = std::get_if<ParseFailure>(&parsed)) {
    out.not_json = std::move(*failure);
    return out;
  }
  json::value& value = std::get<json::value>(parsed);
  const engine::DetectorPtr detector = engine->detectors();
  const mirq::mask::MaskContext ctx{"gateway", now_secs};
  const auto before = placeholder_counts(value);
  {
    std::lock_guard lock(engine->vault->mutex);
    mask_messages(*detector, engine->vault->vault, value, ctx, out);
    out.vault_copy = stores::vaultfile::snapshot_vault(engine->vault->vault);
  }
  out.body = mirq::json::to_compact(value);

  const mirq::vault::Vault& copy = *out.vault_copy;
  MaskEventData ev;
  for (const auto& [key, n] : placeholder_counts(value)) {
    std::uint64_t had = 0;
    for (const auto& [k, m] : before) {
      if (k == key) had = m;
    }
    if (n > had && mirq::vault::lookup_placeholder(copy, key) != nullptr) {
      ev.keys.push_back(key);
      ev.count += n - had;
    }
  }
  for (const std::string& key : out.summary.newKeys) {
    if (std::find(ev.keys.begin(), ev.keys.end(), key) != ev.keys.end()) continue;
    ev.keys.push_back(key);
    ev.count += 1;
  }
  if (ev.count > 0) {
    for (const std::string& key : ev.keys) {
      const mirq::vault::Entry* e = mirq::vault::lookup_placeholder(copy, key);
      ev.labels.push_back(e != nullptr ? e->label : std::string());
    }
    if (const json::value* last = last_message_of(value)) ev.masked_prompt = masked_prompt(*last);
    out.event = std::move(ev);
    if (std::holds_alternative<gateway::DesktopSource>(source)) {
      out.received_sha256 = mirq::audit::sha256_hex(body);
    }
  }
  if (background_scan) out.scan_text = last_user_text(value);
  return out;
}

std::string masking_message(std::uint64_t count, const std::vector<std::string>& keys) {
  std::string joined;
  for (const std::string& k : keys) {
    if (!joined.empty()) joined += ", ";
    joined += k;
  }
  return format("Masked {} {} before sending ({})", std::to_string(count),
                std::string_view(count == 1 ? "value" : "values"), joined);
}

// ---- reply rehydration ----

void SseRehydrator::feed(std::string_view chunk, std::string& out) {
  std::size_t start = 0;
  while (start < chunk.size()) {
    const std::size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) {
      partial_.append(chunk.substr(start));
      return;
    }
    const std::string_view line = chunk.substr(start, nl + 1 - start);
    if (partial_.empty()) {
      mirq::anthropic::unmask_sse_line(unmasker_, vault_, line, out);
    } else {
      partial_.append(line);
      std::string joined = std::move(partial_);
      partial_.clear();
      mirq::anthropic::unmask_sse_line(unmasker_, vault_, joined, out);
    }
    start = nl + 1;
  }
  take_keys();
}

void SseRehydrator::finish(std::string& out) {
  mirq::anthropic::finish_sse_stream(unmasker_, vault_, unmasker_.crlf ? "\r\n" : "\n",
                                     unmasker_.named, out);
  out += unmasker_.event_text;
  unmasker_.event_text.clear();
  unmasker_.data_lines.clear();
  out += partial_;
  partial_.clear();
  take_keys();
}

void SseRehydrator::take_keys() {
  // Closed blocks first, then the open ones: blocks follow one another, so this is the order in
  // which the keys were put back.
  auto take = [this](std::vector<std::string>& from) {
    for (std::string& k : from) {
      ++restored_;
      if (std::find(keys_.begin(), keys_.end(), k) == keys_.end()) keys_.push_back(std::move(k));
    }
    from.clear();
  };
  take(unmasker_.keys);
  for (auto& [index, block] : unmasker_.blocks) {
    if (auto* text = std::get_if<mirq::anthropic::BlockBuffer::Text>(&block.state)) {
      take(text->stream.keys);
    }
  }
}

std::optional<std::pair<std::string, std::vector<std::string>>> rehydrate_json(
    const mirq::vault::Vault& vault, std::string_view body) {
  std::optional<json::value> v = mirq::json::parse_value(body, kJsonDepth);
  if (!v) return std::nullopt;
  std::vector<std::string> keys =
      mirq::anthropic::unmask_response_content(vault, *v, mirq::anthropic::default_unmask_scope());
  if (keys.empty()) return std::nullopt;
  return std::make_pair(mirq::json::to_compact(*v), std::move(keys));
}

std::vector<std::string> distinct(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

// ---- recording ----

namespace {

void write_stderr(std::string_view text) {
  // One write per line, so lines of concurrent requests never interleave.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void trace_line(const gateway::EngineSource& source, std::string_view line) {
  const auto* owned = std::get_if<gateway::OwnedSource>(&source);
  if (owned == nullptr || !owned->trace) return;
  write_stderr(format("mirq-gateway: {}\n", line));
}

void dump_request(const gateway::EngineSource& source, std::string_view body) {
  const auto* owned = std::get_if<gateway::OwnedSource>(&source);
  if (owned == nullptr || !owned->dump_path || owned->dump_path->empty()) return;
  const std::string& path = *owned->dump_path;
  // Whole conversations: readable by the user alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string error;
  if (fd < 0) {
    error = std::strerror(errno);
  } else {
    std::string data(body);
    data += '\n';
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = std::strerror(n < 0 ? errno : EIO);
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (!error.empty())
    write_stderr(format("mirq-gateway: could not append to {}: {}\n", path, error));
}

void wake_vault_writer(const gateway::EngineSource& source) {
  const auto* desktop = std::get_if<gateway::DesktopSource>(&source);
  if (desktop == nullptr) return;
  if (auto engine = desktop->app.engine(); engine && engine->vault_writer) {
    engine->vault_writer->notify();
  }
}

void record_masking(const gateway::EngineSource& source, const std::optional<std::string>& session,
                    std::string_view path, const MaskEventData& event,
                    const std::vector<std::string>& new_keys, std::string_view body_sha256) {
  const auto* desktop = std::get_if<gateway::DesktopSource>(&source);
  if (desktop == nullptr) return;
  const std::shared_ptr<engine::Engine> engine = desktop->app.engine();
  if (!engine) return;
  const std::string message = masking_message(event.count, event.keys);

  engine::PrivacyEvent pe;
  pe.source = "gateway";
  pe.direction = "masked";
  pe.count = event.count;
  pe.keys = event.keys;
  pe.labels = event.labels;
  pe.newKeys = new_keys;
  pe.sessionId = session;
  pe.maskedPrompt = event.masked_prompt;
  engine::emit_privacy_event(desktop->app, pe);

  stores::activity::ActivityEntry a;
  a.id = stores::activity::new_event_id();
  a.ts = stores::activity::now_ms();
  a.sessionId = session.value_or("");
  a.event = "Gateway";
  a.tool = std::string(path);
  a.summary = message;
  a.verdict = "masked";
  a.tier = "low";
  a.score = 0;
  a.headline = message;
  a.keys = event.keys;
  stores::auditlog::push_activity(engine->audit_block(), desktop->app.object_emitter(),
                                  std::move(a));

  mirq::audit::Receipt r;
  r.ts = stores::activity::now_secs();
  r.sessionId = session.value_or("");
  r.event = "Gateway";
  r.tool = std::string(path);
  r.summary = message;
  r.inputSha256 = std::string(body_sha256);
  r.verdict = "masked";
  r.tier = "low";
  r.score = 0;
  r.keys = event.keys;
  r.policyDigest = mirq::policy_digest(*engine->policy());
  stores::auditlog::append_receipt(engine->audit_block(), std::move(r));

  engine::status::request_status_refresh(desktop->app);
}

void record_rehydration(const gateway::EngineSource& source,
                        const std::optional<std::string>& session,
                        const std::vector<std::string>& keys) {
  record_rehydration(source, session, keys.size(), distinct(keys));
}

void record_rehydration(const gateway::EngineSource& source,
                        const std::optional<std::string>& session, std::uint64_t count,
                        const std::vector<std::string>& unique) {
  if (count == 0) return;
  trace_line(source,
             format("  rehydrated {} [{}]", std::to_string(count), mirq::text::join(unique, ", ")));
  const auto* desktop = std::get_if<gateway::DesktopSource>(&source);
  if (desktop == nullptr) return;
  std::vector<std::string> labels;
  if (const std::shared_ptr<engine::Engine> engine = desktop->app.engine()) {
    std::lock_guard lock(engine->vault->mutex);
    for (const std::string& k : unique) {
      const mirq::vault::Entry* e = mirq::vault::lookup_placeholder(engine->vault->vault, k);
      labels.push_back(e != nullptr ? e->label : std::string());
    }
  }
  engine::PrivacyEvent pe;
  pe.source = "gateway";
  pe.direction = "rehydrated";
  pe.count = count;
  pe.keys = unique;
  pe.labels = std::move(labels);
  pe.sessionId = session;
  engine::emit_privacy_event(desktop->app, pe);
}

void record_learned(const gateway::EngineSource& source, const std::vector<std::string>& new_keys,
                    const std::optional<std::string>& session) {
  if (new_keys.empty()) return;
  trace_line(source, format("  local AI learned [{}]", mirq::text::join(new_keys, ", ")));
  wake_vault_writer(source);
  if (const auto* desktop = std::get_if<gateway::DesktopSource>(&source)) {
    engine::record::record_local_ai_findings(desktop->app, new_keys, "gateway", session);
  }
}

// ---- the local model's prompt scans ----

PromptScan prompt_scan_kind(const gateway::EngineSource& source, std::string_view normalized) {
  if (normalized != "/v1/messages") return PromptScan::none;
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  const mirq::LocalAiConfig config = engine ? engine->policy()->localAi : mirq::LocalAiConfig{};
  if (!config.enabled || !config.deepScanPrompts) return PromptScan::none;
  return config.waitForPromptScan ? PromptScan::before_masking : PromptScan::background;
}

std::optional<model::localai::Outcome<model::localai::LearnReport>> scan_before_masking(
    const gateway::EngineSource& source, std::string_view body) {
  auto parsed = parse_body(body);
  const json::value* value = std::get_if<json::value>(&parsed);
  if (value == nullptr) return std::nullopt;
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(source);
  if (!engine) return std::nullopt;
  const std::optional<std::string> text = last_user_text(*value);
  if (!text) return std::nullopt;
  // Another scan of the same words does not hold this request up.
  return model::localai::scan_and_learn(*engine, *text, false);
}

void spawn_prompt_scan(std::shared_ptr<gateway::GatewayShared> shared, std::string text,
                       std::optional<std::string> session) {
  const asio::any_io_executor ex = shared->blocking;
  asio::post(ex, [shared = std::move(shared), text = std::move(text),
                  session = std::move(session)]() noexcept {
    try {
      background_prompt_scan(*shared, text, session);
    } catch (const std::exception&) {
      // A failing background scan never reaches the request it came from.
    }
  });
}

void background_prompt_scan(const gateway::GatewayShared& shared, std::string_view text,
                            const std::optional<std::string>& session) {
  const std::shared_ptr<engine::Engine> engine = gateway::engine_of(shared.engine);
  if (!engine) return;
  model::localai::Outcome<model::localai::LearnReport> report =
      model::localai::scan_and_learn(*engine, text, true);
  if (report) record_learned(shared.engine, report.value->new_keys, session);
}

// ---- the connection ----

namespace {

using Stream = beast::tcp_stream;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
constexpr std::size_t kReadChunk = 64 * 1024;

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

// Writes a response head; the body follows as chunks unless it has none.
asio::awaitable<bool> write_head(Stream& stream, unsigned status, const net::http::Headers& headers,
                                 bool has_body, bool keep_alive) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(status);
  for (const net::http::Header& h : headers) {
    if (valid_field_name(h.name) && valid_field_value(h.value)) res.insert(h.name, h.value);
  }
  if (has_body) res.chunked(true);
  res.keep_alive(keep_alive);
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

asio::awaitable<bool> send_whole(Stream& stream, unsigned status, const net::http::Headers& headers,
                                 std::string_view body, bool keep_alive) {
  bool ok = co_await write_head(stream, status, headers, true, keep_alive);
  if (ok) ok = co_await write_chunk(stream, body);
  if (ok) ok = co_await write_last(stream);
  co_return ok;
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

// Streams the upstream body as it comes; false when the connection cannot go on.
asio::awaitable<bool> pass_body(Stream& stream, net::http::ReplyBody& body,
                                const gateway::EngineSource& source) {
  std::string spare;  // the last chunk's storage goes back for the next one
  for (;;) {
    net::http::Piece piece = co_await body.next(spare);
    if (auto* data = std::get_if<std::string>(&piece)) {
      const bool ok = co_await write_chunk(stream, *data);
      if (!ok) co_return false;
      spare = std::move(*data);
    } else if (std::holds_alternative<net::http::End>(piece)) {
      const bool ok = co_await write_last(stream);
      co_return ok;
    } else {
      trace_line(source, format("  upstream stream failed: {}",
                                net::http::error_chain_text(std::get<net::http::Error>(piece))));
      co_return false;  // closed without the last chunk: the client sees a cut reply
    }
  }
}

asio::awaitable<bool> rehydrate_stream(Stream& stream, net::http::ReplyBody& body,
                                       const gateway::EngineSource& source,
                                       const mirq::vault::Vault& vault,
                                       const std::optional<std::string>& session) {
  SseRehydrator rehydrator(vault);
  // One output buffer for the whole reply, and the input chunks' storage handed back.
  std::string out;
  std::string spare;
  for (;;) {
    net::http::Piece piece = co_await body.next(spare);
    if (auto* data = std::get_if<std::string>(&piece)) {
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
      trace_line(source, format("  upstream stream failed: {}",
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

Target split_target(std::string_view target) {
  Target t;
  const std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) t.query = std::string(target.substr(q));
  // Only an origin-form target has a path; an authority-form one has none.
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

// Reads an inspected body whole; 0 on success, else the status to answer.
asio::awaitable<unsigned> read_whole(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     std::string& body) {
  std::vector<char> buf(kReadChunk);
  // A known length is held at once: no copies of a growing buffer on the run time.
  if (parser.content_length()) body.reserve(static_cast<std::size_t>(*parser.content_length()));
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

// Inspected bodies up to this size go up in one piece.
constexpr std::size_t kWholeUpload = 1 << 20;
constexpr std::size_t kUploadPiece = 256 * 1024;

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
  if (dead.capacity() < kWholeUpload) return;
  asio::post(pool, [buffer = std::move(dead)]() mutable { std::string().swap(buffer); });
}

std::string masked_line(std::string_view label, const MaskedRequest& m) {
  std::string line = format("{} masked {} (+{} known)", label, std::to_string(m.summary.count),
                            std::to_string(m.known));
  if (!m.summary.keys.empty()) line += format(" [{}]", mirq::text::join(m.summary.keys, ", "));
  if (m.opaque > 0) line += format(", {} opaque block(s)", std::to_string(m.opaque));
  return line;
}

// One request; false when the connection must close afterwards.
asio::awaitable<bool> handle(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                             const asio::ip::address& peer,
                             const std::shared_ptr<gateway::GatewayShared>& g) {
  // GCC 12 loses reference locals of a coroutine across suspensions: values and pointers only.
  auto* req = &parser.get();
  const std::string method(req->method_string());
  const bool keep_alive = req->keep_alive();
  net::http::Headers headers;
  for (const auto& f : *req)
    headers.push_back({std::string(f.name_string()), std::string(f.value())});

  if (!is_loopback(peer)) {
    co_await send_error(stream, 403, "permission_error", "Mirq gateway: loopback clients only",
                        false);
    co_return false;
  }
  if (find_header(headers, "origin") != nullptr) {
    co_await send_error(stream, 403, "permission_error",
                        "Mirq gateway: browser requests are not allowed", false);
    co_return false;
  }
  const Target target = split_target(req->target());
  const std::optional<std::string_view> rest = strip_token(target.path, g->token);
  if (!rest) {
    co_await send_error(stream, 403, "permission_error",
                        "Mirq gateway: missing or invalid path token", false);
    co_return false;
  }

  // A body for an inspected path goes upstream only masked, so only with POST: another method
  // with a body (`post` too: methods are case-sensitive) is refused, not passed on unread.
  if (method != "POST" && (parser.chunked() || parser.content_length().value_or(0) > 0) &&
      is_inspected("POST", normalize_path(*rest))) {
    const net::http::Headers allow{{"content-type", "application/json"}, {"allow", "POST"}};
    const std::string message =
        format("Mirq gateway: {} with a body is not allowed on {}; use POST", method,
               normalize_path(*rest));
    co_await send_whole(stream, 405, allow, error_body("invalid_request_error", message), false);
    co_return false;
  }

  // Admitted: a client waiting for "100 Continue" gets it now; the upstream never sees Expect.
  if (const std::string* expect = find_header(headers, "expect");
      expect && mirq::ascii::iequals(trim(*expect), "100-continue")) {
    bhttp::response<bhttp::empty_body> cont(bhttp::status::continue_, 11);
    auto [ec, n] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  }
  std::erase_if(headers,
                [](const net::http::Header& h) { return mirq::ascii::iequals(h.name, "expect"); });

  const std::string normalized = normalize_path(*rest);
  const bool inspected = is_inspected(method, normalized);
  const std::string upstream_path = inspected ? normalized : std::string(*rest);
  const std::string label = format(
      "{} {}{}", method, upstream_path.empty() ? std::string("/") : upstream_path, target.query);
  const std::string url =
      trim_slashes(gateway::upstream(*g)) + without_fragment(upstream_path + target.query);
  const gateway::EngineSource* const src = &g->engine;

  if (!inspected) {
    net::http::Request up;
    up.method = method;
    up.url = url;
    up.headers = upstream_headers(headers);
    const bool has_body =
        parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    bool body_read = true;
    std::variant<net::http::Response, net::http::Error> result;
    if (has_body) {
      up.body_kind = net::http::Request::Body::streamed;
      if (!parser.chunked()) up.body_size = *parser.content_length();
      net::http::Started started = g->client->start(std::move(up));
      using namespace asio::experimental::awaitable_operators;
      auto both = co_await (feed_body(stream, buffer, parser, *started.writer) &&
                            net::http::Client::response(started.transfer));
      body_read = std::get<0>(both);
      result = std::move(std::get<1>(both));
    } else {
      if (parser.content_length())
        up.body_kind = net::http::Request::Body::whole;  // "Content-Length: 0"
      result = co_await g->client->send(std::move(up));
    }
    if (auto* err = std::get_if<net::http::Error>(&result)) {
      const std::string chain = net::http::error_chain_text(*err);
      trace_line(*src, format("{} -> 502 ({})", label, chain));
      const std::string message =
          format("Mirq gateway could not reach {}: {}", gateway::upstream(*g), chain);
      co_await send_error(stream, 502, "api_error", message, keep_alive && body_read);
      co_return keep_alive&& body_read;
    }
    net::http::Response res = std::move(std::get<net::http::Response>(result));
    trace_line(*src, format("{} -> {}", label, std::to_string(res.status)));
    const net::http::Headers out_headers = copy_end_to_end_headers(res.headers, {"content-length"});
    const bool keep = keep_alive && body_read;
    if (body_forbidden(method, res.status)) {
      const bool ok = co_await write_head(stream, res.status, out_headers, false, keep);
      co_return ok&& keep;
    }
    bool ok = co_await write_head(stream, res.status, out_headers, true, keep);
    if (ok) ok = co_await pass_body(stream, *res.body, *src);
    co_return ok&& keep;
  }

  // Inspected: the whole body, bounded, before anything goes upstream.
  std::string body;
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
  const std::optional<std::string> session = session_id(headers);
  const PromptScan scan = prompt_scan_kind(*src, normalized);
  if (scan == PromptScan::before_masking) {
    // What the model finds is in the vault before the masking job runs, so this very request
    // goes out with it masked.
    std::optional<model::localai::Outcome<model::localai::LearnReport>> scanned;
    try {
      std::optional<model::localai::Outcome<model::localai::LearnReport>> job =
          co_await asio::co_spawn(
              g->blocking,
              [src, &body]()
                  -> asio::awaitable<
                      std::optional<model::localai::Outcome<model::localai::LearnReport>>> {
                co_return scan_before_masking(*src, body);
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
  const bool background_scan = scan == PromptScan::background;

  std::optional<MaskedRequest> masked;
  bool job_failed = false;
  try {
    const std::uint64_t now = stores::activity::now_secs();
    std::optional<MaskedRequest> job = co_await asio::co_spawn(
        g->blocking,
        [src, &body, background_scan, now]() -> asio::awaitable<std::optional<MaskedRequest>> {
          co_return mask_request_body(*src, body, background_scan, now);
        },
        asio::use_awaitable);
    masked = std::move(job);
  } catch (const std::exception&) {
    job_failed = true;
  }
  if (job_failed) {
    co_await send_error(stream, 500, "api_error", "Mirq gateway: masking failed", keep_alive);
    co_return keep_alive;
  }
  if (!masked) {
    co_await send_error(stream, 503, "api_error", "Mirq gateway: privacy engine not available",
                        keep_alive);
    co_return keep_alive;
  }
  if (masked->not_json) {
    gateway::gateway_log(
        *src, format("request body is not JSON ({} at offset {}); not sent",
                     masked->not_json->message, std::to_string(masked->not_json->offset)));
    co_await send_error(stream, 400, "invalid_request_error",
                        "Mirq gateway: the request body is not valid JSON, so it was not sent.",
                        keep_alive);
    co_return keep_alive;
  }
  const std::string line = masked_line(label, *masked);
  if (!masked->summary.newKeys.empty()) wake_vault_writer(*src);
  if (masked->event && normalized == "/v1/messages") {
    record_masking(*src, session, normalized, *masked->event, masked->summary.newKeys,
                   masked->received_sha256);
  }
  dump_request(*src, masked->body);
  if (masked->scan_text) spawn_prompt_scan(g, std::move(*masked->scan_text), session);

  net::http::Request up;
  up.method = method;
  up.url = url;
  up.headers = upstream_headers(headers);
  discard(g->blocking, body);
  std::variant<net::http::Response, net::http::Error> result;
  if (masked->body.size() <= kWholeUpload) {
    up.body_kind = net::http::Request::Body::whole;
    up.body = std::move(masked->body);
    result = co_await g->client->send(std::move(up));
  } else {
    // A large body goes up in pieces, so that sending it never holds the run time for long.
    up.body_kind = net::http::Request::Body::streamed;
    up.body_size = masked->body.size();
    net::http::Started started = g->client->start(std::move(up));
    using namespace asio::experimental::awaitable_operators;
    auto both = co_await (feed_pieces(masked->body, *started.writer) &&
                          net::http::Client::response(started.transfer));
    result = std::move(std::get<1>(both));
  }
  discard(g->blocking, masked->body);
  if (auto* err = std::get_if<net::http::Error>(&result)) {
    const std::string chain = net::http::error_chain_text(*err);
    trace_line(*src, format("{} -> 502 ({})", line, chain));
    const std::string message =
        format("Mirq gateway could not reach {}: {}", gateway::upstream(*g), chain);
    co_await send_error(stream, 502, "api_error", message, keep_alive);
    co_return keep_alive;
  }
  net::http::Response res = std::move(std::get<net::http::Response>(result));
  trace_line(*src, format("{} -> {}", line, std::to_string(res.status)));
  const net::http::Headers out_headers = copy_end_to_end_headers(res.headers, {"content-length"});

  const bool rehydrate = normalized == "/v1/messages" && masked->vault_copy &&
                         !masked->vault_copy->entries.empty() && res.status >= 200 &&
                         res.status <= 299 && !is_content_encoded(res.headers);
  std::string ctype;
  if (const std::string* ct = find_header(res.headers, "content-type");
      ct && is_visible_ascii(*ct)) {
    ctype = mirq::ascii::lower(*ct);
  }
  if (rehydrate && ctype.starts_with("text/event-stream")) {
    bool ok = co_await write_head(stream, res.status, out_headers, true, keep_alive);
    if (ok) ok = co_await rehydrate_stream(stream, *res.body, *src, *masked->vault_copy, session);
    co_return ok&& keep_alive;
  }
  if (rehydrate && ctype.starts_with("application/json")) {
    auto collected = co_await collect(*res.body);
    if (auto* err = std::get_if<net::http::Error>(&collected)) {
      const std::string message =
          format("Mirq gateway: upstream response failed: {}", net::http::error_chain_text(*err));
      co_await send_error(stream, 502, "api_error", message, keep_alive);
      co_return keep_alive;
    }
    std::string reply = std::move(std::get<std::string>(collected));
    if (auto restored = rehydrate_json(*masked->vault_copy, reply)) {
      record_rehydration(*src, session, restored->second);
      reply = std::move(restored->first);
    }
    const bool ok = co_await send_whole(stream, res.status, out_headers, reply, keep_alive);
    co_return ok&& keep_alive;
  }
  if (body_forbidden(method, res.status)) {
    const bool ok = co_await write_head(stream, res.status, out_headers, false, keep_alive);
    co_return ok&& keep_alive;
  }
  bool ok = co_await write_head(stream, res.status, out_headers, true, keep_alive);
  if (ok) ok = co_await pass_body(stream, *res.body, *src);
  co_return ok&& keep_alive;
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
    tracked.idle();
  }
  tracked.leave();
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace mirq::gateway::proxy
