// The records every side of the services writes the same way: audit receipts, activity entries,
// the "LocalAI" findings entry and the vault's summaries that the browser operations answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "core/audit.hpp"
#include "core/policy.hpp"
#include "core/vault.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/stores/activity.hpp"

namespace mirq::engine {
class Engine;
}

namespace mirq::engine::record {

// The last component of a working folder ("/" and "\\" both separate); empty for a trailing one.
std::string project_name(std::string_view cwd);

// ---- audit receipts
// Each builder stamps the receipt with the time now (unix seconds) and the digest of `policy`,
// the policy the recorded step ran under; the chain fields are the audit log's. A field the
// facts leave out stays empty (every member has an initializer, so a designated initializer
// may leave any of them out).

// Values masked, restored or kept from being sent, which need no warning: tier "low", score 0.
struct MaskingFacts {
  std::string session_id{};  // empty: no session
  std::string event{};       // "Gateway", "PostToolUse", "Browser", ...
  std::string tool{};
  std::string summary{};
  std::string input_sha256{};  // empty: no input is hashed
  std::string verdict{};       // "masked", "rehydrated", ...
  std::vector<std::string> keys{};
};
mirq::audit::Receipt masking_receipt(const mirq::Policy& policy, MaskingFacts facts);

// A judged step: the firewall's decision on a tool call, the user's answer to a permission
// request, a prompt held back.
struct DecisionFacts {
  std::string session_id{};
  std::string event{};  // "PreToolUse", "PermissionRequest", "UserPromptSubmit"
  std::string tool{};   // empty for a prompt
  std::string summary{};
  std::string input_sha256{};
  std::string verdict{};
  std::string tier{};
  std::uint8_t score = 0;
  std::vector<std::string> rules{};
  std::vector<std::string> keys{};
};
mirq::audit::Receipt decision_receipt(const mirq::Policy& policy, DecisionFacts facts);

// An action started from the pages: no session, verdict "info", tier "low", score 0.
mirq::audit::Receipt page_action_receipt(const mirq::Policy& policy, std::string event,
                                         std::string tool, std::string summary,
                                         std::vector<std::string> keys);

// ---- activity

// An activity entry with a new id, the time now (unix ms), the session, the project of cwd and
// the event; the rest is the caller's.
stores::activity::ActivityEntry new_activity_entry(std::string session_id, std::string_view cwd,
                                                   std::string_view event);

// One "LocalAI" activity entry naming the keys a scan added, then a protection-changed event.
// Nothing for no keys.
void record_local_ai_findings(const AppHandle& app, const std::vector<std::string>& keys,
                              std::string_view source, std::optional<std::string> session_id);

// Something the user must learn at once that no tool call stands behind (a program Mirq put back,
// a gateway port that moved, placeholders renumbered): one activity entry of the verdict "notice"
// under `event`, which the island opens its feed for, and the same text as a line in mirq.log.
void record_notice(const AppHandle& app, std::string_view event, std::string summary);

// [{"key","label"}] per key; the label is empty when the vault has no entry.
boost::json::array secret_key_labels(const std::vector<std::string>& keys,
                                     const mirq::vault::Vault& vault);

// Per key the label of its vault entry; empty when there is none.
std::vector<std::string> key_labels(const std::vector<std::string>& keys,
                                    const mirq::vault::Vault& vault);

// The whole vault's JSON text, taken under its lock; empty when it cannot be written.
std::string vault_summary_json(engine::Engine& engine);

}  // namespace mirq::engine::record
