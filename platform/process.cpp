/*
 * Reads facts about other processes from /proc and starts detached programs. parse_process_stat
 * splits the stat line after the last ")", and read_process_stat, process_alive and the relay code
 * in relay_socket.cpp build on it. process_name prefers the exe link and falls back to comm.
 * find_program walks a PATH list for an executable regular file. spawn_detached starts a program
 * with posix_spawn and hands the child to a detached thread that reaps it.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/thread.hpp"

// The child is given this process's environment unchanged.
extern char** environ;

namespace mirq::platform {
namespace {

// The most bytes read from a stat file.
constexpr std::size_t kStatLimit = 4096;

std::string proc_path(std::uint32_t pid, std::string_view leaf) {
  std::string p = "/proc/" + std::to_string(pid);
  if (!leaf.empty()) {
    p += '/';
    p += leaf;
  }
  return p;
}

// Only a whole decimal number is accepted. "12x", an empty string and a leading sign all fail, and
// so does a value that does not fit 64 bits.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The next blank-separated field of `rest`, removed from it.
std::string_view next_field(std::string_view& rest) {
  // Only spaces separate fields. Example: with rest " S 1 7", this returns "S" and leaves " 1 7".
  // An empty or all-space rest returns empty and empties rest.
  const std::size_t begin = rest.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const std::size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  // "pid (comm) state ppid ..." with comm free-form: the last ")" ends it.
  const std::size_t open = text.find(" (");
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessStat s;
  std::uint64_t pid = 0;
  // The pid is the text before " (", and it must fit in 32 bits.
  if (!parse_u64(text.substr(0, open), pid) || pid > UINT32_MAX) return std::nullopt;
  s.pid = static_cast<std::uint32_t>(pid);
  std::string_view rest = text.substr(close + 1);
  // Only the first line is parsed.
  if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos)
    rest = rest.substr(0, nl);
  // Fields from 3 on: state, ppid, ... starttime is field 22.
  const std::string_view state = next_field(rest);
  if (state.size() != 1) return std::nullopt;
  s.state = state[0];
  std::uint64_t ppid = 0;
  if (!parse_u64(next_field(rest), ppid) || ppid > UINT32_MAX) return std::nullopt;
  s.ppid = static_cast<std::uint32_t>(ppid);
  std::uint64_t pgrp = 0;
  if (!parse_u64(next_field(rest), pgrp) || pgrp > UINT32_MAX) return std::nullopt;
  s.pgrp = static_cast<std::uint32_t>(pgrp);
  // Fields 6 to 21, sixteen in all, are skipped. Any one that is missing fails the parse.
  for (int field = 6; field < 22; ++field) {
    if (next_field(rest).empty()) return std::nullopt;
  }
  if (!parse_u64(next_field(rest), s.start_time)) return std::nullopt;
  return s;
}

std::optional<ProcessStat> read_process_stat(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  FileRead file = read_regular_file(proc_path(pid, "stat"), kStatLimit);
  // /proc files report a size of 0, so a regular-file read with a limit is what fits them.
  if (file.status != FileRead::Status::ok) return std::nullopt;
  std::optional<ProcessStat> s = parse_process_stat(file.data);
  // A stat file that names a different pid is refused.
  if (!s || s->pid != pid) return std::nullopt;
  return s;
}

bool process_alive(std::uint32_t pid) {
  const std::optional<ProcessStat> s = read_process_stat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

std::optional<uid_t> process_owner(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  struct stat st {};
  if (::stat(proc_path(pid, {}).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::string process_name(std::uint32_t pid) {
  if (pid == 0) return {};
  char buf[4096];
  const std::string exe = proc_path(pid, "exe");
  // A target that fills buf may have been cut short, so it is not used.
  const ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    std::string_view target(buf, static_cast<std::size_t>(n));
    // A program replaced on disk reads as "/usr/bin/foo (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    const std::size_t slash = target.rfind('/');
    std::string_view base = slash == std::string_view::npos ? target : target.substr(slash + 1);
    // An empty basename, as for a target ending in "/", falls through to comm.
    if (!base.empty()) return std::string(base);
  }
  FileRead comm = read_regular_file(proc_path(pid, "comm"), 256);
  if (comm.status != FileRead::Status::ok) return {};
  std::string name = std::move(comm.data);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

void keep_memory_private() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

std::optional<std::string> find_program(std::string_view name, std::string_view path_list) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    const std::size_t colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    // Example: "/usr/bin::bin:/opt" checks /usr/bin and /opt only.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = join_path(dir, name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    // The last entry has no colon after it, so it is checked before the loop ends.
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_program(name, path);
}

bool spawn_detached(const std::vector<std::string>& argv) {
  // posix_spawn takes args[0] as the path with no PATH search, so only an absolute path is
  // accepted.
  if (argv.empty() || argv[0].empty() || argv[0].front() != '/') return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // args borrows the strings' buffers, which stay valid because argv is only read inside this
  // call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Standard input is reopened on /dev/null. Descriptors 1 and 2 are inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors without close-on-exec (a library's, say) stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // We ignore SIGPIPE and threads may block signals: the child starts as from a shell.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // SETSID puts the child in a new session, which also takes it out of our process group and away
  // from any controlling terminal.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // rc is an error number, not errno. On failure, false is returned before any thread is made.
  if (rc != 0) return false;
  try {
    // The thread captures only the pid. waitpid is retried whenever a signal interrupts it, so the
    // child is reaped once it ends.
    std::thread([pid] {
      set_current_thread_name("mirq-reaper");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until Mirq ends; it was started all the same.
  }
  return true;
}

}  // namespace mirq::platform
