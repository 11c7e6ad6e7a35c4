// Masking and unmasking of texts and JSON values: stored values and detected ones become
// placeholders, placeholders the vault knows become their values again, and the privacy note that
// tells a model how to treat them.
#pragma once

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/detect.hpp"
#include "core/placeholder.hpp"
#include "core/vault.hpp"

namespace mirq::mask {

// What the caller says about one masking call.
struct MaskContext {
  std::string source;     // stored as the source of every entry the call creates
  std::uint64_t now = 0;  // Unix seconds, for created and lastUsed
};

struct MaskSummary {
  std::vector<std::string> keys;     // every key written, once, in order of first placeholder
  std::vector<std::string> newKeys;  // the keys whose value this call stored, same order
  std::size_t count = 0;             // placeholders written
  bool operator==(const MaskSummary&) const = default;
};

// The masked text and the summary of the call; passes for a MaskSummary where one is taken.
struct MaskResult : MaskSummary {
  std::string text;
};

// Replaces stored values (also their JSON-escaped forms) and detected values by placeholders;
// new values are stored, uses of stored ones counted. Existing placeholders pass unchanged.
MaskResult redact_text(const detect::Detector& detector, vault::Vault& vault, std::string_view text,
                       const MaskContext& context);

struct KnownValuesResult {
  std::string text;
  std::size_t count = 0;  // occurrences replaced
};
// Raw occurrences of stored values only; no detection and no change to the vault.
KnownValuesResult mask_known_values(const vault::Vault& vault, std::string_view text);

struct RestoreResult {
  std::string text;
  std::vector<std::string> keys;  // one per placeholder put back, in order, duplicates kept
};
// Every placeholder whose key the vault holds becomes the stored value, exactly as stored.
RestoreResult restore_text(const vault::Vault& vault, std::string_view text);

// Known keys of the placeholders in the text, each once, in order of first occurrence.
std::vector<std::string> placeholders_in_text(const vault::Vault& vault, std::string_view text);
// Adds the known keys found in every string of the value that the list does not hold yet.
void placeholders_in_json(const boost::json::value& value, const vault::Vault& vault,
                          std::vector<std::string>& keys);

// Calls the action on every string of the value in document order, at any depth; member names
// are never visited.
void walk_json_strings(boost::json::value& value,
                       const std::function<void(boost::json::string&)>& action);

// restore_text on the string; changes it and appends the keys only when something was put back.
void restore_string_in_place(boost::json::string& s, const vault::Vault& vault,
                             std::vector<std::string>& keys);
// mask_known_values on the string; changes it and adds to the counter only when it replaced.
void mask_known_string_in_place(boost::json::string& s, const vault::Vault& vault,
                                std::size_t& counter);

// Adds the second summary's count and the keys the first does not hold yet.
void merge_summary(MaskSummary& into, MaskSummary&& from);

// The note telling the model how to treat placeholders, with one line per known key; empty when
// the vault holds none of the keys (bare or in braces).
std::string privacy_note(const vault::Vault& vault, std::span<const std::string> keys);

// The note's fixed opening, 429 bytes.
extern const std::string_view PRIVACY_NOTE_TEXT;

}  // namespace mirq::mask

namespace mirq::vault {

// assign_placeholder with the finding's value, kind, label, category and hint.
std::optional<std::string> assign_for_finding(Vault& vault, const detect::Finding& finding,
                                              std::string_view source, std::uint64_t now);

}  // namespace mirq::vault
