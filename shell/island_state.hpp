// Threads: the main thread writes the island's state from the page commands; the island's
// polling thread reads it. Each of the three mutexes is held only to copy or store its own
// fields, never two at once and never together with the settings lock; the flags are atomics.
//
// The island window's shared state: the card's interactive rectangle, the drag's starting offset,
// the polling switch and the collapsed, click-through and cursor-refresh flags.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "shell/placement.hpp"

namespace mirq::shell {

struct IslandState {
  std::mutex rect_mutex;
  placement::CardRect rect;  // logical pixels of the island window [all 0]

  std::mutex drag_mutex;
  std::optional<double> drag_start_offset;  // the offset when the current drag began [none]

  std::mutex polling_mutex;
  std::condition_variable wake;  // wakes the polling thread when polling is switched on
  bool polling = false;

  std::atomic<bool> collapsed{true};
  std::atomic<bool> click_through{false};  // the click-through state last applied
  std::atomic<bool> cursor_refresh{true};  // the card moved: send the cursor again
};

// Sets the polling switch under its lock and wakes every waiter.
void set_polling(IslandState& state, bool on);

// Stores the card's rectangle when any value differs, then asks for a cursor refresh; true when it
// changed.
bool set_interactive_rect(IslandState& state, const placement::CardRect& rect);

placement::CardRect interactive_rect(IslandState& state);

}  // namespace mirq::shell
