// What the detector's own sources share: the rule tables, the validators of secret matches and
// the checks of personal-data matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/detect.hpp"

namespace mirq::detect {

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

extern const std::string_view PLACEHOLDER_PATTERN;
extern const std::string_view SKIP_PATTERN;

// The text with every `ch` replaced by `replacement`.
std::string decompose_bengali(std::string_view text, char32_t ch, std::string_view replacement);
// The keyword with the five Bengali composed letters decomposed (equal to it when none occurs).
std::string bengali_variant(std::string_view keyword);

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

}  // namespace mirq::detect
