/*
 * Opens the dump file for appending, then checks the opened descriptor with fstat, so the checks
 * apply to the very file that would be written. Every refused or failed open returns with the
 * descriptor closed and either a refusal text or an errno.
 */
#include "desktop/gateway/dump_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/text.hpp"

namespace mirq::gateway::dump_file {

namespace {

// What stands at `path` when it could not be opened, if that is why.
std::string refusal_of_unopened(const std::string& path) {
  struct stat st {};
  // lstat, not stat, so a link at the name is named as one; when lstat also fails, the refusal
  // stays empty and only errno tells why.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  return {};
}

}  // namespace

Opened open_for_append(const std::string& path, bool create) {
  Opened out;
  const int flags =
      O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  out.fd.reset(::open(path.c_str(), flags, 0600));
  if (!out.fd.valid()) {
    // errno is saved before lstat can overwrite it.
    out.error = errno;
    out.refusal = refusal_of_unopened(path);
    return out;
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) {
    out.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.refusal = "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    out.refusal = "is owned by another user";
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Any group or other bit refuses, e.g. mode 0644 gives "is open to group or others (mode
    // 0644)".
    out.refusal = text::format("is open to group or others (mode {})", mode);
  } else {
    return out;
  }
  // Reached by an fstat failure or any refusal; only a taken file returns open.
  out.fd.reset();
  return out;
}

std::string refusal_line(std::string_view path, std::string_view refusal) {
  return text::format("mirq-gateway: MIRQ_GATEWAY_DUMP: {} {}; nothing is written to it\n", path,
                      refusal);
}

}  // namespace mirq::gateway::dump_file
