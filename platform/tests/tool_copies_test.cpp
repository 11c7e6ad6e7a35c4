#include "platform/tool_copies.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace mirq::platform {
namespace {

namespace fs = std::filesystem;

class ToolCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tool-copies-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string copy(const fs::path& from, std::string_view name) {
    const fs::path to = dir / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to.string();
  }
  fs::path dir;
};

// The shell installed on every machine stands in for a desktop tool: it is found on PATH.
constexpr std::string_view kTools[] = {"sh", "pkill"};

TEST_F(ToolCopies, ACopyOrLinkIsTheToolAndAnythingElseIsNot) {
  const fs::path sh = fs::canonical("/bin/sh");
  EXPECT_EQ(copied_tool(copy(sh, "s2"), kTools), "sh");
  fs::create_symlink(sh, dir / "s3");
  EXPECT_EQ(copied_tool((dir / "s3").string(), kTools), "sh");
  // Same size, other bytes; then the copy changed after it was compared.
  const std::string other = copy(sh, "s4");
  {
    std::fstream f(other, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  EXPECT_EQ(copied_tool(other, kTools), std::nullopt);
  const std::string changed = copy(sh, "s5");
  EXPECT_EQ(copied_tool(changed, kTools), "sh");
  {
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x7f');
  }
  EXPECT_EQ(copied_tool(changed, kTools), std::nullopt);
  EXPECT_EQ(copied_tool((dir / "missing").string(), kTools), std::nullopt);
  EXPECT_EQ(copied_tool(dir.string(), kTools), std::nullopt);
}

// A program that acts by the name it is called acts as its own name: pgrep is the same file as
// pkill on some systems, and a copy called pgrep is pgrep.
TEST_F(ToolCopies, WhatTheSystemInstallsIsTheProgramOfItsOwnName) {
  EXPECT_EQ(copied_tool("/usr/bin/pgrep", kTools), std::nullopt);
  if (fs::exists("/usr/bin/pgrep")) {
    EXPECT_EQ(copied_tool(copy("/usr/bin/pgrep", "pgrep"), kTools), std::nullopt);
  }
  EXPECT_EQ(copied_tool("ls", kTools), std::nullopt);  // found on PATH in a system folder
}

}  // namespace
}  // namespace mirq::platform
