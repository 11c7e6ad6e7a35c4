/*
 * Keeps the held permission requests and carries the island's answers to the connection that waits
 * on each. register_request makes one ReplyChannel per id and files a ReplySender for it in the
 * Pending table. reply_pending finds that sender under the mutex, clones or removes it, and sends
 * after the lock is released. wait_for_approval reads the channel at most twice: first within the
 * acknowledgement wait, then within the decision wait. When the last sender copy is released, the
 * shared Core queues an end-of-file mark, so a removed or replaced entry ends the wait as closed
 * once the queued replies are read.
 */
#include "desktop/relay/pipe.hpp"

#include <cstdio>
#include <utility>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/stores/applog.hpp"

namespace mirq::relay::pipe {

namespace asio = boost::asio;
using stores::applog::append_app_log;

namespace {

// Numbers the ids of this process; fetch_add keeps them distinct across threads.
std::atomic<std::uint64_t> request_counter{0};

}  // namespace

// One buffer slot beyond kReplyRoom: with kReplyRoom 4 the buffer holds 5, four replies and the
// end mark.
ReplyChannel::ReplyChannel(const asio::any_io_executor& executor)
    : channel_(executor, kReplyRoom + 1) {}

bool ReplyChannel::try_send(const ApprovalReply& reply) {
  // Reserve a place first, so that the end-of-senders mark always finds its own slot.
  if (queued_.fetch_add(1) >= kReplyRoom) {
    queued_.fetch_sub(1);
    return false;
  }
  // A channel closed by close() or by a timed-out wait refuses the send, so the reservation is
  // given back.
  if (!channel_.try_send(boost::system::error_code{}, reply)) {
    queued_.fetch_sub(1);
    return false;
  }
  return true;
}

void ReplyChannel::senders_gone() {
  // The mark is an end-of-file code with a reply that is never read.
  channel_.try_send(boost::system::error_code(asio::error::eof), ApprovalReply{});
}

void ReplyChannel::close() { channel_.close(); }

asio::awaitable<ReplyChannel::Received> ReplyChannel::receive_for(std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  // After a close or a time-out the channel is never read again, so the result stays Closed.
  if (closed_seen_) co_return Closed{};
  // The timer and the receive race under operator||; the first to finish cancels the other.
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto first = co_await (channel_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    // Asio 1.81 leaves a buffered channel refusing every send once a receive was cancelled, so a
    // wait that timed out ends the channel for good: later replies are dropped, later waits see
    // it closed. The approval flow never waits again after a time-out.
    closed_seen_ = true;
    channel_.close();
    co_return TimedOut{};
  }
  auto& [ec, payload] = std::get<0>(first);
  // An error code is either the senders' end-of-file mark or a closed channel; both end the
  // request for the waiting side.
  if (ec) {
    closed_seen_ = true;
    co_return Closed{};
  }
  // A reply left the buffer, so its reserved place is free for a later send.
  queued_.fetch_sub(1);
  co_return std::move(payload);
}

// Shared by every copy of one ReplySender; its destructor runs when the last copy is released and
// queues the end mark.
struct ReplySender::Core {
  explicit Core(std::shared_ptr<ReplyChannel> c) : channel(std::move(c)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() { channel->senders_gone(); }
  std::shared_ptr<ReplyChannel> channel;
};

ReplySender::ReplySender(std::shared_ptr<ReplyChannel> channel)
    : core_(std::make_shared<Core>(std::move(channel))) {}

bool ReplySender::try_send(const ApprovalReply& reply) const {
  // A default-constructed sender has no core and drops every reply.
  return core_ && core_->channel->try_send(reply);
}

std::string next_request_id() {
  return std::to_string(getpid()) + "-" + std::to_string(request_counter.fetch_add(1) + 1);
}

std::shared_ptr<ReplyChannel> register_request(Pending& pending, const std::string& id,
                                               const asio::any_io_executor& executor,
                                               bool guarded) {
  auto channel = std::make_shared<ReplyChannel>(executor);
  ReplySender sender(channel);
  ReplySender replaced;
  {
    std::lock_guard lock(pending.mutex);
    // operator[] creates the slot when the id is new; an existing sender is moved out so that
    // releasing it does not happen under the mutex.
    ReplySender& slot = pending.table[id];
    replaced = std::move(slot);
    slot = std::move(sender);
    if (guarded) {
      pending.guarded.insert(id);
    } else {
      pending.guarded.erase(id);
    }
  }
  // If the replaced sender was the last copy for an older channel, releasing it here closes that
  // request's wait.
  return channel;  // `replaced` is released outside the lock
}

void unregister_request(Pending& pending, const std::string& id) {
  // Declared before the lock so the removed sender, and with it a possible end mark, is released
  // after the mutex is unlocked.
  ReplySender removed;
  {
    std::lock_guard lock(pending.mutex);
    auto it = pending.table.find(id);
    if (it == pending.table.end()) return;
    removed = std::move(it->second);
    pending.table.erase(it);
    pending.guarded.erase(id);
  }
}

void reply_pending(Pending& pending, std::string_view id, ApprovalReply reply, bool keep) {
  ReplySender sender;
  {
    std::lock_guard lock(pending.mutex);
    auto it = pending.table.find(std::string(id));
    if (it != pending.table.end()) {
      if (keep) {
        // An acknowledgement copies the sender and leaves the entry, so a later decision still
        // finds it.
        sender = it->second;
      } else {
        sender = std::move(it->second);
        pending.table.erase(it);
        pending.guarded.erase(std::string(id));
      }
    }
  }
  if (!sender.valid()) {
    append_app_log("reply for id=" + log_id(id) + " \xE2\x80\x94 no pending request");
    return;
  }
  sender.try_send(reply);
  // Releasing `sender` here: for a removal the last sending end, so the waiting side sees the
  // channel close after this reply.
}

bool is_guarded(Pending& pending, std::string_view id) {
  std::lock_guard lock(pending.mutex);
  const std::string key(id);
  // Both sets are checked, so an id that was removed but is still listed in guarded does not
  // count.
  return pending.table.contains(key) && pending.guarded.contains(key);
}

std::string log_id(std::string_view id) { return stores::applog::escape_line_breaks(id); }

asio::awaitable<WaitResult> wait_for_approval(ReplyChannel& channel, std::string_view id,
                                              std::chrono::milliseconds ack_wait,
                                              std::chrono::milliseconds decision_wait) {
  const std::string shown = log_id(id);
  const std::string takes_over = " \xE2\x80\x94 terminal takes over";
  auto decided = [&](const Decision& d) {
    append_app_log("hook id=" + shown + " answered " + (d.allow ? "allow" : "deny"));
    return WaitResult{WaitEnd::decision, d};
  };

  ReplyChannel::Received first = co_await channel.receive_for(ack_wait);
  // The senders were gone before any reply; no log line is written for this end.
  if (std::holds_alternative<ReplyChannel::Closed>(first))
    co_return WaitResult{WaitEnd::closed_unheard, {}};
  if (std::holds_alternative<ReplyChannel::TimedOut>(first)) {
    append_app_log("hook id=" + shown + " island never acknowledged" + takes_over);
    co_return WaitResult{WaitEnd::never_acknowledged, {}};
  }
  const ApprovalReply& reply = std::get<ApprovalReply>(first);
  // A decision accepted before any acknowledgement ends the wait at once.
  if (const auto* d = std::get_if<Decision>(&reply)) co_return decided(*d);
  if (std::holds_alternative<Decline>(reply)) {
    append_app_log("hook id=" + shown + " not shown" + takes_over);
    co_return WaitResult{WaitEnd::not_shown, {}};
  }

  // Acknowledged: the second wait starts now.
  ReplyChannel::Received second = co_await channel.receive_for(decision_wait);
  // Anything else ends as timed_out: a second acknowledgement, a closed channel, or a time-out.
  if (const auto* r = std::get_if<ApprovalReply>(&second)) {
    if (const auto* d = std::get_if<Decision>(r)) co_return decided(*d);
    if (std::holds_alternative<Decline>(*r)) {
      append_app_log("hook id=" + shown + " released without a decision");
      co_return WaitResult{WaitEnd::released, {}};
    }
  }
  append_app_log("hook id=" + shown + " timed out" + takes_over);
  co_return WaitResult{WaitEnd::timed_out, {}};
}

std::string summary_with_elapsed(std::string_view summary, bool allow,
                                 std::optional<std::uint64_t> elapsed_ms) {
  if (!elapsed_ms) return std::string(summary);
  char seconds[32];
  // One decimal: 1530 ms gives "1.5", so the text reads "(approved after 1.5 s)".
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(*elapsed_ms) / 1000.0);
  return std::string(summary) + " (" + (allow ? "approved" : "denied") + " after " + seconds +
         " s)";
}

}  // namespace mirq::relay::pipe
