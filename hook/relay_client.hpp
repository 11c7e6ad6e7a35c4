// Threads: the main thread calls relay_event; it starts one detached relay thread that does all of
// the socket work and builds the request line, and may outlive the call (the program then ends
// under it with _exit). Both threads only read the event, which neither changes once shared.
// Lock: one mutex per call, held by the relay thread only to move its outcome in and by the main
// thread only to look for it; the condition variable's wait releases it.
// Never while holding it: socket or file I/O, JSON parsing or printing, or starting a thread.
//
// mirq-hook's client of the relay socket: the request line it sends the desktop application and
// the answer it waits for, each event class with its own waiting time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

enum class OutcomeKind { reply, no_output, sent, unreachable, failed };

struct RelayOutcome {
  OutcomeKind kind = OutcomeKind::failed;
  boost::json::object output;  // the hook output of a reply
};

// Connects, and only then builds the event's request line, sends it and reads the answer, on the
// calling thread with no time limit: an unreachable relay costs no serialising.
RelayOutcome relay_request(const boost::json::object& event, ReplyClass cls);

// relay_request on a relay thread, waited for until the class's time has passed since the call:
// none when it did not finish in time or no thread could be started.
std::optional<RelayOutcome> relay_event(std::shared_ptr<const boost::json::object> event,
                                        ReplyClass cls);

}  // namespace mirq::hook
