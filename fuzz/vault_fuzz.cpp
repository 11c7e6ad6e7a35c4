// The vault document and the vault file: a document that reads writes back and reads equal, also
// through the file's encryption; any file bytes give a vault or an error, never both; merging a
// file into the live vault leaves every key once and keeps or counts every file value; the values
// found in a text are in range, in order, without overlaps, and are the stored bytes; a vault
// grown value by value, searched between additions, finds what one matcher rebuilt over all its
// entries finds.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/mask.hpp"
#include "core/vault.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "fuzz/fuzz.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"

namespace vault = mirq::vault;
namespace vaultfile = mirq::stores::vaultfile;

namespace {

const vaultfile::Key kKey = [] {
  vaultfile::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 1);
  return k;
}();

// A live vault whose keys a file may well use for other values.
vault::Vault live_vault() {
  vault::Vault v;
  vault::assign_placeholder(v, "sk-live-0123456789", "API_KEY", "API key", vault::Category::secret,
                            std::nullopt, "test", 1);
  vault::assign_placeholder(v, "jane@example.org", "EMAIL", "e-mail", vault::Category::pii,
                            std::nullopt, "test", 1);
  return v;
}

void check_matches(const vault::Vault& v, std::string_view text) {
  std::size_t at = 0;
  for (const vault::VaultMatch& m : mirq::vault_matches_in_text(v, text)) {
    MIRQ_FUZZ_CHECK(m.start >= at && m.start < m.end && m.end <= text.size());
    const std::string_view found = text.substr(m.start, m.end - m.start);
    bool stored = false;
    for (const vault::Entry& e : v.entries) {
      if (e.key != m.key) continue;
      // Escaped: as a JSON string holds it, with or without \u escapes for non-ASCII.
      stored = stored || (m.escaped ? found.size() >= mirq::json::escape_inner(e.value).size()
                                    : found == e.value);
    }
    MIRQ_FUZZ_CHECK(stored);
    at = m.end;
  }
}

// What one matcher built over all the entries finds.
std::vector<vault::VaultMatch> rebuilt_matches(const vault::Vault& v, std::string_view text) {
  std::vector<vault::VaultMatch> out;
  const vault::ValueMatcher m = vault::build_value_matcher(v);
  if (!m.search) return out;
  std::size_t at = 0;
  while (auto found = m.search->find_at(text, at)) {
    const vault::MatcherPattern& p = m.patterns[found->pattern];
    out.push_back({v.entries[p.entry].key, found->start, found->end, p.escaped});
    at = found->end;
  }
  return out;
}

// The file's values added one by one to a fresh vault; after some additions (as many as the
// value's first byte says, modulo 4) the texts are searched, in the vault and in a copy of it that
// grows a value of its own.
void check_growth(const vault::Vault& file, std::string_view text, std::string_view values) {
  constexpr std::size_t kMaxValues = 200;
  vault::Vault grown;
  std::size_t pending = 0;
  for (std::size_t i = 0; i < file.entries.size() && i < kMaxValues; ++i) {
    const std::string& value = file.entries[i].value;
    vault::assign_placeholder(grown, value, "GROWN", "grown", vault::Category::custom, std::nullopt,
                              "fuzz", 1);
    if (pending-- > 0) continue;
    pending = value.empty() ? 0 : static_cast<unsigned char>(value[0]) % 4;
    for (std::string_view t : {text, values}) {
      MIRQ_FUZZ_CHECK(mirq::vault_matches_in_text(grown, t) == rebuilt_matches(grown, t));
    }
    if (i % 7 == 3) {
      vault::Vault copy = grown;
      vault::assign_placeholder(copy, value + "~", "GROWN", "grown", vault::Category::custom,
                                std::nullopt, "fuzz", 1);
      MIRQ_FUZZ_CHECK(mirq::vault_matches_in_text(copy, values) == rebuilt_matches(copy, values));
    }
  }
  MIRQ_FUZZ_CHECK(mirq::vault_matches_in_text(grown, values) == rebuilt_matches(grown, values));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mirq::fuzz::as_text(data, size);

  // The bytes as a vault file: a vault or an error.
  const vaultfile::Decrypted raw = vaultfile::vault_decrypt_load(kKey, text);
  MIRQ_FUZZ_CHECK(raw.vault.has_value() != !raw.error.empty());

  // The bytes as the document inside a file.
  const vault::VaultReadResult read = vault::deserialize_vault(text);
  const std::optional<std::string> sealed = vaultfile::vault_encrypt(kKey, text);
  MIRQ_FUZZ_CHECK(sealed.has_value());
  const vaultfile::Decrypted opened = vaultfile::vault_decrypt_load(kKey, *sealed);
  // The file's reader refuses a document that is not UTF-8 before it reads it.
  MIRQ_FUZZ_CHECK(opened.vault.has_value() == (read.vault && mirq::utf8::is_valid(text)));
  if (!mirq::utf8::is_valid(text)) return 0;
  if (!read.vault) {
    MIRQ_FUZZ_CHECK(!read.error.empty());
    return 0;
  }
  const vault::Vault& v = *read.vault;
  MIRQ_FUZZ_CHECK(opened.vault->entries == v.entries && opened.vault->counters == v.counters);

  const std::optional<std::string> written = vault::serialize_vault(v);
  MIRQ_FUZZ_CHECK(written.has_value());
  const vault::VaultReadResult again = vault::deserialize_vault(*written);
  MIRQ_FUZZ_CHECK(again.vault.has_value());
  MIRQ_FUZZ_CHECK(again.vault->entries == v.entries && again.vault->counters == v.counters);

  // Merged into the live vault: keys and values stay unique, and every live value stays unless
  // no number of its kind was left.
  vault::Vault live = live_vault();
  const std::vector<vault::Entry> live_before = live.entries;
  const vaultfile::MergeReport report =
      vaultfile::merge_file_vault(live, vaultfile::snapshot_vault(v));
  std::set<std::string> keys;
  std::set<std::string> values_seen;
  for (const vault::Entry& e : live.entries) {
    MIRQ_FUZZ_CHECK(keys.insert(e.key).second);
    MIRQ_FUZZ_CHECK(values_seen.insert(e.value).second);
  }
  std::size_t kept = 0;
  for (const vault::Entry& le : live_before) kept += values_seen.contains(le.value) ? 1 : 0;
  MIRQ_FUZZ_CHECK(kept + report.dropped == live_before.size());
  MIRQ_FUZZ_CHECK(live.entries.size() <= live_before.size() + v.entries.size());

  // The stored values found in a text made of them, and put back from their placeholders.
  std::string values;
  std::string placeholders;
  for (const vault::Entry& e : v.entries) {
    values += e.value;
    values += ' ';
    placeholders += "{{" + e.key + "}} ";
  }
  check_matches(v, values);
  check_matches(v, text);
  check_growth(v, text, values);
  const mirq::mask::RestoreResult restored = mirq::mask::restore_text(v, placeholders);
  MIRQ_FUZZ_CHECK(restored.keys.size() <= v.entries.size());
  return 0;
}
