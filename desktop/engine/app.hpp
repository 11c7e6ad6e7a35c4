// Any thread may emit. The sink and the engine are copied out under the handle's mutex, which is
// held only for that copy; the sink runs outside it, so a sink may emit again or take its own
// locks. Never install a sink from inside a sink. The application handle: events to the pages and
// the managed engine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace mirq::engine {
class Engine;
}
namespace mirq::relay::terminal {
struct Terminals;
}

namespace mirq::engine {

// A cheap handle: copies share one application (its sink and its managed engine).
class AppHandle {
 public:
  // Receives every event; mirq-testhost prints them, the windowed shell hands them to the pages.
  using Sink = std::function<void(std::string_view name, const boost::json::value& payload)>;
  // The form the audit block's activity push takes (stores::auditlog::EmitFn).
  using ObjectEmit = std::function<void(std::string_view name, const boost::json::object& payload)>;

  AppHandle();

  // Replaces the sink for every later emit; an empty one drops events.
  void set_sink(Sink sink) const;
  // Sends one event to all pages. False when no sink is installed or the sink threw; callers
  // ignore a failed emit.
  bool emit(std::string_view name, const boost::json::value& payload) const;
  // emit() shaped for stores::auditlog::push_activity.
  ObjectEmit object_emitter() const;

  // Registers the engine as managed state (mirq-gateway registers none).
  void manage(std::shared_ptr<engine::Engine> engine) const;
  // The managed engine, or null when none is managed.
  std::shared_ptr<engine::Engine> engine() const;

  // Registers the table of agent sessions' terminals (desktop/terminal.hpp).
  void manage_terminals(std::shared_ptr<relay::terminal::Terminals> terminals) const;
  // The managed table, or null when none is managed.
  std::shared_ptr<relay::terminal::Terminals> terminals() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a command answers when the state it needs is not managed here.
std::string state_error(std::string_view command, std::string_view state);

}  // namespace mirq::engine
