// Where the island and the settings window go: the choice of monitor, the island's rectangle in
// its two states and the settings window's place below the island's card. Pure arithmetic on
// physical pixels (GDK pixels times the monitor's integer scale), with no window system in it;
// windows.cpp reads the monitors and windows and applies the results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mirq::shell::placement {

// Island sizes in logical pixels.
inline constexpr double kExpandedWidth = 720;
inline constexpr double kExpandedHeight = 320;
inline constexpr double kCollapsedWidth = 240;
inline constexpr double kCollapsedHeight = 6;
// The settings window's content never gets shorter than this many logical pixels.
inline constexpr double kSettingsMinHeight = 480;
// Logical pixels between the island's card and a settings window moved below it.
inline constexpr double kSettingsGap = 12;

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// A monitor as the window system reports it, in physical pixels.
struct Monitor {
  Rect bounds;
  Rect work_area;
  double scale = 1;
  bool operator==(const Monitor&) const = default;
};

// round(logical × scale), at least 1 and at most the largest unsigned 32-bit value.
std::uint32_t physical_dimension(double logical, double scale);

// Rounds to the nearest integer and saturates to signed 32 bits; not a number gives 0.
std::int32_t round_saturating(double v);

// "cursor" takes the first monitor holding the cursor; otherwise, and when none holds it, the
// primary one (`primary` indexes `monitors`), else the first. None for an empty list.
std::optional<Monitor> choose_monitor(std::span<const Monitor> monitors,
                                      std::optional<std::size_t> primary, std::string_view screen,
                                      std::optional<Point> cursor);

// The island window's rectangle on a monitor: hanging from its top edge, centred plus `offset` ×
// the monitor's width, the offset limited so the expanded island stays on the monitor.
Rect island_geometry(std::int32_t monitor_x, std::int32_t monitor_y, std::uint32_t monitor_width,
                     double scale, bool collapsed, double offset);

// The island card's interactive rectangle, logical pixels of the island window.
struct CardRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CardRect&) const = default;
};

// The card kept inside the expanded island window (720 × 320 logical pixels): a rectangle no
// page would send (1e308, say) can then never carry the settings window off the X screen's
// 16-bit coordinates. Not a number counts as 0; a negative size as an empty card.
CardRect clamp_card(const CardRect& card);

struct Edges {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Edges&) const = default;
};

// The card in physical screen pixels; the whole island window when the card is empty or the
// island collapsed.
Edges settings_anchor(const Rect& island_outer, const CardRect& card, bool collapsed, double scale);

// The settings window's new outer rectangle: kept inside the work area sideways, and moved below
// the anchor (plus `gap`) when it would cover it, then shortened to the room left, never below
// `min_height`. The width never changes.
Rect settings_window_rect(const Rect& current, const Edges& anchor, const Rect& work_area,
                          std::int32_t gap, std::uint32_t min_height);

// The settings window as read before it opens: its outer rectangle (frame included) and the
// size of its content.
struct SettingsWindow {
  Rect outer;
  std::uint32_t inner_width = 0;
  std::uint32_t inner_height = 0;
};

// What opening the settings window changes: a new content size (when it gets shorter), then a
// new position of its outer top-left corner.
struct SettingsMove {
  std::optional<std::uint32_t> inner_height;  // the width stays
  Point position;
  bool operator==(const SettingsMove&) const = default;
};

// Nothing when the window's centre lies outside `monitor` (a window the user moved to another
// monitor stays there) or when it already sits where it should.
std::optional<SettingsMove> place_settings_window(const SettingsWindow& window, const Edges& anchor,
                                                  const Monitor& monitor, double scale);

}  // namespace mirq::shell::placement
