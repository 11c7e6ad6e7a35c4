// Which known tool a program file is, whatever it is called: a copy of /usr/bin/xdotool at
// ~/proj/xd is xdotool. Files are matched by size first and then by content; results are cached
// by file identity and times, so a repeated lookup costs a few stat calls. Any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirq::platform {

// The tool of `tools` (names found on PATH) that the program `word` is: the same file through a
// hard or symbolic link, or a byte-for-byte copy. `word` is an absolute path, or a bare name
// looked up on PATH; a bare name found in a folder this user cannot write is taken as what its
// name says (the agent, running as this user, did not put it there). None when it is none of them, cannot be read, or is
// the tool under the tool's own name.
std::optional<std::string> copied_tool(std::string_view word,
                                       std::span<const std::string_view> tools);

}  // namespace mirq::platform
