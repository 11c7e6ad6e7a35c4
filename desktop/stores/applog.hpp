// The diagnostic log, mirq.log in the data folder: one timestamped line per call, for people
// (nothing reads it back). Any thread may call it; it takes no lock: each line goes out in one
// write on an O_APPEND descriptor, so lines from threads and processes never interleave.
#pragma once

#include <string>
#include <string_view>

namespace mirq::stores::applog {

// Appends "YYYY-MM-DD HH:MM:SS {message}\n" (local time) to mirq.log, creating the data folder
// (0700) and the file (0600) when missing. A file past 1,000,000 bytes is deleted first. Every
// failure is swallowed: the line is lost and the caller goes on.
void append_app_log(std::string_view message);

// `text` with the characters that would start or fake a line written as escapes: \n, \r, \t,
// and \uXXXX for the other C0 controls, DEL, U+0085, U+2028 and U+2029. Text from the pages goes
// through it before it reaches the log.
std::string escape_line_breaks(std::string_view text);

}  // namespace mirq::stores::applog
