#include "core/vault.hpp"
#include "core/vault_internal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <unordered_set>
#include <utility>

#include "core/ascii.hpp"
#include "core/json_read.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"

namespace mirq::vault {
namespace {

// Values with fewer Unicode scalars than this are refused unless their category is custom; the
// count is of scalars, not bytes, so "héllo!" counts 6 though it is 7 bytes.
constexpr std::size_t kMinValueChars = 6;
// Kind used in the key when the given kind fails placeholder::is_placeholder_kind, so rejected
// kinds share the SECRET_1, SECRET_2, ... sequence.
constexpr std::string_view kFallbackKind = "SECRET";
// 32 << 10 is 32768 bytes, given as dense_budget_bytes to the searcher of every part after the
// base.
constexpr std::size_t kPartDenseBudgetBytes = std::size_t{32} << 10;

void append_decimal(std::string& out, std::uint64_t n) {
  // Twenty chars hold the largest uint64 (18446744073709551615 has 20 digits), so to_chars cannot
  // run out of room and its error code is not checked.
  std::array<char, 20> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  (void)ec;
  out.append(buf.data(), end);
}

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The escaped text with every non-ASCII character further written as \uXXXX per UTF-16 unit.
std::string ascii_escaped(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size() * 2);
  std::size_t pos = 0;
  while (pos < escaped.size()) {
    const auto byte = static_cast<unsigned char>(escaped[pos]);
    if (byte < 0x80) {
      out += escaped[pos++];
      continue;
    }
    // utf8::decode advances pos past the whole multi-byte sequence.
    const char32_t cp = utf8::decode(escaped, pos);
    if (cp >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<std::uint32_t>(cp));
    }
  }
  return out;
}

// Whether the JSON string writer changes the value: it escapes `"`, `\` and characters below
// U+0020.
bool json_escapes(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == '"' || byte == '\\';
  });
}

// Every leading "{{" and trailing "}}" is removed first, then spaces, so "{{ EMAIL_1 }}" and
// "EMAIL_1" both give "EMAIL_1".
std::string_view strip_placeholder(std::string_view text) {
  while (text.starts_with("{{")) text.remove_prefix(2);
  while (text.ends_with("}}")) text.remove_suffix(2);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

// Each cache gets a fresh slot; copies of the vault still sharing the old slots keep their built
// values.
void discard_caches(Vault& vault) {
  vault.index.discard();
  vault.matcher.discard();
  vault.forms.discard();
}

// insert_or_assign in entry order lets a later entry with the same value or key overwrite the
// earlier position, which is the rule VaultIndex states.
VaultIndex build_index(const Vault& vault) {
  VaultIndex index;
  index.by_value.reserve(vault.entries.size());
  index.by_key.reserve(vault.entries.size());
  for (std::size_t i = 0; i < vault.entries.size(); ++i) {
    index.by_value.insert_or_assign(vault.entries[i].value, i);
    index.by_key.insert_or_assign(vault.entries[i].key, i);
  }
  return index;
}

std::shared_ptr<const VaultIndex> ensure_index(const Vault& vault) {
  // The build runs at most once per slot; the returned pointer keeps that slot alive even after
  // the vault discards it.
  return vault.index.get([&] { return build_index(vault); });
}

std::optional<std::string> assign_placeholder(Vault& vault, std::string_view value,
                                              std::string_view kind, std::string_view label,
                                              Category category, std::optional<std::string> hint,
                                              std::string_view source, std::uint64_t now) {
  if (value.empty()) return std::nullopt;
  if (category != Category::custom && utf8::scalar_count(value) < kMinValueChars) {
    return std::nullopt;
  }
  // A value that itself holds placeholder text is refused, so a stored value never contains a
  // placeholder.
  if (!mask::placeholder_spans(value).empty()) return std::nullopt;

  {
    // Released before the index is updated below, so the update does not copy it.
    const auto index = ensure_index(vault);
    // A value already stored returns its key again and only hits and lastUsed change, which needs
    // no cache discard.
    if (auto it = index->by_value.find(value); it != index->by_value.end()) {
      Entry& entry = vault.entries[it->second];
      entry.hits += 1;
      entry.lastUsed = now;
      return entry.key;
    }
  }

  const std::string_view use_kind = placeholder::is_placeholder_kind(kind) ? kind : kFallbackKind;
  // The counter is keyed by the kind actually used, so a fallback value advances the SECRET
  // counter.
  auto counter = vault.counters.find(std::string(use_kind));
  const std::uint32_t last = counter == vault.counters.end() ? 0 : counter->second;
  // An exhausted counter refuses the value: wrapping would hand out a key a second time.
  if (last == UINT32_MAX) return std::nullopt;
  // With counters {"EMAIL": 2}, the next EMAIL value gets number 3 and key EMAIL_3.
  const std::uint32_t number = last + 1;

  // Keys are bare (no braces): kind, underscore, decimal number.
  std::string key(use_kind);
  key += '_';
  append_decimal(key, number);

  if (counter == vault.counters.end()) {
    vault.counters.emplace(std::string(use_kind), number);
  } else {
    counter->second = number;
  }
  // A new entry starts with created and lastUsed both at now and one hit.
  vault.entries.push_back(Entry{key, std::string(value), std::string(use_kind), std::string(label),
                                category, std::move(hint), std::string(source), now, now, 1});
  const std::size_t position = vault.entries.size() - 1;
  // A built index is patched in place (copied first when another vault shares it), so the next
  // lookup need not rebuild; otherwise a fresh slot makes the next lookup build from all entries.
  if (VaultIndex* built = vault.index.mutable_built()) {
    built->by_value.insert_or_assign(std::string(value), position);
    built->by_key.insert_or_assign(key, position);
  } else {
    vault.index.discard();
  }
  // renew rather than discard: entries were only appended, so layered_matcher can start from the
  // previous parts and rebuild just a tail part.
  vault.matcher.renew();
  vault.forms.discard();
  return key;
}

// The match is on exact bytes; of duplicate values the index holds the later entry's key.
std::optional<std::string> key_for_value(const Vault& vault, std::string_view value) {
  const auto index = ensure_index(vault);
  auto it = index->by_value.find(value);
  if (it == index->by_value.end()) return std::nullopt;
  return vault.entries[it->second].key;
}

const Entry* lookup_placeholder(const Vault& vault, std::string_view text) {
  const auto index = ensure_index(vault);
  auto it = index->by_key.find(strip_placeholder(text));
  if (it == index->by_key.end()) return nullptr;
  return &vault.entries[it->second];
}

// Nothing is returned also when the stored key does not parse as a placeholder key.
std::optional<ParsedEntryKey> lookup_parsed(const Vault& vault, std::string_view text) {
  const Entry* entry = lookup_placeholder(vault, text);
  if (!entry) return std::nullopt;
  auto parsed = placeholder::parse_placeholder_key(entry->key);
  if (!parsed) return std::nullopt;
  return ParsedEntryKey{std::move(*parsed), entry->key};
}

std::string json_escape_inner(std::string_view text) { return json::escape_inner(text); }

// Raw values go first in entry order, escaped forms after them; matcher.patterns runs parallel to
// the searcher's pattern list, so a match's pattern number indexes it directly.
ValueMatcher build_value_matcher(const Vault& vault, std::size_t first) {
  ValueMatcher matcher;
  const std::size_t end = vault.entries.size();
  // Clamping makes a start past the end yield an empty part instead of an underflowing size.
  first = std::min(first, end);
  std::vector<std::string_view> patterns;
  patterns.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    patterns.push_back(vault.entries[i].value);
    matcher.patterns.push_back({i, false});
  }
  // An escaped form equal to a raw value is left out: the raw one would be reported for it. Over
  // a part of the vault that holds for the part's own raw values, and the search over all parts
  // prefers a raw match to an escaped one of the same bytes (ValueFinder::next).
  std::deque<std::string> forms;  // the escaped forms, which `patterns` views
  // Filled on the first is_raw call, which always comes before any add_form, so it holds only the
  // raw values.
  std::unordered_set<std::string_view> raw;
  auto is_raw = [&](std::string_view form) {
    if (raw.empty()) raw.insert(patterns.begin(), patterns.end());
    return raw.contains(form);
  };
  auto add_form = [&](std::string form, std::size_t entry) {
    // A deque keeps element addresses on emplace_back, so the string_views in patterns stay valid;
    // a vector could reallocate under them.
    patterns.push_back(forms.emplace_back(std::move(form)));
    matcher.patterns.push_back({entry, true});
  };
  for (std::size_t i = first; i < end; ++i) {
    const std::string& value = vault.entries[i].value;
    const bool escapes = json_escapes(value);
    const bool ascii_only = ascii::is_ascii(value);
    // Pure ASCII without JSON-special bytes appears in text only as itself, so it has no extra
    // form.
    if (!escapes && ascii_only) continue;
    // The JSON inner escape, or the value itself when the writer would leave it unchanged.
    std::string escaped = escapes ? json_escape_inner(value) : value;
    const bool json_differs = escapes && !is_raw(escaped);
    if (!ascii_only) {
      std::string ascii = ascii_escaped(escaped);
      if (ascii != value && ascii != escaped && !is_raw(ascii)) {
        if (json_differs) add_form(std::move(escaped), i);
        add_form(std::move(ascii), i);
        continue;
      }
    }
    if (json_differs) add_form(std::move(escaped), i);
  }
  if (!patterns.empty()) {
    multisearch::Options options{multisearch::MatchKind::LeftmostLongest,
                                 /*ascii_case_insensitive=*/false};
    // A later part is rebuilt often and holds few values: its shallow states fit in less.
    if (first > 0) options.dense_budget_bytes = kPartDenseBudgetBytes;
    matcher.search = multisearch::Searcher::build(patterns, options);
  }
  // Without a searcher the part reports nothing, and its pattern list is cleared to match.
  if (!matcher.search) matcher.patterns.clear();
  return matcher;
}

// An addition rebuilds the last part; every limit(last) additions the part before it is rebuilt,
// and so on to the base. With limits L, L^2, ... from the last part up, L near the kParts-th root
// of twice the base keeps the cost per addition least: about kParts * L / 2 entries built.
std::size_t part_limit(std::size_t base_entries, std::size_t part) {
  // Step is never below 8. For a base of 10000 entries and 5 parts, 20000^(1/5) is about 7.25,
  // floored to 7, raised to 8, so parts 1 to 4 hold at most 4096, 512, 64 and 8 entries.
  constexpr double kLeast = 8;
  const double root = std::pow(2.0 * static_cast<double>(base_entries),
                               1.0 / static_cast<double>(LayeredMatcher::kParts));
  const double step = std::max(kLeast, std::floor(root));
  return static_cast<std::size_t>(
      std::pow(step, static_cast<double>(LayeredMatcher::kParts - part)));
}

LayeredMatcher layered_matcher(const Vault& vault, const LayeredMatcher* previous) {
  constexpr std::size_t kParts = LayeredMatcher::kParts;
  const std::size_t end = vault.entries.size();
  // No new entries: the previous matcher is reused as it is.
  if (previous && previous->end() == end) return *previous;
  // Only growth can extend the previous matcher; any other size falls through to a fresh build.
  if (previous && previous->end() < end) {
    const std::size_t base = previous->bounds[1];
    // From the last part back to part 1, the first part whose run [first, end) fits its limit is
    // rebuilt over that run, absorbing all later parts. With the limits above, part 4 at 10000 and
    // end 10009 (9 > 8) tries part 3; if it starts at 9990, 19 ≤ 64 rebuilds it over [9990,
    // 10009).
    for (std::size_t part = kParts - 1; part >= 1; --part) {
      const std::size_t first = previous->bounds[part];
      if (end - first > part_limit(base, part)) continue;
      LayeredMatcher next = *previous;
      next.parts[part] = std::make_shared<const ValueMatcher>(build_value_matcher(vault, first));
      for (std::size_t later = part + 1; later < kParts; ++later) next.parts[later] = nullptr;
      for (std::size_t bound = part + 1; bound <= kParts; ++bound) next.bounds[bound] = end;
      return next;
    }
  }
  // No part fits, or there is no previous matcher: everything folds into a new base, with later
  // parts null; with no entries even the base stays null.
  LayeredMatcher fresh;
  if (end > 0) fresh.parts[0] = std::make_shared<const ValueMatcher>(build_value_matcher(vault));
  for (std::size_t bound = 1; bound <= kParts; ++bound) fresh.bounds[bound] = end;
  return fresh;
}

std::shared_ptr<const LayeredMatcher> ensure_matcher(const Vault& vault) {
  return vault.matcher.get(
      [&](const LayeredMatcher* previous) { return layered_matcher(vault, previous); });
}

ValueFinder::ValueFinder(const Vault& vault, std::string_view text)
    : vault_(&vault), text_(text), matcher_(ensure_matcher(vault)) {
  // Raw pointers into the parts stay valid because matcher_ holds the shared LayeredMatcher.
  for (std::size_t i = 0; i < parts_.size(); ++i) parts_[i].matcher = matcher_->parts[i].get();
}

std::optional<VaultMatch> ValueFinder::next() {
  // A position equal to the text's size is still searched; one past it marks a finished finder.
  if (pos_ > text_.size()) return std::nullopt;
  // Each part's first match from here on; a match found earlier stays the first while it starts
  // at or after here. Of the parts' matches the earliest wins, then the longest; the same bytes
  // in two parts go to the raw form, then to the earlier entry, as in one matcher over all.
  const multisearch::Match* best = nullptr;
  const MatcherPattern* best_pattern = nullptr;
  for (Part& part : parts_) {
    if (!part.matcher || !part.matcher->search) continue;
    // A part is searched again only on the first call, or when its stored match starts before pos_
    // because it overlapped the last reported match.
    if (!part.searched || (part.ahead && part.ahead->start < pos_)) {
      part.ahead = part.matcher->search->find_at(text_, pos_);
      part.searched = true;
    }
    if (!part.ahead) continue;
    const multisearch::Match& m = *part.ahead;
    const MatcherPattern& pattern = part.matcher->patterns[m.pattern];
    // Earliest start wins, then the longer match, then raw before escaped (false < true), then the
    // lower entry; a raw "abc" in part 2 beats an escaped "abc" in part 0 at the same place.
    const bool better =
        !best || m.start < best->start ||
        (m.start == best->start &&
         (m.end > best->end ||
          (m.end == best->end && std::pair(pattern.escaped, pattern.entry) <
                                     std::pair(best_pattern->escaped, best_pattern->entry))));
    if (better) {
      best = &m;
      best_pattern = &pattern;
    }
  }
  if (!best) {
    // Later calls then return nothing without searching.
    pos_ = text_.size() + 1;
    return std::nullopt;
  }
  // The next search starts where this match ends, so reported matches never overlap.
  pos_ = best->end;
  return VaultMatch{vault_->entries[best_pattern->entry].key, best->start, best->end,
                    best_pattern->escaped};
}

ValueFinder find_vault_values(const Vault& vault, std::string_view text) {
  return ValueFinder(vault, text);
}

std::string_view category_name(Category category) {
  switch (category) {
    case Category::secret: return "secret";
    case Category::pii: return "pii";
    case Category::custom: return "custom";
  }
  // Reached only for a value outside the three named enumerators.
  return "secret";
}

std::string serialize_category(Category category) {
  std::string out;
  // The name as a quoted JSON string literal.
  json::write_string(out, category_name(category));
  return out;
}

std::optional<std::string> serialize_vault(const Vault& vault) {
  try {
    std::string out;
    // Entry fields are written in kEntryFields order, so the text reads back through read_entry;
    // counters come out in the map's key order.
    out += "{\"entries\":[";
    bool first = true;
    for (const Entry& e : vault.entries) {
      if (!first) out += ',';
      first = false;
      out += "{\"key\":";
      json::write_string(out, e.key);
      out += ",\"value\":";
      json::write_string(out, e.value);
      out += ",\"kind\":";
      json::write_string(out, e.kind);
      out += ",\"label\":";
      json::write_string(out, e.label);
      out += ",\"category\":";
      json::write_string(out, category_name(e.category));
      out += ",\"hint\":";
      // An absent hint is written as null, which read_optional_text reads back as no hint.
      if (e.hint) {
        json::write_string(out, *e.hint);
      } else {
        out += "null";
      }
      out += ",\"source\":";
      json::write_string(out, e.source);
      out += ",\"created\":";
      append_decimal(out, e.created);
      out += ",\"lastUsed\":";
      append_decimal(out, e.lastUsed);
      out += ",\"hits\":";
      append_decimal(out, e.hits);
      out += '}';
    }
    out += "],\"counters\":{";
    first = true;
    for (const auto& [kind, number] : vault.counters) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, kind);
      out += ':';
      append_decimal(out, number);
    }
    out += "}}";
    return out;
  } catch (
      const std::exception&) {  // allocation or length failure: no text rather than a wrong one
    return std::nullopt;
  }
}

// Reading. The messages and where they stand follow the conventions of a derived struct reader:
// a wrong scalar is reported after it was read, a wrong container at its opening bracket.
namespace {

using json::Kind;
using json::Reader;

void fail_invalid_type(Reader& r, Kind kind, std::string_view expected) {
  r.fail_invalid_type(kind, expected);
}

// A non-string fails the reader with an invalid-type message; on a reader error the failure stays
// in the reader and nothing is returned.
std::optional<std::string> read_text(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  if (*kind == Kind::String) return r.read_string();
  fail_invalid_type(r, *kind, "a string");
  return std::nullopt;
}

// A JSON unsigned integer up to `max`; `expected` names the type ("u64", "u32").
std::optional<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max,
                                           std::string_view expected) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  if (*kind != Kind::Number) {
    fail_invalid_type(r, *kind, expected);
    return std::nullopt;
  }
  auto n = r.read_number();
  if (!n) return std::nullopt;
  // Only unsigned integers up to max are accepted. A float is reported as "invalid type", any
  // other number as "invalid value", e.g. 4294967296 read as u32.
  if (n->type == json::Number::Type::Unsigned && n->u <= max) return n->u;
  const std::string what = json::describe_unexpected(Kind::Number, false, &*n, {});
  std::string message = n->type == json::Number::Type::Float ? "invalid type: " : "invalid value: ";
  message += what;
  message += ", expected ";
  message += expected;
  r.fail(std::move(message));
  return std::nullopt;
}

// The outer optional is empty on failure, the inner one for a JSON null.
std::optional<std::optional<std::string>> read_optional_text(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  if (*kind == Kind::Null) {
    if (!r.read_null()) return std::nullopt;
    return std::optional<std::string>{};
  }
  auto s = read_text(r);
  if (!s) return std::nullopt;
  return std::optional<std::string>{std::move(*s)};
}

// quoted_field("missing field", "key") gives "missing field `key`".
std::string quoted_field(std::string_view prefix, std::string_view name) {
  std::string message(prefix);
  message += " `";
  message += name;
  message += '`';
  return message;
}

// clang-format off
constexpr std::array<std::string_view, 10> kEntryFields = {
    "key", "value", "kind", "label", "category", "hint", "source", "created", "lastUsed", "hits"};
// clang-format on
constexpr std::size_t kHintField = 5;

// Field `i` of an entry, in the order of kEntryFields.
bool read_entry_field(Reader& r, Entry& e, std::size_t i) {
  // Each reader lambda leaves the field unchanged when reading fails.
  auto text_into = [&](std::string& out) {
    auto s = read_text(r);
    if (!s) return false;
    out = std::move(*s);
    return true;
  };
  auto u64_into = [&](std::uint64_t& out) {
    auto n = read_unsigned(r, UINT64_MAX, "u64");
    if (!n) return false;
    out = *n;
    return true;
  };
  // The cases follow kEntryFields order; an index outside 0..9 reads nothing and returns false.
  switch (i) {
    case 0: return text_into(e.key);
    case 1: return text_into(e.value);
    case 2: return text_into(e.kind);
    case 3: return text_into(e.label);
    case 4: {
      auto c = deserialize_category(r);
      if (!c) return false;
      e.category = *c;
      return true;
    }
    case 5: {
      auto h = read_optional_text(r);
      if (!h) return false;
      e.hint = std::move(*h);
      return true;
    }
    case 6: return text_into(e.source);
    case 7: return u64_into(e.created);
    case 8: return u64_into(e.lastUsed);
    case 9: return u64_into(e.hits);
  }
  return false;
}

std::optional<Entry> read_entry(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  Entry e;
  // Array form: exactly the ten fields, by position.
  if (*kind == Kind::Array) {
    if (!r.begin_array()) return std::nullopt;
    for (std::size_t i = 0; i < kEntryFields.size(); ++i) {
      if (!r.next_element()) {
        // Running out of elements without a reader error is a length error naming how many were
        // read, e.g. "invalid length 7" for seven elements.
        if (!r.failed()) {
          r.fail("invalid length " + std::to_string(i) +
                 ", expected struct Entry with 10 elements");
        }
        return std::nullopt;
      }
      if (!read_entry_field(r, e, i)) return std::nullopt;
    }
    // After the tenth element the array must close; anything more is trailing text.
    if (!r.end_array()) return std::nullopt;
    return e;
  }
  // Object form: fields by name in any order.
  if (*kind != Kind::Object) {
    fail_invalid_type(r, *kind, "struct Entry");
    return std::nullopt;
  }
  if (!r.begin_object()) return std::nullopt;
  std::array<bool, kEntryFields.size()> seen{};
  std::string key;
  while (r.next_key(key)) {
    std::size_t field = 0;
    while (field < kEntryFields.size() && kEntryFields[field] != key) ++field;
    // Unknown field names are skipped with their values.
    if (field == kEntryFields.size()) {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    if (seen[field]) {
      r.fail(quoted_field("duplicate field", key));
      return std::nullopt;
    }
    seen[field] = true;
    if (!read_entry_field(r, e, field)) return std::nullopt;
  }
  // next_key returns false both at the closing brace and on error, so the reader is checked.
  if (r.failed()) return std::nullopt;
  for (std::size_t i = 0; i < kEntryFields.size(); ++i) {
    // Only hint may be missing; it then stays empty.
    if (!seen[i] && i != kHintField) {
      r.fail(quoted_field("missing field", kEntryFields[i]));
      return std::nullopt;
    }
  }
  return e;
}

constexpr std::array<std::pair<std::string_view, Category>, 3> kCategories = {{
    {"secret", Category::secret},
    {"pii", Category::pii},
    {"custom", Category::custom},
}};

std::optional<Category> category_variant(Reader& r, std::string_view name) {
  for (const auto& [text, category] : kCategories) {
    if (text == name) return category;
  }
  // Reached for any name outside the three, after the loop finds no match.
  r.fail(quoted_field("unknown variant", name) + ", expected one of `secret`, `pii`, `custom`");
  return std::nullopt;
}

}  // namespace

// Accepts "secret" or the one-key form {"secret": null}, for each of the three names.
std::optional<Category> deserialize_category(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  if (*kind == Kind::String) {
    auto s = r.read_string();
    if (!s) return std::nullopt;
    return category_variant(r, *s);
  }
  if (*kind != Kind::Object) {
    // A unit-only enum is read from a string or a one-key object; anything else is no value,
    // reported with its first byte counted as read, like the reader's own "expected value".
    r.fail_next("expected value");
    // The failure is reported as the reader's "expected value" error.
    return std::nullopt;
  }
  if (!r.begin_object()) return std::nullopt;
  // The variant name is read as a value: a missing or non-string one is no value or a wrong type.
  auto name_kind = r.peek();
  if (!name_kind) return std::nullopt;
  if (*name_kind != Kind::String) {
    fail_invalid_type(r, *name_kind, "variant identifier");
    return std::nullopt;
  }
  std::string name;
  // The key is read only after its kind was checked to be a string.
  if (!r.next_key(name)) return std::nullopt;
  auto category = category_variant(r, name);
  if (!category) return std::nullopt;
  auto value_kind = r.peek();
  if (!value_kind) return std::nullopt;
  // The variant's value must be null, the unit value.
  if (*value_kind != Kind::Null) {
    fail_invalid_type(r, *value_kind, "unit");
    return std::nullopt;
  }
  if (!r.read_null()) return std::nullopt;
  std::string extra;
  // A second key in the object fails the read.
  if (r.next_key(extra)) r.fail("expected value");
  if (r.failed()) return std::nullopt;
  return category;
}

std::optional<std::vector<Entry>> deserialize_entries(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  if (*kind != Kind::Array) {
    fail_invalid_type(r, *kind, "a sequence");
    return std::nullopt;
  }
  if (!r.begin_array()) return std::nullopt;
  std::vector<Entry> entries;
  // next_element returning false ends the loop at the closing bracket or on error, hence the
  // failed() check.
  while (r.next_element()) {
    auto e = read_entry(r);
    if (!e) return std::nullopt;
    entries.push_back(std::move(*e));
  }
  if (r.failed()) return std::nullopt;
  return entries;
}

std::optional<std::map<std::string, std::uint32_t>> deserialize_counters(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  if (*kind != Kind::Object) {
    fail_invalid_type(r, *kind, "a map");
    return std::nullopt;
  }
  if (!r.begin_object()) return std::nullopt;
  std::map<std::string, std::uint32_t> counters;
  std::string name;
  while (r.next_key(name)) {
    auto n = read_unsigned(r, UINT32_MAX, "u32");
    if (!n) return std::nullopt;
    // A repeated counter name is not an error: the later value wins. The cast is in range because
    // read_unsigned bounded it by UINT32_MAX.
    counters.insert_or_assign(name, static_cast<std::uint32_t>(*n));
  }
  if (r.failed()) return std::nullopt;
  return counters;
}

VaultReadResult deserialize_vault(std::string_view text) {
  Reader r(text);
  Vault vault;
  auto read_document = [&]() -> bool {
    auto kind = r.peek();
    if (!kind) return false;
    // Array form: [entries, counters], either of which may be left off, giving an empty list or
    // map; a third element fails at end_array.
    if (*kind == Kind::Array) {
      if (!r.begin_array()) return false;
      if (!r.next_element()) return !r.failed();
      auto entries = deserialize_entries(r);
      if (!entries) return false;
      vault.entries = std::move(*entries);
      if (!r.next_element()) return !r.failed();
      auto counters = deserialize_counters(r);
      if (!counters) return false;
      vault.counters = std::move(*counters);
      return r.end_array();
    }
    if (*kind != Kind::Object) {
      fail_invalid_type(r, *kind, "struct Vault");
      return false;
    }
    // Object form: both fields optional, unknown ones skipped, a repeated one refused.
    if (!r.begin_object()) return false;
    bool seen_entries = false;
    bool seen_counters = false;
    std::string key;
    while (r.next_key(key)) {
      if (key == "entries") {
        if (seen_entries) {
          r.fail(quoted_field("duplicate field", key));
          return false;
        }
        seen_entries = true;
        auto entries = deserialize_entries(r);
        if (!entries) return false;
        vault.entries = std::move(*entries);
      } else if (key == "counters") {
        if (seen_counters) {
          r.fail(quoted_field("duplicate field", key));
          return false;
        }
        seen_counters = true;
        auto counters = deserialize_counters(r);
        if (!counters) return false;
        vault.counters = std::move(*counters);
      } else if (!r.skip_value()) {
        return false;
      }
    }
    return !r.failed();
  };
  // The document must also pass r.finish() before the vault is returned.
  if (read_document() && r.finish()) return VaultReadResult{std::move(vault), {}};
  VaultReadResult result;
  // A fixed message is used when the reader holds no error of its own.
  result.error = r.error() ? r.error()->text() : "unreadable vault";
  return result;
}

std::string rename_placeholders(std::string_view text, const KeyRenames& renames) {
  // With no renames the text is copied as it is, without scanning for placeholders.
  if (renames.empty()) return std::string(text);
  std::string out;
  std::size_t done = 0;
  // Placeholder spans are found in the original text and each is looked up once, so a chain moves
  // every placeholder one step only.
  for (const placeholder::PlaceholderSpan& span : mask::placeholder_spans(text)) {
    auto moved = renames.find(span.key);
    if (moved == renames.end()) continue;
    out.append(text.substr(done, span.start - done));
    out.append(placeholder::format_placeholder(moved->second));
    done = span.end;
  }
  // done stays 0 when no span was replaced, and the text is then copied as it is.
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace mirq::vault

namespace mirq {

std::vector<vault::VaultMatch> vault_matches_in_text(const vault::Vault& vault,
                                                     std::string_view text) {
  std::vector<vault::VaultMatch> out;
  // An empty vault returns before any matcher is built.
  if (vault.entries.empty()) return out;
  auto finder = vault::find_vault_values(vault, text);
  while (auto m = finder.next()) out.push_back(std::move(*m));
  return out;
}

std::vector<VaultSpan> vault_spans_in_text(const vault::Vault& vault, std::string_view text) {
  std::vector<VaultSpan> out;
  // Each match is reduced to its key and byte range; whether it was escaped is dropped.
  for (auto& m : vault_matches_in_text(vault, text)) {
    out.push_back(VaultSpan{std::move(m.key), m.start, m.end});
  }
  return out;
}

}  // namespace mirq
