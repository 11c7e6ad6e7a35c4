#include "desktop/stores/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/json_fields.hpp"
#include "core/unicode.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"
#include "platform/file.hpp"

namespace mirq::stores::settings {
namespace {

using mirq::json::Field;
using mirq::json::FieldReader;
using mirq::json::Kind;
using mirq::json::PrettyWriter;
using mirq::json::Table;

// Far above any settings file; a larger one is not read into memory.
constexpr std::size_t kMaxFileBytes = 4u << 20;

constexpr std::array<std::string_view, 3> kProviderNames = {"anthropic", "openai", "ollama"};

// Any value: a text names the provider, everything else means ollama, so this key never fails.
bool read_chat_provider(FieldReader& r, Settings& s) {
  auto k = r.reader().peek();
  if (!k) return false;
  if (*k != Kind::String) {
    s.chatProvider = ChatProvider::ollama;
    return r.reader().skip_value();
  }
  std::string text;
  if (!r.read_string(text)) return false;
  s.chatProvider = parse_chat_provider_text(text);
  return true;
}

void pretty_chat_provider(PrettyWriter& w, const Settings& s) {
  mirq::json::pretty_string(w, to_string(s.chatProvider));
}

boost::json::value chat_provider_value(const Settings& s) {
  return boost::json::value(to_string(s.chatProvider));
}

// clang-format off
constexpr Field<Settings> kFields[] = {
    {"soundEnabled", &Settings::soundEnabled},
    {"soundVolume", &Settings::soundVolume},
    {"autoCloseInterval", &Settings::autoCloseInterval},
    {"absenceInterval", &Settings::absenceInterval},
    {"screen", &Settings::screen},
    {"autostart", &Settings::autostart},
    {"hooksInstalled", &Settings::hooksInstalled},
    {"chatProvider", mirq::json::Custom<Settings>{read_chat_provider, pretty_chat_provider,
                                                  chat_provider_value}},
    {"model", &Settings::model},
    {"openaiModel", &Settings::openaiModel},
    {"ollamaModel", &Settings::ollamaModel},
    {"browserBridge", &Settings::browserBridge},
    {"islandOffset", &Settings::islandOffset},
};
// clang-format on
constexpr Table<Settings> kSettings{kFields, "struct Settings", settings_default, false};

// The whole file, or nothing when it cannot be read (a folder, FIFO or device in its place
// included) or is larger than kMaxFileBytes (`too_large`).
std::optional<std::string> read_whole_file(const std::string& path, bool& too_large) {
  mirq::platform::FileRead file = mirq::platform::read_regular_file(path, kMaxFileBytes);
  too_large = file.status == mirq::platform::FileRead::Status::too_large;
  if (file.status != mirq::platform::FileRead::Status::ok) return std::nullopt;
  return std::move(file.data);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool is_json_object(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return !ec && v.is_object();
}

// `what` says what is wrong with the file: "is invalid (…)", "is too large (…)".
void move_aside(const std::string& path, const std::string& what) {
  const std::string aside = path + ".invalid-" + std::to_string(stores::activity::now_secs());
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    stores::applog::append_app_log("settings.json " + what +
                                   "; using defaults, the file moved aside to " + aside);
  } else {
    stores::applog::append_app_log("settings.json " + what +
                                   "; using defaults, and it could not be moved aside (" +
                                   mirq::platform::errno_text(errno) + ")");
  }
}

Settings writable(const Settings& s) {
  Settings out = s;
  mirq::json::replace_non_finite(out, settings_default(), kSettings);
  return out;
}

}  // namespace

std::string_view default_model() { return "claude-opus-5"; }
std::string_view default_openai_model() { return "gpt-5-mini"; }
std::string_view default_ollama_model() { return "gemma3:4b"; }

Settings settings_default() { return Settings{}; }

SettingsRead settings_from_text(std::string_view text) {
  // The reader checks the texts it keeps; this also covers those it skips.
  if (!mirq::utf8::is_valid(text)) return {std::nullopt, "not UTF-8"};
  FieldReader r(text);
  Settings s;
  if (r.read_object(s, kSettings) && r.finish()) return {std::move(s), {}};
  return {std::nullopt, r.error_text()};
}

SettingsRead settings_from_value(const boost::json::value& v) {
  // The value is written out and read by the file's reader, so both follow one set of rules;
  // positions in that text would mean nothing to the pages, so only the message is kept.
  const std::string text = mirq::json::to_compact(v);
  FieldReader r(text);
  Settings s;
  if (r.read_object(s, kSettings) && r.finish()) return {std::move(s), {}};
  return {std::nullopt, r.error_message()};
}

Settings settings_load() {
  const std::optional<std::string> path = stores::folders::settings_path();
  if (!path) return settings_default();
  bool too_large = false;
  const std::optional<std::string> text = read_whole_file(*path, too_large);
  if (too_large) {
    move_aside(*path, "is too large (more than " + std::to_string(kMaxFileBytes >> 20) + " MiB)");
  }
  if (!text) return settings_default();
  SettingsRead read = settings_from_text(*text);
  if (read.settings) return std::move(*read.settings);
  // A file that is one JSON object keeps the reader's rules (every default, silently); one that is
  // no JSON object at all would be lost to the next save, so it goes aside as policy.json does.
  if (!is_blank(*text) && !is_json_object(*text))
    move_aside(*path, "is invalid (" + read.error + ")");
  return settings_default();
}

std::string settings_to_pretty(const Settings& s) {
  PrettyWriter w;
  mirq::json::write_object_pretty(w, writable(s), kSettings);
  return std::move(w.out);
}

boost::json::value settings_to_value(const Settings& s) {
  return mirq::json::object_value(writable(s), kSettings);
}

std::string settings_serialize(const Settings& s) {
  return mirq::json::to_compact(settings_to_value(s));
}

std::optional<std::string> settings_write(const Settings& s) {
  const std::optional<std::string> path = stores::folders::settings_path();
  if (!path) return "no home folder for settings.json";
  return stores::vaultfile::write_file_atomic(*path, settings_to_pretty(s));
}

ChatProvider parse_chat_provider_text(std::string_view text) {
  const std::string name = mirq::unicode::to_lower(mirq::unicode::trim_white_space(text));
  if (name == kProviderNames[0]) return ChatProvider::anthropic;
  if (name == kProviderNames[1]) return ChatProvider::openai;
  return ChatProvider::ollama;
}

ChatProvider parse_chat_provider(const boost::json::value& v) {
  if (!v.is_string()) return ChatProvider::ollama;
  return parse_chat_provider_text(std::string_view(v.get_string()));
}

std::string_view to_string(ChatProvider p) { return kProviderNames[static_cast<std::size_t>(p)]; }

}  // namespace mirq::stores::settings
