// Any thread appends; the writer-state mutex is held for one receipt's write (and a rotation), and
// for a whole verification, which belongs on a blocking job (its hashing workers take no lock);
// the start reads today's files on a few short-lived workers of its own, which take no lock.
// The counters' and the feed's mutexes are held only for a short copy or update; never hold two of
// the three, and never call back into a caller while holding one (the lock-free diagnostic log is
// the one outside call). The audit log: hash-chained receipts in {data}/audit/audit.jsonl, rotated
// at 20 MiB, repaired once at start, verifiable end to end, beside today's counters and the feed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audit.hpp"
#include "desktop/stores/activity.hpp"

namespace mirq::stores::auditlog {

inline constexpr std::uint64_t kRotateAt = 20'971'520;
// Start-up reads at most this much of the current file for the chain state.
inline constexpr std::uint64_t kTailBytes = 1'048'576;

struct LastReceipt {
  std::uint64_t seq = 0;
  std::string hash;
};

// The writer's state, one per process.
struct AuditState {
  std::string path;
  std::uint64_t rotate_at = kRotateAt;
  std::string prev_hash;
  std::uint64_t next_seq = 1;
  std::uint64_t size = 0;
  bool write_failed = false;
  bool rotation_failed = false;
  // The last receipt this process wrote to or read from the current file: verification compares
  // the file's end with it, so a cut-off tail does not pass.
  std::optional<LastReceipt> last;
};

struct Options {
  std::uint64_t rotate_at = kRotateAt;
  std::function<std::int64_t()> clock;        // unix seconds; the system clock when empty
  std::function<void(std::string_view)> log;  // the diagnostic log (mirq.log) when empty
};

// One process's audit block. Use it only through the functions below. A second process must not
// append to the same folder: each writer keeps its own seq and link, and two would break the chain.
struct Block {
  // Over {data_dir}/audit/audit.jsonl; without a data folder every write fails and is logged.
  explicit Block(std::optional<std::string> data_dir, Options options = {});
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::string path;  // empty without a data folder
  Options options;
  std::once_flag opened;
  std::mutex state_mutex;
  AuditState state;
  std::mutex counters_mutex;
  stores::activity::DailyCounters counters;
  std::mutex feed_mutex;
  stores::activity::Feed feed;
};

// The process-wide block over the data folder, built on first use.
Block& process_block();

// Reads and repairs the current file, rebuilds the counters and the feed; once per block, and
// concurrent first users wait for it. Every operation below calls it first.
void ensure_open(Block& b);

// Seals the receipt (seq, prevHash, hash; ts 0 becomes now), writes it as one line and counts it
// for today. Never fails towards the caller: a failed write is logged once per run of failures and
// the next receipt takes the same seq and link.
void append_receipt(Block& b, mirq::audit::Receipt r);

struct VerifyResult {
  bool ok = false;
  std::uint64_t count = 0;  // receipts checked, when ok
  std::string error;        // the first problem, when not ok
};
// Checks every file, oldest first: each line reads, links to the one before and hashes to its
// hash, seq increases, each rotation marker matches the file before it, and the current file ends
// at the last receipt this process knows of.
VerifyResult verify_chain(Block& b);

struct CountersLock {
  std::unique_lock<std::mutex> lock;
  stores::activity::DailyCounters& counters;
  bool day_changed = false;  // the counts were reset for a new day by this call
};
// Today's counters, locked; a new local day resets them first.
CountersLock lock_counters(Block& b);

struct ActivityLock {
  std::unique_lock<std::mutex> lock;
  stores::activity::Feed& entries;  // oldest first
};
ActivityLock lock_activity(Block& b);

// Sends one event to the pages; the shell or the test host provides it.
using EmitFn = std::function<void(std::string_view event, const boost::json::object& payload)>;
// Adds a copy of the entry to the feed, then emits it as "activity" (a failure there is ignored).
void push_activity(Block& b, const EmitFn& emit, stores::activity::ActivityEntry entry);
// Copies of the newest entries, newest first, at most `limit`.
std::vector<stores::activity::ActivityEntry> recent_activity(Block& b, std::size_t limit);

// The same over the process-wide block.
void ensure_open();
void append_receipt(mirq::audit::Receipt r);
VerifyResult verify_chain();
CountersLock lock_counters();
ActivityLock lock_activity();
void push_activity(const EmitFn& emit, stores::activity::ActivityEntry entry);

// ---- files and lines

// The rotated files beside the current file ("audit-{secs}.jsonl", "audit-{secs}-{n}.jsonl"),
// oldest first; an unreadable folder gives none.
std::vector<std::string> list_rotated(const std::string& current_path);
// (secs, n) of a rotated file name; a part that is not a number counts as 0.
std::pair<std::uint64_t, std::uint64_t> rotated_sort_key(std::string_view file_name);

// One line as a receipt: absent keys keep their zero values, unknown keys are skipped; a key given
// twice, a wrong type or a number out of range makes it unreadable, and `error` says why.
struct ReadReceipt {
  std::optional<mirq::audit::Receipt> receipt;
  std::string error;
};
ReadReceipt read_receipt(std::string_view line);
std::optional<mirq::audit::Receipt> parse_receipt_line(std::string_view line);

// The receipt as written: compact JSON, keys in their fixed order, and "\n".
std::string receipt_line(const mirq::audit::Receipt& r);

// Today's counts from the rotated files, newest first, down to the first file that reaches back
// before midnight.
stores::activity::Counts rebuild_counters(const std::string& current_path, std::int64_t midnight);

}  // namespace mirq::stores::auditlog
