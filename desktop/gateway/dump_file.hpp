// mirq-gateway's debugging dump (MIRQ_GATEWAY_DUMP): the file that each forwarded request body is
// appended to. It holds whole conversations, so only a regular file of our own that nobody else
// may open is taken, reached without following a link at its name.
#pragma once

#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace mirq::gateway::dump_file {

struct Opened {
  platform::Fd fd;      // open for appending when taken
  std::string refusal;  // why the file is not taken ("is a symbolic link", …); empty otherwise
  int error = 0;        // the errno of an open that failed for another reason
};

// Opens `path` for appending (O_NOFOLLOW, never blocking on a FIFO or a device), created 0600
// when missing and `create` is set. Refused: a symbolic link, anything but a regular file, a
// file owned by another user, or one with any group or other permission bit. Missing without
// `create`: neither an fd nor a refusal, error ENOENT.
Opened open_for_append(const std::string& path, bool create);

// "mirq-gateway: MIRQ_GATEWAY_DUMP: {path} {refusal}; nothing is written to it\n"
std::string refusal_line(std::string_view path, std::string_view refusal);

}  // namespace mirq::gateway::dump_file
