/*
 * Exercises the helpers behind the floating island's loop, and the loop itself. drag_offset and
 * drag_width turn a pointer drag into an offset kept as a fraction of the monitor's logical width.
 * click_through and card_shape decide which points of the 720 by 320 window take clicks, and
 * ScreenWatch reports monitor changes. IslandLoop is driven tick by tick through FakeHost, whose
 * fake clock advances only when the loop sleeps, so each post is stamped with the time of the tick
 * that made it.
 */
#include "shell/island_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace mirq::shell::island_loop {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// A monitor at the origin whose work area is 30 pixels shorter than its bounds; callers vary only
// the width and the scale.
placement::Monitor monitor(std::uint32_t width, double scale = 1) {
  return {{0, 0, width, 1080}, {0, 0, width, 1050}, scale};
}

TEST(Drag, OffsetsFollowTheTableOfStartsDistancesAndWidths) {
  struct Case {
    const char* what;
    double start;
    double dx;
    double width;
    double want;
  };
  // The offset is start plus dx over width, kept within (width - 720) / 2 / width on either side.
  // For example 96 / 1920 = 0.05, and a start of 0.9 is first cut to 0.3125 before 192 / 1920 =
  // 0.1 is taken off. A width below 720 makes that limit 0.
  const Case cases[] = {
      {"a distance is a fraction of the width", 0, 96, 1920, 0.05},
      {"from where the drag began", 0.078125, 96, 1920, 0.128125},
      // (1920 - 720) / 2 / 1920
      {"limited on the right", 0, 1e308, 1920, 0.3125},
      {"limited on the left", 0, -1e308, 1920, -0.3125},
      {"a start beyond the limit is limited first", 0.9, -192, 1920, 0.3125 - 0.1},
      {"an infinite distance counts as 0", 0.1, kInf, 1920, 0.1},
      {"not a number counts as 0", 0.1, kNaN, 1920, 0.1},
      {"a start that is not finite is 0", kNaN, 192, 1920, 0.1},
      {"a monitor narrower than the island", 0.2, 300, 600, 0},
      {"the smallest width", 0, 1e308, 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(drag_offset(c.start, c.dx, c.width), c.want) << c.what;
}

TEST(Drag, TheWidthIsTheMonitorsInLogicalPixels) {
  // With no monitor the width is 1920; otherwise the pixel width is divided by the scale, so 2560
  // at scale 2 gives 1280.
  EXPECT_EQ(drag_width(std::nullopt), 1920);
  EXPECT_EQ(drag_width(monitor(2560, 2)), 1280);
  EXPECT_EQ(drag_width(monitor(2560, 1.5)), 2560 / 1.5);
  EXPECT_EQ(drag_width(monitor(1920, 0)), 1920);  // a scale no monitor has counts as 1
  EXPECT_EQ(drag_width(monitor(1920, kNaN)), 1920);
  EXPECT_EQ(drag_width(monitor(0)), 1);
}

TEST(ClickThrough, OnlyTheCardWithItsMarginAndAHeldPressTakeClicks) {
  const placement::CardRect card{100, 0, 520, 200};
  struct Case {
    const char* what;
    bool collapsed;
    bool button;
    double x;
    double y;
    placement::CardRect card;
    bool want;
  };
  // The card {100, 0, 520, 200} with its 14-pixel margin spans x 86 to 634 and y -14 to 214, edges
  // included. In these cases a collapsed window passes no click through, a held button keeps every
  // point of the 720 by 320 window, and a point with no cursor passes through whatever the button
  // does.
  const Case cases[] = {
      {"collapsed, far away", true, false, 5000, 5000, card, false},
      {"collapsed, no card", true, false, 10, 10, {}, false},
      {"on the card", false, false, 300, 100, card, false},
      {"left margin, inclusive", false, false, 86, 100, card, false},
      {"just left of it", false, false, 85.5, 100, card, true},
      {"right margin, inclusive", false, false, 634, 100, card, false},
      {"just right of it", false, false, 634.5, 100, card, true},
      {"bottom margin, inclusive", false, false, 300, 214, card, false},
      {"just below it", false, false, 300, 214.5, card, true},
      {"top margin, inclusive", false, false, 300, -14, card, false},
      {"just above it", false, false, 300, -14.5, card, true},
      {"the window's empty corner", false, false, 51, 250, card, true},
      {"a press held over the window", false, true, 51, 250, card, false},
      {"a press held on the window's far corner", false, true, 720, 320, card, false},
      {"a press held outside the window", false, true, 721, 250, card, true},
      {"no card: everywhere", false, false, 300, 100, {100, 0, 0, 200}, true},
      {"no card, a press held over the window", false, true, 300, 100, {}, false},
      {"no cursor", false, false, kNaN, kNaN, card, true},
      {"no cursor, a button held", false, true, kNaN, kNaN, card, true},
  };
  for (const Case& c : cases) {
    ClickInput in;
    in.collapsed = c.collapsed;
    in.button_down = c.button;
    in.x = c.x;
    in.y = c.y;
    in.width = 720;
    in.height = 320;
    in.card = c.card;
    EXPECT_EQ(click_through(in), c.want) << c.what;
  }
}

// The shape holds exactly the whole pixels the rule above counts as on the card.
TEST(ClickThrough, TheCardsInputShapeIsTheCardWithItsMarginInsideTheWindow) {
  struct Case {
    const char* what;
    placement::CardRect card;
    std::optional<placement::Rect> want;
  };
  // Only whole pixels inside the margin count. In the first case x 86 to 634 is 549 columns, and
  // the top at -14 is cut to 0, which leaves 215 rows. Fractional edges shrink to whole pixels, so
  // 86.5 becomes 87 and 414.75 ends at 414, a width of 328.
  const Case cases[] = {
      {"the margin on every side, the top cut by the window", {100, 0, 520, 200}, {{86, 0, 549, 215}}},
      {"fractional edges round inwards", {100.5, 20.25, 300.25, 100.5}, {{87, 7, 328, 128}}},
      {"cut by the window's right and bottom edges", {600, 250, 120, 70}, {{586, 236, 134, 84}}},
      {"an empty card takes nothing", {100, 0, 0, 200}, std::nullopt},
      {"a card of no height keeps its margin", {268, 0, 184, 0}, {{254, 0, 213, 15}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(card_shape(c.card, 720, 320), c.want) << c.what;
  }
  // Every pixel column of the first case lies in the shape exactly when the rule takes it.
  const placement::CardRect card{100, 0, 520, 200};
  const placement::Rect shape = *card_shape(card, 720, 320);
  // Walks every column along row 100 to show that the shape and click_through agree pixel for
  // pixel, margin edges included.
  for (int x = 0; x < 720; ++x) {
    ClickInput in;
    in.x = x;
    in.y = 100;
    in.width = 720;
    in.height = 320;
    in.card = card;
    const bool inside = shape.x <= x && x < shape.x + static_cast<int>(shape.width);
    EXPECT_EQ(inside, !click_through(in)) << x;
  }
}

TEST(ClickThrough, TheDiagnosticLineWritesEachNumberWithADecimalPoint) {
  // Numbers keep a .0 even when they are whole, use the shortest digits that give back the double,
  // and NaN is written as NaN.
  EXPECT_EQ(drag_diag_line(false, 51, 250, 720, 320),
            "drag-diag: button down, click-through=false at=(51.0, 250.0) size=(720.0, 320.0)");
  EXPECT_EQ(drag_diag_line(true, 12.5, -3, 480, 213.33333333333334),
            "drag-diag: button down, click-through=true at=(12.5, -3.0) size=(480.0, "
            "213.33333333333334)");
  EXPECT_EQ(drag_diag_line(true, kNaN, kNaN, 720, 320),
            "drag-diag: button down, click-through=true at=(NaN, NaN) size=(720.0, 320.0)");
}

TEST(ScreenWatch, TheFirstCheckOnlyRecordsAndEachChangeCountsOnce) {
  // The first check has nothing to compare with, so it only stores the monitor. Each later check
  // reports true once per change of width, position or scale, then stores the new monitor.
  ScreenWatch watch;
  EXPECT_FALSE(watch.changed(monitor(1920)));
  EXPECT_FALSE(watch.changed(monitor(1920)));
  EXPECT_TRUE(watch.changed(monitor(1280)));
  EXPECT_FALSE(watch.changed(monitor(1280)));
  placement::Monitor moved = monitor(1280);
  moved.bounds.x = 1920;
  EXPECT_TRUE(watch.changed(moved));
  // The scale is compared bit for bit; the work area not at all.
  placement::Monitor scaled = moved;
  scaled.scale = std::nextafter(1.0, 2.0);
  EXPECT_TRUE(watch.changed(scaled));
  scaled.work_area.height = 900;
  EXPECT_FALSE(watch.changed(scaled));
}

// The loop's world on a fake clock: the pointer of each tick from a script, the polling switch,
// the refresh request, and what the loop posted, with the fake time it posted it at.
class FakeHost : public LoopHost {
 public:
  std::function<std::optional<platform::PointerReading>(int)> script =
      [](int) -> std::optional<platform::PointerReading> { return platform::PointerReading{}; };
  bool polling_on = true;
  bool refresh = false;
  // Switches polling off at the first or the second look of this tick.
  int stop_before_sleep_at = -1;
  int stop_after_sleep_at = -1;
  // Counts the sleeps; because the loop sleeps before it reads the pointer, the script sees the
  // tick's number counted from 1.
  int ticks = 0;
  // Advances by kTick per sleep, which the expectations show as 16 ms, so tick n posts at 16 times
  // n.
  int now_ms = 0;
  std::vector<std::string> posts;

  void wait_for_polling() override {}
  // Even looks come before the tick's sleep and odd ones after it, which is why run resets looks_
  // at each tick.
  bool polling() override {
    // `ticks` counts the sleeps: one less than the tick's number before its sleep.
    if (looks_ % 2 == 0 && ticks + 1 == stop_before_sleep_at) polling_on = false;
    if (looks_ % 2 == 1 && ticks == stop_after_sleep_at) polling_on = false;
    ++looks_;
    return polling_on;
  }
  void sleep_tick() override {
    now_ms += static_cast<int>(kTick.count());
    ++ticks;
  }
  std::optional<platform::PointerReading> pointer() override { return script(ticks); }
  bool take_cursor_refresh() override { return std::exchange(refresh, false); }
  void post_screen_check() override { post("screen"); }
  void post_drop_registration() override { post("drops"); }
  void post_emit_cursor() override { post("cursor"); }

  // Runs up to n ticks and records stopped as soon as a tick reports that polling is off, ending
  // the run early.
  void run(IslandLoop& loop, int n) {
    for (int i = 0; i < n; ++i) {
      looks_ = 0;
      if (!loop.tick(*this)) {
        posts.push_back("stopped");
        return;
      }
    }
  }

 private:
  void post(const char* what) { posts.push_back(std::string(what) + "@" + std::to_string(now_ms)); }
  int looks_ = 0;
};

platform::PointerReading at(std::int32_t x, std::int32_t y, bool button = false) {
  return {x, y, button};
}

TEST(IslandLoop, SendsTheCursorAtTheFirstTickAndThenOnlyWhenItMoves) {
  FakeHost host;
  host.script = [](int tick) -> std::optional<platform::PointerReading> {
    if (tick <= 3) return at(500, 40);
    // Ticks 1 to 3 stay at 500, tick 4 moves to 501 and tick 5 moves back, so the posts come at 16
    // for the first tick, then at 64 and 80 for the two moves.
    return at(tick == 4 ? 501 : 500, 40);
  };
  IslandLoop loop;
  loop.resume();
  host.run(loop, 6);
  EXPECT_EQ(host.posts, (std::vector<std::string>{"cursor@16", "cursor@64", "cursor@80"}));
  // A resume sends again although the cursor stayed where it was.
  host.posts.clear();
  loop.resume();
  // These are ticks 7 to 9, and only the first of them sends, at 7 × 16 = 112.
  host.run(loop, 3);
  EXPECT_EQ(host.posts, (std::vector<std::string>{"cursor@112"}));
}

TEST(IslandLoop, AChangedCardSendsTheCursorAtTheNextTickThatHasOne) {
  FakeHost host;
  host.script = [](int tick) -> std::optional<platform::PointerReading> {
    if (tick == 2 || tick == 3) return std::nullopt;  // the system refused the position
    return at(500, 40);
  };
  IslandLoop loop;
  loop.resume();
  host.run(loop, 1);
  host.refresh = true;
  // Ticks 2 to 4. The host's flag is taken by the end, so the loop itself holds the pending send
  // until tick 4 brings a pointer.
  host.run(loop, 3);
  // Ticks 2 and 3 had no cursor and left the request for tick 4.
  EXPECT_EQ(host.posts, (std::vector<std::string>{"cursor@16", "cursor@64"}));
  EXPECT_FALSE(host.refresh);
}

TEST(IslandLoop, LooksAtTheScreenEveryThirtiethTickCountedFromTheResume) {
  FakeHost host;
  host.script = [](int) { return std::optional<platform::PointerReading>(); };
  IslandLoop loop;
  loop.resume();
  // Ticks 30 and 60 look, at 30 × 16 = 480 and 960; tick 61 is too early for another.
  host.run(loop, 61);
  EXPECT_EQ(host.posts, (std::vector<std::string>{"screen@480", "screen@960"}));
  host.posts.clear();
  loop.resume();
  // The count starts again at the resume, so the 30th tick after it, tick 91, looks at 1456.
  host.run(loop, 30);
  EXPECT_EQ(host.posts, (std::vector<std::string>{"screen@1456"}));
}

TEST(IslandLoop, APressRegistersTheDropTargetsOnceAndAHeldButtonNotAgain) {
  FakeHost host;
  // Up, down, held, held, up, down; the position stays.
  const std::vector<bool> buttons{false, true, true, true, false, true};
  host.script = [&](int tick) -> std::optional<platform::PointerReading> {
    return at(10, 10, buttons[tick - 1]);
  };
  IslandLoop loop;
  loop.resume();
  host.run(loop, 6);
  // The cursor goes out once at tick 1. A press at tick 2 and another after the release at tick 6
  // each register; the held ticks 3 and 4 do nothing.
  EXPECT_EQ(host.posts, (std::vector<std::string>{"cursor@16", "drops@32", "drops@96"}));
}

TEST(IslandLoop, AButtonHeldAcrossAPauseIsNoNewPress) {
  FakeHost host;
  host.script = [](int) -> std::optional<platform::PointerReading> { return at(10, 10, true); };
  IslandLoop loop;
  loop.resume();
  host.run(loop, 1);
  host.posts.clear();
  loop.resume();
  // Ticks 2 and 3. The resume resends the cursor at 32, but the button still down since tick 1 is
  // not taken as a press.
  host.run(loop, 2);
  EXPECT_EQ(host.posts, (std::vector<std::string>{"cursor@32"}));
}

TEST(IslandLoop, PollingSwitchedOffEndsTheTickBeforeOrAfterItsSleep) {
  {
    FakeHost host;
    host.stop_before_sleep_at = 2;
    IslandLoop loop;
    loop.resume();
    // Tick 2 sees polling off before its sleep, so the clock stays at tick 1's 16.
    host.run(loop, 5);
    EXPECT_EQ(host.posts, (std::vector<std::string>{"cursor@16", "stopped"}));
    EXPECT_EQ(host.now_ms, 16);  // no sleep once it is off
  }
  {
    FakeHost host;
    host.stop_after_sleep_at = 2;
    IslandLoop loop;
    loop.resume();
    // Tick 2 sleeps to 32 first, then sees polling off and reads nothing.
    host.run(loop, 5);
    // Slept, then saw it off: nothing read, nothing posted.
    EXPECT_EQ(host.posts, (std::vector<std::string>{"cursor@16", "stopped"}));
    EXPECT_EQ(host.now_ms, 32);
  }
}

}  // namespace
}  // namespace mirq::shell::island_loop
