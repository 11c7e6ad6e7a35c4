// The native-host registration commands.
#include <mutex>
#include <utility>

#include "core/text.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/commands/commands_internal.hpp"
#include "desktop/install/nativehost.hpp"
#include "desktop/stores/settings.hpp"

namespace mirq_lib::commands {

// Reads the saved browserBridge choice under the settings mutex and builds the status from that
// alone, so the row must take Shared state or inv.shared is null here.
CommandResult native_host_status(const Invocation& inv) {
  bool enabled = false;
  {
    std::lock_guard lock(inv.shared->settings_mutex);
    enabled = inv.shared->settings.browserBridge;
  }
  return CommandResult::success(
      nativehost::serialize_native_host_status(nativehost::compute_native_host_status(enabled)));
}

// Never rejects: a failure to register or remove goes into the status's error, and the choice is
// kept in the settings either way.
CommandResult native_host_set(const Invocation& inv) {
  const bool enabled = inv.boolean(0);
  std::optional<std::string> error;
  std::string message;
  // Registering answers the places it registered this time; an empty list is read as everything
  // already in place, so the audit message never ends in a bare "for".
  if (enabled) {
    nativehost::InstallResult r = nativehost::install_registration();
    error = std::move(r.error);
    message = "Browser bridge registered " + (r.registered.empty()
                                                  ? std::string("already in place")
                                                  : "for " + mirq::text::join(r.registered, ", "));
  } else {
    error = nativehost::uninstall_registration();
    message = "Browser bridge unregistered";
  }

  // The choice is saved before the status is computed and after a failure too, so a failed
  // registration still leaves the setting as the page asked.
  change_setting(inv, [enabled](settings::Settings& s) { s.browserBridge = enabled; });

  nativehost::NativeHostStatus status = nativehost::compute_native_host_status(enabled);
  // A failure is logged and sent inside a successful answer; only a change that went through is
  // audited, with the host name as its target.
  if (error) {
    applog::append_app_log("browser bridge: " + *error);
    status.error = std::move(error);
  } else {
    record_ui_audit(*inv.engine, "Install", nativehost::kHostName, message, {}, inv.ctx.audit);
  }
  return CommandResult::success(nativehost::serialize_native_host_status(status));
}

}  // namespace mirq_lib::commands
