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

namespace {

struct Form {
  std::string text;
  bool wraps;  // printed in lines by the usual commands: Base64 and hexadecimal
};

std::vector<Form> forms_of(std::string_view value, bool with_reversed) {
  std::vector<Form> forms;
  if (!has_forms(value)) return forms;
  auto add = [&](std::string form, bool wraps) {
    if (form == value) return;
    for (const Form& f : forms) {
      if (f.text == form) return;
    }
    forms.push_back({std::move(form), wraps});
  };
  add(base64(value, false, true), true);
  add(base64(value, false, false), true);
  add(base64(value, true, true), true);
  add(base64(value, true, false), true);
  add(hex(value, false), true);
  add(hex(value, true), true);
  add(percent_encoded(value), false);
  if (with_reversed) add(reversed(value), false);
  return forms;
}

// The text without its line breaks ("\n", and "\r" before one), and where they stood: for each
// byte taken out, the number of bytes kept before it.
struct Unwrapped {
  std::string text;
  std::vector<std::size_t> breaks;
};

Unwrapped unwrap(std::string_view text) {
  Unwrapped out;
  out.text.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
    const std::size_t cut = nl > from && text[nl - 1] == '\r' ? nl - 1 : nl;
    out.text.append(text.substr(from, cut - from));
    out.breaks.insert(out.breaks.end(), nl + 1 - cut, out.text.size());
    from = nl + 1;
  }
  out.text.append(text.substr(from));
  return out;
}

}  // namespace

std::vector<std::string> value_forms(std::string_view value, bool with_reversed) {
  std::vector<std::string> out;
  for (Form& f : forms_of(value, with_reversed)) out.push_back(std::move(f.text));
  return out;
}

FormMatcher build_form_matcher(const vault::Vault& vault) {
  FormMatcher matcher;
  std::vector<std::string> patterns;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < vault.entries.size(); ++i) {
    const vault::Entry& entry = vault.entries[i];
    for (Form& form : forms_of(entry.value, !reversal_may_be_a_word(entry))) {
      // A form that is some entry's value is left to that value's own placeholder.
      if (vault::key_for_value(vault, form.text) || !seen.insert(form.text).second) continue;
      patterns.push_back(std::move(form.text));
      matcher.patterns.push_back({i, form.wraps});
    }
  }
  if (!patterns.empty()) {
    matcher.search = multisearch::Searcher::build(
        patterns, {multisearch::MatchKind::LeftmostLongest, /*ascii_case_insensitive=*/false});
  }
  if (!matcher.search) matcher.patterns.clear();
  return matcher;
}

std::shared_ptr<const FormMatcher> form_matcher(const vault::Vault& vault) {
  return vault.forms.get([&] { return build_form_matcher(vault); });
}

std::optional<FormMaskResult> mask_forms(const vault::Vault& vault, std::string_view text) {
  if (text.empty() || vault.entries.empty()) return std::nullopt;
  const std::shared_ptr<const FormMatcher> matcher = form_matcher(vault);
  if (!matcher->search) return std::nullopt;
  // `base64` prints 76 columns a line, `xxd -p` 60, `openssl base64` 64: Base64 and hexadecimal
  // forms are searched for with the line breaks taken out, and replaced with the breaks in them.
  Unwrapped unwrapped;
  std::string_view searched = text;
  if (text.find('\n') != std::string_view::npos) {
    unwrapped = unwrap(text);
    searched = unwrapped.text;
  }
  const std::vector<std::size_t>& breaks = unwrapped.breaks;
  std::size_t breaks_before_start = 0;  // breaks at or before the match's first byte
  std::size_t breaks_before_end = 0;    // breaks before its end
  const std::vector<placeholder::PlaceholderSpan> spans = mask::placeholder_spans(text);
  // Matches and spans both run left to right: one pass over the spans.
  std::size_t next_span = 0;
  auto in_placeholder = [&](std::size_t start, std::size_t end) {
    while (next_span < spans.size() && spans[next_span].end <= start) ++next_span;
    return next_span < spans.size() && spans[next_span].start < end;
  };
  FormMaskResult result;
  std::size_t pos = 0;
  for (std::optional<multisearch::Match> found = matcher->search->find_at(searched, 0); found;
       found = matcher->search->find_at(searched, found->end)) {
    const multisearch::Match& m = *found;
    while (breaks_before_start < breaks.size() && breaks[breaks_before_start] <= m.start) {
      ++breaks_before_start;
    }
    while (breaks_before_end < breaks.size() && breaks[breaks_before_end] < m.end) {
      ++breaks_before_end;
    }
    const std::size_t start = m.start + breaks_before_start;
    const std::size_t end = m.end + breaks_before_end;
    const FormMatcher::Pattern& pattern = matcher->patterns[m.pattern];
    if (breaks_before_end > breaks_before_start && !pattern.wraps) continue;
    if (in_placeholder(start, end)) continue;
    if (result.entries.empty()) result.text.reserve(text.size());
    result.text.append(text.substr(pos, start - pos));
    result.text.append("{{").append(vault.entries[pattern.entry].key).append("}}");
    result.entries.push_back(pattern.entry);
    pos = end;
  }
  if (result.entries.empty()) return std::nullopt;
  result.text.append(text.substr(pos));
  return result;
}

}  // namespace mirq::forms
