// The bodies of this layer's commands: boot, settings, the log, policy, masking, status,
// activity, audit, approvals and quit.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/policy_json.hpp"
#include "desktop/commands/commands_internal.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/record.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/relay/pipe.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/agent_settings.hpp"
#include "desktop/stores/applog.hpp"
#include "desktop/stores/auditlog.hpp"
#include "desktop/stores/autostart.hpp"
#include "desktop/stores/policyedit.hpp"
#include "desktop/stores/settings.hpp"
#include "json_text/json_value.hpp"

namespace mirq::commands {
namespace json = boost::json;

namespace {

// Chooses the context's audit block, falling back to the process-wide one when the host gave none;
// activity_recent and audit_verify read through it, while record_ui_audit falls back to the
// engine's block instead.
stores::auditlog::Block& audit_block(const CommandContext& ctx) {
  return ctx.audit != nullptr ? *ctx.audit : stores::auditlog::process_block();
}

using mirq::json::string_array;

}  // namespace

// Builds one page-action receipt from the engine's current policy and appends it to `audit` when
// one is given, else to the engine's own audit block.
void record_ui_audit(engine::Engine& engine, std::string_view event, std::string_view tool,
                     std::string_view summary, mirq::StringList keys,
                     stores::auditlog::Block* audit) {
  stores::auditlog::append_receipt(
      audit != nullptr ? *audit : engine.audit_block(),
      engine::record::page_action_receipt(*engine.policy(), std::string(event), std::string(tool),
                                          std::string(summary), std::move(keys)));
}

// Edits, writes and copies the shared settings in one locked section, then emits
// "settings-changed" with the copy only after the lock is released, so no listener runs while it
// is held.
void change_setting(const Invocation& inv,
                    const std::function<void(stores::settings::Settings&)>& edit) {
  stores::settings::Settings copy;
  {
    std::lock_guard lock(inv.shared->settings_mutex);
    edit(inv.shared->settings);
    (void)stores::settings::settings_write(inv.shared->settings);
    // Copied inside the lock so the emitted value is exactly what this edit produced, even when
    // another call changes the settings right after.
    copy = inv.shared->settings;
  }
  inv.ctx.app.emit("settings-changed", stores::settings::settings_to_value(copy));
}

// Answers the engine's current policy as JSON; nothing is changed or recorded.
CommandResult policy_get(const Invocation& inv) {
  return CommandResult::success(mirq::policy_to_json(*inv.engine->policy()));
}

// Argument 0 becomes a Policy; a parse error or a failed save rejects with that text before
// anything else happens.
CommandResult policy_set(const Invocation& inv) {
  stores::policyedit::PolicyRead read = stores::policyedit::policy_from_arg(inv.object(0));
  if (!read.policy) return CommandResult::failure(std::move(read.error));
  if (auto error = inv.engine->save_policy(*read.policy)) {
    return CommandResult::failure(std::move(*error));
  }
  // Receipt, protection-changed event and warm-up follow only a successful save, in that order.
  record_ui_audit(*inv.engine, "Policy", "policy.json", "Policy updated", {}, inv.ctx.audit);
  engine::status::emit_protection_changed(inv.ctx.app);
  // Only when the host gave the hook; policy_reset does not warm the model.
  if (inv.ctx.warm_local_ai) inv.ctx.warm_local_ai();
  return CommandResult::success();
}

// Saves the built-in defaults and answers them as JSON, so the page can show them without a second
// policy_get.
CommandResult policy_reset(const Invocation& inv) {
  mirq::Policy defaults = mirq::default_policy();
  if (auto error = inv.engine->save_policy(defaults)) {
    return CommandResult::failure(std::move(*error));
  }
  record_ui_audit(*inv.engine, "Policy", "policy.json", "Policy reset to the defaults", {},
                  inv.ctx.audit);
  engine::status::emit_protection_changed(inv.ctx.app);
  return CommandResult::success(mirq::policy_to_json(defaults));
}

CommandResult mask_text(const Invocation& inv) {
  // The engine masks argument 0 and records the event itself; the message goes over with its "{n}"
  // placeholder as written.
  mirq::mask::MaskResult r = inv.engine->mask_and_record(inv.ctx.app, inv.text(0), "manual", "file",
                                                         "Documents", "Masked {n} in pasted text");
  // The answer is {"text", "report": {"count", "keys", "newKeys"}}.
  json::object report;
  report["count"] = r.count;
  report["keys"] = string_array(r.keys);
  report["newKeys"] = string_array(r.newKeys);
  json::object out;
  out["text"] = std::move(r.text);
  out["report"] = std::move(report);
  return CommandResult::success(std::move(out));
}

CommandResult unmask_text(const Invocation& inv) {
  // Reverses the masking of argument 0 and answers the restored text with the keys it used.
  engine::Engine::Rehydrated r =
      inv.engine->rehydrate_text(inv.ctx.app, inv.text(0), "file", "Documents");
  json::object out;
  out["text"] = std::move(r.text);
  out["keys"] = string_array(r.keys);
  return CommandResult::success(std::move(out));
}

CommandResult protection_status(const Invocation& inv) {
  return CommandResult::success(
      engine::status::serialize_status(engine::status::compute_status(inv.ctx.app)));
}

// Probes the hook installation afresh on each call; it reads no argument and no shared state.
CommandResult hooks_status(const Invocation&) {
  stores::agent_settings::HooksProbe p = stores::agent_settings::probe_hooks();
  json::object out;
  out["installed"] = p.installed;
  out["settingsPath"] = std::move(p.settingsPath);
  out["hookPath"] = std::move(p.hookPath);
  out["hookReady"] = p.hookReady;
  return CommandResult::success(std::move(out));
}

CommandResult activity_recent(const Invocation& inv) {
  // Capped at kFeedCap: a request above the cap yields at most kFeedCap entries, and 0 passes
  // through as 0.
  const std::uint64_t limit =
      std::min<std::uint64_t>(inv.unsigned_integer(0), stores::activity::kFeedCap);
  std::vector<stores::activity::ActivityEntry> entries =
      stores::auditlog::recent_activity(audit_block(inv.ctx), static_cast<std::size_t>(limit));
  json::array out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(stores::activity::serialize_activity_entry(e));
  return CommandResult::success(std::move(out));
}

// Never rejects: a job that did not end normally answers ok false, count 0 and "verification
// stopped: " plus the reason; a broken chain answers ok false, count 0 and its error; an intact
// one answers its count with a null error.
CommandResult audit_verify(const Invocation& inv) {
  stores::auditlog::VerifyResult result;
  stores::auditlog::Block& block = audit_block(inv.ctx);
  std::string stopped =
      run_blocking(inv.ctx, [&] { result = stores::auditlog::verify_chain(block); });
  json::object out;
  if (!stopped.empty()) {
    out["ok"] = false;
    out["count"] = 0;
    out["error"] = "verification stopped: " + stopped;
  } else {
    out["ok"] = result.ok;
    out["count"] = result.ok ? result.count : 0;
    if (result.ok) {
      out["error"] = nullptr;
    } else {
      out["error"] = result.error;
    }
  }
  return CommandResult::success(std::move(out));
}

CommandResult approval_ack(const Invocation& inv) {
  relay::pipe::reply_pending(*inv.pending, inv.text(0), relay::pipe::Ack{}, true);
  // The card is reported shown only after the pending request has its Ack.
  if (inv.ctx.shell) inv.ctx.shell->card_shown(inv.text(0));
  return CommandResult::success();
}

CommandResult approval_decision(const Invocation& inv) {
  const std::string& decision = inv.text(1);
  relay::pipe::Decision answer;
  // Only "allow" and "always" count as allow; any other text, including an empty one, denies.
  answer.allow = decision == "allow" || decision == "always";
  // When argument 2 came, its milliseconds go into both the log line and the answer.
  if (inv.present(2)) answer.elapsed_ms = inv.unsigned_integer(2);
  // The page says "allow"; the shell knows whether a person could have meant it. One it refuses
  // denies: the card is gone from the page by now.
  if (answer.allow && inv.ctx.shell) {
    const bool guarded = relay::pipe::is_guarded(*inv.pending, inv.text(0));
    // A refused allow is logged with the shell's reason and sent as a deny; a deny is never put to
    // the shell.
    if (std::optional<std::string> refused = inv.ctx.shell->refuse_allow(inv.text(0), guarded)) {
      stores::applog::append_app_log(*refused);
      answer.allow = false;
    }
  }
  // The shell hears the card is done before the reply, whatever the outcome.
  if (inv.ctx.shell) inv.ctx.shell->card_done(inv.text(0));
  // For example "decision id=<log id> allow after 1250 ms", or "after ? ms" when no elapsed time
  // came.
  stores::applog::append_app_log(
      "decision id=" + relay::pipe::log_id(inv.text(0)) + " " + (answer.allow ? "allow" : "deny") +
      " after " + (answer.elapsed_ms ? std::to_string(*answer.elapsed_ms) : "?") + " ms");
  relay::pipe::reply_pending(*inv.pending, inv.text(0), answer, false);
  return CommandResult::success();
}

CommandResult approval_decline(const Invocation& inv) {
  // Answers with Decline, a different reply from a Decision whose allow is false.
  stores::applog::append_app_log("decline id=" + relay::pipe::log_id(inv.text(0)));
  if (inv.ctx.shell) inv.ctx.shell->card_done(inv.text(0));
  relay::pipe::reply_pending(*inv.pending, inv.text(0), relay::pipe::Decline{}, false);
  return CommandResult::success();
}

CommandResult boot(const Invocation& inv) {
  stores::settings::Settings copy;
  {
    std::lock_guard lock(inv.shared->settings_mutex);
    // Only the copy is read after this point, so the probe and the monitor lookup run without the
    // lock.
    copy = inv.shared->settings;
  }
  stores::agent_settings::HooksProbe hooks = stores::agent_settings::probe_hooks();
  // The probe's result replaces whatever hooksInstalled the stored settings held.
  copy.hooksInstalled = hooks.installed;
  ScreenBounds screen;
  if (inv.ctx.shell) {
    // Without a shell, or when no monitor is found, the defaults stand: 1920 by 1080 at the
    // origin, scale 1.
    if (auto found = inv.ctx.shell->island_monitor(copy.screen)) screen = *found;
  }
  json::object payload;
  payload["settings"] = stores::settings::settings_to_value(copy);
  payload["screen"] = {{"x", screen.x},
                       {"y", screen.y},
                       {"width", screen.width},
                       {"height", screen.height},
                       {"scale", screen.scale}};
  payload["version"] = MIRQ_VERSION;
  payload["hookPath"] = std::move(hooks.hookPath);
  payload["cursorPoll"] = true;
  return CommandResult::success(std::move(payload));
}

CommandResult save_settings(const Invocation& inv) {
  // Argument 0 must parse as a whole settings object; a malformed one rejects as argument
  // "settings" before any state changes.
  stores::settings::SettingsRead read = stores::settings::settings_from_value(inv.object(0));
  if (!read.settings) {
    return CommandResult::failure(argument_error(inv.command, "settings", read.error));
  }
  stores::settings::Settings next = std::move(*read.settings);
  bool screen_changed = false;
  bool autostart_was = false;
  double offset = 0;
  {
    std::lock_guard lock(inv.shared->settings_mutex);
    // Compared and replaced in one locked section, so screen_changed and autostart_was describe
    // exactly the settings being replaced.
    screen_changed = next.screen != inv.shared->settings.screen;
    autostart_was = inv.shared->settings.autostart;
    // The offset moves only with the island's drag and reset, never with a save.
    offset = inv.shared->settings.islandOffset;
    // For example, a stored offset of 40 and a page that sends 0: the saved settings keep 40.
    next.islandOffset = offset;
    inv.shared->settings = next;
  }
  // The new settings apply whatever fails below; the page hears what did not last.
  std::string failed;
  if (auto error = stores::settings::settings_write(next)) {
    std::fprintf(stderr, "[mirq] could not save settings: %s\n", error->c_str());
    failed = "Your settings could not be saved: " + *error + ". They apply until Mirq quits.";
  }
  // Autostart is touched only when the flag changed, so a save that leaves it alone makes no
  // launcher call.
  if (next.autostart != autostart_was) {
    if (auto error = stores::autostart::set_launch_at_login(next.autostart)) {
      std::fprintf(stderr, "[mirq] autostart: %s\n", error->c_str());
      if (!failed.empty()) failed += ' ';
      failed += std::string("Launch at log-in could not be switched ") +
                (next.autostart ? "on" : "off") + ": " + *error + ".";
    }
  }
  // The island moves only on a screen change and only with a shell, keeping the offset kept above.
  if (screen_changed && inv.ctx.shell) inv.ctx.shell->place_island(next.screen, offset);
  inv.ctx.app.emit("settings-changed", stores::settings::settings_to_value(next));
  // Rejected only after the event, so the page has already seen the settings that apply.
  if (!failed.empty()) return CommandResult::failure(std::move(failed));
  return CommandResult::success();
}

CommandResult log_line(const Invocation& inv) {
  // Line breaks are escaped so one call stays one log line, after the "ui  " prefix with two
  // spaces.
  stores::applog::append_app_log("ui  " + stores::applog::escape_line_breaks(inv.text(0)));
  return CommandResult::success();
}

CommandResult set_paused(const Invocation& inv) {
  // Only logs the flag; nothing else in this body changes state.
  stores::applog::append_app_log(std::string("paused: ") + (inv.boolean(0) ? "true" : "false"));
  return CommandResult::success();
}

CommandResult quit_app(const Invocation& inv) {
  // The vault writer saves 150 ms after a change: write what it still holds before the process
  // goes. The audit log is written as it goes.
  if (auto engine = inv.ctx.app.engine(); engine && engine->vault_writer) {
    engine->vault_writer->flush();
  }
  // Without a quit hook the process ends here and the call is never answered; with one, the host
  // is asked to stop its loop and the call answers success.
  if (!inv.ctx.quit) std::exit(0);
  inv.ctx.quit();
  return CommandResult::success();
}

}  // namespace mirq::commands
