// Runs on the blocking pool, as the other hook events do (hookevents.hpp): locks one at a time,
// nothing emitted or written; what the prompt changes leaves as Effects.
//
// UserPromptSubmit, the prompt checks.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "desktop/engine/effects.hpp"
#include "desktop/engine/engine.hpp"

namespace mirq::relay::prompts {

// UserPromptSubmit: hold for a session at the port the gateway moved from, gateway bypass
// notice, secret hold, placeholder note, deep scan.
engine::effects::HookOutcome user_prompt_submit(engine::Engine& engine,
                                                std::string_view gateway_url,
                                                bool gateway_configured,
                                                const boost::json::value& request);

}  // namespace mirq::relay::prompts
