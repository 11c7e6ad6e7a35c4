// The built-in policy fallback: how mirq-hook decides PreToolUse and UserPromptSubmit itself
// when the desktop application gives no usable answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <boost/json/object.hpp>

#include "core/policy.hpp"

namespace mirq::hook {

// The configuration and data folders; none when no folder can be found (then the default policy
// is used and the folder is not protected).
std::optional<std::string> hook_config_dir();
std::optional<std::string> hook_data_dir();

// policy.json of `dir`, or the default policy when there is no folder or no readable valid file.
Policy hook_load_policy(const std::optional<std::string>& dir);

std::optional<boost::json::object> fallback_pre_tool_use(const boost::json::object& event);
std::optional<boost::json::object> fallback_user_prompt(const boost::json::object& event);

// When the session's ANTHROPIC_BASE_URL names Mirq's gateway at a loopback port that no process
// of Mirq's serves (nothing, another user's or another program listens there), the answer that
// stops the session. `relay_server` is the desktop's process when the relay reached it. Nothing
// listening at a UserPromptSubmit is left to fallback_user_prompt, whose hold says so.
std::optional<boost::json::object> port_guard_output(std::string_view event_name,
                                                     const boost::json::object& event,
                                                     pid_t relay_server);

// The fallback's answer for an event the desktop application did not answer: PreToolUse and
// UserPromptSubmit get a decision, every other event none.
std::optional<boost::json::object> fallback_output(std::string_view event_name,
                                                   const boost::json::object& event);

}  // namespace mirq::hook
