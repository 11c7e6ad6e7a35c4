// An engine whose local model is a FakeTransport on a FakeClock, an application handle that keeps
// the events it is sent, and private folders for the audit log and the diagnostic log.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/policy_json.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/localai_state.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/testing/fake_transport.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::testing {

// One event the application handle sent to the sink: the name copied into a string, plus its
// payload.
struct Event {
  std::string name;
  boost::json::value payload;
};

class LocalModelFixture {
 public:
  explicit LocalModelFixture(mirq::Policy policy = mirq::default_policy())
      : audit(dir.str()),
        clock(std::make_shared<FakeClock>()),
        transport(std::make_shared<FakeTransport>()) {
    engine::EngineInit init;
    init.policy = std::move(policy);
    init.debounce = std::chrono::milliseconds(1);
    init.audit = &audit;
    // Gets the same transport and clock the fixture holds, so a test drives replies and time
    // through those two fields.
    init.local_ai = std::make_shared<engine::localai_state::LocalAiState>(transport, clock);
    engine = std::make_shared<engine::Engine>(std::move(init));
    app.manage(engine);
    // The sink captures this and takes mutex, because events may be sent from engine threads while
    // events_named reads them.
    app.set_sink([this](std::string_view name, const boost::json::value& payload) {
      std::lock_guard lock(mutex);
      events.push_back({std::string(name), payload});
    });
  }
  // Clears the sink before members are destroyed in reverse order, so nothing the engine sends
  // late reaches the already destroyed events or mutex.
  ~LocalModelFixture() { app.set_sink({}); }

  // Copies matches under the lock, giving a snapshot the caller can read while events keep
  // arriving.
  std::vector<Event> events_named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }

  engine::localai_state::LocalAiState& state() { return *engine->local_ai; }

  // Declared first so it exists before audit, whose initializer calls dir.str().
  TempDir dir;
  stores::auditlog::Block audit;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<engine::Engine> engine;
  engine::AppHandle app;
  std::mutex mutex;
  std::vector<Event> events;
};

// Default policy with only the local model timeout changed.
inline mirq::Policy policy_with_timeout(std::uint64_t timeout_ms) {
  mirq::Policy p = mirq::default_policy();
  p.localAi.timeoutMs = timeout_ms;
  return p;
}

}  // namespace mirq::testing
