// The pattern wrapper: the dialect's rewrites before compiling, the checks the engine cannot
// make during a search, and compiling on first use.
#include "core/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::regex {

// A pattern ending in a greedy negated class `[^...]{m,n}` runs with `{m}` and the engine's
// match is then extended by hand: same matches, a far smaller program.
struct Tail {
  std::size_t extra = 0;  // n - m; 0 = no tail
  std::string excluded;   // ASCII bytes outside the class
  bool white_space = false;
  std::array<bool, 128> stops{};  // the ASCII bytes that end the tail: `excluded`, and white space
  // Counted runs opened by compile_counted: the engine group around each and its bounds in
  // characters; and, for each group the caller sees, the engine's group (empty = the same).
  struct Run {
    int group;
    std::size_t min;
    std::size_t max;
  };
  std::vector<Run> runs;
  std::vector<int> groups;
  // The engine groups that mark where a `\b` inside the pattern stood (see mark_boundaries).
  std::vector<int> boundaries;
  void finish() {
    for (unsigned char c : excluded) {
      if (c < 128) stops[c] = true;
    }
    for (int c = 0; white_space && c < 128; ++c) {
      if (unicode::is_white_space(static_cast<char32_t>(c)))
        stops[static_cast<std::size_t>(c)] = true;
    }
  }
};

// A compiled pattern, or the text of one still to compile. Once `once` has run, nothing in it
// changes again, so any number of threads read it without a lock.
struct State {
  bool deferred = false;  // compiled by try_compile when false
  bool counted = false;   // compile_counted
  std::string pattern;
  std::once_flag gate_once;
  std::shared_ptr<const re2::RE2> gate;  // the loose pattern; none = always search
  std::once_flag once;
  std::shared_ptr<const re2::RE2> re;
  bool word_start = false;
  bool word_end = false;
  Tail tail;
  std::string program;  // the text `re` was compiled from
  // `re` behind a lazy prefix of at most `near_reach` bytes, run anchored.
  std::once_flag near_once;
  std::shared_ptr<const re2::RE2> near;
  std::size_t near_reach = 0;
};

namespace {
// RE2's `\s` is ASCII only; this is the White_Space property spelled out.
constexpr std::string_view kWhiteSpaceItems =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

std::string rewrite_white_space(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[i + 1];
      ++i;
      if (next == 's') {
        if (in_class) {
          out += kWhiteSpaceItems;
        } else {
          out += '[';
          out += kWhiteSpaceItems;
          out += ']';
        }
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A `]` right after `[` or `[^` is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

bool word_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t p = pos;
  return unicode::is_word_char(utf8::decode_before(s, p));
}
bool word_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return false;
  std::size_t p = pos;
  return unicode::is_word_char(utf8::decode(s, p));
}
bool unicode_word_boundary(std::string_view s, std::size_t pos) {
  return word_before(s, pos) != word_at(s, pos);
}

// Length of the character at `pos`, at least one byte.
std::size_t char_step(std::string_view s, std::size_t pos) {
  std::size_t p = pos;
  utf8::decode(s, p);
  return p > pos ? p - pos : 1;
}

[[noreturn]] void die(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Splits a trailing `[^BODY]{m,n}` (then only closing parentheses) off `pattern`: the pattern
// with `{m}` in its place, and the class. Only bodies of ASCII punctuation, escapes and `\s`.
std::optional<std::pair<std::string, Tail>> split_tail(std::string_view pattern) {
  std::size_t close = pattern.size();
  while (close > 0 && pattern[close - 1] == ')') --close;
  if (close == pattern.size() || close == 0 || pattern[close - 1] != '}') return std::nullopt;
  const std::size_t brace = pattern.rfind('{', close);
  if (brace == std::string_view::npos || brace == 0 || pattern[brace - 1] != ']')
    return std::nullopt;
  const std::string_view counts = pattern.substr(brace + 1, close - 1 - brace - 1);
  const std::size_t comma = counts.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == counts.size())
    return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    std::size_t v = 0;
    for (char c : digits) {
      if (!ascii::is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    return v;
  };
  const auto lo = number(counts.substr(0, comma));
  const auto hi = number(counts.substr(comma + 1));
  if (!lo || !hi) return std::nullopt;
  const std::size_t m = *lo;
  const std::size_t n = *hi;
  if (m == 0 || n <= m || n > 1000) return std::nullopt;
  const std::size_t open = pattern.rfind("[^", brace - 1);
  if (open == std::string_view::npos) return std::nullopt;
  Tail tail;
  tail.extra = n - m;
  for (std::size_t i = open + 2; i < brace - 1; ++i) {
    const char c = pattern[i];
    if (c == '[' || c == ']' || c == '-' || ascii::is_alnum(c)) {
      return std::nullopt;
    }
    if (c != '\\') {
      tail.excluded += c;
      continue;
    }
    if (i + 1 >= brace - 1) return std::nullopt;
    const char e = pattern[++i];
    if (e == 's') {
      tail.white_space = true;
    } else if (e == 'x' && i + 2 < brace - 1 &&
               std::isxdigit(static_cast<unsigned char>(pattern[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(pattern[i + 2])) && pattern[i + 1] < '8') {
      tail.excluded +=
          static_cast<char>(std::stoi(std::string(pattern.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (!ascii::is_alnum(e)) {
      tail.excluded += e;
    } else {
      return std::nullopt;
    }
  }
  std::string shortened(pattern.substr(0, brace));
  shortened += '{' + std::to_string(m) + '}';
  shortened += pattern.substr(close);
  tail.finish();
  return std::make_pair(std::move(shortened), std::move(tail));
}

// The pattern with its long counted repeats opened up (`{m,n}` to `{min(m,8),}`): it matches
// wherever the pattern does, and its program is a small fraction of the size. Nothing when the
// repeats it opens allow fewer than 256 repetitions in all, where the full program is cheap.
std::optional<std::string> loose_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  std::size_t opened = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == '{') {
      std::size_t j = i + 1;
      std::size_t lo = 0;
      std::size_t hi = 0;
      bool has_lo = false;
      bool has_hi = false;
      while (j < pattern.size() && ascii::is_digit(pattern[j]) && lo < 100000) {
        lo = lo * 10 + static_cast<std::size_t>(pattern[j++] - '0');
        has_lo = true;
      }
      if (has_lo && j < pattern.size() && pattern[j] == ',') {
        ++j;
        while (j < pattern.size() && ascii::is_digit(pattern[j]) && hi < 100000) {
          hi = hi * 10 + static_cast<std::size_t>(pattern[j++] - '0');
          has_hi = true;
        }
        if (j < pattern.size() && pattern[j] == '}' && (!has_hi || hi >= 16)) {
          opened += has_hi ? hi : lo;
          out += '{' + std::to_string(std::min<std::size_t>(lo, 8)) + ",}";
          i = j;
          continue;
        }
      }
    }
    out += c;
  }
  if (opened < 256) return std::nullopt;
  return out;
}

// The pattern with an empty group after each `\b` that stands neither at its start nor at its
// end, and for each of the result's groups whether it is such a marker. The engine keeps its
// ASCII `\b` there, which is never stricter than the Unicode one where the pattern's side of it
// is an ASCII word character (as in every rule); the Unicode test then runs at the marker.
struct Marked {
  std::string pattern;
  std::vector<bool> markers;  // group g of `pattern` at [g - 1]
};
Marked mark_boundaries(std::string_view pattern) {
  Marked out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out.pattern += pattern.substr(i, 2);
      if (!in_class && pattern[i + 1] == 'b' && i > 0 && i + 2 < pattern.size()) {
        out.pattern += "()";
        out.markers.push_back(true);
      }
      ++i;
      continue;
    }
    if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      out.pattern += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.pattern += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.pattern += pattern[++i];
      continue;
    } else if (c == '(' && (i + 1 >= pattern.size() || pattern[i + 1] != '?' ||
                            pattern.substr(i + 1).starts_with("?P<"))) {
      out.markers.push_back(false);
    }
    out.pattern += c;
  }
  return out;
}

// `[^BODY]{m,n}` followed by a byte that BODY names can only end right before that byte, so the
// run may be matched as `([^BODY]*)` and its length checked after the match: a tiny program in
// place of n copies of the class. Sound only when the rest of the pattern parses one way at
// each start, which the caller of compile_counted vouches for.
struct Opened {
  std::string pattern;
  std::vector<Tail::Run> runs;
  std::vector<int> groups;
};
Opened open_counted_runs(std::string_view pattern) {
  Opened out;
  out.groups.push_back(0);
  int engine_groups = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out.pattern += pattern.substr(i, 2);
      ++i;
      continue;
    }
    if (c == '(') {
      if (i + 1 >= pattern.size() || pattern[i + 1] != '?') out.groups.push_back(++engine_groups);
      out.pattern += c;
      continue;
    }
    if (c != '[') {
      out.pattern += c;
      continue;
    }
    // A class: find its end, then a counted repeat and the byte after it.
    std::size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == '^') ++j;
    if (j < pattern.size() && pattern[j] == ']') ++j;
    while (j < pattern.size() && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
    if (j >= pattern.size()) {
      out.pattern += pattern.substr(i);
      break;
    }
    const std::string_view cls = pattern.substr(i, j + 1 - i);
    std::size_t k = j + 1;
    std::size_t lo = 0, hi = 0;
    bool counted = cls.starts_with("[^") && k < pattern.size() && pattern[k] == '{';
    if (counted) {
      const std::size_t close = pattern.find('}', k);
      const std::size_t comma = pattern.find(',', k);
      counted = close != std::string_view::npos && comma != std::string_view::npos && comma < close;
      for (std::size_t q = k + 1; counted && q < close; ++q) {
        counted = q == comma || ascii::is_digit(pattern[q]);
      }
      if (counted) {
        lo = std::stoul(std::string(pattern.substr(k + 1, comma - k - 1)));
        hi = std::stoul(std::string(pattern.substr(comma + 1, close - comma - 1)));
        std::size_t after = close + 1;
        while (after < pattern.size() && pattern[after] == ')') ++after;  // groups take no bytes
        // The byte after the repeat, a plain punctuation byte the class leaves out.
        counted =
            after < pattern.size() && hi >= 16 && !ascii::is_alnum(pattern[after]) &&
            std::string_view("\\[](){}|?*+.^$").find(pattern[after]) == std::string_view::npos &&
            cls.substr(2).find(pattern[after]) != std::string_view::npos;
        k = close + 1;
      }
    }
    if (!counted) {
      out.pattern += cls;
      i = j;
      continue;
    }
    out.pattern += '(';
    out.pattern += cls;
    out.pattern += "*)";
    out.runs.push_back({++engine_groups, lo, hi});
    i = k - 1;
  }
  return out;
}

// The compiled state of `pattern`; null when it does not compile.
std::shared_ptr<State> compile_text_or_bytes(std::string_view pattern, bool counted = false) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingUTF8);
  opt.set_log_errors(false);
  std::string_view body = pattern;
  if (body.starts_with("(?i)")) body.remove_prefix(4);
  bool word_start = body.starts_with("\\b");
  bool word_end = pattern.ends_with("\\b") && !pattern.ends_with("\\\\b");
  // A leading `\b` is tested by hand alone: it holds or fails for every way of matching from one
  // start, and the engine, freed of it, can skip ahead to the literal that follows.
  std::string unbounded;
  if (word_start) {
    unbounded =
        std::string(pattern.substr(0, pattern.size() - body.size())) + std::string(body.substr(2));
    pattern = unbounded;
  }
  Marked marked = mark_boundaries(pattern);
  pattern = marked.pattern;
  std::shared_ptr<const RE2> re;
  Tail tail;
  Opened opened;
  if (counted) {
    opened = open_counted_runs(pattern);
    pattern = opened.pattern;
  }
  // The shortened pattern differs from the full one only in a final repeat count, so when it
  // compiles the full one would too (the engine's repeat limit checked here); compiling only
  // the short one saves most of the build time of the rules with long final classes.
  std::string program;
  if (auto split = split_tail(pattern)) {
    program = rewrite_white_space(split->first);
    auto shorter = std::make_shared<const RE2>(program, opt);
    if (shorter->ok()) {
      re = std::move(shorter);
      tail = std::move(split->second);
    }
  }
  if (!re) {
    program = rewrite_white_space(pattern);
    re = std::make_shared<const RE2>(program, opt);
    if (!re->ok()) return nullptr;
  }
  if (re->NumberOfCapturingGroups() > 7) return nullptr;
  tail.runs = std::move(opened.runs);
  const bool has_markers =
      std::find(marked.markers.begin(), marked.markers.end(), true) != marked.markers.end();
  if (!tail.runs.empty() || has_markers) {
    // The engine's group for each group of the marked pattern, then the caller's groups alone.
    if (counted && opened.groups.size() != marked.markers.size() + 1) return nullptr;
    auto engine = [&](std::size_t g) { return counted ? opened.groups[g] : static_cast<int>(g); };
    tail.groups.push_back(0);
    for (std::size_t g = 1; g <= marked.markers.size(); ++g) {
      (marked.markers[g - 1] ? tail.boundaries : tail.groups).push_back(engine(g));
    }
  }
  auto st = std::make_shared<State>();
  st->re = std::move(re);
  st->word_start = word_start;
  st->word_end = word_end;
  st->tail = std::move(tail);
  st->program = std::move(program);
  return st;
}

const State* ready(State* st) {
  if (st == nullptr) return nullptr;
  if (st->deferred) {
    std::call_once(st->once, [st] {
      auto compiled = compile_text_or_bytes(st->pattern, st->counted);
      if (!compiled) die("valid rule regex");
      st->re = compiled->re;
      st->word_start = compiled->word_start;
      st->word_end = compiled->word_end;
      st->tail = compiled->tail;
      st->program = compiled->program;
    });
  }
  return st;
}

// Whether the pattern can match anywhere in `hay`. The loose pattern answers first, so that a
// large pattern is compiled only for a text that may hold a match.
// The loose pattern of a deferred one, built on first use; null when it has none. A counted
// pattern's own program is already as small as the loose one, so it has none.
const re2::RE2* gate_of(State* st) {
  if (!st->deferred || st->counted) return nullptr;
  std::call_once(st->gate_once, [st] {
    // The engine runs the pattern without its split-off tail, so the gate opens that one; and
    // without its leading `\b`, whose Unicode meaning the engine's ASCII one may not admit.
    std::string pattern = st->pattern;
    std::string_view body = pattern;
    if (body.starts_with("(?i)")) body.remove_prefix(4);
    if (body.starts_with("\\b")) pattern.erase(pattern.size() - body.size(), 2);
    auto split = split_tail(pattern);
    auto loose = loose_pattern(split ? std::string_view(split->first) : std::string_view(pattern));
    if (!loose) return;
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingUTF8);
    opt.set_log_errors(false);
    auto re = std::make_shared<const RE2>(rewrite_white_space(*loose), opt);
    if (re->ok()) st->gate = std::move(re);
  });
  return st->gate.get();
}

bool may_match(State* st, std::string_view hay) {
  if (st == nullptr) return false;
  const re2::RE2* gate = gate_of(st);
  if (gate == nullptr) return true;
  return gate->Match(re2::StringPiece(hay.data(), hay.size()), 0, hay.size(), RE2::UNANCHORED,
                     nullptr, 0);
}

std::optional<Regex::Match> accept_match(const re2::RE2& re, bool word_start, bool word_end,
                                         const Tail& tail, std::string_view hay,
                                         const re2::StringPiece* groups, std::size_t& pos);

// The engine's match from `pos` into `groups` (`ngroups` of them; with `whole_only` the caller
// reads group 0 alone). A pattern with marked inner boundaries whose caller reads group 0 alone
// is matched for that first: where the match and the bytes beside it are ASCII the engine's `\b`
// was the Unicode one already, so the markers are placed (matching again from the match's start,
// which finds the same match) only otherwise.
bool engine_match(const re2::RE2& re, const Tail& tail, const re2::StringPiece& whole,
                  std::size_t pos, RE2::Anchor anchor, re2::StringPiece* groups, int ngroups,
                  bool whole_only) {
  for (int g = 0; g < ngroups; ++g) groups[g] = re2::StringPiece();
  if (tail.boundaries.empty() || !tail.runs.empty() || !(whole_only || tail.groups.size() == 1)) {
    return re.Match(whole, pos, whole.size(), anchor, groups, whole_only ? 1 : ngroups);
  }
  if (!re.Match(whole, pos, whole.size(), anchor, groups, 1)) return false;
  const auto s = static_cast<std::size_t>(groups[0].data() - whole.data());
  const std::size_t from = s > 0 ? s - 1 : 0;
  const std::size_t to = std::min(whole.size(), s + groups[0].size() + 1);
  if (ascii::is_ascii(std::string_view(whole.data() + from, to - from))) return true;
  return re.Match(whole, s, whole.size(), RE2::ANCHOR_START, groups, ngroups);
}

// The next acceptable match at or after `pos`; `pos` moves to where the search goes on.
std::optional<Regex::Match> match_at(const re2::RE2& re, bool word_start, bool word_end,
                                     const Tail& tail, std::string_view hay, std::size_t& pos) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  re2::StringPiece groups[8];
  if (ngroups > 8) std::abort();
  const re2::StringPiece whole(hay.data(), hay.size());
  while (pos <= hay.size()) {
    if (!engine_match(re, tail, whole, pos, RE2::UNANCHORED, groups, ngroups, false)) {
      pos = hay.size() + 1;
      return std::nullopt;
    }
    auto m = accept_match(re, word_start, word_end, tail, hay, groups, pos);
    if (m) return m;
  }
  return std::nullopt;
}

// The engine's match in `groups`, its tail grown and its boundaries checked: the match, or
// nothing with `pos` where the search goes on; after a match `pos` is where the next one may
// start.
std::optional<Regex::Match> accept_match(const re2::RE2& re, bool word_start, bool word_end,
                                         const Tail& tail, std::string_view hay,
                                         const re2::StringPiece* groups, std::size_t& pos) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  {
    const std::size_t s = static_cast<std::size_t>(groups[0].data() - hay.data());
    std::size_t e = s + groups[0].size();
    const std::size_t engine_end = e;
    // Locals, so the byte loop keeps its bounds in registers.
    const std::size_t size = hay.size();
    const auto& stops = tail.stops;
    for (std::size_t left = tail.extra; left > 0 && e < size; --left) {
      const unsigned char b = static_cast<unsigned char>(hay[e]);
      if (b < 0x80) {
        if (stops[b]) break;
        ++e;
        continue;
      }
      std::size_t next = e;
      const char32_t c = utf8::decode(hay, next);
      // The engine matches only well-formed characters.
      if (c == utf8::kReplacement && hay.substr(e, next - e) != "\xEF\xBF\xBD") break;
      if (tail.white_space && unicode::is_white_space(c)) break;
      e = next;
    }
    bool runs_fit = true;
    for (const Tail::Run& run : tail.runs) {
      // The engine matched whole characters: count those that do not continue one.
      std::size_t chars = 0;
      for (char b : std::string_view(groups[run.group].data(), groups[run.group].size())) {
        chars += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
      }
      runs_fit =
          runs_fit && groups[run.group].data() != nullptr && chars >= run.min && chars <= run.max;
    }
    bool inner_fit = true;
    for (int g : tail.boundaries) {
      inner_fit = inner_fit && (groups[g].data() == nullptr ||
                                unicode_word_boundary(
                                    hay, static_cast<std::size_t>(groups[g].data() - hay.data())));
    }
    if (!runs_fit || !inner_fit || (word_start && !unicode_word_boundary(hay, s)) ||
        (word_end && !unicode_word_boundary(hay, e))) {
      pos = s + char_step(hay, s);
      return std::nullopt;
    }
    Regex::Match m;
    const int shown = tail.groups.empty() ? ngroups : static_cast<int>(tail.groups.size());
    m.groups.assign(static_cast<std::size_t>(shown), std::nullopt);
    for (int out = 0; out < shown; ++out) {
      const int g = tail.groups.empty() ? out : tail.groups[static_cast<std::size_t>(out)];
      if (groups[g].data() == nullptr) continue;
      const std::size_t gs = static_cast<std::size_t>(groups[g].data() - hay.data());
      std::size_t ge = gs + groups[g].size();
      if (ge == engine_end) ge = e;
      m.groups[static_cast<std::size_t>(out)] = std::make_pair(gs, ge);
    }
    pos = e > s ? e : e + char_step(hay, e);
    return m;
  }
  return std::nullopt;
}

}  // namespace

void Regex::for_each_match(std::string_view hay,
                           const std::function<bool(const Match&)>& fn) const {
  if (!may_match(state_.get(), hay)) return;
  const State* st = ready(state_.get());
  if (st == nullptr) return;
  std::size_t pos = 0;
  while (pos <= hay.size()) {
    auto m = match_at(*st->re, st->word_start, st->word_end, st->tail, hay, pos);
    if (!m || !fn(*m)) return;
  }
}

void Regex::for_each_match_near(std::string_view hay, const std::vector<std::size_t>& anchors,
                                std::size_t reach, bool whole_only,
                                const std::function<bool(const Match&)>& fn) const {
  State* st0 = state_.get();
  const State* st = ready(st0);
  if (st == nullptr) return;
  std::call_once(st0->near_once, [st0, reach] {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingUTF8);
    opt.set_log_errors(false);
    auto re = std::make_shared<const RE2>(
        "\\C{0," + std::to_string(reach) + "}?(?:" + st0->program + ")", opt);
    if (re->ok()) {
      st0->near = std::move(re);
      st0->near_reach = reach;
    }
  });
  if (!st->near || st->near_reach != reach) {
    for_each_match(hay, fn);
    return;
  }
  const re2::RE2& near = *st->near;
  const int ngroups = st->re->NumberOfCapturingGroups() + 1;
  re2::StringPiece groups[8];
  if (ngroups > 8) std::abort();
  const re2::StringPiece whole(hay.data(), hay.size());
  // Every start below `next` is ruled out; each anchored search rules out `reach` more.
  std::size_t next = 0;
  for (std::size_t i = 0; i < anchors.size() && next <= hay.size();) {
    const std::size_t a = anchors[i];
    if (a < next) {
      ++i;
      continue;
    }
    const std::size_t lo = std::max(next, a > reach ? a - reach : 0);
    // The anchored test alone runs on the engine's automaton; the groups then come from the
    // plain search from `lo`, which finds the same leftmost match.
    if (!near.Match(whole, lo, hay.size(), RE2::ANCHOR_START, nullptr, 0)) {
      next = lo + reach + 1;
      continue;
    }
    if (!engine_match(*st->re, st->tail, whole, lo, RE2::UNANCHORED, groups, ngroups, whole_only)) {
      next = hay.size() + 1;
      continue;
    }
    std::size_t pos = 0;
    auto m = accept_match(*st->re, st->word_start, st->word_end, st->tail, hay, groups, pos);
    next = pos;
    if (m && !fn(*m)) return;
  }
}

void Regex::for_each_match_at(std::string_view hay, const std::vector<std::size_t>& anchors,
                              const std::function<bool(const Match&)>& fn) const {
  State* st0 = state_.get();
  if (st0 == nullptr) return;
  // The loose pattern tries each anchor first, so a large pattern is compiled only once some
  // anchor may start a match.
  const re2::RE2* gate = gate_of(st0);
  const State* st = nullptr;
  int ngroups = 0;
  re2::StringPiece groups[8];
  const re2::StringPiece whole(hay.data(), hay.size());
  // Every start below `next` is ruled out: the leftmost search from there would pass over the
  // anchors that do not match and stop at the first that does.
  std::size_t next = 0;
  for (std::size_t a : anchors) {
    if (a < next || a > hay.size()) continue;
    if (gate != nullptr && !gate->Match(whole, a, hay.size(), RE2::ANCHOR_START, nullptr, 0)) {
      next = a + 1;
      continue;
    }
    if (st == nullptr) {
      st = ready(st0);
      if (st == nullptr) return;
      ngroups = st->re->NumberOfCapturingGroups() + 1;
      if (ngroups > 8) std::abort();
    }
    if (!engine_match(*st->re, st->tail, whole, a, RE2::ANCHOR_START, groups, ngroups, false)) {
      next = a + 1;
      continue;
    }
    std::size_t pos = 0;
    auto m = accept_match(*st->re, st->word_start, st->word_end, st->tail, hay, groups, pos);
    next = pos;
    if (m && !fn(*m)) return;
  }
}

std::optional<Regex::Match> Regex::find_from(std::string_view text, std::size_t from) const {
  const State* st = ready(state_.get());
  if (st == nullptr) return std::nullopt;
  std::size_t pos = from;
  return match_at(*st->re, st->word_start, st->word_end, st->tail, text, pos);
}

std::optional<Regex::Match> Regex::find_at_start(std::string_view text) const {
  const State* st = ready(state_.get());
  if (st == nullptr) return std::nullopt;
  const int ngroups = st->re->NumberOfCapturingGroups() + 1;
  re2::StringPiece groups[8];
  if (ngroups > 8) std::abort();
  if (!engine_match(*st->re, st->tail, re2::StringPiece(text.data(), text.size()), 0,
                    RE2::ANCHOR_START, groups, ngroups, false)) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  return accept_match(*st->re, st->word_start, st->word_end, st->tail, text, groups, pos);
}

int Regex::group_count() const {
  const State* st = ready(state_.get());
  if (st == nullptr) return 0;
  return st->tail.groups.empty() ? st->re->NumberOfCapturingGroups()
                                 : static_cast<int>(st->tail.groups.size()) - 1;
}

std::optional<Regex> try_compile(std::string_view pattern) {
  auto st = compile_text_or_bytes(pattern);
  if (!st) return std::nullopt;
  return Regex(std::move(st));
}

Regex compile(std::string_view pattern) {
  auto st = std::make_shared<State>();
  st->deferred = true;
  st->pattern = std::string(pattern);
  return Regex(std::move(st));
}

Regex compile_counted(std::string_view pattern) {
  Regex re = compile(pattern);
  re.state_->counted = true;
  return re;
}

}  // namespace mirq::regex
