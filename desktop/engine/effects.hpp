// The deferred side effects that a blocking job returns instead of performing them.
//
// Threads: blocking jobs fill these records and take no lock for them; apply_effects runs on the
// caller's side after the client got its answer, holds no lock of its own and calls the audit
// log, the activity feed, the vault writer, the status refresh and the local-model runner one
// after another.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/audit.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/localai_job.hpp"
#include "desktop/stores/activity.hpp"

namespace mirq::engine {
class AppHandle;
}

namespace mirq::engine::effects {

// One UI effect: a privacy event or an activity entry, kept in the order the job made them.
using UiEffect = std::variant<engine::PrivacyEvent, stores::activity::ActivityEntry>;

struct Effects {
  std::vector<UiEffect> events;
  std::vector<mirq::audit::Receipt> receipts;
  std::vector<engine::localai_job::LocalAiJob> local_ai_jobs;
  bool vault_dirty = false;
  bool empty() const {
    return events.empty() && receipts.empty() && local_ai_jobs.empty() && !vault_dirty;
  }
};

// What one blocking relay job returns.
struct HookOutcome {
  std::optional<boost::json::value> hook_output;
  std::optional<boost::json::value> decision;  // the pages' copy gets it under "mirq"
  std::optional<std::string> masked_prompt;    // the pages' copy gets it under "prompt"
  Effects effects;
};

// In order: the UI effects (privacy events, activity entries), the receipts, the vault writer's
// wake-up, one status refresh when there was a receipt or a vault change, and the local-model jobs.
// The jobs go to the managed engine's local-model runner. Without a managed engine only the
// events and the receipts are applied.
void apply_effects(const AppHandle& app, HookOutcome& outcome);

}  // namespace mirq::engine::effects
