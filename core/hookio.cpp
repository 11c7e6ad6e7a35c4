#include "core/hookio.hpp"

#include <utility>

namespace mirq::hookio {

namespace {

boost::json::object wrap(boost::json::object specific) {
  boost::json::object out;
  out.emplace("hookSpecificOutput", std::move(specific));
  return out;
}

}  // namespace

std::optional<boost::json::object> pre_tool_use_output(const Decision& decision) {
  DecisionKind kind = decision.kind;
  if (kind == DecisionKind::defer) {
    if (!decision.updated_input) return std::nullopt;
    // Values to fill in need someone to say yes.
    kind = DecisionKind::ask;
  }
  const bool deny = kind == DecisionKind::deny;
  boost::json::object specific;
  specific.emplace("hookEventName", "PreToolUse");
  specific.emplace("permissionDecision", to_string(kind));
  specific.emplace("permissionDecisionReason", deny ? decision.reason_agent : decision.reason_user);
  if (!deny && decision.updated_input) specific.emplace("updatedInput", *decision.updated_input);
  return wrap(std::move(specific));
}

boost::json::object permission_request_output(bool allow, std::optional<std::string> message,
                                              std::optional<boost::json::value> updated_input) {
  boost::json::object verdict;
  verdict.emplace("behavior", allow ? "allow" : "deny");
  if (allow && updated_input) verdict.emplace("updatedInput", std::move(*updated_input));
  if (!allow && message) verdict.emplace("message", std::move(*message));
  boost::json::object specific;
  specific.emplace("hookEventName", "PermissionRequest");
  specific.emplace("decision", std::move(verdict));
  return wrap(std::move(specific));
}

boost::json::object prompt_block_output(std::string_view reason, bool suppress) {
  boost::json::object specific;
  specific.emplace("hookEventName", "UserPromptSubmit");
  specific.emplace("suppressOriginalPrompt", suppress);
  boost::json::object out;
  out.emplace("decision", "block");
  out.emplace("reason", reason);
  out.emplace("hookSpecificOutput", std::move(specific));
  return out;
}

boost::json::object additional_context_output(std::string_view context) {
  boost::json::object specific;
  specific.emplace("hookEventName", "UserPromptSubmit");
  specific.emplace("additionalContext", context);
  return wrap(std::move(specific));
}

boost::json::object post_tool_output(boost::json::value updated_tool_output,
                                     std::string_view context) {
  boost::json::object specific;
  specific.emplace("hookEventName", "PostToolUse");
  specific.emplace("updatedToolOutput", std::move(updated_tool_output));
  specific.emplace("additionalContext", context);
  return wrap(std::move(specific));
}

boost::json::object stop_session_output(std::string_view reason) {
  boost::json::object out;
  out.emplace("continue", false);
  out.emplace("stopReason", reason);
  return out;
}

}  // namespace mirq::hookio
