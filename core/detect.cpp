// Building the detector and scanning a text with it.
#include "core/detect.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <utility>

#include "core/ascii.hpp"
#include "core/detect_internal.hpp"
#include "core/pod_buffer.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirq::detect {
namespace {

struct Span {
  std::size_t start;
  std::size_t end;
};

using SpanBuffer = PodBuffer<Span>;

// The spans sorted, those that overlap or touch made one.
std::vector<Span> merge_spans(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}
// Candidates never move once made, so a text with thousands of them never copies them around.
using Candidates = std::deque<Candidate>;

template <class WindowOf>
void sort_and_merge_windows(SpanBuffer& hits, std::vector<Span>& out, WindowOf&& window_of) {
  auto before = [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  };
  // Keyword hits come ordered by their ends, which mostly orders their starts as well.
  if (!std::is_sorted(hits.begin(), hits.end(), before))
    std::sort(hits.begin(), hits.end(), before);
  for (const Span& h : hits) {
    Span w = window_of(h);
    if (!out.empty() && w.start <= out.back().end) {
      out.back().end = std::max(out.back().end, w.end);
    } else {
      out.push_back(w);
    }
  }
}

// Left extension stops at these: anything that cannot belong to a token.
// Byte classes as tables: these tests run on every byte the window and key scans cross.
template <class Pred>
constexpr std::array<bool, 256> byte_table(Pred p) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = p(static_cast<char>(c));
  return t;
}
constexpr auto kTokenBytes = byte_table([](char c) {
  return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
});
constexpr auto kNameBytes =
    byte_table([](char c) { return ascii::is_alnum(c) || c == '_' || c == '.' || c == '-'; });
bool token_byte(char c) { return kTokenBytes[static_cast<unsigned char>(c)]; }
constexpr auto kWindowStopBytes = byte_table([](char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == '`';
});
bool window_stop_byte(unsigned char c) { return kWindowStopBytes[c]; }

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
    // before `floor` cannot matter, so the walk jumps there instead of crossing the text. The
    // bytes not yet read are read back from `start`, which mostly stops after a few.
    if (scanned_ < floor) {
      scanned_ = floor;
      last_break_ = 0;
    }
    if (scanned_ < start) {
      std::size_t p = start;
      while (p > scanned_ && token_byte(text_[p - 1])) --p;
      if (p > scanned_) last_break_ = p;
      scanned_ = start;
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
    while (run_to_ < limit && !window_stop_byte(static_cast<unsigned char>(text_[run_to_])))
      ++run_to_;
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

constexpr std::uint8_t kPiiTier = 3;
constexpr std::size_t kDropped = static_cast<std::size_t>(-1);

// What acceptance reads of a candidate; `index` names it among the kept candidates.
struct Ranked {
  std::uint64_t start;
  std::uint64_t end;
  float confidence;
  std::uint8_t tier;
  std::size_t index;
};
Ranked rank(const Candidate& c, std::size_t index) {
  return {c.finding.start, c.finding.end, c.finding.confidence, c.tier, index};
}

// One bit per byte of the text: the bytes of accepted findings.
class TakenBytes {
 public:
  explicit TakenBytes(std::size_t n) : words_((n + 63) / 64, 0) {}
  bool any(std::uint64_t s, std::uint64_t e) const {
    for (std::uint64_t p = s; p < e;) {
      const std::uint64_t w = p / 64;
      const std::uint64_t upto = std::min<std::uint64_t>(e, (w + 1) * 64);
      if (words_[w] & bits(p % 64, upto - w * 64)) return true;
      p = upto;
    }
    return false;
  }
  void take(std::uint64_t s, std::uint64_t e) {
    for (std::uint64_t p = s; p < e;) {
      const std::uint64_t w = p / 64;
      const std::uint64_t upto = std::min<std::uint64_t>(e, (w + 1) * 64);
      words_[w] |= bits(p % 64, upto - w * 64);
      p = upto;
    }
  }

 private:
  // Bits [from, to) of a word, 0 <= from < to <= 64.
  static std::uint64_t bits(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t high = to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
    return high & ~((std::uint64_t{1} << from) - 1);
  }
  std::vector<std::uint64_t> words_;
};

// The generic key = value rule reads only near its keywords. Each of its matches holds a key
// name ending in one of the rule's alternatives, and each alternative holds a keyword of the
// rule within 11 bytes of its start, after at most 40 bytes of name; from there the name runs
// over name bytes to the optional backslash and quote, blanks and the operator. A keyword
// without that tail opens no match. Under case folding KELVIN SIGN and LONG S match the ASCII
// letters k and s, so a text holding either is searched in full.
constexpr std::string_view kNearRuleId = "generic-secret";
constexpr std::size_t kNearReach = 56;

bool name_byte(char c) { return kNameBytes[static_cast<unsigned char>(c)]; }

bool opens_key_value(std::string_view hay, std::size_t keyword_end) {
  std::size_t p = keyword_end;
  const std::size_t n = hay.size();
  while (p < n && name_byte(hay[p])) ++p;
  if (p < n && hay[p] == '\\') ++p;
  if (p < n && (hay[p] == '"' || hay[p] == '\'' || hay[p] == '`')) ++p;
  while (p < n && (hay[p] == ' ' || hay[p] == '\t')) ++p;
  return p < n && (hay[p] == '=' || hay[p] == ':' || hay[p] == '?');
}

// The rule's groups from its whole match alone. The key name holds only name bytes and is
// followed by a byte that is none, so it is the run of them where the match starts; the rest of
// the match is the pattern after the name's group, matched from there. Nothing when the row does
// not have that form.
struct NearGroups {
  regex::Regex rest;  // the pattern after the key name's group; its group 1 is the value
};
const std::optional<NearGroups>& near_groups(std::string_view pattern) {
  static const std::optional<NearGroups> groups = [pattern]() -> std::optional<NearGroups> {
    constexpr std::string_view kHead = "(?i)\\b(";
    constexpr std::string_view kNameEnd = ")\\\\?[\"'\\x60]?[ \\t]*(?:=";
    const std::size_t cut = pattern.find(kNameEnd);
    if (!pattern.starts_with(kHead) || cut == std::string_view::npos) return std::nullopt;
    for (char c : pattern.substr(kHead.size(), cut - kHead.size())) {
      if (!ascii::is_lower(c) && !ascii::is_digit(c) &&
          std::string_view("()?:|[]{},_.-").find(c) == std::string_view::npos) {
        return std::nullopt;
      }
    }
    return NearGroups{regex::compile("(?i)" + std::string(pattern.substr(cut + 1)))};
  }();
  return groups;
}

// The generic rule as written in the table, matched by hand when the table still holds it.
// Every byte of the key name is a name byte and the byte after it is none, so the name is the
// whole run of name bytes from the match's start; it holds one of the key words at most 40
// bytes from its start and at most 20 before its end. The rest has one reading at each byte
// (the quote, blanks and backslashes are not value bytes) apart from the operators, tried in
// the pattern's order. A value holding a byte outside ASCII is left to the engine.
constexpr std::string_view kGenericPattern =
    R"re((?i)\b([a-z0-9_.-]{0,40}?(?:passw(?:or)?d|passphrase|pwd|secret|token|api[_.-]?key|apikey|access[_.-]?key|private[_.-]?key|client[_.-]?secret|auth[_.-]?(?:key|token)|credentials?|session[_.-]?(?:key|secret)|signing[_.-]?key|encryption[_.-]?key|master[_.-]?key|dsn)[a-z0-9_.-]{0,20})\\?["'\x60]?[ \t]*(?:=|:=|:|=>|\?=)[ \t]*\\?["'\x60]?([^\s"'\x60;,<>(){}\[\]\\]{4,200}))re";
// The key words; `?` stands for one optional `_`, `.` or `-`.
constexpr std::string_view kKeyWords[] = {
    "passwd",         "password",    "passphrase",     "pwd",         "secret",
    "token",          "api?key",     "access?key",     "private?key", "client?secret",
    "auth?key",       "auth?token",  "credential",     "credentials", "session?key",
    "session?secret", "signing?key", "encryption?key", "master?key",  "dsn"};
constexpr std::size_t kLongestKeyWord = 15;  // with its separator
constexpr auto kValueStopBytes = byte_table([](char c) {
  return (c >= '\t' && c <= '\r') || c == ' ' ||
         std::string_view("\"'`;,<>(){}[]\\").find(c) != std::string_view::npos;
});

// The end of `word` matched at `q` within [q, r), ASCII case folded; 0 when it does not match.
std::size_t key_word_end(std::string_view hay, std::size_t q, std::size_t r,
                         std::string_view word) {
  std::size_t p = q;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (word[k] == '?') {
      if (p < r && (hay[p] == '_' || hay[p] == '.' || hay[p] == '-')) ++p;
      continue;
    }
    if (p >= r || ascii::lower(hay[p]) != word[k]) return 0;
    ++p;
  }
  return p;
}

// Whether some key word starts in [s, s + 40] and ends at most 20 bytes before `r`.
bool holds_key_word(std::string_view hay, std::size_t s, std::size_t r) {
  const std::size_t from = r - s > 20 + kLongestKeyWord ? r - 20 - kLongestKeyWord : s;
  for (std::size_t q = from; q <= s + 40 && q < r; ++q) {
    for (std::string_view word : kKeyWords) {
      const std::size_t e = key_word_end(hay, q, r, word);
      if (e != 0 && r - e <= 20) return true;
    }
  }
  return false;
}

// The pattern's `\b` at `s`: the engine's ASCII one and the Unicode one checked after it.
bool generic_boundary(std::string_view hay, std::size_t s) {
  auto ascii_word = [](char c) { return ascii::is_alnum(c) || c == '_'; };
  const bool ascii_before = s > 0 && ascii_word(hay[s - 1]);
  const bool ascii_after = s < hay.size() && ascii_word(hay[s]);
  if (ascii_before == ascii_after) return false;
  std::size_t p = s;
  const bool before = s > 0 && unicode::is_word_char(utf8::decode_before(hay, p));
  p = s;
  const bool after = s < hay.size() && unicode::is_word_char(utf8::decode(hay, p));
  return before != after;
}

// What follows the key name at `r`: the value's range, none, or `unknown` when the value holds
// a byte outside ASCII.
struct GenericRest {
  bool unknown = false;
  bool found = false;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
};
GenericRest generic_rest(std::string_view hay, std::size_t r) {
  const std::size_t n = hay.size();
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t p = r;
  if (p < n && hay[p] == '\\') ++p;
  if (p < n && quote(hay[p])) ++p;
  while (p < n && blank(hay[p])) ++p;
  GenericRest out;
  for (std::string_view op : {"=", ":=", ":", "=>", "?="}) {
    if (hay.substr(p, op.size()) != op) continue;
    std::size_t q = p + op.size();
    while (q < n && blank(hay[q])) ++q;
    if (q < n && hay[q] == '\\') ++q;
    if (q < n && quote(hay[q])) ++q;
    std::size_t v = q;
    while (v < n && v - q < 200) {
      const unsigned char b = static_cast<unsigned char>(hay[v]);
      if (b >= 0x80) {
        out.unknown = true;
        return out;
      }
      if (kValueStopBytes[b]) break;
      ++v;
    }
    if (v - q >= 4) {
      out.found = true;
      out.value_start = q;
      out.value_end = v;
      return out;
    }
  }
  return out;
}

// The generic rule's matches in `hay`, as the engine's successive leftmost matches would give
// them, with the groups of the whole match, the key name and the value. Every match starts at
// most kNearReach bytes before one of `anchors` (ascending, inside the match's key name), in
// the same run of name bytes; `rest` is the pattern after the key name, for values the hand
// reading leaves to the engine.
template <class Report>
void match_generic(std::string_view hay, const std::vector<std::size_t>& anchors,
                   const regex::Regex& rest, Report&& report) {
  const std::size_t n = hay.size();
  std::size_t next = 0;    // every start below is ruled out
  std::size_t run_at = 0;  // [run_at, run_end) holds only name bytes
  std::size_t run_end = 0;
  std::size_t rest_at = static_cast<std::size_t>(-1);
  GenericRest after;
  for (std::size_t a : anchors) {
    if (a < next) continue;
    if (!(a >= run_at && a < run_end)) {
      run_at = a;
      run_end = a;
      while (run_end < n && name_byte(hay[run_end])) ++run_end;
    }
    const std::size_t r = run_end;
    if (r != rest_at) {
      rest_at = r;
      after = generic_rest(hay, r);
      if (after.unknown) {
        after = GenericRest{};
        if (auto m = rest.find_at_start(hay.substr(r));
            m && m->groups[0] && m->groups[0]->first == 0 && m->groups.size() > 1 && m->groups[1]) {
          after.found = true;
          after.value_start = r + m->groups[1]->first;
          after.value_end = r + m->groups[1]->second;
        }
      }
    }
    const std::size_t lo = std::max(next, a > kNearReach ? a - kNearReach : 0);
    std::size_t first = a;
    while (first > lo && name_byte(hay[first - 1])) --first;
    next = a + 1;
    if (!after.found) continue;
    for (std::size_t s = first; s <= a; ++s) {
      if (!generic_boundary(hay, s) || !holds_key_word(hay, s, r)) continue;
      regex::Regex::Match m;
      m.groups = {std::make_pair(s, after.value_end), std::make_pair(s, r),
                  std::make_pair(after.value_start, after.value_end)};
      report(m);
      next = after.value_end;
      break;
    }
  }
}

// Rules searched over the whole text whose every match begins where one of their keywords
// does (the keywords are found with ASCII case folding, so in upper case as well): they are
// tried only at those places. Under case folding KELVIN SIGN and LONG S match k and s, so a
// text holding either is searched in full.
constexpr std::string_view kStartsAtKeyword[] = {
    "private-key",
    "private-key-truncated",
    "anthropic-api-key",
    "openrouter-api-key",
    "sk-api-key",
    "groq-api-key",
    "xai-api-key",
    "huggingface-token",
    "replicate-api-token",
    "perplexity-api-key",
    "google-api-key",
    "google-oauth-secret",
    "aws-access-key",
    "github-token",
    "github-fine-grained-pat",
    "gitlab-token",
    "stripe-key",
    "stripe-webhook-secret",
    "slack-token",
    "slack-app-token",
    "sendgrid-api-key",
    "npm-token",
    "pypi-token",
    "shopify-token",
    "digitalocean-token",
    "hashicorp-vault-token",
    "databricks-token",
    "linear-api-key",
    "notion-token",
    "postman-api-key",
    "atlassian-api-token",
    "supabase-token",
    "age-secret-key",
    "facebook-access-token",
    "azure-storage-key",
    "jwt",
};
bool starts_at_keyword(std::string_view id) {
  return std::find(std::begin(kStartsAtKeyword), std::end(kStartsAtKeyword), id) !=
         std::end(kStartsAtKeyword);
}

bool url_credential_rule(std::string_view id) {
  return id == "connection-string" || id == "url-password";
}

// Literals found in the keyword pass: every placeholder starts with "{{", every match of the
// skip pattern with "data:" or "sha"; the last two are LONG S and KELVIN SIGN.
constexpr std::string_view kScanLiterals[] = {"{{", "data:", "sha", "\xC5\xBF", "\xE2\x84\xAA"};

// What the keyword pass found, handed out as it goes: for each rule whether it runs and the hits
// it reads (windows from keyword spans, or keyword starts); for each personal-data entry its
// context keyword spans; where the literals that open a skipped span or a case-folding variant
// occur. Each rule's and entry's hits come in the order of the automaton's matches.
struct KeywordHits {
  std::vector<char> selected;
  std::vector<SpanBuffer> rule_hits;
  std::vector<std::vector<std::size_t>> rule_starts;
  std::vector<SpanBuffer> context;        // per personal-data entry
  std::vector<std::size_t> placeholders;  // "{{"
  std::vector<std::size_t> skips;         // "data:" and "sha", where the skip pattern may start
  bool folding = false;
};
// Hit arrays kept by each thread between scans, so that a detector serving text after text reuses
// memory already touched instead of fresh pages each time; past 8 MiB in all they are let go.
struct KeptHitArrays {
  std::vector<SpanBuffer> rules;
  std::vector<SpanBuffer> context;
};
constexpr std::size_t kKeptHits = (std::size_t{8} << 20) / sizeof(Span);
KeptHitArrays& kept_hit_arrays() {
  thread_local KeptHitArrays kept;
  return kept;
}
void borrow(std::vector<SpanBuffer>& from, std::vector<SpanBuffer>& to, std::size_t count) {
  to = std::move(from);
  from.clear();
  for (SpanBuffer& b : to) b.clear();
  to.resize(count);
}
void give_back(std::vector<SpanBuffer>& from, std::vector<SpanBuffer>& to, std::size_t& kept) {
  for (SpanBuffer& b : from) {
    if (kept + b.capacity() > kKeptHits) {
      b.reset();
    } else {
      kept += b.capacity();
    }
  }
  to = std::move(from);
}
// Hands a scan's hit arrays back when it ends.
struct ReturnHitArrays {
  KeywordHits& hits;
  ~ReturnHitArrays() {
    std::size_t kept = 0;
    give_back(hits.rule_hits, kept_hit_arrays().rules, kept);
    give_back(hits.context, kept_hit_arrays().context, kept);
  }
};

KeywordHits find_keywords(const Detector& d, std::string_view text) {
  KeywordHits out;
  const std::size_t rule_count = d.rules.size();
  out.selected.assign(rule_count, 0);
  // Taken out while in use: a scan started meanwhile on this thread finds them empty.
  borrow(kept_hit_arrays().rules, out.rule_hits, rule_count);
  out.rule_starts.resize(rule_count);
  borrow(kept_hit_arrays().context, out.context, d.pii_patterns.size());
  for (std::size_t i : d.unkeyed_rules) out.selected[i] = 1;
  const std::size_t split = d.keywords.size();
  const std::size_t literals = split + d.context_keywords.size();
  d.all_keywords->for_each_overlapping(text, [&](const multisearch::Match& m) {
    if (m.pattern < split) {
      for (std::size_t i : d.keyword_rules[m.pattern]) {
        out.selected[i] = 1;
        if (d.rules[i].window != 0) {
          out.rule_hits[i].push_back({m.start, m.end});
        } else if (d.rules[i].at_keywords) {
          out.rule_starts[i].push_back(m.start);
        }
      }
    } else if (m.pattern < literals) {
      for (std::size_t j : d.context_entries[m.pattern - split]) {
        out.context[j].push_back({m.start, m.end});
      }
    } else {
      // The automaton folds ASCII case; the literals are matched as written.
      const std::string_view literal = kScanLiterals[m.pattern - literals];
      if (text.substr(m.start, literal.size()) != literal) return;
      if (literal == "{{") {
        out.placeholders.push_back(m.start);
      } else if (literal == "data:" || literal == "sha") {
        out.skips.push_back(m.start);
      } else {
        out.folding = true;
      }
    }
  });
  return out;
}

void scan_secrets(const Detector& d, std::string_view text, KeywordHits& keyword_hits,
                  Candidates& out) {
  const std::size_t rule_count = d.rules.size();
  const bool folding = keyword_hits.folding;
  const std::vector<char>& selected = keyword_hits.selected;
  std::vector<SpanBuffer>& hits = keyword_hits.rule_hits;
  std::vector<std::vector<std::size_t>>& starts = keyword_hits.rule_starts;
  for (std::size_t i = 0; i < rule_count; ++i) {
    if (!selected[i]) continue;
    const CompiledRule& cr = d.rules[i];
    if (!starts[i].empty() && !folding) {
      std::vector<std::size_t>& at = starts[i];
      // Hits come ordered by their ends; starts of one rule's keywords seldom fall out of order.
      if (!std::is_sorted(at.begin(), at.end())) std::sort(at.begin(), at.end());
      at.erase(std::unique(at.begin(), at.end()), at.end());
      cr.pattern.for_each_match_at(text, at, [&](const regex::Regex::Match& m) {
        if (m.groups.size() <= 1 || !m.groups[1]) return true;
        const std::size_t start = m.groups[1]->first;
        std::size_t end = m.groups[1]->second;
        if (!utf8::is_boundary(text, start)) return true;
        end = utf8::floor_boundary(text, end);
        if (end <= start) return true;
        std::string_view whole =
            text.substr(m.groups[0]->first, m.groups[0]->second - m.groups[0]->first);
        if (auto c = validate_secret_match(d, text, *cr.rule, start, end, std::nullopt, whole)) {
          out.push_back(std::move(*c));
        }
        return true;
      });
      continue;
    }
    std::vector<Span> windows;
    if (cr.window == 0 || hits[i].empty()) {
      windows.push_back({0, text.size()});
    } else {
      SecretWindows window_of(text, cr.window);
      sort_and_merge_windows(hits[i], windows, window_of);
    }
    const bool keyed = cr.rule->validator.tag == ValidatorTag::GenericSecret;
    const std::size_t value_group = keyed ? 2 : 1;
    // Hits are sorted now, and windows are disjoint and ascending.
    const bool near =
        cr.rule->id == kNearRuleId && !hits[i].empty() && near_groups(cr.rule->pattern) && !folding;
    const bool by_hand = near && cr.rule->pattern == kGenericPattern;
    const bool credentials = url_credential_rule(cr.rule->id) && !hits[i].empty();
    std::size_t next_hit = 0;
    std::vector<std::size_t> anchors;
    for (const Span& w : windows) {
      std::string_view hay = text.substr(w.start, w.end - w.start);
      if (credentials) {
        // Only windows where some "://" is followed by a user, ":", a password and "@"; the
        // large patterns are never compiled for texts without one.
        bool open = false;
        anchors.clear();
        for (; next_hit < hits[i].size() && hits[i][next_hit].start < w.end; ++next_hit) {
          const Span& h = hits[i][next_hit];
          if (h.start < w.start || h.end > w.end) continue;
          // No match's scheme ends at a "://" without credentials after it.
          if (!credentials_follow(hay, h.end - w.start)) continue;
          open = open || folding || scheme_precedes(*cr.rule, hay, h.start - w.start);
          if (!folding) add_scheme_starts(*cr.rule, hay, h.start - w.start, anchors);
        }
        if (!open) continue;
      }
      if (near) {
        anchors.clear();
        for (; next_hit < hits[i].size() && hits[i][next_hit].start < w.end; ++next_hit) {
          const Span& h = hits[i][next_hit];
          if (h.start >= w.start && h.end <= w.end && opens_key_value(hay, h.end - w.start)) {
            anchors.push_back(h.start - w.start);
          }
        }
        if (anchors.empty()) continue;
      }
      auto on_groups = [&](const regex::Regex::Match& m) {
        if (m.groups.size() <= value_group || !m.groups[value_group]) return true;
        std::size_t start = w.start + m.groups[value_group]->first;
        std::size_t end = w.start + m.groups[value_group]->second;
        if (!utf8::is_boundary(text, start)) return true;
        end = utf8::floor_boundary(text, end);
        if (end <= start) return true;
        std::optional<std::string_view> key;
        if (keyed && m.groups[1]) {
          std::string_view k =
              hay.substr(m.groups[1]->first, m.groups[1]->second - m.groups[1]->first);
          if (utf8::is_valid(k)) key = k;
        }
        std::string_view whole =
            hay.substr(m.groups[0]->first, m.groups[0]->second - m.groups[0]->first);
        if (auto c = validate_secret_match(d, text, *cr.rule, start, end, key, whole)) {
          out.push_back(std::move(*c));
        }
        return true;
      };
      auto on_match = [&](const regex::Regex::Match& found) {
        const regex::Regex::Match* mp = &found;
        regex::Regex::Match derived;
        if (near) {
          const std::size_t s = found.groups[0]->first;
          const std::size_t e = found.groups[0]->second;
          std::size_t r = s;
          while (r < e && name_byte(hay[r])) ++r;
          // A leftmost search would report a match at the first byte when there is one, so
          // the anchored search gives the same groups.
          auto rest = near_groups(cr.rule->pattern)->rest.find_at_start(hay.substr(r, e - r));
          if (!rest || !rest->groups[0] || rest->groups[0]->first != 0 || !rest->groups[1]) {
            return true;  // cannot happen for a match of the whole pattern
          }
          derived.groups = {
              found.groups[0], std::make_pair(s, r),
              std::make_pair(r + rest->groups[1]->first, r + rest->groups[1]->second)};
          mp = &derived;
        }
        return on_groups(*mp);
      };
      if (by_hand) {
        match_generic(hay, anchors, near_groups(cr.rule->pattern)->rest, on_groups);
      } else if (near) {
        cr.pattern.for_each_match_near(hay, anchors, kNearReach, true, on_match);
      } else if (credentials && !folding && url_rule_by_hand(*cr.rule)) {
        // Every match starts at a scheme right before one of the window's "://": read there by
        // hand, so the rule's large program is never built.
        std::sort(anchors.begin(), anchors.end());
        anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
        match_url_rule(*cr.rule, hay, anchors, on_groups);
      } else {
        cr.pattern.for_each_match(hay, on_match);
      }
    }
  }
}

bool card_glued(std::string_view text, std::size_t s) {
  if (s == 0) return false;
  const char b = text[s - 1];
  if (ascii::is_alnum(b) || b == '#' || b == '$' || b == '.' || b == '/' || b == '_') return true;
  return b == '-' && s >= 2 && ascii::is_digit(text[s - 2]);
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
// clang-format off
constexpr RunFilter kPiiRunFilters[12] = {
    {"AZaz09..__%%++--@@", 6, '@'},  // email
    {"09++  --", 11, 0},             // phone-bd
    {},                              // phone-intl: the engine skips to its leading "+" itself
    {"09  ..--(())", 10, 0},         // phone-national, within its keyword windows
    {"09  --", 13, 0},               // credit-card
    {"AZ09  ", 15, 0},               // iban
    {"09..", 7, 0},                  // ipv4
    {"09AFaf::", 2, 0},              // ipv6
    {}, {}, {}, {},                  // searched near their keywords only
};
// clang-format on

using ByteSet = std::array<bool, 256>;
const std::array<ByteSet, 12>& pii_alphabets() {
  static const std::array<ByteSet, 12> sets = [] {
    std::array<ByteSet, 12> out{};
    for (std::size_t i = 0; i < 12; ++i) {
      const std::string_view r = kPiiRunFilters[i].ranges;
      for (std::size_t k = 0; k + 1 < r.size(); k += 2) {
        for (int c = static_cast<unsigned char>(r[k]); c <= static_cast<unsigned char>(r[k + 1]);
             ++c) {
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

// The qualifying runs of one entry's alphabet within `region` that hold a seed, a byte every
// match of the entry holds: each seed is found by a byte search and its run grown left and right
// from it, so the text between seeds is never read byte by byte. A qualifying run without a seed
// holds no match, so the matches are those of every qualifying run.
class SeededRuns {
 public:
  using Seek = std::size_t (*)(std::string_view text, std::size_t from);  // npos when none
  SeededRuns(std::string_view text, Span region, std::uint8_t entry, Seek seek)
      : text_(text.substr(0, region.end)),
        set_(pii_alphabets()[entry]),
        filter_(kPiiRunFilters[entry]),
        seek_(seek),
        from_(region.start) {}

  std::optional<Span> next() {
    const std::size_t n = text_.size();
    while (from_ < n) {
      const std::size_t p = seek_(text_, from_);
      if (p == std::string_view::npos || p >= n) break;
      std::size_t s = p;
      std::size_t e = p + 1;
      while (s > from_ && in(s - 1)) --s;
      while (e < n && in(e)) ++e;
      from_ = e;  // a byte outside the alphabet, or the end
      if (qualifies(s, e)) return Span{s, e};
    }
    from_ = n;
    return std::nullopt;
  }

 private:
  bool in(std::size_t p) const { return set_[static_cast<unsigned char>(text_[p])]; }
  bool qualifies(std::size_t s, std::size_t e) const {
    if (e - s < filter_.min_len) return false;
    return filter_.required == 0 ||
           text_.substr(s, e - s).find(filter_.required) != std::string_view::npos;
  }
  std::string_view text_;
  const ByteSet& set_;
  const RunFilter& filter_;
  Seek seek_;
  std::size_t from_;
};

std::size_t seek_at_sign(std::string_view text, std::size_t from) {
  const void* p = std::memchr(text.data() + from, '@', text.size() - from);
  return p == nullptr ? std::string_view::npos
                      : static_cast<std::size_t>(static_cast<const char*>(p) - text.data());
}

// The entries fed from one pass over a region's digits. Each of their matches holds a digit and
// lies within one run of the entry's alphabet, so the runs around the digits hold them all.
// (phone-intl is not among them: the engine skips to its leading "+" faster than the runs of
// its wide alphabet are handed over, in dense text most of all.)
constexpr std::uint8_t kDigitEntries[] = {kPiiPhoneBd, kPiiPhoneNational, kPiiCard, kPiiIban};
constexpr std::size_t kDigitSlots = std::size(kDigitEntries);
constexpr std::size_t kNoSlot = kDigitSlots;
constexpr std::size_t digit_slot(std::uint8_t entry) {
  for (std::size_t k = 0; k < kDigitSlots; ++k) {
    if (kDigitEntries[k] == entry) return k;
  }
  return kNoSlot;
}
constexpr std::size_t kSlotBd = digit_slot(kPiiPhoneBd);
constexpr std::size_t kSlotCard = digit_slot(kPiiCard);
constexpr std::size_t kSlotIban = digit_slot(kPiiIban);
// first_start reads these patterns' shapes.
static_assert(kPiiRunFilters[kPiiIban].ranges == "AZ09  " &&
              kPiiRunFilters[kPiiPhoneBd].ranges == "09++  --");

// For each byte, bit k set when it belongs to the alphabet of kDigitEntries[k].
constexpr std::array<std::uint8_t, 256> kDigitRunBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t k = 0; k < kDigitSlots; ++k) {
    const std::string_view r = kPiiRunFilters[kDigitEntries[k]].ranges;
    for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
      for (int c = static_cast<unsigned char>(r[i]); c <= static_cast<unsigned char>(r[i + 1]);
           ++c) {
        t[static_cast<std::size_t>(c)] |= static_cast<std::uint8_t>(1u << k);
      }
    }
  }
  return t;
}();

// The first byte in [from, end) from `lo` to `hi` (both below 0x80), or `end`; sixteen bytes at
// a time where the machine allows.
std::size_t find_in_range(std::string_view text, std::size_t from, std::size_t end, char lo,
                          char hi) {
  std::size_t p = from;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(static_cast<char>(lo - 1));
  const __m128i above = _mm_set1_epi8(static_cast<char>(hi + 1));
  for (; p + 16 <= end; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + p));
    // Signed compares: bytes from 0x80 up are negative, so never in range.
    const int hits =
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)));
    if (hits != 0) {
      return p + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hits)));
    }
  }
#endif
  for (; p < end; ++p) {
    if (text[p] >= lo && text[p] <= hi) return p;
  }
  return end;
}
std::size_t find_digit(std::string_view text, std::size_t from, std::size_t end) {
  return find_in_range(text, from, end, '0', '9');
}

// Where in the run [s, e) of entry slot `k` its first match can start, or `e` when none can: at
// the first digit for cards; for Bangladesh mobiles up to five bytes before the first "1" and
// digit from 3 to 9 that follows "0", or "880" and a blank or hyphen; at the first two capitals
// and two digits for IBANs; else at `s` when the run holds a digit.
std::size_t first_start(std::string_view text, std::size_t k, std::size_t s, std::size_t e) {
  const std::size_t digit = find_digit(text, s, e);
  if (digit == e) return e;
  if (k == kSlotCard) return digit;
  if (k == kSlotBd) {
    for (std::size_t q = s + 1; q + 1 < e; ++q) {
      q = static_cast<std::size_t>(std::find(text.begin() + q, text.begin() + e, '1') -
                                   text.begin());
      if (q + 1 >= e || text[q + 1] < '3' || text[q + 1] > '9') continue;
      const char b = text[q - 1];
      if (b == '0' || ((b == ' ' || b == '-') && q >= s + 4 && text.substr(q - 4, 3) == "880")) {
        return std::max(s, q - std::min<std::size_t>(q, 5));
      }
    }
    return e;
  }
  if (k == kSlotIban) {
    for (std::size_t p = s; p + 3 < e; ++p) {
      p = find_in_range(text, p, e, 'A', 'Z');
      if (p + 3 < e && ascii::is_upper(text[p + 1]) && ascii::is_digit(text[p + 2]) &&
          ascii::is_digit(text[p + 3])) {
        return p;
      }
    }
    return e;
  }
  return s;
}

// The qualifying runs of each digit entry in one region, ascending, each from where its first
// match can start. Runs fed to the engine are joined when at most kJoinGap bytes apart: the
// bytes between hold no match, and one engine call costs more than reading them.
constexpr std::size_t kJoinGap = 64;
struct DigitRuns {
  std::array<std::vector<Span>, kDigitSlots> spans;
};

// Finds each digit of `region` once, grows the run of the union of the `slots` entries' alphabets
// around it, and splits that run into each entry's runs in one walk; only runs long enough to
// hold a match are read again, to see where one can start.
void find_digit_runs(std::string_view text, Span region, std::uint8_t slots, DigitRuns& out) {
  for (auto& v : out.spans) v.clear();
  const std::size_t end = region.end;
  std::array<std::size_t, kDigitSlots> start{};
  auto cls_at = [&](std::size_t p) {
    return static_cast<std::uint8_t>(kDigitRunBytes[static_cast<unsigned char>(text[p])] & slots);
  };
  auto close = [&](std::size_t k, std::size_t p) {
    const std::size_t min_len = kPiiRunFilters[kDigitEntries[k]].min_len;
    if (p - start[k] < min_len) return;
    const std::size_t from = first_start(text, k, start[k], p);
    if (p - from < min_len) return;
    std::vector<Span>& v = out.spans[k];
    if (k != kSlotCard && !v.empty() && from - v.back().end <= kJoinGap) {
      v.back().end = p;
    } else {
      v.push_back({from, p});
    }
  };
  std::size_t i = region.start;
  while (i < end) {
    std::size_t p = find_digit(text, i, end);
    if (p == end) break;
    while (p > i && cls_at(p - 1) != 0) --p;
    std::uint8_t open = 0;
    for (;; ++p) {
      const std::uint8_t cls = p < end ? cls_at(p) : 0;
      if (cls == open) continue;
      for (unsigned closed = open & ~cls & 0xFFu; closed != 0; closed &= closed - 1) {
        close(static_cast<std::size_t>(std::countr_zero(closed)), p);
      }
      for (unsigned opened = cls & ~open & 0xFFu; opened != 0; opened &= opened - 1) {
        start[static_cast<std::size_t>(std::countr_zero(opened))] = p;
      }
      open = cls;
      if (cls == 0) break;
    }
    i = p < end ? p + 1 : end;
  }
}

using CandidateSink = std::function<void(Candidate&&)>;

// The card pattern, matched by hand: a digit, 11 to 35 of digits, blanks and hyphens, as many as
// the run allows, and a digit. At each start the match ends after the last digit that the run
// reaches within that count, so one look along the run decides it, with no engine call per
// match in a long run of digits.
constexpr std::string_view kCardPattern = "[0-9][0-9 -]{11,35}[0-9]";

bool card_pattern_is(std::uint8_t entry, std::string_view pattern) {
  for (const PiiEntry& e : PII_PATTERNS) {
    if (e.entry == entry) return e.pattern == pattern;
  }
  return false;
}

bool card_byte(char c) { return ascii::is_digit(c) || c == ' ' || c == '-'; }
// The hand-made matcher is handed only the card entry's qualifying runs.
static_assert(kPiiRunFilters[kPiiCard].ranges == "09  --" &&
              kPiiRunFilters[kPiiCard].min_len == 13);

std::optional<Span> next_card_match(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  for (std::size_t s = from; s < n; ++s) {
    if (!ascii::is_digit(text[s])) continue;
    // Card bytes after s, looked at only as far as a match can reach (1 + 35 + 1 bytes).
    std::size_t end = s + 1;
    const std::size_t limit = std::min(n, s + 37);
    while (end < limit && card_byte(text[end])) ++end;
    const std::size_t avail = end - s - 1;
    if (avail < 12) {
      // No later start before `end` has more room; the byte at `end` is no card byte.
      s = end;
      continue;
    }
    for (std::size_t k = std::min<std::size_t>(35, avail - 1); k >= 11; --k) {
      if (ascii::is_digit(text[s + 1 + k])) return Span{s, s + 2 + k};
    }
  }
  return std::nullopt;
}

// The card matches within `runs`, the card entry's qualifying runs of one region (ascending,
// each from its first digit); the checks around each match still read the whole text.
void card_walk(const Detector& d, const PiiPattern& entry, std::string_view text,
               const std::vector<Span>& runs, const CandidateSink& out) {
  if (runs.empty()) return;
  const std::size_t n = text.size();
  std::size_t pos = runs.front().start;
  std::vector<std::size_t> ends;
  std::size_t next_run = 0;
  const bool by_hand = card_pattern_is(entry.entry, kCardPattern);
  // The first match starting at or after `from`; none crosses the end of its run.
  // By hand as well, only the runs long enough to hold a match are read byte by byte.
  auto find_from = [&](std::size_t from) -> std::optional<Span> {
    for (; next_run < runs.size(); ++next_run) {
      const Span& run = runs[next_run];
      if (run.end <= from) continue;
      const std::size_t at = std::max(from, run.start);
      if (by_hand) {
        if (auto m = next_card_match(text.substr(0, run.end), at)) return m;
        continue;
      }
      std::string_view hay = text.substr(at, run.end - at);
      if (auto m = entry.pattern.find_from(hay, 0); m && m->groups[0]) {
        return Span{at + m->groups[0]->first, at + m->groups[0]->second};
      }
    }
    return std::nullopt;
  };
  const std::size_t last = runs.back().end;
  while (pos < last) {
    auto m = find_from(pos);
    if (!m) break;
    const std::size_t s = m->start;
    const std::size_t e = m->end;
    ends.clear();
    for (std::size_t p = s + 1; p <= e; ++p) {
      if (ascii::is_digit(text[p - 1]) && (p == e || !ascii::is_digit(text[p]))) {
        ends.push_back(p);
      }
    }
    bool moved = false;
    if (!card_glued(text, s)) {
      for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        const std::size_t p = *it;
        if (p < n) {
          const char b = text[p];
          if (b == '_' || ascii::is_alnum(b)) continue;
          if (b == '.' && p + 1 < n && ascii::is_digit(text[p + 1])) continue;
        }
        std::string_view value = text.substr(s, p - s);
        auto hint = check_card(value);
        if (!hint) continue;
        if (!is_allowlisted(d.allowlist, value)) {
          Candidate c;
          c.finding = Finding{std::string(value),
                              "CARD",
                              "credit-card",
                              "Payment card number",
                              std::move(hint),
                              s,
                              p,
                              0.95f,
                              vault::Category::pii};
          c.tier = kPiiTier;
          out(std::move(c));
        }
        pos = p;
        moved = true;
        break;
      }
    }
    if (!moved) pos = std::max(s + 1, ends.empty() ? e : ends.front());
  }
}

// Every byte a personal-data match can hold, whichever entry: the union of the entries'
// alphabets. The patterns have no anchors or boundaries, so no match crosses a byte outside it.
constexpr auto kPiiBytes = byte_table([](char c) {
  return ascii::is_alnum(c) || std::string_view("._%+-@ ():/").find(c) != std::string_view::npos;
});
bool pii_byte(char c) { return kPiiBytes[static_cast<unsigned char>(c)]; }

// The personal-data candidates of `regions` (ascending, disjoint), each of which begins and ends
// where the text does or next to a byte outside kPiiBytes: a pattern searched over a region finds
// there what it finds over the whole text. Within a region the entries go in table order, so
// candidates that tie in rank keep the order of a whole-text scan; the digit entries' runs are
// found first, in one pass over the region, and read by each entry in its turn.
void scan_pii(const Detector& d, std::string_view text, std::vector<SpanBuffer>& hits,
              const std::vector<Span>& regions, const CandidateSink& out) {
  const std::size_t n = text.size();
  auto check_in = [&](const PiiPattern& entry, std::size_t base, std::string_view hay) {
    entry.pattern.for_each_match(hay, [&](const regex::Regex::Match& m) {
      if (auto c = check_pii_match(d.allowlist, text, entry, base + m.groups[0]->first,
                                   base + m.groups[0]->second)) {
        out(std::move(*c));
      }
      return true;
    });
  };
  const std::size_t entries = d.pii_patterns.size();
  std::vector<std::vector<Span>> windows(entries);
  std::vector<std::size_t> next_window(entries, 0);
  for (std::size_t j = 0; j < entries; ++j) {
    if (d.pii_patterns[j].keywords.empty() || hits[j].empty()) continue;
    sort_and_merge_windows(hits[j], windows[j], [&](const Span& h) {
      return Span{h.start, std::min(n, h.end + 224)};
    });
  }
  // The digit entries that run: everywhere, or for phone-national near its keywords only.
  std::uint8_t slots = 0;
  for (std::size_t j = 0; j < entries; ++j) {
    const std::size_t k = digit_slot(d.pii_patterns[j].entry);
    if (k != kNoSlot && (d.pii_patterns[j].keywords.empty() || !windows[j].empty())) {
      slots |= static_cast<std::uint8_t>(1u << k);
    }
  }
  DigitRuns digit_runs;
  for (const Span& r : regions) {
    const std::string_view region = text.substr(r.start, r.end - r.start);
    if (slots != 0) find_digit_runs(text, r, slots, digit_runs);
    for (std::size_t j = 0; j < entries; ++j) {
      const PiiPattern& entry = d.pii_patterns[j];
      const std::size_t slot = digit_slot(entry.entry);
      if (entry.entry == kPiiCard) {
        card_walk(d, entry, text, digit_runs.spans[slot], out);
        continue;
      }
      if (slot != kNoSlot && entry.keywords.empty()) {
        for (const Span& run : digit_runs.spans[slot]) {
          check_in(entry, run.start, text.substr(run.start, run.end - run.start));
        }
        continue;
      }
      if (entry.keywords.empty()) {
        if (kPiiRunFilters[entry.entry].ranges.empty()) {
          check_in(entry, r.start, region);
          continue;
        }
        if (entry.entry == kPiiEmail) {
          // Every e-mail address holds an "@": its runs are grown from each one.
          SeededRuns runs(text, r, entry.entry, seek_at_sign);
          while (auto run = runs.next()) {
            check_in(entry, run->start, text.substr(run->start, run->end - run->start));
          }
          continue;
        }
        Runs runs(text.substr(0, r.end), entry.entry);
        for (auto run = runs.next(r.start); run; run = runs.next(run->end)) {
          check_in(entry, run->start, text.substr(run->start, run->end - run->start));
        }
        continue;
      }
      // Windows are ascending and disjoint; one reaching past this region is read again there.
      const std::vector<Span>& ws = windows[j];
      std::size_t& k = next_window[j];
      while (k < ws.size() && ws[k].end <= r.start) ++k;
      std::size_t next_run = 0;
      for (std::size_t q = k; q < ws.size() && ws[q].start < r.end; ++q) {
        const std::size_t from = std::max(ws[q].start, r.start);
        const std::size_t to = std::min(ws[q].end, r.end);
        if (slot == kNoSlot) {
          check_in(entry, from, text.substr(from, to - from));
          continue;
        }
        // Within a window only its share of the entry's runs can hold a match; a run may
        // reach into the next window as well.
        const std::vector<Span>& runs = digit_runs.spans[slot];
        while (next_run < runs.size() && runs[next_run].end <= from) ++next_run;
        for (std::size_t u = next_run; u < runs.size() && runs[u].start < to; ++u) {
          const std::size_t a = std::max(from, runs[u].start);
          const std::size_t b = std::min(to, runs[u].end);
          if (b - a >= kPiiRunFilters[entry.entry].min_len) {
            check_in(entry, a, text.substr(a, b - a));
          }
        }
      }
    }
  }
}

// The regions personal data must be weighed in when only other findings are wanted: the runs of
// kPiiBytes that share a byte with a candidate personal data outranks. A personal-data candidate
// elsewhere overlaps none of those, nor any candidate that does, so it cannot change the outcome.
std::vector<Span> pii_regions_around(std::string_view text, const std::vector<Ranked>& ranked,
                                     std::uint8_t above_tier) {
  const std::size_t n = text.size();
  std::vector<Span> spans;
  for (const Ranked& c : ranked) {
    if (c.tier <= above_tier || c.start >= c.end) continue;
    std::size_t lo = static_cast<std::size_t>(c.start);
    std::size_t hi = static_cast<std::size_t>(c.end);
    if (pii_byte(text[lo])) {
      while (lo > 0 && pii_byte(text[lo - 1])) --lo;
    }
    if (pii_byte(text[hi - 1])) {
      while (hi < n && pii_byte(text[hi])) ++hi;
    }
    spans.push_back({lo, hi});
  }
  return merge_spans(spans);
}

void scan_custom_terms(const Detector& d, std::string_view text, Candidates& out) {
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
    c.finding = Finding{std::string(text.substr(s, e - s)),
                        "TERM",
                        "custom-term",
                        "Custom term",
                        std::string("Private name or term chosen by the user"),
                        s,
                        e,
                        1.0f,
                        vault::Category::custom};
    c.tier = 6;
    out.push_back(std::move(c));
  }
}

}  // namespace

std::string decompose_bengali(std::string_view text, char32_t ch, std::string_view replacement) {
  std::string target;
  utf8::encode(target, ch);
  // Most keywords hold no such letter; they are built on every start of the hook.
  if (text.find(target) == std::string_view::npos) return std::string(text);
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
      // The URL rules' schemes and the runs between "://", ":" and "@" can each be read one way
      // only at a given start, which lets their long runs be counted instead of compiled.
      const std::size_t window = window_for_rule(row.id);
      d.rules.push_back({&row,
                         url_credential_rule(row.id) ? regex::compile_counted(row.pattern)
                                                     : regex::compile(row.pattern),
                         window, window == 0 && starts_at_keyword(row.id)});
    }
    if (config.genericEntropy) {
      d.rules.push_back({&ENTROPY_RULE, regex::compile(ENTROPY_RULE.pattern), 0});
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

  for (const PiiEntry& e : PII_PATTERNS) {
    if (pii_entry_enabled(config, e.entry)) {
      d.pii_patterns.push_back({regex::compile(e.pattern), e.keywords, e.entry});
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
  std::vector<std::string> all = d.keywords;
  all.insert(all.end(), d.context_keywords.begin(), d.context_keywords.end());
  all.insert(all.end(), std::begin(kScanLiterals), std::end(kScanLiterals));
  d.all_keywords = multisearch::Searcher::build(all, {multisearch::MatchKind::Overlapping, true});

  std::vector<std::string> terms;
  for (const auto& t : config.customTerms) {
    std::string trimmed(unicode::trim_white_space(t));
    if (!trimmed.empty()) terms.push_back(std::move(trimmed));
  }
  if (!terms.empty()) {
    d.custom_terms_automaton = multisearch::Searcher::build(
        terms, multisearch::Options{multisearch::MatchKind::LeftmostLongest, true});
  }

  d.placeholder_pattern = regex::compile(PLACEHOLDER_PATTERN);
  d.skip_pattern = regex::compile(SKIP_PATTERN);

  for (const auto& a : config.allowlist) {
    std::string entry = ascii::lower(unicode::trim_white_space(a));
    if (!entry.empty()) d.allowlist.push_back(std::move(entry));
  }
  d.config = config;
  return d;
}

std::vector<Finding> scan_text(const Detector& d, std::string_view text) {
  return scan_text(d, text, ScanScope::everything);
}

std::vector<Finding> scan_text(const Detector& d, std::string_view text, ScanScope scope) {
  std::vector<Finding> result;
  if (text.empty()) return result;

  KeywordHits keyword_hits = find_keywords(d, text);
  const ReturnHitArrays return_hits{keyword_hits};
  std::vector<Span> skips;
  // Both patterns are tried only where their opening literals occur.
  auto add_skips = [&](const regex::Regex& re, std::vector<std::size_t>& starts) {
    if (starts.empty()) return;
    if (!std::is_sorted(starts.begin(), starts.end())) std::sort(starts.begin(), starts.end());
    re.for_each_match_at(text, starts, [&](const regex::Regex::Match& m) {
      skips.push_back({m.groups[0]->first, m.groups[0]->second});
      return true;
    });
  };
  add_skips(d.placeholder_pattern, keyword_hits.placeholders);
  add_skips(d.skip_pattern, keyword_hits.skips);

  Candidates candidates;
  if (!d.rules.empty()) {
    scan_secrets(d, text, keyword_hits, candidates);
  }
  if (d.custom_terms_automaton) scan_custom_terms(d, text, candidates);
  // The order of the stages only matters within a tier, and personal data has a tier of its own.
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) ranked.push_back(rank(candidates[i], i));
  if (!d.pii_patterns.empty()) {
    if (scope == ScanScope::everything) {
      scan_pii(d, text, keyword_hits.context, {Span{0, text.size()}}, [&](Candidate&& c) {
        ranked.push_back(rank(c, candidates.size()));
        candidates.push_back(std::move(c));
      });
    } else {
      // Personal data outranks only tiers above its own; without such a candidate it cannot
      // change what is returned. Otherwise only its range and rank are kept.
      const bool weighs = std::any_of(ranked.begin(), ranked.end(),
                                      [](const Ranked& r) { return r.tier > kPiiTier; });
      if (weighs) {
        const std::vector<Span> regions = pii_regions_around(text, ranked, kPiiTier);
        scan_pii(d, text, keyword_hits.context, regions,
                 [&](Candidate&& c) { ranked.push_back(rank(c, kDropped)); });
      }
    }
  }

  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    const std::uint64_t la = a.end - a.start;
    const std::uint64_t lb = b.end - b.start;
    if (la != lb) return la > lb;
    if (a.confidence > b.confidence) return true;
    if (a.confidence < b.confidence) return false;
    return a.start < b.start;
  });

  const std::vector<Span> merged = merge_spans(skips);

  TakenBytes accepted(text.size());
  std::vector<std::size_t> kept;
  for (const Ranked& c : ranked) {
    if (c.confidence < 0.5f || c.start >= c.end) continue;
    // The last skip span starting before the candidate's end is the only one that can overlap.
    auto sk = std::lower_bound(merged.begin(), merged.end(), c.end,
                               [](const Span& s, std::uint64_t end) { return s.start < end; });
    if (sk != merged.begin() && std::prev(sk)->end > c.start) continue;
    // Ranges overlap exactly when they share a byte, so taken bytes answer the overlap test.
    if (accepted.any(c.start, c.end)) continue;
    accepted.take(c.start, c.end);
    if (c.index != kDropped) kept.push_back(c.index);
  }
  // Ascending indices are the candidates in the order they were found, mostly by start.
  std::sort(kept.begin(), kept.end());
  result.reserve(kept.size());
  for (std::size_t i : kept) result.push_back(std::move(candidates[i].finding));
  std::sort(result.begin(), result.end(),
            [](const Finding& a, const Finding& b) { return a.start < b.start; });
  return result;
}

}  // namespace mirq::detect
