/*
 * Checks the rules used when opening things: which URLs count as web links, when a folder is a
 * workspace of a file, and which terminal window best matches a folder.
 */
#include "shell/openers.hpp"

#include <gtest/gtest.h>

namespace mirq::shell::openers {
namespace {

TEST(Openers, OnlyHttpAndHttpsLinksAsWritten) {
  EXPECT_TRUE(is_web_link("https://example.com/a b"));
  EXPECT_TRUE(is_web_link("http://localhost:8080/"));
  for (const char* url : {"http:/example.com", "Https://example.com", " https://example.com",
                          "file:///etc/passwd", "mailto:a@b.c", "javascript:alert(1)", ""}) {
    EXPECT_FALSE(is_web_link(url)) << url;
  }
}

TEST(Openers, AWorkspaceLeadsTheFileByWholeComponentsInTheirCase) {
  struct Case {
    const char* folder;
    const char* file;
    bool workspace;
  };
  // A workspace must be a strict ancestor by whole path components, so a path is never its own
  // workspace.
  const Case cases[] = {
      {"/proj", "/proj/src/main.rs", true},
      {"/", "/main.rs", true},
      {"/Proj", "/proj/src/main.rs", false},  // Linux names keep their case
      {"/pro", "/proj/src/main.rs", false},   // a part of a name is no component
      {"/proj/src/main.rs", "/proj/src/main.rs", false},
      {"/proj/src", "/proj", false},
      {"/other", "/proj/src/main.rs", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_workspace_of(c.folder, c.file), c.workspace) << c.folder << " " << c.file;
  }
}

TEST(Openers, TheTerminalWindowNamedLikeTheFolderComesFirst) {
  const std::vector<mirq::platform::X11Window> windows = {{1, "jane@box: ~/web"},
                                                          {2,
                                                           "vim \xC3\x9C"
                                                           "BER \xE2\x80\x94 API server"},
                                                          {3, "logs"}};
  struct Case {
    std::optional<std::string_view> cwd;
    std::size_t chosen;
  };
  // A window is chosen when its title holds the folder's last name, compared without case even
  // beyond ASCII, once trailing separators and surrounding spaces are dropped. Backslash paths
  // work the same way. With no folder, the root, an empty path or no match, index 0 is returned.
  const Case cases[] = {
      {std::nullopt, 0},
      {"/work/Api/", 1},
      {"  C:\\work\\API\\  ", 1},
      {"/srv/logs", 2},
      {"/srv/\xC3\xBC"
       "ber",
       1},  // lower case beyond ASCII
      {"/srv/nothing", 0},
      {"/", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_window(windows, c.cwd), c.chosen) << c.cwd.value_or("(none)");
  }
}

}  // namespace
}  // namespace mirq::shell::openers
