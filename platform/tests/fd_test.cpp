/*
 * Tests the descriptor owner Fd and the read and write helpers of fd.hpp against socketpairs and
 * pipes whose two ends are owned Fds, so resetting one end shows the other end an end of input or
 * a closed peer. Helper threads write in pieces or late to show that reads wait and join the data.
 * SIGUSR1, installed without SA_RESTART, shows that interrupted calls are resumed.
 */
#include "platform/fd.hpp"

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace mirq::platform {

// Lets gtest print an IoStatus by name in failure messages; the names are indexed by the enum's
// value, so their order must follow the enumerators'.
void PrintTo(IoStatus s, std::ostream* os) {
  constexpr const char* kNames[] = {"ok", "eof", "timeout", "too_long", "error"};
  *os << kNames[static_cast<int>(s)];
}

namespace {

using namespace std::chrono_literals;

// F_GETFD fails on a number that is not open, so this shows whether a descriptor was closed.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

struct Pair {
  Fd a, b;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

Pair pipe_pair() {  // a: read end, b: write end
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// Safety net for reads that should return at once: a hang shows as a timeout, not a stuck test.
Deadline soon() { return deadline_in(10s); }

TEST(Fd, ClosesOnceAndMovesOwnership) {
  Pair p = pipe_pair();
  const int raw = p.a.get();
  {
    // Move construction and then move assignment each pass the same number on and leave the source
    // empty; the descriptor stays open while a holder remains.
    Fd moved(std::move(p.a));
    EXPECT_FALSE(p.a.valid());
    EXPECT_EQ(moved.get(), raw);
    Fd target;
    target = std::move(moved);
    EXPECT_EQ(target.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  // release gives up ownership without closing, so the number stays open and becomes the caller's.
  const int kept = p.b.release();
  EXPECT_FALSE(p.b.valid());
  p.b.reset();  // holds nothing: closes nothing
  EXPECT_TRUE(is_open(kept));
  Fd(kept).reset();
  EXPECT_FALSE(is_open(kept));
}

TEST(ReadLine, WhatComesBeforeTheEnd) {
  struct Case {
    std::string sent;
    bool close_after;
    std::size_t limit;
    IoStatus status;
    std::string data;
  };
  const Case cases[] = {
      {"hello\n", false, kNoLimit, IoStatus::ok, "hello"},
      {"a\nb\n", false, kNoLimit, IoStatus::ok, "a"},
      {"\n", false, kNoLimit, IoStatus::ok, ""},
      {"hello", true, kNoLimit, IoStatus::eof, "hello"},
      {"", true, kNoLimit, IoStatus::eof, ""},
      // A line of exactly the limit fits; one byte more does not, and no more is waited for.
      {"abcd\n", false, 4, IoStatus::ok, "abcd"},
      {"abcde\nx", false, 4, IoStatus::too_long, "abcde"},
      {"abcde", false, 4, IoStatus::too_long, "abcde"},
  };
  // Each case gets a fresh pair, with everything written and the writer closed if asked before the
  // read starts, so the outcome rests only on the buffered bytes and the end of input; for the
  // two-line case only "a" comes back.
  for (const Case& c : cases) {
    Pair p = socket_pair();
    ASSERT_EQ(write_all(p.b.get(), c.sent, kNoDeadline).status, IoStatus::ok);
    if (c.close_after) p.b.reset();
    const ReadResult r = read_line_until(p.a.get(), c.limit, soon());
    EXPECT_EQ(r.status, c.status) << c.sent;
    EXPECT_EQ(r.data, c.data) << c.sent;
  }
}

TEST(ReadLine, LineSplitOverManyWrites) {
  Pair p = socket_pair();
  // 20004 bytes go out as seven writes of up to 3000, with 2 ms pauses, so the read must join
  // partial arrivals; the "next" after the newline must not show in the result.
  const std::string line = std::string(20000, 'x') + "tail";
  std::thread writer([&] {
    for (std::size_t i = 0; i < line.size(); i += 3000) {
      write_all(p.b.get(), std::string_view(line).substr(i, 3000), kNoDeadline);
      std::this_thread::sleep_for(2ms);
    }
    write_all(p.b.get(), "\nnext", kNoDeadline);
  });
  const ReadResult r = read_line_until(p.a.get(), kNoLimit, kNoDeadline);
  writer.join();
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(r.data, line);
}

TEST(ReadLine, DeadlinePasses) {
  Pair p = socket_pair();
  ASSERT_EQ(write_all(p.b.get(), "partial", kNoDeadline).status, IoStatus::ok);
  const Deadline deadline = deadline_in(50ms);
  // "partial" has no newline and the writer stays open, so only the deadline ends this read, and
  // the bytes already read still come back with timeout.
  const ReadResult r = read_line_until(p.a.get(), kNoLimit, deadline);
  EXPECT_EQ(r.status, IoStatus::timeout);
  EXPECT_EQ(r.data, "partial");
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);

  // A deadline already gone still takes what is there.
  ASSERT_EQ(write_all(p.b.get(), "done\n", kNoDeadline).status, IoStatus::ok);
  EXPECT_EQ(read_line_until(p.a.get(), kNoLimit, deadline_in(-1s)).data, "done");
}

TEST(ReadLine, NonBlockingDescriptorWaitsForData) {
  Pair p = socket_pair();
  // The read end is non-blocking and the data comes 20 ms later, so read_line_until must wait for
  // readiness instead of giving up on EAGAIN.
  ASSERT_EQ(fcntl(p.a.get(), F_SETFL, O_NONBLOCK), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    write_all(p.b.get(), "late\n", kNoDeadline);
  });
  const ReadResult r = read_line_until(p.a.get(), kNoLimit, kNoDeadline);
  writer.join();
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(r.data, "late");
}

void on_signal(int) {}

TEST(ReadLine, SignalsDoNotEndTheRead) {
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = on_signal;  // no SA_RESTART: a blocked read returns EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  Pair p = socket_pair();
  // Two reads in sequence cover the path with a deadline and the one without; each is blocked and
  // signalled five times, 5 ms apart, before its line is written.
  ReadResult with_deadline;
  ReadResult without;
  std::thread reader([&] {
    with_deadline = read_line_until(p.a.get(), kNoLimit, deadline_in(30s));
    without = read_line_until(p.a.get(), kNoLimit, kNoDeadline);
  });
  for (const char* line : {"one\n", "two\n"}) {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(5ms);
      pthread_kill(reader.native_handle(), SIGUSR1);
    }
    write_all(p.b.get(), line, kNoDeadline);
    // Gives the reader time to return "one" and block in the second read before the next signals.
    std::this_thread::sleep_for(20ms);
  }
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(with_deadline.status, IoStatus::ok);
  EXPECT_EQ(with_deadline.data, "one");
  EXPECT_EQ(without.status, IoStatus::ok);
  EXPECT_EQ(without.data, "two");
}

TEST(ReadAll, ToEndOfInput) {
  Pair p = pipe_pair();
  // 200000 bytes exceed what a pipe holds at once, so the writer blocks until read_all drains it;
  // closing the write end is the end of input that makes read_all return ok.
  const std::string data(200000, 'd');
  std::thread writer([&] {
    write_all(p.b.get(), data, kNoDeadline);
    p.b.reset();
  });
  const ReadResult r = read_all(p.a.get(), kNoLimit, soon());
  writer.join();
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(r.data, data);
}

TEST(ReadAll, LimitAndErrors) {
  Pair p = pipe_pair();
  ASSERT_EQ(write_all(p.b.get(), "0123456789", kNoDeadline).status, IoStatus::ok);
  p.b.reset();
  // Ten bytes against a limit of 9 are too_long; a limit of 10 fits exactly.
  EXPECT_EQ(read_all(p.a.get(), 9, soon()).status, IoStatus::too_long);

  Pair q = pipe_pair();
  ASSERT_EQ(write_all(q.b.get(), "0123456789", kNoDeadline).status, IoStatus::ok);
  q.b.reset();
  EXPECT_EQ(read_all(q.a.get(), 10, soon()).status, IoStatus::ok);

  Pair open = pipe_pair();
  EXPECT_EQ(read_all(open.a.get(), kNoLimit, deadline_in(20ms)).status, IoStatus::timeout);

  const ReadResult bad = read_all(-1, kNoLimit, kNoDeadline);
  EXPECT_EQ(bad.status, IoStatus::error);
  EXPECT_EQ(bad.error, EBADF);
}

TEST(WriteAll, PeerThatClosedIsAnErrorNotASignal) {
  Pair p = socket_pair();
  p.b.reset();
  // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
  const IoResult r = write_all(p.a.get(), "anyone there?", kNoDeadline);
  EXPECT_EQ(r.status, IoStatus::error);
  EXPECT_EQ(r.error, EPIPE);
}

TEST(WriteAll, LargeWritesArriveWhole) {
  Pair p = socket_pair();
  std::string data;
  // Numbers are joined by commas until there are at least 4 MiB, more than the socket buffers
  // hold, so the write only finishes while the reader thread drains the other end.
  for (int i = 0; data.size() < (4u << 20); ++i) data += std::to_string(i) + ",";
  data += '\n';
  ReadResult got;
  std::thread reader([&] { got = read_line_until(p.a.get(), kNoLimit, kNoDeadline); });
  EXPECT_EQ(write_all(p.b.get(), data, deadline_in(30s)).status, IoStatus::ok);
  reader.join();
  EXPECT_EQ(got.status, IoStatus::ok);
  EXPECT_EQ(got.data + '\n', data);

  // Pipes are written with write(), not send().
  Pair q = pipe_pair();
  EXPECT_EQ(write_all(q.b.get(), "to a pipe", kNoDeadline).status, IoStatus::ok);
  q.b.reset();
  EXPECT_EQ(read_all(q.a.get(), kNoLimit, soon()).data, "to a pipe");
}

TEST(WriteAll, DeadlineWhenNobodyReads) {
  Pair p = socket_pair();
  const std::string data(16u << 20, 'x');  // more than any socket buffer holds
  // Nothing reads the other end: once the buffers fill, write_all waits for room and gives up with
  // timeout at the 50 ms deadline.
  EXPECT_EQ(write_all(p.b.get(), data, deadline_in(50ms)).status, IoStatus::timeout);
}

TEST(WriteFully, WritesWholeAndNeverWaits) {
  Pair p = pipe_pair();
  const std::string data(200000, 'w');  // more than a pipe holds at once
  std::thread writer([&] {
    // Runs in a thread because the blocking pipe fills, and write_fully can only finish as
    // read_all drains it.
    EXPECT_EQ(write_fully(p.b.get(), data).status, IoStatus::ok);
    p.b.reset();
  });
  const ReadResult r = read_all(p.a.get(), kNoLimit, soon());
  writer.join();
  EXPECT_EQ(r.data, data);

  // A non-blocking descriptor that is full ends the write instead of waiting.
  Pair full = pipe_pair();
  ASSERT_EQ(fcntl(full.b.get(), F_SETFL, O_NONBLOCK), 0);
  const IoResult w = write_fully(full.b.get(), std::string(1u << 20, 'x'));
  // The full non-blocking pipe makes the write fail with EAGAIN, which is passed on as an error
  // rather than waited out.
  EXPECT_EQ(w.status, IoStatus::error);
  EXPECT_EQ(w.error, EAGAIN);

  EXPECT_EQ(write_fully(-1, "x").error, EBADF);
  EXPECT_EQ(write_fully(-1, "").status, IoStatus::ok);  // nothing to write, nothing called
}

TEST(SendFully, PeerThatClosedIsAnErrorAndATimeoutEndsTheWrite) {
  Pair gone = socket_pair();
  gone.b.reset();
  // No SIGPIPE ends the program: the closed peer is reported as EPIPE.
  const IoResult r = send_fully(gone.a.get(), "anyone there?");
  EXPECT_EQ(r.status, IoStatus::error);
  EXPECT_EQ(r.error, EPIPE);

  // Nobody reads: the socket's own send timeout ends the write.
  Pair p = socket_pair();
  timeval tv{};
  tv.tv_usec = 50000;
  ASSERT_EQ(setsockopt(p.b.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
  // After 50 ms (tv_usec 50000) the blocked send fails with EAGAIN, and send_fully reports that as
  // an error.
  const IoResult timed_out = send_fully(p.b.get(), std::string(16u << 20, 'x'));
  EXPECT_EQ(timed_out.status, IoStatus::error);
  EXPECT_EQ(timed_out.error, EAGAIN);

  Pair q = socket_pair();
  EXPECT_EQ(send_fully(q.b.get(), "hello\n").status, IoStatus::ok);
  EXPECT_EQ(read_line_until(q.a.get(), kNoLimit, soon()).data, "hello");
}

TEST(ReadOnce, WhatIsThereOrTheEnd) {
  Pair p = pipe_pair();
  ASSERT_EQ(write_fully(p.b.get(), "abcdef").status, IoStatus::ok);
  char buf[4];
  // One read takes at most the buffer's size: 4 of the 6 bytes, then the other 2 on the next call.
  ReadCount r = read_once(p.a.get(), buf, sizeof buf);
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(std::string(buf, r.count), "abcd");
  r = read_once(p.a.get(), buf, sizeof buf);
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(std::string(buf, r.count), "ef");
  p.b.reset();
  r = read_once(p.a.get(), buf, sizeof buf);
  EXPECT_EQ(r.status, IoStatus::eof);
  EXPECT_EQ(r.count, 0u);

  // Nothing there on a non-blocking descriptor: EAGAIN, no wait.
  Pair q = pipe_pair();
  ASSERT_EQ(fcntl(q.a.get(), F_SETFL, O_NONBLOCK), 0);
  r = read_once(q.a.get(), buf, sizeof buf);
  EXPECT_EQ(r.status, IoStatus::error);
  EXPECT_EQ(r.error, EAGAIN);
  EXPECT_EQ(read_once(-1, buf, sizeof buf).error, EBADF);
}

TEST(ReadExact, FillsOrTellsHowMuchCame) {
  Pair p = socket_pair();
  std::thread writer([&] {
    for (const char* part : {"01", "234", "56789"}) {
      write_all(p.b.get(), part, kNoDeadline);
      std::this_thread::sleep_for(2ms);
    }
    p.b.reset();
  });
  char buf[8];
  // read_exact keeps reading across the three writes until all 8 bytes are in.
  ReadCount r = read_exact(p.a.get(), buf, sizeof buf);
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(std::string(buf, r.count), "01234567");
  r = read_exact(p.a.get(), buf, sizeof buf);
  writer.join();
  EXPECT_EQ(r.status, IoStatus::eof);
  // Only "89" was left before the writer closed: the status is eof, and count tells how much came.
  EXPECT_EQ(std::string(buf, r.count), "89");
  EXPECT_EQ(read_exact(p.a.get(), buf, 0).status, IoStatus::ok);
}

TEST(ReadExact, SignalsDoNotEndTheRead) {
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = on_signal;  // no SA_RESTART: a blocked read returns EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  Pair p = socket_pair();
  char buf[6];
  ReadCount r;
  // Six bytes arrive in two writes of three, each after five signals, so read_exact has to resume
  // after EINTR both with nothing read and with part of the buffer filled.
  std::thread reader([&] { r = read_exact(p.a.get(), buf, sizeof buf); });
  for (const char* part : {"one", "two"}) {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(5ms);
      pthread_kill(reader.native_handle(), SIGUSR1);
    }
    write_all(p.b.get(), part, kNoDeadline);
  }
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(r.status, IoStatus::ok);
  EXPECT_EQ(std::string(buf, r.count), "onetwo");
}

TEST(CopyAll, FilesAndPipesWhole) {
  char tmpl[] = "/tmp/mirq-fd-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + ";";
  const Fd source(::open((dir + "/source").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(write_fully(source.get(), data).status, IoStatus::ok);
  // Writing left the offset at the end of the file; rewinding lets the copy begin at the first
  // byte.
  ASSERT_EQ(::lseek(source.get(), 0, SEEK_SET), 0);
  const Fd copy(::open((dir + "/copy").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(copy_all(source.get(), copy.get()).status, IoStatus::ok);  // sendfile
  ASSERT_EQ(::lseek(copy.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_all(copy.get(), kNoLimit, kNoDeadline).data, data);

  // A pipe sendfile cannot read from: through the buffer.
  Pair p = pipe_pair();
  std::thread writer([&] {
    write_fully(p.b.get(), data);
    p.b.reset();
  });
  const Fd piped(::open((dir + "/piped").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(copy_all(p.a.get(), piped.get()).status, IoStatus::ok);
  writer.join();
  ASSERT_EQ(::lseek(piped.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_all(piped.get(), kNoLimit, kNoDeadline).data, data);

  const IoResult bad = copy_all(source.get(), -1);
  EXPECT_EQ(bad.status, IoStatus::error);
  EXPECT_EQ(bad.error, EBADF);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace mirq::platform
