// What the detector's own sources share: the rule tables, the validators of secret matches, the
// checks of personal-data matches, the keyword pass and its windows, and the digit runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/detect.hpp"
#include "core/pod_buffer.hpp"

namespace mirq::detect {

// A finding while a scan ranks it; lower tiers win overlaps.
struct Candidate {
  Finding finding;
  std::uint8_t tier = 0;
};
using CandidateSink = std::function<void(Candidate&&)>;

struct Span {
  std::size_t start;
  std::size_t end;
};

using SpanBuffer = PodBuffer<Span>;

// Byte classes as tables: these tests run on every byte the window and key scans cross.
template <class Pred>
constexpr std::array<bool, 256> byte_table(Pred p) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = p(static_cast<char>(c));
  return t;
}

enum class ValidatorTag : std::uint32_t {
  None = 0,
  DigitAndLetter = 1,
  MinEntropy = 2,
  Jwt = 3,
  PemTail = 4,
  ConnectionString = 5,
  UrlPassword = 6,
  CommandLinePassword = 7,
  HeaderToken = 8,
  GenericSecret = 9,
  EntropyToken = 10,
  AzureClientSecret = 11,
};

struct Validator {
  ValidatorTag tag = ValidatorTag::None;
  float param = 0.0f;  // only MinEntropy reads it
};

struct SecretRule {
  Validator validator;
  std::string_view id;
  std::string_view label;
  std::string_view kind;
  std::span<const std::string_view> keywords;  // lower case; empty = always runs
  std::string_view pattern;                    // group 1 = value (tag 9: 1 = key name, 2 = value)
  float confidence = 0.0f;
  std::uint8_t tier = 0;
};

extern const std::span<const SecretRule> SECRET_RULES;  // 52 rows, table order
extern const SecretRule ENTROPY_RULE;

struct RuleWindow {
  std::string_view id;
  std::size_t window;  // bytes after the keyword hit
};
extern const std::span<const RuleWindow> SEARCH_WINDOWS;  // 13 rows
// 0 (the whole text) for a rule id without a window.
std::size_t window_for_rule(std::string_view id);

// One entry of the personal-data table; `entry` is its number 0-11.
struct PiiEntry {
  std::uint8_t entry = 0;
  std::string_view kind;
  std::string_view id;
  std::string_view label;
  std::string_view pattern;
  std::span<const std::string_view> keywords;  // context keywords; empty = searched everywhere
};
extern const std::span<const PiiEntry> PII_PATTERNS;  // 12 entries
// Whether entry `entry` is compiled under `config` (the master `pii` switch and its own).
bool pii_entry_enabled(const DetectorConfig& config, std::uint8_t entry);

inline constexpr std::uint8_t kPiiEmail = 0;
inline constexpr std::uint8_t kPiiPhoneBd = 1;
inline constexpr std::uint8_t kPiiPhoneIntl = 2;
inline constexpr std::uint8_t kPiiPhoneNational = 3;
inline constexpr std::uint8_t kPiiCard = 4;
inline constexpr std::uint8_t kPiiIban = 5;
inline constexpr std::uint8_t kPiiIpv4 = 6;
inline constexpr std::uint8_t kPiiIpv6 = 7;
inline constexpr std::uint8_t kPiiSsn = 8;
inline constexpr std::uint8_t kPiiNationalId = 9;
inline constexpr std::uint8_t kPiiPassport = 10;
inline constexpr std::uint8_t kPiiDateOfBirth = 11;

extern const std::string_view PLACEHOLDER_PATTERN;
extern const std::string_view SKIP_PATTERN;

// The text with every `ch` replaced by `replacement`.
std::string decompose_bengali(std::string_view text, char32_t ch, std::string_view replacement);
// The keyword with the five Bengali composed letters decomposed (equal to it when none occurs).
std::string bengali_variant(std::string_view keyword);

// ---- the keyword lists and their automaton ----

// The rows and entries whose keywords a configuration searches for: all of SECRET_RULES (and
// ENTROPY_RULE after them), and the personal-data entries by number.
struct KeywordSetKey {
  bool secrets = false;
  bool entropy = false;
  std::uint16_t entries = 0;  // bit e: entry e
  bool operator==(const KeywordSetKey&) const = default;
};
KeywordSetKey keyword_set_key(const DetectorConfig& config);

// The Detector's keyword fields for a key: the distinct rule keywords with the rules (by their
// place among those compiled) that list each, the distinct context keywords and their Bengali
// decomposed forms with their entries (likewise), and the automaton over both and kScanLiterals.
struct KeywordSet {
  std::vector<std::string> keywords;
  std::vector<std::vector<std::size_t>> keyword_rules;
  std::vector<std::string> context_keywords;
  std::vector<std::vector<std::size_t>> context_entries;
  std::optional<multisearch::Searcher> automaton;
};
KeywordSet build_keyword_set(const KeywordSetKey& key);

// A KeywordSet as constants, written at build time by the keyword tables' generator from
// build_keyword_set for the configurations most detectors use. Each list of lists is flat: list
// k is items [starts[k], starts[k + 1]).
struct PrebuiltKeywordSet {
  KeywordSetKey key;
  std::span<const std::string_view> keywords;
  std::span<const std::uint32_t> keyword_rule_starts;
  std::span<const std::uint32_t> keyword_rules;
  std::span<const std::string_view> context_keywords;
  std::span<const std::uint32_t> context_entry_starts;
  std::span<const std::uint32_t> context_entries;
  multisearch::Tables tables;
};
extern const std::span<const PrebuiltKeywordSet> PREBUILT_KEYWORD_SETS;
// build_keyword_set's result from the constants; nothing for a key they do not hold.
std::optional<KeywordSet> prebuilt_keyword_set(const KeywordSetKey& key);

// ---- secret validators ----

std::optional<Candidate> validate_secret_match(const Detector& detector, std::string_view text,
                                               const SecretRule& rule, std::size_t start,
                                               std::size_t end,
                                               std::optional<std::string_view> key_name,
                                               std::string_view whole_match);
bool is_example_value(std::string_view value);
bool is_dummy_value(std::string_view value);
bool is_allowlisted(std::span<const std::string> allowlist, std::string_view value);
bool is_host_allowlisted(std::span<const std::string> allowlist, std::string_view host);
bool is_hex_like(std::string_view value);
bool starts_with_code_reference(std::string_view value);
bool is_dotted_path(std::string_view value);
bool looks_like_code(std::string_view value);
bool is_plain_url(std::string_view lower);

// ---- the URL rules ----

// Both URL rules match "://", a user part, ":", a password and "@"; whether the bytes after the
// "://" ending at `scheme_end` can be read that way (a loose test: wide characters pass).
bool credentials_follow(std::string_view hay, std::size_t scheme_end);
// Whether the bytes before "://" at `at` can end the scheme of a match of the URL rule `rule`
// (ASCII case folded; a text holding LONG S or KELVIN SIGN is not asked). True for a row whose
// pattern differs from the one the scheme lists were read from.
bool scheme_precedes(const SecretRule& rule, std::string_view hay, std::size_t at);
// Where a match of the URL rule `rule` may start when its scheme ends at the "://" at `at`:
// each listed scheme that ends there, and for connection strings the "jdbc:" before a run of
// letters and digits (ASCII case folded, so not for a text holding LONG S or KELVIN SIGN).
void add_scheme_starts(const SecretRule& rule, std::string_view hay, std::size_t at,
                       std::vector<std::size_t>& starts);
// Whether the row still holds the URL pattern match_url_rule reads by hand.
bool url_rule_by_hand(const SecretRule& rule);
// The matches the engine would give for the row's pattern over `hay`, with its groups, given
// every place one may start (ascending, no repeats): for a row url_rule_by_hand accepts and a
// text without LONG S or KELVIN SIGN, which the pattern's case folding reads as s and k.
void match_url_rule(const SecretRule& rule, std::string_view hay,
                    const std::vector<std::size_t>& starts,
                    const std::function<bool(const regex::Regex::Match&)>& report);

// ---- personal data ----

// Never called for the card entry.
std::optional<Candidate> check_pii_match(std::span<const std::string> allowlist,
                                         std::string_view text, const PiiPattern& entry,
                                         std::size_t start, std::size_t end);
// Whether a keyword occurs among the `window` characters before `position`, on its line.
bool has_context_keyword(std::string_view text, std::size_t position,
                         std::span<const std::string_view> keywords, std::size_t window);
std::string classify_email_domain(std::string_view domain);
bool is_domain_allowlisted(std::span<const std::string> allowlist, std::string_view domain);
std::string phone_country_hint(std::string_view digits);

// ---- the keyword pass and the windows around its hits ----

// Literals found in the keyword pass: every placeholder starts with "{{", every match of the
// skip pattern with "data:" or "sha"; the last two are LONG S and KELVIN SIGN.
inline constexpr std::string_view kScanLiterals[] = {"{{", "data:", "sha", "\xC5\xBF",
                                                     "\xE2\x84\xAA"};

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
// The hit arrays come from those this thread kept from its last scan.
KeywordHits find_keywords(const Detector& d, std::string_view text);
// Hands a scan's hit arrays back when it ends.
struct ReturnHitArrays {
  KeywordHits& hits;
  ~ReturnHitArrays();
};

// Whether the rule is searched only where its keywords start (when its window is 0).
bool starts_at_keyword(std::string_view id);

// The windows of a rule that reads `window` bytes after its keyword hits (and some before),
// ascending and disjoint; sorts `hits` by start.
void secret_windows(std::string_view text, std::size_t window, SpanBuffer& hits,
                    std::vector<Span>& out);
// The windows a personal-data entry with context keywords is searched in, after its keyword
// hits, ascending and disjoint; sorts `hits` by start.
void context_windows(std::size_t text_size, SpanBuffer& hits, std::vector<Span>& out);

// The generic key = value rule reads only near its keywords. Each of its matches holds a key
// name ending in one of the rule's alternatives, and each alternative holds a keyword of the
// rule within 11 bytes of its start, after at most 40 bytes of name; from there the name runs
// over name bytes to the optional backslash and quote, blanks and the operator. A keyword
// without that tail opens no match. Under case folding KELVIN SIGN and LONG S match the ASCII
// letters k and s, so a text holding either is searched in full.
inline constexpr std::string_view kNearRuleId = "generic-secret";
inline constexpr std::size_t kNearReach = 56;

bool name_byte(char c);
bool opens_key_value(std::string_view hay, std::size_t keyword_end);

// The rule's groups from its whole match alone. The key name holds only name bytes and is
// followed by a byte that is none, so it is the run of them where the match starts; the rest of
// the match is the pattern after the name's group, matched from there. Nothing when the row does
// not have that form.
struct NearGroups {
  regex::Regex rest;  // the pattern after the key name's group; its group 1 is the value
};
const std::optional<NearGroups>& near_groups(std::string_view pattern);

// Whether the row still holds the generic pattern match_generic reads by hand.
bool generic_rule_by_hand(const SecretRule& rule);
// The generic rule's matches in `hay`, as the engine's successive leftmost matches would give
// them, with the groups of the whole match, the key name and the value. Every match starts at
// most kNearReach bytes before one of `anchors` (ascending, inside the match's key name), in
// the same run of name bytes; `rest` is the pattern after the key name, for values the hand
// reading leaves to the engine.
void match_generic(std::string_view hay, const std::vector<std::size_t>& anchors,
                   const regex::Regex& rest,
                   const std::function<bool(const regex::Regex::Match&)>& report);

// ---- runs of the personal-data entries' alphabets ----

inline constexpr std::uint8_t kPiiTier = 3;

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
inline constexpr RunFilter kPiiRunFilters[12] = {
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

// The entries fed from one pass over a region's digits. Each of their matches holds a digit and
// lies within one run of the entry's alphabet, so the runs around the digits hold them all.
// (phone-intl is not among them: the engine skips to its leading "+" faster than the runs of
// its wide alphabet are handed over, in dense text most of all.)
inline constexpr std::uint8_t kDigitEntries[] = {kPiiPhoneBd, kPiiPhoneNational, kPiiCard,
                                                 kPiiIban};
inline constexpr std::size_t kDigitSlots = std::size(kDigitEntries);
inline constexpr std::size_t kNoSlot = kDigitSlots;
constexpr std::size_t digit_slot(std::uint8_t entry) {
  for (std::size_t k = 0; k < kDigitSlots; ++k) {
    if (kDigitEntries[k] == entry) return k;
  }
  return kNoSlot;
}

// The qualifying runs of each digit entry in one region, ascending, each from where its first
// match can start.
struct DigitRuns {
  std::array<std::vector<Span>, kDigitSlots> spans;
};
// Finds each digit of `region` once, grows the run of the union of the `slots` entries' alphabets
// around it, and splits that run into each entry's runs in one walk; only runs long enough to
// hold a match are read again, to see where one can start.
void find_digit_runs(std::string_view text, Span region, std::uint8_t slots, DigitRuns& out);
// The card matches within `runs`, the card entry's qualifying runs of one region (ascending,
// each from its first digit); the checks around each match still read the whole text.
void card_walk(const Detector& d, const PiiPattern& entry, std::string_view text,
               const std::vector<Span>& runs, const CandidateSink& out);

}  // namespace mirq::detect
