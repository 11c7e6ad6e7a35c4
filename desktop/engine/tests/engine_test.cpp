#include "desktop/engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/placeholder.hpp"
#include "core/policy_json.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::engine {
namespace {

namespace json = boost::json;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;

constexpr std::string_view kGithub = "ghp_4fT9kLmN2pQrS7uVwX1yZ3aB5cD8eF0gH6jK";

const testing::PrivateFolders kFolders;

struct Event {
  std::string name;
  json::value payload;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : audit(dir.str()), refresher(status::make_status_refresher(app)), engine(make_init()) {
    app.set_sink([this](std::string_view name, const json::value& payload) {
      std::string n(name);
      if (on_event) on_event(n);
      std::lock_guard lock(mutex);
      events.push_back({n, payload});
      arrived.notify_all();
    });
  }

  EngineInit make_init() {
    EngineInit init;
    init.policy = mirq::default_policy();
    init.saver = [this](stores::vaultfile::LockedVault&) -> std::optional<std::string> {
      saves.fetch_add(1);
      return std::nullopt;
    };
    init.debounce = std::chrono::milliseconds(1);
    init.audit = &audit;
    init.refresh_status = status::refresh_notifier(refresher);
    return init;
  }
  // The refresher emits into the fixture's sink: it ends before the fixture's members go.
  ~EngineTest() override { refresher->stop(); }

  std::vector<mirq::audit::Receipt> receipts() {
    std::vector<mirq::audit::Receipt> out;
    for (const auto& line : lines_of(read_file(dir.str("audit/audit.jsonl")))) {
      if (auto r = stores::auditlog::parse_receipt_line(line)) out.push_back(*r);
    }
    return out;
  }

  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  // Waits (without judging the time) until an event of that name has come.
  bool wait_for(const std::string& name) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events)
        if (e.name == name) return true;
      return false;
    });
  }

  json::value payload(const std::string& name) {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e.name == name) return e.payload;
    return nullptr;
  }

  TempDir dir;
  stores::auditlog::Block audit;
  AppHandle app;
  std::atomic<int> saves{0};
  std::shared_ptr<status::StatusRefresher> refresher;
  Engine engine;
  std::function<void(const std::string&)> on_event;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Event> events;
};

TEST(CountWithNoun, OneIsSingular) {
  EXPECT_EQ(count_with_noun(0), "0 values");
  EXPECT_EQ(count_with_noun(1), "1 value");
  EXPECT_EQ(count_with_noun(2), "2 values");
}

TEST_F(EngineTest, MaskingAKeyRecordsEventReceiptActivityThenStatusInThatOrder) {
  std::vector<std::size_t> receipts_seen;
  on_event = [&](const std::string& name) {
    if (name == "privacy" || name == "activity") receipts_seen.push_back(receipts().size());
  };
  const std::string text = "token " + std::string(kGithub) + " end";
  mirq::mask::MaskResult r = engine.mask_and_record(app, text, "clipboard", "clipboard",
                                                    "Clipboard", "Masked {n} in the clipboard");
  ASSERT_EQ(r.count, 1u);
  ASSERT_EQ(r.keys.size(), 1u);
  const std::string key = r.keys[0];
  EXPECT_EQ(r.text, "token {{" + key + "}} end");

  ASSERT_TRUE(wait_for("protection-changed"));
  const std::vector<std::string> order = names();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"privacy", "activity", "protection-changed"}));
  // The receipt is written after the privacy event and before the activity entry.
  EXPECT_EQ(receipts_seen, (std::vector<std::size_t>{0, 1}));

  std::string label;
  {
    std::lock_guard lock(engine.vault->mutex);
    label = mirq::vault::lookup_placeholder(engine.vault->vault, key)->label;
  }
  EXPECT_EQ(json::serialize(payload("privacy")),
            R"({"source":"clipboard","direction":"masked","count":1,"keys":[")" + key +
                R"("],"labels":[")" + label + R"("],"newKeys":[")" + key +
                R"("],"sessionId":null,"maskedPrompt":null})");
  const auto rs = receipts();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].event, "Clipboard");
  EXPECT_EQ(rs[0].tool, "mask");
  EXPECT_EQ(rs[0].verdict, "masked");
  EXPECT_EQ(rs[0].tier, "low");
  EXPECT_EQ(rs[0].score, 0);
  EXPECT_EQ(rs[0].summary, "Masked 1 value in the clipboard");
  EXPECT_EQ(rs[0].keys, std::vector<std::string>{key});
  EXPECT_EQ(rs[0].policyDigest, mirq::policy_digest(mirq::default_policy()));
  const auto feed = stores::auditlog::recent_activity(audit, 10);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].headline, "Masked 1 value in the clipboard");
  EXPECT_EQ(feed[0].verdict, "masked");
  engine.vault_writer->flush();
  EXPECT_GE(saves.load(), 1);
}

TEST_F(EngineTest, TextWithoutValuesPassesAndRecordsNothing) {
  mirq::mask::MaskResult r = engine.mask_and_record(app, "nothing to see", "manual", "file",
                                                    "Documents", "Masked {n} in pasted text");
  EXPECT_EQ(r.text, "nothing to see");
  EXPECT_EQ(r.count, 0u);
  Engine::Rehydrated back =
      engine.rehydrate_text(app, "{{API_KEY_9}} and {{EMAIL_3}}", "file", "Documents");
  EXPECT_EQ(back.text, "{{API_KEY_9}} and {{EMAIL_3}}");
  EXPECT_TRUE(back.keys.empty());
  engine.vault_writer->flush();
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(receipts().empty());
  EXPECT_EQ(saves.load(), 0);
}

TEST_F(EngineTest, RestoringOnePlaceholderTwiceCountsTwoListsOnceAndStampsLastUsed) {
  std::string key;
  {
    std::lock_guard lock(engine.vault->mutex);
    key = *mirq::vault::assign_placeholder(engine.vault->vault, "alice@example.net", "EMAIL",
                                           "Email address", mirq::vault::Category::pii,
                                           std::nullopt, "setup", 1);
  }
  const std::string ph = mirq::placeholder::format_placeholder(key);
  const std::uint64_t before = stores::activity::now_secs();
  Engine::Rehydrated back =
      engine.rehydrate_text(app, ph + " / " + ph + " / {{EMAIL_77}}", "file", "Documents");
  EXPECT_EQ(back.text, "alice@example.net / alice@example.net / {{EMAIL_77}}");
  EXPECT_EQ(back.keys, std::vector<std::string>{key});
  {
    std::lock_guard lock(engine.vault->mutex);
    EXPECT_GE(engine.vault->vault.entries[0].lastUsed, before);
  }
  ASSERT_TRUE(wait_for("privacy"));
  const json::value pv = payload("privacy");
  const json::object& p = pv.as_object();
  EXPECT_EQ(p.at("direction"), "rehydrated");
  EXPECT_EQ(p.at("count"), 2);
  EXPECT_EQ(p.at("keys"), json::array{json::value(key)});
  EXPECT_EQ(p.at("labels"), json::array{"Email address"});
  EXPECT_EQ(p.at("newKeys"), json::array{});
  const auto rs = receipts();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].summary, "Restored 2 values on this machine");
  EXPECT_EQ(rs[0].tool, "unmask");
  EXPECT_EQ(rs[0].verdict, "rehydrated");
}

TEST_F(EngineTest, AMessageHoldingASecretIsRecordedMasked) {
  MaskEvent ev;
  ev.message = "Sent " + std::string(kGithub) + " to the model";
  ev.keys = {"API_KEY_404"};
  ev.sessionId = "s-1";
  ev.source = "chat";
  ev.event = "Chat";
  ev.tool = "chat";
  ev.direction = "masked";
  ev.count = 1;
  engine.record_mask_event(app, ev);
  const auto rs = receipts();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].summary.find(kGithub), std::string::npos) << rs[0].summary;
  EXPECT_NE(rs[0].summary.find("{{"), std::string::npos) << rs[0].summary;
  EXPECT_EQ(rs[0].sessionId, "s-1");
  const auto feed = stores::auditlog::recent_activity(audit, 1);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].summary, rs[0].summary);
  EXPECT_EQ(feed[0].headline, rs[0].summary);
  // A key the vault lacks gets an empty label; the message's own value woke the writer.
  EXPECT_EQ(payload("privacy").at("labels"), json::array{""});
  EXPECT_EQ(payload("privacy").at("sessionId"), "s-1");
  engine.vault_writer->flush();
  EXPECT_GE(saves.load(), 1);
}

TEST(PlaceholderKeyStats, CountsAAndBLessCAndDAtLeastOne) {
  mirq::vault::Vault v;
  const std::string key = *mirq::vault::assign_placeholder(
      v, "s3cr3t-value", "TOKEN", "Token", mirq::vault::Category::secret, std::nullopt, "t", 1);
  const std::string ph = "{{" + key + "}}";
  struct Case {
    std::string a, b, c, d;
    std::uint64_t count;
  };
  const Case cases[] = {
      {ph + ph, ph, "", "", 3},
      {ph + ph, "", ph, "", 1},
      {ph, "", ph + ph, "", 1},              // negative is 0, then raised to 1
      {"", "", "", "", 1},                   // none at all is raised to 1
      {"{{ " + key + " }}", ph, "", "", 2},  // blanks inside the braces still count
  };
  for (const Case& c : cases) {
    auto stats = placeholder_key_stats(v, c.a, c.b, c.c, c.d, key);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(*stats, (KeyStats{key, "TOKEN", "Token", c.count})) << c.a << "|" << c.c;
  }
  EXPECT_FALSE(placeholder_key_stats(v, ph, "", "", "", "TOKEN_99").has_value());
}

TEST(ProtectedLists, FollowTheHooksOrder) {
  const auto paths = desktop_protected_paths("/home/u");
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(paths[0], std::getenv("MIRQ_CONFIG_DIR"));
  EXPECT_EQ(paths[1], std::getenv("MIRQ_DATA_DIR"));
  EXPECT_EQ(paths[2], "/home/u/.claude/settings.json");
  EXPECT_EQ(paths[3], "/home/u/.claude/settings.local.json");
  EXPECT_EQ(desktop_protected_names(), (std::vector<std::string>{"mirq", "mirq", "mirq-hook"}));
}

}  // namespace
}  // namespace mirq::engine
