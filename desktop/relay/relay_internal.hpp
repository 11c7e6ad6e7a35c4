// What the relay server's files and tests share: the limits of a connection, who the peer is,
// and the steps of serving one request line (relay.hpp has the threads).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "desktop/engine/app.hpp"
#include "desktop/relay/relay.hpp"

namespace mirq::relay {

using Socket = boost::asio::local::stream_protocol::socket;

inline constexpr std::size_t kReadChunk = 65536;
inline constexpr std::size_t kRequestLimit = 16777216;  // bytes before a line feed must come
inline constexpr std::size_t kParseDepth = 10000;       // as mirq-hook writes and reads
inline constexpr std::size_t kMaxConnections = 255;     // served at once
// Accepted and identified beyond the served ones, reading their request line or waiting for a
// place: a hook that gives up and exits while it waits could no longer be told from an unknown
// process. When all are taken, the one that has waited longest for its request line makes way
// for the next.
inline constexpr std::size_t kMaxWaiting = 255;
inline constexpr std::size_t kUiTextLimit = 2000;  // characters of a text in the "hook" copy

inline constexpr std::string_view kHookProgram = "mirq-hook";
inline constexpr std::string_view kNativeHostProgram = "mirq-native-host";

// The program at the other end of one connection.
struct PeerKind {
  enum class Kind { Relay, NativeHost, Other };
  Kind kind = Kind::Other;
  std::string program;  // Other: the program file, or "unknown process"

  static PeerKind relay() { return {Kind::Relay, {}}; }
  static PeerKind native_host() { return {Kind::NativeHost, {}}; }
  static PeerKind other(std::string program) { return {Kind::Other, std::move(program)}; }
  bool operator==(const PeerKind&) const = default;
};

// "Relay", "NativeHost", or "Other(" and the program as a quoted, escaped string literal ")".
std::string debug_string(const PeerKind& peer);

// Both paths resolve (following links) to the same path.
bool paths_equal(const std::string& a, const std::string& b);

// The identification without the socket: `program` is the client's program file (none when it
// could not be read), `own_exe` the desktop program's. The file name must be mirq-hook or
// mirq-native-host (ASCII case ignored), in its place under the data folder's bin or in the
// desktop program's own folder.
PeerKind identify_program(const std::optional<std::string>& program,
                          const std::optional<std::string>& hook_exe,
                          const std::optional<std::string>& native_host_exe,
                          const std::optional<std::string>& own_exe);

// A native host counts only under a browser that the browser bridge's registration lists:
// `parent` is the program file of the host's parent (none when unknown), `browsers` the
// registration's programs. Otherwise Other, naming the program and what started it.
PeerKind native_host_started_by(const std::string& program,
                                const std::optional<std::string>& parent,
                                const std::vector<std::string>& browsers);

struct Peer {
  PeerKind kind;
  std::optional<std::uint32_t> pid;  // none when unknown or 0
};

// SO_PEERCRED of the connected socket; a peer of another user is Other("unknown process"), a
// native host is checked for its parent as well.
Peer identify_peer(int fd);

// Serves one client: one request line (read_request_line), then handle_request_line.
boost::asio::awaitable<void> handle_relay_connection(engine::AppHandle app, Socket socket,
                                                     Peer peer, ConnectionContext ctx);

// The request line: up to the first line feed, or all the client sent before it closed. None
// after a read error, `read_stop` cancelling it, more than kRequestLimit without a line feed, or
// when `wait` has passed since the call.
boost::asio::awaitable<std::optional<std::string>> read_request_line(
    Socket& socket, ReadStop* read_stop, std::chrono::milliseconds wait);

// The peer check, the reply, up to 2 s for the client to close, the disconnect; then for hook
// events the log line, the "hook" event and the effects. A PermissionRequest is held in
// ctx.pending for the island's answer (handle_permission_request); a browser message is answered
// with {"reply": answer}.
boost::asio::awaitable<void> handle_request_line(const engine::AppHandle& app, Socket& socket,
                                                 const Peer& peer, std::string line,
                                                 const ConnectionContext& ctx);

// The approval flow of one PermissionRequest on its connection: the decision shown with it, its
// entry in ctx.pending, the "hook" event with its request_id, the waits for the island, the answer
// for the hook when it wants one, and the record of a decision. Leaves the socket disconnected.
boost::asio::awaitable<void> handle_permission_request(const engine::AppHandle& app, Socket& socket,
                                                       const boost::json::value& request,
                                                       bool wants_reply,
                                                       const ConnectionContext& ctx);

// The browser path: "policy" and "deepScan" after marking the extension's contact, every other op
// through relay::extension::handle_browser_op on the blocking pool and its effects; then
// {"reply": answer}. Leaves the socket disconnected.
boost::asio::awaitable<void> handle_browser_request(const engine::AppHandle& app, Socket& socket,
                                                    const boost::json::value& request,
                                                    const ConnectionContext& ctx);

// {"stdout": X}; an output that is not an object is null.
boost::json::object hook_reply_line(const std::optional<boost::json::value>& hook_output);

// Writes the compact text and a line feed; a failed write is dropped.
boost::asio::awaitable<void> write_relay_line(Socket& socket, const boost::json::value& value);

// Reads and drops what still comes, 256 bytes at a time, until the client closes, a read fails
// or `limit` has passed.
boost::asio::awaitable<void> linger_until_closed(
    Socket& socket, std::chrono::milliseconds limit = std::chrono::seconds(2));

// The request without tool_response (the last member moves into its place) and with every text
// longer than 2,000 characters cut to 2,000 and "…", at any depth.
boost::json::object hook_ui_payload(const boost::json::object& request);
// The text itself, or its first 2,000 characters and "…".
std::string shorten_text(std::string_view text);

// Emits "hook"; a failure is ignored.
void emit_hook_event(const engine::AppHandle& app, const boost::json::object& payload);

// The decision the log line names: hookSpecificOutput.permissionDecision, else the top-level
// "decision", else "-".
std::string decision_text(const std::optional<boost::json::value>& hook_output);

// What a hook event gets when its job failed: an ask for PreToolUse, a hold for UserPromptSubmit
// (both unless the policy only monitors), nothing for the rest.
std::optional<boost::json::value> failed_job_output(std::string_view event, bool monitor);

inline constexpr std::string_view kFailedToolCheck =
    "Mirq could not check this tool call because of an internal error, so it asks you first. "
    "Details are in mirq.log.";
inline constexpr std::string_view kFailedPromptCheck =
    "Mirq could not check this prompt for secrets because of an internal error, so it held it "
    "back. Send it again; if this keeps happening, restart Mirq (details are in mirq.log).";

}  // namespace mirq::relay
