#include "desktop/stores/auditlog.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include "desktop/testing/test_env.hpp"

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

constexpr std::int64_t kNow = 1'700'000'000;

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
  std::string prev(kZeroHash);
  for (std::size_t i = 0; i < n; ++i) {
    Receipt r = make("PreToolUse", "allow", "step " + std::to_string(i));
    r.seq = first_seq + i;
    r.ts = ts;
    mirq::audit::seal_receipt(r, prev);
    prev = r.hash;
    out += receipt_line(r);
  }
  return out;
}

Receipt line_receipt(const std::string& line) {
  auto r = parse_receipt_line(line);
  EXPECT_TRUE(r.has_value()) << line;
  return r.value_or(Receipt{});
}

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

class AuditLog : public ::testing::Test {
 protected:
  ScopedEnv tz{"TZ", "UTC"};
  TempDir dir;
  std::int64_t now = kNow;
  std::vector<std::string> logs;

  void SetUp() override { tzset(); }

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
    const ReadReceipt got = read_receipt(c.line);
    EXPECT_FALSE(got.receipt) << c.line;
    EXPECT_EQ(got.error, c.error) << c.line;
  }
}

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
  const std::string third = good.substr(two.size());
  std::string altered = third;
  altered.replace(altered.find("step 2"), 6, "step X");

  struct Case {
    std::string name;
    std::string file;  // the current file at start
    std::string kept;  // the file after repair
    std::uint64_t next_seq;
    std::string log;
  };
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
    std::filesystem::remove_all(audit_dir());
    logs.clear();
    put_current(c.file);
    Block b(dir.str(), options());
    ensure_open(b);
    EXPECT_EQ(read_file(current()), c.kept);
    EXPECT_EQ(logs, std::vector<std::string>{c.log});
    {
      std::lock_guard lock(b.state_mutex);
      EXPECT_EQ(b.state.next_seq, c.next_seq);
      EXPECT_EQ(b.state.size, c.kept.size());
    }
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
  EXPECT_EQ(read_file(path), altered + "\n");
  // The evidence stays where verification reports it.
  append_receipt(b, make("Policy", "info"));
  EXPECT_EQ(verify_chain(b).error.rfind("audit.jsonl, line 1: receipt was modified", 0), 0u);
}

TEST_F(AuditLog, LargeFileReadsOnlyItsTailForTheChain) {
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
    EXPECT_EQ(rotated_sort_key(c.name), std::make_pair(c.secs, c.n)) << c.name;
  }
  std::filesystem::create_directories(audit_dir());
  for (const char* name : {"audit-1000-10.jsonl", "audit-1000.jsonl", "audit-1000-2.jsonl",
                           "audit-999.jsonl", "audit.jsonl", "audit-1.txt", "other.jsonl"}) {
    write_file(dir.str(std::string("audit/") + name), "");
  }
  std::vector<std::string> got;
  for (const auto& p : list_rotated(current())) got.push_back(p.substr(audit_dir().size() + 1));
  EXPECT_EQ(got, (std::vector<std::string>{"audit-999.jsonl", "audit-1000.jsonl",
                                           "audit-1000-2.jsonl", "audit-1000-10.jsonl"}));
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
  EXPECT_EQ(std::filesystem::file_size(current()), size);  // no fragment left behind
  EXPECT_EQ(logs,
            std::vector<std::string>{"audit log not written (" + current() + "): File too large"});
  append_receipt(b, make("PreToolUse", "deny"));
  auto lines = current_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(line_receipt(lines[1]).seq, 2u);
  EXPECT_EQ(verify_chain(b).count, 2u);
  // Lost receipts still count for today.
  EXPECT_EQ(lock_counters(b).counters.counts, (stores::activity::Counts{0, 1, 2, 1}));

  // A new run of failures is logged again.
  std::filesystem::remove(current());
  std::filesystem::create_directory(current());
  append_receipt(b, make("Policy", "info"));
  EXPECT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs.back(), "audit log not written (" + current() + "): Is a directory");
}

TEST_F(AuditLog, FailedRenameStopsRotationForTheProcess) {
  Block b(dir.str(), options(1));
  append_receipt(b, make("PreToolUse", "allow"));
  std::filesystem::remove(current());  // the rename will find nothing to move
  append_receipt(b, make("PreToolUse", "allow"));
  append_receipt(b, make("PreToolUse", "allow"));
  EXPECT_EQ(logs, std::vector<std::string>{"audit log rotation failed: No such file or directory"});
  EXPECT_EQ(names_in(audit_dir()), std::vector<std::string>{"audit.jsonl"});
  auto lines = current_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(line_receipt(lines[0]).seq, 2u);
}

TEST_F(AuditLog, FailedMarkerOpensTheNewFileWithAFreshLink) {
  Block b(dir.str(), options(1));
  append_receipt(b, make("X", "info", ""));
  Receipt small = make("X", "info", "");
  small.tier.clear();
  small.seq = 2;
  small.ts = kNow;
  mirq::audit::seal_receipt(small, kZeroHash);
  const std::size_t receipt_bytes = receipt_line(small).size();
  {
    // Room for the receipt, not for the longer marker.
    FileSizeLimit limit(receipt_bytes);
    append_receipt(b, small);
  }
  ASSERT_EQ(logs, std::vector<std::string>{"audit rotation marker not written: File too large"});
  auto lines = current_lines();
  ASSERT_EQ(lines.size(), 1u);
  const Receipt r = line_receipt(lines[0]);
  EXPECT_EQ(r.seq, 2u);  // the marker's seq
  EXPECT_EQ(r.prevHash, kZeroHash);
  EXPECT_EQ(verify_chain(b).count, 2u);
}

TEST_F(AuditLog, UnreadableFileAtStartBeginsANewChain) {
  std::filesystem::create_directories(current());  // a folder where the file should be
  Block b(dir.str(), options());
  append_receipt(b, make("PreToolUse", "allow"));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "audit log unreadable at start (" + current() + "): Is a directory");
  EXPECT_EQ(logs[1], "audit log not written (" + current() + "): Is a directory");
  std::lock_guard lock(b.state_mutex);
  EXPECT_EQ(b.state.next_seq, 1u);
  EXPECT_EQ(b.state.prev_hash, kZeroHash);
}

TEST_F(AuditLog, AppendsFromManyThreadsFormOneChain) {
  Block b(dir.str(), options());
  std::vector<std::thread> threads;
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

TEST(AuditLogProcess, WithoutADataFolderWritesNothingAndSaysSo) {
  std::vector<std::string> logs;
  Options o;
  o.log = [&](std::string_view m) { logs.emplace_back(m); };
  Block b(std::nullopt, o);
  append_receipt(b, make("Policy", "info"));
  append_receipt(b, make("Policy", "info"));
  EXPECT_EQ(logs, std::vector<std::string>{"audit log not written (): no data folder"});
  EXPECT_TRUE(verify_chain(b).ok);
}

}  // namespace
}  // namespace mirq::stores::auditlog
