// A background local-model task that a relay job asks for; it is started after the hook was
// answered and never delays it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mirq::engine::localai_job {

// Scan a prompt for values the detectors missed; what it finds is masked from the next request on.
struct ScanJob {
  std::string text;
  std::string session_id;
};

// Ask the local model to explain one flagged decision in plain words.
struct ExplainJob {
  std::string tool;
  std::string action;
  std::string decision;
  std::string tier;
  std::string headline;
  std::vector<std::string> reasons;
  std::optional<std::string> request_id;   // the held permission request it belongs to
  std::optional<std::string> activity_id;  // the activity entry it belongs to
};

using LocalAiJob = std::variant<ScanJob, ExplainJob>;

}  // namespace mirq::engine::localai_job
