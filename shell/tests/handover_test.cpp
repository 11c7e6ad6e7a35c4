#include "shell/handover.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/testing/test_env.hpp"
#include "platform/fd.hpp"

namespace mirq::shell::handover {
namespace {

using namespace std::chrono_literals;
using mirq::platform::Fd;
using testing::TempDir;

// What the running instance was handed, as its server thread saw it.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Request> requests;

  void add(Request r) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
    changed.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

Fd connect_to(const std::string& path) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

const Request kSecond{{"mirq", "--x", "caf\xc3\xa9"}, "/home/u/project"};

TEST(Handover, RequestsRoundTripAndOthersAreRefused) {
  EXPECT_EQ(encode(kSecond), R"({"argv":["mirq","--x","café"],"cwd":"/home/u/project"})");
  EXPECT_EQ(decode(encode(kSecond)), kSecond);
  EXPECT_EQ(decode(encode({{"\xff"}, "\xfe/"}))->argv[0], "\xef\xbf\xbd");
  for (std::string_view bad :
       {"", "[]", "null", R"({"argv":["a"]})", R"({"cwd":"/"})", R"({"argv":"a","cwd":"/"})",
        R"({"argv":[1],"cwd":"/"})", R"({"argv":[],"cwd":7})", R"({"argv":[],"cwd":"/"} x)"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

TEST(Handover, TheSecondLaunchHandsOverToTheFirst) {
  TempDir dir;
  Claim first = claim(dir.str(), dir.str(), {{"mirq"}, "/"});
  ASSERT_EQ(first.outcome, Claim::Outcome::first) << first.error;
  struct stat st {};
  ASSERT_EQ(lstat(dir.str(std::string(kSocketName)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Received got;
  first.server->serve([&got](Request r) { got.add(std::move(r)); });

  // A peer that never speaks and one that sends too much hold up nobody.
  Fd silent = connect_to(dir.str(std::string(kSocketName)));
  ASSERT_TRUE(silent.valid());
  Fd flood = connect_to(dir.str(std::string(kSocketName)));
  ASSERT_TRUE(flood.valid());
  const std::string big(kMaxRequest + 10, 'x');
  (void)mirq::platform::write_all(flood.get(), big, mirq::platform::deadline_in(2s));

  const auto before = std::chrono::steady_clock::now();
  Claim second = claim(dir.str(), dir.str(), kSecond);
  EXPECT_EQ(second.outcome, Claim::Outcome::handed_over);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(second.server);
  ASSERT_EQ(got.count(), 1u);
  EXPECT_EQ(got.requests[0], kSecond);

  // Neither the flood nor a line that is no request is answered.
  mirq::platform::ReadResult answer =
      mirq::platform::read_line_until(flood.get(), 16, mirq::platform::deadline_in(3s));
  EXPECT_NE(answer.status, mirq::platform::IoStatus::ok);
  Fd junk = connect_to(dir.str(std::string(kSocketName)));
  (void)mirq::platform::write_all(junk.get(), "[1,2]\n", mirq::platform::deadline_in(2s));
  answer = mirq::platform::read_line_until(junk.get(), 16, mirq::platform::deadline_in(3s));
  EXPECT_EQ(answer.status, mirq::platform::IoStatus::eof);
  // The silent one was closed once its time was up.
  answer = mirq::platform::read_line_until(silent.get(), 16, mirq::platform::deadline_in(3s));
  EXPECT_EQ(answer.status, mirq::platform::IoStatus::eof);
  EXPECT_EQ(got.count(), 1u);

  // Once the first instance is gone, the next launch is the first again.
  first.server.reset();
  EXPECT_FALSE(std::filesystem::exists(dir.str(std::string(kSocketName))));
  Claim third = claim(dir.str(), dir.str(), kSecond);
  EXPECT_EQ(third.outcome, Claim::Outcome::first);
}

TEST(Handover, AnInstanceThatDoesNotAnswerIsReported) {
  TempDir dir;
  Claim first = claim(dir.str(), dir.str(), {{"mirq"}, "/"});
  ASSERT_EQ(first.outcome, Claim::Outcome::first);
  // Not serving yet: the request waits in the backlog until the wait is over.
  const auto before = std::chrono::steady_clock::now();
  Claim second = claim(dir.str(), dir.str(), kSecond, 300ms);
  EXPECT_EQ(second.outcome, Claim::Outcome::no_answer);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
}

TEST(Handover, AStaleSocketIsReplacedAndAnotherFileIsNot) {
  TempDir dir;
  {
    Fd stale(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, dir.str(std::string(kSocketName)).c_str(),
                 sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  Claim first = claim(dir.str(), dir.str(), {{"mirq"}, "/"});
  ASSERT_EQ(first.outcome, Claim::Outcome::first) << first.error;
  first.server.reset();

  testing::write_file(dir.str(std::string(kSocketName)), "mine");
  Claim blocked = claim(dir.str(), dir.str(), {{"mirq"}, "/"});
  EXPECT_EQ(blocked.outcome, Claim::Outcome::failed);
  EXPECT_NE(blocked.error.find("is not a socket"), std::string::npos) << blocked.error;
  EXPECT_EQ(testing::read_file(dir.str(std::string(kSocketName))), "mine");
}

// The vault's lock decides, whatever runtime folder each launch was given: the second hands over
// to the socket the first wrote into it; without an answer there it runs nothing.
TEST(Handover, OneInstancePerVaultAcrossRuntimeFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "data");
  std::filesystem::create_directories(dir.path / "run-a");
  std::filesystem::create_directories(dir.path / "run-b");
  Claim first = claim(dir.str("data"), dir.str("run-a"), {{"mirq"}, "/"});
  ASSERT_EQ(first.outcome, Claim::Outcome::first) << first.error;
  EXPECT_EQ(testing::read_file(dir.str("data/vault.lock")),
            dir.str("run-a/" + std::string(kSocketName)) + "\n");
  Received got;
  first.server->serve([&got](Request r) { got.add(std::move(r)); });

  Claim second = claim(dir.str("data"), dir.str("run-b"), kSecond);
  EXPECT_EQ(second.outcome, Claim::Outcome::handed_over);
  EXPECT_FALSE(second.server);
  ASSERT_EQ(got.count(), 1u);
  EXPECT_EQ(got.requests[0], kSecond);
  EXPECT_FALSE(std::filesystem::exists(dir.str("run-b/" + std::string(kSocketName))));

  // Another vault in the same runtime folder still finds the running one there.
  std::filesystem::create_directories(dir.path / "data-2");
  Claim other = claim(dir.str("data-2"), dir.str("run-a"), kSecond);
  EXPECT_EQ(other.outcome, Claim::Outcome::handed_over);
  EXPECT_EQ(got.count(), 2u);

  // A vault lock that names no socket that answers: the launch ends unanswered.
  testing::write_file(dir.str("data/vault.lock"), "/nowhere/mirq-app.sock\n");
  Claim lost = claim(dir.str("data"), dir.str("run-b"), kSecond, 300ms, 300ms);
  EXPECT_EQ(lost.outcome, Claim::Outcome::no_answer);
  EXPECT_FALSE(lost.server);

  first.server.reset();
  Claim next = claim(dir.str("data"), dir.str("run-b"), kSecond);
  EXPECT_EQ(next.outcome, Claim::Outcome::first) << next.error;
}

// At quit the first stops answering but keeps its locks until its last write: a launch meanwhile
// is handed to nobody, waits, and is the first once the locks go.
TEST(Handover, ALaunchDuringTheQuitWaitsForTheLocks) {
  TempDir dir;
  Claim first = claim(dir.str(), dir.str(), {{"mirq"}, "/"});
  ASSERT_EQ(first.outcome, Claim::Outcome::first) << first.error;
  Received got;
  first.server->serve([&got](Request r) { got.add(std::move(r)); });
  first.server->stop_serving();
  EXPECT_FALSE(std::filesystem::exists(dir.str(std::string(kSocketName))));

  std::atomic<bool> released{false};
  std::thread quitting([&] {
    std::this_thread::sleep_for(500ms);
    released = true;
    first.server.reset();
  });
  Claim second = claim(dir.str(), dir.str(), kSecond);
  quitting.join();
  EXPECT_EQ(second.outcome, Claim::Outcome::first) << second.error;
  EXPECT_TRUE(released);
  EXPECT_EQ(got.count(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.str(std::string(kSocketName))));
}

// A lock and socket that another user holds in a shared folder never get our command line.
TEST(Handover, AnotherUsersInstanceIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  chmod(dir.str().c_str(), 0777);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    umask(0);
    Claim theirs = claim(dir.str(), dir.str(), {{"mirq"}, "/"});
    if (theirs.outcome != Claim::Outcome::first) _exit(3);
    chmod(dir.str(std::string(kSocketName)).c_str(), 0666);
    bool heard = false;
    theirs.server->serve([&heard](Request) { heard = true; });
    (void)!write(ready[1], "r", 1);
    sleep(2);
    _exit(heard ? 4 : 0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  Claim mine = claim(dir.str(), dir.str(), kSecond, 500ms);
  EXPECT_EQ(mine.outcome, Claim::Outcome::no_answer);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mirq::shell::handover
