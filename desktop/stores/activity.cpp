/*
 * Turns audit receipts into today's counters and the activity feed, and supplies the event ids and
 * clock readings that entries carry. classify_fields maps one receipt's verdict to at most one
 * counter field, and count_today sums these over the receipts at or after a local midnight that
 * local_midnight takes from the calendar. rebuild_activity converts the tail of the receipt list
 * into feed entries with millisecond timestamps, and push_capped keeps later additions within
 * kFeedCap. The only shared state is the atomic id counter; everything else works on what the
 * caller passes in.
 */
#include "desktop/stores/activity.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include <unistd.h>
#include <boost/json/array.hpp>

#include "core/ascii.hpp"
#include "json_text/json_value.hpp"

namespace mirq::stores::activity {

namespace {

using mirq::audit::Receipt;
using mirq::json::string_array;

// Each of these counts as one blocked; a verdict outside this list, "ask", "allow" and "masked"
// adds nothing.
constexpr std::array<std::string_view, 3> kBlockedVerdicts = {"deny", "denied_by_user",
                                                              "blocked_prompt"};

// N of a summary that ends in " (N)": unsigned decimal, one leading "+" allowed.
std::optional<std::uint64_t> trailing_count(std::string_view summary) {
  const std::size_t open = summary.rfind(" (");
  if (open == std::string_view::npos || summary.empty() || summary.back() != ')') {
    return std::nullopt;
  }
  // The length leaves out the " (" and the final ")": for "masked (+12)" open is 6 and size 12,
  // giving substr(8, 3) = "+12", then "12" once the plus is dropped.
  std::string_view digits = summary.substr(open + 2, summary.size() - open - 3);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A failed parse gives nullopt, which classify_fields turns into a count of 1.
  return mirq::ascii::parse_decimal(digits);
}

// Relaxed order is enough: only that each fetch_add returns a distinct value matters, not its
// order against other memory.
std::atomic<std::uint64_t> g_event_ids{1};

std::uint64_t since_epoch(std::chrono::system_clock::duration d, bool millis) {
  // A clock before 1970 gives a negative duration; clamping to 0 keeps the unsigned cast from
  // wrapping to a huge value.
  if (d.count() < 0) return 0;
  if (millis) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void Counts::add(const Counts& c) {
  masked += c.masked;
  blocked += c.blocked;
  asked += c.asked;
  autoAllowed += c.autoAllowed;
}

boost::json::object serialize_activity_entry(const ActivityEntry& e) {
  boost::json::object o;
  // Sixteen slots: the thirteen keys always written plus the three optional ones.
  o.reserve(16);
  o.emplace("id", e.id);
  o.emplace("ts", e.ts);
  o.emplace("sessionId", e.sessionId);
  o.emplace("project", e.project);
  o.emplace("event", e.event);
  o.emplace("tool", e.tool);
  o.emplace("summary", e.summary);
  o.emplace("verdict", e.verdict);
  o.emplace("tier", e.tier);
  o.emplace("score", static_cast<std::uint64_t>(e.score));
  o.emplace("headline", e.headline);
  o.emplace("rules", string_array(e.rules));
  o.emplace("keys", string_array(e.keys));
  if (e.aiExplanation) o.emplace("aiExplanation", *e.aiExplanation);
  if (e.path) o.emplace("path", *e.path);
  if (e.cwd) o.emplace("cwd", *e.cwd);
  return o;
}

std::string new_event_id() {
  const std::uint64_t n = g_event_ids.fetch_add(1, std::memory_order_relaxed);
  // Each process counts from 1 again, so the pid prefix keeps ids from different processes apart.
  return std::to_string(static_cast<long long>(getpid())) + "-" + std::to_string(n);
}

std::uint64_t now_ms() {
  return since_epoch(std::chrono::system_clock::now().time_since_epoch(), true);
}

std::uint64_t now_secs() {
  return since_epoch(std::chrono::system_clock::now().time_since_epoch(), false);
}

Midnight local_midnight(std::int64_t now) {
  const auto t = static_cast<std::time_t>(now);
  std::tm local{};
  // On failure the default Midnight, secs 0 and day 0, is returned.
  if (localtime_r(&t, &local) == nullptr) return {};
  Midnight m;
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 before packing.
  m.day = static_cast<std::uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 +
                                     local.tm_mday);
  // Let the calendar say whether midnight was in summer or winter time: subtracting the time of
  // day is an hour off on the days the clocks change.
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving held at midnight; keeping the flag from `now`
  // would carry that moment's offset back to midnight.
  local.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&local);
  // mktime returns -1 on failure; any negative result clamps to 0 so secs stays non-negative.
  m.secs = midnight < 0 ? 0 : static_cast<std::int64_t>(midnight);
  // A zone that skips midnight itself gives the first second of the day after the gap; a result
  // past `now` cannot be today's start.
  if (m.secs > now) m.secs = now < 0 ? 0 : now;
  return m;
}

Midnight local_midnight() { return local_midnight(static_cast<std::int64_t>(now_secs())); }

Counts classify_fields(std::string_view verdict, std::string_view event, std::size_t key_count,
                       std::string_view summary) {
  Counts c;
  // Only one branch runs, so a receipt adds to at most one counter.
  if (verdict == "ask") {
    c.asked = 1;
  } else if (std::find(kBlockedVerdicts.begin(), kBlockedVerdicts.end(), verdict) !=
             kBlockedVerdicts.end()) {
    c.blocked = 1;
  } else if (verdict == "allow") {
    // An allow counts only on PreToolUse; allows on other events add nothing.
    if (event == "PreToolUse") c.autoAllowed = 1;
  } else if (verdict == "masked") {
    // Keys are counted when present; a keyless Browser receipt takes N from a summary ending "
    // (N)", so "... (4)" counts 4 and any other summary counts 1.
    if (key_count != 0) {
      c.masked = key_count;
    } else if (event == "Browser") {
      c.masked = trailing_count(summary).value_or(1);
    } else {
      c.masked = 1;
    }
  }
  return c;
}

Counts classify_receipt(const Receipt& r) {
  return classify_fields(r.verdict, r.event, r.keys.size(), r.summary);
}

// 100,000,000,000 seconds lies thousands of years ahead, so larger values are read as
// milliseconds: 200,000,000,000 becomes 200,000,000.
std::uint64_t ts_secs(std::uint64_t ts) { return ts > kMillisAbove ? ts / 1000 : ts; }

std::uint64_t receipt_secs(const Receipt& r) { return ts_secs(r.ts); }

TodayCounts count_today(std::span<const Receipt> receipts, std::int64_t midnight) {
  TodayCounts out;
  // A negative midnight clamps to 0, and then every receipt counts as today's.
  const std::uint64_t from = midnight < 0 ? 0 : static_cast<std::uint64_t>(midnight);
  for (const Receipt& r : receipts) {
    // Older receipts are skipped, not a reason to stop, so the loop does not need the receipts in
    // time order.
    if (receipt_secs(r) < from) {
      out.older_seen = true;
      continue;
    }
    out.counts.add(classify_receipt(r));
  }
  return out;
}

Feed rebuild_activity(std::span<const Receipt> receipts) {
  // One past the cap is taken so a skipped rotation marker among them still leaves up to kFeedCap
  // entries.
  constexpr std::size_t kTaken = kFeedCap + 1;
  Feed feed;
  const std::size_t first = receipts.size() > kTaken ? receipts.size() - kTaken : 0;
  for (const Receipt& r : receipts.subspan(first)) {
    if (r.event == "AuditRotate") continue;
    ActivityEntry e;
    e.id = "audit-" + std::to_string(r.seq);
    // Second timestamps are scaled to the milliseconds ActivityEntry.ts holds; millisecond ones
    // pass unchanged.
    e.ts = r.ts > kMillisAbove ? r.ts : r.ts * 1000;
    e.sessionId = r.sessionId;
    e.event = r.event;
    e.tool = r.tool;
    e.summary = r.summary;
    e.verdict = r.verdict;
    e.tier = r.tier.empty() ? "low" : r.tier;
    e.score = r.score;
    e.headline = r.summary;
    e.rules = r.rules;
    e.keys = r.keys;
    feed.push_back(std::move(e));
  }
  while (feed.size() > kFeedCap) feed.pop_front();
  return feed;
}

void push_capped(Feed& feed, ActivityEntry entry) {
  // Pushing before trimming keeps the new entry; once the feed sits at kFeedCap, each call drops
  // just the oldest.
  feed.push_back(std::move(entry));
  while (feed.size() > kFeedCap) feed.pop_front();
}

}  // namespace mirq::stores::activity
