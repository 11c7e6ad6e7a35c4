// The vault, secret and local-model test commands through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/policy.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "desktop/testing/local_model_fixture.hpp"
#include "desktop/testing/memory_store.hpp"
#include "desktop/testing/test_env.hpp"
#include "json_text/json_write.hpp"

namespace mirq::commands {
namespace {

namespace json = boost::json;
using testing::FakeTransport;
using testing::ScopedEnv;
using testing::TempDir;

CommandResult call(const CommandContext& ctx, std::string name, std::string_view args = "{}") {
  std::optional<CommandResult> answer;
  CommandCall c;
  c.name = std::move(name);
  c.args = json::parse(args).as_object();
  c.reply = [&answer](CommandResult r) { answer = std::move(r); };
  EXPECT_TRUE(invoke_handler(ctx, std::move(c)));
  EXPECT_TRUE(answer) << "no answer";
  return answer ? std::move(*answer) : CommandResult::failure("no answer");
}

std::string ok_json(const CommandResult& r) {
  EXPECT_TRUE(r.ok) << r.error;
  return json::serialize(r.value);
}

// What the shell did with the copies it was asked for.
class FakeShell final : public WindowShell {
 public:
  std::optional<ScreenBounds> island_monitor(std::string_view) override { return std::nullopt; }
  void place_island(std::string_view, double) override {}
  std::optional<std::string> copy_with_auto_clear(std::string text) override {
    copied.push_back(std::move(text));
    return failure;
  }
  CommandResult run_window_command(const WindowCall&) override { return CommandResult::success(); }

  std::vector<std::string> copied;
  std::optional<std::string> failure;
};

// Private folders, an audit block over them and an engine whose saves are counted; `save_error`
// makes every save fail with that text.
struct VaultFixture {
  TempDir dir;
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str("config")};
  ScopedEnv claude{"MIRQ_CLAUDE_SETTINGS", dir.str("claude-settings.json")};
  stores::auditlog::Block block{dir.str("data")};
  std::atomic<int> saves{0};
  std::optional<std::string> save_error;
  std::shared_ptr<engine::Engine> engine;
  CommandContext ctx;
  std::vector<std::string> events;

  explicit VaultFixture(stores::vaultfile::VaultWriter::Saver saver = {}) {
    engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.home = dir.str("home");
    init.audit = &block;
    init.debounce = std::chrono::seconds(30);  // only the commands' own flushes save
    init.saver = saver ? std::move(saver) : [this](stores::vaultfile::LockedVault&) {
      saves.fetch_add(1);
      return save_error;
    };
    engine = std::make_shared<engine::Engine>(std::move(init));
    ctx.app.manage(engine);
    ctx.audit = &block;
    ctx.app.set_sink(
        [this](std::string_view name, const json::value&) { events.emplace_back(name); });
  }
  ~VaultFixture() { ctx.app.set_sink({}); }

  std::string add(std::string_view value, std::string_view kind = "secret",
                  std::string_view label = "") {
    json::object args{{"value", value}, {"kind", kind}, {"label", label}};
    CommandResult r = call(ctx, "vault_add", mirq::json::to_compact(args));
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? std::string(r.value.as_string()) : std::string();
  }
  std::vector<mirq::audit::Receipt> receipts() {
    std::vector<mirq::audit::Receipt> out;
    const std::string path = dir.str("data/audit/audit.jsonl");
    if (!std::filesystem::exists(path)) return out;
    for (const auto& line : testing::lines_of(testing::read_file(path))) {
      auto r = stores::auditlog::parse_receipt_line(line);
      EXPECT_TRUE(r) << line;
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }
  std::size_t vault_size() {
    std::lock_guard lock(engine->vault->mutex);
    return engine->vault->vault.entries.size();
  }
};

json::object args_key(std::string_view key) { return json::object{{"key", key}}; }
std::string key_args(std::string_view key) { return mirq::json::to_compact(args_key(key)); }

TEST(VaultList, ItemsInOrderWithPreviewsAndNeverTheValue) {
  VaultFixture f;
  struct Case {
    std::string value;
    std::string preview;
  };
  const Case cases[] = {
      {"abcdefghijkl", "abcd\xE2\x80\xA6ijkl"},
      {"123456789",
       "1234\xE2\x80\xA6"
       "6789"},
      {"abcdefgh", "a\xE2\x80\xA6 (8 chars)"},
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8",  // 9 letters
       "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xE2\x80\xA6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE2\x80\xA6 (2 chars)"},
  };
  for (const Case& c : cases) f.add(c.value);
  CommandResult r = call(f.ctx, "vault_list");
  ASSERT_TRUE(r.ok) << r.error;
  const json::array& items = r.value.as_array();
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].at("preview").as_string(), cases[i].preview) << i;
    EXPECT_EQ(items[i].at("key").as_string(), "SECRET_" + std::to_string(i + 1));
  }
  const json::object& first = items[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "kind", "label", "category", "hint", "preview",
                                            "source", "created", "lastUsed", "hits"}));
  EXPECT_EQ(first.at("category"), "custom");
  EXPECT_EQ(first.at("source"), "manual");
  EXPECT_TRUE(first.at("hint").is_null());
  EXPECT_EQ(first.at("hits"), 1);
  EXPECT_EQ(json::serialize(r.value).find("abcdefghijkl"), std::string::npos);
  EXPECT_EQ(ok_json(call(VaultFixture().ctx, "vault_list")), "[]");
}

TEST(VaultAdd, TrimsUpperCasesSavesAndEmits) {
  VaultFixture f;
  EXPECT_EQ(f.add("  s3cr3t-value \t", "secret ", " "), "SECRET_1");
  EXPECT_EQ(f.saves, 1);  // saved before the answer
  EXPECT_EQ(f.events, std::vector<std::string>{"protection-changed"});
  const json::value item = call(f.ctx, "vault_list").value.as_array()[0];
  EXPECT_EQ(item.at("kind"), "SECRET");
  EXPECT_EQ(item.at("label"), "SECRET");
  EXPECT_EQ(ok_json(call(f.ctx, "vault_reveal", key_args("SECRET_1"))), R"("s3cr3t-value")");

  // Custom values have no minimum; a stored value keeps its key; a label given is kept.
  EXPECT_EQ(f.add("abc", "pin", " Door code "), "PIN_1");
  EXPECT_EQ(f.add("s3cr3t-value", "other"), "SECRET_1");
  EXPECT_EQ(f.vault_size(), 2u);
  EXPECT_EQ(call(f.ctx, "vault_list").value.as_array()[1].at("label"), "Door code");

  // Refused values change, save and emit nothing.
  const int saves = f.saves;
  const std::size_t events = f.events.size();
  for (const char* value : {"   ", "", "key {{EMAIL_1}} here"}) {
    CommandResult r =
        call(f.ctx, "vault_add",
             mirq::json::to_compact(json::object{{"value", value}, {"kind", "x"}, {"label", ""}}));
    EXPECT_EQ(r.error, "That value is too short to protect reliably.") << value;
  }
  EXPECT_EQ(f.saves, saves);
  EXPECT_EQ(f.events.size(), events);
  EXPECT_EQ(f.vault_size(), 2u);
}

TEST(VaultForgetAndClear, ExactKeysOnlyAndNumbersNeverReused) {
  VaultFixture f;
  EXPECT_EQ(f.add("first-value", "api_key"), "API_KEY_1");
  EXPECT_EQ(f.add("second-value", "api_key"), "API_KEY_2");
  const int saves = f.saves;

  // Braces name no key here, though reveal finds the entry by them.
  EXPECT_EQ(ok_json(call(f.ctx, "vault_forget", key_args("{{API_KEY_2}}"))), "false");
  EXPECT_EQ(ok_json(call(f.ctx, "vault_reveal", key_args("{{API_KEY_2}}"))), R"("second-value")");
  EXPECT_EQ(f.saves, saves);
  EXPECT_EQ(ok_json(call(f.ctx, "vault_forget", key_args("API_KEY_2"))), "true");
  EXPECT_EQ(f.saves, saves + 1);
  EXPECT_EQ(ok_json(call(f.ctx, "vault_forget", key_args("API_KEY_2"))), "false");
  EXPECT_EQ(ok_json(call(f.ctx, "vault_reveal", key_args("API_KEY_2"))), "null");

  EXPECT_EQ(ok_json(call(f.ctx, "vault_clear")), "null");
  EXPECT_EQ(f.saves, saves + 2);
  EXPECT_EQ(f.vault_size(), 0u);
  EXPECT_EQ(ok_json(call(f.ctx, "vault_reveal", key_args("API_KEY_1"))), "null");
  // The lookup indexes were rebuilt: the old value is new again, under the next number.
  EXPECT_EQ(f.add("first-value", "api_key"), "API_KEY_3");
  EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "protection-changed"), 5);
}

TEST(VaultChanges, AFailedSaveRejectsAndTheChangeStaysInMemory) {
  // The real save of vault.bin, with the keyring unreachable since the start.
  testing::MemoryStore keys;
  keys.mode = testing::MemoryStore::Mode::unreachable;
  TempDir files;
  stores::vaultfile::VaultStore store(files.str("vault.bin"), keys);
  VaultFixture f([&store](stores::vaultfile::LockedVault& v) -> std::optional<std::string> {
    std::string error;
    if (stores::vaultfile::vault_save(store, v, &error)) return std::nullopt;
    return error;
  });
  const std::string want =
      "The vault changed but could not be saved: keyring unreachable: the system keyring is not "
      "available (no session bus).";
  auto add = [&](std::string_view value) {
    return call(
        f.ctx, "vault_add",
        mirq::json::to_compact(json::object{{"value", value}, {"kind", "secret"}, {"label", ""}}));
  };
  EXPECT_EQ(add("first-value").error, want);
  EXPECT_EQ(add("second-value").error, want);
  EXPECT_EQ(f.vault_size(), 2u);
  EXPECT_EQ(call(f.ctx, "vault_forget", key_args("SECRET_1")).error, want);
  EXPECT_EQ(f.vault_size(), 1u);
  EXPECT_EQ(call(f.ctx, "vault_clear").error, want);
  EXPECT_EQ(f.vault_size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(files.str("vault.bin")));
  // The status still follows the vault in memory.
  EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "protection-changed"), 4);

  // Once the keyring answers, the next change is saved and answered as usual.
  keys.mode = testing::MemoryStore::Mode::open;
  CommandResult ok = add("third-value");
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value, "SECRET_3");
  EXPECT_TRUE(std::filesystem::exists(files.str("vault.bin")));
}

TEST(VaultReveal, OneReceiptPerRevealOfAHeldKey) {
  VaultFixture f;
  f.add("reveal-me-please", "api_key");
  EXPECT_EQ(ok_json(call(f.ctx, "vault_reveal", key_args("API_KEY_9"))), "null");
  EXPECT_TRUE(f.receipts().empty());
  EXPECT_EQ(ok_json(call(f.ctx, "vault_reveal", key_args("{{ API_KEY_1 }}"))),
            R"("reveal-me-please")");
  const auto receipts = f.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  const mirq::audit::Receipt& r = receipts[0];
  EXPECT_EQ(r.event, "Vault");
  EXPECT_EQ(r.tool, "reveal");
  EXPECT_EQ(r.summary, "Revealed {{ API_KEY_1 }} in the settings window");
  EXPECT_EQ(r.keys, mirq::StringList{"API_KEY_1"});
  EXPECT_EQ((r.verdict + "/" + r.tier), "info/low");
  EXPECT_EQ(r.policyDigest, mirq::policy_digest(mirq::default_policy()));
}

TEST(VaultInsights, FactsOfAHeldValueAndNothingRecorded) {
  VaultFixture f;
  f.add("ghp_16C7e42F292c6912E7710c838347Ae178B4a", "token");
  EXPECT_EQ(ok_json(call(f.ctx, "vault_insights", key_args("TOKEN_2"))), "null");
  CommandResult r = call(f.ctx, "vault_insights", key_args("{{TOKEN_1}}"));
  ASSERT_TRUE(r.ok) << r.error;
  const json::array& facts = r.value.as_array();
  ASSERT_FALSE(facts.empty());
  EXPECT_EQ(facts[0].as_object().size(), 2u);
  EXPECT_TRUE(facts[0].at("label").is_string());
  EXPECT_TRUE(facts[0].at("text").is_string());
  EXPECT_TRUE(f.receipts().empty());
}

TEST(VaultCopy, CopiesThroughTheShellAndRecordsOnlyACopy) {
  VaultFixture f;
  f.add("copy-me-value", "api_key");
  // Without windows: an unknown key is still false, a held one needs the window.
  EXPECT_EQ(ok_json(call(f.ctx, "vault_copy", key_args("API_KEY_7"))), "false");
  EXPECT_EQ(call(f.ctx, "vault_copy", key_args("API_KEY_1")).error,
            "The command vault_copy needs the Mirq desktop window.");

  auto shell = std::make_shared<FakeShell>();
  f.ctx.shell = shell;
  EXPECT_EQ(ok_json(call(f.ctx, "vault_copy", key_args("API_KEY_7"))), "false");
  EXPECT_TRUE(shell->copied.empty());
  shell->failure = "the clipboard is not available";
  EXPECT_EQ(call(f.ctx, "vault_copy", key_args("API_KEY_1")).error,
            "the clipboard is not available");
  EXPECT_TRUE(f.receipts().empty());

  shell->failure.reset();
  EXPECT_EQ(ok_json(call(f.ctx, "vault_copy", key_args("{{API_KEY_1}}"))), "true");
  EXPECT_EQ(shell->copied, (std::vector<std::string>{"copy-me-value", "copy-me-value"}));
  auto receipts = f.receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].event, "VaultCopy");
  EXPECT_EQ(receipts[0].tool, "vault");
  EXPECT_EQ(receipts[0].summary, "Copied {{API_KEY_1}} to the clipboard (clears in 30 s)");
  EXPECT_EQ(receipts[0].keys, mirq::StringList{"API_KEY_1"});

  // A blocking pool that drops the job: its reason, no copy and no receipt.
  f.ctx.blocking = [](Task) {};
  CommandResult dropped = call(f.ctx, "vault_copy", key_args("API_KEY_1"));
  EXPECT_FALSE(dropped.ok);
  EXPECT_FALSE(dropped.error.empty());
  EXPECT_EQ(shell->copied.size(), 2u);
  EXPECT_EQ(f.receipts().size(), 1u);
}

TEST(SecretCommands, NamesOutsideTheChatKeysAreRefusedWithoutTheKeyring) {
  // None of these reaches the keyring: the vault key is never reported, set or cleared here.
  VaultFixture f;
  for (const char* name : {"vault-key", "OpenAI-API-Key", "anthropic-api-key ", ""}) {
    SCOPED_TRACE(name);
    const std::string unknown = std::string("unknown key ") + name;
    EXPECT_EQ(ok_json(call(f.ctx, "secret_present", key_args(name))), "false");
    EXPECT_EQ(call(f.ctx, "secret_set",
                   mirq::json::to_compact(json::object{{"key", name}, {"value", "sk-x"}}))
                  .error,
              unknown);
    EXPECT_EQ(call(f.ctx, "secret_clear", key_args(name)).error, unknown);
  }
  EXPECT_EQ(call(f.ctx, "secret_set", R"({"key":"openai-api-key"})").error,
            "command secret_set: required argument value is missing");
}

// --- localai_test over a scripted model ---

struct LocalAiTest : testing::LocalModelFixture {
  CommandContext ctx;
  LocalAiTest() { ctx.app = app; }
  // Answers every scan with the names it finds in the request, after `delay` on the fake clock.
  void answer_names(std::vector<std::string> names, std::chrono::milliseconds delay) {
    transport->set_handler([this, names, delay](const net::model_http::Request& req) {
      json::array findings;
      for (const auto& n : names) {
        if (req.body.find(n) != std::string::npos) {
          findings.push_back(json::object{{"kind", "NAME"}, {"value", n}});
        }
      }
      clock->advance(delay);
      return FakeTransport::reply(
          200, testing::ollama_reply(mirq::json::to_compact(json::object{{"findings", findings}})));
    });
  }
  json::value model_of(std::size_t request) {
    return json::parse(transport->requests().at(request).body).at("model");
  }
};

TEST(LocalAiTestCommand, SendsTheSampleUnmaskedEveryTimeAndTimesIt) {
  LocalAiTest f;
  f.answer_names({"Marta Kowalski", "Daniel Okafor"}, std::chrono::milliseconds(1234));
  // The local model is off in the policy: the test still asks it, for `config` absent or null.
  for (const char* args : {"{}", R"({"config":null})"}) {
    CommandResult r = call(f.ctx, "localai_test", args);
    ASSERT_TRUE(r.ok) << r.error;
    const json::object& out = r.value.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : out) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sample", "findings", "ms", "error"}));
    EXPECT_EQ(out.at("sample").as_string().size(), 128u);
    EXPECT_EQ(json::serialize(out.at("findings")),
              R"([{"kind":"NAME","value":"Marta Kowalski","label":"Person name"},)"
              R"({"kind":"NAME","value":"Daniel Okafor","label":"Person name"}])");
    EXPECT_EQ(out.at("ms"), 1234u);
    EXPECT_TRUE(out.at("error").is_null());
  }
  ASSERT_EQ(f.transport->count(), 2u);  // no cache between the two
  const net::model_http::Request req = f.transport->requests()[0];
  EXPECT_EQ(req.url, "http://127.0.0.1:11434/api/chat");
  EXPECT_NE(req.body.find("Marta Kowalski"), std::string::npos);
  EXPECT_EQ(f.model_of(0), "gemma3:4b");
  // Nothing learned: the vault and the feed are as they were.
  EXPECT_TRUE(f.engine->vault->vault.entries.empty());
  EXPECT_TRUE(f.events.empty());

  // Only `model` given: the other settings are the defaults. No names: empty and no error.
  f.answer_names({}, std::chrono::milliseconds(0));
  CommandResult r = call(f.ctx, "localai_test", R"({"config":{"model":"llama3:8b"}})");
  EXPECT_EQ(json::serialize(r.value.at("findings")), "[]");
  EXPECT_TRUE(r.value.at("error").is_null());
  EXPECT_EQ(f.model_of(2), "llama3:8b");
  EXPECT_EQ(f.transport->requests()[2].url, "http://127.0.0.1:11434/api/chat");
}

TEST(LocalAiTestCommand, ScanFailuresAreAnswersAndBadConfigsAreErrors) {
  LocalAiTest f;
  f.transport->set_handler([&f](const net::model_http::Request&) {
    f.clock->advance(std::chrono::milliseconds(42));
    return FakeTransport::fail(net::model_http::FailureKind::connect, "Connection refused");
  });
  CommandResult r = call(f.ctx, "localai_test");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::serialize(r.value.at("findings")), "[]");
  EXPECT_EQ(r.value.at("ms"), 42u);
  ASSERT_TRUE(r.value.at("error").is_string());
  EXPECT_FALSE(r.value.at("error").as_string().empty());

  f.transport->set_handler([](const net::model_http::Request&) {
    return FakeTransport::reply(200, testing::ollama_reply("no findings here"));
  });
  r = call(f.ctx, "localai_test");
  EXPECT_TRUE(r.value.at("error").as_string().starts_with(
      "the local model's answer was unusable (not a findings object: "));

  // A malformed `config`: the argument error, and neither command asks the model.
  const std::size_t asked = f.transport->count();
  for (const char* name : {"localai_test", "localai_status"}) {
    CommandResult bad = call(f.ctx, name, R"({"config":{"timeoutMs":"soon"}})");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.error.starts_with("command " + std::string(name) + ": argument config: "))
        << bad.error;
    EXPECT_TRUE(call(f.ctx, name, R"({"config":[1]})")
                    .error.starts_with("command " + std::string(name) + ": argument config: "));
  }
  EXPECT_EQ(f.transport->count(), asked);
}

}  // namespace
}  // namespace mirq::commands
