// The island's intake command: dropped files copied into the inbox.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "desktop/commands/commands.hpp"
#include "desktop/testing/local_model_fixture.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::commands {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each test gets its own command context, a data and a config folder under the fixture's temporary
// folder through the environment, and a separate source folder for the files it drops.
class Ingest : public ::testing::Test, public testing::LocalModelFixture {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = src.str(name);
    write_file(path, bytes);
    return path;
  }
  std::string inbox() { return dir.str("data") + "/inbox"; }
  // Runs ingest_file through the dispatcher as a page would; the reply fills `got`, and a call
  // that never replied reads as the failure "no answer".
  commands::CommandResult ingest(const std::string& path) {
    std::optional<commands::CommandResult> got;
    commands::CommandCall call;
    call.name = "ingest_file";
    call.args = json::object{{"path", path}};
    call.reply = [&](commands::CommandResult r) { got = std::move(r); };
    EXPECT_TRUE(commands::invoke_handler(ctx, std::move(call)));
    return got.value_or(commands::CommandResult::failure("no answer"));
  }
  // Expects the copy to succeed and gives the inbox path it answered, or an empty string after a
  // failure.
  std::string copied(const std::string& path) {
    commands::CommandResult r = ingest(path);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? std::string(r.value.at("path").as_string()) : std::string();
  }
  // Sets both access and modification times to `secs` ago; a negative count puts them in the
  // future.
  static void age(const std::string& path, std::time_t secs) {
    const std::time_t when = std::time(nullptr) - secs;
    struct timeval t[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), t), 0);
  }
  commands::CommandContext ctx;
  ScopedEnv data{"MIRQ_DATA_DIR", dir.str("data")};
  ScopedEnv config{"MIRQ_CONFIG_DIR", dir.str("config")};
  TempDir src;
};

// Numbers go before the extension, after a whole name that has none, and after a name that begins
// with a dot, so ".env" becomes ".env (2)"; the answer keeps the dropped name and size, and a copy
// is readable by its owner only.
TEST_F(Ingest, NumberedCopiesKeepTheBytesAndTheAnswerKeepsTheName) {
  const std::string pdf = put("report.pdf", std::string("%PDF\0bytes", 10));
  const std::string first = copied(pdf);
  EXPECT_EQ(first, inbox() + "/report.pdf");
  EXPECT_EQ(copied(pdf), inbox() + "/report (2).pdf");
  commands::CommandResult third = ingest(pdf);
  ASSERT_TRUE(third.ok) << third.error;
  EXPECT_EQ(json::serialize(third.value),
            R"({"name":"report.pdf","path":")" + inbox() + R"(/report (3).pdf","size":10})");
  EXPECT_EQ(read_file(first), read_file(pdf));
  copied(put("notes", "n"));
  EXPECT_EQ(copied(src.str("notes")), inbox() + "/notes (2)");
  copied(put(".env", "e"));
  EXPECT_EQ(copied(src.str(".env")), inbox() + "/.env (2)");
  struct stat st {};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A name of the longest length a folder holds leaves no room for the number: the stem gives it,
// cut where a character begins.
TEST_F(Ingest, NumberedCopyOfTheLongestNameShortensTheStem) {
  // 125 two-byte characters plus "y.txt" make 255 bytes; " (2).txt" needs 8, so the stem may keep
  // at most 247, which falls inside a character, and is cut back to 246, losing the "y" as well.
  std::string stem;
  for (int i = 0; i < 125; ++i) stem += "\u00e9";
  const std::string name = stem + "y.txt";
  ASSERT_EQ(name.size(), 255u);
  const std::string path = put(name, "long");
  EXPECT_EQ(copied(path), inbox() + "/" + name);
  const std::string shorter = stem.substr(0, 246);
  EXPECT_EQ(copied(path), inbox() + "/" + shorter + " (2).txt");
  commands::CommandResult third = ingest(path);
  ASSERT_TRUE(third.ok) << third.error;
  EXPECT_EQ(third.value.at("path").as_string(), inbox() + "/" + shorter + " (3).txt");
  EXPECT_EQ(third.value.at("name").as_string(), name);
  EXPECT_EQ(read_file(inbox() + "/" + shorter + " (3).txt"), "long");
}

// Only the eight-day file goes: the six-day one, the one dated in the future, the month-old folder
// and the new copy of a year-old source all stay.
TEST_F(Ingest, CleanUpRemovesOnlyFilesOlderThanSevenDaysNeverTheNewCopy) {
  fs::create_directories(inbox() + "/old-folder");
  write_file(inbox() + "/eight-days.txt", "x");
  write_file(inbox() + "/six-days.txt", "x");
  write_file(inbox() + "/future.txt", "x");
  age(inbox() + "/eight-days.txt", 8 * 86400);
  age(inbox() + "/six-days.txt", 6 * 86400);
  age(inbox() + "/future.txt", -86400);
  age(inbox() + "/old-folder", 30 * 86400);
  const std::string ancient = put("ancient.txt", "a");
  age(ancient, 365 * 86400);
  EXPECT_EQ(copied(ancient), inbox() + "/ancient.txt");
  EXPECT_EQ(testing::names_in(inbox()),
            (std::vector<std::string>{"ancient.txt", "future.txt", "old-folder", "six-days.txt"}));
}

// A missing path, the source folder itself and a pipe are each refused, and none of them creates
// the inbox.
TEST_F(Ingest, RefusalsCopyNothing) {
  const std::string missing = src.str("missing.bin");
  EXPECT_EQ(ingest(missing).error, "cannot read " + missing + ": No such file or directory");
  EXPECT_EQ(ingest(src.str()).error, "Folders can't be dropped yet.");
  const std::string fifo = src.str("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ingest(fifo).error, "cannot copy: " + fifo + " is not a regular file.");
  EXPECT_FALSE(fs::exists(inbox()));

  // Every numbered name taken, one of them by a dangling link: nothing is replaced.
  const std::string file = put("full.txt", "new");
  fs::create_directories(inbox());
  write_file(inbox() + "/full.txt", "old");
  for (int n = 2; n <= 999; ++n) write_file(inbox() + "/full (" + std::to_string(n) + ").txt", "");
  fs::remove(inbox() + "/full (500).txt");
  // The link counts as a taken name without being followed: its target is never created and no
  // existing copy is overwritten.
  fs::create_symlink(src.str("nowhere"), inbox() + "/full (500).txt");
  EXPECT_EQ(ingest(file).error,
            "cannot copy: full.txt and its numbered copies up to 999 already exist.");
  EXPECT_EQ(read_file(inbox() + "/full.txt"), "old");
  EXPECT_FALSE(fs::exists(src.str("nowhere")));
}

}  // namespace
}  // namespace mirq::commands
