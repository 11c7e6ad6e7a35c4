// Threads: post() and call() may be used from any thread; the posted tasks run on the GLib main
// loop's thread (the GTK main thread), one after another in the order they were posted. call()
// blocks its caller, never the main thread: on the main thread it runs the task at once. No lock
// is held while a task runs.
//
// Work handed to the main thread, and waits for its answer: as long as the main thread takes (a
// busy machine may hold it for seconds), until the main loop has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirq::shell::main_thread {

// How long the end waits for work still in hand when the main loop is gone.
inline constexpr std::chrono::milliseconds kMainWait{2000};

// Marks the calling thread as the main thread; once, before the main loop runs.
void adopt();
bool is_main_thread();

// Runs `task` on the main loop after the tasks posted before it. Dropped once the loop ended.
void post(std::function<void()> task);
// Runs `task` now when called on the main thread, else posts it.
void run_or_post(std::function<void()> task);
// For code that only ever runs on the main thread (a synchronous command's body, a GTK callback):
// a call from another thread is a fault of the program, and ends it.
void assert_main_thread();

// Marks the main loop as ended: later posts are dropped and every waiter gives up now.
void loop_ended();
bool has_loop_ended();

namespace detail {
// Waits on `ready` under the shared wait lock until it holds, the loop ended or `limit` passed
// (no limit: until one of the two); whether `ready` held.
bool wait_until(const std::function<bool()>& ready, std::optional<std::chrono::milliseconds> limit);
void notify_waiters();
std::mutex& wait_mutex();
}  // namespace detail

// Runs `fn` on the main thread and gives its result; none when the main loop ended first, and
// then `fn` never runs. A posted task always runs while the loop lives, so the call waits for it
// however long the main thread is busy: giving up sooner would report a failure of a write that
// then happens all the same.
template <class T>
std::optional<T> call(std::function<T()> fn) {
  if (is_main_thread()) return fn();
  struct Slot {
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  post([slot, fn = std::move(fn)] {
    T v = fn();
    {
      std::lock_guard lock(detail::wait_mutex());
      slot->value = std::move(v);
    }
    detail::notify_waiters();
  });
  if (!detail::wait_until([&] { return slot->value.has_value(); }, std::nullopt)) {
    return std::nullopt;
  }
  std::lock_guard lock(detail::wait_mutex());
  return std::move(slot->value);
}

// A value the main thread delivers later (a clipboard read, say): the waiter's side. Several
// threads may hold it; the first deliver() wins.
template <class T>
class Pending {
 public:
  void deliver(T v) {
    {
      std::lock_guard lock(detail::wait_mutex());
      if (state_->value) return;
      state_->value = std::move(v);
    }
    detail::notify_waiters();
  }
  // The value, or none when the loop ended or `limit` passed first.
  std::optional<T> wait(std::chrono::milliseconds limit) const {
    if (!detail::wait_until([this] { return state_->value.has_value(); }, limit)) {
      return std::nullopt;
    }
    std::lock_guard lock(detail::wait_mutex());
    return state_->value;
  }

 private:
  struct State {
    std::optional<T> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mirq::shell::main_thread
