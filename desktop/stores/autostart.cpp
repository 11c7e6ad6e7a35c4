/*
 * Writes or removes the XDG autostart desktop entry that starts the running program at log-in.
 * entry_path picks the autostart folder from XDG_CONFIG_HOME or the home folder. entry_text builds
 * the entry's text with the program path quoted. set_launch_at_login either writes that text
 * atomically or deletes the file.
 */
#include "desktop/stores/autostart.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desktop/stores/folders.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "platform/folders.hpp"

namespace mirq::stores::autostart {

std::optional<std::string> entry_path() {
  using mirq::platform::join_path;
  // An XDG_CONFIG_HOME that is unset or not absolute falls through to the home folder.
  if (auto xdg = mirq::platform::absolute_path_from_env("XDG_CONFIG_HOME")) {
    return join_path(join_path(*xdg, "autostart"), "mirq.desktop");
  }
  auto home = stores::folders::home_dir();
  if (!home) return std::nullopt;
  return join_path(join_path(*home, ".config/autostart"), "mirq.desktop");
}

std::string entry_text(std::string_view program) {
  // Inside a quoted Exec argument '"', '`', '$' and '\' take a backslash; '%' is written '%%'.
  // The value's own escapes double every backslash once more.
  std::string quoted = "\"";
  for (char c : program) {
    // Two layers of escaping apply here. For example, /opt/a$b is written as Exec="/opt/a\\$b".
    // The value's escapes turn that into \$, and Exec quoting then turns it back into $.
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // One backslash in the path becomes four in the file, since both layers double it.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '\n') {
      quoted += "\\n";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Mirq\n"
         "Comment=Privacy guard for AI coding agents\n"
         "Exec=" +
         quoted +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> set_launch_at_login(bool on) {
  auto path = entry_path();
  if (!path) return std::string("no home folder");
  if (!on) {
    // ENOENT means the entry is already gone, so turning it off still succeeds.
    if (std::remove(path->c_str()) != 0 && errno != ENOENT) {
      return *path + ": " + std::strerror(errno);
    }
    return std::nullopt;
  }
  auto program = mirq::platform::current_exe_path();
  if (!program) return std::string("the running program's path is unknown");
  return stores::vaultfile::write_file_atomic(*path, entry_text(*program));
}

}  // namespace mirq::stores::autostart
