/*
 * Checks the multi-pattern Searcher against brute-force references that test every pattern at
 * every offset of the text. Each Match is turned into a (pattern, start, end) triple so that whole
 * result vectors can be compared with ==. naive_overlapping and naive_leftmost produce the order
 * each MatchKind is expected to follow. Fixed cases pin down tie-breaking and ASCII case folding.
 * Random, wide, long and table-copied searchers are then held to the same references, and the
 * tests also cover copy and move, find_at resumption, and one searcher shared by several threads.
 */
#include "core/multisearch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace mirq::multisearch {
namespace {

using Triple = std::tuple<std::uint32_t, std::size_t, std::size_t>;

// Projecting to tuples lets EXPECT_EQ compare and print results member by member, including the
// order in which matches were reported.
std::vector<Triple> triples(const std::vector<Match>& ms) {
  std::vector<Triple> out;
  for (const auto& m : ms) out.emplace_back(m.pattern, m.start, m.end);
  return out;
}

// Lower-cases ASCII letters only: 'A'..'Z' move up by 32, and every other byte, including those
// above 0x7f, is returned unchanged.
unsigned char fold(unsigned char b) { return (b >= 'A' && b <= 'Z') ? b + 32 : b; }

bool occurs_at(std::string_view text, std::size_t at, std::string_view pat, bool ci) {
  // A pattern that would run past the end of the text cannot occur at this offset.
  if (at + pat.size() > text.size()) return false;
  for (std::size_t k = 0; k < pat.size(); ++k) {
    auto a = static_cast<unsigned char>(text[at + k]), b = static_cast<unsigned char>(pat[k]);
    // The bytes are compared as unsigned values, so NUL and high bytes are plain values; with ci
    // both sides are folded before comparing.
    if (ci ? fold(a) != fold(b) : a != b) return false;
  }
  return true;
}

// Reference: every occurrence, by end offset, then longer first, then lower pattern index.
std::vector<Triple> naive_overlapping(const std::vector<std::string>& pats, std::string_view text,
                                      bool ci) {
  std::vector<Triple> out;
  // Pattern indices are sorted by length, longest first. stable_sort keeps lower indices first
  // among equal lengths, so {"he","she","his","hers"} becomes 3, 1, 2, 0.
  std::vector<std::uint32_t> by_len(pats.size());
  for (std::uint32_t i = 0; i < pats.size(); ++i) by_len[i] = i;
  std::stable_sort(by_len.begin(), by_len.end(),
                   [&](auto a, auto b) { return pats[a].size() > pats[b].size(); });
  // Ends start at 1 because every pattern is nonempty. For each end the patterns are tried in
  // by_len order, so the output is sorted by end, then longer first, then lower index.
  for (std::size_t end = 1; end <= text.size(); ++end) {
    for (auto pid : by_len) {
      const auto& p = pats[pid];
      // The check p.size() <= end keeps end - p.size() from wrapping below zero.
      if (p.size() <= end && occurs_at(text, end - p.size(), p, ci)) {
        out.emplace_back(pid, end - p.size(), end);
      }
    }
  }
  return out;
}

// Reference: the longest (then lowest-index) pattern at the earliest start at or after `from`.
std::optional<Triple> naive_leftmost_at(const std::vector<std::string>& pats, std::string_view text,
                                        std::size_t from, bool ci) {
  // Starts are tried in order, and the first start with any match returns, so an earlier start
  // beats a longer match that begins later.
  for (std::size_t at = from; at < text.size(); ++at) {
    std::optional<Triple> best;
    for (std::uint32_t pid = 0; pid < pats.size(); ++pid) {
      const auto& p = pats[pid];
      // std::get<2>(*best) - at is the current best's length. The strict > keeps the lowest index
      // among equal lengths, for example among duplicates that only differ in case.
      if (occurs_at(text, at, p, ci) && (!best || p.size() > std::get<2>(*best) - at)) {
        best = Triple{pid, at, at + p.size()};
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

// Leftmost matches never overlap. With {"aa"} on "aaaaa" the matches are [0,2) and [2,4), and the
// last byte stays unmatched.
std::vector<Triple> naive_leftmost(const std::vector<std::string>& pats, std::string_view text,
                                   bool ci) {
  std::vector<Triple> out;
  std::size_t at = 0;
  while (auto m = naive_leftmost_at(pats, text, at, ci)) {
    out.push_back(*m);
    // Each search resumes at the previous end. Patterns are nonempty, so the end is always past
    // the start and the loop always advances.
    at = std::get<2>(*m);
  }
  return out;
}

// If build fails, EXPECT_TRUE marks the test failed and value() then throws
// std::bad_optional_access, which ends it. The dense budget defaults to the library's own default;
// passing 0 is how the tests force sparse states.
Searcher make(const std::vector<std::string>& pats, MatchKind kind, bool ci,
              std::size_t dense_budget = Options{}.dense_budget_bytes) {
  auto s = Searcher::build(pats, Options{kind, ci, dense_budget});
  EXPECT_TRUE(s.has_value());
  return std::move(s.value());
}

// A set is refused when it is empty or when any one of its patterns is empty, through both the
// string and the string_view overloads.
TEST(Multisearch, BuildRefusesEmptySets) {
  const Options opt{};
  EXPECT_FALSE(Searcher::build(std::vector<std::string>{}, opt));
  EXPECT_FALSE(Searcher::build(std::vector<std::string>{"abc", ""}, opt));
  EXPECT_FALSE(Searcher::build(std::vector<std::string_view>{}, opt));
  EXPECT_FALSE(Searcher::build(std::vector<std::string_view>{""}, opt));
  // A single pattern of 33 << 20 bytes is refused as well.
  EXPECT_FALSE(
      Searcher::build(std::vector<std::string>{std::string(std::size_t{33} << 20, 'a')}, opt));
  // The second member of Options is ascii_case_insensitive, as the options() read-back below
  // confirms.
  auto s = Searcher::build(std::vector<std::string_view>{"x", "yz"},
                           Options{MatchKind::Overlapping, true});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pattern_count(), 2u);
  EXPECT_EQ(s->options().kind, MatchKind::Overlapping);
  EXPECT_TRUE(s->options().ascii_case_insensitive);
}

// name labels the case in traces. want lists the expected triples in the order find_all returns
// them.
struct Fixture {
  const char* name;
  MatchKind kind;
  bool ci;
  std::vector<std::string> pats;
  std::string text;
  std::vector<Triple> want;
};

TEST(Multisearch, Fixtures) {
  using enum MatchKind;
  // clang-format off
  const std::vector<Fixture> cases = {
      {"prefix values: the longer wins once", LeftmostLongest, false, {"secret", "secret-long"},
       "x secret-long y secret", {{1, 2, 13}, {0, 16, 22}}},
      {"earlier start beats a longer later one", LeftmostLongest, false, {"abcde", "bc", "cd"},
       "xabcdx", {{1, 2, 4}}},
      {"a longer candidate that fails falls back", LeftmostLongest, false, {"abcd", "bc"},
       "abcxabcd", {{1, 1, 3}, {0, 4, 8}}},
      {"non-overlapping, resumes after the end", LeftmostLongest, false, {"aa"}, "aaaaa",
       {{0, 0, 2}, {0, 2, 4}}},
      {"duplicates report the lowest index", LeftmostLongest, true, {"Key", "KEY", "ke"}, "kEy",
       {{0, 0, 3}}},
      {"case folds ASCII only", LeftmostLongest, true, {"\xc3\xbc" "ber"}, "\xc3\x9c" "BER \xc3\xbc" "BER",
       {{0, 6, 11}}},
      {"exact mode keeps case", LeftmostLongest, false, {"Token"}, "token TOKEN Token",
       {{0, 12, 17}}},
      {"overlapping: by end, longer first", Overlapping, true, {"he", "she", "his", "hers"},
       "USHERS", {{1, 1, 4}, {0, 2, 4}, {3, 2, 6}}},
      {"overlapping: self-overlaps and duplicates", Overlapping, true, {"aa", "AA", "a"}, "aaa",
       {{2, 0, 1}, {0, 0, 2}, {1, 0, 2}, {2, 1, 2}, {0, 1, 3}, {1, 1, 3}, {2, 2, 3}}},
      {"NUL and high bytes are plain bytes", Overlapping, false,
       {std::string("\0\xff", 2), std::string("\xff\0", 2)}, std::string("\0\xff\0\xff", 4),
       {{0, 0, 2}, {1, 1, 3}, {0, 2, 4}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // All fixtures share one EXPECT, so the trace names the failing case.
    SCOPED_TRACE(c.name);
    // Worked case: with ci, "USHERS" holds "she" at [1,4) and "he" at [2,4), both ending at 4,
    // with the longer "she" listed first. "hers" follows at [2,6), and "his" never occurs.
    EXPECT_EQ(triples(make(c.pats, c.kind, c.ci).find_all(c.text)), c.want);
  }
}

TEST(Multisearch, FindAtResumesAndBounds) {
  auto s = make({"ab", "abab", "b"}, MatchKind::LeftmostLongest, false);
  const std::string text = "ababab";
  // Both "ab" and "abab" start at 0. The longer "abab" (index 1) wins and ends at 4.
  auto m = s.find_at(text, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(Triple(m->pattern, m->start, m->end), Triple(1, 0, 4));
  // Resuming one byte later, as after a rejected match, finds the match beginning there.
  m = s.find_at(text, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(Triple(m->pattern, m->start, m->end), Triple(2, 1, 2));
  // A start equal to the text size, or any start beyond it, yields no match rather than an error.
  EXPECT_FALSE(s.find_at(text, 6));
  EXPECT_FALSE(s.find_at(text, 100));
  // The test expects find_at to report nothing on an Overlapping searcher, even though "ab" occurs
  // at 0.
  EXPECT_FALSE(make({"ab"}, MatchKind::Overlapping, false).find_at(text, 0));
}

TEST(Multisearch, CopiesShareAndMovedFromIsEmpty) {
  auto s = make({"ab"}, MatchKind::LeftmostLongest, false);
  // Both the copy and the move target must still find the match; the moved-from s must act as an
  // empty searcher.
  Searcher copy = s;
  Searcher moved = std::move(s);
  EXPECT_EQ(copy.find_all("xab").size(), 1u);
  EXPECT_EQ(moved.find_all("xab").size(), 1u);
  EXPECT_TRUE(s.find_all("xab").empty());  // a moved-from searcher finds nothing
  EXPECT_FALSE(s.find_at("xab", 0));
  EXPECT_EQ(s.pattern_count(), 0u);
}

// Parameters for one family of random sets. The same seeded rng drives every case in turn.
struct RandomCase {
  const char* name;
  std::string alphabet;
  int max_pattern_len;
  int pattern_count;
  int text_len;
  bool prefix_chains;  // patterns taken as prefixes of a few long strings
};

std::string random_string(std::mt19937& rng, const std::string& alphabet, int len) {
  // The range is inclusive, so alphabet must be nonempty, or size() - 1 would wrap.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (int i = 0; i < len; ++i) s += alphabet[pick(rng)];
  return s;
}

std::vector<std::string> random_patterns(std::mt19937& rng, const RandomCase& rc) {
  std::uniform_int_distribution<int> len(1, rc.max_pattern_len);
  std::vector<std::string> pats;
  std::vector<std::string> stems;
  // Three stems of full length. With prefix_chains, the even-indexed patterns are prefixes of
  // these stems, so the sets hold patterns that are prefixes of one another, where a shorter match
  // must give way to a longer one.
  for (int i = 0; i < 3; ++i) stems.push_back(random_string(rng, rc.alphabet, rc.max_pattern_len));
  for (int i = 0; i < rc.pattern_count; ++i) {
    if (rc.prefix_chains && i % 2 == 0) {
      // len(rng) is at most max_pattern_len, which is the stem length, so substr never runs short.
      pats.push_back(stems[i % 3].substr(0, len(rng)));
    } else {
      pats.push_back(random_string(rng, rc.alphabet, len(rng)));
    }
  }
  return pats;
}

// Both modes and both case options against the references, on random and adversarial sets; also
// with no room for dense rows beyond the root's, so that every other state is a sparse one.
TEST(Multisearch, MatchesNaiveReference) {
  // The explicit length keeps the embedded NUL, which would otherwise end the literal.
  const std::string binary = std::string("\0\x01\x7f\x80\xff", 5) + "aA";
  const std::vector<RandomCase> cases = {
      {"two letters", "ab", 5, 6, 60, false},
      {"three letters, prefix chains", "abc", 7, 10, 80, true},
      {"case variants", "aAbBc", 5, 8, 80, true},
      {"one letter, runs", "aA", 9, 5, 40, true},
      {"binary bytes with NUL", binary, 4, 8, 80, false},
      {"wide alphabet", "abcdefghijKLMNOP0123-_", 4, 40, 200, false},
  };
  // A fixed seed makes every round reproducible; the round number in the trace identifies the one
  // that failed.
  std::mt19937 rng(12345);
  for (const auto& rc : cases) {
    for (int round = 0; round < 150; ++round) {
      const auto pats = random_patterns(rng, rc);
      // Texts built partly from the patterns, so that matches are dense.
      std::string text;
      // pats is never empty because every case asks for at least one pattern.
      std::uniform_int_distribution<std::size_t> pick(0, pats.size() - 1);
      while (static_cast<int>(text.size()) < rc.text_len) {
        text += (rng() % 2) ? pats[pick(rng)] : random_string(rng, rc.alphabet, 3);
      }
      // Three configurations per round: exact and folded with the default budget, and exact with
      // no dense budget.
      for (const auto& [ci, budget] :
           {std::pair{false, Options{}.dense_budget_bytes},
            std::pair{true, Options{}.dense_budget_bytes}, std::pair{false, std::size_t{0}}}) {
        SCOPED_TRACE(std::string(rc.name) + (ci ? " ci" : " exact") + (budget ? "" : " sparse") +
                     " round " + std::to_string(round));
        auto over = make(pats, MatchKind::Overlapping, ci, budget);
        ASSERT_EQ(triples(over.find_all(text)), naive_overlapping(pats, text, ci));
        auto left = make(pats, MatchKind::LeftmostLongest, ci, budget);
        ASSERT_EQ(triples(left.find_all(text)), naive_leftmost(pats, text, ci));
        // from runs up to and including text.size(), so the empty tail is checked too.
        for (std::size_t from = 0; from <= text.size(); ++from) {
          auto got = left.find_at(text, from);
          auto want = naive_leftmost_at(pats, text, from, ci);
          ASSERT_EQ(got.has_value(), want.has_value()) << "from " << from;
          if (got) {
            ASSERT_EQ(Triple(got->pattern, got->start, got->end), *want) << "from " << from;
          }
        }
      }
    }
  }
}

// A pattern holding every byte value makes each state's row wide, so a large set overflows the
// dense rows and deep states are reached through their sparse children and failure links.
TEST(Multisearch, LargeSetWithSparseStatesMatchesReference) {
  // 3000 patterns of 8 to 47 bytes over "abAB", plus the 256-byte pattern at index 0.
  std::mt19937 rng(777);
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  std::vector<std::string> pats{all_bytes};
  for (int i = 0; i < 3000; ++i) {
    pats.push_back(random_string(rng, "abAB", 8 + static_cast<int>(rng() % 40)));
  }
  std::string text;
  while (text.size() < 20000) {
    // The index 1 + rng() % 3000 skips pats[0], so the text only embeds the random patterns.
    text += (rng() % 3 == 0) ? pats[1 + rng() % 3000] : random_string(rng, "abAB", 5);
  }
  for (bool ci : {false, true}) {
    SCOPED_TRACE(ci ? "ci" : "exact");
    EXPECT_EQ(triples(make(pats, MatchKind::Overlapping, ci).find_all(text)),
              naive_overlapping(pats, text, ci));
    EXPECT_EQ(triples(make(pats, MatchKind::LeftmostLongest, ci).find_all(text)),
              naive_leftmost(pats, text, ci));
  }
}

// Texts longer than one block of the leftmost search, with matches that straddle block ends and
// patterns long enough that a block's look-ahead matters.
TEST(Multisearch, LeftmostAcrossBlocksMatchesReference) {
  // Each set pairs a short pattern with a long one that shares its prefix (70001 or 301 bytes), so
  // the search must read far ahead before it can settle on the leftmost-longest match.
  std::mt19937 rng(2027);
  const std::vector<std::vector<std::string>> sets = {
      {"a", std::string(70000, 'a') + "b", "ab"},
      {"x", "xy", std::string(300, 'x') + "z", "yx"},
      {"abc", "bcd", "cdab", "d"},
  };
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const auto& pats = sets[k];
    std::string text;
    while (text.size() < 200000) {
      text += rng() % 50 == 0 ? pats[rng() % pats.size()] : random_string(rng, "abcdxyz", 1);
      // Occasional runs of up to 400 copies of the first pattern's first byte produce long
      // stretches where many candidates are open at once.
      if (rng() % 7000 == 0) text += std::string(1 + rng() % 400, pats[0][0]);
    }
    // pats[1] of set 0 is 70001 bytes long, so the inserted copy runs from 65530 to past offset
    // 135000.
    if (k == 0) text.insert(65530, pats[1]);  // one long match across the first block end
    SCOPED_TRACE(k);
    EXPECT_EQ(triples(make(pats, MatchKind::LeftmostLongest, false).find_all(text)),
              naive_leftmost(pats, text, false));
  }
}

// Texts long enough to be walked in lanes, with matches across the lanes' ends, and a set wide
// enough that some states are sparse.
TEST(Multisearch, OverlappingAcrossLanesMatchesReference) {
  std::mt19937 rng(4242);
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  std::vector<std::string> wide{all_bytes};
  for (int i = 0; i < 200; ++i) {
    wide.push_back(random_string(rng, "abAB", 3 + static_cast<int>(rng() % 30)));
  }
  const std::vector<std::vector<std::string>> sets = {
      {"a", "ab", "b", std::string(300, 'a') + "b"},
      {"abc", "bcd", "cdab", "d", "dd"},
      wide,
  };
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const auto& pats = sets[k];
    std::string text;
    while (text.size() < 160000) {
      // 1 + rng() % (size - 1) never picks pats[0]; that pattern is placed deliberately below.
      text +=
          rng() % 20 == 0 ? pats[1 + rng() % (pats.size() - 1)] : random_string(rng, "abcdAB", 1);
    }
    // Matches ending on, just before and just after each lane's end.
    const std::size_t part = text.size() / 4;
    for (std::size_t lane = 1; lane < 4; ++lane) {
      for (std::size_t at : {lane * part - pats[0].size(), lane * part - 1, lane * part}) {
        // The replaced length equals the pattern's length, so the text keeps its size and part
        // stays valid for the later lanes.
        text.replace(at, pats[0].size(), pats[0]);
      }
    }
    for (bool ci : {false, true}) {
      SCOPED_TRACE(testing::Message() << k << (ci ? " ci" : " exact"));
      const auto searcher = make(pats, MatchKind::Overlapping, ci);
      EXPECT_EQ(triples(searcher.find_all(text)), naive_overlapping(pats, text, ci));
      // Handed out one by one, they come in the same order.
      std::vector<Match> streamed;
      // Matches are streamed through the callback one at a time and must arrive in the same order
      // as find_all's vector.
      searcher.for_each_overlapping(text, [&](const Match& m) { streamed.push_back(m); });
      EXPECT_EQ(triples(streamed), naive_overlapping(pats, text, ci));
    }
  }
}

// A searcher made from another's tables (copied, as a generated source holds them) finds the
// same, in the dense rows and through sparse states, walked whole and in lanes.
TEST(Multisearch, SearcherFromTablesFindsTheSame) {
  std::mt19937 rng(31);
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  std::vector<std::string> wide{all_bytes};
  for (int i = 0; i < 3000; ++i) {
    wide.push_back(random_string(rng, "abAB", 3 + static_cast<int>(rng() % 40)));
  }
  const std::vector<std::vector<std::string>> sets = {{"he", "she", "his", "hers", "HE"}, wide};
  for (const auto& pats : sets) {
    for (bool ci : {false, true}) {
      const Searcher built = make(pats, MatchKind::Overlapping, ci);
      // tables() returns an optional; the last line of this test shows that a LeftmostLongest
      // searcher yields none.
      const std::optional<Tables> t = built.tables();
      ASSERT_TRUE(t);
      // Tables holds views (dense is assigned a std::span below), so the data is first copied into
      // vectors owned by c. c lives to the end of the loop body, longer than copied and made.
      struct Copy {
        std::vector<std::uint8_t> cls, in_class;
        std::vector<std::uint32_t> dense, first_child, fail, own, dup_next, out_link, pat_len;
      } c{{t->cls.begin(), t->cls.end()},           {t->in_class.begin(), t->in_class.end()},
          {t->dense.begin(), t->dense.end()},       {t->first_child.begin(), t->first_child.end()},
          {t->fail.begin(), t->fail.end()},         {t->own.begin(), t->own.end()},
          {t->dup_next.begin(), t->dup_next.end()}, {t->out_link.begin(), t->out_link.end()},
          {t->pat_len.begin(), t->pat_len.end()}};
      // The initializers follow Tables' member order, not Copy's: in_class comes after first_child
      // here.
      Tables copied{t->kind,    t->ascii_case_insensitive,
                    t->stride,  t->dense_count,
                    t->max_len, c.cls,
                    c.dense,    c.first_child,
                    c.in_class, c.fail,
                    c.own,      c.dup_next,
                    c.out_link, c.pat_len};
      const std::optional<Searcher> made = Searcher::from_tables(copied);
      ASSERT_TRUE(made);
      EXPECT_EQ(made->pattern_count(), pats.size());
      EXPECT_EQ(made->options().ascii_case_insensitive, ci);
      // Long texts are walked in lanes; the wide set keeps to one (its reference is slow).
      const std::vector<std::size_t> sizes = pats.size() < 10
                                                 ? std::vector<std::size_t>{3000, 100000}
                                                 : std::vector<std::size_t>{20000};
      for (std::size_t size : sizes) {
        std::string text;
        while (text.size() < size) {
          text += rng() % 3 == 0 ? pats[rng() % pats.size()] : random_string(rng, "abehrsAB", 3);
        }
        EXPECT_EQ(triples(made->find_all(text)), naive_overlapping(pats, text, ci));
      }
      // Tables whose shapes do not fit together are refused.
      copied.dense = std::span(c.dense).first(c.dense.size() - 1);
      EXPECT_FALSE(Searcher::from_tables(copied));
    }
  }
  EXPECT_FALSE(make({"a"}, MatchKind::LeftmostLongest, false).tables());
}

// Four threads run find_all at the same time on one const searcher and must all reproduce the
// single-threaded result.
TEST(Multisearch, SharedAcrossThreads) {
  std::mt19937 rng(99);
  std::vector<std::string> pats;
  for (int i = 0; i < 200; ++i) pats.push_back(random_string(rng, "abc", 1 + rng() % 6));
  const std::string text = random_string(rng, "abc", 5000);
  const auto s = make(pats, MatchKind::LeftmostLongest, true);
  const auto want = triples(s.find_all(text));
  std::vector<std::thread> threads;
  // The flags are ints, not a vector<bool>, whose packed bits would make the threads' writes to
  // neighbouring elements race.
  std::vector<int> same(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { same[t] = triples(s.find_all(text)) == want; });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace mirq::multisearch
