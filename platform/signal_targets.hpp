// Which programs a signal would reach, read from /proc, so that a kill by number can be judged by
// the names of what it stops. Reads afresh on every call; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirq::platform {

// The program a process is part of: process_name(pid), except that a WebKit helper (its web,
// network or GPU process) is named after the program that started it. Empty when unreadable.
std::string owning_program(std::uint32_t pid);

// The owning programs, each once, of the processes kill(2) would send a signal to for `target`:
// the process `target` when above 0, every process of process group -`target` when below -1, and
// for -1 every process this user may signal but init (this process too: the
// sender is another). Processes that cannot be read
// are left out; nothing for 0.
std::vector<std::string> signalled_programs(std::int64_t target);

// A process as pkill and pgrep read it.
struct ProcessEntry {
  std::string name;          // /proc/PID/comm without its line feed
  std::string command_line;  // /proc/PID/cmdline, its arguments joined by blanks
  std::string program;       // owning_program(pid)
};

// The processes this user may signal (every one for root) but init, as kill -1 reaches them.
std::vector<ProcessEntry> signallable_processes();

// The owning programs, each once, of this user's processes (every one's for root) holding a TCP or
// UDP socket whose local or remote port is `port`, as lsof -i:PORT finds them.
std::vector<std::string> programs_on_port(int port);

}  // namespace mirq::platform
