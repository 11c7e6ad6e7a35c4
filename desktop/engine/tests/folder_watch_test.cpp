#include "desktop/engine/folder_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/testing/test_env.hpp"

namespace mirq::engine::folder_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

constexpr Timing kFast{std::chrono::milliseconds(50), std::chrono::milliseconds(400), 4};

// Until `count` reaches `want` (or 5 s passed), then a little longer: a further call would show.
int settled(const std::atomic<int>& count, int want) {
  for (int i = 0; i < 500 && count.load() < want; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  return count.load();
}

// After long enough for a check that was due.
int unchanged(const std::atomic<int>& count) {
  std::this_thread::sleep_for(600ms);
  return count.load();
}

struct Watching {
  TempDir dir;
  std::string folder = dir.str("bin");
  std::atomic<int> checks{0};
  Watching() { fs::create_directories(folder); }
};

TEST(FolderWatch, ABurstOfChangesIsOneCheckAndOtherEntriesAreNotLookedAt) {
  Watching w;
  write_file(w.dir.str("elsewhere"), "");
  std::unique_ptr<FolderWatch> watch = FolderWatch::start(
      "test-watch", {{w.folder, {}}, {w.dir.str("conf"), {"settings.json"}}},
      [&] {
        ++w.checks;
        return Outcome::quiet;
      },
      kFast);
  ASSERT_TRUE(watch);
  for (int i = 0; i < 20; ++i) write_file(w.folder + "/f" + std::to_string(i), "x");
  ::chmod(w.folder.c_str(), 0755);
  EXPECT_EQ(settled(w.checks, 1), 1);

  // Beside the folders, or in one of them under a name that does not matter: nothing.
  fs::create_directories(w.dir.str("conf"));
  const int after_conf = settled(w.checks, 2);  // the folder appearing is a change
  write_file(w.dir.str("elsewhere"), "y");
  write_file(w.dir.str("conf/other.json"), "{}");
  EXPECT_EQ(unchanged(w.checks), after_conf);
  // The name that matters, in a folder that did not exist when the watch began.
  write_file(w.dir.str("conf/settings.json"), "{}");
  EXPECT_EQ(settled(w.checks, after_conf + 1), after_conf + 1);
}

// A check that puts things right writes into the folder: its own notices start no second repair,
// only the one look that finds all well.
TEST(FolderWatch, ItsOwnRepairIsNotSeenAsAChange) {
  Watching w;
  const std::string file = w.folder + "/mirq-hook";
  write_file(file, "good");
  std::atomic<int> repairs{0};
  std::unique_ptr<FolderWatch> watch = FolderWatch::start(
      "test-watch", {{w.folder, {}}},
      [&] {
        ++w.checks;
        if (testing::read_file(file) == "good") return Outcome::quiet;
        ++repairs;
        fs::remove(file);
        write_file(file + ".tmp", "good");
        fs::rename(file + ".tmp", file);
        return Outcome::wrote;
      },
      kFast);
  ASSERT_TRUE(watch);
  write_file(file, "bad");
  EXPECT_EQ(settled(w.checks, 2), 2);
  EXPECT_EQ(repairs.load(), 1);
  EXPECT_EQ(testing::read_file(file), "good");

  // A check that cannot put it right is not run again until the next change.
  std::atomic<int> failed{0};
  watch = FolderWatch::start(
      "test-watch", {{w.folder, {}}},
      [&] {
        ++failed;
        write_file(w.folder + "/attempt", std::to_string(failed.load()));
        return Outcome::failed;
      },
      kFast);
  write_file(file, "bad");
  EXPECT_EQ(settled(failed, 1), 1);
  EXPECT_EQ(unchanged(failed), 1);
}

TEST(FolderWatch, AFolderRemovedOrReplacedIsWatchedAgain) {
  Watching w;
  std::unique_ptr<FolderWatch> watch = FolderWatch::start(
      "test-watch", {{w.folder, {}}},
      [&] {
        ++w.checks;
        return Outcome::quiet;
      },
      kFast);
  ASSERT_TRUE(watch);
  fs::remove_all(w.folder);
  EXPECT_EQ(settled(w.checks, 1), 1);
  fs::create_directories(w.dir.str("other"));
  fs::rename(w.dir.str("other"), w.folder);
  EXPECT_EQ(settled(w.checks, 2), 2);
  // The folder now in place is the one watched; the one moved away is not.
  write_file(w.folder + "/new", "x");
  EXPECT_EQ(settled(w.checks, 3), 3);
  fs::rename(w.folder, w.dir.str("moved"));
  const int moved = settled(w.checks, 4);
  write_file(w.dir.str("moved/x"), "x");
  EXPECT_EQ(unchanged(w.checks), moved);
}

}  // namespace
}  // namespace mirq::engine::folder_watch
