// Runs on the blocking pool, as the other hook events do (hookevents.hpp): locks one at a time,
// nothing emitted or written; what the call changes leaves as Effects.
//
// PreToolUse, the tool-call firewall: the decision under the policy of the call's folder, the
// session's taint, self-protection, and the pages' view of a decision.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/action.hpp"
#include "core/taint.hpp"
#include "core/vault.hpp"
#include "desktop/engine/effects.hpp"
#include "desktop/engine/engine.hpp"

namespace mirq::relay::firewall {

// PreToolUse: the tool-call firewall. `processes`, when given, reads the processes and windows
// the call names by number in place of the system (tests).
engine::effects::HookOutcome pre_tool_use(engine::Engine& engine, std::string_view gateway_url,
                                          const boost::json::value& request,
                                          const mirq::ProcessResolver* processes = nullptr);

// A tool call as the firewall judges it, for a caller that only shows the decision: the
// decision with self-protection, and the vault copy and detector it was made with.
struct ToolCallView {
  mirq::Decision decision;
  std::string tool_name;
  mirq::vault::Vault vault;
  engine::DetectorPtr detector;
};
// The firewall's evaluation of the event's tool call (policy and detectors of its cwd, the
// session's taint, self-protection) without recording taint, output or effects. None when the
// event names no tool.
std::optional<ToolCallView> view_tool_call(engine::Engine& engine, std::string_view gateway_url,
                                           const boost::json::value& request);

// The pages' decision object, keys in their fixed order.
boost::json::object build_decision_json(const mirq::Decision& decision);

inline constexpr std::string_view kSelfProtectCode = "SELF_PROTECT";
inline constexpr std::string_view kSelfProtectReason = mirq::taint::kRelayReason;

// Blocks a shell command that runs mirq-hook or mirq-native-host or names the relay, in every
// policy mode.
void check_self_protection(mirq::Decision& decision);

}  // namespace mirq::relay::firewall
