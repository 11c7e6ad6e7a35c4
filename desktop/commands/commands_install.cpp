// The bodies of the protection commands that reach the installer of Claude Code's settings:
// previews, and applies with their receipt, saved flag and events.
#include <mutex>
#include <utility>

#include "desktop/commands/commands_internal.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/install/installer.hpp"
#include "desktop/stores/agent_settings.hpp"
#include "desktop/stores/folders.hpp"
#include "desktop/stores/gateway_config.hpp"
#include "desktop/stores/settings.hpp"

namespace mirq::commands {
namespace {

// The engine's policy stands in for a policy.json that cannot be read.
engine::PolicyPtr fallback_policy(const Invocation& inv) {
  if (inv.engine) return inv.engine->policy();
  if (std::shared_ptr<engine::Engine> e = inv.ctx.app.engine()) return e->policy();
  return nullptr;
}

struct Options {
  std::optional<install::installer::InstallOptions> options;
  std::string error;
};
Options options_arg(const Invocation& inv) {
  install::installer::OptionsRead read = install::installer::read_install_options(inv.object(0));
  if (!read.options) return {std::nullopt, argument_error(inv.command, "options", read.error)};
  return {read.options, {}};
}

// The hooks alone change; the gateway and the deny rules stay as installed now. A gateway URL
// left at the port the gateway had before it moved stays installed too, and so is mended to the
// gateway's own.
install::installer::InstallOptions hooks_only(bool install) {
  const stores::agent_settings::AgentFlags flags =
      stores::agent_settings::agent_settings_flags(stores::gateway_config::current_url());
  return {install, flags.gateway_configured || flags.gateway_moved, flags.deny_rules_installed};
}

CommandResult preview(const Invocation& inv, const install::installer::InstallOptions& options) {
  const engine::PolicyPtr policy = fallback_policy(inv);
  install::installer::PreviewResult r = install::installer::preview_install(options, policy.get());
  if (!r.preview) return CommandResult::failure(std::move(r.error));
  return CommandResult::success(install::installer::serialize_preview(*r.preview));
}

const char* on_off(bool b) { return b ? "on" : "off"; }

// Hook entries for a program that is not in place would make Claude Code fail every event while
// the status said protected: such an apply is refused before anything is written.
std::optional<std::string> missing_hook_error(const install::installer::InstallOptions& options) {
  if (!options.hooks) return std::nullopt;
  const std::optional<std::string> problem = stores::agent_settings::hook_program_problem();
  if (!problem) return std::nullopt;
  const std::string path = stores::folders::hook_exe_path().value_or("mirq-hook");
  return "mirq-hook missing \u2014 reinstall Mirq, or start Mirq to put it in place (" +
         stores::agent_settings::path_text(path) + " " + *problem + ").";
}

}  // namespace

CommandResult protection_preview(const Invocation& inv) {
  Options o = options_arg(inv);
  if (!o.options) return CommandResult::failure(std::move(o.error));
  return preview(inv, *o.options);
}

CommandResult protection_apply(const Invocation& inv) {
  Options o = options_arg(inv);
  if (!o.options) return CommandResult::failure(std::move(o.error));
  if (auto error = missing_hook_error(*o.options)) return CommandResult::failure(std::move(*error));
  const engine::PolicyPtr policy = fallback_policy(inv);
  install::installer::ApplyResult r =
      install::installer::apply_install(*o.options, inv.text(1), policy.get());
  if (!r.backup) return CommandResult::failure(std::move(r.error));
  const std::string message = std::string("Protection installed: hooks ") +
                              on_off(o.options->hooks) + ", gateway " + on_off(o.options->gateway) +
                              ", deny rules " + on_off(o.options->denyRules);
  record_ui_audit(*inv.engine, "Install", "settings.json", message, {}, inv.ctx.audit);
  engine::status::emit_protection_changed(inv.ctx.app);
  return CommandResult::success(boost::json::value(std::move(*r.backup)));
}

CommandResult hooks_preview(const Invocation& inv) {
  return preview(inv, hooks_only(inv.boolean(0)));
}

CommandResult hooks_apply(const Invocation& inv) {
  const bool install = inv.boolean(0);
  const install::installer::InstallOptions options = hooks_only(install);
  if (auto error = missing_hook_error(options)) return CommandResult::failure(std::move(*error));
  const engine::PolicyPtr policy = fallback_policy(inv);
  install::installer::ApplyResult r =
      install::installer::apply_install(options, inv.text(1), policy.get());
  if (!r.backup) return CommandResult::failure(std::move(r.error));
  // The agent's settings are edited already; a desktop settings file that cannot be written only
  // loses the flag.
  change_setting(inv, [install](stores::settings::Settings& s) { s.hooksInstalled = install; });
  engine::status::emit_protection_changed(inv.ctx.app);
  return CommandResult::success(boost::json::value(std::move(*r.backup)));
}

}  // namespace mirq::commands
