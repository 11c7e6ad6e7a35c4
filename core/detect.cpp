// Building the detector and scanning a text with it.
#include "core/detect.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include "core/ascii.hpp"
#include "core/detect_internal.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::detect {
namespace {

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

bool url_credential_rule(std::string_view id) {
  return id == "connection-string" || id == "url-password";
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
      secret_windows(text, cr.window, hits[i], windows);
    }
    const bool keyed = cr.rule->validator.tag == ValidatorTag::GenericSecret;
    const std::size_t value_group = keyed ? 2 : 1;
    // Hits are sorted now, and windows are disjoint and ascending.
    const bool near =
        cr.rule->id == kNearRuleId && !hits[i].empty() && near_groups(cr.rule->pattern) && !folding;
    const bool by_hand = near && generic_rule_by_hand(*cr.rule);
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
    context_windows(n, hits[j], windows[j]);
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

std::optional<KeywordSet> prebuilt_keyword_set(const KeywordSetKey& key) {
  for (const PrebuiltKeywordSet& p : PREBUILT_KEYWORD_SETS) {
    if (!(p.key == key)) continue;
    std::optional<multisearch::Searcher> automaton = multisearch::Searcher::from_tables(p.tables);
    if (!automaton) return std::nullopt;
    KeywordSet set;
    auto lists = [](std::span<const std::uint32_t> starts, std::span<const std::uint32_t> items) {
      std::vector<std::vector<std::size_t>> out(starts.size() - 1);
      for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        out[k].assign(items.begin() + starts[k], items.begin() + starts[k + 1]);
      }
      return out;
    };
    set.keywords.assign(p.keywords.begin(), p.keywords.end());
    set.keyword_rules = lists(p.keyword_rule_starts, p.keyword_rules);
    set.context_keywords.assign(p.context_keywords.begin(), p.context_keywords.end());
    set.context_entries = lists(p.context_entry_starts, p.context_entries);
    set.automaton = std::move(automaton);
    return set;
  }
  return std::nullopt;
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
    if (d.rules[i].rule->keywords.empty()) d.unkeyed_rules.push_back(i);
  }
  for (const PiiEntry& e : PII_PATTERNS) {
    if (pii_entry_enabled(config, e.entry)) {
      d.pii_patterns.push_back({regex::compile(e.pattern), e.keywords, e.entry});
    }
  }
  // The usual configurations find their keyword lists and automaton written at build time.
  const KeywordSetKey key = keyword_set_key(config);
  std::optional<KeywordSet> set = prebuilt_keyword_set(key);
  if (!set) set = build_keyword_set(key);
  d.keywords = std::move(set->keywords);
  d.keyword_rules = std::move(set->keyword_rules);
  d.context_keywords = std::move(set->context_keywords);
  d.context_entries = std::move(set->context_entries);
  d.all_keywords = std::move(set->automaton);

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
