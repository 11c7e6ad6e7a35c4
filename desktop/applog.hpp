// The diagnostic log, mirq.log in the data folder: one timestamped line per call, for people
// (nothing reads it back). Any thread may call it; it takes no lock: each line goes out in one
// write on an O_APPEND descriptor, so lines from threads and processes never interleave.
#pragma once

#include <string_view>

namespace mirq_lib::applog {

// Appends "YYYY-MM-DD HH:MM:SS {message}\n" (local time) to mirq.log, creating the data folder
// (0700) and the file (0600) when missing. A file past 1,000,000 bytes is deleted first. Every
// failure is swallowed: the line is lost and the caller goes on.
void append_app_log(std::string_view message);

}  // namespace mirq_lib::applog
