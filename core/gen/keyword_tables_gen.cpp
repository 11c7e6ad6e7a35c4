// Writes the detector's keyword tables for its usual configurations as a C++ source: for each,
// build_keyword_set's lists and the arrays of its automaton, constants the detector takes instead
// of building them on every start. The build runs it; what it writes is never kept in the
// repository. Usage: keyword_tables_gen OUTPUT
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/detect_internal.hpp"

namespace {

using mirq::DetectorConfig;
using mirq::detect::KeywordSet;
using mirq::detect::KeywordSetKey;

// The default detector (the built-in policy's), and the one a tool call without a text to scan
// gets.
std::vector<KeywordSetKey> usual_keys() {
  // A default-constructed config is the plain one; the second only turns secrets and personal data
  // off.
  const DetectorConfig plain;
  DetectorConfig nothing;
  nothing.secrets = false;
  nothing.pii = false;
  return {mirq::detect::keyword_set_key(plain), mirq::detect::keyword_set_key(nothing)};
}

// Octal escapes of at most three digits, so that no following character joins an escape.
std::string literal(std::string_view s) {
  std::string out = "std::string_view(\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    char esc[5];
    // Always three octal digits, so byte 0x41 becomes "\101" and a digit that follows cannot join
    // the escape; esc holds the four characters and the terminator.
    std::snprintf(esc, sizeof esc, "\\%03o", b);
    out += esc;
  }
  // The explicit length keeps any zero bytes inside the string_view.
  out += "\", " + std::to_string(s.size()) + ")";
  return out;
}

// A constant array (one zero element when empty: C++ has no empty arrays) and the span over it.
template <class T>
std::string array(std::ostream& out, std::string_view type, const std::string& name,
                  std::span<const T> items) {
  out << "constexpr " << type << " " << name << "[] = {";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Unary plus promotes std::uint8_t so it prints as a number, not a character; a new line
    // starts every 16 items.
    out << (i % 16 == 0 ? "\n    " : " ") << +items[i] << ",";
  }
  if (items.empty()) out << "0";
  out << "};\n";
  // The span's length is items.size(), so the padding zero of an empty array stays outside it.
  return "std::span<const " + std::string(type) + ">(" + name + ", " +
         std::to_string(items.size()) + ")";
}

std::string strings(std::ostream& out, const std::string& name,
                    const std::vector<std::string>& items) {
  out << "constexpr std::string_view " << name << "[] = {";
  for (const std::string& s : items) out << "\n    " << literal(s) << ",";
  if (items.empty()) out << "{}";
  out << "};\n";
  return "std::span<const std::string_view>(" + name + ", " + std::to_string(items.size()) + ")";
}

// The starts and the items of a list of lists.
std::pair<std::string, std::string> lists(std::ostream& out, const std::string& name,
                                          const std::vector<std::vector<std::size_t>>& items) {
  // starts has one element more than items, and list j is flat[starts[j], starts[j+1]):
  // {{3,5},{},{7}} gives starts {0,2,2,3} and flat {3,5,7}.
  std::vector<std::uint32_t> starts{0};
  std::vector<std::uint32_t> flat;
  for (const auto& list : items) {
    for (const std::size_t i : list) flat.push_back(static_cast<std::uint32_t>(i));
    starts.push_back(static_cast<std::uint32_t>(flat.size()));
  }
  return {array<std::uint32_t>(out, "std::uint32_t", name + "Starts", starts),
          array<std::uint32_t>(out, "std::uint32_t", name, flat)};
}

bool write_set(std::ostream& out, std::ostream& sets, const KeywordSetKey& key, std::size_t n) {
  const KeywordSet set = mirq::detect::build_keyword_set(key);
  // Without an automaton or its tables, main stops and exits with 1.
  const auto tables = set.automaton ? set.automaton->tables() : std::nullopt;
  if (!tables) return false;
  const std::string k = std::to_string(n);
  // The heading shows entries in hexadecimal; std::dec then brings the stream back to decimal for
  // the numbers written after it.
  out << "\n// secrets " << key.secrets << ", entropy " << key.entropy << ", entries 0x" << std::hex
      << key.entries << std::dec << "\n";
  const std::string keywords = strings(out, "kKeywords" + k, set.keywords);
  const auto [rule_starts, rules] = lists(out, "kKeywordRules" + k, set.keyword_rules);
  const std::string context = strings(out, "kContextKeywords" + k, set.context_keywords);
  const auto [entry_starts, entries] = lists(out, "kContextEntries" + k, set.context_entries);
  const std::string cls = array(out, "std::uint8_t", "kClasses" + k, tables->cls);
  const std::string dense = array(out, "std::uint32_t", "kDense" + k, tables->dense);
  const std::string first = array(out, "std::uint32_t", "kFirstChild" + k, tables->first_child);
  const std::string in_class = array(out, "std::uint8_t", "kInClass" + k, tables->in_class);
  const std::string fail = array(out, "std::uint32_t", "kFail" + k, tables->fail);
  const std::string own = array(out, "std::uint32_t", "kOwn" + k, tables->own);
  const std::string dup = array(out, "std::uint32_t", "kDupNext" + k, tables->dup_next);
  const std::string links = array(out, "std::uint32_t", "kOutLink" + k, tables->out_link);
  const std::string lengths = array(out, "std::uint32_t", "kPatternLength" + k, tables->pat_len);
  // One brace-initialized row, so its fields go in the order of PrebuiltKeywordSet's members; the
  // match kind is always written as Overlapping.
  sets << "    {{" << key.secrets << ", " << key.entropy << ", " << key.entries << "},\n     "
       << keywords << ",\n     " << rule_starts << ",\n     " << rules << ",\n     " << context
       << ",\n     " << entry_starts << ",\n     " << entries << ",\n     {multisearch::MatchKind::"
       << "Overlapping, " << tables->ascii_case_insensitive << ", " << tables->stride << ", "
       << tables->dense_count << ", " << tables->max_len << ",\n      " << cls << ",\n      "
       << dense << ",\n      " << first << ",\n      " << in_class << ",\n      " << fail
       << ",\n      " << own << ",\n      " << dup << ",\n      " << links << ",\n      " << lengths
       << "}},\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: keyword_tables_gen OUTPUT\n");
    return 2;
  }
  // The arrays go to out as each set is written, and the rows to sets, which is appended after
  // every array so the rows can name them.
  std::ostringstream out;
  std::ostringstream sets;
  out << "// Written by keyword_tables_gen at build time from the detector's tables.\n"
         "#include \"core/detect_internal.hpp\"\n\n"
         "namespace mirq::detect {\nnamespace {\n";
  // Bools are written as true and false, both in the generated code and in the set headings.
  out << std::boolalpha;
  sets << std::boolalpha;
  const std::vector<KeywordSetKey> keys = usual_keys();
  // n is the suffix of each set's array names, which keeps them apart.
  for (std::size_t n = 0; n < keys.size(); ++n) {
    if (!write_set(out, sets, keys[n], n)) {
      std::fprintf(stderr, "keyword_tables_gen: no automaton for set %zu\n", n);
      return 1;
    }
  }
  out << "\nconstexpr PrebuiltKeywordSet kSets[] = {\n"
      << sets.str() << "};\n\n}  // namespace\n\n"
      << "const std::span<const PrebuiltKeywordSet> PREBUILT_KEYWORD_SETS{kSets};\n\n"
      << "}  // namespace mirq::detect\n";
  // The whole text is built in memory first, so nothing is written when a set fails; the check
  // after close catches a failed open or write.
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) {
    std::fprintf(stderr, "keyword_tables_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
