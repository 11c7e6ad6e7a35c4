#include "shell/sidecars.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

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

bool same_file_info(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies `from` over `target` through a temporary; the error's text, or none.
std::optional<std::string> copy_over(const std::string& from, const std::string& target) {
  const mirq::platform::Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!source.valid() || ::fstat(source.get(), &st) != 0) {
    return mirq::platform::errno_text(errno);
  }
  mirq::platform::ReplaceOptions options;
  options.mode = kProgramMode;
  options.mtime = st.st_mtim;
  if (std::optional<mirq::platform::ReplaceError> e =
          mirq::platform::replace_file_from(target, source.get(), options)) {
    return e->text();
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
                        const std::vector<std::string>& candidates) {
  const std::optional<std::string> bin = folder_of(target);
  if (!bin) return;
  const std::optional<std::string> data = stores::folders::data_dir();
  if (!data || !stores::folders::make_private_dirs(*data)) return;
  if (!stores::folders::make_private_dirs(*bin)) return;

  for (const std::string& candidate : candidates) {
    struct stat found {};
    if (::stat(candidate.c_str(), &found) != 0) continue;
    // What stands at the target itself: a link there is not the program.
    struct stat in_place {};
    const bool present = ::lstat(target.c_str(), &in_place) == 0;
    if (present && S_ISREG(in_place.st_mode) && same_file_info(in_place, found)) return;
    if (std::optional<std::string> error = copy_over(candidate, target)) {
      // An older copy stays in place and keeps working.
      if (!present || !S_ISREG(in_place.st_mode)) {
        stores::applog::append_app_log("could not install " + std::string(name) + ": " + *error);
      }
    }
    return;
  }
  stores::applog::append_app_log(std::string(name) +
                                 " not found. Looked in: " + joined(candidates));
}

void ensure_sidecar_programs() {
  const std::optional<std::string> exe = mirq::platform::current_exe_path();
  const std::optional<std::string> exe_folder = exe ? folder_of(*exe) : std::nullopt;
  const auto ensure = [&](std::string_view name, const std::optional<std::string>& target) {
    if (!target) return;
    ensure_sidecar_exe(name, *target,
                       exe_folder ? candidates(*exe_folder, name) : std::vector<std::string>{});
  };
  ensure("mirq-hook", stores::folders::hook_exe_path());
  ensure("mirq-native-host", relay::native_host_exe_path());
}

}  // namespace mirq::shell::sidecars
