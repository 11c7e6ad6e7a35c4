#include "hook/relay_client.hpp"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/json_read.hpp"
#include "json_text/json_write.hpp"
#include "json_text/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/relay_socket.hpp"

namespace mirq::hook {

namespace json = boost::json;

namespace {

// Waiting times per class (no_reply, quick, approval).
constexpr std::array<std::chrono::nanoseconds, 3> kWaits = {
    std::chrono::seconds(2), std::chrono::milliseconds(1500), std::chrono::seconds(110)};

struct ClassEntry {
  std::string_view event_name;
  ReplyClass reply_class;
};
constexpr std::array<ClassEntry, 5> kReplyClasses = {{
    {"PreToolUse", ReplyClass::quick},
    {"PostToolUse", ReplyClass::quick},
    {"SessionStart", ReplyClass::quick},
    {"UserPromptSubmit", ReplyClass::quick},
    {"PermissionRequest", ReplyClass::approval},
}};

// A relay whose backlog stays full this long counts as not running.
constexpr std::chrono::milliseconds kBusyWindow{300};

constexpr std::size_t kRequestLimit = 16777216;
constexpr std::array<std::size_t, 3> kStringLimits = {1048576, 65536, 2000};
constexpr std::size_t kReplyLimit = 16777216;
// Answers nest far less than this; the bound keeps every later walk over the value shallow.
constexpr std::size_t kMaxDepth = 10000;

RelayOutcome parse_reply(std::string_view line) {
  auto reply = mirq::json::parse_value(line, kMaxDepth);
  if (!reply || !reply->is_object()) return {OutcomeKind::failed, {}};
  const json::value* out = reply->get_object().if_contains("stdout");
  if (out == nullptr) return {OutcomeKind::failed, {}};
  if (out->is_null()) return {OutcomeKind::no_output, {}};
  if (out->is_object()) return {OutcomeKind::reply, out->get_object()};
  return {OutcomeKind::failed, {}};
}

}  // namespace

ReplyClass reply_class_of(std::string_view event_name) {
  for (const auto& entry : kReplyClasses) {
    if (entry.event_name == event_name) return entry.reply_class;
  }
  return ReplyClass::no_reply;
}

void truncate_json_strings(json::value& value, std::size_t limit) {
  // An explicit stack: the walk must not depend on how deep the event nests.
  std::vector<json::value*> stack{&value};
  while (!stack.empty()) {
    json::value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      json::string& s = v->get_string();
      if (s.size() <= limit) continue;
      s.resize(utf8::floor_boundary(s, limit));
      s.append("\xE2\x80\xA6");
    } else if (v->is_array()) {
      for (auto& element : v->get_array()) stack.push_back(&element);
    } else if (v->is_object()) {
      for (auto& member : v->get_object()) stack.push_back(&member.value());
    }
  }
}

std::string build_request_line(const json::object& event, ReplyClass cls) {
  json::value copy = event;
  json::object& obj = copy.get_object();
  obj["mirq_wants_reply"] = cls != ReplyClass::no_reply;
  std::string text = mirq::json::to_canonical(copy);
  if (text.size() >= kRequestLimit) {
    obj.erase("tool_response");
    obj["mirq_truncated"] = true;
    text = mirq::json::to_canonical(copy);
    for (std::size_t limit : kStringLimits) {
      if (text.size() < kRequestLimit) break;
      truncate_json_strings(copy, limit);
      text = mirq::json::to_canonical(copy);
    }
  }
  text += '\n';
  return text;
}

namespace {

// Sends the event on the connected relay socket `fd` and reads what comes back.
RelayOutcome relay_to(int fd, const json::object& event, ReplyClass cls,
                      platform::Deadline deadline) {
  const std::string line = build_request_line(event, cls);
  if (const platform::IoResult w = platform::write_all(fd, line, deadline);
      w.status != platform::IoStatus::ok) {
    return {w.status == platform::IoStatus::timeout ? OutcomeKind::timed_out : OutcomeKind::failed,
            {}};
  }
  if (cls == ReplyClass::no_reply) {
    // Stay until the server closes: it tells who we are from /proc/{pid}/exe, which is gone once
    // we exit.
    const platform::ReadResult rest = platform::read_all(fd, 0, deadline);
    return {rest.status == platform::IoStatus::timeout ? OutcomeKind::timed_out : OutcomeKind::sent,
            {}};
  }
  // Whatever came counts, also when the server closed or failed before its line feed.
  const platform::ReadResult reply = platform::read_line_until(fd, kReplyLimit, deadline);
  if (reply.status == platform::IoStatus::timeout) return {OutcomeKind::timed_out, {}};
  return parse_reply(reply.data);
}

}  // namespace

RelayOutcome relay_request(const json::object& event, ReplyClass cls, platform::Deadline deadline) {
  auto path = platform::relay_socket_path(false);
  if (!path) return {OutcomeKind::unreachable, {}};
  auto conn = platform::connect_relay(*path, kBusyWindow);
  if (conn.status != platform::ConnectStatus::connected) return {OutcomeKind::unreachable, {}};
  const int fd = conn.fd.get();
  // Only a server of our own user may see the event.
  const std::optional<platform::PeerCred> server = platform::peer_credentials(fd);
  if (!server || server->uid != ::geteuid()) return {OutcomeKind::unreachable, {}};
  RelayOutcome outcome = relay_to(fd, event, cls, deadline);
  outcome.server_pid = server->pid;
  return outcome;
}

std::optional<RelayOutcome> relay_event(const json::object& event, ReplyClass cls) {
  const platform::Deadline deadline = platform::deadline_in(kWaits[static_cast<std::size_t>(cls)]);
  RelayOutcome outcome;
  try {
    outcome = relay_request(event, cls, deadline);
  } catch (...) {
    // Out of memory while serialising: as a relay that failed, so the fallback still decides.
    return RelayOutcome{OutcomeKind::failed, {}};
  }
  if (outcome.kind == OutcomeKind::timed_out) return std::nullopt;
  return outcome;
}

}  // namespace mirq::hook
