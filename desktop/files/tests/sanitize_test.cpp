#include "desktop/files/sanitize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json_text/utf8.hpp"
#include "desktop/testing/local_model_fixture.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::files::sanitize {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string kApiKey =
    "sk-ant-api03-Q7xT2mVb9KpL4wZr8NcY1sDf6HgJ3aE5uI0oPqRtWyXzBnMlKjHgFdSaQwErTyUiOpAsDfGhJkLzXcVb-"
    "Z9yX8wVu";
const std::string kGithubToken = "ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3z0A");

std::string unsupported(const std::string& what) {
  return "Mirq can't read " + what +
         " yet. It handles text, Markdown, JSON/CSV/YAML/TOML/INI/.env files, source code and PDF.";
}

// The PDF of the pages' texts, written by the cairo helper.
void make_pdf(const std::string& path, const std::vector<std::string>& pages) {
  std::string input;
  for (std::size_t i = 0; i < pages.size(); ++i) input += (i > 0 ? "\f" : "") + pages[i];
  const std::string in = path + ".pages";
  write_file(in, input);
  const std::string cmd = std::string(MIRQ_MAKE_PDF) + " '" + path + "' < '" + in + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A PDF of `pages` pages that all draw one compressed content stream of `lines`.
void make_shared_pdf(const std::string& path, long pages, const std::string& lines) {
  const std::string in = path + ".lines";
  write_file(in, lines);
  const std::string cmd = std::string(MIRQ_MAKE_PDF) + " --shared " + std::to_string(pages) + " '" +
                          path + "' < '" + in + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// 350 lines of 100 characters: about 35 KB of text on each page.
std::string dense_lines() {
  std::string out;
  for (int l = 0; l < 350; ++l) {
    std::string line = "Line " + std::to_string(l) + " of the report";
    line.resize(100, '.');
    out += (l > 0 ? "\n" : "") + line;
  }
  return out;
}

class Files : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = dir.str(name);
    write_file(path, bytes);
    return path;
  }
  TempDir dir;
};

TEST_F(Files, KindAndFenceTagComeFromTheNameAlone) {
  struct Case {
    std::string name;
    std::optional<DocumentKind> kind;  // none: refused
    std::string lang_or_error;
  };
  const std::vector<Case> cases = {
      {"notes.TXT", DocumentKind::text, "txt"},
      {"data.JSON", DocumentKind::text, "json"},
      {".env", DocumentKind::text, "env"},
      {".env.local", DocumentKind::text, "env"},
      {".ENV.md", DocumentKind::text, "env"},
      {"Dockerfile", DocumentKind::text, "txt"},
      {"README", DocumentKind::text, "txt"},
      {"guide.Markdown", DocumentKind::markdown, "markdown"},
      {"main.rs", DocumentKind::code, "rs"},
      {"build.gradle", DocumentKind::code, "gradle"},
      {".envrc", std::nullopt, unsupported("files without an extension")},
      {"CHANGELOG", std::nullopt, unsupported("files without an extension")},
      {"archive.tar.gz", std::nullopt, unsupported(".gz files")},
      {"report.docx", std::nullopt, unsupported(".docx files")},
      {"sheet.xlsx", std::nullopt, unsupported(".xlsx files")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DroppedFile> r = read_dropped_file(put(c.name, "hello"));
    if (!c.kind) {
      EXPECT_EQ(r.error, c.lang_or_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value->kind, *c.kind);
    EXPECT_EQ(r.value->lang, c.lang_or_error);
    EXPECT_EQ(r.value->name, c.name);
    EXPECT_FALSE(r.value->pages);
  }
}

TEST_F(Files, WhatIsNotOneReadableFileIsRefused) {
  const std::string fifo = dir.str("pipe.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.str("gone.txt");
  fs::create_directory(dir.str("folder.txt"));
  const std::string dangling = dir.str("dangling.txt");
  fs::create_symlink(missing, dangling);
  EXPECT_EQ(read_dropped_file(fifo).error, "pipe.txt is not a regular file. Drop a single file.");
  EXPECT_EQ(read_dropped_file(missing).error,
            "Can't open " + missing + ": No such file or directory");
  EXPECT_EQ(read_dropped_file(dangling).error,
            "Can't open " + dangling + ": No such file or directory");
  EXPECT_EQ(read_dropped_file(dir.str("folder.txt")).error,
            "That is a folder. Drop a single file.");
  EXPECT_EQ(read_dropped_file("/dev/null").error,
            "null is not a regular file. Drop a single file.");
}

TEST_F(Files, SizeLimitIsTheMetadataAndTheBytesRead) {
  const std::string exact = dir.str("exact.txt");
  write_file(exact, std::string(kMaxDroppedFileBytes, 'a'));
  Result<DroppedFile> ok = read_dropped_file(exact);
  ASSERT_TRUE(ok) << ok.error;
  EXPECT_EQ(ok.value->text.size(), kMaxDroppedFileBytes);

  const std::string sparse = dir.str("big.txt");
  write_file(sparse, "");
  ASSERT_EQ(truncate(sparse.c_str(), kMaxDroppedFileBytes + 1), 0);
  EXPECT_EQ(read_dropped_file(sparse).error, "big.txt is 26 MB; Mirq reads files up to 25 MB.");
}

TEST(DecodeTextFile, MarksEncodingsAndReplacement) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // or the error
    bool lossy = false;
    bool error = false;
  };
  const std::string utf16le("\xFF\xFEh\0\xE9\0\x3D\xD8\x00\xDE", 10);  // h é 😀
  const std::vector<Case> cases = {
      {"utf-16 le", utf16le, "h\u00e9\U0001F600"},
      {"utf-16 be", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"utf-16 odd byte", std::string("\xFF\xFEh\0i", 5), "h", true},
      {"utf-16 lone surrogate", std::string("\xFF\xFE\x00\xD8h\0", 6), "\uFFFDh", true},
      {"utf-16 no mark", std::string("h\0i\0", 4), "That file looks binary, not text.", false,
       true},
      {"nul past the probe", std::string(8000, 'a') + std::string(1, '\0'),
       std::string(8000, 'a') + std::string(1, '\0')},
      {"utf-8 mark", "\xEF\xBB\xBFhi", "hi"},
      {"latin-1", "caf\xE9", "caf\uFFFD", true},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DecodedText> r = decode_text_file(c.bytes);
    if (c.error) {
      EXPECT_EQ(r.error, c.text);
      continue;
    }
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value->text, c.text);
    EXPECT_EQ(r.value->lossy, c.lossy);
  }
}

TEST(PdfPagesToMarkdown, CleansLinesAndNumbersPages) {
  EXPECT_EQ(pdf_pages_to_markdown({}), "\n");
  EXPECT_EQ(pdf_pages_to_markdown({"\n\nfirst  \r\nsecond\r\r\n\nthird\t\n\n", " \n", "x"}),
            "## Page 1\n\nfirst\nsecond\n\nthird\n\n## Page 2\n\n(no text on this page)\n\n"
            "## Page 3\n\nx\n");
}

TEST(DocumentBody, FencesByKindAndLongestBacktickRun) {
  EXPECT_EQ(document_body(DocumentKind::text, "txt", "plain"), "plain");
  EXPECT_EQ(document_body(DocumentKind::markdown, "md", "# T"), "# T");
  EXPECT_EQ(document_body(DocumentKind::text, "json", ""), "```json\n\n```\n");
  EXPECT_EQ(document_body(DocumentKind::code, "py", "x = 1\n"), "```py\nx = 1\n```\n");
  EXPECT_EQ(document_body(DocumentKind::code, "sh", "a `````b`` c"),
            "``````sh\na `````b`` c\n``````\n");
}

TEST(OutputStem, CutToCharactersThenBytesAtACharacterEdge) {
  EXPECT_EQ(output_stem(std::string(150, 'a')), std::string(100, 'a'));
  std::string cjk;
  for (int i = 0; i < 83; ++i) cjk += "\u6f22";  // 249 bytes
  EXPECT_EQ(output_stem(cjk).size(), 246u);
  EXPECT_EQ(display_name("/x/caf\xE9.txt"), "caf\uFFFD.txt");
  EXPECT_EQ(display_name("/"), "file");
  EXPECT_EQ(split_name("..md"), std::make_pair(std::string_view("."), std::string_view(".md")));
  EXPECT_EQ(split_name(".env"), std::make_pair(std::string_view(".env"), std::string_view()));
}

TEST_F(Files, PdfPagesTextOrTheReasonItCannotBeRead) {
  const std::string pdf = dir.str("two.pdf");
  make_pdf(pdf, {"Hello page one\nsecond line", "Page two text"});
  Result<DroppedFile> r = read_dropped_file(pdf);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value->kind, DocumentKind::pdf);
  EXPECT_EQ(r.value->pages, 2u);
  EXPECT_EQ(r.value->text,
            "## Page 1\n\nHello page one\nsecond line\n\n## Page 2\n\nPage two text\n");
  EXPECT_TRUE(r.value->warnings.empty());

  const std::string scan = dir.str("scan.pdf");
  make_pdf(scan, {"", ""});
  r = read_dropped_file(scan);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value->text,
            "## Page 1\n\n(no text on this page)\n\n## Page 2\n\n(no text on this page)\n");
  EXPECT_EQ(r.value->warnings, std::vector<std::string>{"No text layer found (scanned PDF?)"});

  const std::string locked = dir.str("locked.pdf");
  const std::string cmd = "qpdf --encrypt secret owner 256 -- '" + pdf + "' '" + locked + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_dropped_file(locked).error,
            "This PDF is password-protected. Remove the password and try again.");

  const std::string whole = read_file(pdf);
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"garbage.pdf", "this is not a PDF at all"},
                                                        {"empty.pdf", ""},
                                                        {"cut.pdf", whole.substr(0, 40)}}) {
    SCOPED_TRACE(name);
    const std::string error = read_dropped_file(put(name, bytes)).error;
    EXPECT_THAT(error, HasSubstr("Mirq couldn't read this PDF: "));
  }
}

TEST_F(Files, PdfPastItsBoundsGivesAnErrorAndNoPages) {
  const std::string dense = dir.str("dense.pdf");
  make_shared_pdf(dense, 30, dense_lines());  // about 1 MiB of text in 30 KB
  const std::string many = dir.str("many.pdf");
  make_shared_pdf(many, 21, "one line");
  const std::string text_error = "This PDF holds more than 1 MB of text; Mirq stopped reading it.";
  struct Case {
    std::string path;
    PdfBounds bounds;
    std::string error;  // empty: all pages read
  };
  const std::vector<Case> cases = {
      {dense, {.max_text_bytes = 1u << 20}, text_error},
      {dense, {.max_text_bytes = 2u << 20}, ""},
      {many, {.max_pages = 21}, ""},
      {many, {.max_pages = 20}, "This PDF has 21 pages; Mirq reads PDFs of up to 20 pages."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.bounds.max_text_bytes) + " " +
                 std::to_string(c.bounds.max_pages));
    Result<std::vector<std::string>> r = extract_pdf_text(read_file(c.path), c.bounds);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error;
      EXPECT_THAT(r.value->back(), HasSubstr(c.path == dense ? "Line 349 of the report" : "one"));
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(r.error, c.error);
    }
  }
  const std::atomic<bool> cancel{true};
  EXPECT_EQ(extract_pdf_text(read_file(dense), {.cancel = &cancel}).error, kCancelledError);
}

// ---- the job, with an engine ----

class Sanitize : public ::testing::Test, public testing::LocalModelFixture {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = src.str(name);
    write_file(path, bytes);
    return path;
  }
  std::string inbox() { return dir.str("data") + "/inbox"; }

  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str("config")};
  TempDir src;
};

TEST_F(Sanitize, CopyHoldsPlaceholdersUnderAMaskedNameAndLeavesTheOriginal) {
  const std::string body = "key one " + kApiKey + "\nagain " + kApiKey + "\n";
  const std::string path = put(kGithubToken + ".env", body);
  struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(path.c_str(), old_times), 0);

  Result<SanitizeReport> r = sanitize_file_task(app, path);
  ASSERT_TRUE(r) << r.error;
  const SanitizeReport& rep = *r.value;
  ASSERT_EQ(rep.findings.size(), 2u);
  const SanitizeFinding& token = rep.findings[1];
  EXPECT_EQ(rep.findings[0].count, 2u);
  EXPECT_EQ(token.count, 1u);
  EXPECT_EQ(rep.outputPath, inbox() + "/{{" + token.key + "}}.mirq.md");
  EXPECT_EQ(rep.name, kGithubToken + ".env");
  EXPECT_EQ(rep.inputPath, path);
  EXPECT_EQ(rep.summary.count, 3u);

  const std::string copy = read_file(rep.outputPath);
  EXPECT_EQ(copy.find(kApiKey), std::string::npos);
  EXPECT_EQ(copy.find(kGithubToken), std::string::npos);
  const std::string key = rep.findings[0].key;
  const std::vector<std::string> lines = testing::lines_of(copy);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("> Sanitized by Mirq · original: {{" + token.key +
                                              "}}.env · "));
  EXPECT_EQ(lines[1], "> Masked: " + rep.findings[0].label + " {{" + key + "}} ×2, " + token.label +
                          " {{" + token.key +
                          "}}. Paste an answer back into Mirq to restore the "
                          "values.");
  EXPECT_EQ(copy.substr(copy.find("\n\n") + 2),
            "```env\nkey one {{" + key + "}}\nagain {{" + key + "}}\n```\n");
  EXPECT_EQ(rep.preview, copy);
  struct stat st {};
  ASSERT_EQ(stat(rep.outputPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(inbox().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(read_file(path), body);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST_F(Sanitize, NothingFoundLongPreviewAndAReplacedEarlierCopy) {
  const std::string long_text(2000, 'x');
  put("notes.txt", "first version");
  ASSERT_TRUE(sanitize_file_task(app, src.str("notes.txt")));
  Result<SanitizeReport> r = sanitize_file_task(app, put("notes.txt", long_text));
  ASSERT_TRUE(r) << r.error;
  EXPECT_TRUE(r.value->findings.empty());
  const std::string copy = read_file(inbox() + "/notes.mirq.md");
  EXPECT_EQ(testing::lines_of(copy)[1], "> Nothing sensitive found.");
  EXPECT_THAT(copy, ::testing::EndsWith("\n\n" + long_text));
  EXPECT_EQ(mirq::utf8::scalar_count(r.value->preview), kPreviewMaxChars + 1);
  EXPECT_THAT(r.value->preview, ::testing::EndsWith("x…"));
  EXPECT_EQ(testing::names_in(inbox()), std::vector<std::string>{"notes.mirq.md"});
}

TEST_F(Sanitize, PlaceholdersAlreadyInTheTextAreNotCounted) {
  Result<SanitizeReport> first = sanitize_file_task(app, put("a.txt", kApiKey));
  ASSERT_TRUE(first) << first.error;
  const std::string key = first.value->findings.at(0).key;
  Result<SanitizeReport> r =
      sanitize_file_task(app, put("b.txt", "{{" + key + "}} and " + kApiKey + " {{" + key + "}}"));
  ASSERT_TRUE(r) << r.error;
  ASSERT_EQ(r.value->findings.size(), 1u);
  EXPECT_EQ(r.value->findings[0].count, 1u);
  EXPECT_EQ(r.value->summary.count, 1u);
}

TEST_F(Sanitize, ANameOfNameMaxBytesGetsACopyThatFits) {
  std::string cjk;
  for (int i = 0; i < 83; ++i) cjk += "\u6f22";
  Result<SanitizeReport> r = sanitize_file_task(app, put(cjk + ".txt", "x"));
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(fs::path(r.value->outputPath).filename().string(), cjk.substr(0, 246) + ".mirq.md");
  EXPECT_EQ(testing::names_in(inbox()).size(), 1u);
}

TEST_F(Sanitize, RefusalsWriteNothing) {
  const std::string doc = put("report.docx", "PK\x03\x04");
  EXPECT_EQ(sanitize_file_task(app, doc).error, unsupported(".docx files"));
  EXPECT_FALSE(fs::exists(inbox()));

  // The inbox's name taken by a file; then by a link to a folder elsewhere.
  fs::create_directories(dir.str("data"));
  write_file(inbox(), "");
  EXPECT_EQ(sanitize_file_task(app, put("a.txt", "x")).error,
            "Can't create the inbox: Not a directory");
  fs::remove(inbox());
  fs::create_directory_symlink(src.str(), inbox());
  EXPECT_EQ(sanitize_file_task(app, put("a.txt", "x")).error,
            "Can't create the inbox: Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(src.str("a.mirq.md")));
  fs::remove(inbox());

  // The copy's own name taken by a folder; a dropped file the copy would replace.
  fs::create_directories(inbox() + "/b.mirq.md");
  EXPECT_EQ(sanitize_file_task(app, put("b.txt", "x")).error,
            "Can't write " + inbox() + "/b.mirq.md: Is a directory");
  const std::string stem(100, 's');
  const std::string own = inbox() + "/" + stem + ".mirq.md";
  write_file(own, "original");
  EXPECT_EQ(sanitize_file_task(app, own).error, "Can't write " + own + ": File exists");
  EXPECT_EQ(read_file(own), "original");
}

// Pages that share one content stream: a small file of more pages than the job reads.
TEST_F(Sanitize, APdfOfTooManyPagesIsRefusedBeforeAnythingIsMasked) {
  const std::string path = src.str("pages " + kGithubToken + ".pdf");
  make_shared_pdf(path, kMaxPdfPages + 1, "key " + kApiKey);
  EXPECT_LT(fs::file_size(path), 2u << 20);
  EXPECT_EQ(sanitize_file_task(app, path).error,
            "This PDF has 10001 pages; Mirq reads PDFs of up to 10000 pages.");
  EXPECT_FALSE(fs::exists(inbox()));
  std::lock_guard lock(engine->vault->mutex);
  EXPECT_TRUE(engine->vault->vault.entries.empty());
}

TEST_F(Sanitize, TheProgramsStopCancelsTheJobWithNothingWritten) {
  const std::string pdf = src.str("dense.pdf");
  make_shared_pdf(pdf, 40, dense_lines());
  const std::string text = put("keys.txt", "key " + kApiKey);
  engine->local_ai->stopping->store(true);
  for (const std::string& path : {pdf, text}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sanitize_file_task(app, path).error, kCancelledError);
  }
  EXPECT_FALSE(fs::exists(inbox()));
  std::lock_guard lock(engine->vault->mutex);
  EXPECT_TRUE(engine->vault->vault.entries.empty());
}

TEST_F(Sanitize, UnreachableLocalModelWarnsAndMaskingStillApplies) {
  mirq::Policy policy = mirq::default_policy();
  policy.localAi.enabled = true;
  policy.localAi.model = "  gemma3:4b ";
  ASSERT_FALSE(engine->save_policy(policy));
  Result<SanitizeReport> r = sanitize_file_task(app, put("k.txt", kApiKey));
  ASSERT_TRUE(r) << r.error;
  ASSERT_TRUE(r.value->aiDeepScan);
  EXPECT_EQ(r.value->aiDeepScan->items, 0u);
  EXPECT_EQ(r.value->aiDeepScan->model, "gemma3:4b");
  ASSERT_TRUE(r.value->aiDeepScan->error);
  EXPECT_THAT(*r.value->aiDeepScan->error, ::testing::StartsWith("AI deep scan stopped: "));
  EXPECT_EQ(r.value->warnings, std::vector<std::string>{*r.value->aiDeepScan->error});
  EXPECT_EQ(r.value->findings.size(), 1u);
  const json::object answer = report_json(*r.value);
  EXPECT_EQ(answer.at("aiDeepScan").as_object().at("items"), 0);
  EXPECT_TRUE(answer.at("pages").is_null());
}

}  // namespace
}  // namespace mirq::files::sanitize
