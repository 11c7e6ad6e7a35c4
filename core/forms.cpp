#include "core/forms.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/crypto.hpp"
#include "core/placeholder.hpp"
#include "core/unicode.hpp"
#include "core/vault.hpp"
#include "json_text/utf8.hpp"

namespace mirq::forms {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Custom terms and personal data are often words or names; reversed, a word can be another
// ordinary word, which would then be masked wherever it stands.
bool reversal_may_be_a_word(const vault::Entry& entry) {
  if (entry.category == vault::Category::secret) return false;
  std::size_t pos = 0;
  while (pos < entry.value.size()) {
    const char32_t c = utf8::decode(entry.value, pos);
    if (c != U' ' && !unicode::is_alphabetic(c)) return false;
  }
  return true;
}

}  // namespace

bool percent_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string percent_encoded(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (percent_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

std::string base64(std::string_view bytes, bool url_safe, bool padded) {
  std::string out = crypto::base64_encode(bytes);
  if (!padded) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  if (url_safe) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return out;
}

std::string reversed(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t end = value.size();
  while (end > 0) {
    std::size_t start = end;
    utf8::decode_before(value, start);
    out.append(value.substr(start, end - start));
    end = start;
  }
  return out;
}

bool has_forms(std::string_view value) {
  // A character takes at most four bytes: a long value needs no counting.
  if (value.size() > kMaxCharsWithoutForms * 4) return true;
  return utf8::scalar_count(value) > kMaxCharsWithoutForms;
}

std::vector<std::string> value_forms(std::string_view value, bool with_reversed) {
  std::vector<std::string> forms;
  if (!has_forms(value)) return forms;
  auto add = [&](std::string form) {
    if (form == value || std::find(forms.begin(), forms.end(), form) != forms.end()) return;
    forms.push_back(std::move(form));
  };
  add(base64(value, false, true));
  add(base64(value, false, false));
  add(base64(value, true, true));
  add(base64(value, true, false));
  add(hex(value, false));
  add(hex(value, true));
  add(percent_encoded(value));
  if (with_reversed) add(reversed(value));
  return forms;
}

FormMatcher build_form_matcher(const vault::Vault& vault) {
  FormMatcher matcher;
  std::vector<std::string> patterns;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < vault.entries.size(); ++i) {
    const vault::Entry& entry = vault.entries[i];
    for (std::string& form : value_forms(entry.value, !reversal_may_be_a_word(entry))) {
      // A form that is some entry's value is left to that value's own placeholder.
      if (vault::key_for_value(vault, form) || !seen.insert(form).second) continue;
      patterns.push_back(std::move(form));
      matcher.entries.push_back(i);
    }
  }
  if (!patterns.empty()) {
    matcher.search = multisearch::Searcher::build(
        patterns, {multisearch::MatchKind::LeftmostLongest, /*ascii_case_insensitive=*/false});
  }
  if (!matcher.search) matcher.entries.clear();
  return matcher;
}

std::shared_ptr<const FormMatcher> form_matcher(const vault::Vault& vault) {
  return vault.forms.get([&] { return build_form_matcher(vault); });
}

std::optional<FormMaskResult> mask_forms(const vault::Vault& vault, std::string_view text) {
  if (text.empty() || vault.entries.empty()) return std::nullopt;
  const std::shared_ptr<const FormMatcher> matcher = form_matcher(vault);
  if (!matcher->search) return std::nullopt;
  const std::vector<placeholder::PlaceholderSpan> spans = mask::placeholder_spans(text);
  // Matches and spans both run left to right: one pass over the spans.
  std::size_t next_span = 0;
  auto in_placeholder = [&](const multisearch::Match& m) {
    while (next_span < spans.size() && spans[next_span].end <= m.start) ++next_span;
    return next_span < spans.size() && spans[next_span].start < m.end;
  };
  FormMaskResult result;
  std::size_t pos = 0;
  for (const multisearch::Match& m : matcher->search->find_all(text)) {
    if (in_placeholder(m)) continue;
    const std::size_t entry = matcher->entries[m.pattern];
    if (result.entries.empty()) result.text.reserve(text.size());
    result.text.append(text.substr(pos, m.start - pos));
    result.text.append("{{").append(vault.entries[entry].key).append("}}");
    result.entries.push_back(entry);
    pos = m.end;
  }
  if (result.entries.empty()) return std::nullopt;
  result.text.append(text.substr(pos));
  return result;
}

}  // namespace mirq::forms
