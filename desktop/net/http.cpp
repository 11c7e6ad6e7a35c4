/*
 * Drives libcurl's multi interface from a Boost.Asio strand and exposes it as coroutine calls.
 * Curl reports which sockets to watch and when its timer is due, and the code turns descriptor
 * readiness and timer expiry into curl_multi_socket_action calls. Each request is a Transfer. Its
 * curl callbacks fill in the response head, the gathered body bytes and the send side, while
 * coroutines waiting for the head, the next body piece or a finished write park a Waiter in it and
 * are resumed by a post. The usual order is start(), then response() for the head, then
 * ReplyBody::next() for the body, with BodyWriter feeding a streamed request body. A pooled
 * connection found closed before any answer is retried once on a fresh connection.
 */
#include "desktop/net/http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"

namespace mirq::net::http {
namespace asio = boost::asio;

using HeadResult = std::variant<Response, Error>;

// A waiting coroutine's completion handler and the executor it resumes on.
template <class Arg>
struct Waiter {
  // The handler's associated executor, or the client's io executor when it has none.
  asio::any_io_executor ex;
  std::function<void(Arg)> fn;
};

// Holds the handler in a shared_ptr so that a move-only completion handler fits in the copyable
// std::function; the handler is called once, as an rvalue.
template <class Arg, class Handler>
Waiter<Arg> make_waiter(Handler&& handler, const asio::any_io_executor& fallback) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  asio::any_io_executor ex = asio::get_associated_executor(*h, fallback);
  return Waiter<Arg>{std::move(ex), [h](Arg a) { std::move (*h)(std::move(a)); }};
}

using HeadHandler = Waiter<HeadResult>;
using PieceHandler = Waiter<Piece>;
using BoolHandler = Waiter<bool>;

namespace {

// Received data gathers up to this while the reader is busy; beyond it the transfer pauses, so a
// reader takes what came meanwhile in one piece.
constexpr std::size_t kGather = 256 * 1024;
// Streamed body bytes kept for a resend; once they would pass 1 MiB the copy is dropped and the
// body can no longer be rewound.
constexpr std::size_t kReplayLimit = 1024 * 1024;

// Runs a stored handler on its own executor, never inside the caller's frame.
template <class Handler, class Arg>
void complete(std::optional<Handler>& slot, Arg arg) {
  // An empty slot means nobody waits. The slot is emptied before the post, so a handler that waits
  // again can fill it anew.
  if (!slot) return;
  Handler h = std::move(*slot);
  slot.reset();
  asio::post(h.ex, [fn = std::move(h.fn), a = std::move(arg)]() mutable { fn(std::move(a)); });
}

// The proxy variables, read once when the client is created.
struct Proxies {
  std::optional<std::string> http, https, all, none;
};

// The lower-case name wins, and an empty value counts as unset: with http_proxy="" and
// HTTP_PROXY=x the result is x.
std::optional<std::string> env_either(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

// The message is curl's text for the code. The error buffer's detail is added as a cause only when
// it is non-empty and says something other than that text.
Error curl_error(CURLcode code, const char* detail) {
  Error e;
  e.message = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0' && e.message != detail) e.causes.emplace_back(detail);
  e.timeout = code == CURLE_OPERATION_TIMEDOUT;
  return e;
}

}  // namespace

// Joins the causes with ": ", skipping empty ones and any already found in the text. For example,
// message "Timeout was reached" with causes {"Timeout", "connect failed"} gives "Timeout was
// reached: connect failed".
std::string error_chain_text(const Error& e) {
  std::string text = e.message;
  for (const std::string& cause : e.causes) {
    if (cause.empty() || text.find(cause) != std::string::npos) continue;
    text += ": ";
    text += cause;
  }
  return text;
}

// One descriptor curl uses. `generation` tells an entry apart from a later one that reuses the
// same fd number, so wait handlers left from the old one are ignored. `want` is curl's CURL_POLL_*
// mask, and `reading`/`writing` mark an outstanding async_wait in that direction.
struct Socket {
  asio::posix::stream_descriptor d;
  std::uint64_t generation = 0;
  int want = 0;
  bool own = false;  // opened through the open-socket callback, closed by ours
  bool reading = false;
  bool writing = false;
};

// One request's state. Curl's callbacks reach it through the raw pointer given as callback data,
// and it stays alive while the transfers map, a ReplyBody, a BodyWriter or a queued lambda holds
// it.
struct Transfer {
  std::shared_ptr<Client::Impl> impl;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Request request;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Parsed from the latest status line; 0 until one arrives or when it has no digits.
  unsigned status = 0;
  Headers headers;
  // head_done is set at the blank line of a final (>= 200) head. head_given keeps the head waiter
  // from being completed twice.
  bool head_done = false;
  bool head_given = false;
  std::optional<HeadHandler> head_waiter;

  std::string chunk;  // received, not yet taken
  std::string spare;  // a chunk the reader handed back: its storage holds the next one
  // Set when on_write refused data because `chunk` had reached kGather.
  bool recv_paused = false;
  std::optional<PieceHandler> piece_waiter;

  // The writer's current chunk, handed to curl from send_off on; the write waiter completes once
  // all of it has been taken.
  std::string send_buf;
  std::size_t send_off = 0;
  // send_eof comes from finish() and send_failed from fail(); with send_failed set, on_read aborts
  // the upload.
  bool send_eof = false;
  bool send_failed = false;
  bool send_paused = false;
  std::optional<BoolHandler> write_waiter;
  // The streamed body's bytes handed to curl so far, kept until the response head arrives: curl
  // sends a request again on a new connection when the reused one turns out closed, and rewinds
  // the body for it. Past kReplayLimit the bytes are let go and a rewind fails.
  std::string replay;
  std::size_t replay_off = 0;  // the next byte to hand out again after a rewind
  // False once the replay copy was dropped, either past the limit or because a head arrived.
  bool replayable = true;
  // The one resend allowed per transfer has been used.
  bool sent_again = false;

  // Once set, end_transfer does nothing more; `error` stays empty for a clean end.
  bool done = false;
  std::optional<Error> error;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // The timer is built on the strand so its handler runs there along with everything else.
  explicit Impl(asio::any_io_executor ex) : io(ex), strand(asio::make_strand(ex)), timer(strand) {}
  // Frees every handle still in flight and marks its transfer done, so bodies and writers that
  // outlive the client see it ended. For sockets, release() hands the fd back without closing it,
  // and only those opened by on_open are closed here.
  ~Impl() {
    for (auto& [easy, t] : transfers) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      curl_slist_free_all(t->header_list);
      t->easy = nullptr;
      t->header_list = nullptr;
      t->done = true;
    }
    transfers.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (auto& [fd, s] : sockets) {
      boost::system::error_code ec;
      s->d.cancel(ec);
      s->d.release();
      if (s->own) ::close(fd);
    }
  }

  asio::any_io_executor io;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::optional<std::chrono::steady_clock::time_point> due;    // curl's deadline
  std::optional<std::chrono::steady_clock::time_point> armed;  // the timer's, while it waits
  // Bumped on each arming; a completion from an earlier arming returns without acting.
  std::uint64_t timer_generation = 0;
  bool run_posted = false;  // an "at once" call of curl is on its way
  CURLM* multi = nullptr;
  ClientOptions options;
  Proxies proxies;
  // Starts at 1, so each socket entry gets a nonzero generation of its own.
  std::uint64_t next_generation = 1;
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets;
  // Keyed by easy handle; the shared_ptr here keeps a Transfer alive while curl may still call
  // back into it.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;

  // ---- event plumbing ----

  void action(curl_socket_t fd, int ev) {
    // Hands one event to curl (CURL_SOCKET_TIMEOUT for the timer), then collects whatever finished
    // because of it.
    int running = 0;
    curl_multi_socket_action(multi, fd, ev, &running);
    check_done();
  }

  void check_done() {
    int left = 0;
    // Drains curl's message queue; messages other than DONE, and handles no longer in the map, are
    // skipped.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers.find(msg->easy_handle);
      if (it == transfers.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      const CURLcode code = msg->data.result;
      // A resent transfer stays in the map and keeps running, so its message ends nothing.
      if (may_send_again(*t, code)) {
        send_again(*t);
        continue;
      }
      std::optional<Error> error;
      if (code != CURLE_OK) {
        error = curl_error(code, t->errbuf);
        // Out of time, curl may name the step it was in (a connect) rather than the limit.
        if (t->request.deadline && std::chrono::steady_clock::now() >= *t->request.deadline) {
          error->timeout = true;
        }
      }
      end_transfer(*t, std::move(error));
    }
  }

  // A pooled connection the upstream closed just as it was reused fails the request before any
  // answer came. curl sends the request again by itself only when that shows while it reads the
  // answer, not while it still sends the body; this does it in both cases, once, on a new
  // connection, when the body can be given again from its start.
  bool may_send_again(Transfer& t, CURLcode code) const {
    // No resend once any status line or head arrived, after one resend, or after the transfer
    // ended.
    if (t.sent_again || t.head_done || t.status != 0 || t.done) return false;
    if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) {
      return false;
    }
    if (t.request.body_kind == Request::Body::streamed && !t.replayable) return false;
    if (t.request.deadline && std::chrono::steady_clock::now() >= *t.request.deadline) return false;
    long connects = -1;  // connections this transfer opened: none when it reused one
    // Zero connections means the handle ran on a pooled one. A fresh connection that fails is not
    // retried, and a failed query also counts as no.
    return curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
  }

  void send_again(Transfer& t) {
    // Removing and adding the handle again makes curl start the request over. replay_off 0 lets
    // on_read give the kept body from its start, the time limit is worked out again from what is
    // left of the deadline, and the error buffer is cleared so an old detail is not reported.
    curl_multi_remove_handle(multi, t.easy);
    t.sent_again = true;
    t.replay_off = 0;
    t.headers.clear();
    t.errbuf[0] = '\0';
    t.send_paused = false;
    curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
    set_time_limit(t.easy, t.request);
    if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
      // Still in the map at this point, so end_transfer finds and frees it as usual.
      end_transfer(t, Error{"could not start the transfer", {}, false});
    }
  }

  // Removes the handle and wakes whoever waits; `error` empty for a clean end.
  void end_transfer(Transfer& t, std::optional<Error> error) {
    // Only the first call has an effect; later ends, cancels included, are ignored.
    if (t.done) return;
    t.done = true;
    t.error = std::move(error);
    if (t.easy != nullptr) {
      // A transfer that ended before its head did (the upstream closed mid-head) has no reply.
      if (!t.head_done && !t.error) {
        t.error = Error{
            "the upstream closed the connection before the end of the response head", {}, false};
      }
      // Keeps `t` alive while its handle goes.
      std::shared_ptr<Transfer> keep = transfers[t.easy];
      // Erased before the handle goes, so no callback or later message finds it; `keep` holds the
      // transfer meanwhile.
      transfers.erase(t.easy);
      curl_multi_remove_handle(multi, t.easy);
      curl_easy_cleanup(t.easy);
      curl_slist_free_all(t.header_list);
      t.easy = nullptr;
      t.header_list = nullptr;
      // `keep` becomes the owner held by the Response's body once the map no longer holds the
      // transfer.
      give_head(t, keep);
      wake_reader(t);
      // A pending write fails because its bytes will never be sent.
      complete(t.write_waiter, false);
      return;
    }
    // Ended before it began (cancelled): no head can come.
    give_head(t, nullptr);
    wake_reader(t);
    complete(t.write_waiter, false);
  }

  void give_head(Transfer& t, const std::shared_ptr<Transfer>& self) {
    // Waits until both a waiter and an outcome exist. A transfer that failed after its final head
    // still yields a Response, and its failure reaches the body reader instead. While only a 1xx
    // head came and the transfer runs, the waiter stays parked.
    if (!t.head_waiter || t.head_given) return;
    if (t.head_done && t.status >= 200) {
      t.head_given = true;
      Response r;
      r.status = t.status;
      r.headers = std::move(t.headers);
      r.body = std::make_unique<ReplyBody>(self);
      complete(t.head_waiter, HeadResult(std::move(r)));
    } else if (t.done) {
      t.head_given = true;
      Error e = t.error ? *t.error : Error{"the upstream sent no response", {}, false};
      complete(t.head_waiter, HeadResult(std::move(e)));
    }
  }

  void wake_reader(Transfer& t) {
    // The whole gathered chunk goes out at once. `chunk` then takes over the storage in `spare`,
    // which the reader handed back, so the next bytes fill an existing buffer. An end or error is
    // given only once no data is left.
    if (!t.piece_waiter) return;
    if (!t.chunk.empty()) {
      std::string data;
      data.swap(t.chunk);
      t.chunk.swap(t.spare);
      t.chunk.clear();
      // The waiter goes first: unpausing may deliver the next chunk at once, and that one must
      // wait for the next call.
      complete(t.piece_waiter, Piece(std::move(data)));
      // The chunk is now empty, so receiving held back by kGather may go on.
      unpause(t, false, true);
    } else if (t.done) {
      if (t.error) {
        complete(t.piece_waiter, Piece(*t.error));
      } else {
        complete(t.piece_waiter, Piece(End{}));
      }
    }
  }

  void unpause(Transfer& t, bool send, bool recv) {
    // curl_easy_pause takes the full set of directions that stay paused, so the mask keeps the
    // other direction's state. Nothing is called when no flag changed.
    if (t.done || t.easy == nullptr) return;
    bool changed = false;
    if (send && t.send_paused) {
      t.send_paused = false;
      changed = true;
    }
    if (recv && t.recv_paused) {
      t.recv_paused = false;
      changed = true;
    }
    if (!changed) return;
    const int mask = (t.recv_paused ? CURLPAUSE_RECV : 0) | (t.send_paused ? CURLPAUSE_SEND : 0);
    curl_easy_pause(t.easy, mask);
    // Unpausing can deliver held data and end the transfer.
    check_done();
  }

  void arm(curl_socket_t fd) {
    // Starts at most one wait per direction curl wants. Each handler carries the fd and
    // generation, so a handler for a dropped or reused fd does nothing, and after curl acts the
    // socket is armed again for whatever curl still wants.
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    Socket& s = *it->second;
    std::weak_ptr<Impl> weak = weak_from_this();
    const std::uint64_t gen = s.generation;
    // Builds the completion for one direction, bound to the strand.
    auto on_ready = [weak, fd, gen](bool read) {
      return asio::bind_executor(strand_of(weak),
                                 [weak, fd, gen, read](const boost::system::error_code& ec) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   auto it = self->sockets.find(fd);
                                   if (it == self->sockets.end() || it->second->generation != gen)
                                     return;
                                   (read ? it->second->reading : it->second->writing) = false;
                                   if (ec) {
                                     // Cancelled by a change of interest; curl may want this
                                     // direction again already.
                                     self->arm(fd);
                                     return;
                                   }
                                   self->action(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                                   self->arm(fd);
                                 });
    };
    if ((s.want & CURL_POLL_IN) && !s.reading) {
      s.reading = true;
      s.d.async_wait(asio::posix::descriptor_base::wait_read, on_ready(true));
    }
    if ((s.want & CURL_POLL_OUT) && !s.writing) {
      s.writing = true;
      s.d.async_wait(asio::posix::descriptor_base::wait_write, on_ready(false));
    }
    // The reactor reports edges: readiness that was there before the wait began (curl left
    // bytes in the socket) is seen here and handed over at once.
    pollfd p{fd, 0, 0};
    if (s.want & CURL_POLL_IN) p.events |= POLLIN;
    if (s.want & CURL_POLL_OUT) p.events |= POLLOUT;
    if (p.events != 0 && ::poll(&p, 1, 0) > 0 && p.revents != 0) {
      int ev = 0;
      // A hangup or error is reported as readable so that curl reads and meets the end or the
      // failure.
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) ev |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
      if (p.revents & POLLERR) ev |= CURL_CSELECT_ERR;
      asio::post(strand, [weak, fd, gen, ev] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->sockets.find(fd);
        if (it == self->sockets.end() || it->second->generation != gen) return;
        // Curl may have lost interest between the poll and this post.
        if ((it->second->want & (CURL_POLL_IN | CURL_POLL_OUT)) == 0) return;
        self->action(fd, ev);
        self->arm(fd);
      });
    }
  }

  static asio::strand<asio::any_io_executor> strand_of(const std::weak_ptr<Impl>& weak) {
    // Called from arm, while the Impl behind `weak` is alive.
    return weak.lock()->strand;
  }

  Socket& add_socket(curl_socket_t fd, bool own) {
    // Replaces any entry for the same fd with a new generation; an error from assign is ignored.
    auto s =
        std::make_unique<Socket>(Socket{asio::posix::stream_descriptor(io), next_generation++});
    boost::system::error_code ec;
    s->d.assign(fd, ec);
    s->own = own;
    Socket& ref = *s;
    sockets[fd] = std::move(s);
    return ref;
  }

  void drop_socket(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    // release() keeps the descriptor's destruction from closing fd; closing belongs to curl or
    // on_close.
    boost::system::error_code ec;
    it->second->d.cancel(ec);
    it->second->d.release();
    sockets.erase(it);
  }

  // ---- libcurl callbacks ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    // Curl's socket callback. On removal, a socket curl opened by other means loses its entry. A
    // socket opened through on_open keeps its entry until on_close, with its interest cleared and
    // its waits cancelled. An unknown fd is registered as not owned.
    Impl* self = static_cast<Impl*>(userp);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->sockets.end()) return 0;
      if (!it->second->own) {
        self->drop_socket(fd);
      } else {
        it->second->want = 0;
        boost::system::error_code ec;
        it->second->d.cancel(ec);
      }
      return 0;
    }
    Socket& s = it == self->sockets.end() ? self->add_socket(fd, false) : *it->second;
    s.want = what;
    self->arm(fd);
    return 0;
  }

  // curl moves its deadline on nearly every call. The timer is re-armed only when the deadline
  // comes nearer, and "at once" is a post: arming a timer is a system call each time. A timer
  // that fires before a deadline that moved away waits again for it.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    // Worked case: armed for now+200 ms and curl says 50 ms, so the timer is re-armed for now+50.
    // If curl then says 500 ms, only `due` moves; the timer fires at 50, finds `due` ahead and
    // waits again. A negative value clears `due`, so a timer still armed finds nothing to do when
    // it fires.
    Impl* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->due.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      self->due.reset();
      // run_posted folds many "at once" requests into one queued call.
      if (!self->run_posted) {
        self->run_posted = true;
        std::weak_ptr<Impl> weak = self->weak_from_this();
        asio::post(self->strand, [weak] {
          auto s = weak.lock();
          if (!s) return;
          s->run_posted = false;
          s->action(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    self->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!self->armed || *self->due < *self->armed) self->arm_timer(*self->due);
    return 0;
  }

  // expires_at cancels a wait already pending, and that wait sees an error and returns.
  void arm_timer(std::chrono::steady_clock::time_point at) {
    armed = at;
    const std::uint64_t gen = ++timer_generation;
    timer.expires_at(at);
    std::weak_ptr<Impl> weak = weak_from_this();
    timer.async_wait([weak, gen](const boost::system::error_code& ec) {
      auto s = weak.lock();
      if (!s || ec || gen != s->timer_generation) return;
      s->armed.reset();
      if (!s->due) return;
      if (*s->due > std::chrono::steady_clock::now()) {
        s->arm_timer(*s->due);
        return;
      }
      s->due.reset();
      s->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  static curl_socket_t on_open(void* clientp, curlsocktype, curl_sockaddr* addr) {
    Impl* self = static_cast<Impl*>(clientp);
    // SOCK_CLOEXEC keeps the socket out of child processes. It is registered as owned, with no
    // interest yet, before curl reports what it wants.
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->add_socket(fd, true);
    return fd;
  }

  static int on_close(void* clientp, curl_socket_t fd) {
    // The entry goes before the fd is closed, so a new socket given the same number does not meet
    // the old entry.
    Impl* self = static_cast<Impl*>(clientp);
    self->drop_socket(fd);
    return ::close(fd);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    // Called once per header line, ending included; returning len lets curl go on. Status parse:
    // "HTTP/1.1 204 No Content" has its first space at index 8, then digits "204", giving 204.
    Transfer& t = *static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new response head: after "100 Continue" only the final one counts.
      t.headers.clear();
      t.status = 0;
      const std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        unsigned code = 0;
        for (std::size_t i = sp + 1; i < line.size() && mirq::ascii::is_digit(line[i]); ++i) {
          code = code * 10 + static_cast<unsigned>(line[i] - '0');
        }
        t.status = code;
      }
      return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A blank line ends a head. After "100 Continue" the status is 100, so the wait goes on for
    // the final head.
    if (line.empty()) {
      if (t.status >= 200) {
        t.head_done = true;
        drop_replay(t);  // no request is sent again once an answer came
        Impl& impl = *t.impl;
        auto it = impl.transfers.find(t.easy);
        if (it != impl.transfers.end()) impl.give_head(t, it->second);
      }
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete folding: dropped
    const std::size_t colon = line.find(':');
    // A line with no colon, or with an empty name, is skipped.
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are kept as received, and repeated headers are kept in order.
    t.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return len;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp) {
    // Once `chunk` holds kGather, the pause return takes no bytes and curl delivers the same data
    // again after unpausing. `chunk` can pass kGather by one delivery: at 250 KiB, a 16 KiB
    // delivery is appended, making 266 KiB, and only the next one pauses.
    Transfer& t = *static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    if (len == 0) return 0;
    if (t.chunk.size() >= kGather) {
      t.recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.chunk.append(data, len);
    // A reader already waiting takes the bytes at once.
    t.impl->wake_reader(t);
    return len;
  }

  static void drop_replay(Transfer& t) {
    t.replayable = false;
    // Swapping with an empty string frees the storage, not just the contents.
    std::string().swap(t.replay);
    t.replay_off = 0;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* userp) {
    // Order: abort, then replayed bytes after a rewind, then new bytes, then the end, else pause
    // until the writer gives more.
    Transfer& t = *static_cast<Transfer*>(userp);
    if (t.send_failed) return CURL_READFUNC_ABORT;
    const std::size_t room = size * n;
    if (t.replay_off < t.replay.size()) {  // sending again after a rewind
      const std::size_t take = std::min(room, t.replay.size() - t.replay_off);
      std::memcpy(buffer, t.replay.data() + t.replay_off, take);
      t.replay_off += take;
      return take;
    }
    const std::size_t avail = t.send_buf.size() - t.send_off;
    if (avail > 0) {
      const std::size_t take = std::min(room, avail);
      std::memcpy(buffer, t.send_buf.data() + t.send_off, take);
      t.send_off += take;
      if (t.replayable) {
        // Example: 1,000,000 bytes kept plus 100,000 taken is over 1,048,576, so the copy is
        // dropped and a later rewind fails.
        if (t.replay.size() + take > kReplayLimit) {
          drop_replay(t);
        } else {
          t.replay.append(buffer, take);
          // Moved to the end so these bytes are not handed out a second time.
          t.replay_off = t.replay.size();
        }
      }
      if (t.send_off == t.send_buf.size()) {
        t.send_buf.clear();
        t.send_off = 0;
        // Completes when curl has taken the whole chunk, which may be before the bytes reach the
        // network.
        complete(t.write_waiter, true);
      }
      return take;
    }
    // Returning 0 ends the body; otherwise curl stays paused until write, finish or fail unpauses
    // it.
    if (t.send_eof) return 0;
    t.send_paused = true;
    return CURL_READFUNC_PAUSE;
  }

  static int on_seek(void* userp, curl_off_t offset, int origin) {
    // Only a rewind to the start is possible, and only while the replay copy is held; on_read then
    // gives the kept bytes again.
    Transfer& t = *static_cast<Transfer*>(userp);
    if (origin != SEEK_SET || offset != 0 || !t.replayable) return CURL_SEEKFUNC_CANTSEEK;
    t.replay_off = 0;
    return CURL_SEEKFUNC_OK;
  }

  // ---- transfers ----

  void set_proxy(CURL* easy, std::string_view url) {
    // The scheme is tested case-insensitively on the first 8 characters. An https URL uses
    // https_proxy and an http URL uses http_proxy, falling back to all_proxy, and no_proxy is
    // applied only when a proxy is set.
    const bool https = mirq::ascii::lower(url.substr(0, 8)) == "https://";
    std::optional<std::string> proxy;
    if (options.proxies_from_environment) {
      proxy = https ? proxies.https : proxies.http;
      if (!proxy) proxy = proxies.all;
    }
    // An empty text stops curl from reading the variables itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (proxy && proxies.none) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.none->c_str());
  }

  void set_time_limit(CURL* easy, const Request& r) const {
    // Takes the smaller of total_timeout and the time left to the deadline. With 30 s total and a
    // deadline 1.2 s away the limit is 1200 ms; with the deadline passed, `left` is negative and
    // the limit becomes 1 ms.
    std::optional<std::chrono::milliseconds> limit = options.total_timeout;
    if (r.deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *r.deadline - std::chrono::steady_clock::now());
      if (!limit || left < *limit) limit = left;
    }
    if (limit) {
      // Zero would mean no limit: a deadline already past still ends the transfer at once.
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, limit->count())));
    }
  }

  void begin(const std::shared_ptr<Transfer>& tp) {
    Transfer& t = *tp;
    // Runs on the strand.
    if (t.done) return;  // cancelled before it began
    if (t.request.deadline && *t.request.deadline <= std::chrono::steady_clock::now()) {
      end_transfer(t, Error{curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                            {"the deadline passed before the request began"},
                            true});
      return;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      // No handle exists, so the map never holds this transfer.
      t.done = true;
      t.error = Error{"could not create a transfer", {}, false};
      return;
    }
    t.easy = easy;
    const Request& r = t.request;
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    // Lets a handle be traced back to its transfer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
    // No signals are used for timeouts, which suits a process running several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    set_time_limit(easy, r);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(options.max_connection_age.count()));
    // Redirects come back as responses, the path is sent unaltered, compressed bodies are passed
    // on as the server sent them, and a proxy's CONNECT reply is kept out of the header callback.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (options.receive_buffer > 0) {
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer));
    }
    if (options.send_buffer > 0) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(options.send_buffer));
    }
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    set_proxy(easy, r.url);

    // An "Expect" from the caller is dropped, and an empty "Expect:" stops curl's own 100-continue
    // handshake. An empty "Accept:" removes curl's default when the caller set none.
    bool has_accept = false;
    bool has_type = false;
    for (const Header& h : r.headers) {
      const std::string name = mirq::ascii::lower(h.name);
      if (name == "accept") has_accept = true;
      if (name == "content-type") has_type = true;
      if (name == "expect") continue;
      // "Name;" is curl's form for a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (!has_accept) t.header_list = curl_slist_append(t.header_list, "Accept:");
    t.header_list = curl_slist_append(t.header_list, "Expect:");

    const bool post = r.method == "POST";
    switch (r.body_kind) {
      case Request::Body::none:
        if (r.method == "GET") {
          curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
          curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (post) {
          curl_easy_setopt(easy, CURLOPT_POST, 1L);
          // POST with no body is sent with a zero-length body; an empty "Content-Type:" removes
          // curl's default form type.
          curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
          curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
          if (!has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        } else {
          curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        break;
      case Request::Body::whole:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        // Points into t.request, which lives as long as the transfer does.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
        // Other methods keep curl's body handling under their own name.
        if (!post) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (!has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        break;
      case Request::Body::streamed:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         r.body_size ? static_cast<curl_off_t>(*r.body_size) : curl_off_t{-1});
        if (!post) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (!has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        break;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);

    // Entered before the handle is added, because end_transfer looks the transfer up by its
    // handle.
    transfers[easy] = tp;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      end_transfer(t, Error{"could not start the transfer", {}, false});
    }
  }

  void cancel(Transfer& t) {
    // Cancelling an ended transfer does nothing.
    if (t.done) return;
    end_transfer(t, Error{"cancelled", {}, false});
  }
};

// ---- Client ----

std::variant<std::shared_ptr<Client>, Error> Client::create(asio::any_io_executor ex,
                                                            ClientOptions options) {
  // curl_global_init runs once per process; its result is kept, so every later create fails the
  // same way when it failed.
  static std::once_flag once;
  static CURLcode init_code = CURLE_OK;
  std::call_once(once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_code != CURLE_OK) return curl_error(init_code, nullptr);

  std::shared_ptr<Client> c(new Client());
  // commands::Shared with transfers and handlers.
  c->shared_impl_ = std::make_shared<Impl>(ex);
  Impl& impl = *c->shared_impl_;
  impl.options = options;
  impl.multi = curl_multi_init();
  if (impl.multi == nullptr) return Error{"could not create a curl multi handle", {}, false};
  // Curl's callbacks get the raw Impl, which the client's shared_ptr keeps alive.
  curl_multi_setopt(impl.multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl.multi, CURLMOPT_SOCKETDATA, &impl);
  curl_multi_setopt(impl.multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl.multi, CURLMOPT_TIMERDATA, &impl);
  // The environment is read once, when the client is created.
  impl.proxies.http = env_either("http_proxy", "HTTP_PROXY");
  impl.proxies.https = env_either("https_proxy", "HTTPS_PROXY");
  impl.proxies.all = env_either("all_proxy", "ALL_PROXY");
  impl.proxies.none = env_either("no_proxy", "NO_PROXY");
  return c;
}

Client::~Client() {
  // Tear down on the strand's thread is not possible from a destructor; the owner destroys the
  // client only when nothing runs on its executor any more.
}

Started Client::start(Request request) {
  // The transfer exists at once, but curl work starts on the strand, inline when the caller is
  // already running there. A writer is given only for a streamed body.
  auto t = std::make_shared<Transfer>();
  t->impl = shared_impl_;
  const bool streamed = request.body_kind == Request::Body::streamed;
  t->request = std::move(request);
  asio::dispatch(shared_impl_->strand, [t] { t->impl->begin(t); });
  Started s;
  s.transfer = t;
  if (streamed) s.writer.emplace(t);
  return s;
}

asio::awaitable<std::variant<Response, Error>> Client::response(
    const std::shared_ptr<Transfer>& transfer) {
  std::shared_ptr<Transfer> t = transfer;
  std::shared_ptr<Impl> impl = t->impl;
  // The waiter is parked on the strand; a head or end already present is given at once, otherwise
  // on_header or end_transfer completes it later. After the map let go, the transfer itself
  // becomes the body's owner.
  auto initiation = [t, impl](auto handler) {
    asio::dispatch(impl->strand,
                   [t, impl, h = make_waiter<HeadResult>(std::move(handler), impl->io)]() mutable {
                     t->head_waiter.emplace(std::move(h));
                     if (t->head_done || t->done) {
                       auto it = impl->transfers.find(t->easy);
                       impl->give_head(*t, it != impl->transfers.end() ? it->second : t);
                     }
                   });
  };
  HeadResult r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(HeadResult)>(
      initiation, asio::use_awaitable);
  co_return r;
}

void Client::cancel(const std::shared_ptr<Transfer>& transfer) {
  std::shared_ptr<Transfer> t = transfer;
  std::shared_ptr<Impl> impl = t->impl;
  // The cancel runs on the strand, where all transfer state is changed.
  asio::dispatch(impl->strand, [t, impl] { impl->cancel(*t); });
}

asio::awaitable<std::variant<Response, Error>> Client::send(Request&& request) {
  // Awaits only the head; the body is read from the Response afterwards.
  Started s = start(std::move(request));
  HeadResult r = co_await response(s.transfer);
  co_return r;
}

// ---- bodies ----

ReplyBody::~ReplyBody() {
  // Dropping the body ends the transfer; for a transfer already ended the cancel does nothing.
  std::shared_ptr<Transfer> t = std::move(t_);
  if (!t) return;
  auto impl = t->impl;
  asio::dispatch(impl->strand, [t, impl] { impl->cancel(*t); });
}

asio::awaitable<Piece> ReplyBody::next() {
  // An empty spare gives the transfer no storage to reuse.
  std::string none;
  Piece r = co_await next(none);
  co_return r;
}

asio::awaitable<Piece> ReplyBody::next(std::string& spare) {
  std::shared_ptr<Transfer> t = t_;
  std::shared_ptr<Client::Impl> impl = t->impl;
  // The reader's previous buffer is kept as `spare` only when it has more capacity than the one
  // held, so the next chunk fills the larger buffer. Any data waiting is handed over at once.
  auto initiation = [t, impl, reuse = std::move(spare)](auto handler) mutable {
    asio::dispatch(impl->strand, [t, impl, reuse = std::move(reuse),
                                  h = make_waiter<Piece>(std::move(handler), impl->io)]() mutable {
      if (reuse.capacity() > t->spare.capacity()) t->spare.swap(reuse);
      t->piece_waiter.emplace(std::move(h));
      impl->wake_reader(*t);
    });
  };
  Piece r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Piece)>(
      std::move(initiation), asio::use_awaitable);
  co_return r;
}

asio::awaitable<bool> BodyWriter::write(std::string_view chunk) {
  std::shared_ptr<Transfer> t = t_;
  std::shared_ptr<Client::Impl> impl = t->impl;
  // The chunk is copied, so the caller's view need not outlive the call. An ended transfer gives
  // false and an empty chunk gives true at once; otherwise the chunk becomes send_buf and sending
  // resumes. The result is true once on_read has taken all of it, or false if the transfer ends
  // first. Since send_buf is replaced, each write is awaited before the next one.
  auto initiation = [t, impl, c = std::string(chunk)](auto handler) mutable {
    asio::dispatch(impl->strand, [t, impl, c = std::move(c),
                                  h = make_waiter<bool>(std::move(handler), impl->io)]() mutable {
      t->write_waiter.emplace(std::move(h));
      if (t->done) {
        complete(t->write_waiter, false);
        return;
      }
      if (c.empty()) {
        complete(t->write_waiter, true);
        return;
      }
      t->send_buf = std::move(c);
      t->send_off = 0;
      impl->unpause(*t, true, false);
    });
  };
  const bool r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiation), asio::use_awaitable);
  co_return r;
}

void BodyWriter::finish() {
  auto t = t_;
  auto impl = t->impl;
  // on_read returns the end once the current chunk has been taken.
  asio::dispatch(impl->strand, [t, impl] {
    t->send_eof = true;
    impl->unpause(*t, true, false);
  });
}

void BodyWriter::fail() {
  auto t = t_;
  auto impl = t->impl;
  // When curl is paused waiting for data, unpausing makes on_read return abort, so curl ends the
  // transfer with its own error; otherwise the transfer is cancelled directly.
  asio::dispatch(impl->strand, [t, impl] {
    t->send_failed = true;
    if (t->send_paused) {
      impl->unpause(*t, true, false);
    } else {
      impl->cancel(*t);
    }
  });
}

}  // namespace mirq::net::http
