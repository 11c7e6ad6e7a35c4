// mirq-hook's client of the relay socket: the request line it sends the desktop application and
// the answer it waits for, each event class with its own waiting time. It runs on the calling
// thread, and every wait in it (the connection, the request, the answer) ends at the class's
// deadline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/fd.hpp"

namespace mirq::hook {

enum class ReplyClass { no_reply, quick, approval };

// PreToolUse, PostToolUse, SessionStart and UserPromptSubmit are quick, PermissionRequest waits
// for a person's approval, every other event wants no reply.
ReplyClass reply_class_of(std::string_view event_name);

// Cuts every string longer than `limit` bytes at a character boundary at or below the limit and
// appends "…"; keys stay whole.
void truncate_json_strings(boost::json::value& value, std::size_t limit);

// The event as one canonical JSON line with "mirq_wants_reply"; an event too large for the relay
// loses its tool response first, then has its strings cut in steps until it fits.
std::string build_request_line(const boost::json::object& event, ReplyClass cls);

enum class OutcomeKind { reply, no_output, sent, unreachable, failed, timed_out };

struct RelayOutcome {
  OutcomeKind kind = OutcomeKind::failed;
  boost::json::object output;  // the hook output of a reply
  // The relay server's process, of our own user, once it was connected: the running desktop.
  pid_t server_pid = 0;
};

// Connects, and only then builds the event's request line, sends it and reads the answer, until
// `deadline`: an unreachable relay costs no serialising. timed_out when the deadline came first.
RelayOutcome relay_request(const boost::json::object& event, ReplyClass cls,
                           platform::Deadline deadline);

// relay_request until the class's time has passed since the call: none when it did not finish in
// time.
std::optional<RelayOutcome> relay_event(const boost::json::object& event, ReplyClass cls);

}  // namespace mirq::hook
