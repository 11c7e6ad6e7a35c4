// Threads: the GTK main thread only; the menu's clicks come there too.
//
// The notification-area icon and its menu: "Open Mirq", "Settings…", "Pause protection prompts"
// and "Quit", over the StatusNotifierItem protocol (or the older tray, where no watcher runs).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirq::shell::tray {

// The menu in its order; an empty id is a separator.
struct Item {
  std::string_view id;
  std::string_view label;
};
inline constexpr Item MENU[] = {
    {"open", "Open Mirq"},
    {"", ""},
    {"settings", "Settings\u2026"},
    {"pause", "Pause protection prompts"},
    {"", ""},
    {"quit", "Quit"},
};

// Builds the icon and its menu once; `on_item` gets the clicked item's id. `icon_dir` holds
// mirq.png, the icon the tray host reads (none: no image). The error text when it cannot.
std::optional<std::string> build(std::optional<std::string> icon_dir,
                                 std::function<void(std::string_view)> on_item);

}  // namespace mirq::shell::tray
