#include "platform/folders.hpp"
#include "platform/relay_socket.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace mirq::platform {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and puts them back afterwards.
class Env {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mirq-platform-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Folders, AbsolutePathFromEnv) {
  // clang-format off
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"/abs/dir", "/abs/dir"}, {"/", "/"},   {"rel/dir", std::nullopt},
      {"./x", std::nullopt},     {"", std::nullopt}, {std::nullopt, std::nullopt},
      {"C:\\x", std::nullopt},   {"/bytes\xff", "/bytes\xff"},
  };
  // clang-format on
  for (const auto& [value, expected] : cases) {
    Env env;
    env.set("MIRQ_TEST_PATH", value);
    EXPECT_EQ(absolute_path_from_env("MIRQ_TEST_PATH"), expected) << value.value_or("(unset)");
  }
}

TEST(Folders, ConfigAndDataFolders) {
  Env env;
  env.set("MIRQ_CONFIG_DIR", std::nullopt);
  env.set("MIRQ_DATA_DIR", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", "/home/u");
  EXPECT_EQ(config_dir(), "/home/u/.config/Mirq");
  EXPECT_EQ(data_dir(), "/home/u/.local/share/Mirq");

  env.set("XDG_CONFIG_HOME", "/xdg/config");
  env.set("XDG_DATA_HOME", "relative");  // ignored: not absolute
  EXPECT_EQ(config_dir(), "/xdg/config/Mirq");
  EXPECT_EQ(data_dir(), "/home/u/.local/share/Mirq");

  env.set("MIRQ_CONFIG_DIR", "/override");
  env.set("MIRQ_DATA_DIR", "not/absolute");
  EXPECT_EQ(config_dir(), "/override");
  EXPECT_EQ(data_dir(), "/home/u/.local/share/Mirq");
}

TEST(Folders, HomeNeverRelative) {
  Env env;
  for (const char* home : {"", "relative/home", "."}) {
    env.set("HOME", home);
    auto dir = home_dir();
    // The password database answers instead; whatever it gives is absolute.
    if (dir) {
      EXPECT_EQ(dir->front(), '/') << home;
    }
    auto config = config_dir();
    if (config) {
      EXPECT_EQ(config->front(), '/') << home;
    }
  }
  env.set("HOME", std::nullopt);
  if (auto dir = home_dir()) {
    EXPECT_EQ(dir->front(), '/');
  }
}

// Writes `text` to a /proc file of this process.
bool write_proc(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A mount namespace of this process's own (as root, else in a user namespace that maps this
// user to itself) with an empty /tmp.
bool own_empty_tmp() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

// Runs `body` in a forked child with a /tmp of its own, for checks of /tmp/mirq-{uid}: that
// folder is where a running Mirq without XDG_RUNTIME_DIR keeps its socket, and where another
// test run on the machine would meet this one. The child prints its failures, which fail the
// test here. False when no mount namespace can be had.
bool in_own_tmp(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!own_empty_tmp()) _exit(77);
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are above";
  return true;
}

TEST(Folders, RuntimeFolderMustBePrivate) {
  TempDir tmp;
  Env env;
  env.set("XDG_RUNTIME_DIR", tmp.path());
  chmod(tmp.path().c_str(), 0700);
  EXPECT_EQ(runtime_dir(false), tmp.path());
  EXPECT_EQ(relay_socket_path(false), tmp.path() + "/mirq.sock");

  // Open to others: not ours to use; the /tmp/mirq-{uid} fallback is used instead.
  const bool ran = in_own_tmp([&] {
    fs::create_directories(tmp.path());
    chmod(tmp.path().c_str(), 0755);
    const std::string fallback = "/tmp/mirq-" + std::to_string(geteuid());
    auto dir = runtime_dir(true);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, fallback);
    struct stat st {};
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  });
  if (!ran) GTEST_SKIP() << "no mount namespace to be had";
}

// What runtime_dir gives a process of another user (uid 54321, no passwd entry needed: HOME is
// set) whose /tmp/mirq-{uid} was made first by someone else, as a folder or a link.
void runtime_folder_taken_by_another_user() {
  constexpr uid_t kOther = 54321;
  const std::string squatted = "/tmp/mirq-" + std::to_string(kOther);
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link" : "a folder");
    TempDir tmp;
    chmod(tmp.path().c_str(), 0755);
    const std::string home = tmp.path() + "/home";
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), kOther, kOther), 0);
    fs::remove_all(squatted);
    if (as_link) {
      fs::create_directory_symlink(tmp.path(), squatted);
    } else {
      ASSERT_EQ(mkdir(squatted.c_str(), 0700), 0);  // root's, not the user's
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(out[0]);
      if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(3);
      setenv("HOME", home.c_str(), 1);
      unsetenv("XDG_RUNTIME_DIR");
      unsetenv("XDG_DATA_HOME");
      unsetenv("MIRQ_DATA_DIR");
      // A client finds nothing before the server moved; the server moves; then the client follows.
      const std::string before = runtime_dir(false).value_or("none");
      const std::string server = runtime_dir(true).value_or("none");
      const std::string client = relay_socket_path(false).value_or("none");
      const std::string text = before + "\n" + server + "\n" + client + "\n";
      (void)!write(out[1], text.data(), text.size());
      _exit(0);
    }
    close(out[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string run = home + "/.local/share/Mirq/run";
    EXPECT_EQ(got, "none\n" + run + "\n" + run + "/mirq.sock\n");
    struct stat st {};
    ASSERT_EQ(lstat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::remove(squatted);
  }
}

TEST(Folders, RuntimeFolderTakenByAnotherUserMovesUnderTheDataFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  if (!in_own_tmp(runtime_folder_taken_by_another_user)) GTEST_SKIP() << "no mount namespace";
}

TEST(Folders, CurrentExePath) {
  auto exe = current_exe_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->ends_with("platform_test")) << *exe;
}

// A listening Unix socket in a temporary folder.
class Listener {
 public:
  explicit Listener(const std::string& path, int backlog = 8) {
    fd_.reset(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd(), backlog), 0);
  }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

constexpr std::chrono::milliseconds kWindow{300};

TEST(RelaySocket, ConnectAndPeerChecks) {
  TempDir tmp;
  const std::string path = tmp.path() + "/mirq.sock";
  EXPECT_EQ(connect_relay(path, kWindow).status, ConnectStatus::unreachable);  // no socket

  {
    Listener server(path);
    auto conn = connect_relay(path, kWindow);
    ASSERT_EQ(conn.status, ConnectStatus::connected);
    EXPECT_TRUE(peer_is_same_user(conn.fd.get()));
    const Fd accepted(accept(server.fd(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    // The server's view: the client is this very test program, and no other.
    auto self = current_exe_path();
    ASSERT_TRUE(self.has_value());
    EXPECT_TRUE(peer_program_is(accepted.get(), *self));
    EXPECT_FALSE(peer_program_is(accepted.get(), "/bin/sh"));
    EXPECT_FALSE(peer_program_is(accepted.get(), tmp.path() + "/missing"));
    auto cred = peer_credentials(accepted.get());
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->pid, getpid());
  }
  // The socket file is left behind by a server that is gone: refused, at once.
  EXPECT_EQ(connect_relay(path, kWindow).status, ConnectStatus::unreachable);
  EXPECT_EQ(connect_relay(std::string(200, 'x'), kWindow).status, ConnectStatus::unreachable);
}

TEST(RelaySocket, BusyBacklogGivesUp) {
  TempDir tmp;
  const std::string path = tmp.path() + "/mirq.sock";
  Listener server(path, 0);
  // One connection fills a backlog of 0; every further attempt meets a busy socket.
  auto first = connect_relay(path, kWindow);
  ASSERT_EQ(first.status, ConnectStatus::connected);
  EXPECT_EQ(connect_relay(path, kWindow).status, ConnectStatus::unreachable);
}

// A copy of sleep(1) running from `path`; killed and reaped at the end.
class Sleeper {
 public:
  explicit Sleeper(const std::string& path) {
    fs::copy_file("/bin/sleep", path);
    pid_ = fork();
    if (pid_ == 0) {
      execl(path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until the exec has happened, /proc shows this test program (at most 30 s, room for a
    // loaded machine).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peer_program_path(pid_) != fs::canonical(path).string() &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(2000);
    }
  }
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(RelaySocket, PeerProgramPathIsTheFileThatRuns) {
  TempDir tmp;
  const std::string path = tmp.path() + "/mirq-hook";
  {
    Sleeper running(path);
    EXPECT_EQ(peer_program_path(running.pid()), fs::canonical(path).string());
    // Deleted while it runs: the kernel says "(deleted)", and that is no program path.
    fs::remove(path);
    EXPECT_EQ(peer_program_path(running.pid()), std::nullopt);
  }
  {
    Sleeper running(path);
    // Replaced while it runs: a new file under the old name is not what runs.
    fs::copy_file("/bin/true", path + ".new");
    fs::rename(path + ".new", path);
    EXPECT_EQ(peer_program_path(running.pid()), std::nullopt);
  }
  EXPECT_EQ(peer_program_path(0), std::nullopt);
  EXPECT_EQ(peer_program_path(getpid()), fs::canonical("/proc/self/exe").string());
}

TEST(RelaySocket, ParentProgramIsTheParentNow) {
  TempDir tmp;
  const std::string own = fs::canonical("/proc/self/exe").string();
  {
    Sleeper child(tmp.path() + "/child");
    EXPECT_EQ(parent_program(child.pid()), own);
  }
  EXPECT_EQ(parent_program(getpid()), peer_program_path(getppid()));
  EXPECT_EQ(parent_program(0), std::nullopt);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const Fd a(fds[0]);
  const Fd b(fds[1]);
  EXPECT_EQ(peer_socket_parent_program(a.get(), getpid()), peer_program_path(getppid()));

  // Orphaned: its parent is no longer the one that started it.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      close(out[0]);
      close(out[1]);
      pause();
      _exit(0);
    }
    (void)!write(out[1], &grandchild, sizeof grandchild);
    _exit(0);
  }
  close(out[1]);
  pid_t orphan = -1;
  ASSERT_EQ(read(out[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  close(out[0]);
  waitpid(middle, nullptr, 0);
  EXPECT_NE(parent_program(orphan), own);
  kill(orphan, SIGKILL);
}

}  // namespace
}  // namespace mirq::platform
