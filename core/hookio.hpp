// The JSON objects with which the hooks answer Claude Code. Members are created in the order of
// each shape; the hook program prints them with keys sorted, and no reader relies on either.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/taint.hpp"

namespace mirq::hookio {

// Nothing for a defer without updated input: Claude Code then follows its own permission flow.
std::optional<boost::json::object> pre_tool_use_output(const Decision& decision);

// "updatedInput" only when allowing, "message" only when denying.
boost::json::object permission_request_output(bool allow, std::optional<std::string> message,
                                              std::optional<boost::json::value> updated_input);

// The UserPromptSubmit answer that holds the prompt back.
boost::json::object prompt_block_output(std::string_view reason, bool suppress);

// The UserPromptSubmit answer that adds context for the model.
boost::json::object additional_context_output(std::string_view context);

boost::json::object post_tool_output(boost::json::value updated_tool_output,
                                     std::string_view context);

// The answer to any event that ends the session's work at once: Claude Code stops and shows the
// reason to the user, not to the model.
boost::json::object stop_session_output(std::string_view reason);

}  // namespace mirq::hookio
