/*
 * Tests read_regular_file, replace_file and replace_file_at in a folder that the fixture makes
 * with mkdtemp for each test and removes afterwards. put writes a file there, while contents,
 * mode_of and names_in read back a file's bytes, its permission bits and the sorted listing. This
 * lets a test check the result, the kept or given mode, and that no temporary was left beside the
 * target.
 */
#include "platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fd.hpp"

#include <gtest/gtest.h>

namespace mirq::platform {
namespace {

using Status = FileRead::Status;

class ReadRegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirq-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string put(const std::string& name, const std::string& bytes) {
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  }
  std::string dir;
};

TEST_F(ReadRegularFile, WholeFileUpToTheLimit) {
  const std::string path = put("f", "12345");
  EXPECT_EQ(read_regular_file(path).data, "12345");
  EXPECT_EQ(read_regular_file(path, 5).status, Status::ok);
  const FileRead big = read_regular_file(path, 4);
  EXPECT_EQ(big.status, Status::too_large);
  EXPECT_EQ(big.data, "12345");  // one byte past the limit tells the size
  // The limit is inclusive: an empty file under a limit of 0 is ok.
  EXPECT_EQ(read_regular_file(put("empty", ""), 0).status, Status::ok);
}

TEST_F(ReadRegularFile, WhatIsNotARegularFileNeverBlocks) {
  const FileRead missing = read_regular_file(dir + "/none");
  EXPECT_EQ(missing.status, Status::missing);
  // error carries the system's text for the errno.
  EXPECT_EQ(missing.error, "No such file or directory");
  const FileRead folder = read_regular_file(dir);
  EXPECT_EQ(folder.status, Status::not_regular);
  EXPECT_EQ(folder.error, "Is a directory");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  const FileRead fifo = read_regular_file(dir + "/fifo");
  EXPECT_EQ(fifo.status, Status::not_regular);
  // A file that is not regular gets a text of the function's own rather than a system message.
  EXPECT_EQ(fifo.error, "not a regular file");
}

TEST_F(ReadRegularFile, LinksAreFollowedUnlessAsked) {
  const std::string target = put("target", "x");
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(read_regular_file(dir + "/link").data, "x");
  // With the third argument false, the link is not followed and the read ends as failed rather
  // than giving the target's contents.
  EXPECT_EQ(read_regular_file(dir + "/link", 10, false).status, Status::failed);
}

using ReplaceFile = ReadRegularFile;
using Step = ReplaceError::Step;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // lstat sees a link itself; masking with 07777 drops the file type and keeps the permission and
  // special bits; the result is 0 when the path is missing.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  // Sorted, so comparisons do not depend on the order readdir returns.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ReplaceFile, WritesWholeAndKeepsOrSetsTheMode) {
  const std::string path = dir + "/state.json";
  EXPECT_EQ(replace_file(path, "one"), std::nullopt);
  EXPECT_EQ(contents(path), "one");
  EXPECT_EQ(mode_of(path), 0600u);  // a new file

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(replace_file(path, "two"), std::nullopt);
  EXPECT_EQ(contents(path), "two");
  EXPECT_EQ(mode_of(path), 0640u);  // kept

  EXPECT_EQ(replace_file(path, "three", {.mode = 0600}), std::nullopt);
  EXPECT_EQ(contents(path), "three");
  EXPECT_EQ(mode_of(path), 0600u);  // given
  // Only the target is listed, so none of the three replacements left a temporary.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state.json"}));

  // A link at the target is replaced by the file, its mode taken from what it points to.
  const std::string target = put("target", "t");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(replace_file(dir + "/link", "new"), std::nullopt);
  // mode_of uses lstat, so 0644 shows that a regular file now stands where the link was.
  EXPECT_EQ(mode_of(dir + "/link"), 0644u);
  EXPECT_EQ(contents(target), "t");
  EXPECT_EQ(contents(dir + "/link"), "new");
}

TEST_F(ReplaceFile, AFailureLeavesTheTargetAndNoTemporary) {
  // A folder holds the name: the rename fails.
  ASSERT_EQ(::mkdir((dir + "/taken").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/taken/inner").c_str(), 0700), 0);
  std::optional<ReplaceError> e = replace_file(dir + "/taken", "x");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->step, Step::rename);
  EXPECT_EQ(e->text(), "Is a directory");
  // The temporary made before the failed rename is gone again.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"taken"}));

  // The same through a temporary named by the caller.
  e = replace_file(dir + "/taken", "x", {.temp_name = "taken.tmp"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->step, Step::rename);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"taken"}));

  // No folder.
  e = replace_file(dir + "/none/state.json", "x");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->step, Step::create);
  EXPECT_EQ(e->text(), "No such file or directory");
  // A file where the folder should be.
  put("file", "f");
  e = replace_file(dir + "/file/state.json", "x");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->step, Step::create);
  EXPECT_EQ(e->text(), "Not a directory");

  if (::geteuid() != 0) {  // root writes into read-only folders
    const std::string ro = dir + "/ro";
    ASSERT_EQ(::mkdir(ro.c_str(), 0700), 0);
    const std::string kept = ro + "/state.json";
    std::ofstream(kept) << "old";
    // The folder is readable but not writable: the temporary cannot be made, so the step is create
    // and the old file stays as it was.
    ASSERT_EQ(::chmod(ro.c_str(), 0500), 0);
    e = replace_file(kept, "new");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->step, Step::create);
    EXPECT_EQ(e->text(), "Permission denied");
    EXPECT_EQ(contents(kept), "old");
    // Writable again, so TearDown can remove the folder's contents.
    ASSERT_EQ(::chmod(ro.c_str(), 0700), 0);
    EXPECT_EQ(names_in(ro), (std::vector<std::string>{"state.json"}));
  }
}

// The check reads the temporary as the rename would put it in place; a refusal keeps the target.
TEST_F(ReplaceFile, TheCheckSeesTheTemporaryAndMayRefuseIt) {
  const std::string path = put("program", "old");
  std::string seen;
  // pread from offset 0 reads the temporary wherever the write left its position; the check
  // records what it saw and accepts only "genuine".
  const auto read_back = [&seen](int fd) {
    char buf[64];
    const ssize_t got = ::pread(fd, buf, sizeof buf, 0);
    seen.assign(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
    return seen == "genuine";
  };
  std::optional<ReplaceError> e = replace_file(path, "planted", {.check = read_back});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->step, Step::check);
  EXPECT_EQ(seen, "planted");
  // A refused check leaves the old contents and, as the listing shows, no temporary.
  EXPECT_EQ(contents(path), "old");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"program"}));

  EXPECT_EQ(replace_file(path, "genuine", {.check = read_back}), std::nullopt);
  EXPECT_EQ(contents(path), "genuine");
}

TEST_F(ReplaceFile, AStaleTemporaryIsReplacedNotWrittenThrough) {
  const std::string victim = put("victim", "keep");
  // A link planted at the temporary's name points at victim.
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/state.tmp").c_str()), 0);
  EXPECT_EQ(replace_file(dir + "/state.json", "fresh", {.temp_name = "state.tmp"}), std::nullopt);
  // victim is unchanged and the link is gone from the listing, which shows the temporary was made
  // anew rather than opened through the link.
  EXPECT_EQ(contents(victim), "keep");
  EXPECT_EQ(contents(dir + "/state.json"), "fresh");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state.json", "victim"}));
}

TEST_F(ReplaceFile, InAFolderOpenAsADescriptor) {
  ASSERT_EQ(::mkdir((dir + "/inbox").c_str(), 0700), 0);
  const Fd inbox(::open((dir + "/inbox").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(inbox.valid());
  // The target and the temporary are named relative to the open folder descriptor.
  EXPECT_EQ(replace_file_at(inbox.get(), "copy.md", "text", {.temp_name = ".short.tmp"}),
            std::nullopt);
  EXPECT_EQ(contents(dir + "/inbox/copy.md"), "text");
  EXPECT_EQ(names_in(dir + "/inbox"), (std::vector<std::string>{"copy.md"}));
  const std::optional<ReplaceError> bad = replace_file_at(-1, "copy.md", "text");
  ASSERT_TRUE(bad.has_value());
  // -1 is no folder: the error carries EBADF.
  EXPECT_EQ(bad->error, EBADF);

  if (::geteuid() != 0) {
    // A folder that may be written but not listed still takes the file.
    ASSERT_EQ(::chmod((dir + "/inbox").c_str(), 0300), 0);
    EXPECT_EQ(replace_file(dir + "/inbox/blind.md", "b"), std::nullopt);
    // Listable again, so TearDown can remove what is inside.
    ASSERT_EQ(::chmod((dir + "/inbox").c_str(), 0700), 0);
    EXPECT_EQ(contents(dir + "/inbox/blind.md"), "b");
  }
}

}  // namespace
}  // namespace mirq::platform
