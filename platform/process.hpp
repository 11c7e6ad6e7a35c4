// What /proc tells about one process: its parent, start time, state, owner and program name; the
// one setting of our own process that keeps its memory private; and starting other programs.
// Every call reads afresh and keeps nothing; any thread. A process that ends between two reads
// simply stops being found.
//
// Threads: spawn_detached starts one short-lived thread per child, which only waits for that
// child to end and reaps it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirq::platform {

struct ProcessStat {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgrp = 0;        // the process group (field 5)
  char state = '?';              // R, S, D, Z, X, ...
  std::uint64_t start_time = 0;  // clock ticks after boot (field 22)
};

// /proc/{pid}/stat, parsed past the parenthesised command name (which may hold blanks and ")").
std::optional<ProcessStat> read_process_stat(std::uint32_t pid);
// Parses the text of a stat file; exposed for tests.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The stat reads and the process is neither a zombie (Z) nor dead (X); false for pid 0.
bool process_alive(std::uint32_t pid);

// The owner of /proc/{pid} (the process's effective user), none when it is gone.
std::optional<uid_t> process_owner(std::uint32_t pid);

// The basename of /proc/{pid}/exe, else /proc/{pid}/comm without its line feed; empty when
// neither reads.
std::string process_name(std::uint32_t pid);

// Marks this process not dumpable: no core file, and no other process of the user may attach to
// it or read its memory through /proc. For every program that holds vault values; call first.
void keep_memory_private();

// The first folder of `path_list` (a PATH value: folders separated by ":") that holds `name` as a
// regular file this process may execute, joined with the name. Empty and relative entries are
// skipped: they name the current folder, which may be the agent's project. None when no folder
// has it, or when `name` holds a "/".
std::optional<std::string> find_program(std::string_view name, std::string_view path_list);
// find_program over $PATH; none when PATH is unset.
std::optional<std::string> find_program(std::string_view name);

// Starts the program `argv[0]` (a full path) with the arguments that follow, without a shell and
// without waiting: in a session of its own, with standard input from /dev/null, no other
// descriptor of ours, default signal handling and no blocked signals. A thread reaps it when it
// ends. False when it could not be started (the program is missing or not executable, say).
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace mirq::platform
