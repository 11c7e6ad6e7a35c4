// The detector: a compiled, immutable rule set built from DetectorConfig, and the text scan that
// turns any text into ordered, non-overlapping findings of secrets and personal data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/multisearch.hpp"
#include "core/policy.hpp"
#include "core/regex.hpp"
#include "core/vault.hpp"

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

struct SecretRule;

struct CompiledRule {
  const SecretRule* rule = nullptr;
  regex::Regex pattern;
  std::size_t window = 0;    // 0 = whole text
  bool at_keywords = false;  // tried only where its keywords start
};

struct PiiPattern {
  regex::Regex pattern;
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
  std::optional<multisearch::Searcher> custom_terms_automaton;
  // `keywords`, `context_keywords` and the literals that open skipped spans in one automaton,
  // so that a scan reads the text once for all of them.
  std::optional<multisearch::Searcher> all_keywords;
  regex::Regex placeholder_pattern;
  regex::Regex skip_pattern;
  std::vector<std::string> allowlist;  // trimmed, ASCII lower case, no empties
};

Detector build_detector(const DetectorConfig& config);

// Ordered by start, non-overlapping.
std::vector<Finding> scan_text(const Detector& detector, std::string_view text);

// What a scan returns. `not_pii` gives exactly the findings of `everything` whose category is
// not pii; personal data is still weighed where it can displace another finding, but no
// personal-data finding is built, so a text full of them costs no memory for them.
enum class ScanScope { everything, not_pii };
std::vector<Finding> scan_text(const Detector& detector, std::string_view text, ScanScope scope);

// ---- the checks behind the findings, for describing a value ----

struct CallingCode {
  std::string_view code;  // digits without the plus
  std::string_view name;
};
extern const std::span<const CallingCode> CALLING_CODES;  // 56, longest codes first

float char_entropy(std::string_view text);
std::string database_name(std::string_view scheme);
// The hint ("Visa card ending 1111") when `candidate` is a valid card number.
std::optional<std::string> check_card(std::string_view candidate);
bool luhn_valid(std::string_view text);
std::optional<std::size_t> iban_length_for_country(std::string_view code);
bool iban_checksum_valid(std::string_view text);
std::optional<std::string_view> iban_country_name(std::string_view code);
bool is_public_ipv4(std::string_view address);  // false when not a dotted-decimal address
bool is_public_ipv6(std::string_view address);  // false when not a textual IPv6 address

}  // namespace mirq::detect
