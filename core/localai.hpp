// What a local language model reports as personal or confidential values, turned into ordinary
// findings, and the checks on the local-model settings (a loopback endpoint, an Ollama model name).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/detect.hpp"
#include "core/json_read.hpp"
#include "core/policy.hpp"
#include "core/vault.hpp"

namespace mirq::localai {

// One entry of the model's answer, as the model wrote it.
struct RawFinding {
  std::string kind;
  std::string value;
  bool operator==(const RawFinding&) const = default;
};

// One entry the model-traffic side accepted: a kind of the table, the value as it occurs in the
// scanned text, and the kind's label.
struct AiFinding {
  std::string kind;
  std::string value;
  std::string label;
  bool operator==(const AiFinding&) const = default;
};

struct AiKind {
  std::string_view kind;
  std::string_view label;
  vault::Category category;
};
extern const std::span<const AiKind> AI_KINDS;      // 6 rows, table order
const AiKind* find_ai_kind(std::string_view kind);  // exact comparison

inline constexpr std::string_view kFindingId = "local-ai";
inline constexpr float kConfidence = 0.6f;

// The finding at the value's first occurrence in `text`; nothing when the value does not occur
// (or is empty) or the kind is not in the table.
std::optional<detect::Finding> finding_from_ai(std::string_view text, const AiFinding& finding);

// Reads the next value of `reader` as the list of the answer's `findings`: an array of objects
// {"kind", "value"} or of two-element arrays [kind, value]. On any error the reader holds it.
std::optional<std::vector<RawFinding>> read_raw_findings(json::Reader& reader);
struct RawFindingsResult {
  std::optional<std::vector<RawFinding>> findings;
  std::string error;  // the reader's text, " at line L column C" included, when findings is empty
};
// The same for a text that holds only the list.
RawFindingsResult parse_raw_findings(std::string_view text);

// Nothing when both the endpoint and the model name are valid, else the first error.
std::optional<std::string> validate_config(const LocalAiConfig& config);

struct EndpointResult {
  std::optional<std::string> endpoint;  // the normalised endpoint
  std::string error;                    // the text for the user when endpoint is empty
};
EndpointResult normalize_endpoint(std::string_view endpoint);

std::optional<std::string> validate_model_name(std::string_view name);

// The text when it has at most `limit` characters, else its first limit - 1 characters and "…".
std::string truncate_chars(std::string_view text, std::uint64_t limit);

}  // namespace mirq::localai
