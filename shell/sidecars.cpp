#include "shell/sidecars.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/crypto.hpp"
#include "desktop/relay/relay.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/folders.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"

namespace mirq::shell::sidecars {
namespace {

constexpr mode_t kProgramMode = 0755;

std::optional<std::string> folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(slash == 0 ? "/" : path.substr(0, slash));
}

// The SHA-256 digest of what `fd` holds from its start, as 64 hex digits; none when it cannot be
// read.
std::optional<std::string> sha256_of(int fd) {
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

bool has_digest(int fd, std::string_view sha256) {
  const std::optional<std::string> found = sha256_of(fd);
  return found && *found == sha256;
}

// Whether the regular file at `path` (no link followed) has the digest.
bool file_has_digest(const std::string& path, std::string_view sha256) {
  const mirq::platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         has_digest(fd.get(), sha256);
}

struct CopyFailure {
  bool changed = false;  // the temporary was not the checked program
  std::string text;
};

// Copies `source` (checked) over `target` through a temporary that is checked again before it
// goes in place.
std::optional<CopyFailure> copy_over(int source, const struct stat& st, const std::string& target,
                                     std::string_view sha256) {
  if (::lseek(source, 0, SEEK_SET) != 0)
    return CopyFailure{false, mirq::platform::errno_text(errno)};
  mirq::platform::ReplaceOptions options;
  options.mode = kProgramMode;
  options.mtime = st.st_mtim;
  options.check = [sha256](int fd) { return has_digest(fd, sha256); };
  if (std::optional<mirq::platform::ReplaceError> e =
          mirq::platform::replace_file_from(target, source, options)) {
    return CopyFailure{e->step == mirq::platform::ReplaceError::Step::check, e->text()};
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::vector<std::string> candidates(std::string_view exe_folder, std::string_view name) {
  using mirq::platform::join_path;
  return {join_path(exe_folder, name), join_path(join_path(exe_folder, "../release"), name),
          join_path(join_path(exe_folder, "_up_/target/release"), name)};
}

void ensure_sidecar_exe(std::string_view name, const std::string& target,
                        const std::vector<std::string>& candidates, std::string_view sha256) {
  const std::optional<std::string> bin = folder_of(target);
  if (!bin) return;
  const std::optional<std::string> data = stores::folders::data_dir();
  if (!data || !stores::folders::make_private_dirs(*data)) return;
  if (!stores::folders::make_private_dirs(*bin)) return;

  const auto refused = [&](const std::string& file) {
    stores::applog::append_app_log("refused to install " + std::string(name) + ": " + file +
                                   " is not the program this build made");
  };
  bool found_any = false;
  for (const std::string& candidate : candidates) {
    const mirq::platform::Fd source(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!source.valid() || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found_any = true;
    if (!has_digest(source.get(), sha256)) {
      refused(candidate);
      continue;
    }
    // What stands at the target itself: a link there is not the program.
    if (file_has_digest(target, sha256)) return;
    struct stat in_place {};
    const bool present = ::lstat(target.c_str(), &in_place) == 0;
    if (std::optional<CopyFailure> failure = copy_over(source.get(), st, target, sha256)) {
      if (failure->changed) {
        refused(candidate);
      } else if (!present || !S_ISREG(in_place.st_mode)) {
        // An older copy stays in place and keeps working.
        stores::applog::append_app_log("could not install " + std::string(name) + ": " +
                                       failure->text);
      }
    }
    return;
  }
  if (!found_any) {
    stores::applog::append_app_log(std::string(name) +
                                   " not found. Looked in: " + joined(candidates));
  }
}

void ensure_sidecar_programs(const BuiltPrograms& built) {
  const std::optional<std::string> exe = mirq::platform::current_exe_path();
  const std::optional<std::string> exe_folder = exe ? folder_of(*exe) : std::nullopt;
  const auto ensure = [&](std::string_view name, const std::optional<std::string>& target,
                          std::string_view sha256) {
    if (!target) return;
    ensure_sidecar_exe(name, *target,
                       exe_folder ? candidates(*exe_folder, name) : std::vector<std::string>{},
                       sha256);
  };
  ensure("mirq-hook", stores::folders::hook_exe_path(), built.hook_sha256);
  ensure("mirq-native-host", relay::native_host_exe_path(), built.native_host_sha256);
}

}  // namespace mirq::shell::sidecars
