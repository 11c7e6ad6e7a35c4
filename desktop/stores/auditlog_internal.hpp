// What the audit log's own files share: today's counts read from the files' text without building
// a receipt for each line. The file count runs on the calling thread and a few short-lived
// workers of its own, which take no lock and share only the open descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/audit.hpp"
#include "desktop/stores/activity.hpp"

namespace mirq::stores::auditlog {

// A line as a receipt, read once its bytes are made valid UTF-8 (as every reader at start does).
std::optional<mirq::audit::Receipt> parse_lossy_line(std::string_view line);

// Today's counts over the text of an audit file, split at "\n": what reading every line with
// read_receipt (its bytes made valid UTF-8 first) and counting the receipts from `midnight` on
// gives. A line in the form receipt_line writes is read in place, field by field; any other line
// is read whole.
stores::activity::TodayCounts count_lines(std::string_view text, std::int64_t midnight);

struct FileCount {
  bool ok = false;
  bool missing = false;
  stores::activity::TodayCounts today;
  std::string error;  // the system's text when not ok
};
// count_lines over the regular file at `path` (a link is not followed), read in pieces.
FileCount count_file(const std::string& path, std::int64_t midnight);

}  // namespace mirq::stores::auditlog
