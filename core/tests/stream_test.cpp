/*
 * Tests the streaming unmasker, which takes model output chunk by chunk. It releases text that
 * cannot start a placeholder and keeps a possible placeholder start in state.pending until later
 * chunks settle it. Each test builds a two-entry vault, feeds chunks through unmask_push, and
 * checks what was released, what is held and which keys were restored, in text order. stream_all
 * ends a stream by running restore_text over whatever is still pending. So a whole stream must
 * equal restore_text over the full text, however the text was cut, and the held tail must stay
 * within kHoldBackBytes after every push.
 */
#include "core/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mask.hpp"

namespace {

using namespace mirq;
using ::testing::ElementsAre;

// Both kinds start from empty counters, so the tests can rely on the keys API_KEY_1 (secret) and
// EMAIL_1 (pii).
vault::Vault make_vault() {
  vault::Vault v;
  vault::assign_placeholder(v, "sk-live-value-1", "API_KEY", "API key", vault::Category::secret,
                            std::nullopt, "t", 1);
  vault::assign_placeholder(v, "alice@example.org", "EMAIL", "Email", vault::Category::pii,
                            std::nullopt, "t", 1);
  return v;
}

// Feeds the chunks one by one and flushes at the end, as a block's stop does.
std::string stream_all(const vault::Vault& v, const std::vector<std::string>& chunks,
                       stream::UnmaskState& state) {
  std::string out;
  for (const std::string& chunk : chunks) {
    // Only the released part is appended; the held tail stays in state.pending and is joined to
    // the next chunk by the following push.
    out += stream::unmask_push(state, v, chunk);
    // The bound is checked after every chunk, not only at the end, because a long run of key-like
    // text must not pile up.
    EXPECT_LE(state.pending.size(), stream::kHoldBackBytes);
  }
  // The flush restores whatever is still held; an incomplete placeholder comes back as plain text,
  // and its keys are appended after those the pushes recorded.
  mask::RestoreResult rest = mask::restore_text(v, state.pending);
  state.pending.clear();
  state.keys.insert(state.keys.end(), rest.keys.begin(), rest.keys.end());
  return out + rest.text;
}

TEST(UnmaskPush, HoldBackPoint) {
  struct Case {
    std::string chunk;
    std::string released;
    std::string pending;
  };
  // Each case starts from a fresh state. Released plus pending equals the chunk, except in the
  // "done:" case, where the complete placeholder is swapped for its stored value. A closed {{A}}
  // has no number, so it is released unchanged.
  const std::vector<Case> cases = {
      {"plain text", "plain text", ""},
      {"text {", "text ", "{"},
      {"text {{", "text ", "{{"},
      {"text {{API_K", "text ", "{{API_K"},
      {"text {{ API", "text ", "{{ API"},
      {"text {{API_KEY_1}", "text ", "{{API_KEY_1}"},
      {"text {{API_KEY_1 }", "text ", "{{API_KEY_1 }"},
      {"text {{API_KEY_1   ", "text ", "{{API_KEY_1   "},
      {"text {{api", "text {{api", ""},                  // lower case never becomes a key
      {"text {{1AB", "text {{1AB", ""},                  // a kind begins with a letter
      {"text {{API_KEY_01 ", "text {{API_KEY_01 ", ""},  // not a key before the blank
      {"text {{API_KEY_1 x", "text {{API_KEY_1 x", ""},
      {"text {{A}} more", "text {{A}} more", ""},
      {"{{{API", "{", "{{API"},  // the stray brace goes, the rest is held
      {"done: {{API_KEY_1}}", "done: sk-live-value-1", ""},
      {"a { b {{C", "a { b ", "{{C"},
  };
  const vault::Vault v = make_vault();
  for (const Case& c : cases) {
    stream::UnmaskState state;
    EXPECT_EQ(stream::unmask_push(state, v, c.chunk), c.released) << c.chunk;
    EXPECT_EQ(state.pending, c.pending) << c.chunk;
  }
}

TEST(UnmaskPush, KeySplitAcrossChunks) {
  const vault::Vault v = make_vault();
  stream::UnmaskState state;
  // The chunk ends inside a possible key, so "{{EMA" is held; the next push joins it to "IL_1}}
  // now" and restores the whole placeholder at once.
  EXPECT_EQ(stream::unmask_push(state, v, "send to {{EMA"), "send to ");
  EXPECT_EQ(state.pending, "{{EMA");
  EXPECT_EQ(stream::unmask_push(state, v, "IL_1}} now"), "alice@example.org now");
  EXPECT_EQ(state.pending, "");
  // keys gets one element per restored occurrence, here the single EMAIL_1.
  EXPECT_THAT(state.keys, ElementsAre("EMAIL_1"));
}

TEST(UnmaskPush, HeldBackTailIsBounded) {
  const vault::Vault v = make_vault();
  stream::UnmaskState state;
  // Sixty upper-case letters after "{{" could still grow into a kind name, yet the held tail may
  // not grow past kHoldBackBytes. Part of it must be released, and nothing is dropped, since out
  // plus pending equals the chunk.
  const std::string chunk = "x {{" + std::string(60, 'A');
  const std::string out = stream::unmask_push(state, v, chunk);
  EXPECT_EQ(out + state.pending, chunk);
  EXPECT_LE(state.pending.size(), stream::kHoldBackBytes);
}

// However the text is cut, the client sees the fully restored text.
TEST(UnmaskPush, EveryCutGivesTheSameText) {
  const vault::Vault v = make_vault();
  // The text mixes a spaced placeholder, an unknown TOKEN_9 left as it is, a lone brace and a
  // lower-case {{api}}, so only the three stored keys appear in state.keys.
  const std::string text =
      "Key {{API_KEY_1}}, mail {{ EMAIL_1 }}, unknown {{TOKEN_9}}, brace { and {{api}}, "
      "end {{EMAIL_1}}";
  const std::string expected = mask::restore_text(v, text).text;
  // The first cut a takes every position; the second cut b steps by 7 from a, so the three chunks
  // include empty ones at both ends.
  for (std::size_t a = 0; a <= text.size(); ++a) {
    for (std::size_t b = a; b <= text.size(); b += 7) {
      stream::UnmaskState state;
      const std::string out =
          stream_all(v, {text.substr(0, a), text.substr(a, b - a), text.substr(b)}, state);
      ASSERT_EQ(out, expected) << a << " " << b;
      EXPECT_THAT(state.keys, ElementsAre("API_KEY_1", "EMAIL_1", "EMAIL_1"));
    }
  }
  // Finally one chunk per byte, the finest possible cut.
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  stream::UnmaskState state;
  EXPECT_EQ(stream_all(v, bytes, state), expected);
}

// Stray continuation bytes after a placeholder: restored whole and streamed alike, however long
// the run and wherever the text is cut.
TEST(UnmaskPush, ContinuationBytesAfterAPlaceholder) {
  const vault::Vault v = make_vault();
  // For each run length, a run of continuation bytes follows each placeholder directly, and the
  // run must come out unchanged after the restored value.
  for (std::size_t n : {39u, 40u, 64u}) {
    const std::string run(n, '\x8d');
    const std::string text = "to {{EMAIL_1}}" + run + " key {{API_KEY_1}}" + run;
    const std::string expected = "to alice@example.org" + run + " key sk-live-value-1" + run;
    // The whole-text restore is checked first, so a later mismatch points at the streaming side
    // rather than at restore_text.
    ASSERT_EQ(mask::restore_text(v, text).text, expected) << n;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      stream::UnmaskState state;
      ASSERT_EQ(stream_all(v, {text.substr(0, cut), text.substr(cut)}, state), expected)
          << n << " " << cut;
      EXPECT_THAT(state.keys, ElementsAre("EMAIL_1", "API_KEY_1"));
    }
  }
}

}  // namespace
