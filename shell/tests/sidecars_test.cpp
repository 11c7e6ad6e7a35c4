#include "shell/sidecars.hpp"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::shell::sidecars {
namespace {

namespace fs = std::filesystem;
using mirq::testing::read_file;
using mirq::testing::write_file;

class Sidecars : public ::testing::Test {
 protected:
  Sidecars() : data_env_("MIRQ_DATA_DIR", dir_.str("data")) {
    fs::create_directories(dir_.path / "build");
    fs::create_directories(dir_.path / "release");
    write_file(built(), std::string(300000, 'h'));
    set_mtime(built(), 1700000000, 123456789);
  }
  std::string built() const { return dir_.str("build/mirq-hook"); }
  std::string target() const { return dir_.str("data/bin/mirq-hook"); }
  std::vector<std::string> looked_in() const {
    return {dir_.str("build/mirq-hook"), dir_.str("build/../release/mirq-hook"),
            dir_.str("build/_up_/target/release/mirq-hook")};
  }
  // The digest this build made: the built hook's, unless a test says otherwise.
  static std::string digest_of(const std::string& bytes) {
    return mirq::crypto::hex(mirq::crypto::sha256(bytes));
  }
  void ensure() { ensure_sidecar_exe("mirq-hook", target(), looked_in(), built_sha256_); }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const std::string& line : mirq::testing::lines_of(read_file(dir_.str("data/mirq.log")))) {
      out.push_back(line.substr(20));
    }
    return out;
  }
  static void set_mtime(const std::string& path, time_t sec, long nsec) {
    const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static struct stat info(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
  }
  // The target's folder holds nothing but the target.
  std::vector<std::string> bin_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path / "data/bin")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  mirq::testing::TempDir dir_;
  mirq::testing::ScopedEnv data_env_;
  std::string built_sha256_ = digest_of(std::string(300000, 'h'));
};

TEST(SidecarCandidates, BesideTheProgramThenTheReleaseFolders) {
  EXPECT_EQ(candidates("/opt/mirq", "mirq-hook"),
            (std::vector<std::string>{"/opt/mirq/mirq-hook", "/opt/mirq/../release/mirq-hook",
                                      "/opt/mirq/_up_/target/release/mirq-hook"}));
}

TEST_F(Sidecars, CopiedWithItsTimeAndModeThenLeftWhileItMatches) {
  ensure();
  struct stat st = info(target());
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(read_file(target()), read_file(built()));
  EXPECT_EQ(bin_names(), std::vector<std::string>{"mirq-hook"});

  // The program in place: the same file stays (the same inode, its bytes as they are), touched
  // or not.
  const ino_t first = st.st_ino;
  ensure();
  EXPECT_EQ(info(target()).st_ino, first);
  set_mtime(built(), 1700000001, 0);
  ensure();
  EXPECT_EQ(info(target()).st_ino, first);

  // Changed in place, even with its size and time kept: the built one goes back.
  write_file(target(), std::string(300000, 'x'));
  set_mtime(target(), 1700000000, 123456789);
  ensure();
  EXPECT_EQ(read_file(target()), read_file(built()));

  // Rebuilt: copied.
  write_file(built(), "a smaller hook");
  built_sha256_ = digest_of("a smaller hook");
  ensure();
  EXPECT_EQ(read_file(target()), "a smaller hook");
  EXPECT_TRUE(log().empty());
}

// Another program beside mirq, in the place of the one it built, is refused wherever it stands;
// one that is the built program in a later place is taken. An older copy stays.
TEST_F(Sidecars, OnlyTheProgramThisBuildMadeIsInstalled) {
  write_file(built(), "someone else's hook");
  ensure();
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(log(), std::vector<std::string>{"refused to install mirq-hook: " + looked_in()[0] +
                                            " is not the program this build made"});

  fs::create_directories(dir_.path / "data/bin");
  write_file(target(), "the old hook");
  ensure();
  EXPECT_EQ(read_file(target()), "the old hook");
  EXPECT_EQ(bin_names(), std::vector<std::string>{"mirq-hook"});

  write_file(dir_.str("release/mirq-hook"), std::string(300000, 'h'));
  ensure();
  EXPECT_EQ(read_file(target()), std::string(300000, 'h'));
  EXPECT_EQ(log().size(), 3u);
}

TEST_F(Sidecars, TheFirstCandidateThatExistsIsTaken) {
  fs::remove(built());
  write_file(dir_.str("release/mirq-hook"), "the release build");
  built_sha256_ = digest_of("the release build");
  ensure();
  EXPECT_EQ(read_file(target()), "the release build");
}

TEST_F(Sidecars, NoneFoundIsLoggedWithEveryPlace) {
  fs::remove(built());
  ensure();
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(log(), std::vector<std::string>{"mirq-hook not found. Looked in: " + looked_in()[0] +
                                            ", " + looked_in()[1] + ", " + looked_in()[2]});
}

TEST_F(Sidecars, ALinkInItsPlaceIsReplacedNotFollowed) {
  fs::create_directories(dir_.path / "data/bin");
  const std::string elsewhere = dir_.str("elsewhere");
  write_file(elsewhere, "someone's file");
  fs::create_symlink(elsewhere, target());
  ensure();
  EXPECT_TRUE(S_ISREG(info(target()).st_mode));
  EXPECT_EQ(read_file(target()), read_file(built()));
  EXPECT_EQ(read_file(elsewhere), "someone's file");
  EXPECT_TRUE(log().empty());
}

TEST_F(Sidecars, AFolderInItsPlaceIsLeftAloneAndLogged) {
  fs::create_directories(dir_.path / "data/bin/mirq-hook/inside");
  ensure();
  EXPECT_TRUE(fs::is_directory(dir_.path / "data/bin/mirq-hook/inside"));
  EXPECT_EQ(bin_names(), std::vector<std::string>{"mirq-hook"});
  EXPECT_EQ(log(), std::vector<std::string>{"could not install mirq-hook: Is a directory"});
}

TEST_F(Sidecars, ACopyThatCannotBeRunIsReplaced) {
  ensure();
  ::chmod(target().c_str(), 0644);
  ensure();
  EXPECT_EQ(info(target()).st_mode & 07777, 0755u);
  EXPECT_TRUE(log().empty());
}

// While mirq runs: whatever was done to bin or a program in it is found, put right as at the
// start and said in one line; a second look finds nothing.
TEST_F(Sidecars, ARepairPutsBackWhatWasChanged) {
  const std::string bin = dir_.str("data/bin");
  const std::vector<Program> programs{{"mirq-hook", target(), looked_in(), built_sha256_}};
  const std::string elsewhere = dir_.str("elsewhere");
  struct Case {
    const char* found;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"mirq-hook had been replaced by another program",
       [&] { write_file(target(), "#!/bin/sh\nexit 0\n"); }},
      {"mirq-hook had its mode changed to 0000", [&] { ::chmod(target().c_str(), 0); }},
      {"mirq-hook had been removed", [&] { fs::remove(target()); }},
      {"mirq-hook had been replaced by a link",
       [&] {
         fs::copy_file(target(), elsewhere, fs::copy_options::overwrite_existing);
         fs::remove(target());
         fs::create_symlink(elsewhere, target());
       }},
      {"the folder had its mode changed to 0755", [&] { ::chmod(bin.c_str(), 0755); }},
      {"the folder had its mode changed to 0000", [&] { ::chmod(bin.c_str(), 0); }},
      {"the folder had been removed; mirq-hook had been removed", [&] { fs::remove_all(bin); }},
      {"the folder had been replaced by something that is not a folder; mirq-hook had been "
       "removed",
       [&] {
         fs::rename(bin, elsewhere + "-bin");
         fs::create_directory_symlink(elsewhere + "-bin", bin);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    fs::remove_all(elsewhere + "-bin");
    ensure();
    ASSERT_EQ(repair_sidecars(bin, programs).outcome, engine::folder_watch::Outcome::quiet);
    c.change();
    const Repair r = repair_sidecars(bin, programs);
    EXPECT_EQ(r.outcome, engine::folder_watch::Outcome::wrote);
    EXPECT_EQ(r.summary, "Mirq repaired " + bin + ": " + c.found);
    EXPECT_EQ(program_problem(target(), built_sha256_), std::nullopt);
    EXPECT_EQ(folder_problem(bin), std::nullopt);
    EXPECT_EQ(read_file(target()), read_file(built()));
    const Repair again = repair_sidecars(bin, programs);
    EXPECT_EQ(again.outcome, engine::folder_watch::Outcome::quiet);
    EXPECT_EQ(again.summary, "");
  }
  EXPECT_TRUE(log().empty());

  // No copy of this build's program to take: said so, and the watch waits for the next change.
  fs::remove(built());
  fs::remove(target());
  const Repair r = repair_sidecars(bin, programs);
  EXPECT_EQ(r.outcome, engine::folder_watch::Outcome::failed);
  EXPECT_EQ(r.summary, "Mirq could not repair " + bin +
                           " (mirq-hook: no copy that this build made was found): mirq-hook had "
                           "been removed");
}

// Runs `body` in a child in which `bin` holds at most 64 KiB: a small tmpfs in a mount namespace
// of its own when this process may mount, else a limit on the size of the files it writes. The
// child's failures fail the test here.
void with_full_bin(const std::string& bin, const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount("tmpfs", bin.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!mounted) {
      // Writes past the limit then fail with EFBIG instead of ending the process.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are above";
}

TEST_F(Sidecars, ACopyCutShortLeavesTheOldOneWhole) {
  fs::create_directories(dir_.path / "data/bin");
  with_full_bin(dir_.str("data/bin"), [&] {
    write_file(target(), "the old hook");
    ensure();
    EXPECT_EQ(read_file(target()), "the old hook");
    EXPECT_EQ(bin_names(), std::vector<std::string>{"mirq-hook"});
    EXPECT_TRUE(log().empty());

    // With no older copy the failure is told.
    fs::remove(target());
    ensure();
    EXPECT_FALSE(fs::exists(target()));
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0] == "could not install mirq-hook: No space left on device" ||
                log()[0] == "could not install mirq-hook: File too large")
        << log()[0];
  });
}

}  // namespace
}  // namespace mirq::shell::sidecars
