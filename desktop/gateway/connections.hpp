// Threads: the accept loop and every connection coroutine call it, from any of the run time's
// threads. Locks: the table's one mutex, held only to change the table or to shut a socket down;
// nothing else is called under it.
//
// The gateway's open connections: which are waiting for a request head (idle) and since when,
// which are serving a request (busy), and the cap past which the connection idle the longest is
// closed to make room. Busy connections are never closed here.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace mirq::gateway::connections {

class Tracked;

class Table {
 public:
  explicit Table(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The accept loop's registration of a connection just taken, in the order they come: it is
  // idle, waiting for its first request head, and joining a table at its cap closes the
  // connection idle the longest (this one when every other is busy). The connection's Tracked
  // takes the place over.
  void admit(int fd);

  std::size_t cap() const { return cap_; }
  std::size_t open() const;

 private:
  friend class Tracked;
  struct Slot {
    int fd = -1;
    bool shut = false;  // shut down to make room
    bool idle = false;
    std::list<std::shared_ptr<Slot>>::iterator at;  // in idle_, while idle
  };
  std::shared_ptr<Slot> join(int fd);  // under the mutex
  void to_idle(const std::shared_ptr<Slot>& slot);
  void from_idle(Slot& slot);
  // While the table is past its cap, the connection idle the longest is shut down (its reader
  // then sees the end of the stream) and counted out.
  void make_room();

  mutable std::mutex mutex_;
  const std::size_t cap_;
  std::size_t open_ = 0;
  std::list<std::shared_ptr<Slot>> idle_;                    // the longest idle first
  std::unordered_map<int, std::shared_ptr<Slot>> admitted_;  // not yet taken over
};

// One connection's place in the table, from accept to close: the one admit() made for the
// descriptor, or a new one. A null table tracks nothing.
class Tracked {
 public:
  Tracked(std::shared_ptr<Table> table, int fd);
  ~Tracked() { leave(); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  // A request head arrived: busy until idle(). False when the connection was shut down to make
  // room meanwhile.
  bool busy();
  // The request is answered; waiting for the next head.
  void idle();
  // Whether a request was served: the wait for the next head is then the keep-alive one.
  bool served() const { return served_; }
  // Out of the table: from here on the table never touches the socket. Called before it closes.
  void leave();

 private:
  std::shared_ptr<Table> table_;
  std::shared_ptr<Table::Slot> slot_;
  bool served_ = false;
};

}  // namespace mirq::gateway::connections
