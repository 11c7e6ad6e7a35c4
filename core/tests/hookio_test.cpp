/*
 * These tests check the JSON objects the hook output builders return for PreToolUse,
 * PermissionRequest, UserPromptSubmit and PostToolUse. Each expected text is a compact
 * serialization compared byte for byte, so the order in which a builder inserts keys is part of
 * what is tested. Decisions are built by one helper, which gives the user reason and the agent
 * reason different texts. That way every case shows which reason reaches the output.
 */
#include "core/hookio.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "json_text/json_write.hpp"

namespace mirq {
namespace {

// Both reasons are filled with distinct texts, so an expected string shows whether reason_user or
// reason_agent was chosen.
Decision decision(DecisionKind kind) {
  Decision d;
  d.kind = kind;
  d.reason_user = "⚠ HIGH RISK — WRITES to /tmp/x (outside your project)";
  d.reason_agent = "Mirq blocked this: no. Do not retry.";
  return d;
}

// A missing output becomes "(none)", so an absent object can be compared as a string like any
// other result.
std::string compact(const std::optional<boost::json::object>& o) {
  return o ? json::to_compact(*o) : "(none)";
}

TEST(HookioTest, PreToolUseShapes) {
  const boost::json::value filled = boost::json::parse(R"j({"file_path":"a","content":"s3cret"})j");
  struct Case {
    DecisionKind kind;
    bool updated;
    std::string expected;
  };
  // A defer without updated input produces no output at all. With updated input it is sent as ask.
  // Deny uses reason_agent and drops updatedInput even when one is set. Allow and ask use
  // reason_user and carry updatedInput only when present.
  const Case cases[] = {
      {DecisionKind::defer, false, "(none)"},
      // A defer carrying values to fill in is answered as ask.
      {DecisionKind::defer, true,
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"⚠ HIGH RISK — WRITES to /tmp/x (outside your project)","updatedInput":{"file_path":"a","content":"s3cret"}}})j"},
      {DecisionKind::allow, false,
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"⚠ HIGH RISK — WRITES to /tmp/x (outside your project)"}})j"},
      {DecisionKind::allow, true,
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"⚠ HIGH RISK — WRITES to /tmp/x (outside your project)","updatedInput":{"file_path":"a","content":"s3cret"}}})j"},
      {DecisionKind::ask, false,
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"⚠ HIGH RISK — WRITES to /tmp/x (outside your project)"}})j"},
      // A denied call carries the agent message and never an updated input.
      {DecisionKind::deny, true,
       R"j({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Mirq blocked this: no. Do not retry."}})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Decision d = decision(c.kind);
    if (c.updated) d.updated_input = filled;
    EXPECT_EQ(compact(hookio::pre_tool_use_output(d)), c.expected);
  }
}

TEST(HookioTest, PermissionRequestShapes) {
  // The lambda builds a fresh updated input for each call that needs one.
  auto input = [] { return std::optional(boost::json::parse(R"j({"command":"ls"})j")); };
  EXPECT_EQ(
      json::to_compact(hookio::permission_request_output(true, std::nullopt, std::nullopt)),
      R"j({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})j");
  // When allowing, the message argument is ignored and updatedInput is passed through.
  EXPECT_EQ(
      json::to_compact(hookio::permission_request_output(true, "ignored", input())),
      R"j({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedInput":{"command":"ls"}}}})j");
  // When denying, the message is carried and updatedInput is dropped.
  EXPECT_EQ(
      json::to_compact(hookio::permission_request_output(false, "Denied in Mirq", input())),
      R"j({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied in Mirq"}}})j");
  // A deny without a message omits the "message" key instead of writing an empty one.
  EXPECT_EQ(
      json::to_compact(hookio::permission_request_output(false, std::nullopt, std::nullopt)),
      R"j({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})j");
}

TEST(HookioTest, UserPromptSubmitAndPostToolUseShapes) {
  // Compact output keeps insertion order: decision, then reason, then hookSpecificOutput. The
  // escaped quotes and newline show that the reason is carried unchanged.
  boost::json::object block = hookio::prompt_block_output("held \"back\"\n", false);
  EXPECT_EQ(
      json::to_compact(block),
      R"j({"decision":"block","reason":"held \"back\"\n","hookSpecificOutput":{"hookEventName":"UserPromptSubmit","suppressOriginalPrompt":false}})j");
  // As the hook program prints it: keys in byte order.
  EXPECT_EQ(
      json::to_canonical(hookio::prompt_block_output("r", true)),
      R"j({"decision":"block","hookSpecificOutput":{"hookEventName":"UserPromptSubmit","suppressOriginalPrompt":true},"reason":"r"})j");

  // Extra context is reported under the UserPromptSubmit event, with the note placed in
  // additionalContext.
  EXPECT_EQ(
      json::to_compact(hookio::additional_context_output("note")),
      R"j({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"note"}})j");

  // The replacement tool output is inserted as the given JSON value, with key order b before a
  // kept and the placeholder text left as it is.
  EXPECT_EQ(
      json::to_compact(hookio::post_tool_output(
          boost::json::parse(R"j({"b":1,"a":"{{API_KEY_1}}"})j"), "masked")),
      R"j({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":{"b":1,"a":"{{API_KEY_1}}"},"additionalContext":"masked"}})j");
  // A plain string output stays a JSON string, and an empty context is still written as "".
  EXPECT_EQ(
      json::to_compact(hookio::post_tool_output("plain text", "")),
      R"j({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":"plain text","additionalContext":""}})j");
}

}  // namespace
}  // namespace mirq
