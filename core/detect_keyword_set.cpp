// The keyword lists of a detector's rows and entries and their one automaton. The build's
// generator of keyword tables runs these same functions over the usual configurations, so what
// it writes is what they give.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/detect_internal.hpp"
#include "json_text/utf8.hpp"

namespace mirq::detect {

// Returns a copy of the text when the letter is absent; otherwise it copies left to right and
// consumes each whole UTF-8 match of `ch`, so a replacement's bytes are never searched again.
std::string decompose_bengali(std::string_view text, char32_t ch, std::string_view replacement) {
  std::string target;
  utf8::encode(target, ch);
  // Most keywords hold no such letter.
  if (text.find(target) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, target.size()) == target) {
      out += replacement;
      i += target.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Applies the five decompositions one after another, each to the previous result. No replacement
// holds any of the five letters, so no pass brings back a letter that another pass removed.
std::string bengali_variant(std::string_view keyword) {
  struct Decomposition {
    char32_t ch;
    std::string_view replacement;
  };
  static constexpr Decomposition kTable[] = {
      {U'\u09DF', "\u09AF\u09BC"}, {U'\u09DC', "\u09A1\u09BC"}, {U'\u09DD', "\u09A2\u09BC"},
      {U'\u09CB', "\u09C7\u09BE"}, {U'\u09CC', "\u09C7\u09D7"},
  };
  std::string out(keyword);
  for (const auto& d : kTable) out = decompose_bengali(out, d.ch, d.replacement);
  return out;
}

KeywordSetKey keyword_set_key(const DetectorConfig& config) {
  KeywordSetKey key;
  key.secrets = config.secrets;
  // Entropy keywords count only when secrets are on, just as the entropy rule is compiled only
  // after the table rows.
  key.entropy = config.secrets && config.genericEntropy;
  for (const PiiEntry& e : PII_PATTERNS) {
    if (pii_entry_enabled(config, e.entry))
      key.entries |= static_cast<std::uint16_t>(1u << e.entry);
  }
  return key;
}

KeywordSet build_keyword_set(const KeywordSetKey& key) {
  KeywordSet set;
  // The rows in the order the detector compiles them: the table, then the entropy rule.
  std::vector<const SecretRule*> rules;
  if (key.secrets) {
    for (const SecretRule& row : SECRET_RULES) rules.push_back(&row);
    if (key.entropy) rules.push_back(&ENTROPY_RULE);
  }
  // `i` is the rule's place among the compiled rules. A keyword listed by rows 0 and 3 is stored
  // once, at its first sighting, with rules {0, 3}.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (std::string_view kw : rules[i]->keywords) {
      auto it = std::find(set.keywords.begin(), set.keywords.end(), kw);
      if (it == set.keywords.end()) {
        set.keywords.emplace_back(kw);
        set.keyword_rules.push_back({i});
      } else {
        set.keyword_rules[static_cast<std::size_t>(it - set.keywords.begin())].push_back(i);
      }
    }
  }
  // `j` counts only enabled entries, so it matches the order of the compiled personal-data
  // patterns and not the entry number.
  std::size_t j = 0;  // the entry's place among those compiled
  for (const PiiEntry& e : PII_PATTERNS) {
    if ((key.entries & (1u << e.entry)) == 0) continue;
    for (std::string_view kw : e.keywords) {
      std::string forms[2] = {std::string(kw), bengali_variant(kw)};
      for (int f = 0; f < 2; ++f) {
        // The Bengali form is added only when it differs. A form equal to an earlier keyword joins
        // that keyword's entry list.
        if (f == 1 && forms[1] == forms[0]) continue;
        auto it = std::find(set.context_keywords.begin(), set.context_keywords.end(), forms[f]);
        if (it == set.context_keywords.end()) {
          set.context_keywords.push_back(forms[f]);
          set.context_entries.push_back({j});
        } else {
          set.context_entries[static_cast<std::size_t>(it - set.context_keywords.begin())]
              .push_back(j);
        }
      }
    }
    ++j;
  }
  // The automaton's pattern order is the rule keywords, then the context keywords from
  // `keywords.size()` on, then the five scan literals.
  std::vector<std::string> all = set.keywords;
  all.insert(all.end(), set.context_keywords.begin(), set.context_keywords.end());
  all.insert(all.end(), std::begin(kScanLiterals), std::end(kScanLiterals));
  set.automaton = multisearch::Searcher::build(all, {multisearch::MatchKind::Overlapping, true});
  return set;
}

}  // namespace mirq::detect
