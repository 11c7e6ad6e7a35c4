// Building the detector and scanning a text with it.
#include "core/detect.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace mirq::detect {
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

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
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
std::optional<std::pair<std::string, Regex::Tail>> split_tail(std::string_view pattern) {
  std::size_t close = pattern.size();
  while (close > 0 && pattern[close - 1] == ')') --close;
  if (close == pattern.size() || close == 0 || pattern[close - 1] != '}') return std::nullopt;
  const std::size_t brace = pattern.rfind('{', close);
  if (brace == std::string_view::npos || brace == 0 || pattern[brace - 1] != ']') return std::nullopt;
  const std::string_view counts = pattern.substr(brace + 1, close - 1 - brace - 1);
  const std::size_t comma = counts.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == counts.size()) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    std::size_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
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
  Regex::Tail tail;
  tail.extra = n - m;
  for (std::size_t i = open + 2; i < brace - 1; ++i) {
    const char c = pattern[i];
    if (c == '[' || c == ']' || c == '-' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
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
    } else if (e == 'x' && i + 2 < brace - 1 && std::isxdigit(static_cast<unsigned char>(pattern[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(pattern[i + 2])) && pattern[i + 1] < '8') {
      tail.excluded += static_cast<char>(std::stoi(std::string(pattern.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (!((e >= '0' && e <= '9') || ((e | 0x20) >= 'a' && (e | 0x20) <= 'z'))) {
      tail.excluded += e;
    } else {
      return std::nullopt;
    }
  }
  std::string shortened(pattern.substr(0, brace));
  shortened += '{' + std::to_string(m) + '}';
  shortened += pattern.substr(close);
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
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && lo < 100000) {
        lo = lo * 10 + static_cast<std::size_t>(pattern[j++] - '0');
        has_lo = true;
      }
      if (has_lo && j < pattern.size() && pattern[j] == ',') {
        ++j;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && hi < 100000) {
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

bool alnum_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `rest` (a pattern after its leading `\b`) begins, inside any opening groups, with an
// ASCII letter or digit, and has no alternation at its top level that the `\b` would not cover.
bool literal_after_boundary(std::string_view rest) {
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < rest.size() && rest[i + 1] == '^') ++i;
      if (i + 1 < rest.size() && rest[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return false;
    }
  }
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == '(') i += starts_with(rest.substr(i), "(?:") ? 3 : 1;
  return i < rest.size() && alnum_byte(static_cast<unsigned char>(rest[i]));
}

bool ascii_word_byte(unsigned char c) { return alnum_byte(c) || c == '_'; }
bool ascii_word_boundary(std::string_view s, std::size_t pos) {
  const bool before = pos > 0 && ascii_word_byte(static_cast<unsigned char>(s[pos - 1]));
  const bool after = pos < s.size() && ascii_word_byte(static_cast<unsigned char>(s[pos]));
  return before != after;
}

std::optional<Regex> compile_text_or_bytes(std::string_view pattern) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingUTF8);
  opt.set_log_errors(false);
  std::string_view body = pattern;
  if (starts_with(body, "(?i)")) body.remove_prefix(4);
  bool word_start = starts_with(body, "\\b");
  bool word_end = ends_with(pattern, "\\b") && !ends_with(pattern, "\\\\b");
  // A leading `\b` hides the literal that follows it from the engine, which then cannot skip
  // ahead to that literal; the same (ASCII) boundary is checked by hand instead.
  std::string unbounded;
  const bool ascii_start = word_start && literal_after_boundary(body.substr(2));
  if (ascii_start) {
    unbounded = std::string(pattern.substr(0, pattern.size() - body.size())) +
                std::string(body.substr(2));
    pattern = unbounded;
  }
  std::shared_ptr<const RE2> re;
  Regex::Tail tail;
  // The shortened pattern differs from the full one only in a final repeat count, so when it
  // compiles the full one would too (the engine's repeat limit checked here); compiling only
  // the short one saves most of the build time of the rules with long final classes.
  if (auto split = split_tail(pattern)) {
    auto shorter = std::make_shared<const RE2>(rewrite_white_space(split->first), opt);
    if (shorter->ok()) {
      re = std::move(shorter);
      tail = std::move(split->second);
    }
  }
  if (!re) {
    re = std::make_shared<const RE2>(rewrite_white_space(pattern), opt);
    if (!re->ok()) return std::nullopt;
  }
  if (re->NumberOfCapturingGroups() > 7) return std::nullopt;
  return Regex(std::move(re), word_start, word_end, std::move(tail), ascii_start);
}

struct Span {
  std::size_t start;
  std::size_t end;
};

void sort_and_merge_windows(std::vector<Span>& hits, std::vector<Span>& out,
                            const std::function<Span(const Span&)>& window_of) {
  std::sort(hits.begin(), hits.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  for (const Span& h : hits) {
    Span w = window_of(h);
    if (!out.empty() && w.start <= out.back().end) {
      out.back().end = std::max(out.back().end, w.end);
    } else {
      out.push_back(w);
    }
  }
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Left extension stops at these: anything that cannot belong to a token.
bool token_byte(unsigned char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
}
bool window_stop_byte(unsigned char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '\'': case '<':
    case '>': case '`':
      return true;
    default:
      return false;
  }
}

// Windows of one rule, computed for hits in ascending start order. Both scans remember how far
// they got, so dense hits over a long run without blanks cost linear time, not 4 KiB per hit,
// and neither looks further back than a window can reach.
class SecretWindows {
 public:
  SecretWindows(std::string_view text, std::size_t w) : text_(text), w_(w) {}

  Span operator()(const Span& hit) {
    const std::size_t n = text_.size();
    const std::size_t s = hit.start;
    const std::size_t start = s < 64 ? 0 : s - 64;
    const std::size_t floor = s < 320 ? 0 : s - 320;
    // The last byte before `start` that is not a token byte; starts never decrease. Bytes
    // before `floor` cannot matter, so the walk jumps there instead of crossing the text.
    if (scanned_ < floor) {
      scanned_ = floor;
      last_break_ = 0;
    }
    while (scanned_ < start) {
      if (!token_byte(static_cast<unsigned char>(text_[scanned_]))) last_break_ = scanned_ + 1;
      ++scanned_;
    }
    const std::size_t left = std::max(floor, std::min(start, last_break_));
    std::size_t right = hit.end + w_;
    if (right >= n) return {left, n};
    const std::size_t limit = std::min(n, right + 4096);
    if (right < run_from_ || right > run_to_) {
      run_from_ = right;
      run_to_ = right;
    }
    // [run_from_, run_to_) holds no stop byte; extend it as far as this query needs.
    while (run_to_ < limit && !window_stop_byte(static_cast<unsigned char>(text_[run_to_]))) ++run_to_;
    return {left, std::min(run_to_, limit)};
  }

 private:
  std::string_view text_;
  std::size_t w_;
  std::size_t scanned_ = 0;
  std::size_t last_break_ = 0;  // one past the last non-token byte seen, 0 = none
  std::size_t run_from_ = 0;
  std::size_t run_to_ = 0;
};

void scan_secrets(const Detector& d, std::string_view text, std::vector<Candidate>& out) {
  const std::size_t rule_count = d.rules.size();
  std::vector<char> selected(rule_count, 0);
  std::vector<std::vector<Span>> hits(rule_count);
  for (std::size_t i : d.unkeyed_rules) selected[i] = 1;
  if (d.keyword_automaton) {
    for (const auto& m : d.keyword_automaton->find_all(text)) {
      for (std::size_t i : d.keyword_rules[m.pattern]) {
        selected[i] = 1;
        if (d.rules[i].window != 0) hits[i].push_back({m.start, m.end});
      }
    }
  }
  for (std::size_t i = 0; i < rule_count; ++i) {
    if (!selected[i]) continue;
    const CompiledRule& cr = d.rules[i];
    std::vector<Span> windows;
    if (cr.window == 0 || hits[i].empty()) {
      windows.push_back({0, text.size()});
    } else {
      SecretWindows window_of(text, cr.window);
      sort_and_merge_windows(hits[i], windows, [&](const Span& h) { return window_of(h); });
    }
    const bool keyed = cr.rule->validator.tag == ValidatorTag::GenericSecret;
    const std::size_t value_group = keyed ? 2 : 1;
    for (const Span& w : windows) {
      std::string_view hay = text.substr(w.start, w.end - w.start);
      cr.pattern.for_each_match(hay, [&](const Regex::Match& m) {
        if (m.groups.size() <= value_group || !m.groups[value_group]) return true;
        std::size_t start = w.start + m.groups[value_group]->first;
        std::size_t end = w.start + m.groups[value_group]->second;
        if (!utf8::is_boundary(text, start)) return true;
        end = utf8::floor_boundary(text, end);
        if (end <= start) return true;
        std::optional<std::string_view> key;
        if (keyed && m.groups[1]) {
          std::string_view k = hay.substr(m.groups[1]->first,
                                          m.groups[1]->second - m.groups[1]->first);
          if (utf8::is_valid(k)) key = k;
        }
        std::string_view whole =
            hay.substr(m.groups[0]->first, m.groups[0]->second - m.groups[0]->first);
        if (auto c = validate_secret_match(d, text, *cr.rule, start, end, key, whole)) {
          out.push_back(std::move(*c));
        }
        return true;
      });
    }
  }
}

bool card_glued(std::string_view text, std::size_t s) {
  if (s == 0) return false;
  unsigned char b = static_cast<unsigned char>(text[s - 1]);
  if (is_ascii_alnum(b) || b == '#' || b == '$' || b == '.' || b == '/' || b == '_') return true;
  return b == '-' && s >= 2 && is_digit(static_cast<unsigned char>(text[s - 2]));
}

// The bytes a match of a personal-data pattern is made of, its least length and a byte it
// must hold. These patterns have no anchors or boundaries, so no match spans a byte outside its
// alphabet: each long enough run of alphabet bytes, searched on its own, gives the same matches
// as the whole text, and most of the text is never handed to the engine.
struct RunFilter {
  std::string_view ranges;  // pairs of first and last byte
  std::size_t min_len = 0;
  char required = 0;
};
constexpr RunFilter kPiiRunFilters[12] = {
    {"AZaz09..__%%++--@@", 6, '@'},  // email
    {"09++  --", 11, 0},             // phone-bd
    {},                              // phone-intl: the engine skips to its leading "+" itself
    {},                              // phone-national: searched near its keywords only
    {"09  --", 13, 0},               // credit-card
    {"AZ09  ", 15, 0},               // iban
    {"09..", 7, 0},                  // ipv4
    {"09AFaf::", 2, 0},              // ipv6
    {}, {}, {}, {},                  // searched near their keywords only
};

using ByteSet = std::array<bool, 256>;
const std::array<ByteSet, 12>& pii_alphabets() {
  static const std::array<ByteSet, 12> sets = [] {
    std::array<ByteSet, 12> out{};
    for (std::size_t i = 0; i < 12; ++i) {
      const std::string_view r = kPiiRunFilters[i].ranges;
      for (std::size_t k = 0; k + 1 < r.size(); k += 2) {
        for (int c = static_cast<unsigned char>(r[k]); c <= static_cast<unsigned char>(r[k + 1]); ++c) {
          out[i][static_cast<std::size_t>(c)] = true;
        }
      }
    }
    return out;
  }();
  return sets;
}

// Runs of one entry's alphabet, found left to right; remembers the run it last returned so that
// repeated searches inside one long run stay linear.
class Runs {
 public:
  Runs(std::string_view text, std::uint8_t entry)
      : text_(text), set_(pii_alphabets()[entry]), filter_(kPiiRunFilters[entry]) {}

  // The first qualifying run that ends after `from`, clipped to start at `from` at the earliest.
  std::optional<Span> next(std::size_t from) {
    const std::size_t n = text_.size();
    if (!(from >= run_.start && from < run_.end)) {
      if (from >= n) return std::nullopt;
      run_.start = from;
      run_.end = from;
      while (run_.end < n && in(run_.end)) ++run_.end;
      run_ok_ = run_.end > run_.start && qualifies(run_);
    }
    // Any run long enough covers the byte `min_len - 1` after where it may start, so the
    // search looks at that byte first and skips `min_len` bytes when it is outside.
    const std::size_t len = std::max<std::size_t>(filter_.min_len, 1);
    std::size_t p = run_.end;  // a byte outside the alphabet, or the end of the text
    while (!run_ok_) {
      if (n - p < len) return std::nullopt;
      const std::size_t probe = p + len - 1;
      if (!in(probe)) {
        p = probe + 1;
        continue;
      }
      run_.start = probe;
      while (run_.start > p && in(run_.start - 1)) --run_.start;
      run_.end = probe + 1;
      while (run_.end < n && in(run_.end)) ++run_.end;
      run_ok_ = qualifies(run_);
      p = run_.end;
    }
    return Span{std::max(from, run_.start), run_.end};
  }

 private:
  bool in(std::size_t p) const { return set_[static_cast<unsigned char>(text_[p])]; }
  bool qualifies(const Span& r) const {
    if (r.end - r.start < filter_.min_len) return false;
    return filter_.required == 0 ||
           text_.substr(r.start, r.end - r.start).find(filter_.required) != std::string_view::npos;
  }
  std::string_view text_;
  const ByteSet& set_;
  const RunFilter& filter_;
  Span run_{0, 0};
  bool run_ok_ = false;
};

void card_walk(const Detector& d, const PiiPattern& entry, std::string_view text,
               std::vector<Candidate>& out) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::vector<std::size_t> ends;
  Runs runs(text, entry.entry);
  // The first match starting at or after `from`; none crosses the end of its run.
  auto find_from = [&](std::size_t from) -> std::optional<Span> {
    while (auto run = runs.next(from)) {
      std::string_view hay = text.substr(run->start, run->end - run->start);
      if (auto m = entry.pattern.find_from(hay, 0); m && m->groups[0]) {
        return Span{run->start + m->groups[0]->first, run->start + m->groups[0]->second};
      }
      from = run->end;
    }
    return std::nullopt;
  };
  while (pos < n) {
    auto m = find_from(pos);
    if (!m) break;
    const std::size_t s = m->start;
    const std::size_t e = m->end;
    ends.clear();
    for (std::size_t p = s + 1; p <= e; ++p) {
      if (is_digit(static_cast<unsigned char>(text[p - 1])) &&
          (p == e || !is_digit(static_cast<unsigned char>(text[p])))) {
        ends.push_back(p);
      }
    }
    bool moved = false;
    if (!card_glued(text, s)) {
      for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        const std::size_t p = *it;
        if (p < n) {
          unsigned char b = static_cast<unsigned char>(text[p]);
          if (b == '_' || is_ascii_alnum(b)) continue;
          if (b == '.' && p + 1 < n && is_digit(static_cast<unsigned char>(text[p + 1]))) continue;
        }
        std::string_view value = text.substr(s, p - s);
        auto hint = check_card(value);
        if (!hint) continue;
        if (!is_allowlisted(d.allowlist, value)) {
          Candidate c;
          c.finding = Finding{std::string(value), "CARD", "credit-card", "Payment card number",
                              std::move(hint), s, p, 0.95f, vault::Category::pii};
          c.tier = 3;
          out.push_back(std::move(c));
        }
        pos = p;
        moved = true;
        break;
      }
    }
    if (!moved) pos = std::max(s + 1, ends.empty() ? e : ends.front());
  }
}

void scan_pii(const Detector& d, std::string_view text, std::vector<Candidate>& out) {
  const std::size_t n = text.size();
  std::vector<std::vector<Span>> hits(d.pii_patterns.size());
  if (d.context_automaton) {
    for (const auto& m : d.context_automaton->find_all(text)) {
      for (std::size_t j : d.context_entries[m.pattern]) hits[j].push_back({m.start, m.end});
    }
  }
  auto check_in = [&](const PiiPattern& entry, std::size_t base, std::string_view hay) {
    entry.pattern.for_each_match(hay, [&](const Regex::Match& m) {
      if (auto c = check_pii_match(d.allowlist, text, entry, base + m.groups[0]->first,
                                   base + m.groups[0]->second)) {
        out.push_back(std::move(*c));
      }
      return true;
    });
  };
  for (std::size_t j = 0; j < d.pii_patterns.size(); ++j) {
    const PiiPattern& entry = d.pii_patterns[j];
    if (entry.entry == kPiiEmail && text.find('@') == std::string_view::npos) continue;
    if (entry.entry == kPiiCard) {
      card_walk(d, entry, text, out);
      continue;
    }
    if (entry.keywords.empty()) {
      if (kPiiRunFilters[entry.entry].ranges.empty()) {
        check_in(entry, 0, text);
        continue;
      }
      Runs runs(text, entry.entry);
      for (auto run = runs.next(0); run; run = runs.next(run->end)) {
        check_in(entry, run->start, text.substr(run->start, run->end - run->start));
      }
      continue;
    }
    if (hits[j].empty()) continue;
    std::vector<Span> windows;
    sort_and_merge_windows(hits[j], windows, [&](const Span& h) {
      return Span{h.start, std::min(n, h.end + 224)};
    });
    for (const Span& w : windows) check_in(entry, w.start, text.substr(w.start, w.end - w.start));
  }
}

void scan_custom_terms(const Detector& d, std::string_view text, std::vector<Candidate>& out) {
  auto alnum_or_underscore = [](char32_t c) { return c == U'_' || unicode::is_alphanumeric(c); };
  for (const auto& m : d.custom_terms_automaton->find_all(text)) {
    const std::size_t s = m.start;
    const std::size_t e = m.end;
    if (e <= s || !utf8::is_boundary(text, s) || !utf8::is_boundary(text, e)) continue;
    std::size_t p = s;
    if (unicode::is_alphanumeric(utf8::decode(text, p)) && s > 0) {
      std::size_t q = s;
      if (alnum_or_underscore(utf8::decode_before(text, q))) continue;
    }
    p = e;
    if (unicode::is_alphanumeric(utf8::decode_before(text, p)) && e < text.size()) {
      std::size_t q = e;
      if (alnum_or_underscore(utf8::decode(text, q))) continue;
    }
    Candidate c;
    c.finding = Finding{std::string(text.substr(s, e - s)), "TERM", "custom-term", "Custom term",
                        std::string("Private name or term chosen by the user"), s, e, 1.0f,
                        vault::Category::custom};
    c.tier = 6;
    out.push_back(std::move(c));
  }
}

}  // namespace

// A compiled pattern, or the text of one still to compile. Once `once` has run, nothing in it
// changes again, so any number of threads read it without a lock.
struct Regex::State {
  bool deferred = false;  // compiled at construction when false
  std::string pattern;
  std::once_flag gate_once;
  std::shared_ptr<const re2::RE2> gate;  // the loose pattern; none = always search
  std::once_flag once;
  std::shared_ptr<const re2::RE2> re;
  bool word_start = false;
  bool word_end = false;
  Tail tail;
  bool ascii_start = false;
};

Regex::Regex(std::shared_ptr<const re2::RE2> re, bool word_start, bool word_end, Tail tail,
             bool ascii_start)
    : state_(std::make_shared<State>()) {
  state_->ascii_start = ascii_start;
  state_->re = std::move(re);
  state_->word_start = word_start;
  state_->word_end = word_end;
  state_->tail = std::move(tail);
}

Regex Regex::deferred(std::string_view pattern) {
  Regex r;
  r.state_ = std::make_shared<State>();
  r.state_->deferred = true;
  r.state_->pattern = std::string(pattern);
  return r;
}

const Regex::State* Regex::ready() const {
  State* st = state_.get();
  if (st == nullptr) return nullptr;
  if (st->deferred) {
    std::call_once(st->once, [st] {
      auto compiled = compile_text_or_bytes(st->pattern);
      if (!compiled) die("valid rule regex");
      const State& c = *compiled->state_;
      st->re = c.re;
      st->word_start = c.word_start;
      st->word_end = c.word_end;
      st->tail = c.tail;
      st->ascii_start = c.ascii_start;
    });
  }
  return st;
}

// Whether the pattern can match anywhere in `hay`. The loose pattern answers first, so that a
// large pattern is compiled only for a text that may hold a match.
bool Regex::may_match(std::string_view hay) const {
  State* st = state_.get();
  if (st == nullptr) return false;
  if (!st->deferred) return true;
  std::call_once(st->gate_once, [st] {
    // The engine runs the pattern without its split-off tail, so the gate opens that one.
    auto split = split_tail(st->pattern);
    auto loose = loose_pattern(split ? std::string_view(split->first) : std::string_view(st->pattern));
    if (!loose) return;
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingUTF8);
    opt.set_log_errors(false);
    auto re = std::make_shared<const RE2>(rewrite_white_space(*loose), opt);
    if (re->ok()) st->gate = std::move(re);
  });
  if (!st->gate) return true;
  return st->gate->Match(re2::StringPiece(hay.data(), hay.size()), 0, hay.size(), RE2::UNANCHORED,
                         nullptr, 0);
}

int Regex::group_count() const {
  const State* st = ready();
  return st ? st->re->NumberOfCapturingGroups() : 0;
}

namespace {

// The next acceptable match at or after `pos`; `pos` moves to where the search goes on.
std::optional<Regex::Match> match_at(const re2::RE2& re, bool word_start, bool word_end,
                                     const Regex::Tail& tail, bool ascii_start,
                                     std::string_view hay, std::size_t& pos) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  re2::StringPiece groups[8];
  if (ngroups > 8) std::abort();
  const re2::StringPiece whole(hay.data(), hay.size());
  while (pos <= hay.size()) {
    if (!re.Match(whole, pos, hay.size(), RE2::UNANCHORED, groups, ngroups)) {
      pos = hay.size() + 1;
      return std::nullopt;
    }
    const std::size_t s = static_cast<std::size_t>(groups[0].data() - hay.data());
    std::size_t e = s + groups[0].size();
    const std::size_t engine_end = e;
    for (std::size_t n = 0; n < tail.extra && e < hay.size(); ++n) {
      const unsigned char b = static_cast<unsigned char>(hay[e]);
      if (b < 0x80) {
        if (tail.excluded.find(static_cast<char>(b)) != std::string::npos) break;
        if (tail.white_space && unicode::is_white_space(b)) break;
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
    if ((ascii_start && !ascii_word_boundary(hay, s)) ||
        (word_start && !unicode_word_boundary(hay, s)) ||
        (word_end && !unicode_word_boundary(hay, e))) {
      pos = s + char_step(hay, s);
      continue;
    }
    Regex::Match m;
    m.groups.assign(static_cast<std::size_t>(ngroups), std::nullopt);
    for (int g = 0; g < ngroups; ++g) {
      if (groups[g].data() == nullptr) continue;
      const std::size_t gs = static_cast<std::size_t>(groups[g].data() - hay.data());
      std::size_t ge = gs + groups[g].size();
      if (ge == engine_end) ge = e;
      m.groups[g] = std::make_pair(gs, ge);
    }
    pos = e > s ? e : e + char_step(hay, e);
    return m;
  }
  return std::nullopt;
}

}  // namespace

void Regex::for_each_match(std::string_view hay, const std::function<bool(const Match&)>& fn) const {
  if (!may_match(hay)) return;
  const State* st = ready();
  if (st == nullptr) return;
  std::size_t pos = 0;
  while (pos <= hay.size()) {
    auto m = match_at(*st->re, st->word_start, st->word_end, st->tail, st->ascii_start, hay, pos);
    if (!m || !fn(*m)) return;
  }
}

std::optional<Regex::Match> Regex::find_from(std::string_view text, std::size_t from) const {
  const State* st = ready();
  if (st == nullptr) return std::nullopt;
  std::size_t pos = from;
  return match_at(*st->re, st->word_start, st->word_end, st->tail, st->ascii_start, text, pos);
}

std::optional<Regex> try_compile_rule_regex(std::string_view pattern) {
  return compile_text_or_bytes(pattern);
}

Regex compile_rule_regex(std::string_view pattern) { return Regex::deferred(pattern); }

std::string decompose_bengali(std::string_view text, char32_t ch, std::string_view replacement) {
  std::string target;
  utf8::encode(target, ch);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, target.size()) == target) {
      out += replacement;
      i += target.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string bengali_variant(std::string_view keyword) {
  struct Decomposition {
    char32_t ch;
    std::string_view replacement;
  };
  static constexpr Decomposition kTable[] = {
      {U'\u09DF', "\u09AF\u09BC"}, {U'\u09DC', "\u09A1\u09BC"}, {U'\u09DD', "\u09A2\u09BC"},
      {U'\u09CB', "\u09C7\u09BE"}, {U'\u09CC', "\u09C7\u09D7"},
  };
  std::string out(keyword);
  for (const auto& d : kTable) out = decompose_bengali(out, d.ch, d.replacement);
  return out;
}

Detector build_detector(const DetectorConfig& config) {
  Detector d;
  if (config.secrets) {
    for (const SecretRule& row : SECRET_RULES) {
      d.rules.push_back({&row, compile_rule_regex(row.pattern), window_for_rule(row.id)});
    }
    if (config.genericEntropy) {
      d.rules.push_back({&ENTROPY_RULE, compile_rule_regex(ENTROPY_RULE.pattern), 0});
    }
  }
  for (std::size_t i = 0; i < d.rules.size(); ++i) {
    const auto& kws = d.rules[i].rule->keywords;
    if (kws.empty()) d.unkeyed_rules.push_back(i);
    for (std::string_view kw : kws) {
      auto it = std::find(d.keywords.begin(), d.keywords.end(), kw);
      if (it == d.keywords.end()) {
        d.keywords.emplace_back(kw);
        d.keyword_rules.push_back({i});
      } else {
        d.keyword_rules[static_cast<std::size_t>(it - d.keywords.begin())].push_back(i);
      }
    }
  }
  const multisearch::Options all_matches{multisearch::MatchKind::Overlapping, true};
  if (!d.keywords.empty()) d.keyword_automaton = multisearch::Searcher::build(d.keywords, all_matches);

  for (const PiiEntry& e : PII_PATTERNS) {
    if (pii_entry_enabled(config, e.entry)) {
      d.pii_patterns.push_back({compile_rule_regex(e.pattern), e.keywords, e.entry});
    }
  }
  for (std::size_t j = 0; j < d.pii_patterns.size(); ++j) {
    for (std::string_view kw : d.pii_patterns[j].keywords) {
      std::string forms[2] = {std::string(kw), bengali_variant(kw)};
      for (int f = 0; f < 2; ++f) {
        if (f == 1 && forms[1] == forms[0]) continue;
        auto it = std::find(d.context_keywords.begin(), d.context_keywords.end(), forms[f]);
        if (it == d.context_keywords.end()) {
          d.context_keywords.push_back(forms[f]);
          d.context_entries.push_back({j});
        } else {
          d.context_entries[static_cast<std::size_t>(it - d.context_keywords.begin())].push_back(j);
        }
      }
    }
  }
  if (!d.context_keywords.empty()) {
    d.context_automaton = multisearch::Searcher::build(d.context_keywords, all_matches);
  }

  std::vector<std::string> terms;
  for (const auto& t : config.customTerms) {
    std::string trimmed(unicode::trim_white_space(t));
    if (!trimmed.empty()) terms.push_back(std::move(trimmed));
  }
  if (!terms.empty()) {
    d.custom_terms_automaton = multisearch::Searcher::build(
        terms, multisearch::Options{multisearch::MatchKind::LeftmostLongest, true});
  }

  d.placeholder_pattern = compile_rule_regex(PLACEHOLDER_PATTERN);
  d.skip_pattern = compile_rule_regex(SKIP_PATTERN);

  for (const auto& a : config.allowlist) {
    std::string entry = ascii::lower(unicode::trim_white_space(a));
    if (!entry.empty()) d.allowlist.push_back(std::move(entry));
  }
  d.config = config;
  return d;
}

std::vector<Finding> scan_text(const Detector& d, std::string_view text) {
  std::vector<Finding> result;
  if (text.empty()) return result;

  std::vector<Span> skips;
  auto add_skips = [&](const Regex& re) {
    re.for_each_match(text, [&](const Regex::Match& m) {
      skips.push_back({m.groups[0]->first, m.groups[0]->second});
      return true;
    });
  };
  // Every placeholder holds "{{"; every data URI ";base64," and every integrity hash a digest
  // name and a hyphen. Texts without them cannot match, so the patterns are not run.
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  if (has("{{")) add_skips(d.placeholder_pattern);
  if ((has("data:") && has(";base64,")) ||
      (has("sha") && (has("sha1-") || has("sha256-") || has("sha384-") || has("sha512-")))) {
    add_skips(d.skip_pattern);
  }

  std::vector<Candidate> candidates;
  if (!d.rules.empty()) scan_secrets(d, text, candidates);
  if (!d.pii_patterns.empty()) scan_pii(d, text, candidates);
  if (d.custom_terms_automaton) scan_custom_terms(d, text, candidates);

  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    const std::uint64_t la = a.finding.end - a.finding.start;
    const std::uint64_t lb = b.finding.end - b.finding.start;
    if (la != lb) return la > lb;
    if (a.finding.confidence > b.finding.confidence) return true;
    if (a.finding.confidence < b.finding.confidence) return false;
    return a.finding.start < b.finding.start;
  });

  std::sort(skips.begin(), skips.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Span> merged;
  for (const Span& s : skips) {
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }

  std::map<std::uint64_t, std::uint64_t> accepted;  // start -> end
  for (Candidate& c : candidates) {
    const Finding& f = c.finding;
    if (f.confidence < 0.5f || f.start >= f.end) continue;
    // The last skip span starting before the candidate's end is the only one that can overlap.
    auto sk = std::lower_bound(merged.begin(), merged.end(), f.end,
                               [](const Span& s, std::uint64_t end) { return s.start < end; });
    if (sk != merged.begin() && std::prev(sk)->end > f.start) continue;
    auto ac = accepted.lower_bound(f.end);
    if (ac != accepted.begin() && std::prev(ac)->second > f.start) continue;
    accepted.emplace(f.start, f.end);
    result.push_back(std::move(c.finding));
  }
  std::sort(result.begin(), result.end(),
            [](const Finding& a, const Finding& b) { return a.start < b.start; });
  return result;
}

}  // namespace mirq::detect
