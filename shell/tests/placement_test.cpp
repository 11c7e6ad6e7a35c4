/*
 * Checks the geometry of placement: where the island sits on a monitor, which monitor it uses, how
 * a card is kept inside the expanded window, and where the settings window is moved so it stays
 * below the card within the work area. Results are physical pixels, computed from logical sizes
 * times the monitor scale.
 */
#include "shell/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace mirq::shell::placement {
namespace {

// Here the work area is the same as the bounds.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                double scale = 1) {
  return {{x, y, w, h}, {x, y, w, h}, scale};
}

TEST(IslandGeometry, FollowsTheTableOfStatesScalesAndOffsets) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::int32_t mx;
    std::uint32_t mw;
    double scale;
    bool collapsed;
    double offset;
    Rect want;
  };
  // The expanded island is 720 by 320 logical pixels and the collapsed one 240 by 6, both times
  // the scale. At 1.5 the expanded island is 1080 by 480, centred at (2560 - 1080) / 2 = 740. The
  // offset is a fraction of the logical width, so 0.1 on the second monitor moves it 192 from 600.
  const Case cases[] = {
      {"expanded at 1.5", 0, 2560, 1.5, false, 0, {740, 0, 1080, 480}},
      {"collapsed at 1.5", 0, 2560, 1.5, true, 0, {1100, 0, 360, 9}},
      {"centred at 1", 0, 1920, 1, false, 0, {600, 0, 720, 320}},
      // 0.9 is limited to (1920 - 720) / 2 / 1920 = 0.3125: the right edges touch.
      {"offset limited", 0, 1920, 1, false, 0.9, {1200, 0, 720, 320}},
      {"offset limited to the left", 0, 1920, 1, false, -0.9, {0, 0, 720, 320}},
      // Centred where the expanded island's centre would be: 960 + 600 - 120.
      {"collapsed follows the limit", 0, 1920, 1, true, 0.9, {1440, 0, 240, 6}},
      {"monitor narrower than the island", 0, 600, 1, false, 0.25, {0, 0, 720, 320}},
      {"not a number", 0, 1920, 1, false, std::nan(""), {600, 0, 720, 320}},
      {"infinite", 0, 1920, 1, false, inf, {600, 0, 720, 320}},
      {"second monitor", 1920, 1920, 1, false, 0.1, {1920 + 792, 0, 720, 320}},
      {"scale 2", 0, 3840, 2, false, 0, {1200, 0, 1440, 640}},
      {"no width", 0, 0, 1, false, 0.2, {0, 0, 720, 320}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(island_geometry(c.mx, 0, c.mw, c.scale, c.collapsed, c.offset), c.want) << c.what;
  }
}

TEST(IslandGeometry, DimensionsAreClampedAndPositionsSaturate) {
  // A zero or NaN scale gives the smallest size, 1; a product beyond the unsigned range saturates;
  // 240 × 1.25 gives 300.
  EXPECT_EQ(physical_dimension(720, 0), 1u);
  EXPECT_EQ(physical_dimension(720, std::nan("")), 1u);
  EXPECT_EQ(physical_dimension(1e12, 1), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(physical_dimension(240, 1.25), 300u);
  // NaN becomes 0, anything beyond the int32 range takes that range's end, and 2.5 rounds up to 3.
  EXPECT_EQ(round_saturating(std::nan("")), 0);
  EXPECT_EQ(round_saturating(1e20), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_saturating(-1e20), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(round_saturating(2.5), 3);
  // A monitor at the far right edge of the coordinate space keeps a valid position.
  EXPECT_EQ(island_geometry(std::numeric_limits<std::int32_t>::max() - 10, 0, 1920, 1, false, 0).x,
            std::numeric_limits<std::int32_t>::max());
}

TEST(ChooseMonitor, CursorThenPrimaryThenFirst) {
  const std::vector<Monitor> two = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440)};
  const Point on_second{2000, 10};
  const Point outside{-5, -5};
  struct Case {
    const char* what;
    std::optional<std::size_t> primary;
    std::string_view screen;
    std::optional<Point> cursor;
    std::optional<std::size_t> want;
  };
  // When the screen is exactly the word cursor, the monitor holding the cursor wins. A cursor that
  // is on no monitor, or unknown, falls back to the primary. Any other word goes straight to the
  // primary, and with no primary the first monitor is used.
  const Case cases[] = {
      {"cursor on the second", 0, "cursor", on_second, 1},
      {"cursor outside every monitor", 0, "cursor", outside, 0},
      {"cursor unknown", 1, "cursor", std::nullopt, 1},
      {"primary", 1, "primary", on_second, 1},
      {"only the exact word", 0, "Cursor", on_second, 0},
      {"anything else is primary", 1, "left", std::nullopt, 1},
      {"no primary: the first", std::nullopt, "primary", std::nullopt, 0},
      // The right edge belongs to the next monitor.
      {"edge", 0, "cursor", Point{1920, 0}, 1},
  };
  for (const Case& c : cases) {
    std::optional<Monitor> got = choose_monitor(two, c.primary, c.screen, c.cursor);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, two[*c.want]) << c.what;
  }
  // An empty monitor list gives no result.
  EXPECT_FALSE(choose_monitor({}, std::nullopt, "cursor", on_second));
}

TEST(SettingsWindowRect, MovesBelowTheCardAndShrinksToTheWorkArea) {
  const Rect work{0, 0, 1920, 1040};
  const Edges card{700, 0, 1220, 120};
  struct Case {
    const char* what;
    Rect current;
    std::uint32_t min_height;
    Rect want;
  };
  // When the window overlaps the card horizontally, its top comes down to the card's bottom 120
  // plus the 12 gap, 132, and a height that runs past 1040 is cut to 908. The case at y 600, with
  // 440 of room under a minimum of 950, keeps both its place and its height. Off to the side the
  // window is only pushed inside: 1700 + 560 overruns 1920, so x becomes 1360. At x 140 its right
  // edge at 700 just touches the card and counts as beside it.
  const Case cases[] = {
      {"below the card plus the gap", {680, 100, 560, 700}, 500, {680, 132, 560, 700}},
      {"shortened to the room left", {680, 100, 560, 1000}, 500, {680, 132, 560, 908}},
      {"never below the minimum", {680, 600, 560, 1000}, 950, {680, 600, 560, 1000}},
      {"beside the card: only kept inside", {1300, -50, 560, 700}, 500, {1300, 0, 560, 700}},
      {"pulled back from the right", {1700, 300, 560, 700}, 500, {1360, 300, 560, 700}},
      {"pulled back from the left", {-100, 300, 560, 700}, 500, {0, 300, 560, 700}},
      {"touching the card's left edge", {140, 10, 560, 700}, 500, {140, 10, 560, 700}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings_window_rect(c.current, card, work, 12, c.min_height), c.want) << c.what;
  }
  // Below the card the room is gone: the minimum wins.
  EXPECT_EQ(settings_window_rect({680, 100, 560, 700}, {700, 0, 1220, 1030}, work, 12, 500),
            (Rect{680, 1042, 560, 500}));
  // A window wider than the work area starts at its left edge.
  EXPECT_EQ(settings_window_rect({300, 500, 2400, 400}, card, work, 12, 100).x, 0);
}

TEST(ClampCard, KeepsTheCardInsideTheExpandedWindow) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    CardRect card;
    CardRect want;
  };
  // Positions are held to 0..720 and 0..320, and sizes to what is left from there. Negative sizes
  // become 0, a NaN position or size becomes 0, and an infinite height fills the 315 left below y
  // 5.
  const Case cases[] = {
      {"a card inside stays", {100, 0, 520, 200}, {100, 0, 520, 200}},
      {"huge", {1e308, 1e308, 1e308, 1e308}, {720, 320, 0, 0}},
      {"huge, from far left", {-1e308, -1e308, 1e308, 1e308}, {0, 0, 720, 320}},
      {"wider than what is left", {600, 300, 500, 100}, {600, 300, 120, 20}},
      {"a negative size is empty", {10, 10, -5, -1}, {10, 10, 0, 0}},
      {"not a number", {std::nan(""), 5, std::nan(""), inf}, {0, 5, 0, 315}},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_card(c.card), c.want) << c.what;
}

TEST(SettingsAnchor, IsTheCardUnlessCollapsedOrEmpty) {
  const Rect island{600, 0, 1440, 640};
  // The card is scaled and offset by the island: left 600 + 100 × 2 = 800, bottom (10 + 50.4) × 2
  // = 120.8, given as 121.
  EXPECT_EQ(settings_anchor(island, {100, 10, 300, 50.4}, false, 2), (Edges{800, 20, 1400, 121}));
  // When collapsed, or with a zero-wide card, the anchor is the whole island.
  EXPECT_EQ(settings_anchor(island, {100, 10, 300, 50}, true, 2), (Edges{600, 0, 2040, 640}));
  EXPECT_EQ(settings_anchor(island, {100, 10, 0, 50}, false, 2), (Edges{600, 0, 2040, 640}));
}

TEST(PlaceSettingsWindow, FromTheWindowAsItStands) {
  const Monitor m{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1};
  const Edges island{600, 0, 1320, 320};
  // 28 pixels of frame: the minimum is 28 + 480.
  SettingsWindow covering{{680, 200, 560, 908}, 560, 880};
  // The window moves to 12 below the island's bottom, to 332.
  std::optional<SettingsMove> move = place_settings_window(covering, island, m, 1);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->position.x, 680);
  EXPECT_EQ(move->position.y, 332);
  // 1040 - 332 = 708 of room: 200 shorter, the content too.
  EXPECT_EQ(move->inner_height, 680u);

  SettingsWindow fits{{680, 200, 560, 708}, 560, 680};
  move = place_settings_window(fits, island, m, 1);
  ASSERT_TRUE(move);
  // A window that already fits the 708 of room keeps its content height.
  EXPECT_EQ(move->inner_height, std::nullopt);
  EXPECT_EQ(move->position.y, 332);

  // Already in place, or left on another monitor: nothing to do.
  EXPECT_FALSE(place_settings_window({{680, 332, 560, 708}, 560, 680}, island, m, 1));
  // x 2000 lies past this monitor's 1920, so the window is left alone.
  EXPECT_FALSE(place_settings_window({{2000, 200, 560, 708}, 560, 680}, island, m, 1));

  // At scale 2 the gap and the minimum content height double.
  const Monitor m2{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 2};
  const Edges island2{240, 0, 1680, 640};
  move = place_settings_window({{400, 0, 1120, 1360}, 1120, 1360}, island2, m2, 2);
  ASSERT_TRUE(move);
  // The gap doubles to 24, so y is 640 + 24. The room of 1080 - 664 = 416 is below the doubled
  // minimum of 960, so 960 is taken instead.
  EXPECT_EQ(move->position.y, 664);
  EXPECT_EQ(move->inner_height, 960u);
}

}  // namespace
}  // namespace mirq::shell::placement
