/*
 * Implements the first-in-first-out permit gate and builds the local-model state. acquire() gives
 * each caller a ticket, and only the front ticket may take a permit, so permits are granted in
 * arrival order. A Permit returns its permit through give_back(), which wakes the waiters. The
 * state falls back to the real clock when none is given.
 */
#include "desktop/engine/localai_state.hpp"

#include <algorithm>

namespace mirq::engine::localai_state {

void Gate::Permit::release() {
  // The pointer is cleared before give_back(), so a second release, or the destructor after a
  // move, does nothing.
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->give_back();
}

Gate::Gate(std::shared_ptr<net::model_http::SteadyClock> clock, unsigned permits)
    : clock_(std::move(clock)), permits_(permits) {}

Gate::Permit Gate::acquire(std::optional<net::model_http::TimePoint> deadline,
                           const std::atomic<bool>* cancel) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  for (;;) {
    // Only the head of the queue may take a permit, even when one is free for a later waiter.
    if (queue_.front() == ticket && used_ < permits_) {
      queue_.pop_front();
      ++used_;
      // The next in line may find a second free permit.
      changed_.notify_all();
      return Permit(this);
    }
    const bool stop = cancel != nullptr && cancel->load();
    const net::model_http::TimePoint now = clock_->now();
    if (stop || (deadline && now >= *deadline)) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      changed_.notify_all();
      return Permit();
    }
    net::model_http::Duration wait = clock_->wait_slice();
    if (deadline) {
      wait = std::min(wait, std::chrono::ceil<net::model_http::Duration>(*deadline - now));
    }
    // Raising the cancel flag does not notify the condition variable, so with a flag each wait is
    // capped at Duration(50) so the flag gets polled.
    if (cancel != nullptr) wait = std::min(wait, net::model_http::Duration(50));
    // A maximal slice from the clock means an untimed wait until notified.
    if (wait == net::model_http::Duration::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_for(lock, wait);
    }
  }
}

void Gate::give_back() {
  std::lock_guard lock(mutex_);
  --used_;
  changed_.notify_all();
}

unsigned Gate::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Gate::poke() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

LocalAiState::LocalAiState(std::shared_ptr<net::model_http::Transport> t,
                           std::shared_ptr<net::model_http::SteadyClock> c)
    : transport(std::move(t)),
      clock(c ? std::move(c) : net::model_http::real_clock()),
      gate(clock, kGatePermits) {}

}  // namespace mirq::engine::localai_state
