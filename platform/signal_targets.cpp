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
  const std::optional<ProcessStat> stat = read_process_stat(pid);
  if (!stat || stat->ppid == 0) return name;
  std::string parent = process_name(stat->ppid);
  return parent.empty() ? name : parent;
}

std::vector<std::string> signalled_programs(std::int64_t target) {
  std::vector<std::string> out;
  if (target > 0) {
    if (target <= 0xffffffffll) add_unique(out, owning_program(static_cast<std::uint32_t>(target)));
    return out;
  }
  if (target == 0 || target < -0xffffffffll) return out;
  // The sender is the agent's command, not us: our own process counts too.
  const uid_t me = ::geteuid();
  for (std::uint32_t pid : all_pids()) {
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

}  // namespace mirq::platform
