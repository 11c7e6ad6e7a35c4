// What the hook events, the firewall, the prompt checks, the approval flow and the browser
// messages share: the events beside the firewall and the operations on an event's fields, the
// engine's vault and the display texts (hookevents.hpp has the threads).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/action.hpp"
#include "core/detect.hpp"
#include "core/mask.hpp"
#include "core/taint.hpp"
#include "core/vault.hpp"
#include "desktop/engine/effects.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/localai_job.hpp"
#include "desktop/relay/hookevents.hpp"
#include "desktop/stores/activity.hpp"

namespace mirq::relay::hookevents {

inline constexpr std::size_t kAgentTextLimit = 9500;  // notes and texts for the agent
inline constexpr std::size_t kDisplayLimit = 300;     // summaries kept for display and audit

// Dispatch on the exact event name; unknown names (the empty one too) give the empty outcome.
engine::effects::HookOutcome handle_hook_event(engine::Engine& engine, std::string_view gateway_url,
                                               bool gateway_configured,
                                               const boost::json::value& request);

// The three events handled beside the firewall (firewall.hpp) and the prompt checks (prompts.hpp).
engine::effects::HookOutcome session_start(engine::Engine& engine,
                                           const boost::json::value& request);
engine::effects::HookOutcome session_end(engine::Engine& engine, const boost::json::value& request);
engine::effects::HookOutcome post_tool_use(engine::Engine& engine, std::string_view gateway_url,
                                           const boost::json::value& request);

// When the event's `mirq_env.anthropicBaseUrl` names Mirq's gateway at a loopback port that
// neither this process nor another program of Mirq's serves (nothing, another user's or another
// program listens there), the answer that stops the session; /proc is read for it.
std::optional<boost::json::object> port_guard_output(const boost::json::value& request);

// ---- Operations shared by the events and the approval flow ----

// The key's string value; empty when it is missing, not a string, or the event is no object.
std::string string_field(const boost::json::value& event, std::string_view key);
// `session_id`, "unknown" when empty.
std::string session_id_of(const boost::json::value& event);

// The URL is not empty and `mirq_env.anthropicBaseUrl` is a string that begins with it.
bool session_uses_gateway(std::string_view gateway_url, const boost::json::value& event);

// Working folder and project root = cwd; the engine's home and protection lists; now; case
// sensitive (Linux file names); the gateway flag.
mirq::PathContext build_path_context(const engine::Engine& engine, std::string_view cwd,
                                     bool uses_gateway);

// Asks the context's process resolver now about every kill target and window the call names by
// number, and makes the context answer from those answers, so that the decision reads nothing
// from /proc or the display while the sessions lock is held. A number the answers miss is still
// asked of the system at once, so the decision is the same either way.
void resolve_processes_ahead(mirq::PathContext& ctx, const mirq::ToolAction& action);

// The session's taint record, created with new_session_taint when missing. Call with the
// engine's sessions mutex held.
mirq::SessionTaint& session_taint(std::unordered_map<std::string, mirq::SessionTaint>& sessions,
                                  const std::string& session_id);

// Known vault values by their placeholders, then other findings by "[KIND]".
std::string redact_for_display(std::string_view text, const mirq::vault::Vault& vault,
                               const mirq::detect::Detector& detector);
// At most `limit` bytes, cut on a character boundary and followed by "…" when cut.
std::string cut_text(std::string_view text, std::size_t limit);
// The file an Edit, Write, MultiEdit or NotebookEdit call changes, absolute, or none.
std::optional<std::string> edited_file_path(std::string_view tool_name,
                                            const boost::json::value& tool_input,
                                            std::string_view cwd);
// cwd when a path is present and cwd is a non-empty absolute path.
std::optional<std::string> activity_cwd(std::string_view cwd,
                                        const std::optional<std::string>& path);
// Ask and deny rule ids once each in order, then the verdict codes not yet listed.
std::vector<std::string> decision_rule_ids(const mirq::Decision& decision);
// sha256_hex of the canonical JSON text.
std::string json_sha256(const boost::json::value& value);
// Every string in the value, depth first, objects in key order.
std::vector<std::string> collect_strings(const boost::json::value& value);
// redact_text under the engine's vault lock.
mirq::mask::MaskResult mask_prompt(engine::Engine& engine, const mirq::detect::Detector& detector,
                                   std::string_view text, const mirq::mask::MaskContext& context);
// An Explain job for one decision; its texts are in display form.
engine::localai_job::ExplainJob build_explain_job(const mirq::vault::Vault& vault,
                                                  const mirq::detect::Detector& detector,
                                                  std::string_view tool_name,
                                                  const mirq::Decision& decision,
                                                  std::optional<std::string> request_id,
                                                  std::optional<std::string> activity_id);

// A copy of the engine's vault, taken under its lock and released at once.
mirq::vault::Vault vault_copy(engine::Engine& engine);

// The process-wide set of sessions told that they bypass the gateway. True when the id was new.
bool mark_session_warned(const std::string& session_id);
void forget_session_warned(const std::string& session_id);

}  // namespace mirq::relay::hookevents
