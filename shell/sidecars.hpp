// The sibling programs in the data folder's `bin`: mirq-hook, which Claude Code's hooks run, and
// mirq-native-host, which the browser starts. At every start the desktop puts there the copies
// found beside its own executable (or in a release build's folder), unless the one in place
// already is the program this build made. Only the program this build made is installed: its
// SHA-256 digest is built into mirq, and a candidate of another digest is refused, wherever it
// stands. Whatever else stands beside mirq could be anyone's program, run by Claude Code later.
//
// A copy is written to a temporary in `bin`, checked again there and renamed over the old one, so
// that a copy cut short (a full disk) leaves the old program whole and a source swapped during
// the copy never lands: Claude Code would run either unchecked.
// A link in the target's place is replaced, never followed; a folder there is left alone and
// logged.
//
// While mirq runs, the `bin` folder is watched (sidecar_watch): a copy changed, removed or made
// unrunnable, or the folder's mode changed, is put right at once from the same checked program,
// logged and told on the island.
//
// Threads: the main thread, during the start; it blocks on the copies (a few MB each). The watch
// repairs on its own thread, "mirq-bin-watch".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/engine/app.hpp"
#include "desktop/engine/folder_watch.hpp"

namespace mirq::shell::sidecars {

// Where `name` may stand: beside the executable (its folder `exe_folder`), in ../release and in
// _up_/target/release, joined as written.
std::vector<std::string> candidates(std::string_view exe_folder, std::string_view name);

// The SHA-256 digests (64 lower-case hex digits) of the mirq-hook and mirq-native-host this build
// made, built into mirq.
struct BuiltPrograms {
  std::string_view hook_sha256;
  std::string_view native_host_sha256;
};

// What keeps the file at `target` from being the program of digest `sha256` that Claude Code can
// run ("had been removed", "had been replaced by another program", "had its mode changed to
// 0000", ...); none when it is that program, a regular file (not a link) of mode 0755.
std::optional<std::string> program_problem(const std::string& target, std::string_view sha256);

// What is wrong with the `bin` folder at `bin`: none when it is a folder (not a link) of mode
// 0700. fix_folder() makes it so: a folder made where none is, the mode set, anything else in its
// place removed first. The system's error text when that fails.
std::optional<std::string> folder_problem(const std::string& bin);
std::optional<std::string> fix_folder(const std::string& bin);

enum class Ensured { in_place, installed, failed, not_found };
struct EnsureResult {
  Ensured result = Ensured::in_place;
  std::string error;  // failed: why the copy did not go in place
};

// Puts the first candidate whose digest is `sha256` at `target` (with its last-write time),
// unless the file there already is that program (program_problem). Logs "refused to install
// {name}: {candidate} is not the program this build made" for each candidate of another digest
// (and for a copy that changed on the way), "{name} not found. Looked in: {candidates}" when
// none exists and "could not install {name}: {error}" when the copy failed with no older copy in
// place.
EnsureResult ensure_sidecar_exe(std::string_view name, const std::string& target,
                                const std::vector<std::string>& candidates,
                                std::string_view sha256);

// One program of `bin` and where its checked copy comes from.
struct Program {
  std::string name;
  std::string target;
  std::vector<std::string> candidates;
  std::string_view sha256;
};

// mirq-hook and mirq-native-host of this build, from the running executable's folder; none when
// the data folder is unknown.
std::vector<Program> built_programs(const BuiltPrograms& built);

// The set-up's step: the folder's mode, then mirq-hook, then mirq-native-host.
void ensure_sidecar_programs(const BuiltPrograms& built);

// One repair of `bin` and its programs: what was wrong, put right as the start does.
struct Repair {
  engine::folder_watch::Outcome outcome = engine::folder_watch::Outcome::quiet;
  // For the user, when anything was wrong: what was found and whether it was put right.
  std::string summary;
};
Repair repair_sidecars(const std::string& bin, const std::vector<Program>& programs);

// Watches the data folder's `bin` (the folder, its entry and its files) and repairs it after
// each change, with a log line and a notice on the island of `app`, and a status refresh.
// Nothing when there is no data folder or inotify.
std::unique_ptr<engine::folder_watch::FolderWatch> sidecar_watch(engine::AppHandle app,
                                                                 const BuiltPrograms& built);

}  // namespace mirq::shell::sidecars
