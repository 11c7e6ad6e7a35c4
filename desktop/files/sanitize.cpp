/*
 * Turns one dropped file into a masked Markdown copy in a private inbox folder and reports what
 * was masked. sanitize_file_task drives the path: read_dropped_file checks the file and picks its
 * kind from the name alone. Text files then go through decode_text_file, and PDFs go through
 * extract_pdf_text and pdf_pages_to_markdown. An optional model deep scan comes next, then masking
 * of text and name under the vault mutex, and a placeholder count. document_body and a header
 * build the copy, which ensure_inbox and write_in_inbox put in place. report_json renders the
 * resulting SanitizeReport. Shared state is the engine's vault and its mutex, the program's cancel
 * flag polled between stages, and a process-wide counter for temporary names.
 */
#include "desktop/files/sanitize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <utility>

#include <poppler.h>
#include <boost/json/array.hpp>

#include "core/placeholder.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/model/localai.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/folders.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace mirq::files::sanitize {
namespace json = boost::json;
using mirq::platform::errno_text;
using mirq::text::format;

namespace {

// kind_of tries these lists in order (Markdown, text, code) against the lowercased extension
// without its dot.
constexpr std::string_view MARKDOWN_EXTENSIONS[] = {"md", "markdown"};
constexpr std::string_view TEXT_EXTENSIONS[] = {"txt",   "log",    "csv",  "tsv",        "json",
                                                "jsonl", "ndjson", "yaml", "yml",        "toml",
                                                "ini",   "cfg",    "conf", "properties", "env"};
constexpr std::string_view CODE_EXTENSIONS[] = {
    "rs",   "py",  "js",   "jsx",   "ts",   "tsx",  "mjs", "cjs",  "go",
    "java", "kt",  "kts",  "swift", "c",    "h",    "cpp", "cc",   "hpp",
    "cs",   "rb",  "php",  "sh",    "bash", "zsh",  "ps1", "psm1", "bat",
    "cmd",  "sql", "html", "htm",   "css",  "scss", "xml", "vue",  "svelte",
    "lua",  "r",   "dart", "scala", "pl",   "ex",   "exs", "tf",   "gradle"};
// Whole lowercase names, accepted as text only when the name has no extension at all.
constexpr std::string_view TEXT_FILE_NAMES[] = {"dockerfile", "makefile", "readme", "license",
                                                "procfile"};
// The counts pin the list sizes, so adding or removing an entry must also change the asserted
// number.
static_assert(std::size(TEXT_EXTENSIONS) == 15);
static_assert(std::size(CODE_EXTENSIONS) == 45);

// User-facing messages follow; each "{}" is filled in order by format.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::string_view kFolder = "That is a folder. Drop a single file.";
constexpr std::string_view kNotRegular = "{} is not a regular file. Drop a single file.";
constexpr std::string_view kUnsupported =
    "Mirq can't read {} yet. It handles text, Markdown, JSON/CSV/YAML/TOML/INI/.env files, source "
    "code and PDF.";
constexpr std::string_view kPasswordProtected =
    "This PDF is password-protected. Remove the password and try again.";
constexpr std::string_view kCannotParse =
    "Mirq couldn't read this PDF: it uses something the reader can't parse.";
constexpr std::string_view kNotUtf8 =
    "The file is not valid UTF-8; unreadable bytes were replaced.";
constexpr std::string_view kNoTextLayer = "No text layer found (scanned PDF?)";
constexpr std::string_view kTooManyPages =
    "This PDF has {} pages; Mirq reads PDFs of up to {} pages.";
constexpr std::string_view kTooMuchText =
    "This PDF holds more than {} MB of text; Mirq stopped reading it.";

// Rounds up to whole MiB. For example, 26214401 bytes gives (26214401 + 1048575) / 1048576 = 26.
std::uint64_t ceil_mib(std::uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

// lang is the extension for most files, "env" for dotenv names and "txt" for bare names;
// document_body uses it as the code fence tag.
struct Kind {
  DocumentKind kind;
  std::string lang;
};

// By the name alone, never the content; the error names what is refused.
Result<Kind> kind_of(std::string_view name) {
  // Example: ".env.local" is text/env through the prefix test, and "Report.PDF" lowercases to
  // "report.pdf" with ext "pdf".
  const std::string lower = mirq::unicode::to_lower(name);
  if (lower == ".env" || lower.starts_with(".env.")) return Kind{DocumentKind::text, "env"};
  const std::size_t dot = lower.rfind('.');
  // A dot at index 0 counts as no extension, so ".bashrc" is judged by its whole name and is
  // refused as having no extension.
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : lower.substr(dot + 1);
  if (ext == "pdf") return Kind{DocumentKind::pdf, ext};
  if (mirq::text::in_list(ext, MARKDOWN_EXTENSIONS)) return Kind{DocumentKind::markdown, ext};
  if (mirq::text::in_list(ext, TEXT_EXTENSIONS)) return Kind{DocumentKind::text, ext};
  if (mirq::text::in_list(ext, CODE_EXTENSIONS)) return Kind{DocumentKind::code, ext};
  // An unknown extension is refused before the bare-name list is tried, so "readme.xyz" fails.
  if (!ext.empty()) return Failed{format(kUnsupported, {"." + ext + " files"})};
  if (mirq::text::in_list(lower, TEXT_FILE_NAMES)) return Kind{DocumentKind::text, "txt"};
  return Failed{format(kUnsupported, {"files without an extension"})};
}

// Decodes UTF-16 units of the chosen byte order into UTF-8 appended to out. A trailing odd byte is
// never read, since units is size / 2.
void append_utf16(std::string& out, std::string_view bytes, bool big_endian, bool& lossy) {
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return static_cast<char32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  // Rough size guess only; the output grows as needed.
  out.reserve(units * 3 / 2);
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    // A high surrogate joins the next unit only if that unit is a low surrogate. Any other
    // surrogate becomes U+FFFD and marks the text lossy.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = mirq::utf8::kReplacement;
      lossy = true;
    }
    mirq::utf8::encode(out, c);
  }
}

// Strips trailing Unicode white space by decoding code points backward, so multi-byte spaces go
// and no UTF-8 sequence is cut.
std::string trim_end_unicode(std::string_view s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    std::size_t pos = rest.size();
    const char32_t c = mirq::utf8::decode_before(rest, pos);
    if (!mirq::unicode::is_white_space(c)) break;
    rest = rest.substr(0, pos);
  }
  return std::string(rest);
}

// Worker count is pages / 16, capped by hardware threads and by 4, and at least 1. So 50 pages
// give 3 workers, 10 pages give 1, and a hardware count of 0 also gives 1.
constexpr int kPagesPerWorker = 16;
constexpr int kMaxPdfWorkers = 4;

// What the workers of one PDF share: the text taken so far and why they stop early.
struct PageReading {
  enum class Stop { no, too_much_text, cancelled };
  // Held by reference, so the bounds must outlive every worker reading with it.
  const PdfBounds& bounds;
  std::atomic<std::uint64_t> text_bytes{0};
  std::atomic<Stop> stop{Stop::no};

  // The shared reason is checked first, then the outside cancel flag. A seen cancel is recorded so
  // the final switch in extract_pdf_text reports it.
  bool stopped() {
    if (stop.load() != Stop::no) return true;
    if (bounds.cancel == nullptr || !bounds.cancel->load()) return false;
    stop_for(Stop::cancelled);
    return true;
  }
  // False once the text passed the bound: pages that share one content stream can make a small
  // file expand far beyond what the job may hold.
  bool take(std::size_t bytes) {
    // Bytes are counted even when refused. With a bound of 10 and 8 taken, a 5-byte page gives 13
    // and stops the reading, and that page is not kept.
    if (text_bytes.fetch_add(bytes) + bytes <= bounds.max_text_bytes) return true;
    stop_for(Stop::too_much_text);
    return false;
  }
  // The first reason stands.
  void stop_for(Stop why) {
    // The swap only succeeds from no, so a later cancel cannot replace too_much_text.
    Stop none = Stop::no;
    stop.compare_exchange_strong(none, why);
  }
};

// The text of every `step`-th page from `first` on, until the reading stops.
void read_pages(PopplerDocument* doc, std::vector<std::string>& pages, int first, int step,
                PageReading& reading) {
  // Each caller takes indices first, first + step, and so on; with 3 workers, worker 1 reads 1, 4,
  // 7. No two threads write the same slot, since the vector is sized beforehand.
  for (std::size_t i = static_cast<std::size_t>(first); i < pages.size();
       i += static_cast<std::size_t>(step)) {
    if (reading.stopped()) return;
    PopplerPage* page = poppler_document_get_page(doc, static_cast<int>(i));
    // Pages that fail to load or yield no text stay empty strings.
    if (page == nullptr) continue;
    char* text = poppler_page_get_text(page);
    // The page is released at once; the text is a separate allocation, freed with g_free after
    // copying.
    g_object_unref(page);
    if (text == nullptr) continue;
    const bool kept = reading.take(std::strlen(text));
    if (kept) pages[i] = text;
    g_free(text);
    // A refused page ends this worker; the others see the stop reason on their next check.
    if (!kept) return;
  }
}

// Together with the pid, this keeps temporary names distinct across threads of this process and
// across processes.
std::atomic<std::uint64_t> temp_counter{0};

// Replaces inbox/name through a temporary file beside it. The temporary name stays short, so a
// copy's name of NAME_MAX bytes still works; the inbox is never entered through a link. The
// error text on failure, with no temporary file left.
std::optional<std::string> write_in_inbox(const std::string& inbox, const std::string& name,
                                          std::string_view bytes) {
  // O_NOFOLLOW refuses an inbox whose last component is a link, and O_DIRECTORY refuses a
  // non-directory. The write then goes relative to this descriptor.
  const mirq::platform::Fd dir(
      ::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno_text(errno);
  // Example: pid 4121 and counter 0 give ".mirq-4121-0.tmp".
  const std::string temp = ".mirq-" + std::to_string(::getpid()) + "-" +
                           std::to_string(temp_counter.fetch_add(1)) + ".tmp";
  // The copy is created owner-only (0600); the error object's text is returned as is.
  if (auto error = mirq::platform::replace_file_at(dir.get(), name, bytes,
                                                   {.mode = 0600, .temp_name = temp})) {
    return error->text();
  }
  return std::nullopt;
}

// Per key: its placeholders in `counted` less those in `discounted` (what the masking wrote).
std::unordered_map<std::string, std::int64_t> placeholder_balance(
    std::initializer_list<std::string_view> counted,
    std::initializer_list<std::string_view> discounted) {
  // A key can go negative if the original held more copies of a placeholder than the output. The
  // caller then reports 1.
  std::unordered_map<std::string, std::int64_t> out;
  for (std::string_view t : counted) {
    for (mirq::placeholder::PlaceholderSpan& span : mirq::mask::placeholder_spans(t)) {
      // Example: the original holds {{X}} once and the masked text three times, giving a balance
      // of 2.
      ++out[std::move(span.key)];
    }
  }
  for (std::string_view t : discounted) {
    for (mirq::placeholder::PlaceholderSpan& span : mirq::mask::placeholder_spans(t)) {
      --out[std::move(span.key)];
    }
  }
  return out;
}

// "YYYY-MM-DD" of the local day.
std::string local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm instead of a shared buffer.
  localtime_r(&now, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string first_chars(std::string_view s, std::size_t n) {
  // Cuts after n code points rather than n bytes, so no UTF-8 sequence is split.
  return std::string(s.substr(0, mirq::utf8::advance_chars(s, n)));
}

}  // namespace

// Empty when no data folder is known; sanitize_file_task reports that only when it comes to write.
std::optional<std::string> inbox_dir() {
  std::optional<std::string> data = stores::folders::data_dir();
  if (!data) return std::nullopt;
  return *data + "/inbox";
}

std::optional<std::string> ensure_inbox(const std::string& inbox) {
  const std::size_t slash = inbox.rfind('/');
  // errno is cleared so a failed parent creation that set no errno is reported as ENOTDIR.
  errno = 0;
  if (slash != std::string::npos && slash > 0 &&
      !stores::folders::make_private_dirs(inbox.substr(0, slash))) {
    return errno != 0 ? errno_text(errno) : errno_text(ENOTDIR);
  }
  // Created owner-only (0700); an existing entry falls through to the checks below.
  if (::mkdir(inbox.c_str(), 0700) == 0) return std::nullopt;
  const int err = errno;
  struct stat st {};
  // A link in its place would send the copies elsewhere.
  if (err == EEXIST && ::lstat(inbox.c_str(), &st) == 0) {
    // lstat, not stat, so a link pointing at a directory is refused (ELOOP), and any other
    // non-directory gives ENOTDIR.
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return errno_text(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
  }
  return errno_text(err);
}

// Trailing slashes go but a lone "/" stays. For example, "/a/b/" gives "b", while "/" or "x/.."
// gives "file". Non-UTF-8 bytes are replaced.
std::string display_name(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return "file";
  return mirq::utf8::lossy(last);
}

// The suffix keeps its dot, and a leading-dot name has none. For example, "a.tar.gz" gives
// ("a.tar", ".gz").
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

Result<DecodedText> decode_text_file(std::string_view bytes) {
  DecodedText out;
  // The BOM check comes before the NUL probe, since UTF-16 text is full of zero bytes and would
  // otherwise look binary.
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
    const bool big_endian = bytes[0] == '\xFE';
    const std::string_view body = bytes.substr(2);
    // An odd body length is lossy because append_utf16 drops the last byte.
    out.lossy = body.size() % 2 != 0;
    append_utf16(out.text, body, big_endian, out.lossy);
    return out;
  }
  // Only the first kNulProbeBytes are searched for a NUL.
  if (bytes.substr(0, std::min(bytes.size(), kNulProbeBytes)).find('\0') !=
      std::string_view::npos) {
    return Failed{"That file looks binary, not text."};
  }
  // The UTF-8 BOM is dropped before validation so it never reaches the copy.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (mirq::utf8::is_valid(bytes)) {
    out.text = std::string(bytes);
  } else {
    out.text = mirq::utf8::lossy(bytes);
    out.lossy = true;
  }
  return out;
}

Result<std::vector<std::string>> extract_pdf_text(std::string_view bytes, const PdfBounds& bounds) {
  // The GBytes wraps the caller's buffer without copying, so every return below unrefs it before
  // bytes can go away.
  GBytes* data = g_bytes_new_static(bytes.data(), bytes.size());
  GError* error = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(data, nullptr, &error);
  if (doc == nullptr) {
    g_bytes_unref(data);
    const int code = error != nullptr ? error->code : POPPLER_ERROR_INVALID;
    const std::string detail = error != nullptr && error->message != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    std::string text;
    // Encrypted files get the password message. Open, damaged and catalog errors keep poppler's
    // detail, and any other code gets the generic message.
    switch (code) {
      case POPPLER_ERROR_ENCRYPTED: return Failed{std::string(kPasswordProtected)};
      case POPPLER_ERROR_OPEN_FILE: text = "IO error: " + detail; break;
      case POPPLER_ERROR_DAMAGED:
      case POPPLER_ERROR_BAD_CATALOG: text = "PDF error: " + detail; break;
      default: return Failed{std::string(kCannotParse)};
    }
    const std::string lower = mirq::unicode::to_lower(text);
    // Details that mention encryption or a password are also reported as password protection.
    if (mirq::text::contains(lower, "encrypt") || mirq::text::contains(lower, "password")) {
      return Failed{std::string(kPasswordProtected)};
    }
    return Failed{"Mirq couldn't read this PDF: " + text};
  }
  // A negative page count is treated as 0, giving an empty vector.
  const int n = std::max(poppler_document_get_n_pages(doc), 0);
  if (static_cast<std::uint64_t>(n) > bounds.max_pages) {
    g_object_unref(doc);
    g_bytes_unref(data);
    return Failed{format(kTooManyPages, {std::to_string(n), std::to_string(bounds.max_pages)})};
  }
  std::vector<std::string> pages(static_cast<std::size_t>(n));
  PageReading reading{bounds};
  // Laying out a dense page takes milliseconds, so a long document is read by a few workers,
  // each over a document of its own (one document is not shared between threads).
  const int workers = std::clamp(
      std::min(n / kPagesPerWorker, static_cast<int>(std::thread::hardware_concurrency())), 1,
      kMaxPdfWorkers);
  // char rather than vector<bool>: each thread writes its own byte, while packed bits would share
  // storage between neighbours.
  std::vector<char> done(static_cast<std::size_t>(workers), 0);
  std::vector<std::thread> threads;
  for (int w = 1; w < workers; ++w) {
    // Workers share the GBytes and open their own document from it; an open failure is silent and
    // handled after the join.
    threads.emplace_back([&pages, &done, &reading, data, w, workers] {
      PopplerDocument* own = poppler_document_new_from_bytes(data, nullptr, nullptr);
      if (own == nullptr) return;
      read_pages(own, pages, w, workers, reading);
      g_object_unref(own);
      done[static_cast<std::size_t>(w)] = 1;
    });
  }
  // This thread is worker 0, on the document opened above.
  read_pages(doc, pages, 0, workers, reading);
  // Joined before the done flags are read and before data is unreffed, since workers use both.
  for (std::thread& t : threads) t.join();
  // A worker that could not open its own document leaves its pages to this one.
  for (int w = 1; w < workers; ++w) {
    // Example: with 3 workers, if worker 2 could not open, this thread reads pages 2, 5, 8 after
    // the join.
    if (done[static_cast<std::size_t>(w)] == 0) read_pages(doc, pages, w, workers, reading);
  }
  g_object_unref(doc);
  g_bytes_unref(data);
  // Any stop reason throws away the pages read so far.
  switch (reading.stop.load()) {
    case PageReading::Stop::no: return pages;
    case PageReading::Stop::too_much_text:
      return Failed{format(kTooMuchText, {std::to_string(ceil_mib(bounds.max_text_bytes))})};
    case PageReading::Stop::cancelled: return Failed{std::string(kCancelledError)};
  }
  return Failed{std::string(kCancelledError)};
}

// Each page gets a "## Page N" heading. CR and CRLF become LF, and line ends are trimmed.
// Blank-line runs collapse to one blank line, and blank lines before the first text are dropped.
// For example, "a\r\n\r\n\r\nb  " becomes "a\n\nb".
std::string pdf_pages_to_markdown(const std::vector<std::string>& pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out += "## Page " + std::to_string(i + 1) + "\n\n";
    std::string cleaned;
    bool gap = false;
    std::string_view rest = pages[i];
    std::string unified;
    if (rest.find('\r') != std::string_view::npos) {
      unified.reserve(rest.size());
      for (std::size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] == '\r') {
          unified += '\n';
          // A CR directly followed by LF counts as one line break.
          if (k + 1 < rest.size() && rest[k + 1] == '\n') ++k;
        } else {
          unified += rest[k];
        }
      }
      rest = unified;
    }
    while (true) {
      const std::size_t lf = rest.find('\n');
      const std::string line = trim_end_unicode(rest.substr(0, lf));
      if (line.empty()) {
        // gap is only set after kept text, so leading blank lines never produce a break.
        gap = !cleaned.empty();
      } else {
        if (!cleaned.empty()) cleaned += gap ? "\n\n" : "\n";
        gap = false;
        cleaned += line;
      }
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    out += cleaned.empty() ? "(no text on this page)" : cleaned;
    out += "\n\n";
  }
  // Removes the last page's "\n\n" so the result ends in exactly one newline.
  out = trim_end_unicode(out);
  out += '\n';
  return out;
}

Result<DroppedFile> read_dropped_file(const std::string& path, const std::atomic<bool>* cancel) {
  struct stat st {};
  // The path is stat'ed first so folders, special files, unknown kinds and oversized files are
  // refused without opening anything.
  if (::stat(path.c_str(), &st) != 0)
    return Failed{"Can't open " + path + ": " + errno_text(errno)};
  if (S_ISDIR(st.st_mode)) return Failed{std::string(kFolder)};
  DroppedFile out;
  out.name = display_name(path);
  if (!S_ISREG(st.st_mode)) return Failed{format(kNotRegular, {out.name})};
  // The kind comes from the name before any bytes are read, so an unsupported file is never read.
  Result<Kind> kind = kind_of(out.name);
  if (!kind) return Failed{std::move(kind.error)};
  out.kind = kind.value->kind;
  out.lang = std::move(kind.value->lang);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxDroppedFileBytes) {
    return Failed{format("{} is {} MB; Mirq reads files up to {} MB.",
                         {out.name, std::to_string(ceil_mib(size)), "25"})};
  }

  // Non-blocking, and judged on the open descriptor: a FIFO or device never stalls the job.
  const mirq::platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Failed{"Can't open " + path + ": " + errno_text(errno)};
  // Checked again on the descriptor, since the path may name something else by the time it is
  // opened.
  if (::fstat(fd.get(), &st) != 0) return Failed{"Can't open " + path + ": " + errno_text(errno)};
  if (S_ISDIR(st.st_mode)) return Failed{std::string(kFolder)};
  if (!S_ISREG(st.st_mode)) return Failed{format(kNotRegular, {out.name})};
  mirq::platform::ReadResult read =
      mirq::platform::read_all(fd.get(), kMaxDroppedFileBytes, mirq::platform::kNoDeadline);
  if (read.status == mirq::platform::IoStatus::too_long) {
    return Failed{"The file is larger than 25 MB."};
  }
  if (read.status != mirq::platform::IoStatus::ok) {
    return Failed{"Can't read " + path + ": " + errno_text(read.error)};
  }

  if (out.kind == DocumentKind::pdf) {
    // Only the cancel flag is set here; the other bounds keep their defaults.
    Result<std::vector<std::string>> pages = extract_pdf_text(read.data, {.cancel = cancel});
    if (!pages) return Failed{std::move(pages.error)};
    const bool any_text = std::any_of(pages.value->begin(), pages.value->end(), [](const auto& p) {
      return !mirq::unicode::trim_white_space(p).empty();
    });
    // A PDF with no text is still returned, with every page shown as having no text and a warning.
    if (!any_text) out.warnings.emplace_back(kNoTextLayer);
    out.text = pdf_pages_to_markdown(*pages.value);
    // pages is set only for PDFs; other kinds leave it empty, and report_json writes null.
    out.pages = static_cast<std::uint32_t>(pages.value->size());
    return out;
  }
  Result<DecodedText> decoded = decode_text_file(read.data);
  if (!decoded) return Failed{std::move(decoded.error)};
  if (decoded.value->lossy) out.warnings.emplace_back(kNotUtf8);
  out.text = std::move(decoded.value->text);
  return out;
}

// Reads with no cancel flag and keeps only name, kind, text and warnings; lang and page count are
// not carried.
model::chat::DroppedRead read_for_chat(const std::string& path) {
  model::chat::DroppedRead out;
  Result<DroppedFile> read = read_dropped_file(path);
  if (!read) {
    out.error = std::move(read.error);
    return out;
  }
  out.document =
      model::chat::DroppedDocument{std::move(read.value->name), read.value->kind,
                                   std::move(read.value->text), std::move(read.value->warnings)};
  return out;
}

// Both limits apply. The stem is first cut to kOutputStemMaxChars code points, then to
// kOutputStemMaxBytes at a UTF-8 boundary.
std::string output_stem(std::string_view masked_stem) {
  std::string_view s =
      masked_stem.substr(0, mirq::utf8::advance_chars(masked_stem, kOutputStemMaxChars));
  if (s.size() > kOutputStemMaxBytes)
    s = s.substr(0, mirq::utf8::floor_boundary(s, kOutputStemMaxBytes));
  return std::string(s);
}

std::string document_body(DocumentKind kind, std::string_view lang, std::string_view masked) {
  // Markdown, PDF text and plain .txt go in as they are; everything else is fenced.
  if (kind == DocumentKind::markdown || kind == DocumentKind::pdf || lang == "txt") {
    return std::string(masked);
  }
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : masked) {
    // The fence is one backtick longer than the longest backtick run in the text, and at least 3.
    // For example, a run of 4 gives a 5-backtick fence, so the content cannot close it.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(longest + 1, 3), '`');
  std::string out;
  out.reserve(masked.size() + 2 * fence.size() + lang.size() + 3);
  out += fence;
  out += lang;
  out += '\n';
  out += masked;
  // The closing fence always starts its own line.
  if (!masked.ends_with('\n')) out += '\n';
  out += fence;
  out += '\n';
  return out;
}

Result<SanitizeReport> sanitize_file_task(const engine::AppHandle& app, const std::string& path) {
  const std::shared_ptr<engine::Engine> engine = app.engine();
  if (!engine) return Failed{engine::state_error("sanitize_file", "mirq_lib::engine::Engine")};
  // Resolved now but checked only after masking, just before writing.
  const std::optional<std::string> inbox = inbox_dir();
  // The program's stop: a long document ends now instead of holding up the pools' join.
  const std::atomic<bool>* cancel = engine->local_ai->stopping.get();
  Result<DroppedFile> read = read_dropped_file(path, cancel);
  if (!read) return Failed{std::move(read.error)};
  DroppedFile& file = *read.value;

  SanitizeReport report;
  report.name = file.name;
  report.inputPath = path;
  report.kind = file.kind;
  report.pages = file.pages;
  report.warnings = std::move(file.warnings);

  // The model's finds enter the vault first, so the masking below replaces them too. The scan
  // blocks on the model like the blocking job it runs in may.
  const mirq::LocalAiConfig local = engine->policy()->localAi;
  // The scan runs only when local AI and document deep scan are both enabled. Its note becomes
  // both a warning and the summary's error.
  if (local.enabled && local.deepScanDocuments) {
    const model::localai::DeepScanReport scan =
        model::localai::deep_scan_blocking(*engine, file.name + "\n" + file.text);
    DeepScanSummary summary;
    summary.items = scan.report.keys.size();
    summary.newItems = scan.report.new_keys.size();
    summary.model = std::string(mirq::unicode::trim_white_space(local.model));
    summary.ms = scan.report.ms;
    summary.error = scan.note;
    if (scan.note) report.warnings.push_back(*scan.note);
    report.aiDeepScan = std::move(summary);
  }

  if (cancel->load()) return Failed{std::string(kCancelledError)};
  const engine::DetectorPtr detector = engine->detectors();
  const mirq::mask::MaskContext ctx{"file", stores::activity::now_secs()};
  const auto [stem, suffix] = split_name(file.name);
  mirq::mask::MaskResult text;
  std::string masked_stem;
  {
    // Text and stem are masked in one hold of the lock, so no other writer changes the vault
    // between the two. The name's counts are merged into the text's summary.
    std::lock_guard lock(engine->vault->mutex);
    text = mirq::mask::redact_text(*detector, engine->vault->vault, file.text, ctx);
    mirq::mask::MaskResult name =
        mirq::mask::redact_text(*detector, engine->vault->vault, stem, ctx);
    masked_stem = std::move(name.text);
    mirq::mask::merge_summary(text, std::move(name));
  }
  const std::string masked_name = masked_stem + std::string(suffix);
  report.summary = text;
  // The vault writer is flushed only when something was masked.
  if (text.count > 0) {
    engine->vault_writer->notify();
    engine->vault_writer->flush();
  }
  {
    // One pass over each text for all keys: key by key, a large document with thousands of
    // values would be read thousands of times.
    const std::unordered_map<std::string, std::int64_t> balance =
        placeholder_balance({text.text, masked_name}, {file.text, file.name});
    std::lock_guard lock(engine->vault->mutex);
    for (const std::string& key : text.keys) {
      const mirq::vault::Entry* e = mirq::vault::lookup_placeholder(engine->vault->vault, key);
      // Keys with no vault entry are left out of the findings.
      if (e == nullptr) continue;
      const auto it = balance.find(e->key);
      const std::int64_t n = it == balance.end() ? 0 : it->second;
      report.findings.push_back(
          {e->key, e->kind, e->label, n > 0 ? static_cast<std::uint64_t>(n) : 1});
    }
  }
  // The header shows the masked name, so a secret in the original name stays out of the copy.
  std::string document =
      "> Sanitized by Mirq · original: " + masked_name + " · " + local_date() + "\n";
  if (report.findings.empty()) {
    document += "> Nothing sensitive found.\n";
  } else {
    document += "> Masked: ";
    for (std::size_t i = 0; i < report.findings.size(); ++i) {
      const SanitizeFinding& f = report.findings[i];
      if (i > 0) document += ", ";
      document += f.label + " {{" + f.key + "}}";
      // The multiplier appears only for counts of 2 or more.
      if (f.count >= 2) document += " ×" + std::to_string(f.count);
    }
    document += ". Paste an answer back into Mirq to restore the values.\n";
  }
  document += '\n';
  document += document_body(file.kind, file.lang, text.text);

  if (cancel->load()) return Failed{std::string(kCancelledError)};
  // These failures come after masking, so the vault may already hold new entries.
  if (!inbox) return Failed{"Can't create the inbox: no data folder"};
  if (std::optional<std::string> error = ensure_inbox(*inbox)) {
    return Failed{"Can't create the inbox: " + *error};
  }
  // The masked stem: a secret in the file name stays out of the copy's name.
  const std::string output_name = output_stem(masked_stem) + ".mirq.md";
  report.outputPath = *inbox + "/" + output_name;
  // A dropped file whose own name the copy would take stays as it is.
  struct stat source {};
  struct stat target {};
  if (::stat(path.c_str(), &source) == 0 && ::lstat(report.outputPath.c_str(), &target) == 0 &&
      source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
    return Failed{"Can't write " + report.outputPath + ": " + errno_text(EEXIST)};
  }
  if (std::optional<std::string> error = write_in_inbox(*inbox, output_name, document)) {
    return Failed{"Can't write " + report.outputPath + ": " + *error};
  }
  // The preview is the whole document up to kPreviewMaxChars code points; past that it is cut and
  // ends with "…".
  report.preview = mirq::utf8::scalar_count(document) <= kPreviewMaxChars
                       ? std::move(document)
                       : first_chars(document, kPreviewMaxChars) + "…";
  return report;
}

// Optional fields (pages, aiDeepScan and its error) are written as null instead of being left out.
json::object report_json(const SanitizeReport& r) {
  json::object out;
  out["name"] = r.name;
  out["inputPath"] = r.inputPath;
  out["outputPath"] = r.outputPath;
  out["kind"] = document_kind_name(r.kind);
  if (r.pages) {
    out["pages"] = *r.pages;
  } else {
    out["pages"] = nullptr;
  }
  json::array findings;
  findings.reserve(r.findings.size());
  for (const SanitizeFinding& f : r.findings) {
    findings.push_back(
        json::object{{"key", f.key}, {"kind", f.kind}, {"label", f.label}, {"count", f.count}});
  }
  out["findings"] = std::move(findings);
  out["preview"] = r.preview;
  json::array warnings;
  for (const std::string& w : r.warnings) warnings.emplace_back(w);
  out["warnings"] = std::move(warnings);
  if (r.aiDeepScan) {
    json::object scan;
    scan["items"] = r.aiDeepScan->items;
    scan["newItems"] = r.aiDeepScan->newItems;
    scan["model"] = r.aiDeepScan->model;
    scan["ms"] = r.aiDeepScan->ms;
    if (r.aiDeepScan->error) {
      scan["error"] = *r.aiDeepScan->error;
    } else {
      scan["error"] = nullptr;
    }
    out["aiDeepScan"] = std::move(scan);
  } else {
    out["aiDeepScan"] = nullptr;
  }
  return out;
}

}  // namespace mirq::files::sanitize
