/*
 * Checks web_extensions_refusal against a web extension folder laid out as the build and the
 * install leave it, then altered in one way per case. Each case pairs a change to the folder or
 * the extension file with the refusal message it must produce, or with none when the layout is
 * still accepted. The {folder} and {file} placeholders in each message are filled with the case's
 * real paths before comparing.
 */
#include "shell/bridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/testing/test_env.hpp"

namespace mirq::shell::bridge {
namespace {

namespace fs = std::filesystem;
using mirq::testing::write_file;

// The web process extension's folder as the build and the install leave it, then one change:
// whether WebKit may still load code from it, and why not.
TEST(WebExtensionsFolder, TakesOnlyAFolderNoOneElseCanPlantCodeIn) {
  // One alteration of the installed layout, named so a failure can be traced to it.
  struct Case {
    const char* what;
    std::function<void(const std::string& folder, const std::string& file)> change;
    std::optional<std::string> refused;  // {folder} and {file} stand for the paths
  };
  const Case cases[] = {
      {"as built", [](auto&, auto&) {}, std::nullopt},
      {"no folder", [](auto& d, auto&) { fs::remove_all(d); }, "no {folder}"},
      {"no extension", [](auto&, auto& f) { fs::remove(f); }, "no {file}"},
      {"folder writable by the group", [](auto& d, auto&) { ::chmod(d.c_str(), 0775); },
       "{folder} is writable by other users"},
      {"extension writable by all", [](auto&, auto& f) { ::chmod(f.c_str(), 0757); },
       "{file} is writable by other users"},
      {"folder of another user", [](auto& d, auto&) { ASSERT_EQ(::chown(d.c_str(), 4242, -1), 0); },
       "{folder} belongs to another user"},
      {"folder a link to one",
       [](auto& d, auto&) {
         // Leaves a link at the folder's own path that points to a real folder, so the check has
         // to look at the path itself and not at what it leads to.
         fs::rename(d, d + ".real");
         fs::create_directory_symlink(d + ".real", d);
       },
       "{folder} is not a folder"},
      {"extension a link",
       [](auto&, auto& f) {
         fs::rename(f, f + ".real");
         fs::create_symlink(f + ".real", f);
       },
       "{file} is not a file"},
      {"a module beside it", [](auto& d, auto&) { write_file(d + "/planted.so", "x"); },
       "{folder} holds planted.so, which is not mirq's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Handing the folder to another user needs root, so without it this case is skipped rather
    // than failed.
    if (std::string(c.what) == "folder of another user" && ::geteuid() != 0) continue;
    mirq::testing::TempDir dir;
    // Each case gets a fresh temporary tree, with 0755 on both the folder and the file as the
    // install leaves them, before its change is applied.
    const std::string folder = dir.str("lib/mirq/web-extensions");
    const std::string file = folder + "/" + std::string(kWebExtensionFile);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    write_file(file, "module");
    ::chmod(file.c_str(), 0755);
    c.change(folder, file);
    std::optional<std::string> expected = c.refused;
    if (expected) {
      // Only the first occurrence of each placeholder is replaced, which is enough because every
      // message uses each one at most once.
      for (auto [key, value] : {std::pair{"{folder}", folder}, std::pair{"{file}", file}}) {
        if (auto at = expected->find(key); at != std::string::npos) {
          expected->replace(at, std::string(key).size(), value);
        }
      }
    }
    EXPECT_EQ(web_extensions_refusal(folder), expected);
  }
}

}  // namespace
}  // namespace mirq::shell::bridge
