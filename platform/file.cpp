/*
 * Reads whole regular files under a size cap, and replaces files atomically through a temporary in
 * the target's folder. read_regular_file opens without blocking, checks the type on the open
 * descriptor, then reads in chunks to one byte past the limit. The three replace functions differ
 * only in how they reach the folder and fill the temporary. replace_file and replace_file_from
 * open the folder with open_folder_of, replace_file_at takes one already open, and each hands
 * replace_at a callable that writes bytes or copies from a source. replace_at runs create, mode,
 * fill, mtime, fsync, close, check and rename in order, and removes the temporary on any failure
 * after it is created.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/fd.hpp"

namespace mirq::platform {

namespace {

// Shared by all threads; with the pid it keeps default temporary names apart within one process,
// e.g. "state.tmp-4121-0", then "state.tmp-4121-1".
std::atomic<unsigned long long> g_temp_counter{0};

std::optional<ReplaceError> failed(ReplaceError::Step step, int err) {
  return ReplaceError{step, err};
}

}  // namespace

std::string errno_text(int err) { return std::generic_category().message(err); }

FileRead read_regular_file(const std::string& path, std::size_t limit, bool follow_links) {
  FileRead out;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; O_NOFOLLOW makes a link in
  // the last component fail the open.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  const Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    const int err = errno;
    // Only ENOENT counts as missing; any other errno, a refused link included, is failed.
    out.status = err == ENOENT ? FileRead::Status::missing : FileRead::Status::failed;
    out.error = errno_text(err);
    return out;
  }
  struct stat st {};
  // A failed fstat leaves the status at its default, failed.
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
    // With no limit, limit + 1 would wrap to 0, so the file's own size is used instead.
    out.data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size),
                                           limit == std::numeric_limits<std::size_t>::max()
                                               ? static_cast<std::size_t>(st.st_size)
                                               : limit + 1));
  }
  // One byte past the limit is enough to tell that the file is too large.
  const std::size_t want = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  // With limit 10 the loop stops once 11 bytes are in and the size check below reports too_large;
  // a 10-byte file ends at eof and is ok.
  char buf[65536];
  while (out.data.size() < want) {
    const std::size_t room = std::min(sizeof buf, want - out.data.size());
    const ReadCount r = read_once(fd.get(), buf, room);
    if (r.status == IoStatus::error) {
      out.status = FileRead::Status::failed;
      out.error = errno_text(r.error);
      // Partial bytes are dropped, so data holds either nothing or the whole file.
      out.data.clear();
      return out;
    }
    if (r.status == IoStatus::eof) break;
    out.data.append(buf, r.count);
  }
  // too_large keeps the limit + 1 bytes that were read in data.
  if (out.data.size() > limit) {
    out.status = FileRead::Status::too_large;
    return out;
  }
  out.status = FileRead::Status::ok;
  return out;
}

namespace {

// Opens the folder of `path` for replace_at and names the file in it.
std::optional<ReplaceError> open_folder_of(const std::string& path, Fd& dir_fd, std::string& name) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  // O_PATH: a folder the user may enter and write but not list still takes the file.
  dir_fd = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return failed(ReplaceError::Step::create, errno);
  return std::nullopt;
}

// The temporary is made and renamed here; `fill` writes its bytes (an IoResult's errno on
// failure, 0 when all went).
template <class Fill>
std::optional<ReplaceError> replace_at(int dir_fd, const std::string& name,
                                       const ReplaceOptions& options, Fill fill) {
  using Step = ReplaceError::Step;
  // A given temporary name is unlinked first so the O_EXCL create can succeed; nothing there is
  // fine, and any other unlink error stops at create.
  std::string temp = options.temp_name;
  if (temp.empty()) {
    temp = name + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(g_temp_counter.fetch_add(1));
  } else if (::unlinkat(dir_fd, temp.c_str(), 0) != 0 && errno != ENOENT) {
    return failed(Step::create, errno);
  }
  mode_t mode = 0600;
  if (options.mode) {
    mode = *options.mode;
  } else if (struct stat st{}; ::fstatat(dir_fd, name.c_str(), &st, 0) == 0) {
    mode = st.st_mode & 07777;
  }
  // O_EXCL and O_NOFOLLOW mean nothing already standing at the temporary's name is reused; the
  // final mode comes from fchmod, which the umask does not alter.
  Fd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return failed(Step::create, errno);
  // Closes before unlinking; after the release below fd holds -1, so reset closes nothing again.
  auto undo = [&](Step step, int err) {
    fd.reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return failed(step, err);
  };
  if (::fchmod(fd.get(), mode) != 0) return undo(Step::write, errno);
  // fill returns 0 or an errno, and its failure counts as Step::write.
  if (const int err = fill(fd.get()); err != 0) return undo(Step::write, err);
  if (options.mtime) {
    // UTIME_OMIT leaves the access time alone; only the modification time is set.
    const timespec times[2] = {{0, UTIME_OMIT}, *options.mtime};
    if (::futimens(fd.get(), times) != 0) return undo(Step::write, errno);
  }
  if (::fsync(fd.get()) != 0) return undo(Step::write, errno);
  // release hands the number to close so the Fd does not close it a second time; a failing close
  // also counts.
  if (::close(fd.release()) != 0) return undo(Step::write, errno);
  if (options.check) {
    const Fd written(::openat(dir_fd, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!written.valid()) return undo(Step::check, errno);
    // EBADMSG marks a check that returned false.
    if (!options.check(written.get())) return undo(Step::check, EBADMSG);
  }
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return undo(Step::rename, errno);
  // The rename itself reaches the disk only with its folder.
  const Fd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // dir_fd may be O_PATH, which fsync cannot use, hence the read-only reopen; a failed flush is
  // ignored because the rename has already happened.
  if (folder.valid()) ::fsync(folder.get());
  return std::nullopt;
}

}  // namespace

std::optional<ReplaceError> replace_file(const std::string& path, std::string_view bytes,
                                         const ReplaceOptions& options) {
  Fd dir_fd;
  std::string name;
  if (std::optional<ReplaceError> e = open_folder_of(path, dir_fd, name)) return e;
  return replace_file_at(dir_fd.get(), name, bytes, options);
}

std::optional<ReplaceError> replace_file_at(int dir_fd, const std::string& name,
                                            std::string_view bytes, const ReplaceOptions& options) {
  return replace_at(dir_fd, name, options, [bytes](int fd) {
    const IoResult w = write_fully(fd, bytes);
    // A failure with no errno becomes EIO, because 0 would tell replace_at that all went.
    return w.status == IoStatus::ok ? 0 : (w.error != 0 ? w.error : EIO);
  });
}

std::optional<ReplaceError> replace_file_from(const std::string& path, int source_fd,
                                              const ReplaceOptions& options) {
  Fd dir_fd;
  std::string name;
  if (std::optional<ReplaceError> e = open_folder_of(path, dir_fd, name)) return e;
  return replace_at(dir_fd.get(), name, options, [source_fd](int fd) {
    // copy_all starts at the source's current position, so a source already read partway gives
    // only the rest.
    const IoResult c = copy_all(source_fd, fd);
    return c.status == IoStatus::ok ? 0 : (c.error != 0 ? c.error : EIO);
  });
}

}  // namespace mirq::platform
