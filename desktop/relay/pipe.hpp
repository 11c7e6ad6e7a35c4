// Threads: page commands call reply_pending from their own threads; the connection task that holds
// a permission request waits in wait_for_approval on the asynchronous run time. They meet in the
// Pending table (its mutex held for one insert, look-up, clone or removal, never across a send or
// a wait) and in the request's reply channel, which takes sends from any thread without waiting.
//
// Held permission requests: the table of requests waiting for the island's answer, the answers the
// page commands post into it, and the two waits of the connection that holds a request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace mirq::relay::pipe {

// The island shows the card; the request stays pending.
struct Ack {};
// The user decided, in `elapsed_ms` when the page said how long it took.
struct Decision {
  bool allow = false;
  std::optional<std::uint64_t> elapsed_ms;
};
// The island will not show the card, or withdraws it.
struct Decline {};
using ApprovalReply = std::variant<Ack, Decision, Decline>;

inline constexpr std::size_t kReplyRoom = 4;
inline constexpr std::chrono::milliseconds kAckWait{800};
inline constexpr std::chrono::milliseconds kDecisionWait{108000};

// One request's reply queue: room for kReplyRoom replies; closed for the waiting side once every
// sender is gone, after the replies already queued.
class ReplyChannel {
 public:
  explicit ReplyChannel(const boost::asio::any_io_executor& executor);
  // Puts the reply in without waiting; false (dropped) when the queue is full or closed.
  bool try_send(const ApprovalReply& reply);
  // The next reply within `wait`; Closed once the senders are gone and the queue is empty. A
  // wait that times out is the channel's last: it is closed then.
  struct Closed {};
  struct TimedOut {};
  using Received = std::variant<ApprovalReply, Closed, TimedOut>;
  boost::asio::awaitable<Received> receive_for(std::chrono::milliseconds wait);
  // The waiting side is done: later sends are dropped.
  void close();

 private:
  friend class ReplySender;
  void senders_gone();

  // A payload with the end-of-file code marks the end of the senders; it has a slot of its own.
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ApprovalReply)>;
  Channel channel_;
  std::atomic<std::size_t> queued_{0};
  bool closed_seen_ = false;  // the waiting side's own
};

// The sending end. Copies are clones of one end; when the last copy is released the channel
// counts as closed.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel);
  bool try_send(const ApprovalReply& reply) const;
  bool valid() const { return core_ != nullptr; }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The held requests by id, and those of them whose card guards its Allow (a high or critical
// risk, or one not known).
struct Pending {
  std::mutex mutex;
  std::unordered_map<std::string, ReplySender> table;
  std::unordered_set<std::string> guarded;
};

// "{pid}-{n}", n from 1 per process.
std::string next_request_id();

// Creates the request's channel and enters its sender under `id` (an older entry of that id is
// replaced), marked guarded when asked; returns the receiving side.
std::shared_ptr<ReplyChannel> register_request(Pending& pending, const std::string& id,
                                               const boost::asio::any_io_executor& executor,
                                               bool guarded = false);
// Whether `id` is pending and was registered as guarded.
bool is_guarded(Pending& pending, std::string_view id);
// Removes the entry if it is still there; the island's late answers then find none.
void unregister_request(Pending& pending, const std::string& id);

// Posts one answer: an acknowledgement keeps the entry, a decision or decline removes it. An id
// that is not pending is logged; a full or closed queue drops the answer silently.
void reply_pending(Pending& pending, std::string_view id, ApprovalReply reply, bool keep);

// An id from the pages as it goes into a log line: line breaks and other controls escaped, so
// that an id cannot forge a line of its own.
std::string log_id(std::string_view id);

// How the wait for the island ended; each end but `decision` and `closed_unheard` logs its line.
enum class WaitEnd {
  decision,
  not_shown,           // declined before an acknowledgement
  never_acknowledged,  // nothing within the first wait
  closed_unheard,      // every sender gone before any reply
  released,            // declined after an acknowledgement
  timed_out,           // a second acknowledgement, closed, or nothing within the second wait
};

struct WaitResult {
  WaitEnd end = WaitEnd::never_acknowledged;
  std::optional<Decision> decision;
};

// The first wait for any reply, then after an acknowledgement the second wait for the decision,
// with the diagnostic line of each outcome.
boost::asio::awaitable<WaitResult> wait_for_approval(
    ReplyChannel& channel, std::string_view id, std::chrono::milliseconds ack_wait = kAckWait,
    std::chrono::milliseconds decision_wait = kDecisionWait);

// "{summary} ({approved|denied} after {s.s} s)", or the summary alone without an elapsed time.
std::string summary_with_elapsed(std::string_view summary, bool allow,
                                 std::optional<std::uint64_t> elapsed_ms);

}  // namespace mirq::relay::pipe
