/*
 * Runs one chat exchange with a cloud or local model while keeping detected secrets masked, and
 * reports the provider's model list and status as JSON objects. The function send drives it: it
 * gets the API key or the local endpoint, switches the Chat's provider (which clears history on a
 * change), masks the dropped file, window line and question through the engine's vault in
 * prepare_query, and pushes the user turn. It then builds a system prompt and a provider-specific
 * body from a history snapshot and calls the matching ask. Finally it parses the reply into text
 * blocks and inserts the assistant turn, or removes the user turn again on failure. Chat keeps the
 * masked history behind its own mutex, with ids from a counter so turns can be found again after
 * other edits. Every touch of the vault happens under the vault's mutex, held only for that step.
 */
#include "desktop/model/chat.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/json/parse.hpp>

#include "core/ascii.hpp"
#include "core/json_read.hpp"
#include "json_text/json_write.hpp"
#include "core/localai.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"
#include "core/vault.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/model/localai.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/credstore.hpp"

namespace mirq::model::chat {
namespace json = boost::json;
using mirq::text::format;

// clang-format off
const std::string_view PERSONA =
    "You are Mirq, a friendly privacy guardian living at the top of the user's screen. You keep "
    "their secrets and personal data on their own machine \u2014 yet still help with absolutely "
    "anything: research, coding, finding places, recommendations, tasks and questions.";
// system_prompt gives this sentence only to the anthropic provider, the one whose request body
// carries the web_search tool.
const std::string_view WEB_SENTENCE = "You have web search access.";
// Used for OpenAI and Ollama, whose request bodies carry no tools.
const std::string_view NO_WEB_SENTENCE =
    "You have no web access; when a question needs current information, say so instead of "
    "guessing.";
// Appended after the web sentence with a single space between them, just as PERSONA and the web
// sentence are joined.
const std::string_view STYLE =
    "Answer in the user's language, thoroughly and completely in as much detail as needed "
    "\u2014 without Markdown formatting (no bold markers, headings or bullet dashes): plain text "
    "with line breaks.";

// model_list returns these as the anthropic model list without asking the network.
const std::string_view ANTHROPIC_MODELS[3] = {"claude-opus-5", "claude-sonnet-5",
                                              "claude-haiku-4-5"};
// Order matters: pick_model takes the first of these that the key's model list offers when the
// current model is not offered.
const std::string_view PREFERRED_OPENAI_MODELS[6] = {"gpt-5-mini", "gpt-4.1-mini", "gpt-4o-mini",
                                                     "gpt-5",      "gpt-4.1",      "gpt-4o"};

namespace {

// Any id containing one of these substrings is dropped even if its prefix is allowed; for example
// "gpt-4o-audio-preview" fails on "audio" and "gpt-5-pro" on "-pro".
constexpr std::string_view kExcludingWords[] = {
    "image", "realtime", "audio", "transcribe", "tts", "instruct", "embedding", "moderation",
    "search", "codex", "-pro", "deep-research", "computer-use",
};

// Lower-case and without the dot, because prepare_query lower-cases the extension and strips its
// leading dot before comparing.
constexpr std::string_view kPictureExtensions[] = {"jpg", "jpeg", "png", "gif", "webp",
                                                   "bmp", "heic", "tif", "tiff"};

// One row of the table that status_line searches to turn a code into "code phrase".
struct Phrase {
  unsigned status;
  std::string_view text;
};
// Searched linearly; a code missing from the table makes status_line print the bare number.
constexpr Phrase kReasonPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
    {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
    {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
    {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
    {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};
// clang-format on

std::string trimmed(std::string_view s) { return std::string(mirq::unicode::trim_white_space(s)); }

// Cuts at the offset utf8::advance_chars gives for n characters, not at n bytes, so error details
// and previews stay within a character count.
std::string first_chars(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, mirq::utf8::advance_chars(s, n)));
}

// Parses with a nesting limit of 10000; callers treat an empty result as an unreadable reply.
std::optional<json::value> parse_json(std::string_view text) {
  return mirq::json::parse_value(text, 10000);
}

// Why a text is not JSON, in the reader's words.
std::string json_error_text(std::string_view text) {
  // Parses the text again with the same depth limit as parse_json, only to read the reader's error
  // code for the message.
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 10000;
  (void)json::parse(text, ec, {}, options);
  // If this parse raised no error, the reason reported is that the text is not one JSON value.
  return ec ? ec.message() : "not one JSON value";
}

// Builds {"type": "text", "text": ...}, the only block shape that block_texts reads back.
json::object text_block(std::string text) {
  json::object b;
  b["type"] = "text";
  b["text"] = std::move(text);
  return b;
}

// The `text` strings of the text blocks.
std::vector<std::string_view> block_texts(const json::array& blocks) {
  // Returned views point into blocks, so the array must outlive the result.
  std::vector<std::string_view> out;
  // Non-object entries, blocks of any other type and text fields that are not strings are skipped
  // silently.
  for (const json::value& b : blocks) {
    const json::object* o = b.if_object();
    if (o == nullptr) continue;
    const json::value* type = o->if_contains("type");
    const json::value* text = o->if_contains("text");
    if (type == nullptr || !type->is_string() || type->get_string() != "text") continue;
    if (text == nullptr || !text->is_string()) continue;
    out.push_back(text->get_string());
  }
  return out;
}

// Walks a path where a step is a key on objects and a decimal index on arrays; for example
// {"choices", "0"} gives the first choice. It returns null as soon as a step is missing, out of
// range, or the current value is a scalar.
const json::value* at_pointer(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* cur = &v;
  for (std::string_view step : path) {
    if (const json::object* o = cur->if_object()) {
      cur = o->if_contains(step);
    } else if (const json::array* a = cur->if_array()) {
      std::size_t i = 0;
      for (char c : step) i = i * 10 + static_cast<std::size_t>(c - '0');
      cur = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      return nullptr;
    }
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// Builds a POST with a fixed connect timeout and a total timeout in seconds; callers add the
// headers and the cancel flag.
net::model_http::Request provider_request(std::string url, std::string_view body,
                                          unsigned seconds) {
  net::model_http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::string(body);
  req.connect_timeout = net::model_http::Duration(10000);
  req.total_timeout = std::chrono::seconds(seconds);
  return req;
}

// Redacts one piece of text under the vault mutex and merges its counts and keys into the caller's
// running summary, so a single summary covers the file, its name, the window line and the
// question.
std::string mask_piece(engine::Engine& engine, const mirq::detect::Detector& detector,
                       const mirq::mask::MaskContext& ctx, std::string_view text,
                       mirq::mask::MaskSummary& summary) {
  mirq::mask::MaskResult r;
  {
    std::lock_guard lock(engine.vault->mutex);
    r = mirq::mask::redact_text(detector, engine.vault->vault, text, ctx);
  }
  // The text is moved out first, because the summary part of r is moved into the merge on the next
  // line.
  std::string masked = std::move(r.text);
  mirq::mask::merge_summary(summary, std::move(static_cast<mirq::mask::MaskSummary&>(r)));
  return masked;
}

// Returned whenever a file can't be shown to sit inside the inbox folder, including when no inbox
// exists or it can't be resolved.
constexpr std::string_view kDropFirst =
    "Drop the file onto Mirq first, so it can be checked before it is sent.";

// Compares path components, not string prefixes, so "/in/box2/a" is not within "/in/box". Both
// paths should be canonical, as prepare_query passes them. A file equal to the folder also counts
// as within.
bool path_within(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto f = file.begin();
  for (auto it = folder.begin(); it != folder.end(); ++it, ++f) {
    // An empty component comes from a trailing separator, so "/in/box/" and "/in/box" test the
    // same.
    if (it->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *it) return false;
  }
  return true;
}

// Reads a required string field; on a missing or non-string field it fills error and returns an
// empty result.
std::optional<std::string> string_member(const json::object& o, std::string_view key,
                                         std::string& error) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) {
    error = "missing field `" + std::string(key) + "`";
    return std::nullopt;
  }
  if (!v->is_string()) {
    error = "invalid type for `" + std::string(key) + "`, expected a string";
    return std::nullopt;
  }
  return std::string(v->get_string());
}

}  // namespace

// ---- providers ----

std::string_view provider_text(ChatProvider p) { return stores::settings::to_string(p); }

// The return after the switch covers values outside the enum, so the function always returns a
// label.
std::string_view provider_label(ChatProvider p) {
  switch (p) {
    case ChatProvider::anthropic: return "Claude";
    case ChatProvider::openai: return "OpenAI";
    case ChatProvider::ollama: return "Ollama";
  }
  return "Ollama";
}

// Only Ollama gets a wording that says it runs locally; cloud providers use their label.
std::string_view provider_phrase(ChatProvider p) {
  return p == ChatProvider::ollama ? "Ollama on this PC" : provider_label(p);
}

// Used by model_for when the user's setting for that provider is blank.
std::string_view provider_default_model(ChatProvider p) {
  switch (p) {
    case ChatProvider::anthropic: return stores::settings::default_model();
    case ChatProvider::openai: return stores::settings::default_openai_model();
    case ChatProvider::ollama: return stores::settings::default_ollama_model();
  }
  return stores::settings::default_ollama_model();
}

// Cloud providers need an API key from the credential store; Ollama instead uses the endpoint from
// the policy's local AI config.
bool provider_is_cloud(ChatProvider p) { return p != ChatProvider::ollama; }

// Ollama gets an empty name; every caller in this file looks up credentials only for cloud
// providers.
std::string_view credential_name(ChatProvider p) {
  switch (p) {
    case ChatProvider::anthropic: return "anthropic-api-key";
    case ChatProvider::openai: return "openai-api-key";
    case ChatProvider::ollama: return "";
  }
  return "";
}

// Trims and lower-cases before comparing with provider_text, so " OpenAI " matches if settings
// spells it "openai".
std::optional<ChatProvider> parse_provider(std::string_view text) {
  const std::string t = mirq::ascii::lower(mirq::unicode::trim_white_space(text));
  for (ChatProvider p : {ChatProvider::anthropic, ChatProvider::openai, ChatProvider::ollama}) {
    if (t == provider_text(p)) return p;
  }
  return std::nullopt;
}

// The error quotes the text as given, untrimmed.
Result<ChatProvider> parse_provider_arg(std::string_view text) {
  if (auto p = parse_provider(text)) return *p;
  return Failed{"unknown chat provider " + std::string(text)};
}

// A blank or whitespace-only setting falls back to the provider's default model; otherwise the
// trimmed setting is used.
std::string model_for(const stores::settings::Settings& s, ChatProvider p) {
  const std::string& setting = p == ChatProvider::anthropic ? s.model
                               : p == ChatProvider::openai  ? s.openaiModel
                                                            : s.ollamaModel;
  std::string m = trimmed(setting);
  return m.empty() ? std::string(provider_default_model(p)) : m;
}

// Copies the policy's local AI config and replaces only the model, so probes use the configured
// endpoint with the chat's chosen model.
mirq::LocalAiConfig ollama_config(const engine::Engine& engine, std::string_view model) {
  mirq::LocalAiConfig c = engine.policy()->localAi;
  c.model = trimmed(model);
  return c;
}

// For example 404 gives "404 Not Found" and 299 gives just "299".
std::string status_line(unsigned status) {
  for (const Phrase& p : kReasonPhrases) {
    if (p.status == status) return std::to_string(status) + " " + std::string(p.text);
  }
  return std::to_string(status);
}

namespace openai {

// After trimming and lower-casing, the id must start with "gpt-" or "chatgpt-", or be "o" followed
// by a digit such as "o3-mini". It is then rejected if it contains any excluded word, so
// "o4-mini-deep-research" is dropped.
bool is_chat_model(std::string_view model) {
  const std::string id = mirq::ascii::lower(mirq::unicode::trim_white_space(model));
  if (id.empty()) return false;
  const bool allowed = id.starts_with("gpt-") || id.starts_with("chatgpt-") ||
                       (id.size() >= 2 && id[0] == 'o' && mirq::ascii::is_digit(id[1]));
  if (!allowed) return false;
  return std::none_of(std::begin(kExcludingWords), std::end(kExcludingWords),
                      [&](std::string_view w) { return mirq::text::contains(id, w); });
}

// Keeps ids exactly as the server sent them; only the check uses the lower-cased form. Entries
// without a string "id" are skipped.
std::vector<std::string> chat_model_ids(const json::array& data) {
  std::vector<std::string> out;
  for (const json::value& m : data) {
    const json::object* o = m.if_object();
    if (o == nullptr) continue;
    const json::value* id = o->if_contains("id");
    if (id == nullptr || !id->is_string()) continue;
    if (is_chat_model(id->get_string())) out.emplace_back(id->get_string());
  }
  return out;
}

// Keeps the current model if the list offers it, else the first preferred model offered, else the
// list's first id. It returns empty only when ids is empty.
std::string pick_model(const std::vector<std::string>& ids, std::string_view current) {
  if (mirq::text::in_list(current, ids)) return std::string(current);
  for (std::string_view preferred : PREFERRED_OPENAI_MODELS) {
    if (mirq::text::in_list(preferred, ids)) return std::string(preferred);
  }
  return ids.empty() ? std::string() : ids.front();
}

// Treats a null document, a missing field, a non-string and an empty string all as absent by
// returning an empty string.
std::string error_field(const json::value* doc, std::string_view field) {
  if (doc == nullptr) return {};
  const json::value* v = at_pointer(*doc, {"error", field});
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return {};
  return std::string(v->get_string());
}

// The detail is the JSON error.message, or the body's first 200 characters. A 401 ignores the
// detail. A 429 counts as out of credit only when error.code, or failing that error.type, is
// "insufficient_quota".
std::string status_error(unsigned status, std::string_view body) {
  const std::optional<json::value> doc = parse_json(body);
  const json::value* d = doc ? &*doc : nullptr;
  std::string detail = error_field(d, "message");
  if (detail.empty()) detail = first_chars(body, 200);
  if (status == 401) {
    return "OpenAI rejected the API key (401). Check or replace it in Settings \u2192 Chat.";
  }
  if (status == 429) {
    std::string code = error_field(d, "code");
    if (code.empty()) code = error_field(d, "type");
    if (code == "insufficient_quota") {
      return "OpenAI says this key has no credit left (429): " + detail;
    }
    // trimmed removes the trailing space when the detail is empty.
    return trimmed("OpenAI's rate limit was reached (429). Wait a moment and try again. " + detail);
  }
  // For example a 500 whose body has error.message "oops" gives "OpenAI API 500 Internal Server
  // Error: oops".
  return format("OpenAI API {}: {}", {status_line(status), detail});
}

// Only a timeout names the seconds waited; every other kind reports the failure's cause.
std::string transport_error(const net::model_http::Failure& failure, unsigned seconds) {
  if (failure.kind == net::model_http::FailureKind::timeout) {
    return format("OpenAI did not answer within {} seconds. Try again in a moment.",
                  {std::to_string(seconds)});
  }
  return format("Can't reach OpenAI. Check your internet connection. ({})", {failure.cause});
}

// The key is checked as a header value before any request, and a bad key is reported as a connect
// failure. The request waits 120 seconds in total, a non-2xx status is turned into status_error's
// message, and the body is decoded with utf8::lossy before parsing.
Result<json::value> ask(net::model_http::Transport& transport, std::string_view base_url,
                        std::string_view key, const json::object& body,
                        std::shared_ptr<const std::atomic<bool>> cancel) {
  if (auto bad = net::model_http::header_value_error(key)) {
    return Failed{transport_error({net::model_http::FailureKind::connect, *bad}, 120)};
  }
  net::model_http::Request req = provider_request(std::string(base_url) + "/chat/completions",
                                                  mirq::json::to_compact(body), 120);
  // The shared flag lets another thread cancel the request while perform is running.
  req.cancel = std::move(cancel);
  req.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  req.headers.emplace_back("content-type", "application/json");
  net::model_http::Result r = transport.perform(req);
  if (!r.reply) {
    // A setup failure means the HTTP client itself could not start, so it gets its own message
    // rather than a connection hint.
    if (r.failure.kind == net::model_http::FailureKind::setup) {
      return Failed{"Couldn't start the HTTP client (" + r.failure.cause + ")"};
    }
    return Failed{transport_error(r.failure, 120)};
  }
  const std::string text = mirq::utf8::lossy(r.reply->body);
  if (r.reply->status < 200 || r.reply->status > 299) {
    return Failed{status_error(r.reply->status, text)};
  }
  auto doc = parse_json(text);
  if (!doc) return Failed{"OpenAI sent an answer Mirq could not read."};
  return std::move(*doc);
}

}  // namespace openai

// ---- contexts ----

std::string_view doc_kind_name(DocKind k) {
  // The return after the switch covers values outside the enum.
  switch (k) {
    case DocKind::text: return "text";
    case DocKind::markdown: return "markdown";
    case DocKind::code: return "code";
    case DocKind::pdf: return "pdf";
  }
  return "text";
}

// Expects an object tagged by "kind": "file" needs string "name" and "path"; "window" needs string
// "app_name" and "title" plus an optional "url". A field error is returned as is, and any other
// kind fails naming the two accepted ones.
Result<ChatContext> parse_context(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return Failed{"invalid type, expected internally tagged enum ChatContext"};
  const json::value* kind = o->if_contains("kind");
  if (kind == nullptr) return Failed{"missing field `kind`"};
  if (!kind->is_string()) return Failed{"invalid type for `kind`, expected a string"};
  std::string error;
  ChatContext ctx;
  if (kind->get_string() == "file") {
    auto name = string_member(*o, "name", error);
    if (!name) return Failed{error};
    auto path = string_member(*o, "path", error);
    if (!path) return Failed{error};
    ctx.file = FileContext{std::move(*name), std::move(*path)};
    return ctx;
  }
  if (kind->get_string() == "window") {
    auto app_name = string_member(*o, "app_name", error);
    if (!app_name) return Failed{error};
    auto title = string_member(*o, "title", error);
    if (!title) return Failed{error};
    WindowContext w{std::move(*app_name), std::move(*title), std::nullopt};
    // A missing or null url leaves it empty; any other non-string fails.
    if (const json::value* url = o->if_contains("url"); url != nullptr && !url->is_null()) {
      if (!url->is_string()) return Failed{"invalid type for `url`, expected a string"};
      w.url = std::string(url->get_string());
    }
    ctx.window = std::move(w);
    return ctx;
  }
  return Failed{"unknown variant `" + std::string(kind->get_string()) +
                "`, expected `file` or `window`"};
}

// ---- conversation ----

Chat::Chat(ChatEnv e) : env(std::move(e)) {}

// History is cleared only when the provider actually changes, so turns built for one provider are
// never sent to another. After reset the provider is empty, so any provider counts as a change.
void Chat::switch_provider(ChatProvider p) {
  std::lock_guard lock(mutex_);
  if (provider_ != p) {
    history_.clear();
    provider_ = p;
  }
}

// send reads this before pushing the question; only the first turn carries the file or window
// context.
bool Chat::is_first_turn() const {
  std::lock_guard lock(mutex_);
  return history_.empty();
}

// Ids come from a counter that only grows, so remove_turn and insert_after find the same turn even
// after other turns were added or removed.
Chat::TurnId Chat::push_turn(json::value turn) {
  std::lock_guard lock(mutex_);
  const TurnId id = next_id_++;
  history_.push_back({id, std::move(turn)});
  return id;
}

// Returns false when the turn is already gone, for example after a reset or a provider switch
// while the request was running.
bool Chat::remove_turn(TurnId id) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(history_.begin(), history_.end(), [&](const Turn& t) { return t.id == id; });
  if (it == history_.end()) return false;
  history_.erase(it);
  return true;
}

// Inserts right after the given turn, so an answer follows its own question even if another
// question was pushed meanwhile; the new turn takes the next id.
bool Chat::insert_after(TurnId id, json::value turn) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(history_.begin(), history_.end(), [&](const Turn& t) { return t.id == id; });
  if (it == history_.end()) return false;
  history_.insert(it + 1, {next_id_++, std::move(turn)});
  return true;
}

// Copies the turns under the lock so callers can build requests without holding the mutex during
// network calls.
std::vector<json::value> Chat::history_snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<json::value> out;
  out.reserve(history_.size());
  for (const Turn& t : history_) out.push_back(t.turn);
  return out;
}

namespace {

// Rewrites placeholders in string values throughout arrays and objects; object keys are left
// alone, and a string is assigned only if renaming changed it.
void rename_in(json::value& v, const mirq::vault::KeyRenames& renames) {
  if (json::string* text = v.if_string()) {
    std::string renamed = mirq::vault::rename_placeholders(*text, renames);
    if (renamed != std::string_view(*text)) *text = renamed;
  } else if (json::array* items = v.if_array()) {
    for (json::value& item : *items) rename_in(item, renames);
  } else if (json::object* fields = v.if_object()) {
    for (auto& field : *fields) rename_in(field.value(), renames);
  }
}

}  // namespace

// Applies vault key renames to every stored turn, so later requests and the privacy note use the
// new placeholder names.
void Chat::rename_placeholders(const mirq::vault::KeyRenames& renames) {
  std::lock_guard lock(mutex_);
  for (Turn& t : history_) rename_in(t.turn, renames);
}

// Also forgets the provider, so the next switch_provider counts as a change.
void Chat::reset() {
  std::lock_guard lock(mutex_);
  history_.clear();
  provider_.reset();
}

std::optional<ChatProvider> Chat::provider() const {
  std::lock_guard lock(mutex_);
  return provider_;
}

// ---- preparing a question ----

Result<PreparedQuery> prepare_query(engine::Engine& engine, bool first_turn,
                                    std::string_view question,
                                    const std::optional<ChatContext>& context,
                                    const FileAccess& files) {
  // The detector pointer is held for the whole call, so every piece of one query is masked with
  // the same detectors.
  const engine::DetectorPtr detector = engine.detectors();
  // Every piece is masked under the "chat" context stamped with the current time in seconds.
  const mirq::mask::MaskContext ctx{"chat", stores::activity::now_secs()};
  PreparedQuery q;
  // Context is attached only on the first turn; later calls ignore any context passed.
  const ChatContext* used = first_turn && context ? &*context : nullptr;

  if (used != nullptr && used->file) {
    namespace fs = std::filesystem;
    const FileContext& file = *used->file;
    // With no inbox function, or no inbox, nothing dropped can be verified, so the user is asked
    // to drop the file onto Mirq.
    std::optional<std::string> inbox = files.inbox_dir ? files.inbox_dir() : std::nullopt;
    if (!inbox) return Failed{std::string(kDropFirst)};
    std::error_code ec;
    // canonical resolves links and ".." and fails for a path that doesn't exist, so a link inside
    // the inbox that points elsewhere fails path_within.
    const fs::path inbox_canon = fs::canonical(*inbox, ec);
    if (ec) return Failed{std::string(kDropFirst)};
    const fs::path canon = fs::canonical(file.path, ec);
    if (ec) return Failed{"Can't open the file: " + ec.message()};
    if (!path_within(canon, inbox_canon)) return Failed{std::string(kDropFirst)};
    // extension() keeps the dot, so "Scan.JPG" becomes ".JPG" and then "jpg" after the dot is
    // dropped and the text lower-cased.
    std::string ext = canon.extension().string();
    if (!ext.empty()) ext = mirq::ascii::lower(std::string_view(ext).substr(1));
    if (mirq::text::in_list(ext, kPictureExtensions)) {
      return Failed{
          "Mirq can't check pictures for secrets yet, so images aren't sent to the chat. Paste "
          "the text instead."};
    }
    if (!files.read) return Failed{"Can't open the file: no reader for dropped files"};
    DroppedRead read = files.read(canon.string());
    if (!read.document) return Failed{std::move(read.error)};
    const DroppedDocument& doc = *read.document;
    // A PDF is refused as soon as any warning starts with "No text layer", because only its text
    // could be checked.
    if (doc.kind == DocKind::pdf) {
      for (const std::string& w : doc.warnings) {
        if (w.starts_with("No text layer")) {
          return Failed{
              "This PDF has no text layer (a scan?). Mirq can't check pictures of text for "
              "secrets, so it isn't sent."};
        }
      }
    }
    // The limit counts Unicode scalar values, not bytes.
    if (mirq::utf8::scalar_count(doc.text) > kMaxFileChars) {
      return Failed{format(
          "{} is too long for the chat (limit {} characters of text). Sanitize it in Settings > "
          "Documents and paste what you need.",
          {doc.name, std::to_string(kMaxFileChars)})};
    }
    // The content is masked before the name, and both add to q.summary. The parts end up in the
    // order contents, file name, window line, question.
    std::string text = mask_piece(engine, *detector, ctx, doc.text, q.summary);
    std::string name = mask_piece(engine, *detector, ctx, file.name, q.summary);
    const std::string_view kind = doc_kind_name(doc.kind);
    q.parts.push_back(text_block("File contents (" + std::string(kind) + "):\n" + text));
    q.parts.push_back(text_block("File: " + name));
    // Preview and character count are taken from the masked text, so they show what was actually
    // sent.
    q.sentFile = SentFile{std::move(name), std::string(kind), first_chars(text, kPreviewChars),
                          mirq::utf8::scalar_count(text)};
  }
  if (used != nullptr && used->window) {
    const WindowContext& w = *used->window;
    std::string line = "Context \u2014 App: " + w.app_name + ", Window: " + w.title;
    if (w.url) line += ", URL: " + *w.url;
    // The window line is masked as a whole, so an app name, title or URL holding a secret is
    // replaced too.
    q.parts.push_back(text_block(mask_piece(engine, *detector, ctx, line, q.summary)));
  }
  q.sent = mask_piece(engine, *detector, ctx, question, q.summary);
  q.parts.push_back(text_block(q.sent));
  // The vault writer is notified only when something was masked in this query.
  if (q.summary.count > 0) engine.vault_writer->notify();
  {
    std::lock_guard lock(engine.vault->mutex);
    // Each masked key gets its vault label, looked up under the lock; a key with no entry gets an
    // empty label.
    for (const std::string& key : q.summary.keys) {
      const mirq::vault::Entry* e = mirq::vault::lookup_placeholder(engine.vault->vault, key);
      q.masked.push_back({key, e != nullptr ? e->label : std::string()});
    }
  }
  return q;
}

// ---- the exchange ----

std::string system_prompt(engine::Engine& engine, ChatProvider p,
                          const std::vector<json::value>& conversation) {
  // Persona, web sentence and style are joined by single spaces; the privacy note follows after a
  // blank line only when it is not empty.
  std::string prompt(PERSONA);
  prompt += ' ';
  prompt += p == ChatProvider::anthropic ? WEB_SENTENCE : NO_WEB_SENTENCE;
  prompt += ' ';
  prompt += STYLE;
  // Copies the whole history into one array, so placeholders from earlier questions and answers
  // are all explained in the note.
  json::array all(conversation.begin(), conversation.end());
  std::string note;
  {
    std::lock_guard lock(engine.vault->mutex);
    std::vector<std::string> keys;
    mirq::mask::placeholders_in_json(all, engine.vault->vault, keys);
    note = mirq::mask::privacy_note(engine.vault->vault, keys);
  }
  if (!note.empty()) {
    prompt += "\n\n";
    prompt += note;
  }
  return prompt;
}

// Flattens turns for OpenAI and Ollama: string content is kept, array content becomes its text
// blocks joined by a blank line, and a turn that is not an object becomes an empty user message.
json::array messages_json(const std::vector<json::value>& conversation) {
  json::array out;
  out.reserve(conversation.size());
  for (const json::value& turn : conversation) {
    std::string role = "user";
    std::string content;
    if (const json::object* o = turn.if_object()) {
      if (const json::value* r = o->if_contains("role"); r != nullptr && r->is_string()) {
        role = std::string(r->get_string());
      }
      if (const json::value* c = o->if_contains("content")) {
        if (c->is_string()) {
          content = std::string(c->get_string());
        } else if (c->is_array()) {
          content = mirq::text::join(block_texts(c->get_array()), "\n\n");
        }
      }
    }
    out.push_back(json::object{{"role", role}, {"content", content}});
  }
  return out;
}

// Anthropic keeps the content blocks and gets a top-level system prompt, 4096 max tokens and one
// web search tool capped at 5 uses. The others get the system prompt as the first message; OpenAI
// adds 8192 max completion tokens and Ollama adds keep_alive.
json::object provider_request_body(ChatProvider p, std::string_view model, std::string_view system,
                                   const std::vector<json::value>& conversation) {
  json::object body;
  body["model"] = model;
  if (p == ChatProvider::anthropic) {
    body["max_tokens"] = 4096;
    body["system"] = system;
    json::object tool;
    tool["type"] = "web_search_20260209";
    tool["name"] = "web_search";
    tool["max_uses"] = 5;
    body["tools"] = json::array{std::move(tool)};
    body["fallbacks"] = "default";
    body["messages"] = json::array(conversation.begin(), conversation.end());
    return body;
  }
  json::array messages;
  messages.push_back(json::object{{"role", "system"}, {"content", system}});
  for (json::value& m : messages_json(conversation)) messages.push_back(std::move(m));
  body["messages"] = std::move(messages);
  if (p == ChatProvider::openai) {
    body["max_completion_tokens"] = 8192;
  } else {
    body["keep_alive"] = model::localai::kKeepAlive;
  }
  return body;
}

// A missing key fails with a message naming the provider's label.
Result<std::string> api_key(stores::credstore::Store& store, ChatProvider p) {
  if (auto key = stores::credstore::credential_get(store, credential_name(p)))
    return std::move(*key);
  return Failed{format("{} API key missing. Add it in Settings \u2192 Chat.", {provider_label(p)})};
}

namespace anthropic {

// Waits 90 seconds in total and sends the key in x-api-key with fixed version and beta headers.
// The body is parsed before the status check, so an error reply can supply its message.
Result<json::value> ask(net::model_http::Transport& transport, std::string_view base_url,
                        std::string_view key, const json::object& body,
                        std::shared_ptr<const std::atomic<bool>> cancel) {
  if (auto bad = net::model_http::header_value_error(key)) return Failed{"Network error: " + *bad};
  net::model_http::Request req =
      provider_request(std::string(base_url) + "/v1/messages", mirq::json::to_compact(body), 90);
  req.cancel = std::move(cancel);
  req.headers.emplace_back("x-api-key", std::string(key));
  req.headers.emplace_back("anthropic-version", "2023-06-01");
  req.headers.emplace_back("anthropic-beta", "server-side-fallback-2026-07-01");
  req.headers.emplace_back("content-type", "application/json");
  net::model_http::Result r = transport.perform(req);
  if (!r.reply) {
    if (r.failure.kind == net::model_http::FailureKind::setup) {
      return Failed{"Couldn't start the HTTP client (" + r.failure.cause + ")"};
    }
    return Failed{"Network error: " + r.failure.cause};
  }
  const std::string text = mirq::utf8::lossy(r.reply->body);
  auto doc = parse_json(text);
  // Non-2xx replies report the status line with error.message when it is a string, else the body's
  // first 200 characters.
  if (r.reply->status < 200 || r.reply->status > 299) {
    // The error's message when it is a string, else the body's first 200 characters.
    const json::value* message = doc ? at_pointer(*doc, {"error", "message"}) : nullptr;
    const std::string detail = message != nullptr && message->is_string()
                                   ? std::string(message->get_string())
                                   : first_chars(text, 200);
    return Failed{format("Claude API {}: {}", {status_line(r.reply->status), detail})};
  }
  // A 2xx body that doesn't parse reports the JSON reader's own reason.
  if (!doc) return Failed{"Bad API response: " + json_error_text(text)};
  return std::move(*doc);
}

}  // namespace anthropic

namespace ollama {

// Delegates to ollama_chat with the chat timeout and rewrites a timeout, a "not found" and a "not
// reachable" into hints. Any other error uses its display text.
Result<json::value> ask(engine::localai_state::LocalAiState& state, std::string_view endpoint,
                        std::string_view model, json::object body) {
  model::localai::Outcome<json::value> reply = model::localai::ollama_chat(
      state, std::move(body), endpoint, model, model::localai::kChatRequestTimeout);
  if (reply) return std::move(*reply.value);
  const model::localai::ScanError& e = reply.error;
  if (e.kind == model::localai::ScanError::Kind::timeout) {
    return Failed{format("Ollama did not answer within {} seconds. A smaller model answers faster.",
                         {"180"})};
  }
  if (e.kind == model::localai::ScanError::Kind::unreachable) {
    // "not found" is read as the model missing, so the hint names the exact pull command for the
    // trimmed model.
    if (mirq::text::contains(e.text, "not found")) {
      const std::string m = trimmed(model);
      return Failed{format("The model {} is not installed in Ollama. Run: ollama pull {}", {m, m})};
    }
    if (mirq::text::contains(e.text, "not reachable")) {
      return Failed{e.text + ". Is Ollama running? Start it and try again."};
    }
  }
  return Failed{e.display()};
}

}  // namespace ollama

// Turns each provider's reply into an array of content blocks, or a failure carrying the
// provider's refusal or reason. Anthropic's content array is returned as is; answer_text later
// keeps only its text blocks.
Result<json::array> parse_reply(ChatProvider p, const json::value& reply) {
  switch (p) {
    case ChatProvider::anthropic: {
      const json::object* o = reply.if_object();
      if (o == nullptr) return Failed{"Unexpected API response."};
      const json::value* stop = o->if_contains("stop_reason");
      if (stop != nullptr && stop->is_string() && stop->get_string() == "refusal") {
        const json::value* why = at_pointer(reply, {"stop_details", "explanation"});
        if (why != nullptr && why->is_string()) return Failed{std::string(why->get_string())};
        return Failed{"Claude declined this one."};
      }
      const json::value* content = o->if_contains("content");
      if (content == nullptr || !content->is_array()) return Failed{"Unexpected API response."};
      return content->get_array();
    }
    case ChatProvider::openai: {
      // Only the first choice is read.
      const json::value* choice = at_pointer(reply, {"choices", "0"});
      if (choice == nullptr) return Failed{"Unexpected answer from OpenAI."};
      const json::value* refusal = at_pointer(*choice, {"message", "refusal"});
      // A refusal that is blank after trimming is ignored, and the content is tried next.
      if (refusal != nullptr && refusal->is_string()) {
        std::string r = trimmed(refusal->get_string());
        if (!r.empty()) return Failed{std::move(r)};
      }
      const json::value* content = at_pointer(*choice, {"message", "content"});
      if (content != nullptr && content->is_string()) {
        std::string c = trimmed(content->get_string());
        if (!c.empty()) return json::array{text_block(std::move(c))};
      }
      // With no usable content, finish_reason picks the message: content_filter and length have
      // their own wording, and anything else reports no text.
      const json::value* finish = at_pointer(*choice, {"finish_reason"});
      const std::string_view why =
          finish != nullptr && finish->is_string() ? std::string_view(finish->get_string()) : "";
      if (why == "content_filter") return Failed{"OpenAI's content filter withheld this answer."};
      if (why == "length") {
        return Failed{
            "OpenAI ran out of tokens before writing an answer. Try a shorter question or another "
            "model."};
      }
      return Failed{"No response text."};
    }
    case ChatProvider::ollama: {
      const json::value* c = at_pointer(reply, {"message", "content"});
      std::string_view content =
          c != nullptr && c->is_string() ? std::string_view(c->get_string()) : std::string_view();
      // Drops a leading think section through its closing tag, 8 characters long; for example
      // "<think>x</think> Hi" becomes "Hi" after trimming. Without a closing tag the content is
      // kept whole.
      if (content.size() >= 7 && content.starts_with("<think>")) {
        const std::size_t close = content.find("</think>");
        if (close != std::string_view::npos) content.remove_prefix(close + 8);
      }
      std::string text = trimmed(content);
      if (text.empty()) return Failed{"Ollama sent an empty answer."};
      return json::array{text_block(std::move(text))};
    }
  }
  // Reached only for a provider value outside the enum.
  return Failed{"Unexpected API response."};
}

// Joins text blocks with a single newline; other block types are ignored.
std::string answer_text(const json::array& blocks) {
  return trimmed(mirq::text::join(block_texts(blocks), "\n"));
}

// Puts the real values back in place of placeholders for display only; the stored assistant turn
// stays masked.
std::string rehydrate_answer(engine::Engine& engine, std::string_view text) {
  std::lock_guard lock(engine.vault->mutex);
  return mirq::mask::restore_text(engine.vault->vault, text).text;
}

Result<ChatAnswer> send(engine::Engine& engine, Chat& chat, ChatProvider provider,
                        std::string_view model, std::string_view question,
                        const std::optional<ChatContext>& context) {
  // A store set in the env overrides the system credential store.
  stores::credstore::Store& store =
      chat.env.store != nullptr ? *chat.env.store : stores::credstore::system_store();
  std::string key;
  std::string endpoint;
  if (provider_is_cloud(provider)) {
    // The key is fetched before switch_provider, so a missing key fails without clearing the
    // history.
    Result<std::string> k = api_key(store, provider);
    if (!k) return Failed{std::move(k.error)};
    key = std::move(*k.value);
  } else {
    endpoint = engine.policy()->localAi.endpoint;
  }
  chat.switch_provider(provider);

  const mirq::LocalAiConfig local = engine.policy()->localAi;
  // The local scan runs only when local AI is enabled with deep prompt scanning; it sees the
  // window title before the question, and its result is ignored.
  if (local.enabled && local.deepScanPrompts) {
    std::string text(question);
    if (context && context->window) text = context->window->title + "\n" + text;
    (void)model::localai::scan_and_learn(engine, text, false);
  }

  // Read before the question is pushed, so the first question of a conversation is the one that
  // carries context.
  const bool first = chat.is_first_turn();
  Result<PreparedQuery> prepared = prepare_query(engine, first, question, context, chat.env.files);
  if (!prepared) return Failed{std::move(prepared.error)};
  PreparedQuery& q = *prepared.value;

  // The question is stored before the request so the snapshot and system prompt include it; every
  // failure below removes it again, so a failed question leaves no turn behind.
  const Chat::TurnId turn =
      chat.push_turn(json::object{{"role", "user"}, {"content", json::array(q.parts)}});
  const std::vector<json::value> history = chat.history_snapshot();
  const std::string system = system_prompt(engine, provider, history);
  json::object body = provider_request_body(provider, model, system, history);

  // Every branch below replaces this empty failure.
  Result<json::value> reply = Failed{""};
  if (provider == ChatProvider::ollama) {
    reply = ollama::ask(*engine.local_ai, endpoint, model, std::move(body));
  } else if (!chat.env.transport) {
    reply = Failed{"Couldn't start the HTTP client (no HTTP client in this program)"};
  } else if (provider == ChatProvider::anthropic) {
    reply =
        anthropic::ask(*chat.env.transport, chat.env.anthropic_url, key, body, chat.env.stopping);
  } else {
    reply = openai::ask(*chat.env.transport, chat.env.openai_url, key, body, chat.env.stopping);
  }
  std::optional<json::array> blocks;
  std::string error;
  if (reply) {
    Result<json::array> parsed = parse_reply(provider, *reply.value);
    if (parsed) {
      blocks = std::move(parsed.value);
    } else {
      error = std::move(parsed.error);
    }
  } else {
    error = std::move(reply.error);
  }
  if (!blocks) {
    chat.remove_turn(turn);
    return Failed{std::move(error)};
  }
  const std::string answer = answer_text(*blocks);
  // An answer with no text is treated as a failure, so its question is removed too.
  if (answer.empty()) {
    chat.remove_turn(turn);
    return Failed{"No response text."};
  }
  // A reset or a change of provider meanwhile took the question away: the answer is still shown.
  (void)chat.insert_after(turn,
                          json::object{{"role", "assistant"}, {"content", std::move(*blocks)}});

  ChatAnswer out;
  // The answer shown is rehydrated, while masked, sent, sentFile and summary describe what left
  // the machine.
  out.text = rehydrate_answer(engine, answer);
  out.masked = std::move(q.masked);
  out.sent = std::move(q.sent);
  out.sentFile = std::move(q.sentFile);
  out.summary = std::move(q.summary);
  return out;
}

// sentFile is written as null when no file was sent, so the object's shape is always the same.
json::object send_reply_json(const ChatAnswer& a) {
  json::object o;
  o["text"] = a.text;
  json::array masked;
  for (const MaskedKey& m : a.masked) {
    masked.push_back(json::object{{"key", m.key}, {"label", m.label}});
  }
  o["masked"] = std::move(masked);
  o["sent"] = a.sent;
  if (a.sentFile) {
    json::object f;
    f["name"] = a.sentFile->name;
    f["kind"] = a.sentFile->kind;
    f["preview"] = a.sentFile->preview;
    f["chars"] = a.sentFile->chars;
    o["sentFile"] = std::move(f);
  } else {
    o["sentFile"] = nullptr;
  }
  return o;
}

// ---- status and model lists ----

json::object model_list(engine::Engine& engine, const ChatEnv& env, ChatProvider p,
                        const std::string& model) {
  // Every field is filled in first, so each early return has the same shape, with error null on
  // success.
  json::object out;
  out["provider"] = provider_text(p);
  out["models"] = json::array();
  out["selected"] = model;
  out["error"] = nullptr;
  // The Anthropic list is fixed and needs no key or network.
  if (p == ChatProvider::anthropic) {
    json::array models;
    for (std::string_view m : ANTHROPIC_MODELS) models.emplace_back(m);
    out["models"] = std::move(models);
    return out;
  }
  // The local model list is sorted, and an error is reported only when the endpoint was
  // unreachable.
  if (p == ChatProvider::ollama) {
    model::localai::LocalAiStatus st =
        model::localai::probe_status(*engine.local_ai, ollama_config(engine, model));
    std::sort(st.models.begin(), st.models.end());
    json::array models;
    for (const std::string& m : st.models) models.emplace_back(m);
    out["models"] = std::move(models);
    if (!st.reachable && st.error) out["error"] = *st.error;
    return out;
  }
  // The OpenAI list needs a stored key and a GET of /models with a 15-second total timeout.
  stores::credstore::Store& store =
      env.store != nullptr ? *env.store : stores::credstore::system_store();
  Result<std::string> key = api_key(store, p);
  if (!key) {
    out["error"] = key.error;
    return out;
  }
  if (!env.transport) {
    out["error"] = "Couldn't start the HTTP client (no HTTP client in this program)";
    return out;
  }
  if (auto bad = net::model_http::header_value_error(*key.value)) {
    out["error"] = openai::transport_error({net::model_http::FailureKind::connect, *bad}, 15);
    return out;
  }
  net::model_http::Request req;
  req.method = "GET";
  req.url = env.openai_url + "/models";
  req.connect_timeout = net::model_http::Duration(10000);
  req.total_timeout = std::chrono::seconds(15);
  req.headers.emplace_back("Authorization", "Bearer " + *key.value);
  req.cancel = env.stopping;
  net::model_http::Result r = env.transport->perform(req);
  if (!r.reply) {
    out["error"] = r.failure.kind == net::model_http::FailureKind::setup
                       ? "Couldn't start the HTTP client (" + r.failure.cause + ")"
                       : openai::transport_error(r.failure, 15);
    return out;
  }
  const std::string text = mirq::utf8::lossy(r.reply->body);
  if (r.reply->status < 200 || r.reply->status > 299) {
    out["error"] = openai::status_error(r.reply->status, text);
    return out;
  }
  auto doc = parse_json(text);
  if (!doc) {
    out["error"] = "OpenAI sent a model list Mirq could not read.";
    return out;
  }
  std::vector<std::string> ids;
  if (const json::value* data = at_pointer(*doc, {"data"}); data != nullptr && data->is_array()) {
    ids = openai::chat_model_ids(data->get_array());
  }
  // Sorted and de-duplicated, so pick_model's last fallback is the alphabetically first id.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) {
    out["error"] = "OpenAI lists no chat models for this key.";
    return out;
  }
  // The selected model may change here when the current one is not offered.
  out["selected"] = openai::pick_model(ids, model);
  json::array models;
  for (const std::string& m : ids) models.emplace_back(m);
  out["models"] = std::move(models);
  return out;
}

json::object chat_status(engine::Engine& engine, const ChatEnv& env, ChatProvider p,
                         const std::string& model) {
  // Fields that don't apply to the provider stay null, so the object's shape is always the same.
  json::object out;
  out["provider"] = provider_text(p);
  out["label"] = provider_label(p);
  out["model"] = model;
  out["cloud"] = provider_is_cloud(p);
  out["ready"] = false;
  for (const char* k : {"keyPresent", "endpoint", "reachable", "modelPresent", "error", "hint"}) {
    out[k] = nullptr;
  }
  // For cloud providers, ready means only that a key is stored; nothing is sent over the network.
  if (provider_is_cloud(p)) {
    stores::credstore::Store& store =
        env.store != nullptr ? *env.store : stores::credstore::system_store();
    const bool present = stores::credstore::credential_get(store, credential_name(p)).has_value();
    out["keyPresent"] = present;
    out["ready"] = present;
    if (!present) {
      out["error"] = format("No {} API key stored yet.", {provider_label(p)});
      out["hint"] = "Paste your key below and press Save key.";
    }
    return out;
  }
  const model::localai::LocalAiStatus st =
      model::localai::probe_status(*engine.local_ai, ollama_config(engine, model));
  out["endpoint"] = st.endpoint;
  out["reachable"] = st.reachable;
  out["modelPresent"] = st.modelPresent;
  out["error"] = st.error ? json::value(*st.error) : json::value(nullptr);
  out["hint"] = st.hint ? json::value(*st.hint) : json::value(nullptr);
  // Ollama is ready only when the endpoint is valid, it answered, and the chosen model is
  // installed.
  out["ready"] = st.endpointOk && st.reachable && st.modelPresent;
  return out;
}

}  // namespace mirq::model::chat
