/*
 * Reads /proc to name the programs a signal or a port touches, so a kill can be judged by what it
 * would stop. all_pids lists the numeric /proc entries. signalled_programs, signallable_processes
 * and programs_on_port each filter those pids by owner, process group or held socket inode, then
 * map each survivor through owning_program, which folds a WebKit helper into the name of its
 * parent. add_unique keeps the name lists in first-seen order, with no duplicates or empty names.
 * A process can end between two reads; it is then left out, or its fields stay empty.
 */
#include "platform/signal_targets.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace mirq::platform {
namespace {

// Empty names come from processes that ended or could not be read. The linear search keeps the
// first-seen order.
void add_unique(std::vector<std::string>& out, std::string name) {
  if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) return;
  out.push_back(std::move(name));
}

// Every pid under /proc.
std::vector<std::uint32_t> all_pids() {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    std::uint64_t pid = 0;
    bool digits = !name.empty();
    for (char c : name) {
      if (c < '0' || c > '9' || pid > 0xffffffffu / 10) {
        digits = false;
        break;
      }
      pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && pid > 0 && pid <= 0xffffffffu) pids.push_back(static_cast<std::uint32_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace

std::string owning_program(std::uint32_t pid) {
  std::string name = process_name(pid);
  // /proc/{pid}/comm holds 15 bytes at most: "WebKitWebProces".
  if (!name.starts_with("WebKit")) return name;
  // Only WebKit helpers pay for the stat read. A ppid of 0 leaves no parent to name.
  const std::optional<ProcessStat> stat = read_process_stat(pid);
  if (!stat || stat->ppid == 0) return name;
  std::string parent = process_name(stat->ppid);
  // A parent that has ended or cannot be read leaves the helper's own name.
  return parent.empty() ? name : parent;
}

std::vector<std::string> signalled_programs(std::int64_t target) {
  std::vector<std::string> out;
  if (target > 0) {
    // A positive target above 32 bits cannot be a pid, so the list stays empty.
    if (target <= 0xffffffffll) add_unique(out, owning_program(static_cast<std::uint32_t>(target)));
    return out;
  }
  // 0 (the caller's own group) gives nothing, and no group id fits below -0xffffffff.
  if (target == 0 || target < -0xffffffffll) return out;
  // The sender is the agent's command, not us: our own process counts too.
  const uid_t me = ::geteuid();
  for (std::uint32_t pid : all_pids()) {
    // -1 keeps every pid but 1 that the effective user owns, or every pid for root. Any other
    // negative value keeps a process group: for -1234, the pids whose stat pgrp is 1234.
    if (target == -1) {
      if (pid == 1) continue;
      const std::optional<uid_t> owner = process_owner(pid);
      if (!owner || (me != 0 && *owner != me)) continue;
    } else {
      const std::optional<ProcessStat> stat = read_process_stat(pid);
      if (!stat || stat->pgrp != static_cast<std::uint32_t>(-target)) continue;
    }
    add_unique(out, owning_program(pid));
  }
  return out;
}

std::vector<ProcessEntry> signallable_processes() {
  std::vector<ProcessEntry> out;
  const uid_t me = ::geteuid();
  for (std::uint32_t pid : all_pids()) {
    if (pid == 1) continue;
    const std::optional<uid_t> owner = process_owner(pid);
    if (!owner || (me != 0 && *owner != me)) continue;
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    ProcessEntry e;
    // comm is capped at 256 bytes and cmdline at 1 MiB. A failed read leaves that field empty
    // instead of dropping the entry.
    FileRead comm = read_regular_file(dir + "comm", 256);
    if (comm.status == FileRead::Status::ok) e.name = std::move(comm.data);
    while (!e.name.empty() && e.name.back() == '\n') e.name.pop_back();
    FileRead line = read_regular_file(dir + "cmdline", 1u << 20);
    if (line.status == FileRead::Status::ok) e.command_line = std::move(line.data);
    while (!e.command_line.empty() && e.command_line.back() == '\0') e.command_line.pop_back();
    for (char& c : e.command_line) {
      if (c == '\0') c = ' ';
    }
    e.program = owning_program(pid);
    if (e.name.empty() && e.program.empty()) continue;  // ended meanwhile
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The port of a /proc/net address "HEXADDR:HEXPORT".
int hex_port(std::string_view address) {
  // Only uppercase hex is accepted, as /proc prints it. For "0100007F:0050" the digits after the
  // last colon give 80.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return -1;
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0 || port > 0xffff) return -1;
    port = port * 16 + d;
  }
  return port;
}

}  // namespace

std::vector<std::string> programs_on_port(int port) {
  std::vector<std::string> out;
  std::vector<std::string> inodes;
  // A table that cannot be read, such as tcp6 on a kernel without IPv6, is skipped.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    FileRead read = read_regular_file(table, 64u << 20);
    if (read.status != FileRead::Status::ok) continue;
    std::string_view rest(read.data);
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the heading
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.size(), rest.find('\n'));
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(rest.size(), end + 1));
      // sl local remote st queues tr:when retrnsmt uid timeout inode
      std::vector<std::string_view> fields;
      std::size_t at = 0;
      // Only the first ten fields are split off; the tenth (index 9) is the inode.
      while (at < line.size() && fields.size() < 10) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ') ++at;
        if (at > start) fields.push_back(line.substr(start, at - start));
      }
      if (fields.size() < 10) continue;
      if (hex_port(fields[1]) != port && hex_port(fields[2]) != port) continue;
      // Inodes are stored as the text an fd link reads, so links compare as strings. Inode 0 is
      // kept out because no fd link names it.
      if (fields[9] != "0") inodes.push_back("socket:[" + std::string(fields[9]) + "]");
    }
  }
  if (inodes.empty()) return out;
  const uid_t me = ::geteuid();
  for (std::uint32_t pid : all_pids()) {
    const std::optional<uid_t> owner = process_owner(pid);
    // Only the user's own processes are searched, or all of them for root.
    if (!owner || (me != 0 && *owner != me)) continue;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    bool holds = false;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char buf[64];
      const std::string link = fds + "/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      // A link of 64 bytes or more is skipped, and a socket link "socket:[N]" is far shorter.
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) continue;
      if (std::find(inodes.begin(), inodes.end(), std::string_view(buf, static_cast<std::size_t>(n))) !=
          inodes.end()) {
        holds = true;
        break;
      }
    }
    ::closedir(dir);
    // One matching fd is enough to name the process.
    if (holds) add_unique(out, owning_program(pid));
  }
  return out;
}

}  // namespace mirq::platform
