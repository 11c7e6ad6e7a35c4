#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/fd.hpp"

namespace mirq::platform {

std::string errno_text(int err) { return std::generic_category().message(err); }

FileRead read_regular_file(const std::string& path, std::size_t limit, bool follow_links) {
  FileRead out;
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  const Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    const int err = errno;
    out.status = err == ENOENT ? FileRead::Status::missing : FileRead::Status::failed;
    out.error = errno_text(err);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = errno_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = FileRead::Status::not_regular;
    out.error = S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "not a regular file";
    return out;
  }
  if (st.st_size > 0) {
    out.data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size),
                                           limit == std::numeric_limits<std::size_t>::max()
                                               ? static_cast<std::size_t>(st.st_size)
                                               : limit + 1));
  }
  // One byte past the limit is enough to tell that the file is too large.
  const std::size_t want = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  char buf[65536];
  while (out.data.size() < want) {
    const std::size_t room = std::min(sizeof buf, want - out.data.size());
    const ssize_t n = ::read(fd.get(), buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = FileRead::Status::failed;
      out.error = errno_text(errno);
      out.data.clear();
      return out;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  if (out.data.size() > limit) {
    out.status = FileRead::Status::too_large;
    return out;
  }
  out.status = FileRead::Status::ok;
  return out;
}

}  // namespace mirq::platform
