// Compiled byte patterns over RE2 in the rule tables' dialect: `\s` means Unicode White_Space,
// and every `\b` is checked as a Unicode word boundary on each match (the engine's own `\b` is
// ASCII only). Compiled patterns are shared between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace mirq::regex {

struct State;

class Regex {
 public:
  struct Match {
    // Offsets into the haystack; a group that did not take part is nullopt.
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  };
  // Successive non-overlapping matches over `haystack`, which is its own text: its first and
  // last byte are the start and end for `^`, `$` and `\b`. Stops when `fn` returns false.
  void for_each_match(std::string_view haystack, const std::function<bool(const Match&)>& fn) const;
  // The matches of for_each_match, found from `anchors` (ascending offsets into the haystack)
  // alone. The caller vouches that every match of the pattern, wherever it starts, starts at
  // most `reach` bytes before some anchor at or after its start; then only the bytes near the
  // anchors are read. With `whole_only` only group 0 is given (the engine then skips the costly
  // work of placing the groups).
  void for_each_match_near(std::string_view haystack, const std::vector<std::size_t>& anchors,
                           std::size_t reach, bool whole_only,
                           const std::function<bool(const Match&)>& fn) const;
  // The matches of for_each_match, found by trying `anchors` (ascending offsets into the
  // haystack) alone as starts. The caller vouches that every match of the pattern starts at
  // one of them; then the engine reads only from the anchors to where their matches end.
  void for_each_match_at(std::string_view haystack, const std::vector<std::size_t>& anchors,
                         const std::function<bool(const Match&)>& fn) const;
  // The first match starting at or after `from`; the haystack is still the whole `text`.
  std::optional<Match> find_from(std::string_view text, std::size_t from) const;
  // The match that starts at `text`'s first byte, if there is one acceptable there.
  std::optional<Match> find_at_start(std::string_view text) const;
  int group_count() const;

  Regex() = default;  // matches nothing

 private:
  explicit Regex(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend std::optional<Regex> try_compile(std::string_view pattern);
  friend Regex compile(std::string_view pattern);
  friend Regex compile_counted(std::string_view pattern);
  std::shared_ptr<State> state_;
};

// Nothing when the pattern does not compile.
std::optional<Regex> try_compile(std::string_view pattern);
// As compile, for a pattern whose counted runs of a negated class are each followed by a byte
// the class leaves out (`[^:@]{1,256}@`): such runs are matched unbounded and their lengths
// checked after the match, so the program stays small. The caller vouches that the rest of the
// pattern can match in one way only at any start; otherwise the matches could differ.
Regex compile_counted(std::string_view pattern);
// Built-in patterns only: compiled once, on first use, by whichever thread needs it first;
// copies share the result. A pattern that then fails to compile ends the process with
// "valid rule regex".
Regex compile(std::string_view pattern);

}  // namespace mirq::regex
