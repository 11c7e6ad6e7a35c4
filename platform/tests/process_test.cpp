#include "platform/process.hpp"
#include "platform/signal_targets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mirq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirq-process-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string put(const std::string& rel, const std::string& text, fs::perms mode) {
    const fs::path p = fs::path(dir) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p.string();
  }
  std::string read(const std::string& rel) {
    std::ifstream in(fs::path(dir) / rel);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Waits up to 10 s for `rel` to hold a whole line.
  std::string wait_line(const std::string& rel) {
    for (int i = 0; i < 1000; ++i) {
      std::string text = read(rel);
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  std::string dir;
};

constexpr fs::perms kExec = fs::perms::owner_all;
constexpr fs::perms kNoExec = fs::perms::owner_read | fs::perms::owner_write;

// Starts `program` (sleep 600) as our child, the leader of a process group of its own, and
// returns once it runs that program: the pipe closes on exec.
pid_t start_child(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char byte;
  while (::read(fds[0], &byte, 1) > 0) {
  }
  ::close(fds[0]);
  return pid;
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(Programs, SignalledProgramsByPidGroupAndAll) {
  const std::string sleep_path = find_program("sleep").value_or("/bin/sleep");
  const pid_t child = start_child(sleep_path);
  ASSERT_GT(child, 0);
  const std::string me = process_name(static_cast<std::uint32_t>(::getpid()));
  using Names = std::vector<std::string>;
  EXPECT_EQ(signalled_programs(child), Names{"sleep"});
  EXPECT_EQ(signalled_programs(-child), Names{"sleep"});
  const Names all = signalled_programs(-1);
  EXPECT_NE(std::find(all.begin(), all.end(), "sleep"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), me), all.end());  // the sender is not us
  end_child(child);
  EXPECT_EQ(signalled_programs(child), Names{});  // gone: nothing reached
  EXPECT_EQ(signalled_programs(0), Names{});

  // A WebKit helper counts as part of the program that started it.
  const std::string helper = dir + "/WebKitWebProcess";
  fs::copy_file(sleep_path, helper);
  fs::permissions(helper, kExec);
  const pid_t web = start_child(helper);
  ASSERT_GT(web, 0);
  EXPECT_EQ(process_name(static_cast<std::uint32_t>(web)), "WebKitWebProcess");
  EXPECT_EQ(owning_program(static_cast<std::uint32_t>(web)), me);
  EXPECT_EQ(signalled_programs(web), Names{me});
  end_child(web);
}

// What pkill, pgrep and lsof -t match on: names, command lines and the sockets' ports.
TEST_F(Programs, SignallableProcessesAndTheProgramsOnAPort) {
  const std::string sleep_path = find_program("sleep").value_or("/bin/sleep");
  const pid_t child = start_child(sleep_path);
  ASSERT_GT(child, 0);
  const std::vector<ProcessEntry> all = signallable_processes();
  const auto sleeper = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& e) {
    return e.name == "sleep" && e.command_line.starts_with(sleep_path + " ");
  });
  ASSERT_NE(sleeper, all.end());
  EXPECT_EQ(sleeper->program, "sleep");
  end_child(child);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int port = ntohs(address.sin_port);
  const std::string me = process_name(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(programs_on_port(port), std::vector<std::string>{me});
  ::close(listener);
  EXPECT_EQ(programs_on_port(port), std::vector<std::string>{});
}

TEST_F(Programs, FindProgramTakesTheFirstExecutableFileOfAnAbsoluteFolder) {
  const std::string good = put("good/code", "#!/bin/sh\n", kExec);
  put("plain/code", "", kNoExec);
  fs::create_directories(fs::path(dir) / "folder/code");
  // A relative entry would name the current folder's programs: the agent's project.
  put("rel/code", "#!/bin/sh\n", kExec);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  const std::string path = ":rel:./rel:" + dir + "/missing:" + dir + "/plain:" + dir +
                           "/folder:" + dir + "/good:" + dir + "/rel";
  EXPECT_EQ(find_program("code", path), good);
  EXPECT_EQ(find_program("code", "rel::."), std::nullopt);
  EXPECT_EQ(find_program("good/code", "/"), std::nullopt);
  EXPECT_EQ(find_program("", dir + "/good"), std::nullopt);
  // A link to an executable is the executable.
  fs::create_symlink(good, fs::path(dir) / "plain/linked");
  EXPECT_EQ(find_program("linked", dir + "/plain"), dir + "/plain/linked");
  fs::current_path(cwd);
}

TEST_F(Programs, SpawnDetachedStartsAlonePlainAndReaped) {
  // A descriptor without close-on-exec, as a careless library leaves one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string script =
      "read line; echo \"stdin=$? sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$ "
      "$(grep SigIgn /proc/$$/status | tr -d '\\t') fds=$(ls /proc/$$/fd | tr '\\n' ' ')\" > " +
      dir + "/out.tmp; mv " + dir + "/out.tmp " + dir + "/out";
  // Ignored here, as Mirq ignores it: the child starts with every signal at its default.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", script}));
  std::signal(SIGPIPE, old_pipe);
  ::close(leaked);
  for (int i = 0; i < 1000 && !fs::exists(fs::path(dir) / "out"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string out = wait_line("out");
  ASSERT_FALSE(out.empty());
  // "stdin=1 sid=S pid=P SigIgn:MASK fds=0 1 2 3 "
  std::istringstream words(out);
  std::string in, sid, pid, ignored;
  words >> in >> sid >> pid >> ignored;
  // End of input at once (/dev/null), a session led by the child, only 0-2 (and ls's own).
  EXPECT_EQ(in, "stdin=1");
  pid = pid.substr(4);
  EXPECT_EQ(sid, "sid=" + pid);
  EXPECT_EQ(out.find(" " + std::to_string(leaked) + " "), std::string::npos) << out;
  const unsigned long long mask = std::stoull(ignored.substr(7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out;
  // Reaped: no zombie is left once it ended.
  const std::string proc = "/proc/" + pid;
  for (int i = 0; i < 1000 && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc));
}

TEST_F(Programs, SpawnDetachedSaysWhenNothingStarted) {
  EXPECT_FALSE(spawn_detached({}));
  EXPECT_FALSE(spawn_detached({dir + "/missing"}));
  EXPECT_FALSE(spawn_detached({put("plain", "#!/bin/sh\n", kNoExec)}));
  EXPECT_FALSE(spawn_detached({"sh", "-c", "true"}));  // not a full path
}

}  // namespace
}  // namespace mirq::platform
