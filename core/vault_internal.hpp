// What the vault's own source shares with its tests: the index it builds for itself and the
// readers and writers of its JSON members.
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

// The inside of a JSON string, without quotes.
std::string json_escape_inner(std::string_view text);
std::string serialize_category(Category category);  // the quoted JSON string

// Read the member value at the reader's position. On failure the reader holds the error.
std::optional<std::vector<Entry>> deserialize_entries(json::Reader& reader);
std::optional<std::map<std::string, std::uint32_t>> deserialize_counters(json::Reader& reader);
std::optional<Category> deserialize_category(json::Reader& reader);

}  // namespace mirq::vault
