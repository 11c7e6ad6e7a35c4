#include "desktop/gateway/trim.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace mirq::gateway::trim {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Trimmer> Trimmer::create(asio::any_io_executor timers, asio::any_io_executor pool,
                                         std::chrono::milliseconds interval) {
  return std::shared_ptr<Trimmer>(new Trimmer(std::move(timers), std::move(pool), interval));
}

void Trimmer::after_request(std::uint64_t bytes) {
  if (bytes < kLargeBody) return;
  Clock::time_point due;
  {
    std::lock_guard lock(mutex_);
    if (pending_) return;  // the trim on its way covers this request too
    pending_ = true;
    due = std::max(Clock::now(), last_ + interval_);
  }
  auto timer = std::make_shared<asio::steady_timer>(timers_, due);
  // Also when the wait is cancelled, so the schedule never stays pending.
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
    asio::post(self->pool_, [self] { self->run(); });
  });
}

void Trimmer::run() {
  {
    std::lock_guard lock(mutex_);
    // From here a large body asks for the next trim: what it leaves is not freed yet.
    pending_ = false;
    last_ = Clock::now();
    ++trims_;
  }
  ::malloc_trim(0);
}

std::uint64_t Trimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

}  // namespace mirq::gateway::trim
