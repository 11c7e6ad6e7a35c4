/*
 * Computes window rectangles while keeping every value in range. Logical sizes are scaled and
 * rounded by physical_dimension and round_saturating, and sums are taken in 64 bits and brought
 * back to 32 by saturate. island_geometry gives the island's rectangle. clamp_card,
 * settings_anchor and settings_window_rect turn the page's card into an anchor and then into the
 * settings window's new rectangle. place_settings_window converts that rectangle into a content
 * height and a position.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirq::shell::placement {

namespace {

constexpr double kU32Max = std::numeric_limits<std::uint32_t>::max();

// Half-open: the right and bottom edges belong outside. The sums are taken in 64 bits, so x +
// width cannot overflow.
bool holds(const Rect& r, std::int64_t x, std::int64_t y) {
  return r.x <= x && x < std::int64_t{r.x} + r.width && r.y <= y &&
         y < std::int64_t{r.y} + r.height;
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::uint32_t physical_dimension(double logical, double scale) {
  const double v = std::round(logical * scale);
  // Anything that rounds below 1, negatives included, gives 1, so no dimension is ever zero.
  if (!(v >= 1)) return 1;  // also not a number
  if (v >= kU32Max) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The rounded double is compared before the cast so the cast stays in range; 3e9, for example,
  // gives the largest int32.
  if (r <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::optional<Monitor> choose_monitor(std::span<const Monitor> monitors,
                                      std::optional<std::size_t> primary, std::string_view screen,
                                      std::optional<Point> cursor) {
  if (monitors.empty()) return std::nullopt;
  if (screen == "cursor" && cursor) {
    for (const Monitor& m : monitors) {
      if (holds(m.bounds, cursor->x, cursor->y)) return m;
    }
  }
  if (primary && *primary < monitors.size()) return monitors[*primary];
  return monitors.front();
}

Rect island_geometry(std::int32_t monitor_x, std::int32_t monitor_y, std::uint32_t monitor_width,
                     double scale, bool collapsed, double offset) {
  const double w_monitor = monitor_width;
  double shift = 0;
  // A non-finite offset or a zero-width monitor leaves the island centred.
  if (std::isfinite(offset) && w_monitor != 0) {
    // The limit comes from the expanded width, so both states share one range of offsets.
    const double e = physical_dimension(kExpandedWidth, scale);
    // h is the largest offset, as a fraction of the monitor width, that keeps the expanded island
    // on the monitor. Example: width 1920 and scale 1 give e = 720 and h = 600 / 1920 = 0.3125, so
    // an offset of 0.5 is cut to 0.3125 and shift = 600.
    const double h = std::max((w_monitor - e) * 0.5 / w_monitor, 0.0);
    shift = std::min(h, std::max(-h, offset)) * w_monitor;
  }
  const std::uint32_t w = physical_dimension(collapsed ? kCollapsedWidth : kExpandedWidth, scale);
  const std::uint32_t ht =
      physical_dimension(collapsed ? kCollapsedHeight : kExpandedHeight, scale);
  // Continuing the example while collapsed: w = 240 and left = round(960 + 600 − 120) = 1440.
  double left = std::round(w_monitor * 0.5 + shift - 0.5 * w);
  // Holds left within [0, monitor width − w]; an island wider than the monitor goes to its left
  // edge.
  left = std::min(std::max(w_monitor - w, 0.0), std::max(left, 0.0));
  Rect r;
  r.x = saturate(std::int64_t{monitor_x} + round_saturating(left));
  r.y = monitor_y;
  r.width = w;
  r.height = ht;
  return r;
}

CardRect clamp_card(const CardRect& card) {
  // Not a number becomes 0, and anything else is clamped, infinities included. Width and height
  // are bounded by the room left after x and y, so x + width ≤ 720 and y + height ≤ 320.
  auto within = [](double v, double high) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, high); };
  CardRect r;
  r.x = within(card.x, kExpandedWidth);
  r.y = within(card.y, kExpandedHeight);
  r.width = within(card.width, kExpandedWidth - r.x);
  r.height = within(card.height, kExpandedHeight - r.y);
  return r;
}

Edges settings_anchor(const Rect& island_outer, const CardRect& card, bool collapsed,
                      double scale) {
  const std::int64_t ix = island_outer.x;
  const std::int64_t iy = island_outer.y;
  // An empty or negative-width card, or a collapsed island, anchors on the whole island window.
  if (card.width <= 0 || collapsed) {
    return {island_outer.x, island_outer.y, saturate(ix + island_outer.width),
            saturate(iy + island_outer.height)};
  }
  auto r = [](double v) { return std::int64_t{round_saturating(v)}; };
  // Card values are logical and relative to the island, so each is scaled and added to the
  // island's origin; scale 2, card x 100 and island x 600 give left 800.
  return {saturate(ix + r(scale * card.x)), saturate(iy + r(scale * card.y)),
          saturate(ix + r(scale * (card.x + card.width))),
          saturate(iy + r(scale * (card.y + card.height)))};
}

Rect settings_window_rect(const Rect& current, const Edges& anchor, const Rect& work_area,
                          std::int32_t gap, std::uint32_t min_height) {
  const std::int64_t wx = work_area.x;
  const std::int64_t wy = work_area.y;
  const std::int64_t w = current.width;
  // Keeps the right edge inside the work area; a window wider than the work area is put at the
  // work area's left edge instead.
  std::int64_t x = std::min<std::int64_t>(current.x, std::max(wx + work_area.width - w, wx));
  // A window starting left of the work area moves to its left edge.
  if (current.x < wx) x = wx;
  std::int64_t y = std::max<std::int64_t>(current.y, wy);
  std::int64_t height = current.height;
  // The window covers the anchor when their horizontal ranges meet and its top is above
  // anchor.bottom + gap; it is then put just below the gap.
  if (x < anchor.right && x + w > anchor.left && y < std::int64_t{anchor.bottom} + gap) {
    y = std::int64_t{anchor.bottom} + gap;
    const std::int64_t room = std::max<std::int64_t>(wy + work_area.height - y, 0);
    // Shortened only when it would run past the work area's bottom; min_height wins over room, so
    // the window may still reach past it.
    if (height > room) height = std::max<std::int64_t>(room, min_height);
  }
  return {saturate(x), saturate(y), current.width,
          static_cast<std::uint32_t>(std::min<std::int64_t>(height, kU32Max))};
}

std::optional<SettingsMove> place_settings_window(const SettingsWindow& window, const Edges& anchor,
                                                  const Monitor& monitor, double scale) {
  const Rect& cur = window.outer;
  const std::int64_t cx = std::int64_t{cur.x} + cur.width / 2;
  const std::int64_t cy = std::int64_t{cur.y} + cur.height / 2;
  if (!holds(monitor.bounds, cx, cy)) return std::nullopt;
  const std::int32_t gap = round_saturating(kSettingsGap * scale);
  // frame is the height the outer rectangle adds to the content, or 0 when the outer rectangle is
  // not taller.
  const std::uint32_t frame =
      cur.height > window.inner_height ? cur.height - window.inner_height : 0;
  // min_height is the outer height that leaves kSettingsMinHeight logical pixels of content; frame
  // 37 at scale 2 gives 37 + 960 = 997.
  const std::uint32_t min_height = static_cast<std::uint32_t>(std::min<double>(
      kU32Max, static_cast<double>(frame) + std::round(kSettingsMinHeight * scale)));
  const Rect next = settings_window_rect(cur, anchor, monitor.work_area, gap, min_height);
  if (next == cur) return std::nullopt;
  SettingsMove move;
  if (next.height < cur.height) {
    const std::uint32_t shrink = cur.height - next.height;
    // The content shrinks by the same physical amount as the outer window, stopping at 0; a window
    // that only moves leaves inner_height empty.
    move.inner_height = window.inner_height > shrink ? window.inner_height - shrink : 0;
  }
  move.position = {next.x, next.y};
  return move;
}

}  // namespace mirq::shell::placement
