// The relay server that mirq-hook and mirq-native-host talk to: the listening socket, who is at
// the other end of each connection, and the handling of one request line per connection with its
// reply, the "hook" event for the pages and the deferred effects.
//
// Threads: the accept loop and every connection task run on the services' run time (a
// multi-threaded io_context); the accept loop on a strand of its own, each connection on its own
// strand. Hook jobs and the terminal tracking run on the blocking pool; the connection task awaits
// them and blocks on nothing itself. The server's lock is held only to register or drop a
// connection, or to mark the stop; nothing is emitted, logged or awaited while it is held. stop()
// may be called from any thread but a run-time thread; it never waits for the connections (the
// services join the run time for that).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/vault.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/effects.hpp"
#include "desktop/relay/pipe.hpp"

namespace mirq::engine {
class Engine;
}
namespace mirq::relay::extension {
class LocalModel;
}

namespace mirq::relay {

using Socket = boost::asio::local::stream_protocol::socket;

inline constexpr std::size_t kReadChunk = 65536;
inline constexpr std::size_t kRequestLimit = 16777216;  // bytes before a line feed must come
inline constexpr std::size_t kParseDepth = 10000;       // as mirq-hook writes and reads
inline constexpr std::size_t kMaxConnections = 255;     // served at once
inline constexpr std::size_t kUiTextLimit = 2000;       // characters of a text in the "hook" copy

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

// {data folder}/bin/mirq-native-host (desktop/folders.hpp has hook_exe_path).
std::optional<std::string> native_host_exe_path();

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

struct Peer {
  PeerKind kind;
  std::optional<std::uint32_t> pid;  // none when unknown or 0
};

// SO_PEERCRED of the connected socket; a peer of another user is Other("unknown process").
Peer identify_peer(int fd);

// ---- one connection

// The blocking job of one hook event (relay::hookevents::hook_event_task in the services).
using HookJob = std::function<engine::effects::HookOutcome(const engine::AppHandle&,
                                                           const boost::json::value&)>;

// Ends the reads of connections still waiting for their request line when the server stops.
class ReadStop {
 public:
  // Registers a cancel; none once stopped (the connection then ends at once).
  std::optional<std::uint64_t> add(std::function<void()> cancel);
  void remove(std::uint64_t id);
  // Calls each registered cancel once; later add() calls fail.
  void stop();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> waiting_;
};

// Called on the blocking pool for every request from the hook program whose process id is known,
// before dispatch (relay::terminal::track_session_terminal in the services).
using TerminalTracker =
    std::function<void(const engine::AppHandle&, const std::string& session_id, std::uint32_t pid)>;

struct ConnectionContext {
  boost::asio::any_io_executor blocking;  // where hook jobs and browser operations run
  HookJob hook_job;
  TerminalTracker track_terminal;       // empty: nothing is tracked
  std::shared_ptr<ReadStop> read_stop;  // null: reads wait as long as the client takes
  // Where permission requests wait for the island's answer (the page commands post into it).
  // Null: the server makes a table of its own, which nothing answers.
  std::shared_ptr<relay::pipe::Pending> pending;
  std::chrono::milliseconds ack_wait = relay::pipe::kAckWait;
  std::chrono::milliseconds decision_wait = relay::pipe::kDecisionWait;
  // The local model of the "policy" and "deepScan" answers; null: the engine's Ollama client.
  relay::extension::LocalModel* local_model = nullptr;
};

// Serves one client: one request line, the peer check, the reply, up to 2 s for the client to
// close, the disconnect; then for hook events the log line, the "hook" event and the effects.
// A PermissionRequest is held in ctx.pending for the island's answer (handle_permission_request);
// a browser message is answered with {"reply": answer}.
boost::asio::awaitable<void> handle_relay_connection(engine::AppHandle app, Socket socket,
                                                     Peer peer, ConnectionContext ctx);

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

// ---- the server

class RelayServer {
 public:
  // Takes the socket at platform::relay_socket_path(true) and starts the accept loop on
  // `runtime`. On failure logs "cannot open the relay pipe: {}" and returns null.
  static std::unique_ptr<RelayServer> start(engine::AppHandle app,
                                            boost::asio::any_io_executor runtime,
                                            ConnectionContext ctx);
  // As start(), at `path`.
  static std::unique_ptr<RelayServer> start_at(const std::string& path, engine::AppHandle app,
                                               boost::asio::any_io_executor runtime,
                                               ConnectionContext ctx);
  ~RelayServer();  // stop()
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Stops accepting, ends the connections still waiting for their request line, removes the
  // socket file and releases the lock. Connections past their request run on to their end.
  void stop();
  // Waits until no connection is in service, or `limit` has passed; true when none is.
  bool wait_idle(std::chrono::milliseconds limit);

  struct State;

 private:
  explicit RelayServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mirq::relay
