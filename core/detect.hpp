// The detector: a compiled, immutable rule set built from DetectorConfig, and the text scan that
// turns any text into ordered, non-overlapping findings of secrets and personal data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/multisearch.hpp"
#include "core/policy.hpp"
#include "core/vault.hpp"

namespace re2 {
class RE2;
}

namespace mirq::detect {

// One detected value. `value` is a copy of the scanned bytes from `start` to `end`.
struct Finding {
  std::string value;
  std::string kind;
  std::string id;
  std::string label;
  std::optional<std::string> hint;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float confidence = 0.0f;
  vault::Category category = vault::Category::secret;
  bool operator==(const Finding&) const = default;
};

// A finding while a scan ranks it; lower tiers win overlaps.
struct Candidate {
  Finding finding;
  std::uint8_t tier = 0;
};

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

struct CallingCode {
  std::string_view code;  // digits without the plus
  std::string_view name;
};
extern const std::span<const CallingCode> CALLING_CODES;  // 56, longest codes first

extern const std::string_view PLACEHOLDER_PATTERN;
extern const std::string_view SKIP_PATTERN;

// A compiled byte pattern, shareable between threads. A `\b` at the pattern's start or end is
// checked as a Unicode word boundary on each match (the engine's own `\b` is ASCII only).
class Regex {
 public:
  struct Match {
    // Offsets into the haystack; a group that did not take part is nullopt.
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  };
  // Successive non-overlapping matches over `haystack`, which is its own text: its first and
  // last byte are the start and end for `^`, `$` and `\b`. Stops when `fn` returns false.
  void for_each_match(std::string_view haystack, const std::function<bool(const Match&)>& fn) const;
  // The first match starting at or after `from`; the haystack is still the whole `text`.
  std::optional<Match> find_from(std::string_view text, std::size_t from) const;
  int group_count() const;

  // A pattern ending in a greedy negated class `[^...]{m,n}` runs with `{m}` and the engine's
  // match is then extended by hand: same matches, a far smaller program.
  struct Tail {
    std::size_t extra = 0;  // n - m; 0 = no tail
    std::string excluded;   // ASCII bytes outside the class
    bool white_space = false;
  };
  // `ascii_start`: the pattern's leading `\b` was left out of `re`; its ASCII test runs by hand.
  Regex(std::shared_ptr<const re2::RE2> re, bool word_start, bool word_end, Tail tail,
        bool ascii_start = false);
  Regex() = default;
  // Compiled once, on first use, by whichever thread needs it first; copies share the result.
  // A pattern that then fails to compile ends the process with "valid rule regex".
  static Regex deferred(std::string_view pattern);

 private:
  struct State;
  const State* ready() const;
  bool may_match(std::string_view hay) const;
  std::shared_ptr<State> state_;
};

// Nothing when the pattern does not compile.
std::optional<Regex> try_compile_rule_regex(std::string_view pattern);
// Built-in patterns only, compiled on first use (see Regex::deferred).
Regex compile_rule_regex(std::string_view pattern);
// The text with every `ch` replaced by `replacement`.
std::string decompose_bengali(std::string_view text, char32_t ch, std::string_view replacement);
// The keyword with the five Bengali composed letters decomposed (equal to it when none occurs).
std::string bengali_variant(std::string_view keyword);

struct CompiledRule {
  const SecretRule* rule = nullptr;
  Regex pattern;
  std::size_t window = 0;  // 0 = whole text
};

struct PiiPattern {
  Regex pattern;
  std::span<const std::string_view> keywords;
  std::uint8_t entry = 0;
};

struct Detector {
  DetectorConfig config;
  std::vector<CompiledRule> rules;
  std::vector<std::size_t> unkeyed_rules;
  std::vector<std::vector<std::size_t>> keyword_rules;  // per distinct keyword
  std::vector<std::string> keywords;                    // the distinct keywords, in that order
  std::vector<PiiPattern> pii_patterns;
  std::vector<std::vector<std::size_t>> context_entries;  // per distinct context keyword
  std::vector<std::string> context_keywords;
  std::optional<multisearch::Searcher> keyword_automaton;
  std::optional<multisearch::Searcher> context_automaton;
  std::optional<multisearch::Searcher> custom_terms_automaton;
  Regex placeholder_pattern;
  Regex skip_pattern;
  std::vector<std::string> allowlist;  // trimmed, ASCII lower case, no empties
};

Detector build_detector(const DetectorConfig& config);

// Ordered by start, non-overlapping.
std::vector<Finding> scan_text(const Detector& detector, std::string_view text);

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
float char_entropy(std::string_view text);
std::string database_name(std::string_view scheme);
bool is_hex_like(std::string_view value);
bool starts_with_code_reference(std::string_view value);
bool is_dotted_path(std::string_view value);
bool looks_like_code(std::string_view value);
bool is_plain_url(std::string_view lower);

// ---- payment cards and personal data ----

// Never called for the card entry.
std::optional<Candidate> check_pii_match(std::span<const std::string> allowlist,
                                         std::string_view text, const PiiPattern& entry,
                                         std::size_t start, std::size_t end);
// The hint ("Visa card ending 1111") when `candidate` is a valid card number.
std::optional<std::string> check_card(std::string_view candidate);
bool luhn_valid(std::string_view text);
// Whether a keyword occurs among the `window` characters before `position`, on its line.
bool has_context_keyword(std::string_view text, std::size_t position,
                         std::span<const std::string_view> keywords, std::size_t window);
std::optional<std::size_t> iban_length_for_country(std::string_view code);
bool iban_checksum_valid(std::string_view text);
std::optional<std::string_view> iban_country_name(std::string_view code);
bool is_public_ipv4(std::string_view address);  // false when not a dotted-decimal address
bool is_public_ipv6(std::string_view address);  // false when not a textual IPv6 address
std::string classify_email_domain(std::string_view domain);
bool is_domain_allowlisted(std::span<const std::string> allowlist, std::string_view domain);
std::string phone_country_hint(std::string_view digits);

}  // namespace mirq::detect
