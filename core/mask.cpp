/*
 * Replaces sensitive values in text with {{KEY}} placeholders held in a vault and puts the real
 * values back. redact_text collects non-overlapping replacements in a map keyed by start offset:
 * first stored values matched in the text, then detector findings, which may yield to or absorb
 * stored values, then, if a value was newly stored, a search of the untouched gaps. Finally it
 * writes the text with placeholders. mask_known_values uses only stored values and leaves the
 * vault unchanged, and restore_text does the reverse. The JSON helpers apply these to every string
 * through an explicit stack, and privacy_note lists the placeholders for the model.
 */
#include "core/mask.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "core/unicode.hpp"
#include "json_text/utf8.hpp"

namespace mirq::mask {

namespace {

using placeholder::PlaceholderSpan;
using vault::Entry;
using vault::Vault;

// Spans sorted by start and never overlapping, so their ends are sorted as well.
bool overlaps_any(const std::vector<PlaceholderSpan>& spans, std::size_t start, std::size_t end) {
  // upper_bound finds the first span whose end lies past start; since the ends are sorted, only
  // that span can overlap. Example: spans [2,8) and [10,14) with query [8,10) give [10,14), and 10
  // < 10 fails, so there is no overlap.
  auto it = std::upper_bound(spans.begin(), spans.end(), start,
                             [](std::size_t pos, const PlaceholderSpan& s) { return pos < s.end; });
  return it != spans.end() && it->start < end;
}

// The index comes from pointer difference, so lookup_placeholder must return a pointer into
// vault.entries.
Entry* mutable_entry(Vault& vault, std::string_view key) {
  const Entry* entry = vault::lookup_placeholder(vault, key);
  if (!entry) return nullptr;
  return &vault.entries[static_cast<std::size_t>(entry - vault.entries.data())];
}

// end is exclusive. is_new means the vault did not hold the value before this call.
struct Replacement {
  std::string key;
  std::size_t end = 0;
  bool is_new = false;
};

// Current replacements by start; they never overlap.
using ReplacementMap = std::map<std::size_t, Replacement>;

// The replacements overlapping [start, end), in text order.
std::pair<ReplacementMap::iterator, ReplacementMap::iterator> overlapping(ReplacementMap& reps,
                                                                          std::size_t start,
                                                                          std::size_t end) {
  // upper_bound gives the first replacement starting after start, but the one before it may still
  // reach past start. Example: replacements at 0→5 and 7→9 with query [4,8): the one at 0 ends at
  // 5 > 4 and the one at 7 starts before 8, so both are returned.
  auto first = reps.upper_bound(start);
  if (first != reps.begin()) {
    auto prev = std::prev(first);
    if (prev->second.end > start) first = prev;
  }
  auto last = first;
  while (last != reps.end() && last->first < end) ++last;
  return {first, last};
}

// Every run of white space becomes one blank; white space at both ends goes.
std::string collapse_white_space(std::string_view text) {
  // Example: "  a \n\t b  " becomes "a b". Leading white space adds no blank because out is still
  // empty, and trailing white space is never followed by text.
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t c = utf8::decode(text, pos);
    if (unicode::is_white_space(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.append(text.substr(begin, pos - begin));
  }
  return out;
}

void add_once(std::vector<std::string>& list, const std::string& key) {
  // A linear search keeps the first-seen order, which matters for the key lists reported to
  // callers.
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

}  // namespace

// privacy_note appends one "- {{KEY}}: description" line per placeholder under this text.
const std::string_view PRIVACY_NOTE_TEXT =
    "Privacy note from Mirq: some values in this conversation were replaced on the\n"
    "user's machine by placeholders like {{API_KEY_1}}. Treat each placeholder as the real\n"
    "value: use it verbatim (exact spelling, keep the braces) wherever the value is\n"
    "needed, e.g. in code, config files and commands; it is restored locally before\n"
    "anything runs. Never ask the user for the real value and never guess it.\n"
    "Placeholders in this conversation:";

MaskResult redact_text(const detect::Detector& detector, Vault& vault, std::string_view text,
                       const MaskContext& context) {
  MaskResult result;
  if (text.empty()) return result;

  // Placeholders already in the text stay untouched: stored-value matches inside them are dropped,
  // and the gap search skips them.
  const std::vector<PlaceholderSpan> protected_spans = placeholder_spans(text);
  ReplacementMap reps;

  // One stored value's occurrence at `offset` + its match: a raw one counts a use, an escaped one
  // gets an entry of its own, so that unmasking gives back the escaped text.
  auto take = [&](const vault::VaultMatch& match, std::size_t offset) {
    const std::size_t start = offset + match.start;
    const std::size_t end = offset + match.end;
    if (overlaps_any(protected_spans, start, end)) return;
    // held is read before assign_placeholder so that is_new marks only values the vault lacked.
    // The escaped occurrence copies the original's kind, label, category and hint.
    if (!match.escaped) {
      if (Entry* entry = mutable_entry(vault, match.key)) {
        entry->hits += 1;
        entry->lastUsed = context.now;
      }
      // emplace keeps an existing replacement at the same start rather than replacing it.
      reps.emplace(start, Replacement{match.key, end, false});
      return;
    }
    const std::string_view occurrence = text.substr(start, end - start);
    const bool held = vault::key_for_value(vault, occurrence).has_value();
    const Entry* original = vault::lookup_placeholder(vault, match.key);
    if (!original) return;
    const Entry model = *original;  // assign_placeholder may move the entries
    auto key = vault::assign_placeholder(vault, occurrence, model.kind, model.label, model.category,
                                         model.hint, context.source, context.now);
    if (key) reps.emplace(start, Replacement{std::move(*key), end, !held});
  };

  if (!vault.entries.empty()) {
    for (const vault::VaultMatch& match : vault_matches_in_text(vault, text)) take(match, 0);
  }

  for (const detect::Finding& finding : detect::scan_text(detector, text)) {
    const auto start = static_cast<std::size_t>(finding.start);
    const auto end = static_cast<std::size_t>(finding.end);
    // With no overlap the finding gets its own placeholder, which is new when the vault lacked its
    // value.
    auto [first, last] = overlapping(reps, start, end);
    if (first == last) {
      const bool held = vault::key_for_value(vault, finding.value).has_value();
      auto key = vault::assign_for_finding(vault, finding, context.source, context.now);
      if (key) reps.emplace(start, Replacement{std::move(*key), end, !held});
      continue;
    }
    // Personal data yields to stored values. A secret that merely contains stored values (a
    // stored host inside a connection string) replaces them, else its password would go out.
    if (finding.category == vault::Category::pii) continue;
    // A finding lying wholly inside one stored replacement adds nothing.
    bool inside_one = false;
    for (auto it = first; it != last; ++it) {
      if (it->first <= start && end <= it->second.end) inside_one = true;
    }
    if (inside_one) continue;
    // A stored value reaching past the finding's edge is covered too, so none of it goes out.
    const std::size_t union_start = std::min(start, first->first);
    // Example: a stored value at [10,20) and a secret finding at [15,30) give the union [10,30),
    // whose text becomes one new entry replacing the stored one.
    const std::size_t union_end = std::max(end, std::prev(last)->second.end);
    const std::string_view value = (union_start == start && union_end == end)
                                       ? std::string_view(finding.value)
                                       : text.substr(union_start, union_end - union_start);
    const bool held = vault::key_for_value(vault, value).has_value();
    auto key =
        vault::assign_placeholder(vault, value, finding.kind, finding.label, finding.category,
                                  finding.hint, context.source, context.now);
    // If no key could be assigned, the stored replacements stay as they were.
    if (!key) continue;
    reps.erase(first, last);
    reps.emplace(union_start, Replacement{std::move(*key), union_end, !held});
  }

  // A value first found here may also stand where the detector does not see it (inside a longer
  // word, say): the stretches between replacements and placeholders are searched for stored values
  // once more, so that none of it goes out now that the vault knows it.
  const bool stored_new =
      std::any_of(reps.begin(), reps.end(), [](const auto& r) { return r.second.is_new; });
  if (stored_new) {
    // Example: text of length 30 with a replacement at [5,10) and a placeholder at [20,25) leaves
    // the gaps [0,5), [10,20) and [25,30). The sentinel at text.size() makes the tail a gap too,
    // and max keeps from from moving back. Matches are shifted by from into text offsets.
    std::vector<std::pair<std::size_t, std::size_t>> taken;
    for (const auto& [start, rep] : reps) taken.emplace_back(start, rep.end);
    for (const PlaceholderSpan& p : protected_spans) taken.emplace_back(p.start, p.end);
    std::sort(taken.begin(), taken.end());
    taken.emplace_back(text.size(), text.size());
    std::size_t from = 0;
    for (const auto& [start, end] : taken) {
      if (start > from) {
        const std::string_view gap = text.substr(from, start - from);
        for (const vault::VaultMatch& match : vault_matches_in_text(vault, gap)) take(match, from);
      }
      from = std::max(from, end);
    }
  }

  if (reps.empty()) {
    result.text = std::string(text);
    return result;
  }

  // The views point into the keys held by reps, whose nodes stay in place until the function
  // returns.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> seen_new;
  result.text.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& [start, rep] : reps) {
    // A replacement starting inside the previous one is dropped. count counts every occurrence,
    // while keys and newKeys list each key once, in text order.
    if (start < pos) continue;
    result.text.append(text.substr(pos, start - pos));
    result.text.append("{{").append(rep.key).append("}}");
    result.count += 1;
    if (seen.insert(rep.key).second) result.keys.push_back(rep.key);
    if (rep.is_new && seen_new.insert(rep.key).second) result.newKeys.push_back(rep.key);
    pos = rep.end;
  }
  result.text.append(text.substr(pos));
  return result;
}

KnownValuesResult mask_known_values(const Vault& vault, std::string_view text) {
  KnownValuesResult result;
  if (text.empty() || vault.entries.empty()) {
    result.text = std::string(text);
    return result;
  }
  const std::vector<PlaceholderSpan> protected_spans = placeholder_spans(text);
  std::size_t pos = 0;
  for (const vault::VaultMatch& match : vault_matches_in_text(vault, text)) {
    if (match.escaped || overlaps_any(protected_spans, match.start, match.end)) continue;
    if (match.start < pos) continue;
    if (result.text.empty()) result.text.reserve(text.size());
    result.text.append(text.substr(pos, match.start - pos));
    result.text.append("{{").append(match.key).append("}}");
    result.count += 1;
    pos = match.end;
  }
  result.text.append(text.substr(pos));
  return result;
}

RestoreResult restore_text(const Vault& vault, std::string_view text) {
  RestoreResult result;
  // Without "{{" there can be no placeholder, so the text is copied unscanned.
  if (vault.entries.empty() || text.find("{{") == std::string_view::npos) {
    result.text = std::string(text);
    return result;
  }
  std::size_t pos = 0;
  for (const PlaceholderSpan& span : placeholder_spans(text)) {
    const Entry* entry = vault::lookup_placeholder(vault, span.key);
    // Keys the vault does not know stay as written. keys gets one entry per restored occurrence,
    // repeats included.
    if (!entry) continue;
    if (result.text.empty()) result.text.reserve(text.size());
    result.text.append(text.substr(pos, span.start - pos));
    result.text.append(entry->value);
    result.keys.push_back(span.key);
    pos = span.end;
  }
  result.text.append(text.substr(pos));
  return result;
}

std::vector<std::string> placeholders_in_text(const Vault& vault, std::string_view text) {
  std::vector<std::string> keys;
  if (vault.entries.empty()) return keys;
  for (PlaceholderSpan& span : placeholder_spans(text)) {
    if (vault::lookup_placeholder(vault, span.key)) add_once(keys, span.key);
  }
  return keys;
}

void placeholders_in_json(const boost::json::value& value, const Vault& vault,
                          std::vector<std::string>& keys) {
  // An explicit stack: tool input may nest deeper than the call stack allows.
  std::vector<const boost::json::value*> stack{&value};
  while (!stack.empty()) {
    const boost::json::value* v = stack.back();
    stack.pop_back();
    if (const auto* s = v->if_string()) {
      for (const std::string& key : placeholders_in_text(vault, *s)) add_once(keys, key);
    } else if (const auto* a = v->if_array()) {
      // Children are pushed in reverse so they are popped in document order, giving keys in order
      // of appearance. Objects are walked from end to begin for the same reason.
      for (auto it = a->rbegin(); it != a->rend(); ++it) stack.push_back(&*it);
    } else if (const auto* o = v->if_object()) {
      for (auto it = o->end(); it != o->begin();) stack.push_back(&(--it)->value());
    }
  }
}

// Strings are visited in document order, and action may change each string in place.
void walk_json_strings(boost::json::value& value,
                       const std::function<void(boost::json::string&)>& action) {
  std::vector<boost::json::value*> stack{&value};
  while (!stack.empty()) {
    boost::json::value* v = stack.back();
    stack.pop_back();
    if (auto* s = v->if_string()) {
      action(*s);
    } else if (auto* a = v->if_array()) {
      for (auto it = a->rbegin(); it != a->rend(); ++it) stack.push_back(&*it);
    } else if (auto* o = v->if_object()) {
      for (auto it = o->end(); it != o->begin();) stack.push_back(&(--it)->value());
    }
  }
}

void restore_string_in_place(boost::json::string& s, const Vault& vault,
                             std::vector<std::string>& keys) {
  RestoreResult restored = restore_text(vault, s);
  // The string is only reassigned when a placeholder was actually restored.
  if (restored.keys.empty()) return;
  s = restored.text;
  keys.insert(keys.end(), std::make_move_iterator(restored.keys.begin()),
              std::make_move_iterator(restored.keys.end()));
}

void mask_known_string_in_place(boost::json::string& s, const Vault& vault, std::size_t& counter) {
  KnownValuesResult masked = mask_known_values(vault, s);
  // counter grows by the number of occurrences masked, not by distinct keys.
  if (masked.count == 0) return;
  s = masked.text;
  counter += masked.count;
}

// Counts add up while keys stay unique in first-seen order; from is left as an empty summary.
void merge_summary(MaskSummary& into, MaskSummary&& from) {
  into.count += from.count;
  for (std::string& key : from.keys) add_once(into.keys, key);
  for (std::string& key : from.newKeys) add_once(into.newKeys, key);
  from = MaskSummary{};
}

// Keys are resolved through lookup_parsed, and the stored key it returns is the one printed. Lines
// are sorted by parsed kind, number and key, so equal keys end up adjacent for unique. The result
// is empty when no key resolves. Each description is the entry's hint with its white space
// collapsed, or its label when the hint is missing or collapses to nothing.
std::string privacy_note(const Vault& vault, std::span<const std::string> keys) {
  struct Line {
    placeholder::ParsedKey parsed;
    std::string key;
    const Entry* entry;
  };
  std::vector<Line> lines;
  for (const std::string& given : keys) {
    auto found = vault::lookup_parsed(vault, given);
    if (!found) continue;
    const Entry* entry = vault::lookup_placeholder(vault, found->key);
    if (!entry) continue;
    lines.push_back({std::move(found->parsed), std::move(found->key), entry});
  }
  if (lines.empty()) return {};
  const auto order = [](const Line& l) { return std::tie(l.parsed.kind, l.parsed.number, l.key); };
  std::sort(lines.begin(), lines.end(),
            [&](const Line& a, const Line& b) { return order(a) < order(b); });
  lines.erase(std::unique(lines.begin(), lines.end(),
                          [](const Line& a, const Line& b) { return a.key == b.key; }),
              lines.end());

  std::string note(PRIVACY_NOTE_TEXT);
  for (const Line& line : lines) {
    std::string description;
    if (line.entry->hint) description = collapse_white_space(*line.entry->hint);
    if (description.empty()) description = collapse_white_space(line.entry->label);
    note.append("\n- {{").append(line.key).append("}}: ").append(description);
  }
  return note;
}

}  // namespace mirq::mask

namespace mirq::vault {

// Stores the finding's value with its kind, label, category and hint, returning the key or nothing
// as assign_placeholder does.
std::optional<std::string> assign_for_finding(Vault& vault, const detect::Finding& finding,
                                              std::string_view source, std::uint64_t now) {
  return assign_placeholder(vault, finding.value, finding.kind, finding.label, finding.category,
                            finding.hint, source, now);
}

}  // namespace mirq::vault
