/*
 * Implements the island's rules that need no window. The sideways drag adds the move, as a
 * fraction of the monitor's width, to a start offset, keeping both within a limit on either side.
 * The click-through rule and the X input shape share the same inclusive card-and-margin edges, so
 * they agree on every whole pixel. ScreenWatch compares each monitor with the one seen before.
 * IslandLoop waits on the host's polling switch, resets through resume, then ticks until polling
 * goes off, posting window work to the main thread.
 */
#include "shell/island_loop.hpp"

#include <algorithm>
#include <cmath>

#include "json_text/json_write.hpp"

namespace mirq::shell::island_loop {

namespace {

// The limit of the offset that keeps the expanded island on a monitor `width` logical pixels wide.
double offset_limit(double width) {
  // The offset is a fraction of the monitor's width, so the limit is half the spare width divided
  // by the whole width; a monitor narrower than the expanded island gives 0 and pins the offset to
  // the centre.
  return std::max((width - placement::kExpandedWidth) * 0.5 / width, 0.0);
}

// Shortest decimal form with a digit after the point ("12.5", "3.0", "1e21").
std::string number(double v) {
  // NaN and the infinities get their own words here and are never passed to format_double.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return mirq::json::format_double(v);
}

}  // namespace

double drag_width(const std::optional<placement::Monitor>& monitor) {
  double width = kDragWidthWithoutMonitor;
  if (monitor) {
    // A scale that is zero, negative, NaN or infinite would make the width meaningless, so it
    // counts as 1.
    const double scale = std::isfinite(monitor->scale) && monitor->scale > 0 ? monitor->scale : 1;
    width = monitor->bounds.width / scale;
  }
  // The floor of 1 keeps drag_offset's division by the width away from zero.
  return std::max(width, 1.0);
}

double drag_offset(double start, double dx, double width) {
  if (!std::isfinite(dx)) dx = 0;
  const double h = offset_limit(width);
  // The start is clamped before the move is added, so an offset kept from a wider monitor is
  // pulled back within this monitor's limit first.
  const double b = std::isfinite(start) ? std::clamp(start, -h, h) : 0;
  // For example, a start of 0.1 with dx 192 on a width of 1920 gives 0.1 + 0.1 = 0.2, which is
  // then clamped to the limit.
  const double n = dx / width + b;
  return std::isfinite(n) ? std::clamp(n, -h, h) : 0;
}

bool click_through(const ClickInput& in) {
  if (in.collapsed) return false;
  // A press that began on the window keeps its input until the button is let go.
  if (in.button_down && 0 <= in.x && in.x <= in.width && 0 <= in.y && in.y <= in.height) {
    return false;
  }
  const placement::CardRect& r = in.card;
  if (r.width > 0 && r.x - kCardMargin <= in.x && in.x <= r.x + r.width + kCardMargin &&
      r.y - kCardMargin <= in.y && in.y <= r.y + r.height + kCardMargin) {
    return false;
  }
  return true;
}

std::optional<placement::Rect> card_shape(const placement::CardRect& card, double width,
                                          double height) {
  if (!(card.width > 0)) return std::nullopt;
  // Pixel p lies on the card when left <= p <= right: the rule's edges are inclusive.
  const double left = std::max(std::ceil(card.x - kCardMargin), 0.0);
  const double top = std::max(std::ceil(card.y - kCardMargin), 0.0);
  const double right = std::min(std::floor(card.x + card.width + kCardMargin), width - 1);
  const double bottom = std::min(std::floor(card.y + card.height + kCardMargin), height - 1);
  if (!(left <= right && top <= bottom)) return std::nullopt;
  return placement::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                         static_cast<std::uint32_t>(right - left + 1),
                         static_cast<std::uint32_t>(bottom - top + 1)};
}

std::string drag_diag_line(bool click_through, double x, double y, double width, double height) {
  return std::string("drag-diag: button down, click-through=") +
         (click_through ? "true" : "false") + " at=(" + number(x) + ", " + number(y) + ") size=(" +
         number(width) + ", " + number(height) + ")";
}

bool ScreenWatch::changed(const placement::Monitor& monitor) {
  // Comparing the scale's bits makes a NaN scale equal to itself, so it does not report a change
  // on every check.
  const Seen now{monitor.bounds, std::bit_cast<std::uint64_t>(monitor.scale)};
  const bool differs = last_.has_value() && !(*last_ == now);
  last_ = now;
  return differs;
}

void IslandLoop::resume() {
  tick_ = 0;
  last_x_ = kNever;
  last_y_ = kNever;
}

bool IslandLoop::tick(LoopHost& host) {
  ++tick_;
  if (!host.polling()) return false;
  host.sleep_tick();
  // Polling is checked again after the sleep, so a switch turned off during the sleep posts
  // nothing more.
  if (!host.polling()) return false;
  // The count restarts in resume, so the first screen check comes 30 ticks after polling resumes.
  if (tick_ % kScreenCheckTicks == 0) host.post_screen_check();
  const std::optional<platform::PointerReading> p = host.pointer();
  if (!p) return true;
  // Only the press edge posts a registration; button_was_down_ survives pauses, so a button still
  // held after a resume posts nothing.
  if (p->button_down && !button_was_down_) host.post_drop_registration();
  const double x = p->x;
  const double y = p->y;
  const bool refresh = host.take_cursor_refresh();
  // kNever makes the first reading after resume differ by at least 1, so it is always posted.
  if (refresh || std::abs(x - last_x_) >= 1 || std::abs(y - last_y_) >= 1) {
    host.post_emit_cursor();
    last_x_ = x;
    last_y_ = y;
  }
  button_was_down_ = p->button_down;
  return true;
}

void IslandLoop::run(LoopHost& host) {
  for (;;) {
    host.wait_for_polling();
    resume();
    while (tick(host)) {
    }
  }
}

}  // namespace mirq::shell::island_loop
