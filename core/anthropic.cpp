/*
 * Masks secret values in request bodies bound for a messages API and puts them back in its
 * replies, both in whole JSON replies and in server-sent event streams. On the request side,
 * `parse_body` parses the body and `mask_request` runs `mask_messages` under the vault lock.
 * `mask_messages` masks encoded forms of stored values, then runs the detector over system and
 * non-assistant turns, masks only already-stored values in assistant turns, masks forms of any
 * newly stored values, and adds a privacy note. Placeholder counts of the last turn, taken before
 * and after masking, give the `MaskEvent`. On the reply side, `unmask_sse_line` gathers an event's
 * lines into `SseUnmasker` and dispatches at each blank line. Per-index `BlockBuffer`s opened by
 * `content_block_start` stream text through the unmasker, withhold tool input until its stop, and
 * are flushed at the block's stop or at any message-level event.
 */
#include "core/anthropic.hpp"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <iterator>
#include <new>
#include <utility>

#include "core/forms.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"

namespace mirq::anthropic {

namespace {

// Tool input nesting deeper than this is passed on as received.
constexpr std::size_t kToolInputMaxDepth = 128;
// Event payloads nest a few levels; this only bounds the parser's work on hostile input.
constexpr std::size_t kEventMaxDepth = 512;

// Null both when the member is absent and when it holds something other than a string, so callers
// treat a wrong type like a missing member.
const boost::json::string* string_member(const boost::json::object& object, std::string_view name) {
  const boost::json::value* v = object.if_contains(name);
  return v ? v->if_string() : nullptr;
}

const boost::json::object* object_member(const boost::json::object& object, std::string_view name) {
  const boost::json::value* v = object.if_contains(name);
  return v ? v->if_object() : nullptr;
}

// Accepts only a non-negative integer: an unsigned value or a signed one of at least zero. A
// negative index, a double such as 1.0, or a string gives none, and callers then pass the event on
// as received.
std::optional<std::uint64_t> index_member(const boost::json::object& object) {
  const boost::json::value* v = object.if_contains("index");
  if (!v) return std::nullopt;
  if (const auto* u = v->if_uint64()) return *u;
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Exact, case-sensitive match against the listed tool names.
bool in_scope(const UnmaskScope& scope, std::string_view tool) {
  return std::find(scope.tools.begin(), scope.tools.end(), tool) != scope.tools.end();
}

void append_keys(std::vector<std::string>& to, std::vector<std::string>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The blanks skipped between a string token and a possible following colon when deciding whether
// the string is a member name.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Rewrites the string values of a complete tool input in one pass, so member order, number forms
// and white space reach the client exactly as the model wrote them.
std::string restore_tool_input(const vault::Vault& vault, std::string_view json,
                               std::vector<std::string>& keys) {
  // With an empty vault nothing can be restored, and a text without "{{" holds no placeholder;
  // either way the input comes back as a copy.
  if (vault.entries.empty() || json.find("{{") == std::string_view::npos) return std::string(json);
  // Only well-formed JSON within the depth bound is rewritten, so the quote scan below can rely on
  // strings being properly closed and escaped.
  if (!json::parse_value(json, kToolInputMaxDepth)) return std::string(json);
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  const std::size_t n = json.size();
  // `copied` is the end of the part already moved to `out`; `out` stays empty until the first
  // replacement, and the tail is appended after the loop.
  while (i < n) {
    if (json[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t j = i + 1;
    while (j < n && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
    // `end` is one past the closing quote; the min only bounds a scan that reached the end of the
    // text.
    const std::size_t end = std::min(j + 1, n);
    i = end;
    const std::string_view token = json.substr(start, end - start);
    if (token.find("{{") == std::string_view::npos) continue;
    std::size_t k = end;
    while (k < n && is_json_space(json[k])) ++k;
    if (k < n && json[k] == ':') continue;  // a member name stays as it is
    // Decodes the quoted token with its escapes, so the restore sees the string's real characters.
    auto decoded = json::parse_value(token);
    if (!decoded || !decoded->is_string()) continue;
    mask::RestoreResult restored = mask::restore_text(vault, decoded->get_string());
    // A string whose placeholders the vault does not know keeps its original bytes and escapes.
    if (restored.keys.empty()) continue;
    // Copies the untouched stretch since the last replacement, writes the restored text re-escaped
    // as a JSON string, and moves `copied` past the old token. For example, `{"path":"{{K}}"}`
    // becomes `{"path":` followed by the escaped stored value and `}`.
    out.append(json.substr(copied, start - copied));
    json::write_string(out, restored.text);
    copied = end;
    append_keys(keys, std::move(restored.keys));
  }
  out.append(json.substr(copied));
  return out;
}

// Picks how the block's deltas are handled. A tool_use with an in-scope name withholds its input;
// a text block is streamed through the unmasker only when the scope covers text. Every other
// block, including an out-of-scope tool or one with no type, is a pass-through whose deltas
// `on_delta` forwards unchanged.
BlockBuffer open_block(const UnmaskScope& scope, const boost::json::object& event) {
  const boost::json::object* block = object_member(event, "content_block");
  const boost::json::string* type = block ? string_member(*block, "type") : nullptr;
  if (type && *type == "tool_use") {
    const boost::json::string* name = string_member(*block, "name");
    if (name && in_scope(scope, *name)) return BlockBuffer{BlockBuffer::ToolInput{}};
  } else if (type && *type == "text" && scope.text) {
    return BlockBuffer{BlockBuffer::Text{}};
  }
  return BlockBuffer{BlockBuffer::PassThrough{}};
}

// Takes the buffer at the index out of the map and flushes it, when one is open.
void close_block(SseUnmasker& unmasker, const vault::Vault& vault, std::uint64_t index,
                 std::string_view line_ending, bool named, std::string& out) {
  auto it = unmasker.blocks.find(index);
  if (it == unmasker.blocks.end()) return;
  // The buffer is taken out and erased before flushing, so the index is no longer open by the time
  // the caller forwards the stop event.
  BlockBuffer buffer = std::move(it->second);
  unmasker.blocks.erase(it);
  flush_block(unmasker, vault, index, std::move(buffer), line_ending, named, out);
}

// A content_block_delta at an index: appended as received, withheld, or rebuilt.
void on_delta(SseUnmasker& unmasker, const vault::Vault& vault, std::uint64_t index,
              const boost::json::object& event, const std::string& event_text,
              std::string_view line_ending, bool named, std::string& out) {
  auto it = unmasker.blocks.find(index);
  const boost::json::object* delta = object_member(event, "delta");
  const boost::json::string* delta_type = delta ? string_member(*delta, "type") : nullptr;
  // An index with no open buffer, or a delta without a string type, cannot be handled here and
  // goes out byte for byte.
  if (it == unmasker.blocks.end() || !delta_type) {
    out += event_text;
    return;
  }
  if (auto* tool = std::get_if<BlockBuffer::ToolInput>(&it->second.state)) {
    const boost::json::string* partial = string_member(*delta, "partial_json");
    // Input fragments are collected and the event itself is withheld; `deltas` tells `flush_block`
    // whether anything was withheld. Any other delta kind on a tool block is forwarded as
    // received.
    if (*delta_type == "input_json_delta" && partial) {
      tool->json.append(partial->data(), partial->size());
      tool->deltas += 1;
      return;
    }
    out += event_text;
    return;
  }
  auto* text = std::get_if<BlockBuffer::Text>(&it->second.state);
  if (!text || *delta_type != "text_delta") {
    out += event_text;
    return;
  }
  const boost::json::string* t = string_member(*delta, "text");
  const std::string_view chunk = t ? std::string_view(*t) : std::string_view();
  // A "{" is needed to begin a placeholder, so with nothing pending a chunk lacking one cannot
  // change.
  if (text->stream.pending.empty() && chunk.find('{') == std::string_view::npos) {
    out += event_text;  // nothing held and nothing that could start a placeholder
    return;
  }
  // `unmask_push` returns the text that can go out now and keeps in `pending` any tail that might
  // still become a placeholder.
  const std::string released = stream::unmask_push(text->stream, vault, chunk);
  // If the released text equals the chunk, the original event is reused byte for byte. If it is
  // empty, everything is held and nothing is sent. Otherwise a new text delta carrying the
  // released text is built.
  if (released == chunk) {
    out += event_text;
  } else if (!released.empty()) {
    emit_text_delta(out, index, released, line_ending, named);
  }
}

// The index of an event's data written the way the API writes a text delta,
// {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"…"}}, whose text
// holds neither "{" nor an escape that could stand for one; none for any other data. Such an
// event leaves a text block that holds nothing back as it came, whatever the text: without a "{"
// the data can hold no further object, so whether it parses or not, and whatever members repeat,
// the parser's reading would pass the event on unchanged too.
std::optional<std::uint64_t> plain_text_delta_index(std::string_view data) {
  constexpr std::string_view head = R"({"type":"content_block_delta","index":)";
  constexpr std::string_view middle = R"(,"delta":{"type":"text_delta","text":")";
  constexpr std::string_view tail = R"("}})";
  // Only data with exactly this head, this middle and this tail qualifies; any other member order,
  // spacing or extra member makes the event go through the full parse.
  if (!data.starts_with(head) || !data.ends_with(tail)) return std::nullopt;
  std::size_t i = head.size();
  const std::size_t digits = i;
  std::uint64_t index = 0;
  while (i < data.size() && data[i] >= '0' && data[i] <= '9') {
    // Refuses any index that could overflow on the next digit: below this bound, index times ten
    // plus nine still fits in 64 bits.
    if (index > (UINT64_MAX - 9) / 10) return std::nullopt;
    index = index * 10 + static_cast<std::uint64_t>(data[i] - '0');
    ++i;
  }
  // Rejects an index with no digits, and one with a leading zero followed by more digits such as
  // "01", which is not a JSON number.
  if (i == digits || (data[digits] == '0' && i - digits > 1)) return std::nullopt;
  if (data.substr(i, middle.size()) != middle) return std::nullopt;
  i += middle.size();
  // Guards against a middle that runs into the tail, which would otherwise make the text's length
  // wrap around.
  if (i > data.size() - tail.size()) return std::nullopt;
  const std::string_view text = data.substr(i, data.size() - tail.size() - i);
  if (text.find('{') != std::string_view::npos || text.find("\\u") != std::string_view::npos) {
    return std::nullopt;
  }
  return index;
}

// Whether an event of this one data line goes out as it came: a plain text delta at an index
// whose block holds nothing back, or where no block or one passed through is open. A tool's input
// is left to the parser: repeated members could make the event one of its fragments.
bool passes_unchanged(const SseUnmasker& unmasker, std::string_view data) {
  // Returns true for a plain delta whose index has no buffer, a pass-through buffer, or a text
  // buffer with nothing pending. It returns false for any tool-input buffer and for any data that
  // is not a plain delta.
  const std::optional<std::uint64_t> index = plain_text_delta_index(data);
  if (!index) return false;
  const auto it = unmasker.blocks.find(*index);
  if (it == unmasker.blocks.end()) return true;
  if (std::holds_alternative<BlockBuffer::ToolInput>(it->second.state)) return false;
  const BlockBuffer::Text* text = std::get_if<BlockBuffer::Text>(&it->second.state);
  return text == nullptr || text->stream.pending.empty();
}

// Handles one complete event. It either forwards `event_text` unchanged, withholds it, or writes
// rebuilt deltas, and it flushes buffers on stop and message-level events before forwarding them.
void dispatch_event(SseUnmasker& unmasker, const vault::Vault& vault, std::string& out) {
  // The event is read in place and its parts emptied at the end, which keeps their capacity for
  // the next event.
  struct Clear {
    SseUnmasker& u;
    // Runs on every return path, so the next event always starts with empty parts.
    ~Clear() {
      u.event_text.clear();
      u.event_name.reset();
      u.data_lines.clear();
    }
  } clear{unmasker};
  const std::string& event_text = unmasker.event_text;
  const std::vector<std::string>& data_lines = unmasker.data_lines;

  // A single CRLF anywhere in the event makes every event rebuilt from it use CRLF endings.
  const bool crlf = event_text.find("\r\n") != std::string::npos;
  const std::string_view line_ending = crlf ? "\r\n" : "\n";
  // An event with no data line, such as one holding only comments or an id, has nothing to
  // inspect.
  if (data_lines.empty()) {
    out += event_text;
    return;
  }
  const bool named = unmasker.event_name.has_value();
  // Remembered on the unmasker as the style of the latest dispatched event.
  unmasker.crlf = crlf;
  unmasker.named = named;

  // The fast path skips parsing for the common single-line plain text delta.
  if (data_lines.size() == 1 && passes_unchanged(unmasker, data_lines.front())) {
    out += event_text;
    return;
  }

  std::string joined;
  // Several data lines are joined with "\n", as SSE defines; a single line is parsed where it
  // lies, without a copy.
  if (data_lines.size() > 1) {
    for (std::size_t i = 0; i < data_lines.size(); ++i) {
      if (i) joined.push_back('\n');
      joined += data_lines[i];
    }
  }
  // Most events are small: their parsed form lives in this buffer, not on the heap.
  unsigned char storage[4096];
  // Parse allocations come from `storage` first and from the heap beyond it, and all are freed
  // when `resource` goes out of scope. `parsed` is declared after `resource`, so it is destroyed
  // first.
  boost::json::monotonic_resource resource(storage, sizeof storage);
  boost::json::parse_options options;
  options.max_depth = kEventMaxDepth;
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(
      data_lines.size() > 1 ? std::string_view(joined) : std::string_view(data_lines.front()), ec,
      &resource, options);
  // Data that fails to parse, or is not an object with a string "type", is forwarded as received.
  const boost::json::object* event = ec ? nullptr : parsed.if_object();
  const boost::json::string* type = event ? string_member(*event, "type") : nullptr;
  if (!type) {
    out += event_text;
    return;
  }
  const std::optional<std::uint64_t> index = index_member(*event);

  if (*type == "content_block_delta") {
    // A delta without a usable index is forwarded as received.
    if (index) {
      on_delta(unmasker, vault, *index, *event, event_text, line_ending, named, out);
    } else {
      out += event_text;
    }
    return;
  }
  if (*type == "content_block_start" && index) {
    // A block reopened without its stop replaces the open one, whose held text or withheld input
    // is dropped unsent; the keys it already put back reached the client and stay recorded.
    auto open = unmasker.blocks.find(*index);
    // Only a text buffer carries keys it has already restored; a tool buffer's withheld input has
    // restored nothing yet, so there is nothing to record from it.
    if (open != unmasker.blocks.end()) {
      if (auto* text = std::get_if<BlockBuffer::Text>(&open->second.state)) {
        append_keys(unmasker.keys, std::move(text->stream.keys));
      }
    }
    unmasker.blocks.insert_or_assign(*index, open_block(unmasker.scope, *event));
  } else if (*type == "content_block_stop" && index) {
    // The buffer is flushed before the stop event is forwarded below, so any restored remainder
    // reaches the client ahead of the stop.
    close_block(unmasker, vault, *index, line_ending, named, out);
  } else if (*type == "message_delta" || *type == "message_stop" || *type == "error") {
    // At a message-level event every open block is flushed, in index order, ahead of the event.
    finish_sse_stream(unmasker, vault, line_ending, named, out);
  }
  // Start, stop, message-level and any other typed events are themselves forwarded after the
  // flushing above.
  out += event_text;
}

}  // namespace

// Restores placeholders in the input of these four tools and in text blocks.
UnmaskScope default_unmask_scope() {
  return UnmaskScope{{"Write", "Edit", "MultiEdit", "NotebookEdit"}, true};
}

void mask_string_value(const detect::Detector& detector, vault::Vault& vault,
                       boost::json::string& s, const mask::MaskContext& context,
                       mask::MaskSummary& tally) {
  // The string is replaced only when at least one value was masked, and that result is merged into
  // the tally.
  mask::MaskResult result = mask::redact_text(detector, vault, s, context);
  if (result.count == 0) return;
  s = result.text;
  mask::merge_summary(tally, std::move(result));
}

void mask_string_field(const detect::Detector& detector, vault::Vault& vault,
                       boost::json::value& value, std::string_view name,
                       const mask::MaskContext& context, mask::MaskSummary& tally) {
  // Does nothing when the value is not an object or the member is missing or not a string.
  boost::json::object* object = value.if_object();
  if (!object) return;
  boost::json::value* member = object->if_contains(name);
  if (!member || !member->is_string()) return;
  mask_string_value(detector, vault, member->get_string(), context, tally);
}

// Returns how many stored values were re-masked in the string.
std::size_t mask_known_in_string(const vault::Vault& vault, boost::json::string& s) {
  std::size_t count = 0;
  mask::mask_known_string_in_place(s, vault, count);
  return count;
}

// The view points into the value's own string and stays valid only while that value is unchanged.
std::optional<std::string_view> block_type(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  const boost::json::string* type = object ? string_member(*object, "type") : nullptr;
  if (!type) return std::nullopt;
  return std::string_view(*type);
}

// A base64 source is counted as an unscanned attachment and left alone. A text source is masked
// only when the block's type is "document", so an image block with a text source is left as is.
void mask_document_block(const detect::Detector& detector, vault::Vault& vault,
                         boost::json::value& block, const mask::MaskContext& context,
                         RequestTally& tally) {
  boost::json::object* object = block.if_object();
  if (!object) return;
  boost::json::value* source = object->if_contains("source");
  if (!source || !source->is_object()) return;
  const boost::json::string* source_type = string_member(source->get_object(), "type");
  if (!source_type) return;
  if (*source_type == "base64") {
    tally.unscanned_attachments += 1;
  } else if (*source_type == "text" && block_type(block) == "document") {
    mask_string_field(detector, vault, *source, "data", context, tally.summary);
  }
}

// ---- requests ----

namespace {

// Unlike `is_json_space`, this also counts the vertical tab as a blank.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `write_some` stops at the end of the first complete value; leftover bytes become `extra_data`
// and `finish` completes the value. The failure carries the parser's message and how many bytes it
// used. Running out of memory reports offset zero, and `kBodyJsonDepth` bounds nesting.
std::variant<boost::json::value, ParseFailure> parse_once(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kBodyJsonDepth;
  boost::system::error_code ec;
  try {
    boost::json::stream_parser parser({}, options);
    const std::size_t used = parser.write_some(text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (!ec) parser.finish(ec);
    if (ec) return ParseFailure{ec.message(), used};
    return parser.release();
  } catch (const std::bad_alloc&) {
    return ParseFailure{"out of memory", 0};
  }
}

// Leading blanks are ignored; blocks found here are left out of the prompt and scan texts built
// below.
bool is_reminder(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text.starts_with("<system-reminder>");
}

// False for a non-object message and for a role that is missing or not a string.
bool has_role(const boost::json::value& message, std::string_view role) {
  const boost::json::object* m = message.if_object();
  const boost::json::value* r = m != nullptr ? m->if_contains("role") : nullptr;
  return r != nullptr && r->is_string() && r->get_string() == role;
}

// The last message before any trailing ones of role "system": Claude Code sends its context for
// the turn that way, after the user's words. What was masked in the latest turn is counted here,
// so a prompt that repeats a stored value is on record like one that adds a value.
const boost::json::value* last_turn_of(const boost::json::value& body) {
  if (!body.is_object()) return nullptr;
  const boost::json::value* messages = body.get_object().if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return nullptr;
  const boost::json::array& list = messages->get_array();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    // Returns the first message from the end whose role is not "system"; this may be a non-object.
    // If the array is empty or every message is a system one, there is none.
    if (!has_role(*it, "system")) return &*it;
  }
  return nullptr;
}

// Handles text, image, document and tool_result blocks. A tool_result's string content is masked
// directly; its array content is walked once more with tool_result disabled, so a result nested
// inside a result is left alone.
void mask_user_blocks(const detect::Detector& detector, vault::Vault& vault,
                      boost::json::array& blocks, const mask::MaskContext& context,
                      RequestTally& tally, bool allow_tool_result) {
  for (boost::json::value& block : blocks) {
    const auto type = block_type(block);
    if (!type) continue;
    if (*type == "text") {
      mask_string_field(detector, vault, block, "text", context, tally.summary);
    } else if (*type == "image" || *type == "document") {
      mask_document_block(detector, vault, block, context, tally);
    } else if (*type == "tool_result" && allow_tool_result) {
      // `block_type` returned a type, so `block` is an object here.
      boost::json::value* content = block.get_object().if_contains("content");
      if (content == nullptr) continue;
      if (content->is_string()) {
        mask_string_value(detector, vault, content->get_string(), context, tally.summary);
      } else if (content->is_array()) {
        mask_user_blocks(detector, vault, content->get_array(), context, tally, false);
      }
    }
  }
}

// The assistant's own turns hold values it was given back: stored ones are masked again, nothing
// is detected.
void mask_assistant_content(const vault::Vault& vault, boost::json::value& content,
                            RequestTally& tally) {
  if (content.is_string()) {
    tally.known += mask_known_in_string(vault, content.get_string());
    return;
  }
  if (!content.is_array()) return;
  for (boost::json::value& block : content.get_array()) {
    const auto type = block_type(block);
    if (!type) continue;
    if (*type == "tool_use") {
      if (boost::json::value* input = block.get_object().if_contains("input")) {
        std::size_t n = 0;
        mask::walk_json_strings(
            *input, [&](boost::json::string& s) { mask::mask_known_string_in_place(s, vault, n); });
        tally.known += n;
      }
    } else if (*type == "text") {
      if (boost::json::value* text = block.get_object().if_contains("text");
          text && text->is_string()) {
        tally.known += mask_known_in_string(vault, text->get_string());
      }
    }
  }
}

// Calls `user` or `assistant` on each string the masking walk masks, by the side it is on.
template <class User, class Assistant>
void for_each_masked_string(boost::json::object& root, User&& user, Assistant&& assistant) {
  auto text_of = [](boost::json::value& block) -> boost::json::string* {
    boost::json::value* t = block.get_object().if_contains("text");
    return t != nullptr ? t->if_string() : nullptr;
  };
  auto user_blocks = [&](boost::json::array& blocks, bool allow_tool_result, auto& self) -> void {
    for (boost::json::value& block : blocks) {
      const auto type = block_type(block);
      if (!type) continue;
      if (*type == "text") {
        if (boost::json::string* t = text_of(block)) user(*t);
      } else if (*type == "document") {
        boost::json::value* source = block.get_object().if_contains("source");
        if (source == nullptr || !source->is_object()) continue;
        boost::json::object& src = source->get_object();
        const boost::json::string* source_type = string_member(src, "type");
        boost::json::value* data = src.if_contains("data");
        if (source_type && *source_type == "text" && data && data->is_string()) {
          user(data->get_string());
        }
      } else if (*type == "tool_result" && allow_tool_result) {
        boost::json::value* content = block.get_object().if_contains("content");
        if (content == nullptr) continue;
        if (content->is_string()) {
          user(content->get_string());
        } else if (content->is_array()) {
          self(content->get_array(), false, self);
        }
      }
    }
  };
  if (boost::json::value* system = root.if_contains("system")) {
    if (system->is_string()) {
      user(system->get_string());
    } else if (system->is_array()) {
      for (boost::json::value& block : system->get_array()) {
        if (block_type(block) != std::optional<std::string_view>("text")) continue;
        if (boost::json::string* t = text_of(block)) user(*t);
      }
    }
  }
  boost::json::value* messages = root.if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return;
  for (boost::json::value& m : messages->get_array()) {
    if (!m.is_object()) continue;
    boost::json::value* content = m.get_object().if_contains("content");
    if (content == nullptr) continue;
    if (!has_role(m, "assistant")) {
      if (content->is_string()) {
        user(content->get_string());
      } else if (content->is_array()) {
        user_blocks(content->get_array(), true, user_blocks);
      }
    } else if (content->is_string()) {
      assistant(content->get_string());
    } else if (content->is_array()) {
      for (boost::json::value& block : content->get_array()) {
        const auto type = block_type(block);
        if (!type) continue;
        if (*type == "tool_use") {
          if (boost::json::value* input = block.get_object().if_contains("input")) {
            mask::walk_json_strings(*input, assistant);
          }
        } else if (*type == "text") {
          if (boost::json::string* t = text_of(block)) assistant(*t);
        }
      }
    }
  }
}

// A command's output can carry a stored value encoded or reversed (`base64`, `xxd -p`, `rev`):
// those forms become the value's placeholder too, on both sides. The user's side counts them as
// uses like the values themselves.
void mask_value_forms(vault::Vault& vault, boost::json::object& root,
                      const mask::MaskContext& context, RequestTally& tally) {
  if (vault.entries.empty()) return;
  // Returns the indices of the vault entries whose encoded forms were found and replaced in `s`;
  // empty when nothing matched.
  auto replace = [&vault](boost::json::string& s) -> std::vector<std::size_t> {
    std::optional<forms::FormMaskResult> r = forms::mask_forms(vault, s);
    if (!r) return {};
    s = r->text;
    return std::move(r->entries);
  };
  for_each_masked_string(
      root,
      [&](boost::json::string& s) {
        std::vector<std::size_t> entries = replace(s);
        if (entries.empty()) return;
        mask::MaskSummary found;
        found.count = entries.size();
        // Each reported entry has its use recorded. The summary's count is the number of reported
        // entries, while each key is listed once.
        for (std::size_t i : entries) {
          vault::Entry& entry = vault.entries[i];
          entry.hits += 1;
          entry.lastUsed = context.now;
          if (std::find(found.keys.begin(), found.keys.end(), entry.key) == found.keys.end()) {
            found.keys.push_back(entry.key);
          }
        }
        mask::merge_summary(tally.summary, std::move(found));
      },
      [&](boost::json::string& s) { tally.known += replace(s).size(); });
}

// The note, for every placeholder the vault knows anywhere in system and messages: a text block
// at the end of "system", which becomes a list of blocks when it was a text.
void add_privacy_note(const vault::Vault& vault, boost::json::object& root) {
  // Collects the placeholders present in "system" and "messages" after masking; when the vault
  // yields no note for them, the body is not changed.
  std::vector<std::string> keys;
  if (const boost::json::value* system = root.if_contains("system")) {
    mask::placeholders_in_json(*system, vault, keys);
  }
  if (const boost::json::value* messages = root.if_contains("messages")) {
    mask::placeholders_in_json(*messages, vault, keys);
  }
  const std::string note = mask::privacy_note(vault, keys);
  if (note.empty()) return;
  boost::json::object block;
  block["type"] = "text";
  block["text"] = note;
  boost::json::value* system = root.if_contains("system");
  // A non-empty string system becomes two text blocks: the original text, then the note. An
  // existing array gets the note appended. An empty string, a missing system or any other type is
  // replaced by a one-block array.
  if (system != nullptr && system->is_string() && !system->get_string().empty()) {
    boost::json::array list;
    boost::json::object first;
    first["type"] = "text";
    first["text"] = system->get_string();
    list.push_back(std::move(first));
    list.push_back(std::move(block));
    *system = std::move(list);
  } else if (system != nullptr && system->is_array()) {
    system->get_array().push_back(std::move(block));
  } else {
    root["system"] = boost::json::array{std::move(block)};
  }
}

using PlaceholderCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// Tallies each placeholder span by key, with a linear search over the keys seen so far.
void count_in_text(std::string_view text, PlaceholderCounts& counts) {
  for (const auto& span : mask::placeholder_spans(text)) {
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
}

// Every member name and string in document order: the placeholders of the value's JSON text,
// which only strings can hold and which escaping never makes or breaks (a key is made of A-Z,
// 0-9, "_" and blanks), without writing that text. An explicit stack, as the other walks of values
// have.
void count_in_value(const boost::json::value& value, PlaceholderCounts& counts) {
  struct Item {
    std::string_view name;  // the member name before the value, or empty
    const boost::json::value* value;
  };
  // Children are pushed in reverse so they pop in document order; each member name is counted
  // along with its value.
  std::vector<Item> stack{{{}, &value}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    count_in_text(item.name, counts);
    if (const boost::json::string* string = item.value->if_string()) {
      count_in_text(*string, counts);
    } else if (const boost::json::array* array = item.value->if_array()) {
      for (auto it = array->rbegin(); it != array->rend(); ++it) stack.push_back({{}, &*it});
    } else if (const boost::json::object* object = item.value->if_object()) {
      for (auto it = object->end(); it != object->begin();) {
        --it;
        stack.push_back({it->key(), &it->value()});
      }
    }
  }
}

// The keys the masking placed in the latest message or stored, with their labels from the copy;
// none when it placed nothing new.
std::optional<MaskEvent> masking_event(const boost::json::value& body,
                                       const PlaceholderCounts& before, const vault::Vault& copy,
                                       const mask::MaskSummary& summary) {
  MaskEvent event;
  for (const auto& [key, n] : placeholder_counts(body)) {
    std::uint64_t had = 0;
    for (const auto& [k, m] : before) {
      if (k == key) had = m;
    }
    if (n > had && vault::lookup_placeholder(copy, key) != nullptr) {
      event.keys.push_back(key);
      event.count += n - had;
    }
  }
  for (const std::string& key : summary.newKeys) {
    if (std::find(event.keys.begin(), event.keys.end(), key) != event.keys.end()) continue;
    event.keys.push_back(key);
    event.count += 1;
  }
  if (event.count == 0) return std::nullopt;
  for (const std::string& key : event.keys) {
    const vault::Entry* e = vault::lookup_placeholder(copy, key);
    event.labels.push_back(e != nullptr ? e->label : std::string());
  }
  if (const boost::json::value* last = last_turn_of(body)) {
    event.masked_prompt = masked_prompt(*last);
  }
  return event;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
  // Needs all six bytes present and four hex digits; anything else gives -1 and is treated as an
  // ordinary escape.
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
    // A backslash that is the last byte is copied as is.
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

// Only a failed parse is retried, and only when the body has an escape and the rewrite changed it.
// If the retry also fails, the first failure is returned, so its message and offset describe the
// body as received.
std::variant<boost::json::value, ParseFailure> parse_body(std::string_view body) {
  auto first = parse_once(body);
  if (std::holds_alternative<boost::json::value>(first)) return first;
  // A JavaScript string cut inside an emoji leaves a lone surrogate, which the parser refuses.
  if (body.find("\\u") == std::string_view::npos && body.find("\\U") == std::string_view::npos) {
    return first;
  }
  const std::string fixed = replace_lone_surrogates(body);
  if (fixed == body) return first;
  auto second = parse_once(fixed);
  if (std::holds_alternative<boost::json::value>(second)) return second;
  return first;
}

void mask_messages(const detect::Detector& detector, vault::Vault& vault, boost::json::value& body,
                   const mask::MaskContext& context, RequestTally& tally) {
  if (!body.is_object()) return;
  boost::json::object& root = body.get_object();
  // Forms of the values already stored go first: the detector would take "password=" and the
  // hexadecimal of a stored key for a new password of its own.
  const std::size_t stored = vault.entries.size();
  mask_value_forms(vault, root, context, tally);
  if (boost::json::value* system = root.if_contains("system")) {
    if (system->is_string()) {
      mask_string_value(detector, vault, system->get_string(), context, tally.summary);
    } else if (system->is_array()) {
      for (boost::json::value& block : system->get_array()) {
        if (block_type(block) == std::optional<std::string_view>("text")) {
          mask_string_field(detector, vault, block, "text", context, tally.summary);
        }
      }
    }
  }
  if (boost::json::value* messages = root.if_contains("messages");
      messages && messages->is_array()) {
    for (boost::json::value& m : messages->get_array()) {
      if (!m.is_object()) continue;
      boost::json::object& message = m.get_object();
      boost::json::value* content = message.if_contains("content");
      if (content == nullptr) continue;
      if (has_role(m, "assistant")) {
        mask_assistant_content(vault, *content, tally);
      } else if (content->is_string()) {
        mask_string_value(detector, vault, content->get_string(), context, tally.summary);
      } else if (content->is_array()) {
        mask_user_blocks(detector, vault, content->get_array(), context, tally, true);
      }
    }
  }
  // Then those of the values this request stored.
  if (vault.entries.size() != stored) mask_value_forms(vault, root, context, tally);
  add_privacy_note(vault, root);
}

// `out` serves as the tally while masking runs under the lock, and the vault copy returned by
// `under_lock` is used afterwards without the lock. `before` is taken from the unmasked body, so
// only placeholders the masking added count toward the event.
MaskedRequest mask_request(boost::json::value body, const detect::Detector& detector,
                           const mask::MaskContext& context, const UnderVaultLock& under_lock,
                           bool want_scan_text) {
  MaskedRequest out;
  const PlaceholderCounts before = placeholder_counts(body);
  out.vault_copy =
      under_lock([&](vault::Vault& vault) { mask_messages(detector, vault, body, context, out); });
  // Serialized after the note was added, so the body sent carries it.
  out.body = json::to_compact(body);
  out.event = masking_event(body, before, *out.vault_copy, out.summary);
  if (want_scan_text) out.scan_text = last_user_text(body);
  return out;
}

// Counts placeholders only in the last non-system turn, including those in member names.
std::vector<std::pair<std::string, std::uint64_t>> placeholder_counts(
    const boost::json::value& body) {
  PlaceholderCounts counts;
  if (const boost::json::value* last = last_turn_of(body)) count_in_value(*last, counts);
  return counts;
}

// Builds a readable prompt from string content or from text and tool_result blocks. Reminder text
// blocks are left out, but tool results are kept whole. Blank parts are dropped and the rest are
// joined with blank lines; the result is none when nothing but blanks remains.
std::optional<std::string> masked_prompt(const boost::json::value& message) {
  if (!message.is_object()) return std::nullopt;
  const boost::json::value* content = message.get_object().if_contains("content");
  if (content == nullptr) return std::nullopt;
  std::vector<std::string> parts;
  if (content->is_string()) {
    parts.emplace_back(content->get_string());
  } else if (content->is_array()) {
    for (const boost::json::value& block : content->get_array()) {
      const auto type = block_type(block);
      if (!type) continue;
      const boost::json::object& b = block.get_object();
      if (*type == "tool_result") {
        const boost::json::value* c = b.if_contains("content");
        if (c == nullptr) continue;
        if (c->is_string()) {
          parts.push_back(text::format("[tool result]\n{}", {std::string_view(c->get_string())}));
        } else if (c->is_array()) {
          std::string joined;
          bool first = true;
          for (const boost::json::value& e : c->get_array()) {
            if (!e.is_object()) continue;
            const boost::json::value* t = e.get_object().if_contains("text");
            if (t == nullptr || !t->is_string()) continue;
            if (!first) joined += '\n';
            joined += t->get_string();
            first = false;
          }
          parts.push_back(text::format("[tool result]\n{}", {joined}));
        }
      } else if (*type == "text") {
        const boost::json::value* t = b.if_contains("text");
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
    if (trim_blanks(p).empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += p;
  }
  if (trim_blanks(joined).empty()) return std::nullopt;
  // Characters are Unicode scalar values: count lead bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) do not start a character.
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    // Reaching the next lead byte once the limit is counted cuts the text there, so a multibyte
    // character is never split, and an ellipsis line is added.
    if (chars == kMaskedPromptChars) {
      joined.resize(i);
      joined += "\n\u2026";
      return joined;
    }
    ++chars;
  }
  return joined;
}

// Only a last turn with role "user" qualifies. Its non-reminder text blocks are joined with single
// newlines, tool results are ignored, and the result is none when only blanks remain.
std::optional<std::string> last_user_text(const boost::json::value& body) {
  const boost::json::value* last = last_turn_of(body);
  if (last == nullptr || !has_role(*last, "user")) return std::nullopt;
  const boost::json::value* content = last->get_object().if_contains("content");
  if (content == nullptr) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get_string();
  } else if (content->is_array()) {
    bool first = true;
    for (const boost::json::value& block : content->get_array()) {
      if (block_type(block) != std::optional<std::string_view>("text")) continue;
      const boost::json::value* t = block.get_object().if_contains("text");
      if (t == nullptr || !t->is_string() || is_reminder(t->get_string())) continue;
      if (!first) text += '\n';
      text += t->get_string();
      first = false;
    }
  } else {
    return std::nullopt;
  }
  if (trim_blanks(text).empty()) return std::nullopt;
  return text;
}

// Restores placeholders in place in in-scope tool inputs and, when the scope allows, in text
// blocks, returning the keys restored; a reply without a content array gives none.
std::vector<std::string> unmask_response_content(const vault::Vault& vault,
                                                 boost::json::value& reply,
                                                 const UnmaskScope& scope) {
  std::vector<std::string> keys;
  boost::json::object* object = reply.if_object();
  boost::json::value* content = object ? object->if_contains("content") : nullptr;
  if (!content || !content->is_array()) return keys;
  for (boost::json::value& element : content->get_array()) {
    const std::optional<std::string_view> type = block_type(element);
    if (!type) continue;
    boost::json::object& block = element.get_object();
    if (*type == "tool_use") {
      const boost::json::string* name = string_member(block, "name");
      boost::json::value* input = block.if_contains("input");
      if (!name || !in_scope(scope, *name) || !input) continue;
      mask::walk_json_strings(
          *input, [&](boost::json::string& s) { mask::restore_string_in_place(s, vault, keys); });
    } else if (*type == "text" && scope.text) {
      boost::json::value* text = block.if_contains("text");
      if (!text || !text->is_string()) continue;
      mask::restore_string_in_place(text->get_string(), vault, keys);
    }
  }
  return keys;
}

void unmask_sse_line(SseUnmasker& unmasker, const vault::Vault& vault, std::string_view line,
                     std::string& out) {
  // Every line, with its terminator, is kept in `event_text`, so an unchanged event is forwarded
  // exactly as it arrived.
  unmasker.event_text.append(line);
  std::string_view content = line;
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  // A blank line ends the event and dispatches it.
  if (content.empty()) {
    dispatch_event(unmasker, vault, out);
    return;
  }
  if (content.front() == ':') return;  // a comment
  std::string_view field = content;
  std::string_view value;
  // A line without a colon is all field name with an empty value; a single space after the colon
  // is dropped.
  if (const std::size_t colon = content.find(':'); colon != std::string_view::npos) {
    field = content.substr(0, colon);
    value = content.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "event" && field != "data") return;  // id, retry and others stay in event_text
  // Invalid UTF-8 is replaced lossily in the copies used for parsing, while `event_text` keeps the
  // raw bytes.
  const bool valid = utf8::is_valid(value);
  if (field == "event") {
    unmasker.event_name = valid ? std::string(value) : utf8::lossy(value);
  } else if (valid) {
    unmasker.data_lines.emplace_back(value);
  } else {
    unmasker.data_lines.push_back(utf8::lossy(value));
  }
}

// Forwards a run of events that are exactly "event: content_block_delta", one LF-ended data line
// and a blank line, as long as each passes unchanged. It stops at the first other event, or at one
// not fully present in `bytes`, and returns the bytes consumed so the rest can go through
// `unmask_sse_line`.
std::size_t pass_plain_deltas(SseUnmasker& unmasker, std::string_view bytes, std::string& out) {
  constexpr std::string_view head = "event: content_block_delta\ndata: ";
  std::size_t at = 0;
  while (bytes.size() - at > head.size() && bytes.substr(at, head.size()) == head) {
    const std::size_t data = at + head.size();
    const std::size_t nl = bytes.find('\n', data);
    if (nl == std::string_view::npos || nl + 1 >= bytes.size() || bytes[nl + 1] != '\n') break;
    if (!passes_unchanged(unmasker, bytes.substr(data, nl - data))) break;
    at = nl + 2;
  }
  if (at > 0) {
    out.append(bytes.substr(0, at));
    // As the last of those events' dispatch set them.
    unmasker.crlf = false;
    unmasker.named = true;
  }
  return at;
}

void finish_sse_stream(SseUnmasker& unmasker, const vault::Vault& vault,
                       std::string_view line_ending, bool named, std::string& out) {
  // The map is moved out first so `flush_block` can add keys to the unmasker while the blocks are
  // walked in ascending index order; the clear leaves the moved-from map certainly empty.
  std::map<std::uint64_t, BlockBuffer> blocks = std::move(unmasker.blocks);
  unmasker.blocks.clear();
  for (auto& [index, buffer] : blocks) {
    flush_block(unmasker, vault, index, std::move(buffer), line_ending, named, out);
  }
}

// Rebuilds a delta event. The value field is "text" for a text delta and "partial_json" for any
// other type, and it is written as null when absent.
void format_sse_delta(std::string& out, std::uint64_t index, const boost::json::object& delta,
                      std::string_view line_ending, bool named) {
  if (named) out.append("event: content_block_delta").append(line_ending);
  const boost::json::string* type = string_member(delta, "type");
  const std::string_view type_text = type ? std::string_view(*type) : std::string_view();
  const std::string_view field = type_text == "text_delta" ? "text" : "partial_json";
  out.append("data: {\"type\":\"content_block_delta\",\"index\":");
  out.append(std::to_string(index));
  out.append(",\"delta\":{\"type\":\"");
  json::escape_inner(out, type_text);
  out.append("\",\"").append(field).append("\":");
  if (const boost::json::value* v = delta.if_contains(field)) {
    json::write_compact(out, *v);
  } else {
    out.append("null");
  }
  out.append("}}").append(line_ending).append(line_ending);
}

void flush_block(SseUnmasker& unmasker, const vault::Vault& vault, std::uint64_t index,
                 BlockBuffer&& buffer, std::string_view line_ending, bool named, std::string& out) {
  // A tool block that withheld no fragment emits nothing. Otherwise its fragments go out as one
  // input_json_delta carrying the whole restored input.
  if (auto* tool = std::get_if<BlockBuffer::ToolInput>(&buffer.state)) {
    if (tool->deltas == 0) return;
    boost::json::object delta;
    delta["type"] = "input_json_delta";
    delta["partial_json"] = restore_tool_input(vault, tool->json, unmasker.keys);
    format_sse_delta(out, index, delta, line_ending, named);
  } else if (auto* text = std::get_if<BlockBuffer::Text>(&buffer.state)) {
    // The held tail is restored as it stands, since no more text will follow. All keys this block
    // restored move to the unmasker, and a delta is sent only when text remains. A pass-through
    // buffer needs no flush.
    mask::RestoreResult rest = mask::restore_text(vault, text->stream.pending);
    text->stream.pending.clear();
    append_keys(text->stream.keys, std::move(rest.keys));
    append_keys(unmasker.keys, std::move(text->stream.keys));
    if (!rest.text.empty()) emit_text_delta(out, index, rest.text, line_ending, named);
  }
}

void emit_text_delta(std::string& out, std::uint64_t index, std::string_view text,
                     std::string_view line_ending, bool named) {
  // What format_sse_delta writes for a text delta, without building the object.
  if (named) out.append("event: content_block_delta").append(line_ending);
  out.append("data: {\"type\":\"content_block_delta\",\"index\":");
  out.append(std::to_string(index));
  out.append(",\"delta\":{\"type\":\"text_delta\",\"text\":");
  json::write_string(out, text);
  out.append("}}").append(line_ending).append(line_ending);
}

}  // namespace mirq::anthropic
