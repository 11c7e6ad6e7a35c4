// Terminal tracking: the walk over made-up process trees and windows, the /proc reader on a real
// chain of shells, and the X11 window list of a real terminal under Xvfb.
#include "desktop/relay/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "desktop/testing/test_env.hpp"
#include "platform/process.hpp"
#include "platform/x11_windows.hpp"

extern char** environ;

namespace mirq::relay::terminal {
namespace {

using namespace std::chrono_literals;

class FakeSystem final : public System {
 public:
  struct Proc {
    std::uint32_t ppid;
    std::string name;
    std::optional<std::uint64_t> started;
    bool window = false;
    bool same_user = true;
  };
  std::map<std::uint32_t, Proc> procs;
  std::set<std::uint32_t> dead;
  int window_enumerations = 0;

  void add(std::uint32_t pid, std::uint32_t ppid, std::string name, bool window = false,
           std::optional<std::uint64_t> started = 0) {
    procs[pid] = {ppid, std::move(name), started, window};
  }
  std::optional<ProcessInfo> process(std::uint32_t pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return ProcessInfo{pid, it->second.ppid, it->second.name, it->second.started,
                       it->second.same_user};
  }
  bool alive(std::uint32_t pid) override {
    return pid != 0 && procs.contains(pid) && !dead.contains(pid);
  }
  std::unordered_set<std::uint32_t> window_owners() override {
    ++window_enumerations;
    std::unordered_set<std::uint32_t> out;
    for (const auto& [pid, p] : procs) {
      if (p.window) out.insert(pid);
    }
    return out;
  }
};

std::optional<std::uint32_t> recorded(Terminals& t, const std::string& session) {
  std::lock_guard lock(t.mutex);
  auto it = t.table.find(session);
  if (it == t.table.end()) return std::nullopt;
  return it->second;
}

// hook 100 -> sh 90 -> xterm 80 (window) -> systemd 1 (a window of its own, never reached)
FakeSystem terminal_tree() {
  FakeSystem s;
  s.add(1, 0, "systemd", true);
  s.add(80, 1, "xterm", true);
  s.add(90, 80, "sh");
  s.add(100, 90, "mirq-hook");
  return s;
}

TEST(TrackSessionTerminal, RecordsTheFirstAncestorWithAMainWindow) {
  FakeSystem s = terminal_tree();
  s.procs[90].window = false;
  Terminals t;
  track_session_terminal(t, s, "s1", 100);
  EXPECT_EQ(recorded(t, "s1"), 80u);
}

TEST(TrackSessionTerminal, WalksThatRecordNothing) {
  struct Case {
    const char* what;
    void (*shape)(FakeSystem&);
    std::string session = "s1";
  };
  const Case cases[] = {
      {"a stop-list process owns the first window, in any letter case",
       [](FakeSystem& s) {
         s.procs[80].window = false;
         s.add(1, 0, "GNOME-Shell", true);
       }},
      {"a stop-list process before the window", [](FakeSystem& s) { s.procs[90].name = "sshd"; }},
      {"a parent younger than its child (a reused id)",
       [](FakeSystem& s) {
         s.procs[100].started = 500;
         s.procs[90].started = 900;
       }},
      {"a process of another user", [](FakeSystem& s) { s.procs[90].same_user = false; }},
      {"a process that vanished mid-walk", [](FakeSystem& s) { s.procs.erase(90); }},
      {"a loop without a window",
       [](FakeSystem& s) {
         s.procs[80].window = false;
         s.procs[80].ppid = 100;
         s.procs[1].window = false;
       }},
      {"no window anywhere (no display)",
       [](FakeSystem& s) {
         for (auto& [pid, p] : s.procs) p.window = false;
       }},
      {"an empty session id", [](FakeSystem&) {}, ""},
  };
  for (const Case& c : cases) {
    FakeSystem s = terminal_tree();
    c.shape(s);
    Terminals t;
    track_session_terminal(t, s, c.session, 100);
    EXPECT_TRUE(t.table.empty()) << c.what;
  }
}

TEST(TrackSessionTerminal, ExaminesAtMostTwelveProcesses) {
  for (const std::uint32_t depth : {12u, 13u}) {
    // pid 1 is the hook; pid k's parent is k + 1; the window is at pid `depth`.
    FakeSystem s;
    for (std::uint32_t pid = 1; pid <= 20; ++pid) s.add(pid, pid + 1, "sh", pid == depth);
    Terminals t;
    track_session_terminal(t, s, "s1", 1);
    EXPECT_EQ(recorded(t, "s1"), depth == 12 ? std::optional<std::uint32_t>(12) : std::nullopt)
        << depth;
  }
}

TEST(TrackSessionTerminal, UnknownStartTimesDoNotEndTheWalk) {
  FakeSystem s = terminal_tree();
  s.procs[90].started.reset();
  s.procs[80].started = 999;  // younger than sh, but sh's own start is unknown
  Terminals t;
  track_session_terminal(t, s, "s1", 100);
  EXPECT_EQ(recorded(t, "s1"), 80u);
}

TEST(TrackSessionTerminal, KeepsALiveRecordAndReplacesAnEndedOne) {
  FakeSystem s = terminal_tree();
  Terminals t;
  track_session_terminal(t, s, "s1", 100);
  ASSERT_EQ(recorded(t, "s1"), 80u);

  // Still running: nothing is enumerated, even though sh now has a window of its own.
  s.procs[90].window = true;
  const int enumerations = s.window_enumerations;
  track_session_terminal(t, s, "s1", 100);
  EXPECT_EQ(recorded(t, "s1"), 80u);
  EXPECT_EQ(s.window_enumerations, enumerations);

  // Another session on a terminal that ends, then s1's terminal ends too (a zombie counts as
  // ended): the next walk records sh and drops the other dead entry.
  s.add(200, 1, "mirq-hook");
  s.add(190, 1, "konsole", true);
  s.procs[200].ppid = 190;
  track_session_terminal(t, s, "s2", 200);
  ASSERT_EQ(recorded(t, "s2"), 190u);
  s.dead = {80, 190};
  track_session_terminal(t, s, "s1", 100);
  EXPECT_EQ(recorded(t, "s1"), 90u);
  EXPECT_EQ(recorded(t, "s2"), std::nullopt);
}

TEST(SessionTerminalPid, Lookup) {
  FakeSystem s;
  s.add(10, 1, "a", true);
  s.add(20, 1, "b", true);
  s.add(30, 1, "c", true);
  s.dead = {30};
  Terminals t;
  t.table = {{"live", 10}, {"gone", 30}};
  EXPECT_EQ(session_terminal_pid(t, s, "live"), 10u);
  // A known session whose terminal ended gives none, though another entry lives.
  EXPECT_EQ(session_terminal_pid(t, s, "gone"), std::nullopt);
  // No, an empty or an unknown session: the one live entry.
  EXPECT_EQ(session_terminal_pid(t, s, std::nullopt), 10u);
  EXPECT_EQ(session_terminal_pid(t, s, ""), 10u);
  EXPECT_EQ(session_terminal_pid(t, s, "other"), 10u);
  t.table["second"] = 20;
  EXPECT_EQ(session_terminal_pid(t, s, "other"), std::nullopt);
  t.table.clear();
  EXPECT_EQ(session_terminal_pid(t, s, std::nullopt), std::nullopt);
}

TEST(StopNames, AnyLetterCase) {
  EXPECT_TRUE(is_stop_name("Xorg"));
  EXPECT_TRUE(is_stop_name("SYSTEMD"));
  EXPECT_TRUE(is_stop_name("kwin_x11"));
  EXPECT_FALSE(is_stop_name("xterm"));
  EXPECT_FALSE(is_stop_name("bash"));
}

// ---- real processes

pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const std::string& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (std::string& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Polls `ready` every `step` until it holds or 30 s have passed (room for a loaded machine).
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds step = 10ms) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// The pid the innermost shell wrote, once it is there.
std::optional<std::uint32_t> read_pid_file(const std::string& path) {
  std::string text;
  if (!eventually([&] {
        text = mirq::testing::read_file(path);
        return !text.empty() && text.back() == '\n';
      })) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::stoul(text));
}

// The chain test -> sh -> sh -> sleep; the innermost shell writes the sleep's pid.
std::string nested_shells(const std::string& pid_file) {
  return "sh -c 'sleep 60 & echo $! > " + pid_file + "; wait'; true";
}

std::string program_name(const char* path) {
  return std::filesystem::canonical(path).filename().string();
}

TEST(ProcReader, FollowsARealChainOfShells) {
  mirq::testing::TempDir dir;
  const std::string pid_file = dir.str("sleep.pid");
  const pid_t outer = spawn({"/bin/sh", "-c", nested_shells(pid_file)});
  ASSERT_GT(outer, 0);
  const std::optional<std::uint32_t> sleep_pid = read_pid_file(pid_file);
  ASSERT_TRUE(sleep_pid);

  System& sys = desktop_system();
  // The shell's fork may not have run sleep yet.
  eventually(
      [&] { return mirq::platform::process_name(*sleep_pid) == program_name("/bin/sleep"); });
  const std::optional<ProcessInfo> sleep = sys.process(*sleep_pid);
  ASSERT_TRUE(sleep);
  EXPECT_EQ(sleep->name, program_name("/bin/sleep"));
  const std::optional<ProcessInfo> inner = sys.process(sleep->ppid);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->name, program_name("/bin/sh"));
  EXPECT_EQ(inner->ppid, static_cast<std::uint32_t>(outer));
  const std::optional<ProcessInfo> top = sys.process(inner->ppid);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->ppid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(sleep->same_user && inner->same_user);
  ASSERT_TRUE(sleep->started && inner->started && top->started);
  EXPECT_LE(*top->started, *inner->started);
  EXPECT_LE(*inner->started, *sleep->started);
  EXPECT_TRUE(sys.alive(*sleep_pid));

  // The walk over the real chain with the outer shell standing in for a window owner.
  struct OuterOwnsAWindow final : System {
    System& real;
    std::uint32_t owner;
    OuterOwnsAWindow(System& r, std::uint32_t o) : real(r), owner(o) {}
    std::optional<ProcessInfo> process(std::uint32_t pid) override { return real.process(pid); }
    bool alive(std::uint32_t pid) override { return real.alive(pid); }
    std::unordered_set<std::uint32_t> window_owners() override { return {owner}; }
  } windows(sys, static_cast<std::uint32_t>(outer));
  Terminals t;
  track_session_terminal(t, windows, "s1", *sleep_pid);
  EXPECT_EQ(recorded(t, "s1"), static_cast<std::uint32_t>(outer));
  EXPECT_EQ(session_terminal_pid(t, windows, "s1"), static_cast<std::uint32_t>(outer));

  ::kill(static_cast<pid_t>(*sleep_pid), SIGTERM);
  stop(outer);
  EXPECT_FALSE(sys.alive(static_cast<std::uint32_t>(outer)));
  EXPECT_EQ(session_terminal_pid(t, windows, "s1"), std::nullopt);
}

TEST(ProcReader, AZombieIsNotAlive) {
  const pid_t child = spawn({"/bin/sh", "-c", "exit 0"});
  ASSERT_GT(child, 0);
  // Not reaped yet: the stat reads with state Z.
  std::optional<mirq::platform::ProcessStat> stat;
  eventually([&] {
    stat = mirq::platform::read_process_stat(static_cast<std::uint32_t>(child));
    return stat && stat->state == 'Z';
  });
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'Z');
  EXPECT_FALSE(mirq::platform::process_alive(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(mirq::platform::read_process_stat(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(mirq::platform::process_alive(0));
}

TEST(ProcReader, ParsesACommandNameWithBlanksAndParentheses) {
  const std::string fields =
      " S 41 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 10 18446744073709551615";
  const auto s = mirq::platform::parse_process_stat("4242 (a (b) c) d)" + fields);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 4242u);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 41u);
  EXPECT_EQ(s->start_time, 123456u);
  EXPECT_FALSE(mirq::platform::parse_process_stat("4242 (x) S 41"));
  EXPECT_FALSE(mirq::platform::parse_process_stat("garbage"));
}

// ---- a real terminal on a real X server

class XDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // A display number of our own, far from the low ones other X servers on this machine take;
    // Xvfb writes it to the descriptor once it listens, and ends at once when it is taken.
    for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
      const int number = 400 + (static_cast<int>(::getpid()) * 7 + attempt * 131) % 20000;
      if (std::optional<std::string> started = start_xvfb(number)) display_ = ":" + *started;
    }
    ASSERT_FALSE(display_.empty())
        << "Xvfb did not start (it comes from scripts/install-deps.sh --tests)";
  }
  void TearDown() override {
    for (pid_t p : children_) stop(p);
    stop(xvfb_);
  }

  std::optional<std::string> start_xvfb(int number) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"Xvfb", ":" + std::to_string(number), "-displayfd",
                                     std::to_string(fds[1]), "-nolisten", "tcp",
                                     // No reset when the last client leaves: the
                                     // checks connect and disconnect over and over.
                                     "-noreset", "-screen", "0", "800x600x24"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    char c;
    while (rc == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') text += c;
    ::close(fds[0]);
    if (rc != 0) return std::nullopt;
    if (text.empty()) {
      stop(pid);
      return std::nullopt;
    }
    xvfb_ = pid;
    return text;
  }

  // Plays the window manager's part that the provider reads: _NET_CLIENT_LIST on the root
  // window, listing every top-level window that carries a _NET_WM_PID.
  void publish_client_list() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      const auto atom = [&](std::string_view name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr);
        const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(r);
        return a;
      };
      const xcb_atom_t list = atom("_NET_CLIENT_LIST");
      const xcb_atom_t pid = atom("_NET_WM_PID");
      std::vector<xcb_window_t> clients;
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
      if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
          xcb_get_property_reply_t* r = xcb_get_property_reply(
              c, xcb_get_property(c, 0, children[i], pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
          if (r && r->value_len == 1) clients.push_back(children[i]);
          std::free(r);
        }
        std::free(tree);
      }
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, list, XCB_ATOM_WINDOW, 32,
                          static_cast<std::uint32_t>(clients.size()), clients.data());
      xcb_flush(c);
    }
    xcb_disconnect(c);
  }

  // Polls the window list until `pid` owns a main window (the window manager lists it).
  bool wait_for_owner(std::uint32_t pid) {
    return eventually(
        [&] {
          publish_client_list();
          return mirq::platform::x11_window_owner_pids(display_).contains(pid);
        },
        20ms);
  }

  pid_t xvfb_ = -1;
  std::vector<pid_t> children_;
  std::string display_;
};

TEST_F(XDisplay, AHookInATerminalRecordsTheTerminal) {
  mirq::testing::TempDir dir;
  const std::string pid_file = dir.str("sleep.pid");
  const pid_t xterm =
      spawn({"xterm", "-e", "sh", "-c", nested_shells(pid_file)}, {"DISPLAY=" + display_});
  ASSERT_GT(xterm, 0);
  children_.push_back(xterm);
  ASSERT_TRUE(wait_for_owner(static_cast<std::uint32_t>(xterm)));
  const std::optional<std::uint32_t> sleep_pid = read_pid_file(pid_file);
  ASSERT_TRUE(sleep_pid);
  // The shells own no window.
  const auto owners = mirq::platform::x11_window_owner_pids(display_);
  EXPECT_EQ(owners.size(), 1u);

  mirq::testing::ScopedEnv display("DISPLAY", display_);
  Terminals t;
  track_session_terminal(t, desktop_system(), "s1", *sleep_pid);
  EXPECT_EQ(recorded(t, "s1"), static_cast<std::uint32_t>(xterm));

  // An unmapped terminal (iconic start keeps it unviewable) owns no main window.
  const pid_t hidden = spawn({"xterm", "-iconic", "-e", "sleep", "60"}, {"DISPLAY=" + display_});
  ASSERT_GT(hidden, 0);
  children_.push_back(hidden);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(
      mirq::platform::x11_window_owner_pids(display_).contains(static_cast<std::uint32_t>(hidden)));
}

TEST(X11Windows, NoDisplayGivesNoOwners) {
  mirq::testing::ScopedEnv display("DISPLAY", std::nullopt);
  EXPECT_TRUE(mirq::platform::x11_window_owner_pids().empty());
  EXPECT_TRUE(mirq::platform::x11_window_owner_pids(":9999").empty());
}

}  // namespace
}  // namespace mirq::relay::terminal
