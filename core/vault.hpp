// The vault: every masked value under its placeholder key, the rules by which keys are given out,
// the lookup caches it builds for itself, and its JSON text.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/forms.hpp"
#include "core/multisearch.hpp"
#include "core/placeholder.hpp"

namespace mirq::vault {

enum class Category { secret, pii, custom };

struct Entry {
  std::string key;  // KIND_N, without braces
  std::string value;
  std::string kind;
  std::string label;
  Category category = Category::secret;
  std::optional<std::string> hint;
  std::string source;
  std::uint64_t created = 0;   // Unix seconds
  std::uint64_t lastUsed = 0;  // Unix seconds
  std::uint64_t hits = 0;
  bool operator==(const Entry&) const = default;
};

// Lets the index be searched with a string_view without building a string first.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using PositionMap = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

// Positions in Vault::entries; of two entries sharing a value or a key, the later one.
struct VaultIndex {
  PositionMap by_value;
  PositionMap by_key;
};

struct MatcherPattern {
  std::size_t entry = 0;
  bool escaped = false;  // false for the raw value
};

// The raw and escaped forms of a run of entries. Of patterns with the same bytes the searcher
// reports the first: raw ones come before escaped ones, each in entry order.
struct ValueMatcher {
  std::optional<multisearch::Searcher> search;  // none: no pattern, or the build failed
  std::vector<MatcherPattern> patterns;         // parallel to the searcher's pattern list
};

// The matcher a vault keeps, in parts: a base over the first entries, then smaller parts over
// those added since, part i over the entries [bounds[i], bounds[i + 1]). A value added to the
// vault rebuilds only the last part until that outgrows its limit; then the last parts are folded
// into the one before, at most into a new base. Searched together they find what one matcher over
// all the entries finds.
struct LayeredMatcher {
  static constexpr std::size_t kParts = 5;
  std::array<std::shared_ptr<const ValueMatcher>, kParts> parts;  // null: no entries
  std::array<std::size_t, kParts + 1> bounds{};                   // bounds[0] is 0
  std::size_t end() const { return bounds[kParts]; }
};

struct VaultMatch {
  std::string key;
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool escaped = false;
  bool operator==(const VaultMatch&) const = default;
};

// A lazily built value shared by copies of a vault. Building happens at most once per slot, also
// under concurrent readers (one builds, the others wait); a change gives the vault a fresh slot so
// that copies sharing the old one never see it. After a change that only adds (renew), the build
// is handed the value built before it, to extend rather than start over.
template <class T>
class LazyCache {
 public:
  LazyCache() : slot_(std::make_shared<Slot>()) {}
  LazyCache(const LazyCache&) = default;
  LazyCache& operator=(const LazyCache&) = default;
  // A moved-from cache has no slot: it builds on every use until discarded, so it can never
  // serve a value built for the entries that moved away.
  LazyCache(LazyCache&&) noexcept = default;
  LazyCache& operator=(LazyCache&&) noexcept = default;

  // `build` is called as build() or, when it takes one, build(previous), with the value built
  // before the last renew (null when there is none).
  template <class Build>
  std::shared_ptr<const T> get(Build&& build) const {
    std::shared_ptr<Slot> slot = slot_;
    if (!slot) return std::make_shared<const T>(call_build(build, nullptr));
    std::call_once(slot->once, [&] {
      const std::shared_ptr<const T> previous = slot->take_previous();
      slot->value.emplace(call_build(build, previous.get()));
      slot->ready.store(true, std::memory_order_release);
    });
    const T* value = &*slot->value;
    return std::shared_ptr<const T>(std::move(slot), value);
  }
  bool built() const { return slot_ && slot_->ready.load(std::memory_order_acquire); }
  void discard() { slot_ = std::make_shared<Slot>(); }
  // A fresh slot like discard, which keeps what was built so far for the next build to start
  // from. Only for changes that leave every existing value as the old one was built for.
  void renew() {
    auto fresh = std::make_shared<Slot>();
    if (slot_) fresh->previous = slot_->latest(slot_);
    slot_ = std::move(fresh);
  }

  // For changes made under exclusive access: the built value, copied first when another vault
  // shares it. Nothing when it was never built.
  T* mutable_built() {
    if (!built()) return nullptr;
    if (slot_.use_count() > 1) {
      auto fresh = std::make_shared<Slot>();
      std::call_once(fresh->once, [&] {
        fresh->value.emplace(*slot_->value);
        fresh->ready.store(true, std::memory_order_release);
      });
      slot_ = std::move(fresh);
    }
    return &*slot_->value;
  }

 private:
  struct Slot {
    std::once_flag once;
    std::optional<T> value;
    std::atomic<bool> ready{false};  // value is set and stays as it is
    // What a build may start from; taken by the build, so that it does not outlive it.
    std::mutex previous_mutex;
    std::shared_ptr<const T> previous;

    std::shared_ptr<const T> take_previous() {
      std::lock_guard lock(previous_mutex);
      return std::exchange(previous, nullptr);
    }
    // The value built here, else what this slot's build would have started from. A copy of the
    // vault may be building in this slot meanwhile: then it is the earlier value, or none.
    std::shared_ptr<const T> latest(const std::shared_ptr<Slot>& self) {
      if (ready.load(std::memory_order_acquire)) return std::shared_ptr<const T>(self, &*value);
      std::lock_guard lock(previous_mutex);
      return previous;
    }
  };

  template <class Build>
  static T call_build(Build& build, const T* previous) {
    if constexpr (std::is_invocable_v<Build&, const T*>) {
      return build(previous);
    } else {
      return build();
    }
  }

  std::shared_ptr<Slot> slot_;
};

struct Vault {
  std::vector<Entry> entries;                     // in the order they were made
  std::map<std::string, std::uint32_t> counters;  // last number given out per kind, byte order
  LazyCache<VaultIndex> index;
  LazyCache<LayeredMatcher> matcher;
  LazyCache<forms::FormMatcher> forms;  // the encoded and reversed forms of the values
};

// Whoever removes entries or changes a key or value other than through assign_placeholder calls
// this; changing hits or lastUsed needs no call.
void discard_caches(Vault& vault);

// The key under which the value is now stored, or nothing when it is refused (empty, shorter than
// 6 characters outside custom, holding a placeholder, or its kind's counter is exhausted).
std::optional<std::string> assign_placeholder(Vault& vault, std::string_view value,
                                              std::string_view kind, std::string_view label,
                                              Category category, std::optional<std::string> hint,
                                              std::string_view source, std::uint64_t now);

std::optional<std::string> key_for_value(const Vault& vault, std::string_view value);
// A bare key, a placeholder, or a placeholder with blanks inside its braces.
const Entry* lookup_placeholder(const Vault& vault, std::string_view text);

struct ParsedEntryKey {
  placeholder::ParsedKey parsed;
  std::string key;
};
std::optional<ParsedEntryKey> lookup_parsed(const Vault& vault, std::string_view text);

// The matcher over the entries from `first` on.
ValueMatcher build_value_matcher(const Vault& vault, std::size_t first = 0);

// Yields stored values (raw or escaped) in a text, left to right, never overlapping: at the
// earliest place a value starts, the longest. The vault must stay unchanged while the finder is
// in use.
class ValueFinder {
 public:
  ValueFinder(const Vault& vault, std::string_view text);
  std::optional<VaultMatch> next();

 private:
  // One of the layered matcher's parts and its first match at or after the last search's start.
  struct Part {
    const ValueMatcher* matcher = nullptr;
    bool searched = false;
    std::optional<multisearch::Match> ahead;  // none after a search: nothing more in the text
  };

  const Vault* vault_;
  std::string_view text_;
  std::shared_ptr<const LayeredMatcher> matcher_;  // kept alive even if the vault drops it
  std::array<Part, LayeredMatcher::kParts> parts_;
  std::size_t pos_ = 0;
};
ValueFinder find_vault_values(const Vault& vault, std::string_view text);

// Keys that moved to another number (old key -> new key, bare), as a merge of two vaults leaves
// them.
using KeyRenames = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
// The text with every placeholder of a moved key written under its new key, all at once (a chain
// EMAIL_1 -> EMAIL_3 -> EMAIL_5 moves each placeholder one step); the rest stays byte for byte.
std::string rename_placeholders(std::string_view text, const KeyRenames& renames);

// The vault's compact JSON text; nothing when it could not be written (the caller keeps the old
// file rather than writing an empty vault over it).
std::optional<std::string> serialize_vault(const Vault& vault);
std::string_view category_name(Category category);  // "secret", "pii", "custom"

struct VaultReadResult {
  std::optional<Vault> vault;
  std::string error;  // the reader's text, " at line L column C" included
};
// The whole document: an object, or an array of the entries and counters values.
VaultReadResult deserialize_vault(std::string_view text);

}  // namespace mirq::vault

namespace mirq {

struct VaultSpan {
  std::string key;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const VaultSpan&) const = default;
};

std::vector<vault::VaultMatch> vault_matches_in_text(const vault::Vault& vault,
                                                     std::string_view text);
std::vector<VaultSpan> vault_spans_in_text(const vault::Vault& vault, std::string_view text);

}  // namespace mirq
