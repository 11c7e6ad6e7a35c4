// The sibling programs in the data folder's `bin`: mirq-hook, which Claude Code's hooks run, and
// mirq-native-host, which the browser starts. At every start the desktop puts there the copies
// found beside its own executable (or in a release build's folder), unless the one in place
// already has the same size and last-write time.
//
// A copy is written to a temporary in `bin` and renamed over the old one, so that a copy cut
// short (a full disk) leaves the old program whole: Claude Code would run a broken one unchecked.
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

// Puts the first candidate that exists at `target`, unless a file of its size and last-write time
// is there. Logs "{name} not found. Looked in: {candidates}" when none exists and "could not
// install {name}: {error}" when the copy failed with no older copy in place.
void ensure_sidecar_exe(std::string_view name, const std::string& target,
                        const std::vector<std::string>& candidates);

// The set-up's step: mirq-hook, then mirq-native-host, from the running executable's folder.
void ensure_sidecar_programs();

}  // namespace mirq::shell::sidecars
