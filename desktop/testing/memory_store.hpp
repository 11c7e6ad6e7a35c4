// A credential store in memory for logic tests: it can be locked or made unreachable, and it
// counts how often it was asked.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "desktop/stores/credstore.hpp"

namespace mirq::testing {

// Tests set mode and values directly; a change takes effect on the next call.
class MemoryStore final : public stores::credstore::Store {
 public:
  enum class Mode { open, locked, unreachable };

  stores::credstore::Lookup get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so calls in locked or unreachable mode are counted too.
    ++gets;
    stores::credstore::Lookup out;
    if (auto err = failure()) {
      out.status = stores::credstore::Lookup::Status::failed;
      out.error = *err;
      return out;
    }
    auto it = values.find({std::string(service), std::string(account)});
    // A missing pair returns the Lookup as default-constructed, with no value or error set.
    if (it == values.end()) return out;
    out.status = stores::credstore::Lookup::Status::found;
    out.value = it->second;
    return out;
  }
  std::optional<std::string> set(std::string_view service, std::string_view account,
                                 std::string_view value) override {
    std::lock_guard lock(mutex_);
    if (auto err = failure()) return err;
    // Overwrites any earlier value for the same pair.
    values[{std::string(service), std::string(account)}] = std::string(value);
    return std::nullopt;
  }
  std::optional<std::string> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (auto err = failure()) return err;
    // Removing a pair that is absent still reports success.
    values.erase({std::string(service), std::string(account)});
    return std::nullopt;
  }

  Mode mode = Mode::open;
  int gets = 0;
  // Keyed by the (service, account) pair.
  std::map<std::pair<std::string, std::string>, std::string> values;

 private:
  // Called with mutex_ already held by each public method.
  std::optional<std::string> failure() const {
    if (mode == Mode::locked) return std::string("the system keyring is locked");
    if (mode == Mode::unreachable) {
      return std::string("the system keyring is not available (no session bus)");
    }
    return std::nullopt;
  }
  std::mutex mutex_;
};

}  // namespace mirq::testing
