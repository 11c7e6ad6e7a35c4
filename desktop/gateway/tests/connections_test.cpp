#include "desktop/gateway/connections.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

using mirq::gateway::connections::Table;
using mirq::gateway::connections::Tracked;

// One end of a socket pair stands for a connection's socket; the other tells whether the table
// shut it down.
struct Pair {
  int ends[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
  ~Pair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  bool shut() const {
    pollfd p{ends[1], POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::recv(ends[1], &c, 1, MSG_DONTWAIT) == 0;
  }
};

struct Conn {
  Pair pair;
  std::unique_ptr<Tracked> tracked;
  Conn(const std::shared_ptr<Table>& table)
      : tracked(std::make_unique<Tracked>(table, pair.ends[0])) {}
};

std::vector<bool> shut(const std::vector<std::unique_ptr<Conn>>& conns) {
  std::vector<bool> out;
  for (const auto& c : conns) out.push_back(c->pair.shut());
  return out;
}

TEST(Connections, PastTheCapTheLongestIdleGoesAndBusyOnesStay) {
  auto table = std::make_shared<Table>(3);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(std::make_unique<Conn>(table));
  EXPECT_EQ(table->open(), 3u);
  // 0 serves a request and waits again: now 1 has been idle the longest.
  ASSERT_TRUE(conns[0]->tracked->busy());
  conns[0]->tracked->idle();
  EXPECT_TRUE(conns[0]->tracked->served());
  ASSERT_TRUE(conns[2]->tracked->busy());  // 2 is serving one
  conns.push_back(std::make_unique<Conn>(table));
  EXPECT_EQ(shut(conns), (std::vector<bool>{false, true, false, false}));
  EXPECT_FALSE(conns[1]->tracked->busy());  // its head came too late
  conns.push_back(std::make_unique<Conn>(table));
  EXPECT_EQ(shut(conns), (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(table->open(), 3u);

  // With every other connection busy, a newcomer is the only idle one, and it goes.
  ASSERT_TRUE(conns[3]->tracked->busy());
  ASSERT_TRUE(conns[4]->tracked->busy());
  conns.push_back(std::make_unique<Conn>(table));
  EXPECT_EQ(shut(conns), (std::vector<bool>{true, true, false, false, false, true}));
  EXPECT_EQ(table->open(), 3u);

  // Leaving frees a place; a shut connection leaving changes nothing.
  conns[1]->tracked.reset();
  conns[2]->tracked->leave();
  conns[2]->tracked.reset();
  EXPECT_EQ(table->open(), 2u);
  conns.push_back(std::make_unique<Conn>(table));
  EXPECT_FALSE(conns.back()->pair.shut());
  EXPECT_EQ(table->open(), 3u);

  // An admitted connection counts from its admission, and its Tracked takes that place over.
  Pair admitted;
  table->admit(admitted.ends[0]);
  EXPECT_TRUE(conns.back()->pair.shut());  // idle longer than the admitted one
  EXPECT_FALSE(admitted.shut());
  Tracked taken(table, admitted.ends[0]);
  EXPECT_EQ(table->open(), 3u);
  conns.push_back(std::make_unique<Conn>(table));
  EXPECT_TRUE(admitted.shut());
  EXPECT_FALSE(taken.busy());
  EXPECT_FALSE(conns.back()->pair.shut());
  EXPECT_EQ(table->open(), 3u);
}

TEST(Connections, NoTableTracksNothing) {
  Pair pair;
  Tracked t(nullptr, pair.ends[0]);
  EXPECT_TRUE(t.busy());
  t.idle();
  EXPECT_TRUE(t.served());
  EXPECT_FALSE(pair.shut());
}

}  // namespace
