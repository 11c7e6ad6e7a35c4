// The tool-call firewall's judgement of one tool call (allow, ask, deny or defer) under the policy,
// the session's record of what it has seen, and the system's own guardrails; and that record.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action.hpp"
#include "core/detect.hpp"
#include "core/policy.hpp"
#include "core/risk.hpp"
#include "core/vault.hpp"

namespace mirq {

enum class DecisionKind : std::uint8_t { allow = 0, ask = 1, deny = 2, defer = 3 };

// One policy rule that matched the call.
struct RuleHit {
  std::string id;      // the policy list, ":" and the matched entry
  std::string reason;  // one sentence for the user
  HostAction action = HostAction::ask;
  bool operator==(const RuleHit&) const = default;
};

// One finding of the taint and self-protection checks.
struct Verdict {
  std::string code;  // "SELF_PROTECT", "SECRET_EGRESS", "TAINTED_EGRESS", ...
  std::string reason;
  std::vector<std::uint64_t> triggered_by;  // event indexes of the session events behind it
  HostAction action = HostAction::ask;      // ask or deny
  bool operator==(const Verdict&) const = default;
};

// The friction of the approval control.
enum class HoldKind : std::uint8_t { none = 0, hold = 1, blocked = 2 };
struct Hold {
  HoldKind kind = HoldKind::none;
  std::uint32_t ms = 0;  // only with HoldKind::hold
  bool operator==(const Hold&) const = default;
};

struct Decision {
  RiskAssessment risk;
  std::vector<RuleHit> rules;
  std::vector<Verdict> verdicts;
  std::string reason_user;
  std::string reason_agent;  // empty for allow and defer
  std::vector<std::string>
      rehydrated;  // keys filled into updated_input, once each, first met first
  ToolAction action;
  std::optional<boost::json::value> updated_input;
  Hold hold;
  DecisionKind kind = DecisionKind::defer;
  std::optional<DecisionKind> monitored;  // monitor mode only: what enforcement would have chosen
};

// One decided tool call of the session; what it holds is up to the caller.
struct SessionEvent {
  std::string tool;
  std::string summary;
  std::string kind;  // the decision's kind as text
  std::uint64_t ts = 0;
  std::uint64_t seq = 0;
  bool operator==(const SessionEvent&) const = default;
};

struct SessionSecret {
  std::string value;
  std::string sha256;  // lower-case hex of the value's SHA-256
  std::string label;
  std::optional<std::string> key;  // bare vault key standing for the value
  std::uint64_t event = 0;
  bool operator==(const SessionSecret&) const = default;
};

struct TaintEntry {
  std::string text;  // a path or a host
  std::uint64_t event = 0;
  bool operator==(const TaintEntry&) const = default;
};

// What one agent session has seen. Grows only; the lists refer to `events` by position.
struct SessionTaint {
  std::string session_id;
  std::vector<SessionEvent> events;
  std::vector<SessionSecret> secrets;
  std::vector<TaintEntry> sensitive_reads;
  std::vector<TaintEntry> outside_inputs;
  std::vector<TaintEntry> downloads;
  // Files the session wrote, copied or made executable: running one runs the agent's own code.
  std::vector<TaintEntry> made_files;
  std::vector<TaintEntry> contacted_hosts;
  std::vector<std::string> approved_mcp_tools;
};

// "allow", "ask", "deny", "defer".
std::string_view to_string(DecisionKind kind);

namespace taint {

// The guardrail patterns every decision adds to the caller's protected paths, in this order.
extern const std::span<const std::string_view> kBuiltinProtectedPaths;

// "LOW", "⚠ MEDIUM RISK", "⚠ HIGH RISK", "⛔ CRITICAL".
std::string_view tier_label(RiskTier tier);

// Pure: reads its arguments and changes none of them. Never fails.
Decision evaluate_tool_call(const Policy& policy, const PathContext& ctx,
                            const detect::Detector& detector, const SessionTaint* session,
                            const vault::Vault& vault, std::string_view tool,
                            const boost::json::value& tool_input);
// The same with the call already read: `action` is parse_tool_input(tool, tool_input, ctx), for a
// caller that looked at it first (mirq-hook builds the detector only when the call has texts).
Decision evaluate_tool_call(const Policy& policy, const PathContext& ctx,
                            const detect::Detector& detector, const SessionTaint* session,
                            const vault::Vault& vault, std::string_view tool,
                            const boost::json::value& tool_input, ToolAction action);

SessionTaint new_session_taint(std::string_view session_id);

// Only Claude Code may talk to Mirq's relay: a shell command that runs mirq-hook or
// mirq-native-host (behind any wrapper) or names the relay's socket is denied for this reason.
inline constexpr std::string_view kRelayReason =
    "this command talks to Mirq's own relay, which only Claude Code may do";
bool talks_to_relay(const ToolAction& action);

// Adds the value once (by digest); values under 4 characters are ignored.
void remember_session_secret(SessionTaint& session, std::string_view value, std::string_view label,
                             const vault::Vault& vault, std::uint64_t event);

}  // namespace taint
}  // namespace mirq
