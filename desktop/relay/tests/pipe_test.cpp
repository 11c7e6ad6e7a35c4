#include "desktop/relay/pipe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/testing/test_env.hpp"

namespace mirq::relay::pipe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TempDir;

const testing::PrivateFolders kFolders;

// The diagnostic log's messages (without their time stamps) since the last call.
std::vector<std::string> new_log_lines() {
  static std::size_t seen = 0;
  std::vector<std::string> out;
  const auto lines = testing::lines_of(testing::read_file(kFolders.dir.str("data/mirq.log")));
  for (std::size_t i = seen; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    out.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY-MM-DD HH:MM:SS "
  }
  seen = lines.size();
  return out;
}

// One held request: `answer` runs on a thread of its own (as page commands do) while the wait
// runs on the run time; `first` runs before the wait begins, so its answers are in the queue when
// it does, on any load. The waits are generous, since each ends when an answer comes; a case
// that needs one to run out passes a short one, and nothing comes in it.
WaitResult hold(Pending& pending, const std::function<void(const std::string& id)>& answer,
                std::chrono::milliseconds ack_wait = 30s,
                std::chrono::milliseconds decision_wait = 30s,
                const std::function<void(const std::string& id)>& first = {}) {
  asio::io_context io;
  const std::string id = next_request_id();
  std::shared_ptr<ReplyChannel> channel = register_request(pending, id, io.get_executor());
  new_log_lines();
  if (first) first(id);
  std::thread page([&] { answer(id); });
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<WaitResult> {
        WaitResult r = co_await wait_for_approval(*channel, id, ack_wait, decision_wait);
        unregister_request(pending, id);
        channel->close();
        co_return r;
      },
      asio::use_future);
  io.run();
  page.join();
  return future.get();
}

TEST(Approval, AnswersAndTheirLogLines) {
  Pending pending;
  std::string id;
  auto ack = [&](const std::string& i) { reply_pending(pending, i, Ack{}, true); };
  auto decide = [&](const std::string& i, bool allow) {
    reply_pending(pending, i, Decision{allow, 3249}, false);
  };

  // A decision without an acknowledgement.
  WaitResult r = hold(pending, [&](const std::string& i) {
    id = i;
    decide(i, true);
  });
  EXPECT_EQ(r.end, WaitEnd::decision);
  ASSERT_TRUE(r.decision);
  EXPECT_TRUE(r.decision->allow);
  EXPECT_EQ(r.decision->elapsed_ms, 3249u);
  EXPECT_EQ(new_log_lines(), std::vector<std::string>{"hook id=" + id + " answered allow"});

  // Acknowledged, then decided after the first wait would have ended.
  r = hold(
      pending,
      [&](const std::string& i) {
        std::this_thread::sleep_for(250ms);
        decide(i, false);
      },
      200ms, 30s,
      [&](const std::string& i) {
        id = i;
        ack(i);
      });
  EXPECT_EQ(r.end, WaitEnd::decision);
  EXPECT_FALSE(r.decision->allow);
  EXPECT_EQ(new_log_lines(), std::vector<std::string>{"hook id=" + id + " answered deny"});

  struct Case {
    std::function<void(const std::string&)> answer;
    WaitEnd end;
    std::string line;  // after "hook id={id}"; empty: no line
    std::chrono::milliseconds ack_wait = 30s;
    std::chrono::milliseconds decision_wait = 30s;
  };
  const std::vector<Case> cases = {
      {[&](const std::string& i) { reply_pending(pending, i, Decline{}, false); },
       WaitEnd::not_shown, " not shown \xE2\x80\x94 terminal takes over"},
      {[&](const std::string&) {}, WaitEnd::never_acknowledged,
       " island never acknowledged \xE2\x80\x94 terminal takes over", 200ms},
      {[&](const std::string& i) {
         ack(i);
         reply_pending(pending, i, Decline{}, false);
       },
       WaitEnd::released, " released without a decision"},
      {[&](const std::string& i) {
         ack(i);
         ack(i);
       },
       WaitEnd::timed_out, " timed out \xE2\x80\x94 terminal takes over"},
      {ack, WaitEnd::timed_out, " timed out \xE2\x80\x94 terminal takes over", 30s, 400ms},
      // Every sender gone before any reply: no line.
      {[&](const std::string& i) { unregister_request(pending, i); }, WaitEnd::closed_unheard, ""},
  };
  for (const Case& c : cases) {
    r = hold(
        pending,
        [&](const std::string& i) {
          id = i;
          c.answer(i);
        },
        c.ack_wait, c.decision_wait);
    EXPECT_EQ(r.end, c.end);
    EXPECT_FALSE(r.decision);
    const std::vector<std::string> expected =
        c.line.empty() ? std::vector<std::string>{}
                       : std::vector<std::string>{"hook id=" + id + c.line};
    EXPECT_EQ(new_log_lines(), expected);
  }
}

TEST(Approval, LateRepeatedAndUnknownAnswersFindNoRequest) {
  Pending pending;
  std::string id;
  // The decision comes after the second wait: timed out, and the late answer is logged.
  WaitResult r = hold(
      pending,
      [&](const std::string& i) {
        id = i;
        reply_pending(pending, i, Ack{}, true);
      },
      30s, 400ms);
  EXPECT_EQ(r.end, WaitEnd::timed_out);
  new_log_lines();
  reply_pending(pending, id, Decision{true, {}}, false);
  reply_pending(pending, "nope\n2000-01-01 00:00:00 forged", Ack{}, true);
  EXPECT_EQ(new_log_lines(),
            (std::vector<std::string>{
                "reply for id=" + id + " \xE2\x80\x94 no pending request",
                "reply for id=nope\\n2000-01-01 00:00:00 forged \xE2\x80\x94 no pending request"}));
}

TEST(Approval, ConcurrentFinalAnswersOneWins) {
  Pending pending;
  WaitResult r = hold(pending, [&](const std::string& i) {
    std::vector<std::thread> windows;
    for (int w = 0; w < 4; ++w) {
      windows.emplace_back([&, w] { reply_pending(pending, i, Decision{w % 2 == 0, {}}, false); });
    }
    for (auto& t : windows) t.join();
  });
  EXPECT_EQ(r.end, WaitEnd::decision);
  std::size_t misses = 0;
  for (const std::string& line : new_log_lines())
    misses += line.find("no pending request") != std::string::npos;
  EXPECT_EQ(misses, 3u);
}

TEST(ReplyChannel, RoomForFourAndClosedAfterTheQueuedReplies) {
  asio::io_context io;
  auto channel = std::make_shared<ReplyChannel>(io.get_executor());
  {
    ReplySender sender(channel);
    ReplySender clone = sender;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(clone.try_send(Ack{}));
    EXPECT_FALSE(sender.try_send(Decline{}));  // a fifth is dropped
  }
  std::vector<std::size_t> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) {
          got.push_back((co_await channel->receive_for(100ms)).index());
        }
      },
      asio::detached);
  io.run();
  // Four replies, then closed (and closed again): nothing waits for the time-out.
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1}));
  channel->close();
  ReplySender late(channel);
  EXPECT_FALSE(late.try_send(Ack{}));

  // A wait that timed out is the last: the reply after it is dropped, not left for a later wait.
  auto timed = std::make_shared<ReplyChannel>(io.get_executor());
  ReplySender sender(timed);
  got.clear();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.push_back((co_await timed->receive_for(10ms)).index());
        EXPECT_FALSE(sender.try_send(Ack{}));
        got.push_back((co_await timed->receive_for(10ms)).index());
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(got, (std::vector<std::size_t>{2, 1}));
}

TEST(ApprovalIds, CountFromOne) {
  const std::string a = next_request_id();
  const std::string b = next_request_id();
  const std::string pid = std::to_string(getpid()) + "-";
  ASSERT_EQ(a.rfind(pid, 0), 0u);
  EXPECT_EQ(std::stoull(b.substr(pid.size())), std::stoull(a.substr(pid.size())) + 1);
}

TEST(ApprovalSummary, ElapsedSeconds) {
  EXPECT_EQ(summary_with_elapsed("git push", true, 3249), "git push (approved after 3.2 s)");
  EXPECT_EQ(summary_with_elapsed("git push", false, 0), "git push (denied after 0.0 s)");
  EXPECT_EQ(summary_with_elapsed("git push", true, std::nullopt), "git push");
}

}  // namespace
}  // namespace mirq::relay::pipe
