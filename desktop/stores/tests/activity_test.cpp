#include "desktop/stores/activity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <unistd.h>

#include "json_text/json_write.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::stores::activity {
namespace {

using mirq::audit::Receipt;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

Receipt make(std::string event, std::string verdict, std::string summary = {},
             mirq::StringList keys = {}) {
  Receipt r;
  r.event = std::move(event);
  r.verdict = std::move(verdict);
  r.summary = std::move(summary);
  r.keys = std::move(keys);
  return r;
}

TEST(Classify, FollowsTheVerdictTable) {
  struct Case {
    Receipt r;
    Counts adds;
  };
  const Case cases[] = {
      {make("PreToolUse", "ask"), {0, 0, 1, 0}},
      {make("PreToolUse", "deny"), {0, 1, 0, 0}},
      {make("PermissionRequest", "denied_by_user"), {0, 1, 0, 0}},
      {make("UserPromptSubmit", "blocked_prompt"), {0, 1, 0, 0}},
      {make("PreToolUse", "allow"), {0, 0, 0, 1}},
      {make("PostToolUse", "allow"), {}},
      {make("PreToolUse", "Allow"), {}},
      {make("PermissionRequest", "approved"), {}},
      {make("Policy", "info"), {}},
      {make("Clipboard", "masked", "", {"API_KEY_1", "EMAIL_1"}), {2, 0, 0, 0}},
      {make("Browser", "masked", "Masked values (3)"), {3, 0, 0, 0}},
      {make("Browser", "masked", "Masked values (+4)"), {4, 0, 0, 0}},
      {make("Browser", "masked", "Masked values (x)"), {1, 0, 0, 0}},
      {make("Browser", "masked", "Masked values (3"), {1, 0, 0, 0}},
      {make("Browser", "masked", "(7) values"), {1, 0, 0, 0}},
      {make("Browser", "masked", "Masked (2) then (5)"), {5, 0, 0, 0}},
      {make("Clipboard", "masked", "Masked values (3)"), {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_receipt(c.r), c.adds)
        << c.r.event << " " << c.r.verdict << " " << c.r.summary;
  }
}

TEST(CountToday, TakesLargeTimesAsMillisecondsAndNotesOlderReceipts) {
  const std::int64_t midnight = 200'000'000;
  auto at = [](std::uint64_t ts) {
    Receipt r = make("PreToolUse", "ask");
    r.ts = ts;
    return r;
  };
  // 100,000,000,000 is seconds (far ahead, so today); one more is milliseconds (before midnight).
  const std::vector<Receipt> rs = {at(100'000'000'000), at(250'000'000'000), at(100'000'000'001)};
  const TodayCounts got = count_today(rs, midnight);
  EXPECT_EQ(got.counts.asked, 2u);
  EXPECT_TRUE(got.older_seen);
  EXPECT_FALSE(count_today(std::span(rs).first(1), midnight).older_seen);
}

TEST(LocalMidnight, FollowsTheCalendarOnDaylightSavingDays) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  struct Case {
    std::int64_t now;
    std::int64_t midnight;
    std::uint32_t day;
  };
  const Case cases[] = {
      {1711879200, 1711839600, 20240331},  // spring forward: 12:00 CEST, midnight was CET
      {1730026800, 1729980000, 20241027},  // fall back: 12:00 CET, midnight was CEST
      {1729985400, 1729980000, 20241027},  // 01:30 on that day
      {1717192800, 1717192800, 20240601},  // exactly midnight
      {1717192799, 1717106400, 20240531},  // one second before
  };
  for (const Case& c : cases) {
    const Midnight m = local_midnight(c.now);
    EXPECT_EQ(m.secs, c.midnight) << c.now;
    EXPECT_EQ(m.day, c.day) << c.now;
  }
  unsetenv("TZ");
  tzset();
}

TEST(Feed, SerializesRequiredKeysAndOnlyPresentOptionalOnes) {
  ActivityEntry e;
  e.id = "12-1";
  e.ts = 1700000000123;
  e.event = "PreToolUse";
  e.tool = "Bash";
  e.summary = "ls";
  e.verdict = "allow";
  e.tier = "low";
  e.score = 3;
  e.headline = "ls";
  e.keys = {"API_KEY_1"};
  EXPECT_EQ(mirq::json::to_compact(serialize_activity_entry(e)),
            R"({"id":"12-1","ts":1700000000123,"sessionId":"","project":"","event":"PreToolUse",)"
            R"("tool":"Bash","summary":"ls","verdict":"allow","tier":"low","score":3,)"
            R"("headline":"ls","rules":[],"keys":["API_KEY_1"]})");
  e.aiExplanation = "";
  e.cwd = "/w";
  EXPECT_TRUE(mirq::json::to_compact(serialize_activity_entry(e))
                  .ends_with(R"("keys":["API_KEY_1"],"aiExplanation":"","cwd":"/w"})"));
}

TEST(Feed, RebuildTakesTheLast501ReceiptsLessMarkers) {
  std::vector<Receipt> rs;
  for (std::uint64_t seq = 1; seq <= 700; ++seq) {
    const char* event = seq % 100 == 0 ? "AuditRotate" : "PreToolUse";
    Receipt r = make(event, "allow", "s" + std::to_string(seq));
    r.seq = seq;
    r.ts = seq == 700 ? 1700000000999 : 1700000000;
    r.tier = seq == 699 ? "" : "medium";
    r.score = 9;
    r.rules = {"rule"};
    rs.push_back(r);
  }
  const Feed feed = rebuild_activity(rs);
  // 200..700 are the last 501; markers 200..700 (six of them) leave 495.
  ASSERT_EQ(feed.size(), 495u);
  EXPECT_EQ(feed.front().id, "audit-201");
  EXPECT_EQ(feed.front().ts, 1700000000000u);
  const ActivityEntry& last = feed.back();
  EXPECT_EQ(last.id, "audit-699");
  EXPECT_EQ(last.tier, "low");
  EXPECT_EQ(last.headline, "s699");
  EXPECT_EQ(last.rules, mirq::StringList{"rule"});
  EXPECT_FALSE(last.path || last.cwd || last.aiExplanation);
  EXPECT_TRUE(last.project.empty());

  // Without markers the cap of 500 applies to the 501 taken.
  for (auto& r : rs) r.event = "PreToolUse";
  const Feed full = rebuild_activity(rs);
  ASSERT_EQ(full.size(), 500u);
  EXPECT_EQ(full.front().id, "audit-201");
  EXPECT_EQ(full.back().id, "audit-700");
  EXPECT_EQ(full.back().ts, 1700000000999u);  // already milliseconds
}

TEST(EventIds, CountUpAcrossThreadsAfterTheProcessId) {
  const std::string prefix = std::to_string(getpid()) + "-";
  const std::string first = new_event_id();
  ASSERT_EQ(first.rfind(prefix, 0), 0u);
  const std::uint64_t start = std::stoull(first.substr(prefix.size()));
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& list : got) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 250; ++i) list.push_back(new_event_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> numbers;
  for (const auto& list : got) {
    std::uint64_t previous = 0;
    for (const auto& id : list) {
      ASSERT_EQ(id.rfind(prefix, 0), 0u);
      const std::uint64_t n = std::stoull(id.substr(prefix.size()));
      EXPECT_GT(n, previous);  // in the order each thread asked
      previous = n;
      numbers.insert(n);
    }
  }
  ASSERT_EQ(numbers.size(), 1000u);
  EXPECT_EQ(*numbers.begin(), start + 1);
  EXPECT_EQ(*numbers.rbegin(), start + 1000);
}

TEST(Clocks, AgreeWithEachOther) {
  const std::uint64_t s = now_secs();
  const std::uint64_t ms = now_ms();
  EXPECT_GT(s, 1'600'000'000u);
  EXPECT_LE(s, ms / 1000);
  EXPECT_LE(ms / 1000 - s, 1u);
}

// ---- the counters and the feed in the audit block

class Today : public ::testing::Test {
 protected:
  ScopedEnv tz{"TZ", "UTC"};
  TempDir dir;
  std::int64_t now = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  static constexpr std::int64_t kMidnight = 1'699'920'000;
  std::vector<std::string> logs;

  void SetUp() override { tzset(); }

  stores::auditlog::Options options() {
    stores::auditlog::Options o;
    o.clock = [this] { return now; };
    o.log = [this](std::string_view m) { logs.emplace_back(m); };
    return o;
  }
  std::string audit(const std::string& name) const { return dir.str("audit/" + name); }
  static std::string receipts(std::initializer_list<std::pair<std::uint64_t, const char*>> list) {
    std::string out;
    std::string prev(mirq::audit::kZeroHash);
    std::uint64_t seq = 1;
    for (const auto& [ts, verdict] : list) {
      Receipt r = make("PreToolUse", verdict);
      r.seq = seq++;
      r.ts = ts;
      mirq::audit::seal_receipt(r, prev);
      prev = r.hash;
      out += stores::auditlog::receipt_line(r);
    }
    return out;
  }
};

TEST_F(Today, CountersRollOverAtTheFirstUseAfterMidnight) {
  stores::auditlog::Block b(dir.str(), options());
  stores::auditlog::append_receipt(b, make("PreToolUse", "ask"));
  {
    auto c = stores::auditlog::lock_counters(b);
    EXPECT_FALSE(c.day_changed);
    EXPECT_EQ(c.counters.counts.asked, 1u);
    EXPECT_EQ(c.counters.day, 20231114u);
  }
  now = kMidnight + 86400;  // the next day begins
  {
    auto c = stores::auditlog::lock_counters(b);
    EXPECT_TRUE(c.day_changed);
    EXPECT_EQ(c.counters.counts, Counts{});
    EXPECT_EQ(c.counters.day, 20231115u);
  }
  EXPECT_FALSE(stores::auditlog::lock_counters(b).day_changed);
}

TEST_F(Today, StartCountsTodayFromTheCurrentAndRotatedFiles) {
  std::filesystem::create_directories(dir.str("audit"));
  const std::uint64_t today = static_cast<std::uint64_t>(kMidnight) + 10;
  const std::uint64_t yesterday = static_cast<std::uint64_t>(kMidnight) - 10;
  // Oldest first: never read, since the file after it reaches back before midnight.
  write_file(audit("audit-100.jsonl"), receipts({{today, "deny"}}));
  write_file(audit("audit-200.jsonl"), receipts({{yesterday, "deny"}, {today, "ask"}}));
  write_file(audit("audit-300.jsonl"), receipts({{today * 1000, "ask"}}));
  write_file(audit("audit.jsonl"), receipts({{today, "allow"}, {today, "ask"}}));
  {
    stores::auditlog::Block b(dir.str(), options());
    EXPECT_EQ(stores::auditlog::lock_counters(b).counters.counts, (Counts{0, 0, 3, 1}));
  }
  // A current file that reaches back before midnight is enough on its own.
  write_file(audit("audit.jsonl"), receipts({{yesterday, "deny"}, {today, "ask"}}));
  {
    stores::auditlog::Block b(dir.str(), options());
    EXPECT_EQ(stores::auditlog::lock_counters(b).counters.counts, (Counts{0, 0, 1, 0}));
  }
  // No current file: the rotated files alone.
  std::filesystem::remove(audit("audit.jsonl"));
  {
    stores::auditlog::Block b(dir.str(), options());
    EXPECT_EQ(stores::auditlog::lock_counters(b).counters.counts, (Counts{0, 0, 2, 0}));
    EXPECT_TRUE(stores::auditlog::lock_activity(b).entries.empty());
  }
  EXPECT_TRUE(logs.empty());
}

TEST_F(Today, StartRebuildsTheFeedFromTheCurrentFile) {
  std::filesystem::create_directories(dir.str("audit"));
  write_file(audit("audit.jsonl"), receipts({{1700000000, "allow"}, {1700000001, "ask"}}));
  stores::auditlog::Block b(dir.str(), options());
  const auto recent = stores::auditlog::recent_activity(b, 10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, "audit-2");
  EXPECT_EQ(recent[0].ts, 1700000001000u);
  EXPECT_EQ(recent[1].id, "audit-1");
  EXPECT_EQ(stores::auditlog::recent_activity(b, 1).size(), 1u);
}

TEST_F(Today, PushKeepsTheNewest500AndEmitsEach) {
  stores::auditlog::Block b(dir.str(), options());
  std::vector<std::string> emitted;
  const stores::auditlog::EmitFn emit = [&](std::string_view name,
                                            const boost::json::object& payload) {
    EXPECT_EQ(name, "activity");
    emitted.push_back(std::string(payload.at("id").as_string()));
  };
  for (int i = 1; i <= 501; ++i) {
    ActivityEntry e;
    e.id = "e" + std::to_string(i);
    stores::auditlog::push_activity(b, emit, e);
  }
  EXPECT_EQ(emitted.size(), 501u);
  EXPECT_EQ(emitted.back(), "e501");
  {
    auto feed = stores::auditlog::lock_activity(b);
    ASSERT_EQ(feed.entries.size(), 500u);
    EXPECT_EQ(feed.entries.front().id, "e2");
    EXPECT_EQ(feed.entries.back().id, "e501");
  }
  // An emitter that fails loses only the event.
  const stores::auditlog::EmitFn broken = [](std::string_view, const boost::json::object&) {
    throw std::runtime_error("no page");
  };
  ActivityEntry e;
  e.id = "e502";
  stores::auditlog::push_activity(b, broken, e);
  EXPECT_EQ(stores::auditlog::recent_activity(b, 1).front().id, "e502");
}

}  // namespace
}  // namespace mirq::stores::activity
