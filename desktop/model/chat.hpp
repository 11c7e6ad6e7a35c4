// Threads: chat_send, chat_models and chat_status run as command tasks, several at once;
// chat_reset on the host's main thread. The conversation's mutex is held only to switch the
// provider, test for the first turn, add, copy, remove or reset turns; never across the prompt
// scan or an exchange, and never together with the vault mutex or the settings lock.
//
// The chat: masked questions to Anthropic, OpenAI or the local Ollama model, about a dropped file
// or the window the user worked in, with the answer's placeholders put back; the conversation
// kept in memory; and the providers' status and model lists for the pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/mask.hpp"
#include "core/policy.hpp"
#include "core/vault.hpp"
#include "desktop/engine/outcome.hpp"
#include "desktop/net/model_http.hpp"
#include "desktop/stores/settings.hpp"

namespace mirq::engine {
class Engine;
}
namespace mirq::stores::credstore {
class Store;
}
namespace mirq::engine::localai_state {
struct LocalAiState;
}

namespace mirq::model::chat {

using stores::settings::ChatProvider;

inline constexpr std::string_view kAnthropicUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiUrl = "https://api.openai.com/v1";

// A value, or the sentence for the user that stands in its place (handed over as Failed).
using engine::outcome::Failed;
template <class T>
using Result = engine::outcome::Outcome<T, std::string>;

// ---- providers ----

std::string_view provider_text(ChatProvider p);    // "anthropic", "openai", "ollama"
std::string_view provider_label(ChatProvider p);   // "Claude", "OpenAI", "Ollama"
std::string_view provider_phrase(ChatProvider p);  // "Claude", "OpenAI", "Ollama on this PC"
std::string_view provider_default_model(ChatProvider p);
bool provider_is_cloud(ChatProvider p);
std::string_view credential_name(ChatProvider p);  // empty for Ollama

extern const std::string_view ANTHROPIC_MODELS[3];
extern const std::string_view PREFERRED_OPENAI_MODELS[6];

// Trimmed and lower-cased, it must equal a text form.
std::optional<ChatProvider> parse_provider(std::string_view text);
Result<ChatProvider> parse_provider_arg(std::string_view text);
// The provider's model setting trimmed; its default when that is blank.
std::string model_for(const stores::settings::Settings& s, ChatProvider p);
// The policy's local-model section with `model` replaced by the given one, trimmed.
mirq::LocalAiConfig ollama_config(const engine::Engine& engine, std::string_view model);

namespace openai {
bool is_chat_model(std::string_view id);
std::vector<std::string> chat_model_ids(const boost::json::array& data);
std::string pick_model(const std::vector<std::string>& ids, std::string_view current);
// The string at /error/{field} when it is a non-empty string.
std::string error_field(const boost::json::value* doc, std::string_view field);
std::string status_error(unsigned status, std::string_view body);
std::string transport_error(const net::model_http::Failure& failure, unsigned seconds);
}  // namespace openai

// "500 Internal Server Error"; a status without a standard phrase is its number alone.
std::string status_line(unsigned status);

// ---- files and contexts ----

enum class DocKind { text, markdown, code, pdf };
std::string_view doc_kind_name(DocKind k);

struct DroppedDocument {
  std::string name;
  DocKind kind = DocKind::text;
  std::string text;
  std::vector<std::string> warnings;
};
struct DroppedRead {
  std::optional<DroppedDocument> document;
  std::string error;  // a sentence for the user when document is empty
};

// How the chat reaches dropped files: the inbox folder (none when it cannot be made) and the
// reader of one dropped file. The command layer hands in its own.
struct FileAccess {
  std::function<std::optional<std::string>()> inbox_dir;
  std::function<DroppedRead(const std::string& path)> read;
};

struct FileContext {
  std::string name;
  std::string path;
};
struct WindowContext {
  std::string app_name;
  std::string title;
  std::optional<std::string> url;
};
struct ChatContext {
  std::optional<FileContext> file;
  std::optional<WindowContext> window;
};
// The `context` argument; the error is the reason the value could not be read.
Result<ChatContext> parse_context(const boost::json::value& v);

// ---- conversation ----

// What the providers are reached with, fixed for the life of the process.
struct ChatEnv {
  std::shared_ptr<net::model_http::Transport> transport;
  stores::credstore::Store* store = nullptr;  // null: the system keyring
  std::string anthropic_url{kAnthropicUrl};
  std::string openai_url{kOpenAiUrl};
  FileAccess files;
  // Raised when the program stops: a question or model list in flight ends at once.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

class Chat {
 public:
  using TurnId = std::uint64_t;

  explicit Chat(ChatEnv env);
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  const ChatEnv env;

  // A change of provider empties the history.
  void switch_provider(ChatProvider p);
  bool is_first_turn() const;
  // Appends a turn and returns its handle.
  TurnId push_turn(boost::json::value turn);
  // Removes the turn with the handle; false when it is gone.
  bool remove_turn(TurnId id);
  // Puts the turn right after the one with the handle; false (nothing stored) when that is gone.
  bool insert_after(TurnId id, boost::json::value turn);
  std::vector<boost::json::value> history_snapshot() const;
  // Rewrites the placeholders of moved keys in every text of the stored turns, so the next
  // question sends the numbers the vault has now.
  void rename_placeholders(const mirq::vault::KeyRenames& renames);
  void reset();
  std::optional<ChatProvider> provider() const;

 private:
  struct Turn {
    TurnId id;
    boost::json::value turn;
  };
  mutable std::mutex mutex_;
  std::vector<Turn> history_;
  std::optional<ChatProvider> provider_;
  TurnId next_id_ = 1;
};

struct MaskedKey {
  std::string key;
  std::string label;
};
struct SentFile {
  std::string name;
  std::string kind;
  std::string preview;
  std::uint64_t chars = 0;
};
struct PreparedQuery {
  boost::json::array parts;
  std::vector<MaskedKey> masked;
  mirq::mask::MaskSummary summary;
  std::string sent;
  std::optional<SentFile> sentFile;
};

inline constexpr std::size_t kMaxFileChars = 200000;
inline constexpr std::size_t kPreviewChars = 1500;

Result<PreparedQuery> prepare_query(engine::Engine& engine, bool first_turn,
                                    std::string_view question,
                                    const std::optional<ChatContext>& context,
                                    const FileAccess& files);

// ---- the exchange ----

extern const std::string_view PERSONA;          // 258 characters
extern const std::string_view WEB_SENTENCE;     // Anthropic, 27 characters
extern const std::string_view NO_WEB_SENTENCE;  // 94 characters
extern const std::string_view STYLE;            // 189 characters

std::string system_prompt(engine::Engine& engine, ChatProvider p,
                          const std::vector<boost::json::value>& conversation);
boost::json::array messages_json(const std::vector<boost::json::value>& conversation);
boost::json::object provider_request_body(ChatProvider p, std::string_view model,
                                          std::string_view system,
                                          const std::vector<boost::json::value>& conversation);
Result<std::string> api_key(stores::credstore::Store& store, ChatProvider p);

namespace anthropic {
Result<boost::json::value> ask(net::model_http::Transport& transport, std::string_view base_url,
                               std::string_view key, const boost::json::object& body,
                               std::shared_ptr<const std::atomic<bool>> cancel = {});
}
namespace openai {
Result<boost::json::value> ask(net::model_http::Transport& transport, std::string_view base_url,
                               std::string_view key, const boost::json::object& body,
                               std::shared_ptr<const std::atomic<bool>> cancel = {});
}
namespace ollama {
Result<boost::json::value> ask(engine::localai_state::LocalAiState& state,
                               std::string_view endpoint, std::string_view model,
                               boost::json::object body);
}
Result<boost::json::array> parse_reply(ChatProvider p, const boost::json::value& reply);

// The text blocks' texts joined with "\n", trimmed.
std::string answer_text(const boost::json::array& blocks);
std::string rehydrate_answer(engine::Engine& engine, std::string_view text);

struct ChatAnswer {
  std::string text;
  std::vector<MaskedKey> masked;
  std::string sent;
  std::optional<SentFile> sentFile;
  mirq::mask::MaskSummary summary;
};

Result<ChatAnswer> send(engine::Engine& engine, Chat& chat, ChatProvider provider,
                        std::string_view model, std::string_view question,
                        const std::optional<ChatContext>& context);

boost::json::object send_reply_json(const ChatAnswer& a);

// ---- status and model lists ----

boost::json::object model_list(engine::Engine& engine, const ChatEnv& env, ChatProvider p,
                               const std::string& model);
boost::json::object chat_status(engine::Engine& engine, const ChatEnv& env, ChatProvider p,
                                const std::string& model);

}  // namespace mirq::model::chat
