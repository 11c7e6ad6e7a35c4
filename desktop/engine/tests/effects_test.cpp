#include "desktop/engine/effects.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "desktop/engine/app.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::engine::effects {
namespace {

namespace json = boost::json;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;

const testing::PrivateFolders kFolders;

class EffectsTest : public ::testing::Test {
 protected:
  EffectsTest() : audit(dir.str()) {
    engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.saver = [this](stores::vaultfile::LockedVault&) -> std::optional<std::string> {
      saves.fetch_add(1);
      return std::nullopt;
    };
    init.debounce = std::chrono::milliseconds(1);
    init.audit = &audit;
    init.refresh_status = status::refresh_notifier(refresher);
    app.manage(std::make_shared<engine::Engine>(std::move(init)));
    app.set_sink([this](std::string_view name, const json::value& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), json::serialize(payload));
      arrived.notify_all();
    });
  }

  // The refresher emits into the fixture's sink: it ends before the fixture's members go.
  ~EffectsTest() override { refresher->stop(); }

  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : names()) n += e == name;
    return n;
  }
  std::vector<std::string> receipt_summaries() {
    std::vector<std::string> out;
    for (const auto& line : lines_of(read_file(dir.str("audit/audit.jsonl")))) {
      if (auto r = stores::auditlog::parse_receipt_line(line)) out.push_back(r->summary);
    }
    return out;
  }

  TempDir dir;
  stores::auditlog::Block audit;
  std::atomic<int> saves{0};
  AppHandle app;
  std::shared_ptr<status::StatusRefresher> refresher = status::make_status_refresher(app);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, std::string>> events;
};

stores::activity::ActivityEntry entry(std::string summary) {
  stores::activity::ActivityEntry e;
  e.id = stores::activity::new_event_id();
  e.event = "PostToolUse";
  e.summary = std::move(summary);
  return e;
}

mirq::audit::Receipt receipt(std::string summary) {
  mirq::audit::Receipt r;
  r.event = "PostToolUse";
  r.verdict = "masked";
  r.tier = "low";
  r.summary = std::move(summary);
  return r;
}

TEST_F(EffectsTest, EventsAloneKeepTheirOrderAndRequestNoRefresh) {
  HookOutcome outcome;
  engine::PrivacyEvent privacy;
  privacy.source = "hook";
  privacy.direction = "masked";
  privacy.count = 1;
  outcome.effects.events = {privacy, entry("first"), privacy, entry("second")};
  apply_effects(app, outcome);
  EXPECT_EQ(names(), (std::vector<std::string>{"privacy", "activity", "privacy", "activity"}));
  const auto feed = stores::auditlog::recent_activity(audit, 10);
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].summary, "second");
  EXPECT_TRUE(receipt_summaries().empty());
  // A refresh, had one been requested, would have been served by the time this returns.
  refresher->wait_idle();
  EXPECT_EQ(count("protection-changed"), 0u);
}

TEST_F(EffectsTest, ReceiptsAndAVaultChangeGiveOneRefresh) {
  HookOutcome outcome;
  outcome.effects.receipts = {receipt("one"), receipt("two")};
  outcome.effects.vault_dirty = true;
  apply_effects(app, outcome);
  EXPECT_EQ(receipt_summaries(), (std::vector<std::string>{"one", "two"}));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !events.empty(); }));
  }
  refresher->wait_idle();  // every request served: one emission for both
  EXPECT_EQ(names(), std::vector<std::string>{"protection-changed"});
  app.engine()->vault_writer->flush();
  EXPECT_GE(saves.load(), 1);
}

}  // namespace
}  // namespace mirq::engine::effects
