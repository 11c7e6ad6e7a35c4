// The audit log's reader and its repair at start, on any file: a line that reads writes back and
// reads equal; today's counts read in place equal those of reading every line in full; the repair
// loses nothing but a half-written last line (a last receipt that fails
// its hash is moved aside first), so the file after one more receipt is the old file, perhaps
// with a newline added or its torn last line cut, followed by that receipt, sealed and readable.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/auditlog_internal.hpp"
#include "fuzz/fuzz.hpp"
#include "json_text/utf8.hpp"

namespace auditlog = mirq::stores::auditlog;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = mirq::fuzz::as_text(data, size);

  // Every line by the line reader, and today's counts from reading each in full.
  constexpr std::int64_t kMidnight = 1'699'920'000;
  const std::string valid = mirq::utf8::lossy(bytes);
  std::vector<mirq::audit::Receipt> all;
  for (std::size_t at = 0; at < valid.size();) {
    const std::size_t nl = valid.find('\n', at);
    const std::string_view line =
        std::string_view(valid).substr(at, nl == std::string::npos ? nl : nl - at);
    if (auto r = auditlog::parse_receipt_line(line)) all.push_back(std::move(*r));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  const auto full = mirq::stores::activity::count_today(all, kMidnight);
  const auto fast = auditlog::count_lines(bytes, kMidnight);
  MIRQ_FUZZ_CHECK(fast.counts == full.counts && fast.older_seen == full.older_seen);

  for (std::size_t at = 0; at <= bytes.size();) {
    const std::size_t nl = bytes.find('\n', at);
    const std::string_view line = bytes.substr(at, nl == std::string_view::npos ? nl : nl - at);
    const auditlog::ReadReceipt r = auditlog::read_receipt(line);
    MIRQ_FUZZ_CHECK(r.receipt.has_value() == r.error.empty());
    if (r.receipt) {
      const std::string written = auditlog::receipt_line(*r.receipt);
      MIRQ_FUZZ_CHECK(written.back() == '\n');
      const auditlog::ReadReceipt again =
          auditlog::read_receipt(std::string_view(written).substr(0, written.size() - 1));
      MIRQ_FUZZ_CHECK(again.receipt.has_value() && *again.receipt == *r.receipt);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }

  // The bytes as the current file, repaired at start, then one receipt more.
  const std::filesystem::path data_dir = mirq::fuzz::fresh_folder("data");
  std::filesystem::create_directories(data_dir / "audit");
  const std::filesystem::path file = data_dir / "audit" / "audit.jsonl";
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  {
    auditlog::Block block(
        data_dir.string(),
        {auditlog::kRotateAt, [] { return std::int64_t{1'700'000'000}; }, [](std::string_view) {}});
    mirq::audit::Receipt r;
    r.event = "PreToolUse";
    r.tool = "Bash";
    r.summary = "fuzz";
    r.verdict = "allow";
    r.tier = "low";
    auditlog::append_receipt(block, r);
    const auditlog::VerifyResult verified = auditlog::verify_chain(block);
    MIRQ_FUZZ_CHECK(verified.ok == verified.error.empty());
  }
  const std::string after = read_file(file);
  MIRQ_FUZZ_CHECK(!after.empty() && after.back() == '\n');
  const std::size_t last = after.rfind('\n', after.size() - 2);
  const std::size_t kept = last == std::string::npos ? 0 : last + 1;
  const std::string_view before = std::string_view(after).substr(0, kept);
  const std::string_view added = std::string_view(after).substr(kept, after.size() - kept - 1);

  const std::optional<mirq::audit::Receipt> sealed = auditlog::parse_receipt_line(added);
  MIRQ_FUZZ_CHECK(sealed.has_value());
  MIRQ_FUZZ_CHECK(sealed->summary == "fuzz" && mirq::audit::verify_receipt_hash(*sealed));

  // What stands before the new receipt is the old file, or the old file with a newline, or the
  // old file without its last line (which, when it read, was moved aside).
  const std::size_t torn = bytes.rfind('\n');
  const std::string_view whole_lines =
      bytes.substr(0, torn == std::string_view::npos ? 0 : torn + 1);
  const bool unchanged = before == bytes;
  const bool newline_added =
      before.size() == bytes.size() + 1 && before.substr(0, size) == bytes && before.back() == '\n';
  const bool cut = before == whole_lines;
  MIRQ_FUZZ_CHECK(unchanged || newline_added || cut);
  if (cut && !unchanged) {
    const std::string_view line = bytes.substr(whole_lines.size());
    if (auditlog::parse_receipt_line(line)) {
      bool moved = false;
      for (const auto& entry : std::filesystem::directory_iterator(data_dir / "audit")) {
        moved = moved || (entry.path().filename().string().starts_with("audit.jsonl.damaged-") &&
                          read_file(entry.path()) == line);
      }
      MIRQ_FUZZ_CHECK(moved);
    }
  }
  return 0;
}
