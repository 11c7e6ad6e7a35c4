#include "platform/paths.hpp"

#include <climits>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace mirq::platform {
namespace {

namespace fs = std::filesystem;

class ResolveLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirq-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The folder itself may sit behind a link (/tmp on some systems): compare with its real form.
    root_ = fs::canonical(tmpl).string();
    fs::create_directories(root_ + "/home/.ssh");
    fs::create_directories(root_ + "/proj");
  }
  void TearDown() override { fs::remove_all(root_); }
  void link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, root_ + "/" + name);
  }
  std::string root_;
};

TEST_F(ResolveLinks, LinksAlongThePathAndAMissingRest) {
  link(root_ + "/home/.ssh/id_rsa", "proj/k.txt");  // absolute, to a file not made yet
  link("../home/.ssh", "proj/keys");                // relative, to a folder
  link("keys", "proj/again");                       // a link to a link
  link(root_ + "/proj/loop", "proj/loop");          // a loop
  const std::string& r = root_;
  EXPECT_EQ(resolve_links(r + "/proj/k.txt"), r + "/home/.ssh/id_rsa");
  EXPECT_EQ(resolve_links(r + "/proj/keys/id_rsa"), r + "/home/.ssh/id_rsa");
  EXPECT_EQ(resolve_links(r + "/proj/again/a/b"), r + "/home/.ssh/a/b");
  // ".." after a link goes up from where the link leads.
  EXPECT_EQ(resolve_links(r + "/proj/keys/../x"), r + "/home/x");
  EXPECT_EQ(resolve_links(r + "/proj/./plain.txt"), r + "/proj/plain.txt");
  EXPECT_EQ(resolve_links(r + "/proj/missing/../k.txt"), r + "/proj/missing/../k.txt");
  EXPECT_EQ(resolve_links("/"), "/");
  EXPECT_EQ(resolve_links(r + "/proj/loop"), std::nullopt);
  EXPECT_EQ(resolve_links("proj/k.txt"), std::nullopt);
  EXPECT_EQ(resolve_links(""), std::nullopt);
  EXPECT_EQ(resolve_links("/" + std::string(PATH_MAX, 'a')), std::nullopt);
}

TEST(UserHomeDir, FromThePasswordDatabase) {
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(user_home_dir(me->pw_name), std::string(me->pw_dir));
  EXPECT_EQ(user_home_dir("no-such-user-mirq"), std::nullopt);
  EXPECT_EQ(user_home_dir(""), std::nullopt);
}

}  // namespace
}  // namespace mirq::platform
