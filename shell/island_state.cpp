/*
 * Keeps the polling switch, the card rectangle and the cursor-refresh flag, each changed under its
 * own lock.
 */
#include "shell/island_state.hpp"

namespace mirq::shell {

void set_polling(IslandState& state, bool on) {
  {
    std::lock_guard lock(state.polling_mutex);
    state.polling = on;
  }
  // Waiters are notified after the lock is released, so a woken thread does not block on it at
  // once.
  state.wake.notify_all();
}

bool set_interactive_rect(IslandState& state, const placement::CardRect& rect) {
  {
    std::lock_guard lock(state.rect_mutex);
    // An unchanged rectangle returns here and sets no cursor refresh.
    if (state.rect == rect) return false;
    state.rect = rect;
  }
  state.cursor_refresh.store(true);
  return true;
}

placement::CardRect interactive_rect(IslandState& state) {
  std::lock_guard lock(state.rect_mutex);
  return state.rect;
}

}  // namespace mirq::shell
