/*
 * Applies a relay job's deferred effects after the job has answered. UI events and receipts go to
 * the managed engine's audit block, or to the process-wide block when no engine is managed.
 */
#include "desktop/engine/effects.hpp"

#include <utility>

#include "desktop/engine/app.hpp"
#include "desktop/stores/auditlog.hpp"

namespace mirq::engine::effects {

void apply_effects(const AppHandle& app, HookOutcome& outcome) {
  Effects& fx = outcome.effects;
  const std::shared_ptr<engine::Engine> engine = app.engine();
  stores::auditlog::Block& audit =
      engine ? engine->audit_block() : stores::auditlog::process_block();

  for (const UiEffect& ui : fx.events) {
    if (const auto* privacy = std::get_if<engine::PrivacyEvent>(&ui)) {
      engine::emit_privacy_event(app, *privacy);
    } else {
      stores::auditlog::push_activity(audit, app.object_emitter(),
                                      std::get<stores::activity::ActivityEntry>(ui));
    }
  }
  for (const mirq::audit::Receipt& receipt : fx.receipts)
    stores::auditlog::append_receipt(audit, receipt);
  // The vault wake-up, the status refresh and the local-model jobs all need the engine, so they
  // are dropped when there is none.
  if (!engine) return;
  if (fx.vault_dirty) engine->vault_writer->notify();
  // Events alone change nothing the status shows.
  if (!fx.receipts.empty() || fx.vault_dirty) engine->request_status_refresh();
  // Jobs are handed to the runner last, after any refresh request.
  for (const engine::localai_job::LocalAiJob& job : fx.local_ai_jobs)
    engine->spawn_local_ai_job(app, job);
}

}  // namespace mirq::engine::effects
