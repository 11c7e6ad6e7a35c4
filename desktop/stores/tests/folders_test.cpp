/*
 * Tests path resolution for the application's data and config folders, the development-run rules,
 * private folder creation and the timestamped application log. Environment variables are set for
 * each case through ScopedEnv objects, so every path function must read the environment again on
 * each call. The log tests point MIRQ_DATA_DIR into a TempDir and read the file back to check its
 * line layout, file modes, size cap, behaviour under concurrent writers and behaviour when the
 * folder is unusable.
 */
#include "desktop/stores/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "desktop/stores/applog.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::stores::folders {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// One row of the table: nullopt leaves a variable unset, while any string, even an empty one, sets
// it. The want fields hold the expected resolved paths, and dev holds the expected is_dev_run
// answer.
struct FolderCase {
  const char* name;
  std::optional<std::string> data, config, settings;
  std::string want_data, want_config, want_settings;
  bool dev;
};

// HOME is fixed at /h and the XDG bases are unset, so the defaults fall under /h/.local/share and
// /h/.config. Empty or relative overrides count as unset, and an absolute agent settings path is
// taken whole. is_dev_run is true only in the row where both folder overrides apply. Each derived
// file is checked against the folder it belongs to.
TEST(Folders, OverridesAndDefaults) {
  const FolderCase cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, "/h/.local/share/Mirq",
       "/h/.config/Mirq", "/h/.claude/settings.json", false},
      {"empty and relative overrides fall back", "", "rel/dir", "x.json", "/h/.local/share/Mirq",
       "/h/.config/Mirq", "/h/.claude/settings.json", false},
      {"config override alone", std::nullopt, "/c", std::nullopt, "/h/.local/share/Mirq", "/c",
       "/h/.claude/settings.json", false},
      {"data override alone", "/d", std::nullopt, std::nullopt, "/d", "/h/.config/Mirq",
       "/h/.claude/settings.json", false},
      {"both overrides", "/d", "/c", std::nullopt, "/d", "/c", "/h/.claude/settings.json", true},
      {"agent settings replaced whole", std::nullopt, std::nullopt, "/elsewhere/agent.json",
       "/h/.local/share/Mirq", "/h/.config/Mirq", "/elsewhere/agent.json", false},
  };
  // Unsetting the XDG bases keeps the host's own values from changing the defaults the table
  // expects.
  ScopedEnv home("HOME", "/h"), xd("XDG_DATA_HOME", std::nullopt),
      xc("XDG_CONFIG_HOME", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv d("MIRQ_DATA_DIR", c.data), cf("MIRQ_CONFIG_DIR", c.config),
        s("MIRQ_CLAUDE_SETTINGS", c.settings);
    EXPECT_EQ(stores::folders::data_dir(), c.want_data);
    EXPECT_EQ(stores::folders::config_dir(), c.want_config);
    EXPECT_EQ(stores::folders::claude_settings_path(), c.want_settings);
    EXPECT_EQ(stores::folders::is_dev_run(), c.dev);
    EXPECT_EQ(stores::folders::policy_path(), c.want_config + "/policy.json");
    EXPECT_EQ(stores::folders::settings_path(), c.want_config + "/settings.json");
    EXPECT_EQ(stores::folders::audit_path(), c.want_data + "/audit/audit.jsonl");
    EXPECT_EQ(stores::folders::hook_exe_path(), c.want_data + "/bin/mirq-hook");
    EXPECT_EQ(stores::folders::vault_path(), c.want_data + "/vault.bin");
    EXPECT_EQ(stores::folders::app_log_path(), c.want_data + "/mirq.log");
    EXPECT_EQ(stores::folders::gateway_config_path(), c.want_data + "/gateway.json");
    EXPECT_EQ(stores::folders::install_state_path(), c.want_data + "/install-state.json");
  }
}

// An absolute XDG base replaces the home-relative default and gets the application folder
// appended, and it does not make a development run. A relative base is ignored, as in the last
// check, where "relative" falls back under /h/.local/share.
TEST(Folders, XdgBasesAndReadAnew) {
  ScopedEnv home("HOME", "/h"), d("MIRQ_DATA_DIR", std::nullopt),
      c("MIRQ_CONFIG_DIR", std::nullopt);
  {
    ScopedEnv xd("XDG_DATA_HOME", "/xd"), xc("XDG_CONFIG_HOME", "/xc");
    EXPECT_EQ(stores::folders::data_dir(), "/xd/Mirq");
    EXPECT_EQ(stores::folders::config_dir(), "/xc/Mirq");
    EXPECT_FALSE(stores::folders::is_dev_run());
  }
  ScopedEnv xd("XDG_DATA_HOME", "relative");
  EXPECT_EQ(stores::folders::data_dir(), "/h/.local/share/Mirq");
}

// A development run (its own keyring service) needs both folders moved away from the user's own;
// one moved alone is refused, as it would open the user's vault with the development key.
TEST(Folders, DevelopmentRunNeedsBothFoldersOfItsOwn) {
  TempDir tmp;
  const std::string home = tmp.str("home");
  std::filesystem::create_directories(home + "/.local/share/Mirq");
  std::filesystem::create_directories(home + "/.config/Mirq");
  // data-link points at the real default data folder, so using it as MIRQ_DATA_DIR names the
  // user's own folder by another path.
  std::filesystem::create_directory_symlink(home + "/.local/share/Mirq", tmp.str("data-link"));
  // Not made yet: a link to where the default will be still reaches it.
  std::filesystem::create_directory_symlink(tmp.str("xdg/Mirq"), tmp.str("xdg-link"));
  struct Case {
    const char* name;
    std::optional<std::string> data, config, xdg_data;
    bool dev;
    std::optional<std::string> refusal;
  };
  const std::string own_data = tmp.str("dev/data"), own_config = tmp.str("dev/config");
  // Expected refusal when only the config folder is moved; the name passed to
  // half_redirected_refusal opens the message.
  const std::string config_alone =
      "mirq runs on both of the user's Mirq folders or on two of its own: MIRQ_CONFIG_DIR moves one "
      "of them, so set MIRQ_DATA_DIR to a folder of its own too, or unset MIRQ_CONFIG_DIR";
  const std::string data_alone =
      "mirq runs on both of the user's Mirq folders or on two of its own: MIRQ_DATA_DIR moves one "
      "of them, so set MIRQ_CONFIG_DIR to a folder of its own too, or unset MIRQ_DATA_DIR";
  // An override counts as moved only if it resolves to somewhere other than the default. In "both
  // naming the defaults", the trailing slash and the .. segment still match, so neither folder is
  // moved and nothing is refused. A link to the default, a link to an XDG default not yet created,
  // and a path through a missing folder that climbs back up all resolve to the default. In those
  // cases only the config folder is moved, which gives config_alone.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
      {"relative and empty count as unset", "rel", "", std::nullopt, false, std::nullopt},
      {"config alone", std::nullopt, own_config, std::nullopt, false, config_alone},
      {"data alone", own_data, std::nullopt, std::nullopt, false, data_alone},
      {"both", own_data, own_config, std::nullopt, true, std::nullopt},
      {"both naming the defaults", home + "/.local/share/Mirq", home + "/.config/../.config/Mirq/",
       std::nullopt, false, std::nullopt},
      {"data by a link to the default", tmp.str("data-link"), own_config, std::nullopt, false,
       config_alone},
      {"data by a link to the XDG default not yet made", tmp.str("xdg-link"), own_config,
       tmp.str("xdg"), false, config_alone},
      {"data below a missing folder, back up to the default",
       home + "/.local/share/none/../Mirq", own_config, std::nullopt, false, config_alone},
  };
  // HOME points into the temp dir, so the defaults are real folders that the links can reach.
  // XDG_DATA_HOME is set per case, for the row whose link targets the XDG default.
  ScopedEnv h("HOME", home), xc("XDG_CONFIG_HOME", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv d("MIRQ_DATA_DIR", c.data), cf("MIRQ_CONFIG_DIR", c.config),
        xd("XDG_DATA_HOME", c.xdg_data);
    EXPECT_EQ(stores::folders::is_dev_run(), c.dev);
    EXPECT_EQ(stores::folders::half_redirected_refusal("mirq"), c.refusal);
  }
}

// Each missing level is created with exactly 0700; the 07777 mask also checks that the setuid,
// setgid and sticky bits are clear. A regular file on the path makes creation fail, and the
// function returns false instead of throwing.
TEST(Folders, MakePrivateDirsCreatesEachMissingLevel0700) {
  TempDir tmp;
  const std::string deep = tmp.str("a/b/c");
  ASSERT_TRUE(stores::folders::make_private_dirs(deep));
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat(tmp.str(sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  testing::write_file(tmp.str("file"), "x");
  EXPECT_FALSE(stores::folders::make_private_dirs(tmp.str("file/sub")));
}

// The data folder is data/Mirq inside a fresh temp dir and does not exist yet, so the first log
// line has to create both levels.
class AppLog : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.str("data/Mirq");
  ScopedEnv env{"MIRQ_DATA_DIR", data};
  std::string log = data + "/mirq.log";
};

// Each line begins with a 20-byte prefix, "YYYY-MM-DD HH:MM:SS" and a space, so an empty message
// gives a 20-byte line. An embedded newline is written through unchanged, and the text after it
// becomes a line of its own with no timestamp, so three calls give four lines.
TEST_F(AppLog, FirstLineCreatesFolderAndPrivateFile) {
  stores::applog::append_app_log("hello");
  stores::applog::append_app_log("");
  stores::applog::append_app_log("two\nlines");
  const auto lines = testing::lines_of(testing::read_file(log));
  ASSERT_EQ(lines.size(), 4u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, 20), stamp));
  EXPECT_EQ(lines[0].substr(20), "hello");
  EXPECT_EQ(lines[1].size(), 20u);  // timestamp and the blank only
  EXPECT_EQ(lines[2].substr(20), "two");
  EXPECT_EQ(lines[3], "lines");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// tighten_own_folders resets the data folder, its subfolders and the config folder to 0700, and
// appending resets an existing log to 0600. A folder outside both, here elsewhere at 0755, keeps
// its mode.
TEST_F(AppLog, LooseModesMadeBeforeAreTightened) {
  ScopedEnv config{"MIRQ_CONFIG_DIR", tmp.str("config")};
  std::filesystem::create_directories(data + "/inbox");
  std::filesystem::create_directories(tmp.str("config"));
  std::filesystem::create_directories(tmp.str("elsewhere"));
  for (const std::string& dir : {data, data + "/inbox", tmp.str("config"), tmp.str("elsewhere")}) {
    ::chmod(dir.c_str(), 0755);
  }
  testing::write_file(log, "");
  ::chmod(log.c_str(), 0644);
  stores::folders::tighten_own_folders();
  stores::applog::append_app_log("line");
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data + "/inbox"), 0700u);
  EXPECT_EQ(mode(tmp.str("config")), 0700u);
  EXPECT_EQ(mode(log), 0600u);
  EXPECT_EQ(mode(tmp.str("elsewhere")), 0755u);  // not Mirq's
}

// The limit is checked before appending. A file of exactly 1,000,000 bytes is still appended to,
// which gives 1,000,025 bytes. A file of 1,000,001 bytes is started over and is left holding only
// the new line.
TEST_F(AppLog, SizeLimitIsOneMillionBytes) {
  ASSERT_TRUE(stores::folders::make_private_dirs(data));
  testing::write_file(log, std::string(1'000'000, 'x'));
  stores::applog::append_app_log("kept");
  EXPECT_EQ(testing::read_file(log).size(), 1'000'000u + 25u);  // 20 + "kept" + "\n"
  testing::write_file(log, std::string(1'000'001, 'x'));
  stores::applog::append_app_log("fresh");
  EXPECT_EQ(testing::read_file(log).substr(20), "fresh\n");
}

TEST_F(AppLog, ConcurrentLinesNeverInterleave) {
  // Each line is 20 + 990 + 1 = 1,011 bytes. The 800 lines in all stay under the limit, so no
  // restart drops lines during the test.
  constexpr int kThreads = 8, kLines = 100;  // 808,000 bytes: under the size limit
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(990, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) stores::applog::append_app_log(body);
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = testing::lines_of(testing::read_file(log));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 1010u);
    // Every byte after the 20-byte stamp must equal the first one. A line that mixes two threads'
    // letters fails this check, and a line cut short fails the size check above.
    EXPECT_EQ(line.find_first_not_of(line[20], 20), std::string::npos);
  }
}

// Here "data", the parent of the data folder, is a regular file, so the folder cannot be made and
// the append has to absorb the failure.
TEST_F(AppLog, UnusableFolderLosesTheLineQuietly) {
  testing::write_file(tmp.str("data"), "not a folder");
  stores::applog::append_app_log("lost");  // must neither throw nor create anything
  EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace mirq::stores::folders
