/*
 * Hands closures from any thread to the GLib main loop and lets other threads wait for answers.
 * post() appends to one shared queue and keeps at most one idle source scheduled to drain it in
 * order. loop_ended() stops further draining, empties the queue and wakes every thread blocked in
 * wait_until.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <thread>

namespace mirq::shell::main_thread {

namespace {

std::atomic<std::thread::id> main_id;
std::atomic<bool> ended{false};

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;
bool scheduled = false;  // a drain is on the main loop's list

std::mutex waiters;
std::condition_variable waiters_wake;

// Swaps the whole queue out under the lock, so tasks run without it held and may post again. It
// loops until the queue is empty, and clears `scheduled` under that same lock, so a post racing
// the final check schedules a new source.
gboolean drain(gpointer) {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(queue_mutex);
      if (queue.empty()) {
        scheduled = false;
        return G_SOURCE_REMOVE;
      }
      batch.swap(queue);
    }
    for (std::function<void()>& task : batch) {
      // Once the loop has ended, the rest of the batch is dropped unrun; the next pass then finds
      // the queue already cleared.
      if (ended.load()) break;
      task();
    }
  }
}

}  // namespace

void adopt() { main_id.store(std::this_thread::get_id()); }

bool is_main_thread() { return main_id.load() == std::this_thread::get_id(); }

void assert_main_thread() { g_assert(is_main_thread()); }

void run_or_post(std::function<void()> task) {
  if (is_main_thread()) {
    task();
  } else {
    post(std::move(task));
  }
}

void post(std::function<void()> task) {
  if (ended.load()) return;
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(task));
  if (!scheduled) {
    scheduled = true;
    // One source drains everything queued, so tasks keep the order they were posted in.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

void loop_ended() {
  ended.store(true);
  {
    std::lock_guard lock(queue_mutex);
    queue.clear();
  }
  detail::notify_waiters();
}

bool has_loop_ended() { return ended.load(); }

namespace detail {

std::mutex& wait_mutex() { return waiters; }

void notify_waiters() {
  // Taking the lock orders the notice after a waiter's check of its predicate.
  { std::lock_guard lock(waiters); }
  waiters_wake.notify_all();
}

bool wait_until(const std::function<bool()>& ready,
                std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(waiters);
  // The ended flag is part of the predicate so a waiter wakes on loop_ended, yet the result
  // reports only ready().
  const auto done = [&] { return ready() || ended.load(); };
  if (limit) {
    waiters_wake.wait_for(lock, *limit, done);
  } else {
    waiters_wake.wait(lock, done);
  }
  return ready();
}

}  // namespace detail

}  // namespace mirq::shell::main_thread
