// Threads: sanitize_file_task runs as a blocking job, several at once; read_dropped_file also
// serves the chat's tasks. The engine's vault mutex is held twice per job, once to mask the text
// and the file name together and once for the findings' counts; never across the local-model
// scan, the vault save, the PDF reader or a file write.
//
// Dropped files: reading a text, code or PDF document by its name, and writing its masked copy
// "{}.mirq.md" into the data folder's inbox, which the island's file intake shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/mask.hpp"
#include "desktop/model/chat.hpp"

namespace mirq::engine {
class AppHandle;
}

namespace mirq::files::sanitize {

// The chat reads dropped files with the same reader, so both speak of one kind.
using DocumentKind = model::chat::DocKind;
inline std::string_view document_kind_name(DocumentKind k) { return model::chat::doc_kind_name(k); }

inline constexpr std::uint64_t kMaxDroppedFileBytes = 26214400;  // 25 MiB, "25 MB" in texts
inline constexpr std::size_t kNulProbeBytes = 8000;
inline constexpr std::size_t kOutputStemMaxChars = 100;
// NAME_MAX less ".mirq.md".
inline constexpr std::size_t kOutputStemMaxBytes = 247;
inline constexpr std::size_t kPreviewMaxChars = 1500;
// What one PDF may give. Its text is held, masked and written like a text file's, so it gets a
// text file's limit; real PDFs carry far less text than their size. Pages share content streams,
// so a small file can hold many: ten thousand is 2.6 KB a page at the size limit.
inline constexpr std::uint64_t kMaxPdfTextBytes = kMaxDroppedFileBytes;
inline constexpr std::uint32_t kMaxPdfPages = 10000;

// A value or the sentence for the user that stands in its place.
template <class T>
using Result = model::chat::Result<T>;
using model::chat::Failed;

struct DroppedFile {
  DocumentKind kind = DocumentKind::text;
  std::string lang;  // the code fence's tag
  std::string name;  // the display name, lossy UTF-8
  std::string text;
  std::vector<std::string> warnings;
  std::optional<std::uint32_t> pages;  // PDFs only
};

struct DecodedText {
  std::string text;
  bool lossy = false;
};

struct SanitizeFinding {
  std::string key;
  std::string kind;
  std::string label;
  std::uint64_t count = 1;
};

struct DeepScanSummary {
  std::uint64_t items = 0;
  std::uint64_t newItems = 0;
  std::string model;
  std::uint64_t ms = 0;
  std::optional<std::string> error;
};

struct SanitizeReport {
  std::string name;
  std::string inputPath;
  std::string outputPath;
  DocumentKind kind = DocumentKind::text;
  std::optional<std::uint32_t> pages;
  std::vector<SanitizeFinding> findings;
  std::string preview;
  std::vector<std::string> warnings;
  std::optional<DeepScanSummary> aiDeepScan;
  mirq::mask::MaskSummary summary;  // for the masking event, never sent to the page
};

// The data folder's "inbox"; none without a data folder. Creates nothing.
std::optional<std::string> inbox_dir();
// Makes the inbox (0700, parents as needed) unless it is there as a real folder; the system's
// error text when it cannot be made or something else holds its name.
std::optional<std::string> ensure_inbox(const std::string& inbox);

// The last component of a path, lossy UTF-8; "file" when there is none.
std::string display_name(std::string_view path);
// A name split at its last dot unless that dot starts the name: the stem and the suffix with
// its dot ("" when none).
std::pair<std::string_view, std::string_view> split_name(std::string_view name);

struct PdfBounds {
  std::uint64_t max_text_bytes = kMaxPdfTextBytes;
  std::uint32_t max_pages = kMaxPdfPages;
  // Raised by another thread: the reading stops before the next page.
  const std::atomic<bool>* cancel = nullptr;
};

// The job's error when `cancel` was raised while it ran.
inline constexpr std::string_view kCancelledError = "The scan stopped unexpectedly: cancelled";

Result<DroppedFile> read_dropped_file(const std::string& path,
                                      const std::atomic<bool>* cancel = nullptr);
// The same read in the chat's terms.
model::chat::DroppedRead read_for_chat(const std::string& path);

Result<DecodedText> decode_text_file(std::string_view bytes);
// The page texts; an error, with nothing kept, once a bound is passed or `cancel` is raised.
Result<std::vector<std::string>> extract_pdf_text(std::string_view bytes,
                                                  const PdfBounds& bounds = {});
std::string pdf_pages_to_markdown(const std::vector<std::string>& pages);

// The stem of the copy's name: cut to 100 characters and to 247 bytes at a character's edge.
std::string output_stem(std::string_view masked_stem);
// The masked text fenced for its kind and tag, or as it is for Markdown, PDFs and "txt".
std::string document_body(DocumentKind kind, std::string_view lang, std::string_view masked);

// The blocking job: read, scan with the local model when the policy asks, mask, write the copy.
// The program's stop (the engine's local-model `stopping`) cancels it between steps and pages.
Result<SanitizeReport> sanitize_file_task(const engine::AppHandle& app, const std::string& path);

// The answer of sanitize_file, keys in their fixed order.
boost::json::object report_json(const SanitizeReport& r);

}  // namespace mirq::files::sanitize
