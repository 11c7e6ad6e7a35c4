// Multi-pattern substring search (Aho-Corasick) over bytes, linear in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirq::multisearch {

enum class MatchKind {
  Overlapping,      // every occurrence of every pattern, overlapping ones included
  LeftmostLongest,  // non-overlapping; of the occurrences starting earliest, the longest wins
};

struct Options {
  MatchKind kind = MatchKind::LeftmostLongest;
  bool ascii_case_insensitive = false;  // only A-Z / a-z fold
  // Bytes for full transition rows of the first states, which a search visits most; deeper states
  // look up their trie children. The default holds every shallow state of a few thousand
  // patterns; less builds faster and searches deep states slower.
  std::size_t dense_budget_bytes = std::size_t{2} << 20;
};

struct Match {
  std::uint32_t pattern;  // index into the pattern list given to build
  std::size_t start;
  std::size_t end;  // exclusive
};

// The arrays of a built Overlapping searcher, in a form a program can hold as constants (a
// source written at build time): a searcher made from them searches exactly as the one they came
// from.
struct Tables {
  MatchKind kind = MatchKind::Overlapping;
  bool ascii_case_insensitive = false;
  std::uint32_t stride = 0;
  std::uint32_t dense_count = 0;
  std::uint32_t max_len = 0;
  std::span<const std::uint8_t> cls;  // 256 entries
  std::span<const std::uint32_t> dense;
  std::span<const std::uint32_t> first_child;
  std::span<const std::uint8_t> in_class;
  std::span<const std::uint32_t> fail;
  std::span<const std::uint32_t> own;
  std::span<const std::uint32_t> dup_next;
  std::span<const std::uint32_t> out_link;
  std::span<const std::uint32_t> pat_len;
};

class Searcher {
 public:
  // Nothing when there is no pattern, a pattern is empty, or the set is too large.
  static std::optional<Searcher> build(const std::vector<std::string>& patterns, Options opt);
  static std::optional<Searcher> build(const std::vector<std::string_view>& patterns, Options opt);

  // Overlapping searchers: every occurrence, ordered by end offset (then by pattern length,
  // longest first). LeftmostLongest searchers: the non-overlapping matches, left to right.
  std::vector<Match> find_all(std::string_view text) const;
  // Overlapping only: find_all's matches handed to `fn` in its order, without gathering them.
  void for_each_overlapping(std::string_view text,
                            const std::function<void(const Match&)>& fn) const;
  // LeftmostLongest only: the first match beginning at or after `from`.
  std::optional<Match> find_at(std::string_view text, std::size_t from) const;

  Options options() const;
  std::size_t pattern_count() const;

  // Overlapping searchers only: views of this searcher's arrays, valid while it lives.
  std::optional<Tables> tables() const;
  // A searcher over `tables` as they stand, which must outlive it (constant arrays); nothing
  // when they are not those of an Overlapping searcher.
  static std::optional<Searcher> from_tables(const Tables& tables);

  Searcher(Searcher&&) noexcept;
  Searcher& operator=(Searcher&&) noexcept;
  Searcher(const Searcher&);
  Searcher& operator=(const Searcher&);
  ~Searcher();

 private:
  struct Impl;
  explicit Searcher(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;  // immutable once built; copies share it
};

}  // namespace mirq::multisearch
