// What the vault's own source shares with its tests: the index and the matcher it builds for
// itself and the readers and writers of its JSON members.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault.hpp"

namespace mirq::json {
class Reader;
}

namespace mirq::vault {

// Builds the index unless it exists; the pointer keeps it alive across later changes.
std::shared_ptr<const VaultIndex> ensure_index(const Vault& vault);
VaultIndex build_index(const Vault& vault);

// Builds the matcher unless it exists, from the one built before the last addition if any.
std::shared_ptr<const LayeredMatcher> ensure_matcher(const Vault& vault);
// The matcher for the vault's entries: `previous` (built for the first previous->end() of them)
// with its last part rebuilt over the rest, or the last parts folded into one when it would
// outgrow part_limit, or one new base when every part would or there is no previous.
LayeredMatcher layered_matcher(const Vault& vault, const LayeredMatcher* previous);
// How many entries part `part` (1 to kParts - 1) holds at most over a base of `base_entries`.
std::size_t part_limit(std::size_t base_entries, std::size_t part);

// The inside of a JSON string, without quotes.
std::string json_escape_inner(std::string_view text);
std::string serialize_category(Category category);  // the quoted JSON string

// Read the member value at the reader's position. On failure the reader holds the error.
std::optional<std::vector<Entry>> deserialize_entries(json::Reader& reader);
std::optional<std::map<std::string, std::uint32_t>> deserialize_counters(json::Reader& reader);
std::optional<Category> deserialize_category(json::Reader& reader);

}  // namespace mirq::vault
