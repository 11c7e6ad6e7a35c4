/*
 * Keeps an append-only audit log of receipts, one JSON object per line, where each receipt's
 * prevHash links it to the hash of the receipt before it. A Block holds the file state, today's
 * counters and the activity feed, each under its own mutex. ensure_open runs open_block once: it
 * reads the end of the file, repairs a torn last line and resumes numbering and chaining from the
 * last receipt; each public call runs it first. append_receipt seals each receipt and appends it,
 * rotating the file by size; a marker receipt starts each new file and names the end of the
 * previous one. verify_chain walks the rotated files and then the current file, checking every
 * link, hash, sequence and marker.
 */
#include "desktop/stores/auditlog.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <span>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ascii.hpp"
#include "core/json_read.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/auditlog_internal.hpp"
#include "desktop/stores/folders.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

namespace mirq::stores::auditlog {

namespace {

using mirq::audit::kZeroHash;
using mirq::audit::Receipt;
using mirq::audit::short_hash;

// rotate assembles the marker summary from these pieces and parse_marker splits it back on them,
// so a change here leaves markers already on disk unreadable to verification.
constexpr std::string_view kMarkerEvent = "AuditRotate";
constexpr std::string_view kMarkerPrefix = "Log rotated: the previous log ";
constexpr std::string_view kMarkerSeq = " ended at receipt ";
constexpr std::string_view kMarkerHash = " with hash ";
// Verification reads and hashes lines on at most this many threads.
constexpr std::size_t kMaxWorkers = 4;

// ---- small file helpers

std::string folder_of(const std::string& path) {
  // Everything before the last '/', e.g. "/d/audit/audit.jsonl" gives "/d/audit"; a path without
  // '/' gives an empty string, which list_rotated treats as no folder.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The part after the last '/', e.g. "/d/audit/audit.jsonl" gives "audit.jsonl"; the whole input
// when there is no '/'.
std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// lstat, so a symbolic link at the name counts as taken instead of being followed.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Outcome of append_line; bytes is the line's length, counted only on success.
struct Written {
  bool ok = false;
  std::uint64_t bytes = 0;
  std::string error;
};

// Appends one whole line to the file (folder 0700 and file 0600 created when missing). A write
// that stops part-way is cut back off, so a failure never leaves a fragment for the next line
// to join.
Written append_line(const std::string& path, std::string_view line) {
  Written w;
  // An empty path comes from a Block built without a data folder.
  if (path.empty()) {
    w.error = "no data folder";
    return w;
  }
  const std::string dir = folder_of(path);
  if (!stores::folders::make_private_dirs(dir)) {
    w.error = "cannot create the folder " + dir;
    return w;
  }
  // O_NOFOLLOW refuses a symbolic link at the log's name, and O_APPEND puts every write at the
  // current end.
  const mirq::platform::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    w.error = mirq::platform::errno_text(errno);
    return w;
  }
  struct stat st {};
  // The size before writing is the point to cut back to; when fstat fails, a partial write is left
  // as it is.
  const bool sized = ::fstat(fd.get(), &st) == 0;
  // One write on an O_APPEND descriptor: the line lands whole at the end.
  if (const mirq::platform::IoResult r = mirq::platform::write_fully(fd.get(), line);
      r.status != mirq::platform::IoStatus::ok) {
    if (sized) {
      // The result is ignored: if the cut fails the fragment stays in the file.
      [[maybe_unused]] const int cut = ::ftruncate(fd.get(), st.st_size);
    }
    w.error = mirq::platform::errno_text(r.error);
    return w;
  }
  w.ok = true;
  // receipt_line ends with "\n", so the count includes the newline and st.size tracks the file
  // length exactly.
  w.bytes = line.size();
  return w;
}

// missing is kept apart from other failures so verification can pass over a current file that has
// not been created yet.
struct FileRead {
  bool ok = false;
  bool missing = false;
  std::string data;
  std::string error;
};

FileRead read_whole(const std::string& path) {
  using Status = mirq::platform::FileRead::Status;
  mirq::platform::FileRead file = mirq::platform::read_regular_file(
      path, std::numeric_limits<std::size_t>::max(), /*follow_links=*/false);
  FileRead out;
  out.ok = file.status == Status::ok;
  out.missing = file.status == Status::missing;
  out.data = std::move(file.data);
  out.error = std::move(file.error);
  return out;
}

// Splits at "\n" and calls f(line, number from 1) for each line; the empty rest after a final
// "\n" is left out.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  // Example: "a\n\nb" gives ("a",1), ("",2), ("b",3); "a\n" gives only ("a",1). f returns false to
  // stop early.
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    ++number;
    const std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    if (!f(line, number)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The last `n` lines of `text` (split as for_each_line splits) that read as receipts, in file
// order; the lines before them are not read.
std::vector<Receipt> last_receipts(std::string_view text, std::size_t n) {
  std::vector<Receipt> out;
  if (text.empty() || n == 0) return out;
  std::size_t end = text.size();
  // A final "\n" is dropped first, so the scan does not start on an empty last line.
  if (text.back() == '\n') --end;
  for (;;) {
    // Walks backwards one line at a time. For "x\ny\n": end becomes 3, rfind finds index 1, so the
    // line is "y"; then end 1, no newline before it, so the line is "x". The end == 0 guard keeps
    // end - 1 from wrapping.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    // Lines that parse_lossy_line rejects are skipped and do not count toward n.
    if (auto r = parse_lossy_line(text.substr(start, end - start))) {
      out.push_back(std::move(*r));
      if (out.size() == n) break;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  // Collected newest first, so reversed to file order.
  std::reverse(out.begin(), out.end());
  return out;
}

bool is_blank(std::string_view line) {
  // Empty or only whitespace, "\r" included.
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

using mirq::ascii::parse_decimal;

// ---- the block's outside world

std::int64_t now_of(const Block& b) {
  // A clock in the options, when set, takes the place of activity::now_secs.
  return b.options.clock ? b.options.clock()
                         : static_cast<std::int64_t>(stores::activity::now_secs());
}

std::uint64_t now_secs_of(const Block& b) {
  const std::int64_t t = now_of(b);
  // A negative time is clamped to 0.
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

void log_line(const Block& b, std::string_view message) {
  // A log sink in the options replaces the application log.
  if (b.options.log) {
    b.options.log(message);
  } else {
    stores::applog::append_app_log(message);
  }
}

// ---- reading lines

bool read_unsigned(mirq::json::Reader& r, std::uint64_t& out, std::uint64_t max,
                   std::string_view expected) {
  using mirq::json::Kind;
  // With no kind to peek, false is returned and no error is set here.
  auto k = r.peek();
  if (!k) return false;
  if (*k != Kind::Number) {
    r.fail_invalid_type(*k, expected);
    return false;
  }
  auto n = r.read_number();
  if (!n) return false;
  // The number's description, shared by both messages below.
  const std::string found = mirq::json::describe_unexpected(Kind::Number, false, &*n, {});
  switch (n->type) {
    case mirq::json::Number::Type::Unsigned:
      // max sets the range: score passes 255, so 300 fails with "invalid value: ..., expected u8".
      if (n->u <= max) {
        out = n->u;
        return true;
      }
      r.fail("invalid value: " + found + ", expected " + std::string(expected));
      return false;
    // A negative is a number of the right kind but out of range, reported as a value error; a
    // float is reported as a type error after the switch.
    case mirq::json::Number::Type::Negative:
      r.fail("invalid value: " + found + ", expected " + std::string(expected));
      return false;
    case mirq::json::Number::Type::Float: break;
  }
  r.fail("invalid type: " + found + ", expected " + std::string(expected));
  return false;
}

// Accepts only a JSON string.
bool read_text(mirq::json::Reader& r, std::string& out) {
  auto k = r.peek();
  if (!k) return false;
  if (*k != mirq::json::Kind::String) {
    r.fail_invalid_type(*k, "a string");
    return false;
  }
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// Accepts only an array of strings and appends them to out; the first element that is not a string
// stops the read.
bool read_list(mirq::json::Reader& r, mirq::StringList& out) {
  auto k = r.peek();
  if (!k) return false;
  if (*k != mirq::json::Kind::Array) {
    r.fail_invalid_type(*k, "a sequence");
    return false;
  }
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    std::string s;
    if (!read_text(r, s)) return false;
    out.push_back(std::move(s));
  }
  // next_element also returns false on a reader error, so the reader's state decides success.
  return !r.failed();
}

// The order must match kFieldNames: read_receipt turns a name's index in that array into a Field.
enum class Field {
  seq,
  ts,
  sessionId,
  event,
  tool,
  summary,
  inputSha256,
  verdict,
  tier,
  score,
  rules,
  keys,
  policyDigest,
  prevHash,
  hash
};
// clang-format off
constexpr std::array<std::string_view, 15> kFieldNames = {
    "seq",   "ts",    "sessionId", "event", "tool",         "summary",  "inputSha256", "verdict",
    "tier",  "score", "rules",     "keys",  "policyDigest", "prevHash", "hash"};
// clang-format on

bool read_field(mirq::json::Reader& r, Receipt& out, Field f) {
  // Each field goes to its reader; score is read as u64 and kept only if it fits in u8.
  switch (f) {
    case Field::seq: return read_unsigned(r, out.seq, UINT64_MAX, "u64");
    case Field::ts: return read_unsigned(r, out.ts, UINT64_MAX, "u64");
    case Field::score: {
      std::uint64_t n = 0;
      if (!read_unsigned(r, n, 255, "u8")) return false;
      out.score = static_cast<std::uint8_t>(n);
      return true;
    }
    case Field::rules: return read_list(r, out.rules);
    case Field::keys: return read_list(r, out.keys);
    case Field::sessionId: return read_text(r, out.sessionId);
    case Field::event: return read_text(r, out.event);
    case Field::tool: return read_text(r, out.tool);
    case Field::summary: return read_text(r, out.summary);
    case Field::inputSha256: return read_text(r, out.inputSha256);
    case Field::verdict: return read_text(r, out.verdict);
    case Field::tier: return read_text(r, out.tier);
    case Field::policyDigest: return read_text(r, out.policyDigest);
    case Field::prevHash: return read_text(r, out.prevHash);
    case Field::hash: return read_text(r, out.hash);
  }
  // Reached only for a value outside the enumerators.
  return false;
}

// ---- writing lines

void put_text(std::string& out, std::string_view key, std::string_view value) {
  // Writes a leading comma, so it needs the object already opened with seq as in receipt_line.
  out += ",\"";
  out += key;
  out += "\":";
  mirq::json::write_string(out, value);
}

// Same leading comma; an empty list writes "[]".
void put_list(std::string& out, std::string_view key, const mirq::StringList& list) {
  out += ",\"";
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    mirq::json::write_string(out, list[i]);
  }
  out += ']';
}

// Invalid UTF-8 in one receipt would make the whole file fail verification, so it is replaced
// before the receipt is sealed.
void make_valid_utf8(Receipt& r) {
  // hash and prevHash are left out because sealing sets them after this; seq, ts and score are
  // numbers.
  auto fix = [](std::string& s) {
    if (!mirq::utf8::is_valid(s)) s = mirq::utf8::lossy(s);
  };
  for (std::string* s : {&r.sessionId, &r.event, &r.tool, &r.summary, &r.inputSha256, &r.verdict,
                         &r.tier, &r.policyDigest}) {
    fix(*s);
  }
  for (std::string& s : r.rules) fix(s);
  for (std::string& s : r.keys) fix(s);
}

// ---- rotation (under the state lock)

std::string rotation_target(const std::string& dir, std::uint64_t secs, std::uint64_t n) {
  // Example: secs 100 gives "audit-100.jsonl", and n 2 gives "audit-100-2.jsonl".
  std::string name = "audit-" + std::to_string(secs);
  if (n != 0) name += "-" + std::to_string(n);
  name += ".jsonl";
  return mirq::platform::join_path(dir, name);
}

// Moves the current file to its first free rotated name; never replaces an existing file.
bool rename_to_free_name(const std::string& path, std::uint64_t secs, std::string& target,
                         std::string& error) {
  // Tries n = 0, 1, 2 … until a rename succeeds or fails with an error other than a taken name.
  const std::string dir = folder_of(path);
  for (std::uint64_t n = 0;; ++n) {
    target = rotation_target(dir, secs, n);
    // A name already seen taken is skipped without a rename attempt.
    if (exists(target)) continue;
    // RENAME_NOREPLACE makes the rename itself refuse an existing target, covering a file created
    // between the check and the rename.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    // Another file took the name in that gap: try the next n.
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace flag: the check above has to do.
      if (::rename(path.c_str(), target.c_str()) == 0) return true;
    }
    // Any other error stops the rotation.
    error = mirq::platform::errno_text(errno);
    return false;
  }
}

// Runs from append_receipt with the state lock held.
void rotate(Block& b, AuditState& st) {
  const std::uint64_t secs = now_secs_of(b);
  std::string target;
  std::string error;
  // rotation_failed stops append_receipt from trying again for each later receipt, so the current
  // file keeps growing in place.
  if (!rename_to_free_name(st.path, secs, target, error)) {
    log_line(b, "audit log rotation failed: " + error);
    st.rotation_failed = true;
    return;
  }
  // The marker opens a new chain: it is sealed against kZeroHash, and the old file's last seq and
  // hash go into its summary, where check_marker compares them with that file's real end.
  Receipt marker;
  marker.seq = st.next_seq;
  marker.ts = secs;
  marker.event = std::string(kMarkerEvent);
  marker.summary = std::string(kMarkerPrefix) + std::string(file_name_of(target)) +
                   std::string(kMarkerSeq) +
                   std::to_string(st.next_seq == 0 ? 0 : st.next_seq - 1) +
                   std::string(kMarkerHash) + st.prev_hash;
  marker.verdict = "info";
  marker.tier = "low";
  mirq::audit::seal_receipt(marker, kZeroHash);
  const Written w = append_line(st.path, receipt_line(marker));
  if (w.ok) {
    st.next_seq += 1;
    st.prev_hash = marker.hash;
    // The renamed file is gone from this path, so size restarts at the marker's length.
    st.size = w.bytes;
    st.last = LastReceipt{marker.seq, marker.hash};
  } else {
    log_line(b, "audit rotation marker not written: " + w.error);
    // Without a marker the next receipt is sealed against kZeroHash, as the first line of a fresh
    // file.
    st.prev_hash = std::string(kZeroHash);
    st.size = 0;
    st.last.reset();
  }
}

// ---- start-up

// Copies the damaged last line beside the log as "audit.jsonl.damaged-{secs}" ("-{n}" while that
// name is taken). The path of the copy, or the error.
bool copy_aside(const Block& b, const std::string& path, std::string_view line, std::string& out) {
  // The base name carries the time, e.g. "audit.jsonl.damaged-100", then "-1", "-2" while taken;
  // on failure out holds the error text for the caller's log.
  const std::string base = path + ".damaged-" + std::to_string(now_secs_of(b));
  for (std::uint64_t n = 0;; ++n) {
    std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    // O_EXCL makes creation fail on an existing name, so no earlier copy is overwritten.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      out = mirq::platform::errno_text(errno);
      return false;
    }
    // Closes the descriptor on every return below.
    const mirq::platform::Fd guard(fd);
    if (const mirq::platform::IoResult r = mirq::platform::write_fully(fd, line);
        r.status != mirq::platform::IoStatus::ok) {
      out = mirq::platform::errno_text(r.error);
      ::unlink(name.c_str());
      return false;
    }
    out = std::move(name);
    return true;
  }
}

bool append_newline(const std::string& path) {
  // No O_CREAT: a missing file fails instead of being created with a lone newline.
  const mirq::platform::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  return fd.get() >= 0 &&
         mirq::platform::write_fully(fd.get(), "\n").status == mirq::platform::IoStatus::ok;
}

bool cut_to(const std::string& path, std::uint64_t length) {
  // length is from the start of the file, so everything after it is dropped.
  const mirq::platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.get() >= 0 && ::ftruncate(fd.get(), static_cast<off_t>(length)) == 0;
}

// Step 5 of the start-up reading: a last line without "\n".
void repair_last_line(const Block& b, const std::string& path, std::string& tail,
                      std::uint64_t& size) {
  // Nothing to repair when the tail is empty or already ends with a newline.
  if (tail.empty() || tail.back() == '\n') return;
  const std::size_t nl = tail.rfind('\n');
  const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  const std::string_view line = std::string_view(tail).substr(start);
  // The line goes through a lossy UTF-8 conversion before parsing; the hash check below then
  // judges its content.
  const auto r = parse_receipt_line(mirq::utf8::lossy(line));

  auto add_newline = [&]() {
    if (!append_newline(path)) return false;
    tail += '\n';
    size += 1;
    return true;
  };
  auto cut_line = [&]() {
    // line.size() is the byte length of the last line, so with a 1000-byte file and a 30-byte torn
    // line the file is cut to 970; resizing the tail to start keeps its final "\n".
    const std::uint64_t length = size - line.size();
    if (!cut_to(path, length)) return false;
    tail.resize(start);
    size = length;
    return true;
  };

  // Three cases: a whole receipt with a good hash only lacks its newline; a line that does not
  // read is a half-written one and is cut; a receipt that reads but fails its hash is handled
  // after these.
  if (r && mirq::audit::verify_receipt_hash(*r)) {
    if (add_newline()) log_line(b, "audit log: added the missing newline after the last receipt");
    return;
  }
  if (!r) {
    if (cut_line()) log_line(b, "audit log: trimmed a half-written last line");
    return;
  }
  // It reads but its hash fails: the line is evidence, so it is kept aside before it is cut, and
  // kept in place (as a whole line) when it cannot be.
  std::string copy;
  if (copy_aside(b, path, line, copy)) {
    log_line(b, "audit log: moved a last receipt that fails its hash to " + copy);
    // The cut's result is not checked.
    cut_line();
  } else {
    log_line(b, "audit log: a last receipt fails its hash and could not be moved aside: " + copy);
    add_newline();
  }
}

// size is the whole file's length; bytes holds at most its last kTailBytes.
struct Tail {
  bool ok = false;
  bool missing = false;
  std::string bytes;
  std::uint64_t size = 0;
  std::string error;
};

Tail read_tail(const std::string& path) {
  Tail t;
  const mirq::platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    t.missing = errno == ENOENT;
    t.error = mirq::platform::errno_text(errno);
    return t;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    t.error = mirq::platform::errno_text(errno);
    return t;
  }
  t.size = static_cast<std::uint64_t>(st.st_size);
  // Only the last kTailBytes are read; a file of at most that size is read from offset 0.
  const std::uint64_t from = t.size > kTailBytes ? t.size - kTailBytes : 0;
  if (::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) {
    t.error = mirq::platform::errno_text(errno);
    return t;
  }
  t.bytes.resize(static_cast<std::size_t>(t.size - from));
  const mirq::platform::ReadCount r =
      mirq::platform::read_exact(fd.get(), t.bytes.data(), t.bytes.size());
  if (r.status == mirq::platform::IoStatus::error) {
    t.error = mirq::platform::errno_text(r.error);
    return t;
  }
  // bytes is cut to what was actually read.
  t.bytes.resize(r.count);
  t.ok = true;
  return t;
}

// Today's counts at start: the tail read, then the whole file or the rotated files when today may
// reach beyond it.
stores::activity::TodayCounts count_at_start(const Block& b, std::string_view tail,
                                             std::uint64_t file_size, std::int64_t midnight) {
  // When older_seen is set, the tail already reached a line from before midnight and nothing
  // earlier is counted.
  stores::activity::TodayCounts today = count_lines(tail, midnight);
  // The tail is a slice of a larger file and did not reach back past midnight, so the whole file
  // is counted.
  if (file_size > kTailBytes && !today.older_seen) {
    const FileCount whole = count_file(b.path, midnight);
    if (whole.ok) {
      today = whole.today;
    } else {
      log_line(b, "audit log: today's counters may be short (" + whole.error + ")");
      // older_seen is cleared so the rotated files are still added on top of the tail's counts.
      today.older_seen = false;
    }
  }
  // Rotated files are added only while the current file has no line from before midnight.
  if (!today.older_seen) today.counts.add(rebuild_counters(b.path, midnight));
  return today;
}

// State is built in locals and published under each lock only at the end; ensure_open runs this
// once per Block.
void open_block(Block& b) {
  AuditState st;
  st.path = b.path;
  st.rotate_at = b.options.rotate_at;
  st.prev_hash = std::string(kZeroHash);
  const stores::activity::Midnight mid = stores::activity::local_midnight(now_of(b));
  stores::activity::Counts counts;
  stores::activity::Feed feed;

  Tail tail;
  if (!b.path.empty()) tail = read_tail(b.path);
  // With no file yet, numbering starts at 0 on kZeroHash, but rotated files may still hold today's
  // counts.
  if (b.path.empty() || tail.missing) {
    if (!b.path.empty()) counts = rebuild_counters(b.path, mid.secs);
  } else if (!tail.ok) {
    // On an unreadable file the defaults stay: new receipts start at seq 0 on kZeroHash.
    log_line(b, "audit log unreadable at start (" + b.path + "): " + tail.error);
  } else {
    std::uint64_t size = tail.size;
    std::string bytes = std::move(tail.bytes);
    if (size > kTailBytes) {
      // A tail cut from a larger file may start mid-line, so everything through its first newline
      // is dropped; with no newline the whole tail is one fragment and is dropped.
      const std::size_t nl = bytes.find('\n');
      const bool torn_end = !bytes.empty() && bytes.back() != '\n';
      bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
      // A last line longer than the tail cannot be judged, but the next receipt must still start
      // on a line of its own.
      if (bytes.empty() && torn_end && append_newline(b.path)) size += 1;
    }
    repair_last_line(b, b.path, bytes, size);
    // The chain goes on from the last receipt, and the feed takes the last kFeedCap + 1.
    const std::vector<Receipt> receipts = last_receipts(bytes, stores::activity::kFeedCap + 1);
    if (!receipts.empty()) {
      // Numbering and chaining go on from the last receipt that reads.
      st.next_seq = receipts.back().seq + 1;
      st.prev_hash = receipts.back().hash;
      st.last = LastReceipt{receipts.back().seq, receipts.back().hash};
    }
    st.size = size;
    feed = stores::activity::rebuild_activity(receipts);
    counts = count_at_start(b, bytes, size, mid.secs).counts;
  }

  {
    // The three parts are published under their own locks, one at a time.
    std::lock_guard lock(b.state_mutex);
    b.state = std::move(st);
  }
  {
    std::lock_guard lock(b.counters_mutex);
    b.counters.counts = counts;
    b.counters.day = mid.day;
  }
  {
    std::lock_guard lock(b.feed_mutex);
    b.feed = std::move(feed);
  }
}

// ---- verification (under the state lock)

struct MarkerLink {
  std::string name;
  std::uint64_t seq = 0;
  std::string hash;
};

// Example: "Log rotated: the previous log audit-100.jsonl ended at receipt 41 with hash H" gives
// name "audit-100.jsonl", seq 41 and hash "H". rfind is used for the seq text, so a file name that
// contains it still splits at the last one.
std::optional<MarkerLink> parse_marker(std::string_view summary) {
  if (summary.substr(0, kMarkerPrefix.size()) != kMarkerPrefix) return std::nullopt;
  summary.remove_prefix(kMarkerPrefix.size());
  const std::size_t at_seq = summary.rfind(kMarkerSeq);
  if (at_seq == std::string_view::npos) return std::nullopt;
  const std::string_view rest = summary.substr(at_seq + kMarkerSeq.size());
  const std::size_t at_hash = rest.find(kMarkerHash);
  if (at_hash == std::string_view::npos) return std::nullopt;
  const auto seq = parse_decimal(rest.substr(0, at_hash));
  if (!seq) return std::nullopt;
  return MarkerLink{std::string(summary.substr(0, at_seq)), *seq,
                    std::string(rest.substr(at_hash + kMarkerHash.size()))};
}

// The name, last seq and last hash of one file in the walk, compared by the next file's marker.
struct FileEnd {
  std::string name;
  std::uint64_t seq = 0;
  std::string hash;
};

std::string in_line(std::string_view name, std::size_t number, std::string_view what) {
  return std::string(name) + ", line " + std::to_string(number) + ": " + std::string(what);
}

// The first receipt of a file that is a rotation marker must name the file before it in the walk
// and the receipt that file ends with.
std::optional<std::string> check_marker(const Receipt& r, const std::optional<FileEnd>& before) {
  const auto link = parse_marker(r.summary);
  if (!link) return std::string("the rotation marker does not name the previous log");
  // before is the file read just ahead in the walk; the marker must name that very file.
  if (!before || before->name != link->name) {
    return "the previous log " + link->name + " is missing";
  }
  if (before->seq != link->seq || before->hash != link->hash) {
    return "the previous log " + link->name + " ends at receipt " + std::to_string(before->seq) +
           " with hash " + short_hash(before->hash) + " but the marker says receipt " +
           std::to_string(link->seq) + " with hash " + short_hash(link->hash);
  }
  return std::nullopt;
}

VerifyResult failure(std::string text) {
  VerifyResult v;
  v.error = std::move(text);
  return v;
}

// One non-blank line of a file, read and hashed ahead of the checks that need its neighbours.
struct LineCheck {
  std::string_view text;
  std::size_t number = 0;
  ReadReceipt read;
  std::string computed;  // receipt_hash of what was read
};

// Runs on worker threads; each call writes only to its own span.
void read_and_hash(std::span<LineCheck> lines) {
  for (LineCheck& l : lines) {
    l.read = read_receipt(l.text);
    if (l.read.receipt) l.computed = mirq::audit::receipt_hash(*l.read.receipt);
  }
}

// Reading and hashing dominate verification and each line stands alone, so a batch is spread
// over a few short-lived workers; the checks between lines stay in file order on this thread.
void read_and_hash_batch(std::span<LineCheck> lines) {
  // Example: 2000 lines give 2000 / 512 + 1 = 4 workers at most, each taking 500 lines; 100 lines
  // give 1 worker and no extra threads.
  constexpr std::size_t kMinPerWorker = 512;
  const std::size_t workers =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), kMaxWorkers,
                             lines.size() / kMinPerWorker + 1});
  const std::size_t per = (lines.size() + workers - 1) / std::max<std::size_t>(workers, 1);
  std::vector<std::thread> threads;
  std::size_t begin = per;  // the first share is done here
  try {
    for (; begin < lines.size(); begin += per) {
      const std::size_t n = std::min(per, lines.size() - begin);
      threads.emplace_back(read_and_hash, lines.subspan(begin, n));
    }
  } catch (...) {
    // No thread to be had: what is left is done here.
  }
  read_and_hash(lines.subspan(0, std::min(per, lines.size())));
  if (begin < lines.size()) read_and_hash(lines.subspan(begin));
  // Joined before returning, since the caller reads the results and the spans point into the
  // caller's batch.
  for (std::thread& t : threads) t.join();
}

// Holds references to verify_locked's locals; expected starts at kZeroHash because every file
// starts its own chain.
struct FileWalk {
  const std::string& name;
  const std::optional<FileEnd>& before;
  std::string expected = std::string(kZeroHash);
  std::optional<std::uint64_t> prev_seq;
  FileEnd end;
  std::uint64_t count = 0;
};

// The checks of one line in file order; the problem in the "{}, line {}: {}" frame, if any.
std::optional<std::string> check_line(FileWalk& w, const LineCheck& l) {
  // Checks run in a fixed order: readable, linked to the previous hash, hash matching the content,
  // marker, then rising seq; the first failure is reported.
  if (!l.read.receipt) return in_line(w.name, l.number, "not a valid receipt: " + l.read.error);
  const Receipt& r = *l.read.receipt;
  if (r.prevHash != w.expected) {
    return in_line(w.name, l.number,
                   "broken link: prevHash is " + short_hash(r.prevHash) +
                       " but the previous receipt's hash is " + short_hash(w.expected));
  }
  if (l.computed != r.hash) {
    return in_line(w.name, l.number,
                   "receipt was modified: hash is " + short_hash(r.hash) +
                       " but its content hashes to " + short_hash(l.computed));
  }
  // Only a file's first receipt is checked as a marker; the same event later in a file gets no
  // marker check.
  if (!w.prev_seq && r.event == kMarkerEvent) {
    if (auto bad = check_marker(r, w.before)) return in_line(w.name, l.number, *bad);
  }
  // seq must rise strictly; gaps are allowed.
  if (w.prev_seq && r.seq <= *w.prev_seq) {
    return in_line(w.name, l.number,
                   "sequence went from " + std::to_string(*w.prev_seq) + " to " +
                       std::to_string(r.seq) + " (must increase)");
  }
  w.expected = r.hash;
  w.prev_seq = r.seq;
  w.end.seq = r.seq;
  w.end.hash = r.hash;
  ++w.count;
  return std::nullopt;
}

// Runs with the state lock held, so no append changes the file mid-walk; files go oldest first by
// rotated_sort_key, the current file last.
VerifyResult verify_locked(const AuditState& st) {
  constexpr std::size_t kBatch = 8192;
  std::vector<std::string> files = list_rotated(st.path);
  files.push_back(st.path);
  std::uint64_t total = 0;
  std::optional<FileEnd> before;
  std::vector<LineCheck> batch;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool current = i + 1 == files.size();
    const std::string name(file_name_of(files[i]));
    const FileRead file = read_whole(files[i]);
    // A missing file is passed over; any other read failure ends verification.
    if (!file.ok && !file.missing) return failure(name + ": cannot be read: " + file.error);
    // The whole file is checked for UTF-8 before any line is read.
    if (file.ok && !mirq::utf8::is_valid(file.data)) return failure(name + ": not valid UTF-8");

    FileWalk walk{name, before, std::string(kZeroHash), std::nullopt, FileEnd{name, 0, {}}, 0};
    std::optional<std::string> problem;
    auto check_batch = [&] {
      read_and_hash_batch(batch);
      for (const LineCheck& l : batch) {
        problem = check_line(walk, l);
        if (problem) break;
      }
      batch.clear();
      return !problem;
    };
    for_each_line(file.data, [&](std::string_view line, std::size_t number) {
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (is_blank(line)) return true;
      batch.push_back(LineCheck{line, number, {}, {}});
      // Every 8192 lines the batch is checked; a problem returns false and stops the line walk.
      return batch.size() < kBatch || check_batch();
    });
    if (!problem && !batch.empty()) check_batch();
    batch.clear();
    if (problem) return failure(std::move(*problem));
    total += walk.count;
    // The current file must end at the receipt this process last recorded; a file cut short or
    // replaced after start-up fails here.
    if (current && st.last && walk.end.hash != st.last->hash) {
      return failure(name + ": ends at receipt " + std::to_string(walk.end.seq) + " but receipt " +
                     std::to_string(st.last->seq) + " was written last");
    }
    // A missing file does not become the previous one for the next file's marker.
    if (file.ok) before = std::move(walk.end);
  }
  VerifyResult v;
  v.ok = true;
  v.count = total;
  return v;
}

}  // namespace

// ---- the block

Block::Block(std::optional<std::string> data_dir, Options opts) : options(std::move(opts)) {
  // Without a data folder the path stays empty: nothing is read at start and each append fails
  // with "no data folder".
  if (data_dir) {
    path = mirq::platform::join_path(mirq::platform::join_path(*data_dir, "audit"), "audit.jsonl");
  }
  state.path = path;
  state.rotate_at = options.rotate_at;
  state.prev_hash = std::string(kZeroHash);
}

Block& process_block() {
  // A function-local static, built on first use from the data folder.
  static Block block(stores::folders::data_dir());
  return block;
}

void ensure_open(Block& b) {
  // call_once runs open_block once even when several threads arrive at the same time.
  std::call_once(b.opened, [&b] { open_block(b); });
}

void append_receipt(Block& b, Receipt r) {
  ensure_open(b);
  // Fixed before sealing, so the hash covers the text that is written.
  make_valid_utf8(r);
  {
    std::lock_guard lock(b.state_mutex);
    AuditState& st = b.state;
    // Rotates only a non-empty file that has reached rotate_at; the new receipt then lands after
    // the marker in the fresh file.
    if (st.size != 0 && st.size >= st.rotate_at && !st.rotation_failed) rotate(b, st);
    // A ts of 0 is taken as unset and filled with the current time.
    if (r.ts == 0) r.ts = now_secs_of(b);
    r.seq = st.next_seq;
    // seal_receipt links r to prev_hash; the state advances below only if the line is written.
    mirq::audit::seal_receipt(r, st.prev_hash);
    const Written w = append_line(st.path, receipt_line(r));
    if (w.ok) {
      st.next_seq += 1;
      st.prev_hash = r.hash;
      st.size += w.bytes;
      st.write_failed = false;
      st.last = LastReceipt{r.seq, r.hash};
    } else if (!st.write_failed) {
      log_line(b, "audit log not written (" + st.path + "): " + w.error);
      st.write_failed = true;
    }
  }
  // Counted whether or not the line reached the file: the event happened.
  const stores::activity::Counts add = stores::activity::classify_receipt(r);
  // Taken after the state lock is released; lock_counters resets the counts first when the local
  // day has changed.
  if (!add.empty()) lock_counters(b).counters.counts.add(add);
}

VerifyResult verify_chain(Block& b) {
  ensure_open(b);
  std::lock_guard lock(b.state_mutex);
  return verify_locked(b.state);
}

CountersLock lock_counters(Block& b) {
  ensure_open(b);
  // The day is worked out before the lock is taken.
  const stores::activity::Midnight mid = stores::activity::local_midnight(now_of(b));
  std::unique_lock lock(b.counters_mutex);
  bool changed = false;
  // On a new local day the counts start again from zero, and changed tells the caller.
  if (b.counters.day != mid.day) {
    b.counters.counts = {};
    b.counters.day = mid.day;
    changed = true;
  }
  return CountersLock{std::move(lock), b.counters, changed};
}

ActivityLock lock_activity(Block& b) {
  ensure_open(b);
  return ActivityLock{std::unique_lock(b.feed_mutex), b.feed};
}

void push_activity(Block& b, const EmitFn& emit, stores::activity::ActivityEntry entry) {
  ensure_open(b);
  // The payload is built before the feed lock, so the lock is not held while serializing.
  boost::json::object payload;
  try {
    payload = stores::activity::serialize_activity_entry(entry);
  } catch (...) {
    // Out of memory: the entry still goes into the feed, only its event is lost.
  }
  {
    std::lock_guard lock(b.feed_mutex);
    stores::activity::push_capped(b.feed, std::move(entry));
  }
  // An empty payload means serialization failed, so no event is sent.
  if (!emit || payload.empty()) return;
  try {
    emit("activity", payload);
  } catch (...) {
    // A page that cannot be reached loses the event; the feed keeps the entry.
  }
}

std::vector<stores::activity::ActivityEntry> recent_activity(Block& b, std::size_t limit) {
  ActivityLock feed = lock_activity(b);
  std::vector<stores::activity::ActivityEntry> out;
  // n never exceeds the feed's size, so the reverse iterator stays in range; entries come newest
  // first.
  const std::size_t n = std::min(limit, feed.entries.size());
  out.reserve(n);
  for (auto it = feed.entries.rbegin(); out.size() < n; ++it) out.push_back(*it);
  return out;
}

void ensure_open() { ensure_open(process_block()); }
void append_receipt(Receipt r) { append_receipt(process_block(), std::move(r)); }
VerifyResult verify_chain() { return verify_chain(process_block()); }
CountersLock lock_counters() { return lock_counters(process_block()); }
ActivityLock lock_activity() { return lock_activity(process_block()); }
void push_activity(const EmitFn& emit, stores::activity::ActivityEntry entry) {
  push_activity(process_block(), emit, std::move(entry));
}

// ---- files and lines

std::pair<std::uint64_t, std::uint64_t> rotated_sort_key(std::string_view name) {
  // Example: "audit-100-2.jsonl" gives (100, 2) and "audit-100.jsonl" gives (100, 0); a part that
  // does not parse becomes 0. Numbers sort "audit-99" before "audit-100", which text order would
  // not.
  name.remove_prefix(std::min(name.size(), std::string_view("audit-").size()));
  if (name.size() >= 6 && name.substr(name.size() - 6) == ".jsonl") name.remove_suffix(6);
  const std::size_t dash = name.find('-');
  const std::string_view first = name.substr(0, dash);
  const std::string_view second =
      dash == std::string_view::npos ? std::string_view() : name.substr(dash + 1);
  return {parse_decimal(first).value_or(0), parse_decimal(second).value_or(0)};
}

std::vector<std::string> list_rotated(const std::string& current_path) {
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>> found;
  const std::string dir = folder_of(current_path);
  if (dir.empty()) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    const std::string name = mirq::utf8::lossy(e->d_name);
    // Only names of the form "audit-….jsonl" match, so the current "audit.jsonl" and the
    // ".damaged-" copies are left out.
    if (name.size() < 6 || name.rfind("audit-", 0) != 0) continue;
    if (name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    // The lossy name is used only for matching and the key; the path keeps the raw directory
    // entry.
    found.emplace_back(rotated_sort_key(name), mirq::platform::join_path(dir, e->d_name));
  }
  ::closedir(d);
  // Sorted by key, then by path for equal keys, giving oldest first.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Unknown keys are skipped, a repeated known key fails the line, and fields that are absent keep
// Receipt's defaults.
ReadReceipt read_receipt(std::string_view line) {
  ReadReceipt out;
  mirq::json::Reader r(line);
  Receipt rec;
  auto k = r.peek();
  if (k && *k != mirq::json::Kind::Object) {
    r.fail_invalid_type(*k, "struct Receipt");
  } else if (k && r.begin_object()) {
    std::bitset<kFieldNames.size()> seen;
    std::string key;
    while (r.next_key(key)) {
      const auto it = std::find(kFieldNames.begin(), kFieldNames.end(), key);
      if (it == kFieldNames.end()) {
        if (!r.skip_value()) break;
        continue;
      }
      const auto index = static_cast<std::size_t>(it - kFieldNames.begin());
      if (seen[index]) {
        r.fail("duplicate field `" + key + "`");
        break;
      }
      seen[index] = true;
      if (!read_field(r, rec, static_cast<Field>(index))) break;
    }
    // finish runs only when nothing has failed so far.
    if (!r.failed()) r.finish();
  }
  if (r.failed()) {
    // The reader's error text when it has one, else "unreadable".
    out.error = r.error() ? r.error()->text() : std::string("unreadable");
    return out;
  }
  out.receipt = std::move(rec);
  return out;
}

std::optional<Receipt> parse_receipt_line(std::string_view line) {
  return read_receipt(line).receipt;
}

// Fields are written in a fixed order with the newline included, so the result is one whole line
// for append_line.
std::string receipt_line(const Receipt& r) {
  std::string out;
  out.reserve(384 + r.summary.size());
  out += "{\"seq\":";
  out += std::to_string(r.seq);
  out += ",\"ts\":";
  out += std::to_string(r.ts);
  put_text(out, "sessionId", r.sessionId);
  put_text(out, "event", r.event);
  put_text(out, "tool", r.tool);
  put_text(out, "summary", r.summary);
  put_text(out, "inputSha256", r.inputSha256);
  put_text(out, "verdict", r.verdict);
  put_text(out, "tier", r.tier);
  out += ",\"score\":";
  // Cast so the uint8_t score prints as a number rather than a character.
  out += std::to_string(static_cast<unsigned>(r.score));
  put_list(out, "rules", r.rules);
  put_list(out, "keys", r.keys);
  put_text(out, "policyDigest", r.policyDigest);
  put_text(out, "prevHash", r.prevHash);
  put_text(out, "hash", r.hash);
  out += "}\n";
  return out;
}

// Rotated files are counted newest first, stopping at the first unreadable file or after one that
// reaches back past midnight.
stores::activity::Counts rebuild_counters(const std::string& current_path, std::int64_t midnight) {
  stores::activity::Counts sum;
  const std::vector<std::string> files = list_rotated(current_path);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const FileCount file = count_file(*it, midnight);
    if (!file.ok) break;
    sum.add(file.today.counts);
    if (file.today.older_seen) break;
  }
  return sum;
}

}  // namespace mirq::stores::auditlog
