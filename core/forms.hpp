// The shapes a stored value takes once a command has encoded or reversed it (Base64, hexadecimal,
// percent-encoding, reversal), and finding those shapes of every vault value in a text at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/multisearch.hpp"

namespace mirq::vault {
struct Vault;
}

namespace mirq::forms {

// Only values of more than this many characters have forms: a shorter one's Base64 or
// reversal can turn up by accident.
inline constexpr std::size_t kMaxCharsWithoutForms = 5;

// Kept as they are by percent-encoding: A-Z, a-z, 0-9, "-", ".", "_", "~".
bool percent_unreserved(unsigned char c);
std::string hex(std::string_view bytes, bool upper);
// Every byte but the unreserved ones as "%" and two upper-case hexadecimal digits.
std::string percent_encoded(std::string_view bytes);
// RFC 4648 Base64; url_safe uses "-" and "_" for "+" and "/".
std::string base64(std::string_view bytes, bool url_safe, bool padded);
// The value's Unicode scalar values in reverse order, as `rev` prints it.
std::string reversed(std::string_view value);

// Whether the value has more than five characters.
bool has_forms(std::string_view value);

// The value's forms in the order the leak check tries them, each kept only when it differs from
// the value and every earlier form: Base64 standard with and without padding, URL-safe with and
// without padding, lower- and upper-case hexadecimal, percent-encoding; then, with
// `with_reversed`, the reversed value. Empty for a value without forms.
std::vector<std::string> value_forms(std::string_view value, bool with_reversed);

// The forms of every vault value, searched at once (leftmost-longest, exact bytes).
struct FormMatcher {
  struct Pattern {
    std::size_t entry = 0;  // its value's position in Vault::entries
    bool wraps = false;     // Base64 or hexadecimal: also found across line breaks
  };
  std::optional<multisearch::Searcher> search;  // none: no form, or the build failed
  std::vector<Pattern> patterns;                // parallel to the searcher's pattern list
};

// Over the vault's entries: each entry's value_forms, the reversed one for every entry except
// custom terms and personal data made only of letters and blanks (a word's reversal can be
// another word: "reward" and "drawer"). A form two entries share goes to the first; one that is
// itself a stored value is left out.
FormMatcher build_form_matcher(const vault::Vault& vault);
// The vault's own matcher, built once for its entries as they stand and shared by its copies.
std::shared_ptr<const FormMatcher> form_matcher(const vault::Vault& vault);

struct FormMaskResult {
  std::string text;
  std::vector<std::size_t> entries;  // one per form replaced, in text order
};
// Every form of a stored value in the text replaced by the value's placeholder, left to right
// and never overlapping, a Base64 or hexadecimal form also when line breaks cut it (with them);
// a form overlapping a placeholder already in the text stays. Nothing when none was replaced.
std::optional<FormMaskResult> mask_forms(const vault::Vault& vault, std::string_view text);

}  // namespace mirq::forms
