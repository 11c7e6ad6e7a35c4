// The island's rules that need no window system: the sideways drag's arithmetic, the
// click-through rule and its diagnostic line, the comparison of the chosen monitor between two
// screen checks, and the island thread's loop, which reads the pointer and decides what to post
// to the main thread through a LoopHost (the real one in island.cpp, a fake in the tests).
//
// Threads: IslandLoop runs on the island thread only and keeps its state to itself; the other
// functions are plain arithmetic. ScreenWatch belongs to the main thread's screen check.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/x11_pointer.hpp"
#include "shell/placement.hpp"

namespace mirq::shell::island_loop {

// About 60 ticks a second while the island is expanded; the monitor is looked at every 30th.
inline constexpr std::chrono::milliseconds kTick{16};
inline constexpr std::uint32_t kScreenCheckTicks = 30;
// Logical pixels around the card that still take clicks.
inline constexpr double kCardMargin = 14;
// The width a drag measures against when no monitor is known, logical pixels.
inline constexpr double kDragWidthWithoutMonitor = 1920;

// The logical width a drag measures against: the monitor's physical width ÷ its scale (a scale
// that is not positive and finite counts as 1), 1920 without a monitor, never below 1.
double drag_width(const std::optional<placement::Monitor>& monitor);

// The offset a drag `dx` logical pixels long gives when it began at `start`, on a monitor
// `width` logical pixels wide: start and result are kept within the limit that keeps the
// expanded island on the monitor; a `dx` that is not finite counts as 0 and a `start` that is
// not finite as 0.
double drag_offset(double start, double dx, double width);

struct ClickInput {
  bool collapsed = false;
  bool button_down = false;
  // The cursor in logical pixels of the island window; not a number when unknown.
  double x = std::numeric_limits<double>::quiet_NaN();
  double y = std::numeric_limits<double>::quiet_NaN();
  // The window's size in logical pixels.
  double width = 0;
  double height = 0;
  placement::CardRect card;
};

// Whether the island window lets the mouse through: never while collapsed; otherwise except
// while a button is held over the window and over the card with its margin (all edges
// inclusive). An empty card (width 0) takes no clicks.
bool click_through(const ClickInput& in);

// The input shape of a click-through island: the card with its margin, whole pixels that the
// click-through rule counts as on it, within the window (`width` × `height` logical pixels).
// None (no input at all) for an empty card. The X server routes a press by this shape at the
// moment of the press, so a click that follows the pointer's arrival at once still reaches the
// card, before the polled cursor has made the whole window take input.
std::optional<placement::Rect> card_shape(const placement::CardRect& card, double width,
                                          double height);

// "drag-diag: button down, click-through=false at=(51.0, 250.0) size=(720.0, 320.0)".
std::string drag_diag_line(bool click_through, double x, double y, double width, double height);

// The chosen monitor as the screen check last saw it: bounds and scale, the scale bit for bit.
class ScreenWatch {
 public:
  // Records `monitor`; true when it differs from the one recorded before (so never the first
  // time).
  bool changed(const placement::Monitor& monitor);

 private:
  struct Seen {
    placement::Rect bounds;
    std::uint64_t scale_bits = 0;
    bool operator==(const Seen&) const = default;
  };
  std::optional<Seen> last_;
};

// What the island thread's loop reads and where its decisions go.
class LoopHost {
 public:
  virtual ~LoopHost() = default;
  // Blocks until polling is switched on.
  virtual void wait_for_polling() = 0;
  virtual bool polling() = 0;
  // One tick's sleep (kTick).
  virtual void sleep_tick() = 0;
  // The pointer in physical screen pixels with its buttons; none when the system refuses it.
  virtual std::optional<platform::PointerReading> pointer() = 0;
  // Swaps the cursor-refresh request to false; whether it was set.
  virtual bool take_cursor_refresh() = 0;
  // Posted to the main thread.
  virtual void post_screen_check() = 0;
  virtual void post_drop_registration() = 0;
  virtual void post_emit_cursor() = 0;
};

class IslandLoop {
 public:
  // Polling resumed: the tick count starts again and the next position is sent whatever it is.
  void resume();
  // One tick. False when polling was switched off meanwhile: the caller waits for it again.
  bool tick(LoopHost& host);
  // The island thread's body: waits, resumes and ticks for ever.
  [[noreturn]] void run(LoopHost& host);

 private:
  static constexpr double kNever = std::numeric_limits<double>::lowest();
  std::uint32_t tick_ = 0;
  double last_x_ = kNever;
  double last_y_ = kNever;
  bool button_was_down_ = false;  // kept across pauses
};

}  // namespace mirq::shell::island_loop
