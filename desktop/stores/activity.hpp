// Any thread may call these; nothing here takes a lock or keeps state but the atomic event-id
// counter. The counters and the feed are locked in the audit block (desktop/auditlog.hpp), never
// here. Today's counters and the activity feed: the records, the day rule, how receipts count, and
// the helpers every producer of entries uses (event ids, clocks).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/audit.hpp"

namespace mirq::stores::activity {

// At most this many entries stay in the feed; the oldest go first.
inline constexpr std::size_t kFeedCap = 500;
// A receipt time above this is taken to be in milliseconds.
inline constexpr std::uint64_t kMillisAbove = 100'000'000'000;

struct Counts {
  std::uint64_t masked = 0;
  std::uint64_t blocked = 0;
  std::uint64_t asked = 0;
  std::uint64_t autoAllowed = 0;
  bool operator==(const Counts&) const = default;
  bool empty() const { return masked == 0 && blocked == 0 && asked == 0 && autoAllowed == 0; }
  void add(const Counts& c);
};

struct DailyCounters {
  Counts counts;
  std::uint32_t day = 0;  // year * 10000 + month * 100 + day of the month, local time
};

struct ActivityEntry {
  std::string id;
  std::uint64_t ts = 0;  // unix milliseconds
  std::string sessionId;
  std::string project;
  std::string event;
  std::string tool;
  std::string summary;
  std::string verdict;
  std::string tier;
  std::uint8_t score = 0;
  std::string headline;
  std::vector<std::string> rules;
  std::vector<std::string> keys;
  std::optional<std::string> aiExplanation;
  std::optional<std::string> path;
  std::optional<std::string> cwd;
  bool operator==(const ActivityEntry&) const = default;
};

using Feed = std::deque<ActivityEntry>;

// Compact JSON object, keys in record order; the three optional keys only when present.
boost::json::object serialize_activity_entry(const ActivityEntry& e);

// "{pid}-{n}" with a process-wide counter from 1.
std::string new_event_id();
// Unix milliseconds / seconds from the system clock; 0 for a clock before 1970.
std::uint64_t now_ms();
std::uint64_t now_secs();

struct Midnight {
  std::int64_t secs = 0;  // unix seconds of today's local midnight, never negative
  std::uint32_t day = 0;
};
// Today's local midnight for the unix time `now` (the zone from TZ / the system). Taken from the
// calendar, not by subtracting the time of day, so days with a daylight-saving change are right.
Midnight local_midnight(std::int64_t now);
Midnight local_midnight();

// What one receipt adds to today's counters (most of it 0).
Counts classify_receipt(const mirq::audit::Receipt& r);
// The same from the only fields it reads, for a reader that does not build the receipt.
Counts classify_fields(std::string_view verdict, std::string_view event, std::size_t key_count,
                       std::string_view summary);

// A receipt's time in seconds (ts, or ts / 1000 when it is in milliseconds).
std::uint64_t receipt_secs(const mirq::audit::Receipt& r);
std::uint64_t ts_secs(std::uint64_t ts);

struct TodayCounts {
  Counts counts;
  bool older_seen = false;  // a receipt before midnight was among them
};
TodayCounts count_today(std::span<const mirq::audit::Receipt> receipts, std::int64_t midnight);

// The feed rebuilt from the receipts read at start (file order): the last 501 of them less the
// rotation markers, as entries "audit-{seq}", capped at kFeedCap.
Feed rebuild_activity(std::span<const mirq::audit::Receipt> receipts);

// Appends a copy and drops from the front beyond kFeedCap.
void push_capped(Feed& feed, ActivityEntry entry);

}  // namespace mirq::stores::activity
