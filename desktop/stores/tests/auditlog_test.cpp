/*
 * Tests the audit log store, which appends hash-chained receipts to audit/audit.jsonl under a data
 * folder, repairs a damaged last line at start, rotates full files into numbered names behind
 * marker receipts, and verifies the chain across every file. A Block is built over a folder with
 * Options holding a rotation size, a clock and a log sink; append_receipt, ensure_open,
 * verify_chain, lock_counters and recent_activity all act on that one Block, and its state sits
 * behind state_mutex. The fixture pins the clock, captures log messages, sets TZ to UTC and gives
 * each test a fresh temporary folder. The last part checks that the fast line counting used at
 * start-up gives the same daily counts as parsing every line in full.
 */
#include "desktop/stores/auditlog.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include "desktop/stores/auditlog_internal.hpp"
#include "desktop/testing/test_env.hpp"
#include "json_text/utf8.hpp"

namespace mirq::stores::auditlog {
namespace {

using mirq::audit::kZeroHash;
using mirq::audit::Receipt;
using mirq::audit::short_hash;
using testing::lines_of;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Fixed clock value for the fixture and chain_text; it is also the seconds part of the damaged and
// rotated file names the tests expect, such as audit.jsonl.damaged-1700000000.
constexpr std::int64_t kNow = 1'700'000'000;

// Builds an unsealed receipt with tier "low". seq, prevHash and hash are left for append_receipt
// to assign; a ts left at its default is replaced by the clock, while a set ts is kept (the first
// test shows both).
Receipt make(std::string event, std::string verdict, std::string summary = "did a thing") {
  Receipt r;
  r.event = std::move(event);
  r.verdict = std::move(verdict);
  r.summary = std::move(summary);
  r.tier = "low";
  return r;
}

// A valid chain of `n` receipts from `first_seq`, as file text.
std::string chain_text(std::uint64_t first_seq, std::size_t n, std::uint64_t ts = kNow) {
  std::string out;
  // The chain starts from kZeroHash, and each receipt is sealed against the hash of the one
  // before, so the text verifies. Two calls with the same first_seq and ts give identical leading
  // lines, so a shorter chain is a byte prefix of a longer one.
  std::string prev(kZeroHash);
  for (std::size_t i = 0; i < n; ++i) {
    Receipt r = make("PreToolUse", "allow", "step " + std::to_string(i));
    r.seq = first_seq + i;
    r.ts = ts;
    // seal_receipt links r to prev and sets r.hash from its content; the "step i" summaries give
    // tests a unique string to find and edit.
    mirq::audit::seal_receipt(r, prev);
    prev = r.hash;
    // receipt_line ends each receipt in "\n", so the text is complete lines.
    out += receipt_line(r);
  }
  return out;
}

// On a parse failure this records a non-fatal failure naming the line and returns an empty
// Receipt, so the test goes on to report its other checks.
Receipt line_receipt(const std::string& line) {
  auto r = parse_receipt_line(line);
  EXPECT_TRUE(r.has_value()) << line;
  return r.value_or(Receipt{});
}

// Lowers the soft RLIMIT_FSIZE for its lifetime so writes past the given size fail with EFBIG
// ("File too large"). SIGXFSZ is ignored first, because otherwise exceeding the limit would kill
// the test process instead of returning an error. The destructor restores the old limits but
// leaves SIGXFSZ ignored.
struct FileSizeLimit {
  rlimit old{};
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};

// Each test gets its own temporary folder, a clock it can move through `now`, and every message
// the store logs, in order.
class AuditLog : public ::testing::Test {
 protected:
  // UTC makes local midnight equal to UTC midnight, so counts by day don't depend on the machine;
  // SetUp calls tzset so the C library reads the new TZ.
  ScopedEnv tz{"TZ", "UTC"};
  TempDir dir;
  std::int64_t now = kNow;
  std::vector<std::string> logs;

  void SetUp() override { tzset(); }

  // Passing 1 as rotate_at makes every non-empty file due for rotation at the next append. The
  // clock and log lambdas capture this, so a Block built from these options must not outlive the
  // fixture.
  Options options(std::uint64_t rotate_at = kRotateAt) {
    Options o;
    o.rotate_at = rotate_at;
    o.clock = [this] { return now; };
    o.log = [this](std::string_view m) { logs.emplace_back(m); };
    return o;
  }
  std::string audit_dir() const { return dir.str("audit"); }
  std::string current() const { return dir.str("audit/audit.jsonl"); }
  void put_current(const std::string& text) {
    std::filesystem::create_directories(audit_dir());
    write_file(current(), text);
  }
  std::vector<std::string> current_lines() const { return lines_of(read_file(current())); }
};

// The audit folder must be 0700 and the file 0600. The first receipt gets seq 1, the clock's ts
// and the zero prevHash; the second keeps its explicit ts 42 and links to the first's hash.
TEST_F(AuditLog, FirstReceiptStartsTheChainWithPrivateModes) {
  Block b(dir.str(), options());
  append_receipt(b, make("PreToolUse", "allow"));
  Receipt dated = make("Policy", "info");
  dated.ts = 42;
  append_receipt(b, dated);

  struct stat st {};
  ASSERT_EQ(stat(audit_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto lines = current_lines();
  ASSERT_EQ(lines.size(), 2u);
  const Receipt first = line_receipt(lines[0]);
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.ts, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(first.prevHash, kZeroHash);
  EXPECT_TRUE(mirq::audit::verify_receipt_hash(first));
  const Receipt second = line_receipt(lines[1]);
  EXPECT_EQ(second.seq, 2u);
  EXPECT_EQ(second.ts, 42u);
  EXPECT_EQ(second.prevHash, first.hash);
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(verify_chain(b).count, 2u);
}

// The line is compact JSON with keys in one fixed order. Empty strings are still written, quotes
// and the newline are escaped, UTF-8 bytes pass through as they are, and parsing the line gives
// back an equal receipt.
TEST_F(AuditLog, LineIsCompactInFixedOrderAndReadsBack) {
  Receipt r = make("PreToolUse", "ask", "caf\xC3\xA9 \"quoted\"\n");
  r.seq = 3;
  r.ts = 5;
  r.score = 255;
  r.rules = {"a", "b"};
  r.keys = {"API_KEY_1"};
  r.prevHash = "p";
  r.hash = "h";
  EXPECT_EQ(receipt_line(r),
            "{\"seq\":3,\"ts\":5,\"sessionId\":\"\",\"event\":\"PreToolUse\",\"tool\":\"\","
            "\"summary\":\"caf\xC3\xA9 \\\"quoted\\\"\\n\",\"inputSha256\":\"\","
            "\"verdict\":\"ask\","
            "\"tier\":\"low\",\"score\":255,\"rules\":[\"a\",\"b\"],\"keys\":[\"API_KEY_1\"],"
            "\"policyDigest\":\"\",\"prevHash\":\"p\",\"hash\":\"h\"}\n");
  EXPECT_EQ(parse_receipt_line(receipt_line(r)), r);
}

TEST_F(AuditLog, ReadingLinesKeepsDefaultsAndRejectsBadValues) {
  // Absent keys are zero, unknown keys are skipped, a trailing CR is white space.
  auto r = parse_receipt_line("{\"seq\":9,\"extra\":{\"x\":[1,{}]},\"keys\":[\"K\"]}\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 9u);
  EXPECT_EQ(r->keys, mirq::StringList{"K"});
  EXPECT_TRUE(r->summary.empty());

  struct Case {
    const char* line;
    const char* error;
  };
  // read_receipt reports the exact error text, with line and column within the single line;
  // parse_receipt_line only gives an optional. A score of 256 overflows the u8 field and a
  // negative seq fails u64, so neither value is clamped.
  const Case cases[] = {
      {R"({"seq":1,"seq":2})", "duplicate field `seq` at line 1 column 14"},
      {R"({"score":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"ts":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"summary":7})", "invalid type: integer `7`, expected a string at line 1 column 12"},
      {R"({"rules":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 12"},
      {R"([1])", "invalid type: sequence, expected struct Receipt at line 1 column 0"},
      {R"({"seq":1} x)", "trailing characters at line 1 column 11"},
  };
  for (const Case& c : cases) {
    // ReadReceipt holds either a receipt or the error text; each bad case must have no receipt.
    const ReadReceipt got = read_receipt(c.line);
    EXPECT_FALSE(got.receipt) << c.line;
    EXPECT_EQ(got.error, c.error) << c.line;
  }
}

// The invalid byte 0xFF becomes U+FFFD (EF BF BD) before sealing, so the stored line is valid
// UTF-8 and its hash still matches when verified.
TEST_F(AuditLog, InvalidUtf8InAReceiptIsReplacedSoTheFileStaysVerifiable) {
  Block b(dir.str(), options());
  append_receipt(b, make("Clipboard", "info", "bad \xFF byte"));
  EXPECT_EQ(line_receipt(current_lines()[0]).summary, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(verify_chain(b).count, 1u);
}

TEST_F(AuditLog, StartUpContinuesTheChain) {
  {
    Block b(dir.str(), options());
    for (int i = 0; i < 3; ++i) append_receipt(b, make("PreToolUse", "allow"));
  }
  // A second Block on the same folder reads the file to pick up seq 4 and the third receipt's hash
  // as the link.
  Block again(dir.str(), options());
  append_receipt(again, make("PreToolUse", "deny"));
  auto lines = current_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(line_receipt(lines[3]).seq, 4u);
  EXPECT_EQ(line_receipt(lines[3]).prevHash, line_receipt(lines[2]).hash);
  EXPECT_EQ(verify_chain(again).count, 4u);
  EXPECT_TRUE(logs.empty());
}

TEST_F(AuditLog, StartUpRepairsTheLastLine) {
  const std::string good = chain_text(1, 3);
  const std::string two = chain_text(1, 2);
  // chain_text(1, 2) is a prefix of chain_text(1, 3), so what is left is exactly the third line
  // with its newline.
  const std::string third = good.substr(two.size());
  std::string altered = third;
  // The edit keeps the length and leaves valid JSON, so the line still parses but its hash no
  // longer matches.
  altered.replace(altered.find("step 2"), 6, "step X");

  struct Case {
    std::string name;
    std::string file;  // the current file at start
    std::string kept;  // the file after repair
    std::uint64_t next_seq;
    std::string log;
  };
  // Worked cases: dropping the final "\n" keeps all three receipts and next_seq 4; cutting 40
  // bytes tears the third line, leaving two receipts and next_seq 3; a lone torn line leaves an
  // empty file and next_seq 1; an altered last line is moved to a damaged copy named with the
  // clock's seconds.
  const Case cases[] = {
      {"complete last line gets its newline", good.substr(0, good.size() - 1), good, 4,
       "audit log: added the missing newline after the last receipt"},
      {"torn last line is cut", good.substr(0, good.size() - 40), two, 3,
       "audit log: trimmed a half-written last line"},
      {"a lone torn line is cut", third.substr(0, 30), "", 1,
       "audit log: trimmed a half-written last line"},
      {"an altered last line is moved aside", two + altered.substr(0, altered.size() - 1), two, 3,
       "audit log: moved a last receipt that fails its hash to " + current() +
           ".damaged-1700000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty audit folder, so the damaged copy checked after the loop is
    // the one written by the last case.
    std::filesystem::remove_all(audit_dir());
    logs.clear();
    put_current(c.file);
    Block b(dir.str(), options());
    // ensure_open runs the start-up read and repair before anything is appended, so the file is
    // checked as the repair left it.
    ensure_open(b);
    EXPECT_EQ(read_file(current()), c.kept);
    EXPECT_EQ(logs, std::vector<std::string>{c.log});
    {
      // state is shared with appends, so it is read under state_mutex; size must equal the bytes
      // of the kept file.
      std::lock_guard lock(b.state_mutex);
      EXPECT_EQ(b.state.next_seq, c.next_seq);
      EXPECT_EQ(b.state.size, c.kept.size());
    }
    // A receipt appended after the repair must chain onto whatever was kept.
    append_receipt(b, make("Policy", "info"));
    EXPECT_TRUE(verify_chain(b).ok) << verify_chain(b).error;
  }
  // The damaged receipt was kept byte for byte.
  EXPECT_EQ(read_file(current() + ".damaged-1700000000"), altered.substr(0, altered.size() - 1));
}

TEST_F(AuditLog, DamagedCopiesTakeTheNextFreeName) {
  std::string altered = chain_text(1, 1);
  altered.replace(altered.find("step 0"), 6, "step X");
  altered.pop_back();
  // Each pass puts the same damaged line back and opens a new Block in the same second. The second
  // copy finds the first name taken and gets a "-1" suffix, and the current file is left empty
  // both times.
  for (int i = 0; i < 2; ++i) {
    put_current(altered);
    Block b(dir.str(), options());
    ensure_open(b);
  }
  EXPECT_EQ(names_in(audit_dir()),
            (std::vector<std::string>{"audit.jsonl", "audit.jsonl.damaged-1700000000",
                                      "audit.jsonl.damaged-1700000000-1"}));
  EXPECT_EQ(read_file(current()), "");
}

// No fixture here: the folder is built in a fresh TempDir and the Block gets its own options.
TEST(AuditLogRepair, DamagedLineThatCannotBeCopiedStaysAsAWholeLine) {
  // A folder so deep that the copy's longer name no longer fits a path: the copy fails.
  TempDir tmp;
  const std::string tail_part = "/audit/audit.jsonl";
  std::string deep = tmp.str();
  while (4072 - deep.size() > 255) deep += "/" + std::string(240, 'd');
  deep += "/" + std::string(4071 - deep.size(), 'e');
  std::filesystem::create_directories(deep + "/audit");
  const std::string path = deep + tail_part;
  ASSERT_EQ(path.size(), 4090u);
  std::string altered = chain_text(1, 1);
  altered.replace(altered.find("step 0"), 6, "step X");
  altered.pop_back();
  write_file(path, altered);

  std::vector<std::string> logs;
  Options o;
  o.clock = [] { return kNow; };
  o.log = [&](std::string_view m) { logs.emplace_back(m); };
  Block b(deep, o);
  ensure_open(b);
  EXPECT_EQ(logs, std::vector<std::string>{"audit log: a last receipt fails its hash and could not "
                                           "be moved aside: File name too long"});
  // When the damaged line cannot be moved aside, it stays in place and only gains its newline, so
  // later appends start on a line of their own.
  EXPECT_EQ(read_file(path), altered + "\n");
  // The evidence stays where verification reports it.
  append_receipt(b, make("Policy", "info"));
  EXPECT_EQ(verify_chain(b).error.rfind("audit.jsonl, line 1: receipt was modified", 0), 0u);
}

TEST_F(AuditLog, LargeFileReadsOnlyItsTailForTheChain) {
  // 9500 receipts are over 3 MiB. Start-up takes the next seq and link from the file's tail, yet
  // the day's counters must still include every earlier receipt.
  std::string text = chain_text(1, 9500);
  ASSERT_GT(text.size(), 3u * 1024 * 1024);
  put_current(text);
  Block b(dir.str(), options());
  append_receipt(b, make("PreToolUse", "allow"));
  auto lines = current_lines();
  EXPECT_EQ(line_receipt(lines.back()).seq, 9501u);
  EXPECT_EQ(line_receipt(lines.back()).prevHash, line_receipt(lines[lines.size() - 2]).hash);
  EXPECT_TRUE(logs.empty());
  // The counters still saw the part of today before the tail.
  EXPECT_EQ(lock_counters(b).counters.counts.autoAllowed, 9501u);

  // Verification reads lines in batches; a change past the first batch is still found in place.
  EXPECT_EQ(verify_chain(b).count, 9501u);
  std::string file = read_file(current());
  file.replace(file.find("\"step 8999\""), 11, "\"step 0000\"");
  write_file(current(), file);
  EXPECT_EQ(verify_chain(b).error.rfind("audit.jsonl, line 9000: receipt was modified", 0), 0u)
      << verify_chain(b).error;
}

TEST_F(AuditLog, RotationMovesTheFileAndOpensAFreshChainWithAMarker) {
  // Trace: the first append goes to the empty file. The second finds it non-empty, renames it to
  // audit-1700000000.jsonl, writes marker seq 2 with the zero prevHash, then the receipt as seq 3.
  // The third renames that file to audit-1700000000-1.jsonl (same second, so a counter is added)
  // and writes marker 4 and receipt 5.
  Block b(dir.str(), options(1));  // every non-empty file is due
  append_receipt(b, make("PreToolUse", "allow"));
  const Receipt old_last = line_receipt(current_lines()[0]);
  append_receipt(b, make("PreToolUse", "deny"));
  append_receipt(b, make("PreToolUse", "ask"));  // same second: the counter name

  EXPECT_EQ(names_in(audit_dir()),
            (std::vector<std::string>{"audit-1700000000-1.jsonl", "audit-1700000000.jsonl",
                                      "audit.jsonl"}));
  const auto rotated = lines_of(read_file(dir.str("audit/audit-1700000000-1.jsonl")));
  ASSERT_EQ(rotated.size(), 2u);
  const Receipt marker = line_receipt(rotated[0]);
  EXPECT_EQ(marker.event, "AuditRotate");
  EXPECT_EQ(marker.seq, 2u);
  EXPECT_EQ(marker.prevHash, kZeroHash);
  // The marker names the previous file with its last seq and hash, which is how verification links
  // files whose prevHash restarts at zero.
  EXPECT_EQ(marker.summary,
            "Log rotated: the previous log audit-1700000000.jsonl ended at receipt "
            "1 with hash " +
                old_last.hash);
  EXPECT_EQ(marker.verdict, "info");
  EXPECT_EQ(marker.tier, "low");
  EXPECT_EQ(line_receipt(rotated[1]).seq, 3u);
  EXPECT_EQ(line_receipt(rotated[1]).prevHash, marker.hash);

  const auto now_lines = current_lines();
  ASSERT_EQ(now_lines.size(), 2u);
  EXPECT_EQ(line_receipt(now_lines[0]).seq, 4u);
  EXPECT_EQ(line_receipt(now_lines[1]).seq, 5u);
  // Two markers and three receipts, checked across all three files.
  EXPECT_EQ(verify_chain(b).count, 5u);
  // Markers count for nothing.
  EXPECT_EQ(lock_counters(b).counters.counts, (stores::activity::Counts{0, 1, 1, 1}));
}

TEST_F(AuditLog, RotatedFilesSortByTheirNumbers) {
  struct Case {
    const char* name;
    std::uint64_t secs;
    std::uint64_t n;
  };
  const Case keys[] = {{"audit-999.jsonl", 999, 0},
                       {"audit-1000-2.jsonl", 1000, 2},
                       {"audit-x.jsonl", 0, 0},
                       {"audit-5-y.jsonl", 5, 0},
                       {"audit-.jsonl", 0, 0}};
  for (const Case& c : keys) {
    // The key is the seconds and the counter parsed from the name. A part that is not a number
    // counts as 0, so "audit-5-y.jsonl" gives (5, 0) and "audit-x.jsonl" gives (0, 0).
    EXPECT_EQ(rotated_sort_key(c.name), std::make_pair(c.secs, c.n)) << c.name;
  }
  std::filesystem::create_directories(audit_dir());
  for (const char* name : {"audit-1000-10.jsonl", "audit-1000.jsonl", "audit-1000-2.jsonl",
                           "audit-999.jsonl", "audit.jsonl", "audit-1.txt", "other.jsonl"}) {
    write_file(dir.str(std::string("audit/") + name), "");
  }
  std::vector<std::string> got;
  // list_rotated returns full paths; only audit-*.jsonl files other than audit.jsonl are kept.
  // They are ordered by number, so 1000-10 follows 1000-2, although it sorts before it as text.
  for (const auto& p : list_rotated(current())) got.push_back(p.substr(audit_dir().size() + 1));
  EXPECT_EQ(got, (std::vector<std::string>{"audit-999.jsonl", "audit-1000.jsonl",
                                           "audit-1000-2.jsonl", "audit-1000-10.jsonl"}));
  // A folder that doesn't exist yields an empty list, not an error.
  EXPECT_TRUE(list_rotated(dir.str("missing/audit.jsonl")).empty());
}

TEST_F(AuditLog, VerificationReportsTheFirstProblem) {
  const std::string text = chain_text(1, 6);
  auto lines = lines_of(text);
  const Receipt r2 = line_receipt(lines[1]);
  const Receipt r3 = line_receipt(lines[2]);
  auto join = [](const std::vector<std::string>& ls, const std::string& sep = "\n") {
    std::string out;
    for (const auto& l : ls) out += l + sep;
    return out;
  };

  std::vector<std::string> edited = lines;
  // Same-length edit: the line parses but fails its hash.
  edited[2].replace(edited[2].find("step 2"), 6, "step 9");
  Receipt edited_r = line_receipt(edited[2]);

  std::vector<std::string> dropped = lines;
  dropped.erase(dropped.begin() + 2);

  // Seq 5 twice, each link and hash intact.
  std::string same_seq;
  {
    std::string prev(kZeroHash);
    for (std::uint64_t seq : {4, 5, 5}) {
      Receipt r = make("PreToolUse", "allow");
      r.seq = seq;
      r.ts = kNow;
      mirq::audit::seal_receipt(r, prev);
      prev = r.hash;
      same_seq += receipt_line(r);
    }
  }
  std::vector<std::string> blank = lines;
  blank.insert(blank.begin() + 1, "   ");
  blank[3] = dropped[2];  // line 4 now breaks the chain

  struct Case {
    std::string name;
    std::string file;
    std::string error;  // empty: verifies
    std::uint64_t count = 0;
  };
  // A failing case reports count 0, and only its first problem. A bad UTF-8 byte fails the whole
  // file before any line is read, and CRLF line ends verify like LF.
  const Case cases[] = {
      {"intact", text, "", 6},
      {"CRLF line ends", join(lines, "\r\n"), "", 6},
      {"edited summary", join(edited),
       "audit.jsonl, line 3: receipt was modified: hash is " + short_hash(edited_r.hash) +
           " but its content hashes to " + short_hash(mirq::audit::receipt_hash(edited_r)),
       0},
      {"deleted line", join(dropped),
       "audit.jsonl, line 3: broken link: prevHash is " + short_hash(r3.hash) +
           " but the previous receipt's hash is " + short_hash(r2.hash),
       0},
      {"blank line keeps its number", join(blank),
       "audit.jsonl, line 4: broken link: prevHash is " + short_hash(r3.hash) +
           " but the previous receipt's hash is " + short_hash(r2.hash),
       0},
      {"same seq twice", same_seq, "audit.jsonl, line 3: sequence went from 5 to 5 (must increase)",
       0},
      {"duplicate key", lines[0] + "\n{\"seq\":2,\"seq\":2}\n",
       "audit.jsonl, line 2: not a valid receipt: duplicate field `seq` at line 1 column 14", 0},
      {"score 256", lines[0] + "\n{\"score\":256}\n",
       "audit.jsonl, line 2: not a valid receipt: invalid value: integer `256`, expected u8 at "
       "line 1 column 12",
       0},
      {"invalid UTF-8", text + "\xC3(\n", "audit.jsonl: not valid UTF-8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(audit_dir());
    put_current(c.file);
    Block b(dir.str(), options());
    const VerifyResult v = verify_chain(b);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.ok, c.error.empty());
    EXPECT_EQ(v.count, c.count);
  }
}

// No folder and no file verify as an empty, good chain.
TEST_F(AuditLog, VerificationOfNothingCountsZero) {
  Block empty(dir.str(), options());
  EXPECT_TRUE(verify_chain(empty).ok);
  EXPECT_EQ(verify_chain(empty).count, 0u);
  // A rotated file alone: the missing current file is skipped.
  std::filesystem::create_directories(audit_dir());
  write_file(dir.str("audit/audit-5.jsonl"), chain_text(1, 2));
  Block other(dir.str(), options());
  EXPECT_EQ(verify_chain(other).count, 2u);
}

TEST_F(AuditLog, VerificationFollowsRotationMarkers) {
  // Three files: audit-1700000001.jsonl, audit-1700000002.jsonl (rotated), audit.jsonl.
  auto build = [&] {
    std::filesystem::remove_all(audit_dir());
    Options o = options(1);
    auto b = std::make_unique<Block>(dir.str(), o);
    append_receipt(*b, make("PreToolUse", "allow"));
    now = kNow + 1;
    append_receipt(*b, make("PreToolUse", "allow"));
    now = kNow + 2;
    append_receipt(*b, make("PreToolUse", "allow"));
    now = kNow;
    return b;
  };
  const std::string first = dir.str("audit/audit-1700000001.jsonl");
  const std::string second = dir.str("audit/audit-1700000002.jsonl");
  {
    auto b = build();
    EXPECT_EQ(verify_chain(*b).count, 5u);  // 3 receipts and 2 markers
  }
  {
    auto b = build();
    std::filesystem::remove(first);
    EXPECT_EQ(verify_chain(*b).error,
              "audit-1700000002.jsonl, line 1: the previous log audit-1700000001.jsonl is missing");
  }
  {
    // The first rotated file lost its last receipt: it now ends where the marker does not say.
    auto b = build();
    write_file(first, "");
    const Receipt marker = line_receipt(lines_of(read_file(second))[0]);
    // The marker's summary ends with the previous log's last hash, 64 characters long, which the
    // expected message shows in short form.
    const auto link_hash = marker.summary.substr(marker.summary.size() - 64);
    EXPECT_EQ(verify_chain(*b).error,
              "audit-1700000002.jsonl, line 1: the previous log audit-1700000001.jsonl ends at "
              "receipt 0 with hash (empty) but the marker says receipt 1 with hash " +
                  short_hash(link_hash));
  }
  {
    // The current file's tail was cut after this process wrote it.
    auto b = build();
    auto lines = current_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The Block remembers that it last wrote seq 5, so a current file that ends earlier, or is
    // gone and ends at 0, fails even though what is left is a valid chain.
    write_file(current(), lines[0] + "\n");
    EXPECT_EQ(verify_chain(*b).error,
              "audit.jsonl: ends at receipt 4 but receipt 5 was written last");
    std::filesystem::remove(current());
    EXPECT_EQ(verify_chain(*b).error,
              "audit.jsonl: ends at receipt 0 but receipt 5 was written last");
  }
  {
    // A process that read the file at start holds it to what it read.
    auto b = build();
    // Destroying the first Block leaves only the file; the reopened Block learns the last seq, 5,
    // from its start-up read and holds the file to it.
    b.reset();
    Block reopened(dir.str(), options(1));
    ensure_open(reopened);
    auto lines = current_lines();
    write_file(current(), lines[0] + "\n");
    EXPECT_EQ(verify_chain(reopened).error,
              "audit.jsonl: ends at receipt 4 but receipt 5 was written last");
  }
}

TEST_F(AuditLog, FailedAppendIsLoggedOnceAndItsSeqReused) {
  Block b(dir.str(), options());
  append_receipt(b, make("PreToolUse", "allow"));
  const auto size = std::filesystem::file_size(current());
  {
    // The first write stops part-way, the second cannot start.
    FileSizeLimit limit(size + 10);
    append_receipt(b, make("PreToolUse", "ask"));
    append_receipt(b, make("PreToolUse", "ask"));
  }
  // The partial line is cut back, so the file keeps its size from before the failures.
  EXPECT_EQ(std::filesystem::file_size(current()), size);  // no fragment left behind
  // Both failures belong to one run, so only one message is logged.
  EXPECT_EQ(logs,
            std::vector<std::string>{"audit log not written (" + current() + "): File too large"});
  append_receipt(b, make("PreToolUse", "deny"));
  auto lines = current_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The seqs given to the lost receipts are used again, so the next success is seq 2.
  EXPECT_EQ(line_receipt(lines[1]).seq, 2u);
  EXPECT_EQ(verify_chain(b).count, 2u);
  // Lost receipts still count for today.
  EXPECT_EQ(lock_counters(b).counters.counts, (stores::activity::Counts{0, 1, 2, 1}));

  // A new run of failures is logged again.
  std::filesystem::remove(current());
  // Putting a folder where the file was makes the next append fail after a success, which starts a
  // new run and logs again.
  std::filesystem::create_directory(current());
  append_receipt(b, make("Policy", "info"));
  EXPECT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs.back(), "audit log not written (" + current() + "): Is a directory");
}

TEST_F(AuditLog, FailedRenameStopsRotationForTheProcess) {
  Block b(dir.str(), options(1));
  append_receipt(b, make("PreToolUse", "allow"));
  // The rename at the due rotation finds nothing to move. It is logged once, and no later append
  // tries to rotate again.
  std::filesystem::remove(current());  // the rename will find nothing to move
  append_receipt(b, make("PreToolUse", "allow"));
  append_receipt(b, make("PreToolUse", "allow"));
  EXPECT_EQ(logs, std::vector<std::string>{"audit log rotation failed: No such file or directory"});
  EXPECT_EQ(names_in(audit_dir()), std::vector<std::string>{"audit.jsonl"});
  auto lines = current_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The seq-1 receipt went with the removed file; both later appends land in a recreated
  // audit.jsonl as seqs 2 and 3.
  EXPECT_EQ(line_receipt(lines[0]).seq, 2u);
}

TEST_F(AuditLog, FailedMarkerOpensTheNewFileWithAFreshLink) {
  Block b(dir.str(), options(1));
  append_receipt(b, make("X", "info", ""));
  // Empty summary and tier make this receipt shorter than a marker. Seq 2, kNow and the zero
  // prevHash are what append_receipt assigns in the new file, so its line is exactly receipt_bytes
  // long.
  Receipt small = make("X", "info", "");
  small.tier.clear();
  small.seq = 2;
  small.ts = kNow;
  mirq::audit::seal_receipt(small, kZeroHash);
  const std::size_t receipt_bytes = receipt_line(small).size();
  {
    // Room for the receipt, not for the longer marker.
    FileSizeLimit limit(receipt_bytes);
    // The limit fits this receipt in the fresh file but not the longer marker before it.
    append_receipt(b, small);
  }
  ASSERT_EQ(logs, std::vector<std::string>{"audit rotation marker not written: File too large"});
  auto lines = current_lines();
  ASSERT_EQ(lines.size(), 1u);
  const Receipt r = line_receipt(lines[0]);
  // The receipt takes the seq the marker would have had and starts the new file's chain from the
  // zero hash; verification still counts both files' receipts.
  EXPECT_EQ(r.seq, 2u);  // the marker's seq
  EXPECT_EQ(r.prevHash, kZeroHash);
  EXPECT_EQ(verify_chain(b).count, 2u);
}

TEST_F(AuditLog, UnreadableFileAtStartBeginsANewChain) {
  // A folder at the file's path makes the start-up read fail and every later write fail, each
  // logged with its cause.
  std::filesystem::create_directories(current());  // a folder where the file should be
  Block b(dir.str(), options());
  append_receipt(b, make("PreToolUse", "allow"));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "audit log unreadable at start (" + current() + "): Is a directory");
  EXPECT_EQ(logs[1], "audit log not written (" + current() + "): Is a directory");
  std::lock_guard lock(b.state_mutex);
  // After an unreadable start the chain begins as if the file were empty.
  EXPECT_EQ(b.state.next_seq, 1u);
  EXPECT_EQ(b.state.prev_hash, kZeroHash);
}

TEST_F(AuditLog, AppendsFromManyThreadsFormOneChain) {
  Block b(dir.str(), options());
  std::vector<std::thread> threads;
  // 8 threads × 200 appends = 1600 receipts; appends are serialized, so they form one unbroken
  // chain with 1600 asks counted.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&b] {
      for (int i = 0; i < 200; ++i) append_receipt(b, make("PreToolUse", "ask"));
    });
  }
  for (auto& t : threads) t.join();
  const VerifyResult v = verify_chain(b);
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.count, 1600u);
  EXPECT_EQ(lock_counters(b).counters.counts.asked, 1600u);
}

// ---- today's counts at start, read fast, against reading every line in full

using stores::activity::Counts;
using stores::activity::TodayCounts;

// How start-up counted before lines were read in place: every line of the text made valid UTF-8
// and read as a receipt, and those from midnight on counted.
TodayCounts count_in_full(std::string_view text, std::int64_t midnight) {
  // The whole text is made valid UTF-8 first; lines that don't parse are skipped, and a last line
  // with no "\n" is still read.
  const std::string valid = mirq::utf8::lossy(text);
  std::vector<Receipt> receipts;
  std::string_view rest = valid;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (auto r = parse_receipt_line(rest.substr(0, nl))) receipts.push_back(std::move(*r));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return stores::activity::count_today(receipts, midnight);
}

// Spells out counts in failure messages, since Counts has no printer here.
std::string describe(const TodayCounts& t) {
  return "masked " + std::to_string(t.counts.masked) + " blocked " +
         std::to_string(t.counts.blocked) + " asked " + std::to_string(t.counts.asked) +
         " autoAllowed " + std::to_string(t.counts.autoAllowed) +
         (t.older_seen ? " older seen" : "");
}

// Receipt lines of every kind a file may hold: each verdict and event the counters tell apart,
// times on both sides of midnight in seconds and milliseconds, texts with escapes, other scripts,
// invalid UTF-8 and key names of their own, and lines changed into what no writer writes: white
// space, other orders, duplicate and unknown keys, bad numbers, escapes and bytes, cut-off ends.
class LineMaker {
 public:
  // Fixed seeds make each run produce the same lines, so a failure can be reproduced.
  LineMaker(std::uint32_t seed, std::int64_t midnight) : rng_(seed), midnight_(midnight) {}

  // The newline is dropped so callers choose how lines are joined; half of all lines then get one
  // change.
  std::string line() {
    std::string text = receipt_line(receipt());
    text.pop_back();
    if (pick(2) == 0) change(text);
    return text;
  }

  // The receipts are never sealed: prevHash and hash are fillers, since only counting reads these
  // lines.
  Receipt receipt() {
    static const char* const kVerdicts[] = {"ask",   "deny",    "denied_by_user", "blocked_prompt",
                                            "allow", "masked",  "info",           "",
                                            "ASK",   "ask\xFF", "masked "};
    static const char* const kEvents[] = {"PreToolUse",  "Browser", "PostToolUse",
                                          "AuditRotate", "",        "Browser\xC3"};
    static const char* const kPieces[] = {"git push",
                                          " (3)",
                                          " (+12)",
                                          " (x)",
                                          ")",
                                          " (",
                                          "\"quoted\"",
                                          "back\\slash",
                                          "tab\t",
                                          "new\nline",
                                          "\xC3\xA9",
                                          "\xE4\xB8\xAD",
                                          "\xF0\x9F\x98\x80",
                                          "\xFF",
                                          "\xE2\x82",
                                          "\"ts\":1",
                                          ",\"ts\":5,",
                                          "{\"seq\":1,\"ts\":2,",
                                          "\"verdict\":\"ask\"",
                                          "\"keys\":[\"A\"]",
                                          "\x01",
                                          "\x1F",
                                          "\x1F",
                                          "\xE2\x80\xA8",
                                          "\\u0029",
                                          "}"};
    Receipt r;
    r.seq = pick(1000);
    r.ts = ts();
    r.sessionId = pick(4) == 0 ? "s\"1" : "7c1f5d2e";
    r.event = kEvents[pick(std::size(kEvents))];
    r.tool = pick(2) == 0 ? "Bash" : "";
    for (std::uint64_t n = pick(4); n > 0; --n) r.summary += kPieces[pick(std::size(kPieces))];
    if (pick(3) == 0) r.summary += " (" + std::to_string(pick(20)) + ")";
    r.inputSha256 = std::string(64, 'a');
    r.verdict = kVerdicts[pick(std::size(kVerdicts))];
    r.tier = "low";
    r.score = static_cast<std::uint8_t>(pick(256));
    for (std::uint64_t n = pick(3); n > 0; --n) r.rules.push_back("rule \"" + std::to_string(n));
    for (std::uint64_t n = pick(4); n > 0; --n) r.keys.push_back("API_KEY_" + std::to_string(n));
    r.prevHash = std::string(64, 'c');
    r.hash = std::string(64, 'd');
    return r;
  }

  // Uniform in [0, n - 1]; callers pass n of at least 1.
  std::uint64_t pick(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }

 private:
  // Times exactly at, just before and within a day after midnight, up to 30 days before, the same
  // in milliseconds and one millisecond before midnight, the kMillisAbove boundary, the largest
  // u64, and zero.
  std::uint64_t ts() {
    const auto m = static_cast<std::uint64_t>(midnight_);
    switch (pick(9)) {
      case 0: return m;
      case 1: return m - 1;
      case 2: return m + pick(86'400);
      case 3: return m - 1 - pick(86'400 * 30);
      case 4: return (m + pick(86'400)) * 1000;
      case 5: return m * 1000 - 1;
      case 6: return stores::activity::kMillisAbove;
      case 7: return UINT64_MAX;
      default: return 0;
    }
  }

  // Does nothing when `what` is absent, so some changes leave the line as it was.
  void replace_first(std::string& text, std::string_view what, std::string_view with) {
    const std::size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
  }

  void change(std::string& text) {
    static const char kBytes[] = {'"', '\\', '{',    '}',    '[',    ']', ',', ':', '0',
                                  ' ', '\r', '\x01', '\x1F', '\xFF', 'u', 'e', '-', '.'};
    static const char* const kEscapes[] = {"\\x",     "\\ud800",        "\\udc00", "\\ud800\\u0041",
                                           "\\u12G4", "\\ud83d\\ude00", "\\u00e9", "\\/",
                                           "\\u"};
    // Every case makes one change: escaped letters in verdict, event or count texts, added white
    // space, removed or repeated keys, unknown keys, numbers made negative, fractional or too
    // large, bad escapes in the summary, a cut-off end, one replaced byte, trailing text, or a
    // whole line replaced.
    switch (pick(17)) {
      case 0: replace_first(text, "\"ask\"", "\"\\u0061sk\""); break;
      case 1: replace_first(text, "\"Browser\"", "\"Br\\u006fwser\""); break;
      case 2: replace_first(text, ")\",\"inputSha256\"", "\\u0029\",\"inputSha256\""); break;
      case 3: replace_first(text, ",\"tier\"", ", \"tier\""); break;
      case 4: replace_first(text, ",\"tier\":\"low\"", ""); break;
      case 5: text.insert(text.size() - 1, ",\"ts\":0"); break;
      case 6: text.insert(text.size() - 1, ",\"extra\":[1,{\"ts\":null}]"); break;
      case 7: replace_first(text, "\"seq\":", "\"seq\":0"); break;
      case 8: replace_first(text, ",\"score\":", ",\"score\":25"); break;
      case 9: replace_first(text, ",\"ts\":", ",\"ts\":-"); break;
      case 10: replace_first(text, ",\"sessionId\"", ".5e1,\"sessionId\""); break;
      case 11: {
        const std::size_t at = text.find("\"summary\":\"") + 11;
        text.insert(at, kEscapes[pick(std::size(kEscapes))]);
        break;
      }
      case 12: text.resize(pick(text.size())); break;
      case 13: text[pick(text.size())] = kBytes[pick(std::size(kBytes))]; break;
      case 14: {
        // White space may follow a line's object; nothing else may.
        static const char* const kEnds[] = {"\r", " ", "x", "}", ","};
        text += kEnds[pick(std::size(kEnds))];
        break;
      }
      case 15: replace_first(text, ",\"ts\":", ",\"ts\":99999999999"); break;
      default: {
        static const char* const kOthers[] = {"", " ", "{}", "null", "[]", "{\"seq\":1}"};
        text = kOthers[pick(std::size(kOthers))];
      }
    }
  }

  std::mt19937_64 rng_;
  std::int64_t midnight_;
};

// The counts and the flag for a receipt from before midnight must both match.
void expect_same(const TodayCounts& fast, const TodayCounts& full, std::string_view what) {
  EXPECT_EQ(fast.counts, full.counts) << describe(fast) << " / " << describe(full) << "\n" << what;
  EXPECT_EQ(fast.older_seen, full.older_seen) << what;
}

// Midnight is 300 seconds after the fixture's epoch seconds would round down.
TEST(AuditCount, EqualsReadingEveryLineInFull) {
  constexpr std::int64_t kMidnight = 1'699'920'000;
  LineMaker maker(7, kMidnight);
  std::string text;
  for (int i = 0; i < 20'000; ++i) {
    const std::string line = maker.line();
    // Each line is checked alone first so a difference names its line; the test returns at the
    // first failure instead of reporting thousands.
    expect_same(count_lines(line, kMidnight), count_in_full(line, kMidnight), line);
    if (::testing::Test::HasFailure()) return;
    text += line;
    text += '\n';
  }
  expect_same(count_lines(text, kMidnight), count_in_full(text, kMidnight), "all lines");
  // A last line without its "\n", and a file that starts on a line's second half.
  text.resize(text.size() - 7);
  expect_same(count_lines(text, kMidnight), count_in_full(text, kMidnight), "cut end");
  expect_same(count_lines(std::string_view(text).substr(13), kMidnight),
              count_in_full(std::string_view(text).substr(13), kMidnight), "cut start");
}

TEST(AuditCount, KeysInsideTextsAreOnlyText) {
  constexpr std::int64_t kMidnight = 1'699'920'000;
  auto receipt = [](std::uint64_t ts, std::string verdict, std::string summary) {
    Receipt r = make("PreToolUse", std::move(verdict), std::move(summary));
    r.ts = ts;
    return r;
  };
  struct Case {
    Receipt receipt;
    TodayCounts expected;
  };
  // Texts that look like keys must stay text. Yesterday's receipt counts nothing but sets the
  // older flag; the second counts one allow, not the ask its summary names; and a PreToolUse
  // masked receipt counts 1 whatever count its summary ends with.
  const Case cases[] = {
      // Yesterday's receipt whose summary names a time of today.
      {receipt(kMidnight - 5, "allow", "echo {\"seq\":1,\"ts\":1699999999,\"verdict\":\"ask\"}"),
       {{}, true}},
      {receipt(kMidnight + 5, "allow", "\",\"ts\":1,\"verdict\":\"ask\",\"keys\":[\"A\",\"B\"]"),
       {{0, 0, 0, 1}, false}},
      {receipt(kMidnight + 5, "masked", "\"keys\":[\"A\",\"B\"] (4)"), {{1, 0, 0, 0}, false}},
  };
  for (const Case& c : cases) {
    const std::string line = receipt_line(c.receipt);
    expect_same(count_lines(line, kMidnight), c.expected, line);
    expect_same(count_in_full(line, kMidnight), c.expected, line);
  }
  // A verdict and a count given through escapes read as the text they stand for.
  Receipt browser = receipt(kMidnight + 5, "masked", "tabs (2)");
  browser.event = "Browser";
  std::string line = receipt_line(browser);
  line.replace(line.find("\"masked\""), 8, "\"m\\u0061sked\"");
  line.replace(line.find("(2)"), 3, "(\\u0033\\u0029");
  expect_same(count_lines(line, kMidnight), {{3, 0, 0, 0}, false}, line);
  expect_same(count_in_full(line, kMidnight), {{3, 0, 0, 0}, false}, line);
}

TEST(AuditCount, FilesReadInPiecesAndPartsCountEachLineOnce) {
  constexpr std::int64_t kMidnight = 1'699'920'000;
  TempDir dir;
  // Lines of exactly 512 bytes: every piece and every part of 8 MiB starts on a line of its own.
  std::string text;
  // Lines of 512 bytes divide 8 MiB exactly: 16384 lines, half ask and half deny, so 8192 of each.
  for (std::size_t i = 0; text.size() < (std::size_t{8} << 20); ++i) {
    Receipt r = make("PreToolUse", i % 2 == 0 ? "ask" : "deny");
    r.ts = kMidnight + 10;
    std::string line = receipt_line(r);
    // Each 'x' adds one byte to the line, so padding by the shortfall makes it exactly 512.
    r.summary.append(512 - line.size(), 'x');
    line = receipt_line(r);
    ASSERT_EQ(line.size(), 512u);
    text += line;
  }
  write_file(dir.str("even.jsonl"), text);
  FileCount got = count_file(dir.str("even.jsonl"), kMidnight);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.today.counts, (Counts{0, 8192, 8192, 0}));

  // Mixed lines over several parts, one line longer than a piece, and a cut-off last line.
  LineMaker maker(11, kMidnight);
  text.clear();
  bool long_line = false;
  while (text.size() < (std::size_t{13} << 20)) {
    text += maker.line();
    text += '\n';
    if (!long_line && text.size() > (std::size_t{5} << 20)) {
      Receipt r = maker.receipt();
      // 3 << 19 is 1.5 MiB of 'y', the line the comment above calls longer than a piece.
      r.summary.append(std::size_t{3} << 19, 'y');
      text += receipt_line(r);
      long_line = true;
    }
  }
  text += maker.line();
  write_file(dir.str("mixed.jsonl"), text);
  got = count_file(dir.str("mixed.jsonl"), kMidnight);
  ASSERT_TRUE(got.ok) << got.error;
  expect_same(got.today, count_in_full(text, kMidnight), "mixed file");

  // What cannot be read as a file says why, as the whole-file read did.
  got = count_file(dir.str("none.jsonl"), kMidnight);
  // missing tells a file that isn't there from one that can't be read.
  EXPECT_TRUE(!got.ok && got.missing);
  EXPECT_EQ(got.error, "No such file or directory");
  std::filesystem::create_directory(dir.str("folder.jsonl"));
  EXPECT_EQ(count_file(dir.str("folder.jsonl"), kMidnight).error, "Is a directory");
  std::filesystem::create_symlink(dir.str("even.jsonl"), dir.str("link.jsonl"));
  // A symbolic link is not read as the file.
  EXPECT_FALSE(count_file(dir.str("link.jsonl"), kMidnight).ok);
}

// The counters at start over whole folders, against the same rule applied with full reads to
// the files as start-up left them: the current file's tail, the whole current file when today
// reaches past it, then the rotated files newest first down to the first that reaches past
// midnight.
TEST_F(AuditLog, StartCountsEqualReadingEveryFileInFull) {
  // With TZ set to UTC this is UTC midnight of the fixture's day.
  const std::int64_t midnight = stores::activity::local_midnight(now).secs;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    TempDir data;
    const std::string audit = data.str("audit");
    std::filesystem::create_directories(audit);
    LineMaker maker(seed, midnight);
    // Seed 1 keeps every receipt of today, so every file is counted; the others mix days.
    auto file = [&](std::size_t bytes, bool torn) {
      std::string text;
      while (text.size() < bytes) {
        std::string line = maker.line();
        if (seed == 1) {
          Receipt r = maker.receipt();
          r.ts = static_cast<std::uint64_t>(midnight) + maker.pick(3600);
          line = receipt_line(r);
          line.pop_back();
        }
        text += line + "\n";
      }
      if (torn) text += maker.line();
      return text;
    };
    // Sizes 3 MiB, 9 MiB, 1 MiB and 2.5 MiB plus one valid receipt; the oldest file always ends
    // torn and the 9 MiB one only for seed 2.
    write_file(audit + "/audit-1699000000.jsonl", file(std::size_t{3} << 20, true));
    write_file(audit + "/audit-1699900000.jsonl", file(std::size_t{9} << 20, seed == 2));
    write_file(audit + "/audit-1699900000-1.jsonl", file(std::size_t{1} << 20, false));
    write_file(audit + "/audit.jsonl", file(std::size_t{5} << 19, false) + chain_text(1, 1, now));

    Block b(data.str(), options());
    const Counts got = lock_counters(b).counters.counts;

    const std::string current = read_file(audit + "/audit.jsonl");
    std::string_view tail = current;
    // Expected tail: the last kTailBytes, starting after its first "\n" so no torn line is
    // counted.
    if (tail.size() > kTailBytes) {
      tail.remove_prefix(tail.size() - kTailBytes);
      tail.remove_prefix(tail.find('\n') + 1);
    }
    TodayCounts want = count_in_full(tail, midnight);
    if (current.size() > kTailBytes && !want.older_seen) want = count_in_full(current, midnight);
    // Newest first: the "-1" file was rotated after the other file of the same second.
    for (const char* name :
         {"audit-1699900000-1.jsonl", "audit-1699900000.jsonl", "audit-1699000000.jsonl"}) {
      if (want.older_seen) break;
      const TodayCounts rotated = count_in_full(read_file(audit + "/" + name), midnight);
      want.counts.add(rotated.counts);
      want.older_seen = rotated.older_seen;
    }
    EXPECT_EQ(got, want.counts) << "seed " << seed << ": " << describe(want);
  }
}

// Start-up reads only the tail's last receipts for the feed and the chain: what it builds is
// what reading every line of the file gives.
TEST_F(AuditLog, StartReadsTheFeedAndTheChainFromTheLastReceipts) {
  std::string text;
  std::vector<Receipt> all;
  std::string prev(kZeroHash);
  for (std::uint64_t seq = 1; seq <= 700; ++seq) {
    // One AuditRotate at seq 650 sits among the feed's receipts, and a broken fragment follows
    // every 97th line; neither may change the feed or the chain.
    Receipt r = make(seq == 650 ? "AuditRotate" : "PreToolUse", "allow", "step");
    r.seq = seq;
    r.ts = kNow;
    mirq::audit::seal_receipt(r, prev);
    prev = r.hash;
    all.push_back(r);
    text += receipt_line(r);
    if (seq % 97 == 0) text += "{\"seq\":\n\n";
  }
  put_current(text);
  Block b(dir.str(), options());
  const stores::activity::Feed want = stores::activity::rebuild_activity(all);
  // The feed holds at most 500 entries, as the assert records.
  ASSERT_EQ(want.size(), 500u);
  const auto recent = recent_activity(b, 1000);
  ASSERT_EQ(recent.size(), want.size());
  // recent_activity lists newest first, so it must equal the rebuilt feed read backwards.
  EXPECT_TRUE(std::equal(recent.begin(), recent.end(), want.rbegin()));
  append_receipt(b, make("PreToolUse", "allow"));
  // The link comes from the last valid receipt (seq 700); 700 is not a multiple of 97, so the file
  // ends on a valid line.
  EXPECT_EQ(line_receipt(current_lines().back()).seq, 701u);
  EXPECT_EQ(line_receipt(current_lines().back()).prevHash, all.back().hash);
}

TEST(AuditLogProcess, WithoutADataFolderWritesNothingAndSaysSo) {
  std::vector<std::string> logs;
  Options o;
  o.log = [&](std::string_view m) { logs.emplace_back(m); };
  // With no data folder, each append fails with the same cause, and that run is logged once;
  // verification finds nothing to check and succeeds.
  Block b(std::nullopt, o);
  append_receipt(b, make("Policy", "info"));
  append_receipt(b, make("Policy", "info"));
  EXPECT_EQ(logs, std::vector<std::string>{"audit log not written (): no data folder"});
  EXPECT_TRUE(verify_chain(b).ok);
}

}  // namespace
}  // namespace mirq::stores::auditlog
