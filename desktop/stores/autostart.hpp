// Launch at log-in: the XDG autostart entry $XDG_CONFIG_HOME/autostart/mirq.desktop (default
// ~/.config/autostart), which desktop sessions read at log-in. Any thread; no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirq::stores::autostart {

// The entry's path, or none when neither XDG_CONFIG_HOME (absolute) nor a home folder is known.
std::optional<std::string> entry_path();

// The entry's text for the program at `program`; the path is quoted by the Desktop Entry rules,
// so blanks, quotes, "$" or "%" in it cannot add arguments or field codes.
std::string entry_text(std::string_view program);

// On: writes the entry (atomically, folder made 0700 when missing) for the running program. Off:
// removes it; one that is missing is no error. The error text when it could not.
std::optional<std::string> set_launch_at_login(bool on);

}  // namespace mirq::stores::autostart
