// Runs on the blocking pool after the hook got its answer; takes the engine's vault mutex once for
// a copy and emits nothing but what apply_effects writes. What an answered permission request
// leaves behind: the hook's answer, its activity entry and its audit receipt.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "desktop/engine/effects.hpp"
#include "desktop/engine/engine.hpp"

namespace mirq::engine {
class AppHandle;
}

namespace mirq::relay::approval {

inline constexpr std::string_view kDeniedMessage = "Denied in Mirq";

// Claude Code's PermissionRequest answer for the user's decision: allow, or deny with
// "Denied in Mirq"; never an updated input.
boost::json::object permission_answer(bool allow);

// The activity entry ("approved" or "denied") and the receipt ("approved" or "denied_by_user") of
// one answered request. `decision` is the pages' decision object shown with the request, when
// there was one: its tier, score, headline and rules are what is recorded.
engine::effects::HookOutcome permission_outcome(engine::Engine& engine,
                                                const boost::json::value& request,
                                                const std::optional<boost::json::value>& decision,
                                                bool allow,
                                                std::optional<std::uint64_t> elapsed_ms);

// permission_outcome, then apply_effects with it. Nothing without a managed engine.
void record_permission_outcome(const engine::AppHandle& app, const boost::json::value& request,
                               const std::optional<boost::json::value>& decision, bool allow,
                               std::optional<std::uint64_t> elapsed_ms);

}  // namespace mirq::relay::approval
