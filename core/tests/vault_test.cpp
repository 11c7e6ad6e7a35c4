/*
 * Tests the placeholder vault. assign_placeholder numbers values per kind and stores them as
 * entries; lookups map keys to values and back; a layered value matcher finds stored values, raw
 * or JSON-escaped, in text; and serialize_vault and deserialize_vault convert a vault to and from
 * JSON with positioned error messages. Lookups and matching read caches kept beside the entries,
 * so tests that edit entries directly call discard_caches before reading again. Cache tests check
 * that copies and moved-from vaults do not see each other's additions, also under concurrent
 * readers. rebuilt_matches, one matcher built over every entry, is the reference that the layered
 * matcher is compared against.
 */
#include "core/vault.hpp"
#include "core/vault_internal.hpp"

#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json_text/json_write.hpp"

namespace mirq::vault {

// Gives gtest a readable form of a VaultMatch in failure messages; it sits in the vault namespace
// so argument-dependent lookup finds it.
void PrintTo(const VaultMatch& m, std::ostream* os) {
  *os << "{" << m.key << ", " << m.start << ", " << m.end << (m.escaped ? ", escaped}" : "}");
}

namespace {

using Matches = std::vector<VaultMatch>;

// The label is derived from the kind and the source is fixed; now defaults to 100, which later
// assertions read back as created.
std::optional<std::string> add(Vault& v, std::string_view value, std::string_view kind = "API_KEY",
                               Category category = Category::secret, std::uint64_t now = 100,
                               std::optional<std::string> hint = std::nullopt) {
  return assign_placeholder(v, value, kind, "label of " + std::string(kind), category,
                            std::move(hint), "prompt", now);
}

TEST(Assign, NumbersPerKindAndReuseOnRepeat) {
  Vault v;
  // Counters are per kind: EMAIL reaches 2 while API_KEY starts again at 1.
  EXPECT_EQ(add(v, "alice@example.com", "EMAIL"), "EMAIL_1");
  EXPECT_EQ(add(v, "bob@example.com", "EMAIL"), "EMAIL_2");
  EXPECT_EQ(add(v, "sk-live-123456", "API_KEY"), "API_KEY_1");
  // A repeated value keeps its first key and entry. Only hits and lastUsed change, and the new
  // category and hint are ignored, so the hint stays empty.
  EXPECT_EQ(add(v, "alice@example.com", "EMAIL", Category::pii, 500, "ignored"), "EMAIL_1");
  const Entry& e = v.entries[0];
  EXPECT_EQ(e.hits, 2u);
  EXPECT_EQ(e.lastUsed, 500u);
  EXPECT_EQ(e.created, 100u);
  EXPECT_EQ(e.hint, std::nullopt);
  // counters holds the last number given per kind, which is why EMAIL is 2 while three entries
  // exist in all.
  EXPECT_EQ(v.counters, (std::map<std::string, std::uint32_t>{{"API_KEY", 1}, {"EMAIL", 2}}));
  EXPECT_EQ(v.entries.size(), 3u);
}

TEST(Assign, FirstKindStaysForGood) {
  Vault v;
  ASSERT_EQ(
      assign_placeholder(v, "tok-abcdef", "TOKEN", "Token", Category::secret, "h1", "src1", 1),
      "TOKEN_1");
  // The same value under another kind, category, hint and source still returns TOKEN_1; the entry
  // keeps every first field and only lastUsed and hits move to 2.
  EXPECT_EQ(
      assign_placeholder(v, "tok-abcdef", "API_KEY", "API key", Category::pii, "h2", "src2", 2),
      "TOKEN_1");
  EXPECT_EQ(v.entries[0], (Entry{"TOKEN_1", "tok-abcdef", "TOKEN", "Token", Category::secret, "h1",
                                 "src1", 1, 2, 2}));
  // The second call reserved no number for the kind it did not use.
  EXPECT_FALSE(v.counters.contains("API_KEY"));
}

TEST(Assign, RefusalsChangeNothing) {
  struct Case {
    std::string_view value;
    Category category;
    bool stored;
  };
  // Empty values are refused in every category. Secret and pii need six characters, while custom
  // accepted two. Length counts characters, not bytes, as the two non-ASCII cases show. A value
  // holding a key in placeholder form is refused, even spaced, while brace text that is no key
  // form is kept.
  for (auto c : {
           Case{"", Category::secret, false},
           Case{"", Category::custom, false},
           Case{"12345", Category::secret, false},
           Case{"12345", Category::pii, false},
           Case{"12345", Category::custom, true},
           Case{"ab", Category::custom, true},
           Case{"123456", Category::secret, true},
           // Six two-byte letters pass; five four-byte characters (20 bytes) do not.
           Case{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", Category::secret, true},
           Case{"\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91",
                Category::secret, false},
           Case{"token {{API_KEY_1}} here", Category::secret, false},
           Case{"{{ EMAIL_2 }}", Category::custom, false},
           Case{"{{not a placeholder}}", Category::secret, true},
           Case{"value{{", Category::secret, true},
       }) {
    Vault v;
    auto key = add(v, c.value, "API_KEY", c.category, 7, "hint");
    EXPECT_EQ(key.has_value(), c.stored) << c.value;
    // A refusal leaves entries and counters as they were, so no number is used up.
    EXPECT_EQ(v.entries.size(), c.stored ? 1u : 0u) << c.value;
    EXPECT_EQ(v.counters.size(), c.stored ? 1u : 0u) << c.value;
  }
}

TEST(Assign, InvalidKindBecomesSecret) {
  Vault v;
  // Presetting SECRET to 4 shows the fallback kind shares and advances the existing SECRET
  // counter.
  v.counters["SECRET"] = 4;
  // Lower case, empty, a leading underscore, a trailing underscore and a leading digit each make
  // the kind fall back to SECRET.
  for (std::string_view kind : {"api_key", "", "_X", "KEY_", "9KEY"}) {
    auto key = add(v, "value-for-" + std::string(kind) + "-kind", kind);
    ASSERT_TRUE(key) << kind;
    EXPECT_EQ(key->substr(0, 7), "SECRET_") << kind;
    EXPECT_EQ(v.entries.back().kind, "SECRET");
  }
  // Five fallbacks numbered from 4 give SECRET_5 through SECRET_9, leaving the counter at 9.
  EXPECT_EQ(v.entries.front().key, "SECRET_5");
  EXPECT_EQ(v.counters.at("SECRET"), 9u);
}

TEST(Assign, CountersOutliveRemovedEntries) {
  Vault v;
  add(v, "first-secret", "TOKEN");
  add(v, "second-secret", "TOKEN");
  ASSERT_EQ(key_for_value(v, "first-secret"), "TOKEN_1");
  // Entries are cleared directly, so the caches must be discarded before the lookup can see the
  // change.
  v.entries.clear();
  discard_caches(v);
  EXPECT_EQ(key_for_value(v, "first-secret"), std::nullopt);
  // The counter is still at 2, so the re-added value gets TOKEN_3 instead of its old TOKEN_1.
  EXPECT_EQ(add(v, "first-secret", "TOKEN"), "TOKEN_3");
}

TEST(Assign, ExhaustedCounterRefusesInsteadOfWrapping) {
  Vault v;
  // One below the uint32 maximum, so exactly one more number fits.
  v.counters["TOKEN"] = 4294967294u;
  EXPECT_EQ(add(v, "last-one-left", "TOKEN"), "TOKEN_4294967295");
  // Past the maximum the assignment is refused rather than wrapping, and neither entries nor the
  // counter change.
  EXPECT_EQ(add(v, "one-too-many", "TOKEN"), std::nullopt);
  EXPECT_EQ(v.entries.size(), 1u);
  EXPECT_EQ(v.counters.at("TOKEN"), 4294967295u);
  // A stored value still gets its key; other kinds are unaffected.
  EXPECT_EQ(add(v, "last-one-left", "TOKEN"), "TOKEN_4294967295");
  EXPECT_EQ(add(v, "one-too-many", "OTHER"), "OTHER_1");
}

TEST(Lookup, PlaceholderForms) {
  Vault v;
  add(v, "alice@example.com", "EMAIL");
  add(v, "sk-live-123456", "API_KEY");
  // Accepted forms: a bare key with spaces around it, and double braces with spaces inside and
  // extra balanced brace pairs.
  for (std::string_view text : {"API_KEY_1", "{{API_KEY_1}}", "{{ API_KEY_1 }}", "{{  API_KEY_1}}",
                                "{{{{API_KEY_1}}}}", "  API_KEY_1 "}) {
    const Entry* e = lookup_placeholder(v, text);
    ASSERT_NE(e, nullptr) << text;
    EXPECT_EQ(e->value, "sk-live-123456") << text;
  }
  // Rejected: a space outside the braces, an unknown number, single braces, lower case, a tab
  // inside and empty text.
  for (std::string_view text : {" {{API_KEY_1}}", "{{API_KEY_1}} ", "API_KEY_2", "{API_KEY_1}",
                                "api_key_1", "{{\tAPI_KEY_1}}", ""}) {
    EXPECT_EQ(lookup_placeholder(v, text), nullptr) << text;
  }
  // lookup_parsed also returns the key split into kind and number.
  auto parsed = lookup_parsed(v, "{{ EMAIL_1 }}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->parsed, (placeholder::ParsedKey{"EMAIL", 1}));
  EXPECT_EQ(parsed->key, "EMAIL_1");
  EXPECT_EQ(lookup_parsed(v, "EMAIL_9"), std::nullopt);
  EXPECT_EQ(key_for_value(v, "alice@example.com"), "EMAIL_1");
  // key_for_value needs the whole value; a prefix finds nothing.
  EXPECT_EQ(key_for_value(v, "alice@example.co"), std::nullopt);
}

// A loaded key that is not of kind_number form is still found by its exact text, but lookup_parsed
// needs a key that parses and gives nothing.
TEST(Lookup, LoadedKeyThatDoesNotParse) {
  Vault v;
  v.entries.push_back(Entry{"bad key", "some-value", "X", "L", Category::secret, {}, "s", 1, 1, 1});
  EXPECT_NE(lookup_placeholder(v, "bad key"), nullptr);
  EXPECT_EQ(lookup_parsed(v, "bad key"), std::nullopt);
}

// When entries share a value or a key, the index keeps the later position: same-value maps to
// entry 2 and A_1 to entry 1.
TEST(Index, LaterEntryWinsForSharedValueOrKey) {
  Vault v;
  v.entries.push_back(Entry{"A_1", "same-value", "A", "", Category::secret, {}, "", 0, 0, 1});
  v.entries.push_back(Entry{"A_1", "other-value", "A", "", Category::secret, {}, "", 0, 0, 1});
  v.entries.push_back(Entry{"A_2", "same-value", "A", "", Category::secret, {}, "", 0, 0, 1});
  const VaultIndex index = build_index(v);
  EXPECT_EQ(index.by_value.at("same-value"), 2u);
  EXPECT_EQ(index.by_key.at("A_1"), 1u);
}

// What one matcher built over all the entries finds, each search from the last match's end.
Matches rebuilt_matches(const Vault& v, std::string_view text) {
  // With no entries the matcher has no search, and the result is empty.
  const ValueMatcher m = build_value_matcher(v);
  Matches out;
  if (!m.search) return out;
  std::size_t at = 0;
  // Each search starts at the previous match's end, so the reference matches never overlap.
  while (auto found = m.search->find_at(text, at)) {
    const MatcherPattern& p = m.patterns[found->pattern];
    // found->pattern indexes patterns, whose entry points back into entries; escaped tells which
    // form matched.
    out.push_back({v.entries[p.entry].key, found->start, found->end, p.escaped});
    at = found->end;
  }
  return out;
}

TEST(Caches, CopiesNeverSeeEachOthersChanges) {
  Vault a;
  add(a, "shared-secret", "TOKEN");
  ASSERT_EQ(vault_matches_in_text(a, "x shared-secret").size(), 1u);  // both caches built
  // b is copied after a's caches exist, so the copy starts from caches a built.
  Vault b = a;
  // Growing a must not add its value to b's key lookup or to b's matcher.
  EXPECT_EQ(add(a, "only-in-a-secret", "TOKEN"), "TOKEN_2");
  EXPECT_EQ(key_for_value(b, "only-in-a-secret"), std::nullopt);
  EXPECT_TRUE(vault_matches_in_text(b, "only-in-a-secret").empty());
  EXPECT_EQ(key_for_value(a, "only-in-a-secret"), "TOKEN_2");
  EXPECT_EQ(vault_matches_in_text(a, "only-in-a-secret").size(), 1u);

  // Copied before any cache exists: a change to the copy must not leak into the original.
  Vault c;
  add(c, "c-secret-one", "TOKEN");
  discard_caches(c);
  Vault d = c;
  add(d, "d-secret-two", "TOKEN");
  EXPECT_EQ(key_for_value(c, "d-secret-two"), std::nullopt);
  EXPECT_TRUE(vault_matches_in_text(c, "d-secret-two").empty());
  EXPECT_EQ(key_for_value(d, "d-secret-two"), "TOKEN_2");
}

TEST(Caches, MovedFromVaultDoesNotKeepStaleCaches) {
  Vault a;
  add(a, "moved-secret-1", "TOKEN");
  ASSERT_EQ(vault_matches_in_text(a, "moved-secret-1").size(), 1u);
  // After the move, a's entries are cleared so its state is known; its lookups and matcher must
  // then find nothing of the moved entries.
  Vault b = std::move(a);
  a.entries.clear();
  EXPECT_EQ(key_for_value(a, "moved-secret-1"), std::nullopt);
  EXPECT_TRUE(vault_matches_in_text(a, "moved-secret-1").empty());
  EXPECT_EQ(key_for_value(b, "moved-secret-1"), "TOKEN_1");
  // The moved-from vault still takes new assignments and finds them.
  EXPECT_EQ(add(a, "after-move-secret", "OTHER"), "OTHER_1");
  EXPECT_EQ(key_for_value(a, "after-move-secret"), "OTHER_1");
}

TEST(Caches, ConcurrentReadersBuildOnce) {
  Vault v;
  // 200 entries, then the caches are dropped so the eight threads all meet unbuilt caches on their
  // first read.
  for (int i = 0; i < 200; ++i) add(v, "secret-number-" + std::to_string(i), "TOKEN");
  discard_caches(v);
  // The threads only read, through a const reference.
  const Vault& shared = v;
  const std::string text = "a secret-number-7 b secret-number-199";
  std::vector<std::size_t> found(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < found.size(); ++t) {
    threads.emplace_back([&, t] {
      found[t] = vault_matches_in_text(shared, text).size() +
                 (key_for_value(shared, "secret-number-3") ? 1 : 0);
    });
  }
  for (auto& th : threads) th.join();
  // Each thread must count two matches in the text plus one key found, 3 in all.
  for (std::size_t n : found) EXPECT_EQ(n, 3u);
}

// Copies that share a matcher still to be built from an earlier one: readers of one copy build it
// while another copy grows, and each finds only its own values.
TEST(Caches, CopiesGrowWhileOthersBuild) {
  Vault v;
  for (int i = 0; i < 50; ++i) add(v, "shared-number-" + std::to_string(i), "TOKEN");
  // This first search builds the matcher over the first 50 values.
  ASSERT_EQ(vault_matches_in_text(v, "shared-number-3").size(), 1u);
  for (int round = 0; round < 100; ++round) {
    add(v, "shared-round-" + std::to_string(round), "TOKEN");  // built from the last build
    const Vault reader = v;
    Vault writer = v;
    const std::string own = "writer-only-" + std::to_string(round);
    std::vector<std::size_t> found(4);
    // The latch holds the four readers and the writer until all five arrive, so reading one copy
    // and growing the other overlap.
    std::latch start(static_cast<std::ptrdiff_t>(found.size()) + 1);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < found.size(); ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // The reader's text holds this round's shared value and a writer-only value; only the
        // shared one may be found, a count of 1.
        found[t] = vault_matches_in_text(reader,
                                         "shared-round-" + std::to_string(round) + " " + own + "-4")
                       .size();
      });
    }
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 5; ++i) add(writer, own + "-" + std::to_string(i), "TOKEN");
    });
    for (auto& th : threads) th.join();
    for (std::size_t n : found) EXPECT_EQ(n, 1u) << round;
    // The writer must find its own value, a base value and the round's value, 3 matches, the same
    // as a matcher rebuilt over its entries.
    const std::string text = own + "-4 shared-number-7 shared-round-" + std::to_string(round);
    EXPECT_EQ(vault_matches_in_text(writer, text), rebuilt_matches(writer, text)) << round;
    EXPECT_EQ(vault_matches_in_text(writer, text).size(), 3u) << round;
  }
}

TEST(Matcher, EscapedForms) {
  Vault v;
  add(v, "pa\"ss\\word", "PASSWORD");           // quote and backslash
  add(v, "plain-ascii-secret", "TOKEN");        // no escaped form
  add(v, "caf\xc3\xa9-secret", "NAME");         // é
  add(v, "key\xf0\x9f\x94\x91value", "TOKEN");  // U+1F511: two surrogates
  add(v, "tab\there\xc3\xa9", "TOKEN");         // both escaped forms
  // Raw values come first, one pattern per entry in entry order. Escaped forms follow, only for
  // values whose escaping differs: the plain ASCII value has none, and the last value has two.
  const ValueMatcher m = build_value_matcher(v);
  ASSERT_TRUE(m.search);
  // The search holds exactly one pattern per MatcherPattern, so a found pattern index maps
  // straight into patterns.
  EXPECT_EQ(m.search->pattern_count(), m.patterns.size());
  // clang-format off
  const std::vector<std::pair<std::size_t, bool>> expected = {
      {0, false}, {1, false}, {2, false}, {3, false}, {4, false},
      {0, true}, {2, true}, {3, true}, {4, true}, {4, true}};
  // clang-format on
  ASSERT_EQ(m.patterns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(m.patterns[i].entry, expected[i].first) << i;
    EXPECT_EQ(m.patterns[i].escaped, expected[i].second) << i;
  }

  // Offsets are byte positions in the searched text; escaped is set when an escaped form matched.
  struct Case {
    std::string text;
    Matches matches;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"p":"pa\"ss\\word"})", {{"PASSWORD_1", 6, 18, true}}},
      {"pa\"ss\\word", {{"PASSWORD_1", 0, 10, false}}},
      {"caf\xc3\xa9-secret / caf\\u00e9-secret", {{"NAME_1", 0, 12, false}, {"NAME_1", 15, 31, true}}},
      {"caf\\u00E9-secret", {}},  // upper-case hex is not the form writers produce
      {"key\\ud83d\\udd11value", {{"TOKEN_2", 0, 20, true}}},
      {"tab\\there\xc3\xa9 tab\\there\\u00e9",
       {{"TOKEN_3", 0, 11, true}, {"TOKEN_3", 12, 27, true}}},
      {"plain-ascii-secretplain-ascii-secret",
       {{"TOKEN_1", 0, 18, false}, {"TOKEN_1", 18, 36, false}}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(vault_matches_in_text(v, c.text), c.matches) << c.text;
  // vault_spans_in_text reports the same key and byte range, without the escaped flag.
  EXPECT_EQ(vault_spans_in_text(v, "xx" + std::string("plain-ascii-secret")),
            (std::vector<VaultSpan>{{"TOKEN_1", 2, 20}}));
}

TEST(Matcher, EscapedFormEqualToAnotherRawValueIsLeftOut) {
  Vault v;
  add(v, "a\"bcdef", "ONE");    // escaped form a\"bcdef ...
  add(v, "a\\\"bcdef", "TWO");  // ... is this entry's raw value
  const ValueMatcher m = build_value_matcher(v);
  // Three patterns, not four, because ONE's escaped form is TWO's raw value; the text then matches
  // TWO as a raw value.
  ASSERT_EQ(m.patterns.size(), 3u);
  // The one escaped pattern left belongs to TWO, entry 1.
  EXPECT_EQ(m.patterns[2].entry, 1u);
  EXPECT_EQ(vault_matches_in_text(v, "a\\\"bcdef"), (Matches{{"TWO_1", 0, 8, false}}));
}

TEST(Matcher, LongestAtEarliestStartAndRebuildAfterAssign) {
  Vault v;
  add(v, "secret-token", "TOKEN");
  add(v, "secret-token-long", "TOKEN");
  // Both values start at 2, and the longer one wins.
  EXPECT_EQ(vault_matches_in_text(v, "x secret-token-long y"),
            (Matches{{"TOKEN_2", 2, 19, false}}));
  // A value assigned after a search is found by the next search without discarding caches.
  EXPECT_EQ(vault_matches_in_text(v, "x fresh-value-1 y"), Matches{});
  add(v, "fresh-value-1", "TOKEN");
  EXPECT_EQ(vault_matches_in_text(v, "x fresh-value-1 y"), (Matches{{"TOKEN_3", 2, 15, false}}));

  // find_vault_values yields matches one by one. At 0 the space ends the shorter value, so only
  // TOKEN_1 fits there, and the longer value matches from 13.
  auto finder = find_vault_values(v, "secret-token secret-token-long");
  EXPECT_EQ(finder.next(), (VaultMatch{"TOKEN_1", 0, 12, false}));
  EXPECT_EQ(finder.next(), (VaultMatch{"TOKEN_2", 13, 30, false}));
  // Once exhausted, next keeps returning nullopt.
  EXPECT_EQ(finder.next(), std::nullopt);
  EXPECT_EQ(finder.next(), std::nullopt);
}

TEST(Matcher, EmptyVaultFindsNothing) {
  Vault v;
  EXPECT_FALSE(build_value_matcher(v).search);
  EXPECT_TRUE(vault_matches_in_text(v, "anything").empty());
  EXPECT_EQ(find_vault_values(v, "anything").next(), std::nullopt);
}

TEST(Matcher, ValuesAddedAfterTheBaseFindWhatOneMatcherFinds) {
  // Each case stores values, builds the base with a search, adds more values, and then expects the
  // table's matches from the layered and the rebuilt matcher alike.
  struct Case {
    std::vector<std::string> stored, added;
    std::string text;
    Matches matches;
  };
  // clang-format off
  const Case cases[] = {
      // A stored match and a newer one overlapping it: the earlier start wins, either way round.
      {{"abcdef"}, {"cdefgh"}, "xabcdefgh", {{"A_1", 1, 7, false}}},
      {{"cdefgh"}, {"abcdef"}, "xabcdefgh", {{"A_2", 1, 7, false}}},
      // The same start: the longer wins, either way round.
      {{"abc"}, {"abcdef"}, "abcdefg abc", {{"A_2", 0, 6, false}, {"A_1", 8, 11, false}}},
      {{"abcdef"}, {"abc"}, "abcdefg abc", {{"A_1", 0, 6, false}, {"A_2", 8, 11, false}}},
      // A newer match inside a stored one is not reported; after it the search goes on.
      {{"abcdefgh"}, {"cde", "ghij"}, "abcdefghij cde", {{"A_1", 0, 8, false}, {"A_2", 11, 14, false}}},
      // The same bytes raw in one part and escaped in the other: the raw value.
      {{"a\"bcdef"}, {"a\\\"bcdef"}, "a\\\"bcdef", {{"A_2", 0, 8, false}}},
      {{"a\\\"bcdef"}, {"a\"bcdef"}, "a\\\"bcdef", {{"A_1", 0, 8, false}}},
      // An escaped newer value beside stored raw ones.
      {{"caf"}, {"caf\xc3\xa9!"}, "caf\\u00e9! caf", {{"A_2", 0, 10, true}, {"A_1", 11, 14, false}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    Vault v;
    // The first search builds the base over the stored values; values added afterwards go into
    // later parts.
    for (const auto& value : c.stored) add(v, value, "A", Category::custom);
    (void)vault_matches_in_text(v, "build the base");
    for (const auto& value : c.added) add(v, value, "A", Category::custom);
    // The additions sit in the last part, and bounds[1], where the base ends, equals the number of
    // stored values.
    const auto layered = ensure_matcher(v);
    ASSERT_NE(layered->parts.back(), nullptr) << c.text;
    EXPECT_EQ(layered->bounds[1], c.stored.size()) << c.text;
    EXPECT_EQ(vault_matches_in_text(v, c.text), c.matches) << c.text;
    EXPECT_EQ(rebuilt_matches(v, c.text), c.matches) << c.text;
  }
}

// Random growth, with removals, values loaded twice and copies that grow apart, against a matcher
// rebuilt over all the entries. Values are made to be prefixes, suffixes, extensions, overlaps
// and escaped forms of each other, of ASCII and non-ASCII characters. A quarter of the runs only
// grow, long enough for every part to be used.
TEST(Matcher, GrowingVaultMatchesRebuiltMatcher) {
  // The pieces include quote, backslash, slash, tab, non-ASCII characters and their escaped
  // spellings, so generated values often collide in raw and escaped form.
  const std::vector<std::string> pieces = {"a",        "b",
                                           "ab",       "ba",
                                           "\"",       "\\",
                                           "/",        "\t",
                                           "\xc3\xa9", "\xf0\x9f\x94\x91",
                                           "\\u00e9",  "\\ud83d\\udd11",
                                           "\\\"",     " "};
  // A cut that leaves whole UTF-8 characters on both sides.
  auto cut_at = [](const std::string& value, std::size_t at) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a character start; 0
    // and the value's end are left as they are.
    while (at > 0 && at < value.size() && (static_cast<unsigned char>(value[at]) & 0xC0) == 0x80) {
      --at;
    }
    return at;
  };
  // Records which parts ever held values across all seeds; each one must have been used by the
  // end.
  std::array<bool, LayeredMatcher::kParts> saw_part{};
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    // Fixed seeds make every run repeatable.
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto random_text = [&](std::size_t parts) {
      std::string out;
      for (std::size_t i = 0; i < parts; ++i) out += pieces[pick(pieces.size())];
      return out;
    };
    // Most cases derive the new value from stored ones: prefix, suffix, extension, overlap or
    // escaped form. Cases 6 and 7 fall to the default of fresh random text.
    auto new_value = [&](const Vault& v) -> std::string {
      if (v.entries.empty()) return random_text(1 + pick(5));
      const std::string& a = v.entries[pick(v.entries.size())].value;
      const std::string& b = v.entries[pick(v.entries.size())].value;
      switch (pick(8)) {
        case 0: return a.substr(0, cut_at(a, 1 + pick(a.size())));  // a prefix, or a again
        case 1: return a.substr(cut_at(a, pick(a.size())));         // a suffix
        case 2: return a + random_text(1);
        case 3: return random_text(1) + a;
        case 4: return a.substr(cut_at(a, pick(a.size()))) + b.substr(0, cut_at(b, pick(b.size())));
        case 5: return json::escape_inner(a);
        default: return random_text(1 + pick(6));
      }
    };
    // Text mixes random pieces, whole values, their escaped forms and cut-off prefixes, so partial
    // and escaped matches both occur.
    auto text_for = [&](const Vault& v) {
      std::string text;
      for (std::size_t i = 0, n = 1 + pick(12); i < n; ++i) {
        if (v.entries.empty() || pick(3) == 0) {
          text += random_text(1 + pick(3));
          continue;
        }
        const std::string& value = v.entries[pick(v.entries.size())].value;
        switch (pick(4)) {
          case 0: text += json::escape_inner(value); break;
          case 1: text += value.substr(0, cut_at(value, pick(value.size() + 1))); break;
          default: text += value;
        }
      }
      return text;
    };
    auto check = [&](const Vault& v, std::size_t step) {
      const auto layered = ensure_matcher(v);
      // The layered matcher must cover exactly the current entries, no more and no fewer.
      ASSERT_EQ(layered->end(), v.entries.size());
      for (std::size_t part = 0; part < LayeredMatcher::kParts; ++part) {
        // A part's size is the gap between its bounds. A part exists only when it holds values,
        // and parts after the base stay within part_limit of the base size.
        const std::size_t size = layered->bounds[part + 1] - layered->bounds[part];
        EXPECT_EQ(layered->parts[part] != nullptr, size > 0) << "seed " << seed << " step " << step;
        if (part > 0) {
          EXPECT_LE(size, part_limit(layered->bounds[1], part));
        }
        saw_part[part] = saw_part[part] || size > 0;
      }
      for (int t = 0; t < 3; ++t) {
        const std::string text = text_for(v);
        // For random texts the layered matcher must give exactly what one rebuilt matcher gives.
        ASSERT_EQ(vault_matches_in_text(v, text), rebuilt_matches(v, text))
            << "seed " << seed << " step " << step << " text " << text;
      }
    };

    // Every fourth seed only grows, with no removals or duplicate loads.
    const bool only_grow = seed % 4 == 0;
    Vault v;
    // Growing runs pass the limit of the part after the first (with room for repeated values,
    // which add nothing), so that every part gets used.
    const std::size_t steps = only_grow ? 2 * part_limit(1, 2) : 160;
    for (std::size_t step = 0; step < steps; ++step) {
      // Growing runs draw 2 to 19, skipping removal (0) and duplicate load (1); op 2 copies, and
      // any higher op adds.
      const std::size_t op = only_grow ? 2 + pick(18) : pick(20);
      if (op == 0 && !v.entries.empty()) {
        // A direct erase needs discard_caches before the next read.
        v.entries.erase(v.entries.begin() + static_cast<std::ptrdiff_t>(pick(v.entries.size())));
        discard_caches(v);
      } else if (op == 1 && !v.entries.empty()) {
        // A loaded vault may hold a value twice, under two keys.
        Entry twice = v.entries[pick(v.entries.size())];
        twice.key = "LOADED_" + std::to_string(step);
        v.entries.push_back(std::move(twice));
        discard_caches(v);
      } else if (op == 2) {
        // A copy shares the caches; each then grows on its own and sees only its own values.
        Vault copy = v;
        // The suffix keeps the copy's value apart from what v adds next.
        add(copy, new_value(copy) + "~copy", "A", Category::custom);
        add(v, new_value(v), "A", Category::custom);
        // The copy is checked against its own entries, which v's addition must not reach.
        ASSERT_NO_FATAL_FAILURE(check(copy, step));
      } else {
        add(v, new_value(v), "A", Category::custom);
      }
      // Several additions may come before the next search.
      if (only_grow ? pick(4) == 0 : pick(3) != 0) {
        ASSERT_NO_FATAL_FAILURE(check(v, step));
      }
    }
  }
  for (bool saw : saw_part) EXPECT_TRUE(saw);
}

// Additions past the parts' limits end in one new base, which finds what a rebuilt matcher finds.
TEST(Matcher, PartsFoldIntoANewBase) {
  Vault v;
  // Distinct indexes give distinct values, each beginning with the same prefix.
  auto value = [](std::size_t i) { return "stored-value-" + std::to_string(i * 7919); };
  for (std::size_t i = 0; i < 40; ++i) add(v, value(i), "A");
  // Forty values form the base.
  ASSERT_EQ(ensure_matcher(v)->bounds[1], 40u);
  std::size_t folded_at = 0;
  // Adds up to twice the first part's limit past the base, stopping at the first search that finds
  // the base grown.
  for (std::size_t i = 40; folded_at == 0 && i <= 40 + 2 * part_limit(40, 1); ++i) {
    add(v, value(i), "A");
    if (i % 97 != 0) continue;  // several additions before each search
    const auto layered = ensure_matcher(v);
    for (std::size_t part = 1; part < LayeredMatcher::kParts; ++part) {
      EXPECT_LE(layered->bounds[part + 1] - layered->bounds[part], part_limit(40, part)) << i;
    }
    // Entries 0 to i exist at this point, so a folded base covers i + 1 of them.
    if (layered->bounds[1] > 40) folded_at = i + 1;
  }
  // The fold comes only after the first part's limit is passed.
  ASSERT_GT(folded_at, 40 + part_limit(40, 1));
  const auto layered = ensure_matcher(v);
  // The new base covers every entry, and the first part after it is empty.
  EXPECT_EQ(layered->bounds[1], folded_at);
  EXPECT_EQ(layered->parts[1], nullptr);
  std::string text;
  // Every 37th value is followed by the next value with an extra digit, so that stored value ends
  // up as a prefix of a longer token.
  for (std::size_t i = 0; i < folded_at; i += 37) text += value(i) + " and " + value(i + 1) + "0 ";
  const Matches found = vault_matches_in_text(v, text);
  EXPECT_GT(found.size(), 100u);
  EXPECT_EQ(found, rebuilt_matches(v, text));
}

TEST(Rename, MovesEveryPlaceholderOneStepAtOnce) {
  // The chain is applied one step at once: EMAIL_1 becomes EMAIL_3 rather than EMAIL_5, and
  // EMAIL_3 becomes EMAIL_5.
  const KeyRenames renames = {{"EMAIL_1", "EMAIL_3"}, {"EMAIL_3", "EMAIL_5"}};
  // The spaced form is written back without spaces, and a key with no rename stays.
  EXPECT_EQ(rename_placeholders("to {{EMAIL_1}}, cc {{ EMAIL_3 }}, bcc {{EMAIL_2}}", renames),
            "to {{EMAIL_3}}, cc {{EMAIL_5}}, bcc {{EMAIL_2}}");
  // Not placeholders: a bare key, a broken brace, a longer key that begins the same.
  EXPECT_EQ(rename_placeholders("EMAIL_1 {EMAIL_1}} {{EMAIL_11}}", renames),
            "EMAIL_1 {EMAIL_1}} {{EMAIL_11}}");
  // Extra outer braces stay as they were around the renamed key.
  EXPECT_EQ(rename_placeholders("{{{EMAIL_1}}}", renames), "{{{EMAIL_3}}}");
  EXPECT_EQ(rename_placeholders("{{EMAIL_1}}", {}), "{{EMAIL_1}}");
}

TEST(Escape, InnerJsonString) {
  EXPECT_EQ(json_escape_inner("a\"b\\c/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9"),
            "a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9");
  EXPECT_EQ(json_escape_inner(""), "");
}

// --- JSON text ---

Vault sample_vault() {
  // Covers a value with quote, backslash and newline, non-ASCII text, an empty hint beside a null
  // one, the largest u64 time, and a counter at the uint32 maximum with no entry.
  Vault v;
  assign_placeholder(v, "alice@example.com", "EMAIL", "Email address", Category::pii, std::nullopt,
                     "prompt", 1700000000);
  assign_placeholder(v, "sk-\"q\"\\x\n", "API_KEY", "API key", Category::secret, "prod \xc3\xa9",
                     "file", 18446744073709551615u);
  assign_placeholder(v, "Zo\xc3\xab", "NAME", "Custom term", Category::custom, "", "tool", 5);
  v.counters["PHONE"] = 4294967295u;
  return v;
}

TEST(Serialize, ExactText) {
  // An empty vault still writes both members.
  EXPECT_EQ(serialize_vault(Vault{}), R"({"entries":[],"counters":{}})");
  // Members come in a fixed order, counters sorted by kind name, integers written in full, a
  // missing hint as null, and only the required escapes in strings.
  EXPECT_EQ(
      serialize_vault(sample_vault()),
      R"({"entries":[)"
      R"({"key":"EMAIL_1","value":"alice@example.com","kind":"EMAIL","label":"Email address",)"
      R"("category":"pii","hint":null,"source":"prompt","created":1700000000,)"
      R"("lastUsed":1700000000,"hits":1},)"
      R"({"key":"API_KEY_1","value":"sk-\"q\"\\x\n","kind":"API_KEY","label":"API key",)"
      R"("category":"secret","hint":"prod )"
      "\xc3\xa9"
      R"(","source":"file",)"
      R"("created":18446744073709551615,"lastUsed":18446744073709551615,"hits":1},)"
      R"({"key":"NAME_1","value":"Zo)"
      "\xc3\xab"
      R"(","kind":"NAME","label":"Custom term",)"
      R"("category":"custom","hint":"","source":"tool","created":5,"lastUsed":5,"hits":1}],)"
      R"("counters":{"API_KEY":1,"EMAIL":1,"NAME":1,"PHONE":4294967295}})");
  EXPECT_EQ(serialize_category(Category::secret), "\"secret\"");
  EXPECT_EQ(serialize_category(Category::pii), "\"pii\"");
  EXPECT_EQ(serialize_category(Category::custom), "\"custom\"");
}

TEST(Deserialize, RoundTrip) {
  const Vault v = sample_vault();
  const auto text = serialize_vault(v);
  // serialize_vault returns an optional; this sample must serialize.
  ASSERT_TRUE(text);
  auto read = deserialize_vault(*text);
  ASSERT_TRUE(read.vault) << read.error;
  EXPECT_EQ(read.vault->entries, v.entries);
  EXPECT_EQ(read.vault->counters, v.counters);
  // Writing the read vault again gives the same text byte for byte.
  EXPECT_EQ(serialize_vault(*read.vault), text);
  // The loaded vault works: lookups and the next key of a kind.
  EXPECT_EQ(key_for_value(*read.vault, "alice@example.com"), "EMAIL_1");
  // The counters read back let the next EMAIL take number 2.
  EXPECT_EQ(add(*read.vault, "carol@example.com", "EMAIL"), "EMAIL_2");
}

// A compact entry with every member; kEntryValue is the Entry it must read as.
const std::string kEntry =
    R"({"key":"A_1","value":"secret","kind":"A","label":"L","category":"secret","hint":null,)"
    R"("source":"s","created":1,"lastUsed":2,"hits":3})";
const Entry kEntryValue{"A_1", "secret", "A", "L", Category::secret, {}, "s", 1, 2, 3};

// Replaces the whole member, name and value, with replacement, or drops it when replacement is
// empty. A string value ends at its closing quote, any other at the next comma or brace.
std::string with_field(std::string_view field, std::string_view replacement) {
  std::string e = kEntry;
  const std::string needle = "\"" + std::string(field) + "\":";
  const std::size_t start = e.find(needle);
  std::size_t end = e.find_first_of(",}", start + needle.size());
  // No string in kEntry holds an escaped quote, so the next quote closes the value.
  if (e[start + needle.size()] == '"') end = e.find('"', start + needle.size() + 1) + 1;
  if (replacement.empty()) {
    // Drop the member with the comma after it (or before it, for the last one).
    if (e[end] == ',') return e.erase(start, end + 1 - start);
    // The last member has no comma after it, so the comma before it, at start - 1, is dropped
    // instead.
    return e.erase(start - 1, end - start + 1);
  }
  return e.replace(start, end - start, replacement);
}

TEST(Deserialize, AcceptedForms) {
  // The document may be an object or an array of entries then counters, with either part optional
  // at the end. Entries may be objects or ten-element arrays in field order, and hint may be
  // missing. category may be a string or a one-member object holding null. Unknown members are
  // skipped, and a repeated counter keeps its last value.
  struct Case {
    std::string text;
    std::vector<Entry> entries;
    std::map<std::string, std::uint32_t> counters;
  };
  Entry pii = kEntryValue;
  pii.category = Category::pii;
  Entry hinted = kEntryValue;
  hinted.hint = "h";
  // clang-format off
  const Case cases[] = {
      {"{}", {}, {}},
      {" [ ] ", {}, {}},
      {"[[]]", {}, {}},
      {R"([[],{"A":2}])", {}, {{"A", 2}}},
      {R"({"counters":{"B":1,"A":2,"B":7}})", {}, {{"A", 2}, {"B", 7}}},
      {R"({"entries":[)" + kEntry + "]}", {kEntryValue}, {}},
      {R"({"entries":[)" + with_field("hint", "") + "]}", {kEntryValue}, {}},
      {R"({"entries":[)" + with_field("hint", R"("hint":"h")") + "]}", {hinted}, {}},
      {R"({"entries":[)" + with_field("category", R"("category":{"pii":null})") + "]}", {pii}, {}},
      {R"({"entries":[["A_1","secret","A","L","secret",null,"s",1,2,3]]})", {kEntryValue}, {}},
      {R"({"x":[{"entries":5}],"entries":[)" + with_field("label", R"("label":"L","extra":{"a":[1]})") +
           R"(],"y":null})",
       {kEntryValue}, {}},
      {"{\"entries\":[" + with_field("hits", R"("hits":18446744073709551615)") + "]}",
       {Entry{"A_1", "secret", "A", "L", Category::secret, {}, "s", 1, 2, 18446744073709551615u}},
       {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto read = deserialize_vault(c.text);
    ASSERT_TRUE(read.vault) << c.text << " -> " << read.error;
    EXPECT_EQ(read.vault->entries, c.entries) << c.text;
    EXPECT_EQ(read.vault->counters, c.counters) << c.text;
  }
}

TEST(Deserialize, ErrorTable) {
  // `upto` is the text that ends where the error is reported (column = its end on line 1).
  struct Case {
    std::string text;
    std::string message;
    std::string upto;
  };
  // Each case names the message and the text that ends at the reported column: a missing field is
  // reported at the entry's closing brace, and a duplicate just after the repeated name.
  auto in_entries = [](const std::string& entry) { return R"({"entries":[)" + entry + "]}"; };
  // The first 13 bytes are the opening brace and the "key":"A_1", member, so the second member
  // repeats key.
  const std::string dup_key = kEntry.substr(0, 13) + R"("key":"A_2",)" + kEntry.substr(13);
  // clang-format off
  std::vector<Case> cases = {
      {in_entries(with_field("hits", "")), "missing field `hits`", "*entry"},
      {in_entries(with_field("key", "")), "missing field `key`", "*entry"},
      {in_entries("{}"), "missing field `key`", R"({"entries":[{})"},
      {in_entries(dup_key), "duplicate field `key`", R"({"entries":[{"key":"A_1","key")"},
      {R"({"entries":[],"counters":{},"entries":[])", "duplicate field `entries`",
       R"({"entries":[],"counters":{},"entries")"},
      {R"({"counters":{},"counters":{}})", "duplicate field `counters`", R"({"counters":{},"counters")"},
      {in_entries(with_field("category", R"("category":"bogus")")),
       "unknown variant `bogus`, expected one of `secret`, `pii`, `custom`", "*\"bogus\""},
      {in_entries(with_field("category", R"("category":{"bogus":null})")),
       "unknown variant `bogus`, expected one of `secret`, `pii`, `custom`", "*{\"bogus\""},
      {in_entries(with_field("category", R"("category":{"pii":1})")),
       "invalid type: integer `1`, expected unit", "*{\"pii\":1"},
      {in_entries(with_field("category", R"("category":{})")), "expected value", "*\"category\":{}"},
      {in_entries(with_field("category", R"("category":{5:null})")),
       "invalid type: integer `5`, expected variant identifier", "*{5"},
      {R"({"entries":[{"category":{)", "EOF while parsing a value", R"({"entries":[{"category":{)"},
      // Neither a string nor an object: the error counts the value's first byte as read.
      {in_entries(with_field("category", R"("category":5)")), "expected value", "*\"category\":5"},
      {in_entries(with_field("category", R"("category":[1])")), "expected value", "*\"category\":["},
      {in_entries(with_field("category", R"("category":null)")), "expected value", "*\"category\":n"},
      {in_entries(with_field("created", R"("created":-1)")),
       "invalid value: integer `-1`, expected u64", "*-1"},
      {in_entries(with_field("created", R"("created":1.5)")),
       "invalid type: floating point `1.5`, expected u64", "*1.5"},
      {in_entries(with_field("lastUsed", R"("lastUsed":"2")")),
       "invalid type: string \"2\", expected u64", "*\"2\""},
      {in_entries(with_field("hits", R"("hits":[3])")),
       "invalid type: sequence, expected u64", "*\"hits\":"},
      {in_entries(with_field("key", R"("key":5)")),
       "invalid type: integer `5`, expected a string", "*\"key\":5"},
      {in_entries(with_field("hint", R"("hint":true)")),
       "invalid type: boolean `true`, expected a string", "*true"},
      {in_entries(with_field("label", R"("label":null)")),
       "invalid type: null, expected a string", "*\"label\":null"},
      {in_entries(with_field("source", R"("source":{})")),
       "invalid type: map, expected a string", "*\"source\":"},
      {in_entries("5"), "invalid type: integer `5`, expected struct Entry", R"({"entries":[5)"},
      {in_entries(R"(["A_1","v","A"])"), "invalid length 3, expected struct Entry with 10 elements",
       R"({"entries":[["A_1","v","A"])"},
      {R"({"entries":{}})", "invalid type: map, expected a sequence", R"({"entries":)"},
      {R"({"counters":[]})", "invalid type: sequence, expected a map", R"({"counters":)"},
      {R"({"counters":{"A":4294967296}})", "invalid value: integer `4294967296`, expected u32",
       R"({"counters":{"A":4294967296)"},
      {R"({"counters":{"A":-1}})", "invalid value: integer `-1`, expected u32", R"({"counters":{"A":-1)"},
      {R"({"counters":{"A":"1"}})", "invalid type: string \"1\", expected u32", R"({"counters":{"A":"1")"},
      {"5", "invalid type: integer `5`, expected struct Vault", "5"},
      {"\"x\"", "invalid type: string \"x\", expected struct Vault", "\"x\""},
      {"null", "invalid type: null, expected struct Vault", "null"},
  };
  // clang-format on
  for (auto& c : cases) {
    std::size_t column = 0;
    // "*entry" puts the column two bytes before the end, just after the entry's closing brace
    // ahead of "]}". Another leading asterisk ends the column after the marker's first occurrence,
    // and otherwise upto must be a prefix of the text.
    if (c.upto == "*entry") {
      column = c.text.size() - 2;  // just after the entry's closing brace
    } else if (c.upto.starts_with('*')) {
      const std::string marker = c.upto.substr(1);
      column = c.text.find(marker) + marker.size();
    } else {
      ASSERT_TRUE(c.text.starts_with(c.upto)) << c.text;
      column = c.upto.size();
    }
    auto read = deserialize_vault(c.text);
    EXPECT_FALSE(read.vault) << c.text;
    EXPECT_EQ(read.error, c.message + " at line 1 column " + std::to_string(column)) << c.text;
  }
}

// After the last wanted element (two for the document, ten for an entry) the array must close;
// the error counts the first byte of what follows as read.
TEST(Deserialize, ExtraElementsAndTrailingText) {
  const std::string ten = R"("A_1","secret","A","L","secret",null,"s",1,2,3)";
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the first byte after the last wanted element: in [[],{},[]] the third
  // element's bracket is byte 8, and an unclosed [[],{} ends at 6.
  const Case cases[] = {
      {R"([[],{},[]])", "trailing characters at line 1 column 8"},
      {R"([[],{} 5])", "trailing characters at line 1 column 8"},
      {R"([[],{},])", "trailing comma at line 1 column 8"},
      {R"([[],{})", "EOF while parsing a list at line 1 column 6"},
      {R"({"entries":[[)" + ten + ",4]]}", "trailing characters at line 1 column 61"},
      {R"({"entries":[[)" + ten + " 4]]}", "trailing characters at line 1 column 61"},
      {R"({"entries":[[)" + ten + ",]]}", "trailing comma at line 1 column 61"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_vault(c.text);
    EXPECT_FALSE(read.vault) << c.text;
    EXPECT_EQ(read.error, c.error) << c.text;
  }
}

TEST(Deserialize, ErrorPositionCountsLines) {
  // Columns restart after each newline: the third line ends its -1 at byte 11.
  auto read = deserialize_vault("{\n  \"counters\": {\n    \"A\": -1\n  }\n}");
  EXPECT_EQ(read.error, "invalid value: integer `-1`, expected u32 at line 3 column 11");
}

// Which "EOF while parsing ..." a strict reader gives for a cut-off compact document.
std::string eof_context(std::string_view prefix) {
  // Replays the prefix as a small scanner tracking open brackets, whether a string is open, and
  // the last significant byte. Strings, digits and letters count as scalars.
  std::string stack;  // '[' or '{'
  bool in_string = false;
  bool escape = false;
  char last = 0;         // last structural character, or 'v' after a complete scalar
  std::size_t word = 0;  // letters of a literal read so far
  for (char c : prefix) {
    if (in_string) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"') {
        in_string = false;
        last = 'v';
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      word = 0;
      continue;
    }
    if (c == '[' || c == '{') stack += c;
    if (c == ']' || c == '}') stack.pop_back();
    // Letters belong to literals such as null; fewer than four read means the literal is cut off,
    // still a value being parsed.
    if (c >= 'a' && c <= 'z') {
      ++word;
      last = 'v';
      continue;
    }
    word = 0;
    // Digits end as a scalar; any other byte, such as a comma, colon or bracket, is kept as it is.
    last = (c >= '0' && c <= '9') ? 'v' : c;
  }
  // Inside a string the reader is parsing a string. With nothing open, a cut-off literal, or a
  // comma or colon last, a value is due; otherwise the innermost bracket names the context.
  if (in_string) return "a string";
  if (stack.empty() || (word > 0 && word < 4)) return "a value";
  if (last == ',' || last == ':') return "a value";
  return stack.back() == '[' ? "a list" : "an object";
}

TEST(Deserialize, TruncatedAtEveryByte) {
  const std::string text = *serialize_vault(sample_vault());
  // Every proper prefix must fail with an EOF error at its own length, starting from empty text,
  // which awaits a value at column 0.
  for (std::size_t n = 0; n < text.size(); ++n) {
    const std::string_view prefix = std::string_view(text).substr(0, n);
    auto read = deserialize_vault(prefix);
    ASSERT_FALSE(read.vault) << prefix;
    EXPECT_EQ(read.error,
              "EOF while parsing " + eof_context(prefix) + " at line 1 column " + std::to_string(n))
        << prefix;
  }
}

TEST(Deserialize, DeepNestingIsSkippedOrRefused) {
  const std::size_t depth = 200000;
  const std::string open(depth, '['), close(depth, ']');
  // 200000 nested arrays under an unknown member are skipped, and the counters after them still
  // read.
  auto skipped = deserialize_vault(R"({"other":)" + open + close + R"(,"counters":{"A":1}})");
  ASSERT_TRUE(skipped.vault) << skipped.error;
  EXPECT_EQ(skipped.vault->counters.at("A"), 1u);

  // Under entries, the second bracket stands where an entry array wants its key string, so the
  // error comes at byte 13 without going deeper.
  auto entries = deserialize_vault(R"({"entries":)" + open);
  EXPECT_EQ(entries.error, "invalid type: sequence, expected a string at line 1 column 13");
  auto unclosed = deserialize_vault(R"({"other":)" + open);
  // An unclosed run reports EOF at the text's full length, the 9 bytes before the brackets plus
  // depth.
  EXPECT_EQ(unclosed.error,
            "EOF while parsing a list at line 1 column " + std::to_string(9 + depth));
}

TEST(Deserialize, MutatedDocumentsNeverCrash) {
  const std::string text = *serialize_vault(sample_vault());
  // Each byte is replaced in turn by each of these characters; any failure must carry a line and
  // column.
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char c : std::string_view("\"{}[],:0-x\\\n\x01\xff")) {
      std::string mutated = text;
      mutated[i] = c;
      auto read = deserialize_vault(mutated);
      if (!read.vault) {
        EXPECT_NE(read.error.find(" at line "), std::string::npos) << mutated;
      }
    }
  }
}

TEST(Deserialize, MemberReadersAtReaderPosition) {
  // The member readers start at a member's value and consume exactly that value, so next_key then
  // reaches the following member and finish succeeds.
  json::Reader r(R"({"category":"pii","counters":{"X":3},"entries":[]})");
  std::string key;
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(deserialize_category(r), Category::pii);
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(deserialize_counters(r), (std::map<std::string, std::uint32_t>{{"X", 3}}));
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(deserialize_entries(r), std::vector<Entry>{});
  EXPECT_FALSE(r.next_key(key));
  EXPECT_TRUE(r.finish());
}

}  // namespace
}  // namespace mirq::vault
