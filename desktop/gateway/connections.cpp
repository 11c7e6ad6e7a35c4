/*
 * Counts the gateway's open connections and keeps the idle ones in a queue, oldest first, shutting
 * down the oldest idle socket while the count is over the cap. The accept loop's admit() makes a
 * slot keyed by descriptor, and the connection's Tracked later takes that slot from admitted_ or
 * joins a new one. busy() and idle() move the slot out of and back into the queue, and leave()
 * counts it out. Every change happens under the table's one mutex.
 */
#include "desktop/gateway/connections.hpp"

#include <sys/socket.h>

#include <utility>

namespace mirq::gateway::connections {

std::size_t Table::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void Table::admit(int fd) {
  std::lock_guard lock(mutex_);
  // A place left for a descriptor that was closed before its connection took it over.
  if (auto stale = admitted_.find(fd); stale != admitted_.end()) {
    // The stale slot is counted out only when make_room had not already done so, so open_ never
    // counts one descriptor twice.
    from_idle(*stale->second);
    if (!stale->second->shut) --open_;
    admitted_.erase(stale);
  }
  admitted_.emplace(fd, join(fd));
}

std::shared_ptr<Table::Slot> Table::join(int fd) {
  auto slot = std::make_shared<Slot>();
  slot->fd = fd;
  ++open_;
  to_idle(slot);
  // The new slot joins the queue first, so it can itself be shut: with cap 1 and one busy
  // connection, open_ becomes 2, the queue holds only the new slot, it is shut, and open_ returns
  // to 1.
  make_room();
  return slot;
}

void Table::to_idle(const std::shared_ptr<Slot>& slot) {
  slot->idle = true;
  // The saved iterator lets from_idle erase in constant time.
  slot->at = idle_.insert(idle_.end(), slot);
}

void Table::from_idle(Slot& slot) {
  if (!slot.idle) return;
  idle_.erase(slot.at);
  slot.idle = false;
}

void Table::make_room() {
  while (open_ > cap_ && !idle_.empty()) {
    const std::shared_ptr<Slot> oldest = idle_.front();
    from_idle(*oldest);
    oldest->shut = true;
    // The descriptor is still the connection's: it leaves the table before it closes.
    ::shutdown(oldest->fd, SHUT_RDWR);
    --open_;
  }
}

Tracked::Tracked(std::shared_ptr<Table> table, int fd) : table_(std::move(table)) {
  if (!table_) return;
  std::lock_guard lock(table_->mutex_);
  if (auto admitted = table_->admitted_.find(fd); admitted != table_->admitted_.end()) {
    slot_ = std::move(admitted->second);
    table_->admitted_.erase(admitted);
  } else {
    slot_ = table_->join(fd);
  }
}

bool Tracked::busy() {
  if (!table_) return true;
  std::lock_guard lock(table_->mutex_);
  // A slot shut to make room answers false, so its connection stops serving.
  if (!slot_ || slot_->shut) return false;
  table_->from_idle(*slot_);
  return true;
}

void Tracked::idle() {
  served_ = true;
  if (!table_) return;
  std::lock_guard lock(table_->mutex_);
  if (!slot_ || slot_->shut || slot_->idle) return;
  table_->to_idle(slot_);
}

void Tracked::leave() {
  if (!table_) return;
  std::lock_guard lock(table_->mutex_);
  if (!slot_) return;
  table_->from_idle(*slot_);
  if (!slot_->shut) --table_->open_;  // a shut connection was counted out when it was shut
  slot_.reset();
}

}  // namespace mirq::gateway::connections
