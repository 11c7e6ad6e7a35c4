#include "platform/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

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
  EXPECT_EQ(read_regular_file(put("empty", ""), 0).status, Status::ok);
}

TEST_F(ReadRegularFile, WhatIsNotARegularFileNeverBlocks) {
  const FileRead missing = read_regular_file(dir + "/none");
  EXPECT_EQ(missing.status, Status::missing);
  EXPECT_EQ(missing.error, "No such file or directory");
  const FileRead folder = read_regular_file(dir);
  EXPECT_EQ(folder.status, Status::not_regular);
  EXPECT_EQ(folder.error, "Is a directory");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  const FileRead fifo = read_regular_file(dir + "/fifo");
  EXPECT_EQ(fifo.status, Status::not_regular);
  EXPECT_EQ(fifo.error, "not a regular file");
}

TEST_F(ReadRegularFile, LinksAreFollowedUnlessAsked) {
  const std::string target = put("target", "x");
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(read_regular_file(dir + "/link").data, "x");
  EXPECT_EQ(read_regular_file(dir + "/link", 10, false).status, Status::failed);
}

}  // namespace
}  // namespace mirq::platform
