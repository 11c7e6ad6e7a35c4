// Threads: after_large_body is called from any connection's strand; the one mutex is held only to
// read or change the schedule, never while trimming; the trim runs on the blocking pool.
//
// Gives the memory of large bodies back to the system: after a request that moved a large body
// the process's heap is trimmed (malloc_trim) on the blocking pool, at most once a second, and
// once more a second after the last of a burst, so a gateway idle after a load holds about what
// it held before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

namespace mirq::gateway::trim {

// What a request moves (its body and its reply's) for it to count as large.
inline constexpr std::uint64_t kLargeBody = 1 << 20;

class Trimmer : public std::enable_shared_from_this<Trimmer> {
 public:
  // The timer waits on `timers`; the trims run on `pool`, `interval` apart at least.
  static std::shared_ptr<Trimmer> create(boost::asio::any_io_executor timers,
                                         boost::asio::any_io_executor pool,
                                         std::chrono::milliseconds interval = kInterval);
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  // A request moved `bytes`: when that is large a trim is due, at once or an interval after the
  // last one (one trim stands for every request that asked meanwhile).
  void after_request(std::uint64_t bytes);
  // Trims done so far.
  std::uint64_t trims() const;

  static constexpr std::chrono::milliseconds kInterval{1000};

 private:
  Trimmer(boost::asio::any_io_executor timers, boost::asio::any_io_executor pool,
          std::chrono::milliseconds interval)
      : timers_(std::move(timers)), pool_(std::move(pool)), interval_(interval) {}
  void run();

  const boost::asio::any_io_executor timers_;
  const boost::asio::any_io_executor pool_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t trims_ = 0;
};

}  // namespace mirq::gateway::trim
