// The native-host registration commands.
#include <mutex>
#include <utility>

#include "core/text.hpp"
#include "desktop/commands/commands_internal.hpp"
#include "desktop/install/browser_manifests.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/settings.hpp"

namespace mirq::commands {

CommandResult native_host_status(const Invocation& inv) {
  bool enabled = false;
  {
    std::lock_guard lock(inv.shared->settings_mutex);
    // The flag is read under the lock and the status is computed after it is released.
    enabled = inv.shared->settings.browserBridge;
  }
  return CommandResult::success(install::browser_manifests::serialize_native_host_status(
      install::browser_manifests::compute_native_host_status(enabled)));
}

// Never rejects: a failure to register or remove goes into the status's error, and the choice is
// kept in the settings either way.
CommandResult native_host_set(const Invocation& inv) {
  const bool enabled = inv.boolean(0);
  std::optional<std::string> error;
  std::string message;
  if (enabled) {
    install::browser_manifests::InstallResult r =
        install::browser_manifests::install_registration();
    error = std::move(r.error);
    // Names the places registered, e.g. "Browser bridge registered for A, B", or "already in
    // place" when the list is empty.
    message = "Browser bridge registered " + (r.registered.empty()
                                                  ? std::string("already in place")
                                                  : "for " + mirq::text::join(r.registered, ", "));
  } else {
    error = install::browser_manifests::uninstall_registration();
    message = "Browser bridge unregistered";
  }

  // Stored before the status is computed, so the answer and the settings agree on the choice.
  change_setting(inv, [enabled](stores::settings::Settings& s) { s.browserBridge = enabled; });

  install::browser_manifests::NativeHostStatus status =
      install::browser_manifests::compute_native_host_status(enabled);
  // An error is logged and carried in the status; the audit receipt is written only when no error
  // came.
  if (error) {
    stores::applog::append_app_log("browser bridge: " + *error);
    status.error = std::move(error);
  } else {
    record_ui_audit(*inv.engine, "Install", install::browser_manifests::kHostName, message, {},
                    inv.ctx.audit);
  }
  return CommandResult::success(install::browser_manifests::serialize_native_host_status(status));
}

}  // namespace mirq::commands
