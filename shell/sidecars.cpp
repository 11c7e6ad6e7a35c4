/*
 * Installs and guards the two sibling programs in the data folder's `bin`. Each candidate is
 * opened once, hashed through that descriptor and compared with the built-in digest, and only a
 * match is copied over the target with replace_file_from, whose check hashes the temporary again
 * before it goes in place. program_problem and folder_problem put into words what is wrong with a
 * target or with the folder; fix_folder and ensure_sidecar_exe put it right. built_programs
 * gathers targets and candidates, which ensure_sidecar_programs uses at start and sidecar_watch
 * hands to repair_sidecars after each change. In both paths the folder is seen to before the
 * programs.
 */
#include "shell/sidecars.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/crypto.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/relay/relay.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/folders.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

namespace mirq::shell::sidecars {
namespace {

// Both modes are compared with st_mode & 07777, so an added setuid, setgid or sticky bit also
// counts as a changed mode.
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kFolderMode = 0700;

// Prints the low twelve bits as four octal digits: 0100755 gives "0755" and a chmod 4755 gives
// "4755". Eight chars hold the most, "7777", plus the terminator.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "/a/b/c" gives "/a/b" and "/c" gives "/" rather than an empty string. A path with no slash gives
// none, which ensure_sidecar_exe reports as "no folder" and built_programs as no candidates.
std::optional<std::string> folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(slash == 0 ? "/" : path.substr(0, slash));
}

// The SHA-256 digest of what `fd` holds from its start, as 64 hex digits; none when it cannot be
// read.
std::optional<std::string> sha256_of(int fd) {
  // pread at an explicit offset leaves the descriptor's position alone. EINTR retries the same
  // offset, any other error gives none, and a read of 0 ends the file, so an empty file hashes as
  // zero bytes.
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(got));
    at += got;
  }
  mirq::crypto::Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return mirq::crypto::hex(digest);
}

// A file that cannot be read counts as not matching, so a read error refuses the file rather than
// passing it.
bool has_digest(int fd, std::string_view sha256) {
  const std::optional<std::string> found = sha256_of(fd);
  return found && *found == sha256;
}

// Set only when replace_file_from failed at its check step. ensure_sidecar_exe then logs a refusal
// instead of an install failure.
struct CopyFailure {
  bool changed = false;  // the temporary was not the checked program
  std::string text;
};

// Copies `source` (checked) over `target` through a temporary that is checked again before it
// goes in place.
std::optional<CopyFailure> copy_over(int source, const struct stat& st, const std::string& target,
                                     std::string_view sha256) {
  // replace_file_from is handed the descriptor as it stands, so it is put back at the start first.
  // A failing seek is an ordinary failure, not a changed copy.
  if (::lseek(source, 0, SEEK_SET) != 0)
    return CopyFailure{false, mirq::platform::errno_text(errno)};
  mirq::platform::ReplaceOptions options;
  options.mode = kProgramMode;
  options.mtime = st.st_mtim;
  // The check hashes the temporary in `bin`. A source rewritten between the first hash and the
  // copy fails here and never replaces the target.
  options.check = [sha256](int fd) { return has_digest(fd, sha256); };
  if (std::optional<mirq::platform::ReplaceError> e =
          mirq::platform::replace_file_from(target, source, options)) {
    // Only the check step marks the copy as changed; every other failing step is reported by its
    // error text.
    return CopyFailure{e->step == mirq::platform::ReplaceError::Step::check, e->text()};
  }
  return std::nullopt;
}

// The separator goes only between parts: {"a", "b"} gives "a, b" and an empty list gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view between = ", ") {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += between;
    out += p;
  }
  return out;
}

}  // namespace

// The order counts: ensure_sidecar_exe installs from the first readable candidate whose digest
// matches, so a copy beside the executable wins over the release folders.
std::vector<std::string> candidates(std::string_view exe_folder, std::string_view name) {
  using mirq::platform::join_path;
  return {join_path(exe_folder, name), join_path(join_path(exe_folder, "../release"), name),
          join_path(join_path(exe_folder, "_up_/target/release"), name)};
}

std::optional<std::string> program_problem(const std::string& target, std::string_view sha256) {
  // O_NOFOLLOW makes a link at the target fail with ELOOP, which is reported, not followed.
  // O_NONBLOCK keeps a FIFO put there from blocking the open; S_ISREG then rejects it.
  const mirq::platform::Fd fd(
      ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid()) {
    const int error = errno;
    if (error == ENOENT) return "had been removed";
    if (error == ELOOP) return "had been replaced by a link";
    // A chmod 000 keeps this user from reading it too.
    if (error == EACCES && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return "had its mode changed to " + mode_text(st.st_mode);
    }
    return "could not be read (" + mirq::platform::errno_text(error) + ")";
  }
  // fstat on the open descriptor, so the type and mode checked are those of the file that gets
  // hashed, not of whatever the path names by then.
  if (::fstat(fd.get(), &st) != 0) {
    return "could not be read (" + mirq::platform::errno_text(errno) + ")";
  }
  if (!S_ISREG(st.st_mode)) return "had been replaced by something that is not a file";
  // The digest comes before the mode, so another program is named as such even when its mode
  // differs too. The right program with mode 0700 gives "had its mode changed to 0700".
  if (!has_digest(fd.get(), sha256)) return "had been replaced by another program";
  if ((st.st_mode & 07777) != kProgramMode) {
    return "had its mode changed to " + mode_text(st.st_mode);
  }
  return std::nullopt;
}

std::optional<std::string> folder_problem(const std::string& bin) {
  struct stat st {};
  // lstat, so a link to a folder counts as something that is not a folder.
  if (::lstat(bin.c_str(), &st) != 0) {
    if (errno == ENOENT) return "had been removed";
    return "could not be read (" + mirq::platform::errno_text(errno) + ")";
  }
  if (!S_ISDIR(st.st_mode)) return "had been replaced by something that is not a folder";
  if ((st.st_mode & 07777) != kFolderMode) {
    return "had its mode changed to " + mode_text(st.st_mode);
  }
  return std::nullopt;
}

std::optional<std::string> fix_folder(const std::string& bin) {
  struct stat st {};
  // Anything but a folder at `bin`, a link included, is unlinked first. When lstat fails because
  // nothing is there, the folder is simply made.
  if (::lstat(bin.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(bin.c_str()) != 0) {
    return mirq::platform::errno_text(errno);
  }
  if (!stores::folders::make_private_dirs(bin)) return mirq::platform::errno_text(errno);
  // The folder itself, never a link swapped in: a mode of 000 keeps it from being opened for
  // reading, so it is named through its O_PATH descriptor.
  const mirq::platform::Fd fd(
      ::open(bin.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return mirq::platform::errno_text(errno);
  // fchmod does not act on an O_PATH descriptor, so the folder is named through its /proc entry;
  // this needs /proc mounted.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(by_fd.c_str(), kFolderMode) != 0) return mirq::platform::errno_text(errno);
  return std::nullopt;
}

EnsureResult ensure_sidecar_exe(std::string_view name, const std::string& target,
                                const std::vector<std::string>& candidates,
                                std::string_view sha256) {
  // Without a folder in the target this stops before touching anything. The data folder and then
  // `bin` are made before any candidate is read; a failure returns errno's text, or "no data
  // folder" when none is known.
  const std::optional<std::string> bin = folder_of(target);
  if (!bin) return {Ensured::failed, "no folder"};
  const std::optional<std::string> data = stores::folders::data_dir();
  if (!data || !stores::folders::make_private_dirs(*data)) {
    return {Ensured::failed, data ? mirq::platform::errno_text(errno) : "no data folder"};
  }
  if (!stores::folders::make_private_dirs(*bin)) {
    return {Ensured::failed, mirq::platform::errno_text(errno)};
  }

  const auto refused = [&](const std::string& file) {
    stores::applog::append_app_log("refused to install " + std::string(name) + ": " + file +
                                   " is not the program this build made");
  };
  // Set for any regular file that opened, even one of the wrong digest. So "not found" is logged
  // only when no candidate existed as a file, though the result is not_found whenever none
  // matched.
  bool found_any = false;
  for (const std::string& candidate : candidates) {
    // No O_NOFOLLOW here: a candidate that is a link is followed. What counts is the digest of
    // what this descriptor reads, and the same descriptor is what gets copied.
    const mirq::platform::Fd source(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!source.valid() || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found_any = true;
    if (!has_digest(source.get(), sha256)) {
      refused(candidate);
      continue;
    }
    // What stands at the target itself: a link there is not the program, nor is a file that
    // cannot be run.
    if (!program_problem(target, sha256)) return {};
    struct stat in_place {};
    // Records what stood at the target before the copy. A failed copy over a regular file leaves
    // that file, so only an absent target, a link or another kind of entry gets the "could not
    // install" line.
    const bool present = ::lstat(target.c_str(), &in_place) == 0;
    if (std::optional<CopyFailure> failure = copy_over(source.get(), st, target, sha256)) {
      if (failure->changed) {
        refused(candidate);
      } else if (!present || !S_ISREG(in_place.st_mode)) {
        // An older copy stays in place and keeps working.
        stores::applog::append_app_log("could not install " + std::string(name) + ": " +
                                       failure->text);
      }
      return {Ensured::failed, failure->changed ? "the copy changed on the way" : failure->text};
    }
    return {Ensured::installed, {}};
  }
  if (!found_any) {
    stores::applog::append_app_log(std::string(name) +
                                   " not found. Looked in: " + joined(candidates));
  }
  return {Ensured::not_found, {}};
}

// A program whose target path is unknown is left out. When the executable's path is unknown the
// program stays with no candidates, so ensure_sidecar_exe logs it as not found with an empty list.
std::vector<Program> built_programs(const BuiltPrograms& built) {
  const std::optional<std::string> exe = mirq::platform::current_exe_path();
  const std::optional<std::string> exe_folder = exe ? folder_of(*exe) : std::nullopt;
  std::vector<Program> out;
  const auto add = [&](std::string_view name, const std::optional<std::string>& target,
                       std::string_view sha256) {
    if (!target) return;
    out.push_back({std::string(name), *target,
                   exe_folder ? candidates(*exe_folder, name) : std::vector<std::string>{},
                   sha256});
  };
  add("mirq-hook", stores::folders::hook_exe_path(), built.hook_sha256);
  add("mirq-native-host", relay::native_host_exe_path(), built.native_host_sha256);
  return out;
}

void ensure_sidecar_programs(const BuiltPrograms& built) {
  const std::vector<Program> programs = built_programs(built);
  if (programs.empty()) return;
  // A folder of another mode (a hand's chmod, an older install) first: the copies go into it.
  if (const std::optional<std::string> bin = folder_of(programs.front().target);
      bin && folder_problem(*bin)) {
    fix_folder(*bin);
  }
  for (const Program& p : programs) ensure_sidecar_exe(p.name, p.target, p.candidates, p.sha256);
}

// An unfixable folder stops every program check: the loop breaks at once. Otherwise only a program
// with a problem is reinstalled, and the first failed or not_found result ends the loop. Example:
// mirq-hook removed and reinstalled gives outcome wrote and "Mirq repaired {bin}: mirq-hook had
// been removed".
Repair repair_sidecars(const std::string& bin, const std::vector<Program>& programs) {
  std::vector<std::string> found;
  std::string failure;
  if (std::optional<std::string> problem = folder_problem(bin)) {
    found.push_back("the folder " + *problem);
    if (std::optional<std::string> error = fix_folder(bin)) failure = "the folder: " + *error;
  }
  for (const Program& p : programs) {
    if (!failure.empty()) break;
    std::optional<std::string> problem = program_problem(p.target, p.sha256);
    if (!problem) continue;
    found.push_back(p.name + " " + *problem);
    const EnsureResult r = ensure_sidecar_exe(p.name, p.target, p.candidates, p.sha256);
    if (r.result == Ensured::failed) {
      failure = p.name + ": " + r.error;
    } else if (r.result == Ensured::not_found) {
      failure = p.name + ": no copy that this build made was found";
    }
  }
  Repair repair;
  // Nothing wrong gives the quiet outcome and an empty summary, which sidecar_watch takes as
  // nothing to tell.
  if (found.empty()) return repair;
  if (failure.empty()) {
    repair.outcome = engine::folder_watch::Outcome::wrote;
    repair.summary = "Mirq repaired " + bin + ": " + joined(found, "; ");
  } else {
    repair.outcome = engine::folder_watch::Outcome::failed;
    repair.summary = "Mirq could not repair " + bin + " (" + failure + "): " + joined(found, "; ");
  }
  return repair;
}

std::unique_ptr<engine::folder_watch::FolderWatch> sidecar_watch(engine::AppHandle app,
                                                                 const BuiltPrograms& built) {
  std::vector<Program> programs = built_programs(built);
  if (programs.empty()) return nullptr;
  const std::optional<std::string> bin = folder_of(programs.front().target);
  if (!bin) return nullptr;
  // The callback keeps its own copies of the handle, the folder and the programs, since it runs on
  // the watch's thread after this returns.
  return engine::folder_watch::FolderWatch::start(
      "mirq-bin-watch", {{*bin, {}}},
      [app = std::move(app), bin = *bin, programs = std::move(programs)] {
        Repair r = repair_sidecars(bin, programs);
        if (!r.summary.empty()) {
          engine::record::record_notice(app, "Self-protection", std::move(r.summary));
          // app.engine() may give an empty pointer; then only the notice is recorded.
          if (const std::shared_ptr<engine::Engine> e = app.engine()) e->request_status_refresh();
        }
        return r.outcome;
      });
}

}  // namespace mirq::shell::sidecars
