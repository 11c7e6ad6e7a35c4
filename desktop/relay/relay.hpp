// The relay server that mirq-hook and mirq-native-host talk to: the listening socket, who is at
// the other end of each connection, and the handling of one request line per connection with its
// reply, the "hook" event for the pages and the deferred effects.
//
// Threads: the accept loop and every connection task run on the services' run time (a
// multi-threaded io_context); the accept loop on a strand of its own, each connection on its own
// strand. A connection reads its request line first, within ctx.request_wait, and only then takes
// one of the places to be served in; the places, and the connections waiting for one, are kept on
// the accept loop's strand. Hook jobs and the terminal tracking run on the blocking pool; the
// connection task awaits them and blocks on nothing itself. The server's lock is held only to
// register or drop a connection, or to mark the stop; nothing is emitted, logged or awaited while
// it is held. stop() may be called from any thread but a run-time thread; it never waits for the
// connections (the services join the run time for that).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "desktop/engine/app.hpp"
#include "desktop/engine/effects.hpp"
#include "desktop/relay/pipe.hpp"

namespace mirq::relay::extension {
class LocalModel;
}

namespace mirq::relay {

// {data folder}/bin/mirq-native-host (desktop/folders.hpp has hook_exe_path).
std::optional<std::string> native_host_exe_path();

// The blocking job of one hook event (relay::hookevents::hook_event_task in the services).
using HookJob = std::function<engine::effects::HookOutcome(const engine::AppHandle&,
                                                           const boost::json::value&)>;

// Ends the reads of connections still waiting for their request line: all of them when the
// server stops, the one that has waited longest when a newcomer needs its room.
class ReadStop {
 public:
  // Registers a cancel; none once stopped (the connection then ends at once).
  std::optional<std::uint64_t> add(std::function<void()> cancel);
  void remove(std::uint64_t id);
  // Calls the oldest registered cancel and drops it; false when none is registered.
  bool cancel_oldest();
  // Calls each registered cancel once; later add() calls fail.
  void stop();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiting_;  // by id: oldest first
};

// How long a connection may take to send its request line; mirq-hook and the native host send
// theirs as soon as they are connected.
inline constexpr std::chrono::milliseconds kRequestLineWait{3000};

// Called on the blocking pool for every request from the hook program whose process id is known,
// before dispatch (relay::terminal::track_session_terminal in the services).
using TerminalTracker =
    std::function<void(const engine::AppHandle&, const std::string& session_id, std::uint32_t pid)>;

struct ConnectionContext {
  boost::asio::any_io_executor blocking;  // where hook jobs and browser operations run
  HookJob hook_job;
  TerminalTracker track_terminal;       // empty: nothing is tracked
  std::shared_ptr<ReadStop> read_stop;  // null: only the wait below ends a read
  std::chrono::milliseconds request_wait = kRequestLineWait;
  // Where permission requests wait for the island's answer (the page commands post into it).
  // Null: the server makes a table of its own, which nothing answers.
  std::shared_ptr<relay::pipe::Pending> pending;
  std::chrono::milliseconds ack_wait = relay::pipe::kAckWait;
  std::chrono::milliseconds decision_wait = relay::pipe::kDecisionWait;
  // The local model of the "policy" and "deepScan" answers; null: the engine's Ollama client.
  relay::extension::LocalModel* local_model = nullptr;
  // How long a start tries again while another server holds the socket (a Mirq that quits
  // lets it go within a few seconds).
  std::chrono::milliseconds bind_retry{3000};
};

// ---- the server

class RelayServer {
 public:
  // Takes the socket at platform::relay_socket_path(true) and starts the accept loop on
  // `runtime`; while another server holds it, tries again for ctx.bind_retry. On failure logs
  // "cannot open the relay pipe: {}" and returns null.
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

  // Stops accepting, ends the connections still waiting for a place or for their request line,
  // removes the socket file and releases the lock. Connections past their request run on to their
  // end.
  void stop();
  // Waits until no connection is in service, or `limit` has passed; true when none is.
  bool wait_idle(std::chrono::milliseconds limit);

  struct State;

 private:
  explicit RelayServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mirq::relay
