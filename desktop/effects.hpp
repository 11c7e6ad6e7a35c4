// Blocking jobs fill these records and take no lock for them; apply_effects runs on the caller's
// side after the client got its answer, holds no lock of its own and calls the audit log, the
// activity feed, the vault writer and the status refresh one after another. The deferred side
// effects that a blocking job returns instead of performing them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/audit.hpp"
#include "desktop/activity.hpp"
#include "desktop/engine.hpp"

namespace mirq_lib {
class AppHandle;
}

namespace mirq_lib::effects {

// One UI effect: a privacy event or an activity entry, kept in the order the job made them.
using UiEffect = std::variant<engine::PrivacyEvent, activity::ActivityEntry>;

struct Effects {
  std::vector<UiEffect> events;
  std::vector<mirq::audit::Receipt> receipts;
  bool vault_dirty = false;
  bool empty() const { return events.empty() && receipts.empty() && !vault_dirty; }
};

// What one blocking relay job returns.
struct HookOutcome {
  std::optional<boost::json::value> hook_output;
  std::optional<boost::json::value> decision;  // the pages' copy gets it under "mirq"
  std::optional<std::string> masked_prompt;    // the pages' copy gets it under "prompt"
  Effects effects;
};

// In order: the UI effects (privacy events, activity entries), the receipts, the vault writer's
// wake-up, and one status refresh when there was a receipt or a vault change. Without a managed
// engine the vault step is skipped.
void apply_effects(const AppHandle& app, HookOutcome& outcome);

}  // namespace mirq_lib::effects
