// The gateway's memory trims: only after large requests, at most one per interval, one for all
// the requests that asked while it was due.
#include "desktop/gateway/trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace mirq::gateway;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// Waits (up to 10 s) until `n` trims are done; when they are.
Clock::time_point when_done(const trim::Trimmer& t, std::uint64_t n) {
  const auto limit = Clock::now() + 10s;
  while (t.trims() < n && Clock::now() < limit) std::this_thread::sleep_for(2ms);
  return Clock::now();
}

TEST(Trimmer, LargeRequestsOnlyAndOneTrimPerInterval) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  constexpr auto kInterval = 1000ms;
  auto t = trim::Trimmer::create(io.get_executor(), io.get_executor(), kInterval);

  t->after_request(trim::kLargeBody - 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t->trims(), 0u);

  // The first large request is trimmed after at once.
  t->after_request(trim::kLargeBody);
  const Clock::time_point first = when_done(*t, 1);
  ASSERT_EQ(t->trims(), 1u);

  // A burst right after it gets one trim, an interval after the first.
  for (int i = 0; i < 5; ++i) t->after_request(10 * trim::kLargeBody);
  EXPECT_EQ(t->trims(), 1u);
  const Clock::time_point second = when_done(*t, 2);
  EXPECT_EQ(t->trims(), 2u);
  EXPECT_GE(second - first, kInterval - 50ms);
  std::this_thread::sleep_for(kInterval + 200ms);
  EXPECT_EQ(t->trims(), 2u);

  work.reset();
  runner.join();
}

}  // namespace
