// Runs on the blocking pool; several events may run at once. Locks are taken one at a time (the
// engine's sessions mutex, its vault mutex, the warned-sessions mutex), and a vault copy a step
// needs is taken before sessions is locked. The job emits nothing and writes no file: everything
// for the pages, the audit log, the vault writer and the local model leaves as Effects. The
// desktop's handling of the hook events that mirq-hook relays: SessionStart, SessionEnd,
// PostToolUse, PreToolUse (the tool-call firewall) and UserPromptSubmit (the prompt checks).
#pragma once

#include <boost/json/value.hpp>

#include "desktop/engine/effects.hpp"

namespace mirq::engine {
class AppHandle;
}

namespace mirq::relay::hookevents {

// The blocking job of one relayed hook event: the gateway URL, for UserPromptSubmit whether
// Claude Code's settings point at the gateway, the managed engine; then handle_hook_event. Without
// a managed engine the outcome is empty.
engine::effects::HookOutcome hook_event_task(const engine::AppHandle& app,
                                             const boost::json::value& request);

}  // namespace mirq::relay::hookevents
