// The file commands: sanitising a dropped file and the island's file intake.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "desktop/commands/commands_internal.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/files/sanitize.hpp"
#include "desktop/stores/folders.hpp"
#include "json_text/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace mirq::commands {
namespace json = boost::json;
using mirq::platform::errno_text;
using mirq::platform::Fd;

namespace {

// 604800 s is 7 × 86400, seven days.
constexpr std::int64_t INBOX_MAX_AGE_SECS = 604800;
// Tries the bare name first, then " (2)" up to " (999)".
constexpr int INGEST_MAX_SUFFIX = 999;

// Removes inbox files last written more than seven days ago, never `keep` (the copy just made,
// whatever its time stamp says). Every failure is passed over.
void clean_inbox(int inbox_fd, const std::string& keep) {
  // The stream gets a duplicate so closedir closes only the copy and inbox_fd stays open for
  // fstatat, unlinkat and the caller.
  const int fd = ::dup(inbox_fd);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == keep) continue;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a symbolic link is judged by its own time stamp, and unlinkat
    // removes the link, not its target.
    if (::fstatat(inbox_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    // Flag 0 removes only non-directories; a failed unlink is passed over.
    if (now - st.st_mtime > INBOX_MAX_AGE_SECS) ::unlinkat(inbox_fd, e->d_name, 0);
  }
  ::closedir(dir);
}

// `stem` + `mark` + `suffix` within the folder's name limit: the stem gives way first, cut on a
// character boundary, then the end of the suffix.
std::string fitted_name(std::string_view stem, std::string_view mark, std::string_view suffix,
                        std::size_t limit) {
  // For example limit 255 and mark " (12)" of 5 bytes give room 250; a 300-byte stem with ".pdf"
  // is cut to 246 bytes, or less to land on a character boundary.
  const std::size_t room = limit > mark.size() ? limit - mark.size() : 0;
  if (stem.size() + suffix.size() > room) {
    const std::size_t keep = suffix.size() < room ? room - suffix.size() : 0;
    stem = stem.substr(0, mirq::utf8::floor_boundary(stem, std::min(keep, stem.size())));
    // Only when the suffix alone exceeds the room: the stem is then empty and the suffix is cut to
    // the room.
    if (suffix.size() > room) suffix = suffix.substr(0, mirq::utf8::floor_boundary(suffix, room));
  }
  std::string out(stem);
  out += mark;
  out += suffix;
  return out;
}

std::string not_regular(const std::string& path) {
  return "cannot copy: " + path + " is not a regular file.";
}

}  // namespace

CommandResult sanitize_file(const Invocation& inv) {
  // Stays empty when the job did not run to its end, which is treated like a stopped scan.
  std::optional<files::sanitize::Result<files::sanitize::SanitizeReport>> job;
  const std::string stopped = run_blocking(
      inv.ctx, [&] { job.emplace(files::sanitize::sanitize_file_task(inv.ctx.app, inv.text(0))); });
  if (!stopped.empty() || !job) {
    return CommandResult::failure("The scan stopped unexpectedly: " + stopped);
  }
  if (!*job) return CommandResult::failure(std::move(job->error));
  const files::sanitize::SanitizeReport& report = *job->value;
  // A mask event is recorded only when something was masked and an engine exists; the report
  // answers either way.
  if (report.summary.count > 0) {
    if (std::shared_ptr<engine::Engine> engine = inv.ctx.app.engine()) {
      engine::MaskEvent ev;
      ev.message = "Sanitized " + report.name + ": " +
                   engine::count_with_noun(report.summary.count) + " masked";
      ev.keys = report.summary.keys;
      ev.newKeys = report.summary.newKeys;
      ev.source = "file";
      ev.event = "File";
      ev.tool = "sanitize";
      ev.direction = "masked";
      ev.count = report.summary.count;
      engine->record_mask_event(inv.ctx.app, std::move(ev));
    }
  }
  return CommandResult::success(files::sanitize::report_json(report));
}

CommandResult ingest_file(const Invocation& inv) {
  const std::string& path = inv.text(0);
  struct stat st {};
  // stat follows links, so a link to a regular file passes this first check.
  if (::stat(path.c_str(), &st) != 0) {
    return CommandResult::failure("cannot read " + path + ": " + errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return CommandResult::failure("Folders can't be dropped yet.");
  // A FIFO or a device would hold the main thread forever.
  if (!S_ISREG(st.st_mode)) return CommandResult::failure(not_regular(path));
  // The size answered below is this one, taken before the file was opened.
  const auto size = static_cast<std::uint64_t>(st.st_size);

  const std::optional<std::string> data = stores::folders::data_dir();
  const std::optional<std::string> inbox = files::sanitize::inbox_dir();
  if (!data || !inbox) return CommandResult::failure("no home folder for the data folder");
  errno = 0;
  if (!stores::folders::make_private_dirs(*data)) {
    return CommandResult::failure(errno_text(errno != 0 ? errno : ENOTDIR));
  }
  if (std::optional<std::string> error = files::sanitize::ensure_inbox(*inbox)) {
    return CommandResult::failure(std::move(*error));
  }
  const std::string name = files::sanitize::display_name(path);

  // O_NONBLOCK keeps the open from waiting when a FIFO took the path's place after stat.
  const Fd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!source.valid()) return CommandResult::failure("cannot copy: " + errno_text(errno));
  if (::fstat(source.get(), &st) != 0) {
    return CommandResult::failure("cannot copy: " + errno_text(errno));
  }
  // Checked again on the open descriptor, since the path may have changed after the first stat.
  if (!S_ISREG(st.st_mode)) return CommandResult::failure(not_regular(path));
  // O_NOFOLLOW rejects an inbox path whose last part is a symbolic link.
  const Fd inbox_fd(::open(inbox->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inbox_fd.valid()) return CommandResult::failure("cannot copy: " + errno_text(errno));

  // Each name is taken by creating it, so a file that appeared meanwhile is never replaced and a
  // link in its place is never followed.
  const auto [stem, suffix] = files::sanitize::split_name(name);
  const long name_max = ::fpathconf(inbox_fd.get(), _PC_NAME_MAX);
  // The folder's own name limit, with NAME_MAX when fpathconf gives no positive answer.
  const std::size_t limit = name_max > 0 ? static_cast<std::size_t>(name_max) : NAME_MAX;
  std::string target;
  Fd copy;
  // The first name that creates wins; EEXIST moves on to the next number, any other error rejects
  // at once.
  for (int n = 1; n <= INGEST_MAX_SUFFIX; ++n) {
    target =
        fitted_name(stem, n > 1 ? " (" + std::to_string(n) + ")" : std::string(), suffix, limit);
    copy.reset(::openat(inbox_fd.get(), target.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.valid()) break;
    if (errno != EEXIST) return CommandResult::failure("cannot copy: " + errno_text(errno));
  }
  if (!copy.valid()) {
    return CommandResult::failure("cannot copy: " + name + " and its numbered copies up to " +
                                  std::to_string(INGEST_MAX_SUFFIX) + " already exist.");
  }
  if (const mirq::platform::IoResult r = mirq::platform::copy_all(source.get(), copy.get());
      r.status != mirq::platform::IoStatus::ok) {
    ::unlinkat(inbox_fd.get(), target.c_str(), 0);
    return CommandResult::failure("cannot copy: " + errno_text(r.error));
  }
  // Written now, so the clean-up below takes it for new; a failure here changes nothing.
  ::futimens(copy.get(), nullptr);
  // Closed before the clean-up walks the folder.
  copy.reset();
  clean_inbox(inbox_fd.get(), target);

  json::object out;
  out["name"] = name;
  // The inbox path joined with the name actually created, which may carry a number or be cut.
  out["path"] = *inbox + "/" + target;
  out["size"] = size;
  return CommandResult::success(std::move(out));
}

}  // namespace mirq::commands
