// The digit runs: the runs of the alphabets of the personal-data entries whose matches hold a
// digit, found in one pass over a region's digits, and the card numbers matched by hand in them.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/ascii.hpp"
#include "core/detect_internal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirq::detect {
namespace {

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

// Runs fed to the engine are joined when at most kJoinGap bytes apart: the bytes between hold
// no match, and one engine call costs more than reading them.
constexpr std::size_t kJoinGap = 64;

bool card_glued(std::string_view text, std::size_t s) {
  if (s == 0) return false;
  const char b = text[s - 1];
  if (ascii::is_alnum(b) || b == '#' || b == '$' || b == '.' || b == '/' || b == '_') return true;
  return b == '-' && s >= 2 && ascii::is_digit(text[s - 2]);
}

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

}  // namespace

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

}  // namespace mirq::detect
