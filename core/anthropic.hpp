// Messages API traffic: a request body's parsing and its masking walk with what it reports, and
// putting real values back into a complete reply or a streamed one (server-sent events) within an
// unmask scope.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/detect.hpp"
#include "core/mask.hpp"
#include "core/stream.hpp"
#include "core/vault.hpp"

namespace mirq::anthropic {

// Which parts of a reply get real values back; everything else keeps its placeholders.
struct UnmaskScope {
  std::vector<std::string> tools;  // tool_use names whose input is unmasked, compared exactly
  bool text = true;                // whether text blocks are unmasked
  bool operator==(const UnmaskScope&) const = default;
};

// The file-writing tools "Write", "Edit", "MultiEdit", "NotebookEdit", and text.
UnmaskScope default_unmask_scope();

// One open content block of a streamed reply.
struct BlockBuffer {
  struct Text {
    stream::UnmaskState stream;  // held-back tail and the keys put back in this block
  };
  struct ToolInput {
    std::string json;          // every partial_json fragment so far, concatenated
    std::uint64_t deltas = 0;  // fragments received
  };
  struct PassThrough {};
  std::variant<Text, ToolInput, PassThrough> state;
};

// The state of one streamed reply.
struct SseUnmasker {
  UnmaskScope scope = default_unmask_scope();
  std::string line;        // an incomplete upstream line, kept by the caller that splits lines
  std::string event_text;  // raw bytes of the current event, every line with its ending
  std::vector<std::string> data_lines;
  std::optional<std::string> event_name;
  std::map<std::uint64_t, BlockBuffer> blocks;  // open blocks by content-block index
  std::vector<std::string> keys;                // keys put back by block flushes, duplicates kept
  bool crlf = false;  // the last event with data ended its lines with "\r\n"
  bool named = true;  // the last event with data had an event field
};

// What one request's masking did: merged summaries, the attachments that were not scanned and
// the stored values replaced in the assistant's own turns.
struct RequestTally {
  mask::MaskSummary summary;
  std::uint64_t unscanned_attachments = 0;
  std::uint64_t known = 0;
};

// ---- request helpers (each changes the value in place and reports no error) ----

// redact_text on the string; the string and the tally change only when something was replaced.
void mask_string_value(const detect::Detector& detector, vault::Vault& vault,
                       boost::json::string& s, const mask::MaskContext& context,
                       mask::MaskSummary& tally);
// mask_string_value on the named member when the value is an object and that member a string.
void mask_string_field(const detect::Detector& detector, vault::Vault& vault,
                       boost::json::value& value, std::string_view name,
                       const mask::MaskContext& context, mask::MaskSummary& tally);
// Stored values only, for the assistant's own earlier turns; the number replaced.
std::size_t mask_known_in_string(const vault::Vault& vault, boost::json::string& s);
// The "type" member of an object when it is a string.
std::optional<std::string_view> block_type(const boost::json::value& value);
// An image or document block: base64 sources are counted as unscanned; a document's text source
// has its "data" masked; anything else is left alone.
void mask_document_block(const detect::Detector& detector, vault::Vault& vault,
                         boost::json::value& block, const mask::MaskContext& context,
                         RequestTally& tally);

// ---- requests ----

inline constexpr std::size_t kBodyJsonDepth = 512;
inline constexpr std::size_t kMaskedPromptChars = 4000;

struct ParseFailure {
  std::string message;
  std::size_t offset = 0;
};
// The body as JSON (depth limit 512); lone UTF-16 surrogate escapes become "\ufffd" first.
std::variant<boost::json::value, ParseFailure> parse_body(std::string_view body);
// Lone surrogate escapes (outside a valid high-low pair) replaced by \ufffd; other bytes kept.
std::string replace_lone_surrogates(std::string_view text);

// Masks a parsed body in place under the vault: system and user texts, documents and tool
// results through detection, the assistant's turns for stored values only, and in all of these
// the encoded and reversed forms of stored values (also of those stored by this walk); then the
// privacy note joins "system" when the vault knows a placeholder anywhere in system and messages.
void mask_messages(const detect::Detector& detector, vault::Vault& vault, boost::json::value& body,
                   const mask::MaskContext& context, RequestTally& tally);

// What the desktop records of a masking: the keys newly placed in the latest message (and the
// ones stored by this request), their labels, how many placeholders that made, and the latest
// message's words as masked.
struct MaskEvent {
  std::vector<std::string> keys;
  std::vector<std::string> labels;
  std::uint64_t count = 0;
  std::optional<std::string> masked_prompt;
};

struct MaskedRequest : RequestTally {
  std::optional<vault::Vault> vault_copy;  // the vault after masking, for the reply
  std::optional<MaskEvent> event;          // none when the request placed nothing new
  std::optional<std::string> scan_text;    // the user's latest words, when asked for
  std::string body;                        // the masked body, compact
};

// Runs the walk on the live vault while the caller's lock guards it, and returns the copy of the
// vault that goes with the masked body, taken under the same lock.
using VaultWalk = std::function<void(vault::Vault&)>;
using UnderVaultLock = std::function<vault::Vault(const VaultWalk& walk)>;

// The whole masking of one parsed body: the walk under the vault's lock, the masked body's text
// (the one time the body is written), and the event and the scan text read from the masked value
// and the vault copy.
MaskedRequest mask_request(boost::json::value body, const detect::Detector& detector,
                           const mask::MaskContext& context, const UnderVaultLock& under_lock,
                           bool want_scan_text);

// Each placeholder key in the last message before any trailing "system" ones (member names too)
// with its number of occurrences, in order of first occurrence.
std::vector<std::pair<std::string, std::uint64_t>> placeholder_counts(
    const boost::json::value& body);
// The message's words: its text, its text blocks other than system reminders and its tool
// results ("[tool result]\n" first), blank parts left out, parts apart by a blank line, cut after
// 4000 characters with "\n…"; none when nothing is left or the content has another shape.
std::optional<std::string> masked_prompt(const boost::json::value& message);
// The user's latest words: the text of the last message before any trailing "system" ones, when
// its role is "user"; text blocks other than system reminders joined by line feeds.
std::optional<std::string> last_user_text(const boost::json::value& body);

// ---- reply unmasking ----

// Restores text blocks and the input of tools in scope of a complete reply, in place; the keys
// put back, in order, duplicates kept.
std::vector<std::string> unmask_response_content(const vault::Vault& vault,
                                                 boost::json::value& reply,
                                                 const UnmaskScope& scope);

// Feeds one line (up to and including its line feed); appends what may go to the client now.
void unmask_sse_line(SseUnmasker& unmasker, const vault::Vault& vault, std::string_view line,
                     std::string& out);
// Between events (nothing of one fed yet): the whole events at the start of `bytes` that are
// plain text deltas, "event: content_block_delta", one data line and a blank line, ending their
// lines with "\n", which unmask_sse_line would pass on unchanged, appended to `out` as they are;
// the number of bytes taken. The state ends as those lines would have left it.
std::size_t pass_plain_deltas(SseUnmasker& unmasker, std::string_view bytes, std::string& out);
// Flushes every open block in ascending index order and leaves none open.
void finish_sse_stream(SseUnmasker& unmasker, const vault::Vault& vault,
                       std::string_view line_ending, bool named, std::string& out);
// Writes one rebuilt content_block_delta event.
void format_sse_delta(std::string& out, std::uint64_t index, const boost::json::object& delta,
                      std::string_view line_ending, bool named);

// Emits what a block still holds: the rest of a text, or a tool input as one fragment.
void flush_block(SseUnmasker& unmasker, const vault::Vault& vault, std::uint64_t index,
                 BlockBuffer&& buffer, std::string_view line_ending, bool named, std::string& out);
void emit_text_delta(std::string& out, std::uint64_t index, std::string_view text,
                     std::string_view line_ending, bool named);

}  // namespace mirq::anthropic
