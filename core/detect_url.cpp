// The two URL rules (connection strings and passwords in URLs): where their matches can start,
// and their patterns matched by hand there, so that the large compiled programs of their counted
// repeats are built only for the texts the hand reading leaves to the engine.
#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>

#include "core/ascii.hpp"
#include "core/detect_internal.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::detect {
namespace {

// The URL rules as the table writes them, and the schemes each allows right before "://".
constexpr std::string_view kConnectionStringPattern =
    R"re((?i)\b((?:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|rediss?|amqps?|mssql|sqlserver|clickhouse|snowflake|jdbc:[a-z0-9]+)://[^\s:/@"'\x60]{0,128}:[^\s@/"'\x60]{1,256}@[^\s"'\x60<>]{1,512}))re";
constexpr std::string_view kConnectionSchemes[] = {
    "postgres", "postgresql", "mysql", "mariadb", "mongodb",   "mongodb+srv", "redis",
    "rediss",   "amqp",       "amqps", "mssql",   "sqlserver", "clickhouse",  "snowflake"};
constexpr std::string_view kUrlPasswordPattern =
    R"re((?i)\b(?:https?|ftp|sftp|ssh|git|wss?)://[^\s:/@"'\x60]{1,128}:([^\s@/"'\x60]{3,256})@[A-Za-z0-9.-]+)re";
constexpr std::string_view kUrlPasswordSchemes[] = {"http", "https", "ftp", "sftp",
                                                    "ssh",  "git",   "ws",  "wss"};

bool ends_with_folded(std::string_view hay, std::size_t at, std::string_view word) {
  if (at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii::lower(hay[at - word.size() + k]) != word[k]) return false;
  }
  return true;
}

bool starts_with_folded(std::string_view hay, std::size_t at, std::string_view word) {
  return hay.size() - at >= word.size() && ends_with_folded(hay, at + word.size(), word);
}

// The bytes that end the user and the password part for credentials_follow.
constexpr std::array<bool, 256> loose_stops(std::string_view also) {
  std::array<bool, 256> t{};
  for (char c : std::string_view("\t\n\v\f\r \"'`@/")) t[static_cast<unsigned char>(c)] = true;
  for (char c : also) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kLooseUserStops = loose_stops(":");
constexpr auto kLoosePasswordStops = loose_stops("");

// ---- the hand reading ----

// ASCII bytes that end each run: white space (the dialect's `\s`, which holds \v) and the bytes
// the class names.
template <std::size_t N>
constexpr std::array<bool, 128> stop_table(const char (&named)[N]) {
  std::array<bool, 128> t{};
  for (char c : std::string_view("\t\n\v\f\r ")) t[static_cast<unsigned char>(c)] = true;
  for (std::size_t i = 0; i + 1 < N; ++i) t[static_cast<unsigned char>(named[i])] = true;
  return t;
}
constexpr auto kUserStops = stop_table(":/@\"'`");
constexpr auto kPasswordStops = stop_table("@/\"'`");
constexpr auto kHostStops = stop_table("\"'`<>");

// The length of the character the engine's negated classes take at `p`, or 0 when they take
// none (so at the end of the text): a well-formed UTF-8 character other than white space, or an
// encoded surrogate (which the engine reads as a character too).
std::size_t class_char(std::string_view hay, std::size_t p, const std::array<bool, 128>& stops) {
  if (p >= hay.size()) return 0;
  const unsigned char b0 = static_cast<unsigned char>(hay[p]);
  if (b0 < 0x80) return stops[b0] ? 0 : 1;
  std::size_t next = p;
  const char32_t c = utf8::decode(hay, next);
  if (c != utf8::kReplacement || hay.substr(p, next - p) == "\xEF\xBF\xBD") {
    return unicode::is_white_space(c) ? 0 : next - p;
  }
  auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    const unsigned b = static_cast<unsigned char>(hay[p + i]);
    return b >= lo && b <= hi;
  };
  return b0 == 0xED && hay.size() - p >= 3 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
}

// The run of class characters from `p`, read until it ends or holds more than `limit`
// characters: where it stops and how many it holds.
struct Run {
  std::size_t end;
  std::size_t chars;
};
Run class_run(std::string_view hay, std::size_t p, const std::array<bool, 128>& stops,
              std::size_t limit) {
  std::size_t chars = 0;
  while (p < hay.size() && chars <= limit) {
    const std::size_t len = class_char(hay, p, stops);
    if (len == 0) break;
    p += len;
    ++chars;
  }
  return {p, chars};
}

// Where the "://" after the scheme that starts at `s` begins; npos when none does.
std::size_t scheme_end(bool url, std::string_view hay, std::size_t s) {
  auto followed = [&](std::size_t e) { return hay.substr(e, 3) == "://"; };
  for (std::string_view w : url ? std::span<const std::string_view>(kUrlPasswordSchemes)
                                : std::span<const std::string_view>(kConnectionSchemes)) {
    if (starts_with_folded(hay, s, w) && followed(s + w.size())) return s + w.size();
  }
  if (url || !starts_with_folded(hay, s, "jdbc:")) return std::string_view::npos;
  std::size_t e = s + 5;
  while (e < hay.size() && ascii::is_alnum(hay[e])) ++e;
  return e > s + 5 && followed(e) ? e : std::string_view::npos;
}

// The pattern's `\b` before the scheme's first letter (an ASCII letter): a Unicode word boundary.
bool boundary_before(std::string_view hay, std::size_t s) {
  if (s == 0) return true;
  std::size_t p = s;
  return !unicode::is_word_char(utf8::decode_before(hay, p));
}

// The end of the connection string's host run, which the engine starts with one class
// character at `p` and the dialect grows by up to 511 more, stopping at a byte sequence that is
// not a well-formed character.
std::size_t host_end(std::string_view hay, std::size_t p) {
  const std::size_t first = class_char(hay, p, kHostStops);
  if (first == 0) return std::string_view::npos;
  std::size_t e = p + first;
  for (std::size_t left = 511; left > 0 && e < hay.size(); --left) {
    const unsigned char b = static_cast<unsigned char>(hay[e]);
    if (b < 0x80) {
      if (kHostStops[b]) break;
      ++e;
      continue;
    }
    std::size_t next = e;
    const char32_t c = utf8::decode(hay, next);
    if (c == utf8::kReplacement && hay.substr(e, next - e) != "\xEF\xBF\xBD") break;
    if (unicode::is_white_space(c)) break;
    e = next;
  }
  return e;
}

// The match of the URL rule at `s` with the groups its pattern reports, if one starts there.
// Each part after the scheme is a greedy run of a class that leaves out the byte after it, so
// it matches only as the whole run and the pattern reads one way at each start.
std::optional<regex::Regex::Match> match_at(bool url, std::string_view hay, std::size_t s) {
  const std::size_t at = scheme_end(url, hay, s);
  if (at == std::string_view::npos || !boundary_before(hay, s)) return std::nullopt;
  const Run user = class_run(hay, at + 3, kUserStops, 128);
  if (user.chars < (url ? 1 : 0) || user.chars > 128 || user.end == hay.size() ||
      hay[user.end] != ':') {
    return std::nullopt;
  }
  const std::size_t pw = user.end + 1;
  const Run password = class_run(hay, pw, kPasswordStops, 256);
  if (password.chars < (url ? 3 : 1) || password.chars > 256 || password.end == hay.size() ||
      hay[password.end] != '@') {
    return std::nullopt;
  }
  const std::size_t host = password.end + 1;
  regex::Regex::Match m;
  if (url) {
    std::size_t e = host;
    while (e < hay.size() && (ascii::is_alnum(hay[e]) || hay[e] == '.' || hay[e] == '-')) ++e;
    if (e == host) return std::nullopt;
    m.groups = {std::make_pair(s, e), std::make_pair(pw, password.end)};
  } else {
    const std::size_t e = host_end(hay, host);
    if (e == std::string_view::npos) return std::nullopt;
    m.groups = {std::make_pair(s, e), std::make_pair(s, e)};
  }
  return m;
}

}  // namespace

bool credentials_follow(std::string_view hay, std::size_t scheme_end) {
  const std::size_t n = hay.size();
  std::size_t p = scheme_end;
  while (p < n && !kLooseUserStops[static_cast<unsigned char>(hay[p])]) ++p;
  if (p == n || hay[p] != ':') return false;
  const std::size_t password = ++p;
  while (p < n && !kLoosePasswordStops[static_cast<unsigned char>(hay[p])]) ++p;
  return p < n && p > password && hay[p] == '@';
}

bool scheme_precedes(const SecretRule& rule, std::string_view hay, std::size_t at) {
  if (rule.pattern == kUrlPasswordPattern) {
    return std::any_of(std::begin(kUrlPasswordSchemes), std::end(kUrlPasswordSchemes),
                       [&](std::string_view w) { return ends_with_folded(hay, at, w); });
  }
  if (rule.pattern != kConnectionStringPattern) return true;
  if (std::any_of(std::begin(kConnectionSchemes), std::end(kConnectionSchemes),
                  [&](std::string_view w) { return ends_with_folded(hay, at, w); })) {
    return true;
  }
  // jdbc:[a-z0-9]+
  std::size_t p = at;
  while (p > 0 && ascii::is_alnum(hay[p - 1])) --p;
  return p < at && ends_with_folded(hay, p, "jdbc:");
}

bool url_rule_by_hand(const SecretRule& rule) {
  return rule.pattern == kUrlPasswordPattern || rule.pattern == kConnectionStringPattern;
}

void add_scheme_starts(const SecretRule& rule, std::string_view hay, std::size_t at,
                       std::vector<std::size_t>& starts) {
  const bool url = rule.pattern == kUrlPasswordPattern;
  if (!url && rule.pattern != kConnectionStringPattern) return;
  for (std::string_view w : url ? std::span<const std::string_view>(kUrlPasswordSchemes)
                                : std::span<const std::string_view>(kConnectionSchemes)) {
    if (ends_with_folded(hay, at, w)) starts.push_back(at - w.size());
  }
  if (url) return;
  std::size_t p = at;
  while (p > 0 && ascii::is_alnum(hay[p - 1])) --p;
  if (p < at && ends_with_folded(hay, p, "jdbc:")) starts.push_back(p - 5);
}

void match_url_rule(const SecretRule& rule, std::string_view hay,
                    const std::vector<std::size_t>& starts,
                    const std::function<bool(const regex::Regex::Match&)>& report) {
  const bool url = rule.pattern == kUrlPasswordPattern;
  // As the engine's successive leftmost matches: each start not inside the last match is tried.
  std::size_t next = 0;
  for (std::size_t s : starts) {
    if (s < next) continue;
    if (auto m = match_at(url, hay, s)) {
      next = m->groups[0]->second;
      if (!report(*m)) return;
    }
  }
}

}  // namespace mirq::detect
