/*
 * Backs the shared application handle: every copy points at one State, whose mutex guards the
 * event sink, the managed engine and the terminals table. Setters swap a shared_ptr under the
 * lock, and getters copy one out. A reader therefore keeps its snapshot even if the value is
 * replaced meanwhile.
 */
#include "desktop/engine/app.hpp"

#include <mutex>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mirq::engine {

struct AppHandle::State {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<relay::terminal::Terminals> terminals;
};

AppHandle::AppHandle() : state_(std::make_shared<State>()) {}

void AppHandle::set_sink(Sink sink) const {
  // An empty sink is stored as null, so emit returns false instead of calling an empty function.
  auto fresh = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(state_->mutex);
  state_->sink = std::move(fresh);
}

bool AppHandle::emit(std::string_view name, const boost::json::value& payload) const {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = state_->sink;
  }
  if (!sink) return false;
  try {
    (*sink)(name, payload);
  } catch (...) {
    // A page that cannot take the event must not stop the caller's work.
    return false;
  }
  return true;
}

AppHandle::ObjectEmit AppHandle::object_emitter() const {
  // Captures a copy of the handle, so the emitter shares this application's state and sees later
  // sink changes; the bool returned by emit is discarded.
  return [app = *this](std::string_view name, const boost::json::object& payload) {
    app.emit(name, boost::json::value(payload));
  };
}

void AppHandle::manage(std::shared_ptr<engine::Engine> engine) const {
  std::lock_guard lock(state_->mutex);
  state_->engine = std::move(engine);
}

std::shared_ptr<engine::Engine> AppHandle::engine() const {
  std::lock_guard lock(state_->mutex);
  return state_->engine;
}

void AppHandle::manage_terminals(std::shared_ptr<relay::terminal::Terminals> terminals) const {
  std::lock_guard lock(state_->mutex);
  state_->terminals = std::move(terminals);
}

std::shared_ptr<relay::terminal::Terminals> AppHandle::terminals() const {
  std::lock_guard lock(state_->mutex);
  return state_->terminals;
}

// For example, command "chat_send" and state "engine" give "command chat_send: state engine is not
// managed".
std::string state_error(std::string_view command, std::string_view state) {
  return "command " + std::string(command) + ": state " + std::string(state) + " is not managed";
}

}  // namespace mirq::engine
