/*
 * Tests the settings file kept under MIRQ_CONFIG_DIR. settings_load falls back to the defaults,
 * and depending on how the text fails it either leaves the file alone or renames it to
 * settings.json.invalid-… with one line in mirq.log under MIRQ_DATA_DIR. settings_write replaces
 * the file with all thirteen keys in a fixed order and leaves nothing else in the folder. A file
 * that is one JSON object with a bad member stays in place. Text that is not a single valid JSON
 * object, or a file over 4 MiB, is moved aside. The text and value readers and the chat-provider
 * parser are also checked apart from any file.
 */
#include "desktop/stores/settings.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "core/json_read.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::stores::settings {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The exact pretty text of the defaults: two-space indent, whole numbers written with ".0" and
// keys in this fixed order.
constexpr std::string_view kDefaultFile = R"({
  "soundEnabled": true,
  "soundVolume": 0.12,
  "autoCloseInterval": 15.0,
  "absenceInterval": 180.0,
  "screen": "primary",
  "autostart": false,
  "hooksInstalled": false,
  "chatProvider": "anthropic",
  "model": "claude-opus-5",
  "openaiModel": "gpt-5-mini",
  "ollamaModel": "gemma3:4b",
  "browserBridge": true,
  "islandOffset": 0.0
})";

// A configuration folder of its own for each test.
class SettingsFile : public ::testing::Test {
 protected:
  TempDir dir;
  // Pointing MIRQ_CONFIG_DIR at the temporary folder keeps every load and write out of the user's
  // real settings.
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str()};
  std::string path() const { return dir.str("settings.json"); }
};

// Every field differs from its default; the three model names hold a quote, non-ASCII bytes and an
// empty string to exercise escaping.
Settings unusual_settings() {
  Settings s;
  s.soundEnabled = false;
  s.soundVolume = 0.2;
  s.autoCloseInterval = 3.5;
  s.absenceInterval = 0;
  s.screen = "cursor";
  s.autostart = true;
  s.hooksInstalled = true;
  s.chatProvider = ChatProvider::openai;
  s.model = "m\"1";
  s.openaiModel = "caf\xc3\xa9";
  s.ollamaModel = "";
  s.browserBridge = false;
  s.islandOffset = -0.25;
  return s;
}

TEST_F(SettingsFile, MissingOrEmptyObjectGivesTheDefaultsAndWritesAllThirteenKeys) {
  EXPECT_EQ(settings_load(), settings_default());
  testing::write_file(path(), "{}");
  EXPECT_EQ(settings_load(), settings_default());
  // Writing what was loaded from "{}" produces all thirteen keys even though the file held none.
  ASSERT_EQ(settings_write(settings_load()), std::nullopt);
  EXPECT_EQ(testing::read_file(path()), kDefaultFile);
}

TEST_F(SettingsFile, WrittenSettingsReadBackAndUnknownKeysAreDropped) {
  // The unknown "extra" key is read past but not kept, so the next write drops it.
  testing::write_file(path(), R"({"extra":[1,{"a":null}],"screen":"cursor"})");
  Settings s = settings_load();
  EXPECT_EQ(s.screen, "cursor");
  ASSERT_EQ(settings_write(s), std::nullopt);
  EXPECT_EQ(testing::read_file(path()).find("extra"), std::string::npos);

  ASSERT_EQ(settings_write(unusual_settings()), std::nullopt);
  EXPECT_EQ(settings_load(), unusual_settings());
  // The write leaves no temporary or backup file beside settings.json.
  EXPECT_EQ(testing::names_in(dir.path), std::vector<std::string>{"settings.json"});
}

// A file that is one JSON object (or holds nothing) stays; the next save replaces it knowingly.
TEST_F(SettingsFile, BadObjectsGiveEveryDefaultAndStayUntouched) {
  // Empty or white-space-only text, a repeated key, and members that are null or of the wrong type
  // all count as a bad object. Every member then falls back, including the valid soundEnabled
  // false.
  const std::string_view files[] = {
      "",
      " \n\t",
      R"({"soundEnabled":false,"soundEnabled":false})",
      R"({"soundEnabled":false,"soundVolume":"loud"})",
      R"({"soundEnabled":false,"screen":null})",
      R"({"soundEnabled":false,"islandOffset":true})",
      R"({"soundEnabled":false,"model":["x"]})",
  };
  for (std::string_view text : files) {
    testing::write_file(path(), std::string(text));
    EXPECT_EQ(settings_load(), settings_default()) << text;
    // The file keeps its exact bytes, and nothing is added to the folder.
    EXPECT_EQ(testing::read_file(path()), text);
    EXPECT_EQ(testing::names_in(dir.path), std::vector<std::string>{"settings.json"});
  }
}

// What is no JSON object at all goes aside with one log line, so a save cannot overwrite the
// user's bytes.
TEST_F(SettingsFile, TextThatIsNoJsonObjectIsMovedAside) {
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  // Extra bytes before the object, two objects in a row, bytes that are not UTF-8 in a known or
  // unknown member, a non-object top level, an unclosed object and a trailing comma are each
  // treated as no JSON object.
  const std::string_view files[] = {
      "not json",
      "\xEF\xBB\xBF{}",
      R"({"soundEnabled":false} {"soundEnabled":false})",
      "{\"soundEnabled\":false,\"screen\":\"\xff\"}",
      "{\"soundEnabled\":false,\"x\":\"a\xc3\"}",
      "[false]",
      "null",
      R"({"soundEnabled":false)",
      "{\"soundEnabled\":false,}",
  };
  std::size_t logged = 0;
  for (std::string_view text : files) {
    // Each case starts from an empty folder, so exactly one moved file and one log line belong to
    // it.
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directories(dir.path);
    testing::write_file(path(), std::string(text));
    EXPECT_EQ(settings_load(), settings_default()) << text;
    std::vector<std::string> names = testing::names_in(dir.path);
    // The data folder sits inside the config folder in this fixture, so it is left out of the
    // count.
    std::erase(names, "data");
    ASSERT_EQ(names.size(), 1u) << text;
    EXPECT_TRUE(names[0].starts_with("settings.json.invalid-")) << names[0];
    EXPECT_EQ(testing::read_file(dir.str(names[0])), text);
    const std::vector<std::string> log =
        testing::lines_of(testing::read_file(dir.str("data/mirq.log")));
    ASSERT_EQ(log.size(), 1u) << text;
    // The log line gives the reason in parentheses and the full path the file was moved to.
    EXPECT_NE(log[0].find(" settings.json is invalid ("), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("); using defaults, the file moved aside to " + dir.str(names[0])),
              std::string::npos)
        << log[0];
    ++logged;
  }
  EXPECT_EQ(logged, std::size(files));

  // The save after such a start writes a new file and leaves the moved one as it was.
  ASSERT_EQ(settings_write(settings_load()), std::nullopt);
  EXPECT_EQ(testing::read_file(path()), kDefaultFile);
  // The last case's moved file, the new settings.json and the data folder make three names.
  EXPECT_EQ(testing::names_in(dir.path).size(), 3u);
}

// A file past 4 MiB is not read whole: it goes aside as an invalid one would, saying why; one of
// exactly 4 MiB is still read.
TEST_F(SettingsFile, AFileOverFourMiBIsMovedAsideUnread) {
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  const std::string head = R"({"soundEnabled":false,"screen":")";
  // 4 << 20 is 4 MiB, 4194304 bytes.
  const std::size_t limit = 4u << 20;
  // The filler is the limit minus the head minus 2, so the head, the filler and the closing quote
  // and brace come to exactly 4194304 bytes.
  const std::string at_limit = head + std::string(limit - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), limit);
  testing::write_file(path(), at_limit);
  // At exactly 4 MiB the file is read, so soundEnabled false is kept and nothing is logged.
  EXPECT_FALSE(settings_load().soundEnabled);
  EXPECT_FALSE(std::filesystem::exists(dir.str("data/mirq.log")));

  // One more filler byte puts the file one byte over the limit.
  const std::string over = head + std::string(limit - head.size() - 1, 'a') + "\"}";
  testing::write_file(path(), over);
  EXPECT_EQ(settings_load(), settings_default());
  std::vector<std::string> names = testing::names_in(dir.path);
  std::erase(names, "data");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("settings.json.invalid-")) << names[0];
  // The moved file keeps its full size, so it was renamed rather than rewritten.
  EXPECT_EQ(std::filesystem::file_size(dir.str(names[0])), over.size());
  const std::vector<std::string> log =
      testing::lines_of(testing::read_file(dir.str("data/mirq.log")));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" settings.json is too large (more than 4 MiB); using defaults, the file "
                        "moved aside to " +
                        dir.str(names[0])),
            std::string::npos)
      << log[0];
}

TEST(Settings, ChatProviderNeverFails) {
  struct Case {
    std::string_view json;
    ChatProvider want;
  };
  // Provider text is trimmed and matched without regard to case. Any other string, an empty one,
  // or a value that is not a string maps to ollama rather than failing the read. Only a missing
  // key gives anthropic.
  const Case cases[] = {
      {R"({})", ChatProvider::anthropic},
      {R"({"chatProvider":" OpenAI\t"})", ChatProvider::openai},
      {R"({"chatProvider":"ANTHROPIC"})", ChatProvider::anthropic},
      {R"({"chatProvider":"ollama"})", ChatProvider::ollama},
      {R"({"chatProvider":"gemini"})", ChatProvider::ollama},
      {R"({"chatProvider":""})", ChatProvider::ollama},
      {R"({"chatProvider":5})", ChatProvider::ollama},
      {R"({"chatProvider":{"openai":[null]}})", ChatProvider::ollama},
  };
  for (const Case& c : cases) {
    const SettingsRead r = settings_from_text(c.json);
    ASSERT_TRUE(r.settings) << c.json << ": " << r.error;
    EXPECT_EQ(r.settings->chatProvider, c.want) << c.json;
    const auto v = mirq::json::parse_value(c.json);
    ASSERT_TRUE(v);
    // The raw parser is checked only where the key exists, since the missing-key default comes
    // from the settings reader.
    const auto* provider = v->as_object().if_contains("chatProvider");
    if (provider) {
      EXPECT_EQ(parse_chat_provider(*provider), c.want) << c.json;
    }
  }
  // Trimming also removes these non-ASCII leading and trailing bytes.
  EXPECT_EQ(parse_chat_provider_text("\xe2\x80\x83openai\xc2\xa0"), ChatProvider::openai);
}

TEST(Settings, ValueFromThePagesIsReadWholeOrRefused) {
  auto from = [](std::string_view json) {
    // Unlike the file loader, reading a value has no fallback: one bad member refuses the whole
    // value with the reader's message.
    return settings_from_value(*mirq::json::parse_value(json));
  };
  SettingsRead r = from(R"({"soundEnabled":false})");
  ASSERT_TRUE(r.settings) << r.error;
  Settings expected;
  expected.soundEnabled = false;
  EXPECT_EQ(*r.settings, expected);

  // The number as a string fails rather than being converted.
  r = from(R"({"soundEnabled":false,"soundVolume":"0.1"})");
  EXPECT_FALSE(r.settings);
  EXPECT_EQ(r.error, "invalid type: string \"0.1\", expected f64");
  r = from(R"(["x"])");
  EXPECT_FALSE(r.settings);
  EXPECT_EQ(r.error, "invalid type: sequence, expected struct Settings");
}

TEST_F(SettingsFile, NonFiniteNumbersAreWrittenAsTheirDefaults) {
  Settings s = unusual_settings();
  // Infinity and NaN have no JSON form, so the writer puts each member's default in their place.
  s.soundVolume = std::numeric_limits<double>::infinity();
  s.islandOffset = std::nan("");
  ASSERT_EQ(settings_write(s), std::nullopt);
  Settings expected = unusual_settings();
  expected.soundVolume = 0.12;
  expected.islandOffset = 0;
  EXPECT_EQ(settings_load(), expected);
  // The compact form escapes the quote in "m\"1" and writes the non-ASCII bytes as they are.
  EXPECT_EQ(settings_serialize(s),
            R"({"soundEnabled":false,"soundVolume":0.12,"autoCloseInterval":3.5,)"
            R"("absenceInterval":0.0,"screen":"cursor","autostart":true,"hooksInstalled":true,)"
            R"("chatProvider":"openai","model":"m\"1","openaiModel":"caf)"
            "\xc3\xa9"
            R"(","ollamaModel":"","browserBridge":false,"islandOffset":0.0})");
}

TEST_F(SettingsFile, FailedWriteIsReportedAndLeavesWhatWasThere) {
  // A folder in the file's place cannot be replaced by the rename.
  std::filesystem::create_directories(dir.path / "settings.json" / "kept");
  const std::optional<std::string> error = settings_write(settings_default());
  // The error is reported, the blocking folder and its content survive, no temporary is left, and
  // loading still gives the defaults.
  EXPECT_NE(error, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "settings.json" / "kept"));
  EXPECT_EQ(testing::names_in(dir.path), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(settings_load(), settings_default());
}

}  // namespace
}  // namespace mirq::stores::settings
