// The desktop settings, settings.json in the configuration folder: the record with its defaults,
// the reader shared by the start-up read and the pages' save, and the writers. The current value
// lives in the shared state behind its mutex; nothing here locks or emits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace mirq::stores::settings {

enum class ChatProvider { anthropic, openai, ollama };

// The model names the chat starts from, one per provider.
std::string_view default_model();         // "claude-opus-5"
std::string_view default_openai_model();  // "gpt-5-mini"
std::string_view default_ollama_model();  // "gemma3:4b"

// Always complete: members in the order of the file.
struct Settings {
  bool soundEnabled = true;
  double soundVolume = 0.12;
  double autoCloseInterval = 15;
  double absenceInterval = 180;
  std::string screen = "primary";
  bool autostart = false;
  bool hooksInstalled = false;
  ChatProvider chatProvider = ChatProvider::anthropic;
  std::string model{default_model()};
  std::string openaiModel{default_openai_model()};
  std::string ollamaModel{default_ollama_model()};
  bool browserBridge = true;
  double islandOffset = 0;
  bool operator==(const Settings&) const = default;
};

Settings settings_default();

struct SettingsRead {
  std::optional<Settings> settings;
  std::string error;  // the reader's message when settings is empty
};

// Reads the text of settings.json: one object, absent keys at their defaults, unknown keys
// ignored; a key given twice, a wrong type or anything but white space after the object fails.
SettingsRead settings_from_text(std::string_view text);
// The same rules for a value sent by the pages; the error is the message alone.
SettingsRead settings_from_value(const boost::json::value& v);

// The start-up read: settings.json when it can be read and follows the rules, else every default
// at once. A file that is one JSON object is left as it is, without a message; one that is not
// (bad UTF-8, not JSON, not an object) is moved aside to "settings.json.invalid-{secs}" with one
// log line, so that the next save cannot destroy what the user wrote. Never fails.
Settings settings_load();

// Pretty (two spaces), keys in order; a number that is not finite is written as its key's default,
// since the null a JSON writer would put there would reset every key at the next start.
std::string settings_to_pretty(const Settings& s);
// Compact, keys in order: the boot payload and the payload of "settings-changed".
std::string settings_serialize(const Settings& s);
boost::json::value settings_to_value(const Settings& s);

// Replaces settings.json atomically; the error text when it could not, the old file intact.
std::optional<std::string> settings_write(const Settings& s);

// A text, trimmed of white space and lower-cased, names a provider; any other text and any value
// that is not a text give ollama.
ChatProvider parse_chat_provider(const boost::json::value& v);
ChatProvider parse_chat_provider_text(std::string_view text);
std::string_view to_string(ChatProvider p);

}  // namespace mirq::stores::settings
