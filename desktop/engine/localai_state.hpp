// Threads: any thread and task uses the state. The gate's mutex is held only to queue, grant or
// leave; each cache's mutex only for one lookup or store; the in-flight mutex only to insert or
// remove a key. None is held while another is taken or while the model is asked.
//
// What the engine keeps for the local model: the HTTP transport, the gate that lets at most two
// requests reach Ollama at once, the scan and explanation caches and the keys of the texts being
// scanned now.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/localai.hpp"
#include "desktop/net/model_http.hpp"

namespace mirq::engine::localai_state {

// A counting semaphore that grants its permits in the order of waiting. A waiter whose deadline
// passes leaves the queue without a permit, so the ones behind it move up.
class Gate {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Gate* gate) : gate_(gate) {}
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    Gate* gate_ = nullptr;
  };

  Gate(std::shared_ptr<net::model_http::SteadyClock> clock, unsigned permits);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A permit, or an empty one when the deadline passed (or the flag was raised) first.
  Permit acquire(std::optional<net::model_http::TimePoint> deadline,
                 const std::atomic<bool>* cancel = nullptr);

  unsigned in_use() const;
  std::size_t waiting() const;
  // Wakes every waiter to read its clock again (a fake clock that moved).
  void poke();

 private:
  void give_back();

  std::shared_ptr<net::model_http::SteadyClock> clock_;
  const unsigned permits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  unsigned used_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

// A map with a queue of its keys in order of first insertion: past `limit` keys the oldest goes.
// Storing under a present key replaces the value and keeps the key's place.
template <class Value>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t limit) : limit_(limit) {}

  std::optional<Value> get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  void put(const std::string& key, Value value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    if (!inserted) {
      it->second = std::move(value);
      return;
    }
    order_.push_back(key);
    while (order_.size() > limit_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Value> map_;
  std::deque<std::string> order_;
};

inline constexpr std::size_t kCacheLimit = 256;
inline constexpr unsigned kGatePermits = 2;

struct LocalAiState {
  LocalAiState(std::shared_ptr<net::model_http::Transport> transport,
               std::shared_ptr<net::model_http::SteadyClock> clock);

  // Ollama on this machine: no proxy, connect 2 s, a deadline per call.
  const std::shared_ptr<net::model_http::Transport> transport;
  const std::shared_ptr<net::model_http::SteadyClock> clock;
  Gate gate;
  BoundedCache<std::vector<mirq::localai::AiFinding>> scan_cache{kCacheLimit};
  BoundedCache<std::string> explain_cache{kCacheLimit};

  std::mutex in_flight_mutex;
  std::set<std::string> scans_in_flight;

  // Raised when the program stops: waiting and running requests end at once.
  const std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace mirq::engine::localai_state
