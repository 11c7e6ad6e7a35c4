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
// Threads: the main thread, during the start; it blocks on the copies (a few MB each).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Puts the first candidate whose digest is `sha256` at `target` (with its last-write time),
// unless the file there already has that digest. Logs "refused to install {name}: {candidate} is
// not the program this build made" for each candidate of another digest (and for a copy that
// changed on the way), "{name} not found. Looked in: {candidates}" when none exists and "could
// not install {name}: {error}" when the copy failed with no older copy in place.
void ensure_sidecar_exe(std::string_view name, const std::string& target,
                        const std::vector<std::string>& candidates, std::string_view sha256);

// The set-up's step: mirq-hook, then mirq-native-host, from the running executable's folder.
void ensure_sidecar_programs(const BuiltPrograms& built);

}  // namespace mirq::shell::sidecars
