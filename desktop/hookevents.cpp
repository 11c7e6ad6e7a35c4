/*
 * Handles a hook event by ignoring both the app and the request and returning a
 * default-constructed HookOutcome.
 */
#include "desktop/hookevents.hpp"

#include "desktop/app.hpp"

namespace mirq_lib::hooks {

effects::HookOutcome hook_event_task(const AppHandle& app, const boost::json::value& request) {
  (void)app;
  (void)request;
  return {};
}

}  // namespace mirq_lib::hooks
