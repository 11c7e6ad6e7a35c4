// Whole-file reads and atomic replacement for the program's own state files, and the system's
// text for an errno value.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace mirq::platform {

// strerror's text, thread-safe.
std::string errno_text(int err);

struct FileRead {
  enum class Status { ok, missing, not_regular, too_large, failed };
  Status status = Status::failed;
  std::string data;   // the whole file when ok
  std::string error;  // errno_text for missing and failed, "Is a directory" or "not a regular
                      // file" for not_regular; empty otherwise
};

// Reads a regular file whole; more than `limit` bytes is too_large (at most limit + 1 are read).
// The file is opened non-blocking and checked on the open descriptor, so a FIFO or a device put
// in its place, or swapped in after a stat, never stalls the caller. With `follow_links` false a
// symbolic link in the last component fails.
FileRead read_regular_file(const std::string& path,
                           std::size_t limit = std::numeric_limits<std::size_t>::max(),
                           bool follow_links = true);

struct ReplaceOptions {
  // The new file's mode; none keeps the mode of the file it replaces (0600 when there is none).
  std::optional<mode_t> mode = std::nullopt;
  // The temporary's name in the target's folder; empty: "{name}.tmp-{pid}-{n}". Whatever stands
  // under a given name is removed first, never written through.
  std::string temp_name = {};
  // The new file's last-write time; none leaves the time of writing.
  std::optional<timespec> mtime = std::nullopt;
  // Called once the temporary is written and flushed, with it opened again by its name for
  // reading: what the rename would put in place. False keeps the target and fails at Step::check.
  std::function<bool(int fd)> check = {};
};

struct ReplaceError {
  // Where it failed: making the temporary (opening the folder included), writing it (its mode,
  // the bytes, the flush to the disk and the close), its check, or renaming it over the target.
  enum class Step { create, write, check, rename };
  Step step = Step::create;
  int error = 0;  // the errno
  std::string text() const { return errno_text(error); }
};

// Replaces the file `path` by `bytes` through a temporary beside it: created exclusively (0600,
// never through a link), given its mode, written whole, flushed to the disk and closed, renamed
// over the target, and then the folder flushed, so that the rename reaches the disk too. Missing
// folders are not made. On failure the target is untouched and the temporary is gone.
std::optional<ReplaceError> replace_file(const std::string& path, std::string_view bytes,
                                         const ReplaceOptions& options = {});
// The same for the file `name` in the folder open as `dir_fd` (which may be an O_PATH
// descriptor).
std::optional<ReplaceError> replace_file_at(int dir_fd, const std::string& name,
                                            std::string_view bytes,
                                            const ReplaceOptions& options = {});
// The same with the bytes read from `source_fd` to its end (a copy of a file, say).
std::optional<ReplaceError> replace_file_from(const std::string& path, int source_fd,
                                              const ReplaceOptions& options = {});

}  // namespace mirq::platform
