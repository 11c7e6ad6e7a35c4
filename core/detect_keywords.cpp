// The keyword pass and what reads near its hits: the windows around each rule's keyword hits
// and those of the personal-data entries' context keywords, the rules tried only where their
// keywords start, and the generic key = value rule matched by hand near its keywords.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "core/ascii.hpp"
#include "core/detect_internal.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::detect {
namespace {

// The bytes after a context keyword's hit that its personal-data entry is searched in.
constexpr std::size_t kContextWindow = 224;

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

// The pattern's leading `\b` at `s`, a Unicode word boundary.
bool generic_boundary(std::string_view hay, std::size_t s) {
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

}  // namespace

void secret_windows(std::string_view text, std::size_t window, SpanBuffer& hits,
                    std::vector<Span>& out) {
  SecretWindows window_of(text, window);
  sort_and_merge_windows(hits, out, window_of);
}

void context_windows(std::size_t text_size, SpanBuffer& hits, std::vector<Span>& out) {
  sort_and_merge_windows(hits, out, [&](const Span& h) {
    return Span{h.start, std::min(text_size, h.end + kContextWindow)};
  });
}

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

bool generic_rule_by_hand(const SecretRule& rule) { return rule.pattern == kGenericPattern; }

void match_generic(std::string_view hay, const std::vector<std::size_t>& anchors,
                   const regex::Regex& rest,
                   const std::function<bool(const regex::Regex::Match&)>& report) {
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

bool starts_at_keyword(std::string_view id) {
  return std::find(std::begin(kStartsAtKeyword), std::end(kStartsAtKeyword), id) !=
         std::end(kStartsAtKeyword);
}

ReturnHitArrays::~ReturnHitArrays() {
  std::size_t kept = 0;
  give_back(hits.rule_hits, kept_hit_arrays().rules, kept);
  give_back(hits.context, kept_hit_arrays().context, kept);
}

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

}  // namespace mirq::detect
