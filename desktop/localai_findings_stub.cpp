// Stand-in for the relay's record_local_ai_findings until that lands beside apply_effects. It is
// weak, so the relay's own definition replaces it; delete this file when that one is in the tree.
#include <string>
#include <vector>

#include "desktop/activity.hpp"
#include "desktop/app.hpp"
#include "desktop/auditlog.hpp"
#include "desktop/engine.hpp"
#include "desktop/localai.hpp"
#include "desktop/status.hpp"

namespace mirq_lib::effects {

[[gnu::weak]] void record_local_ai_findings(const AppHandle& app,
                                            const std::vector<std::string>& keys,
                                            std::string_view source,
                                            std::optional<std::string> session_id) {
  if (keys.empty()) return;
  std::string list;
  for (const std::string& k : keys) {
    if (!list.empty()) list += ", ";
    list += "{{" + k + "}}";
  }
  std::string summary = "Local AI found " + std::to_string(keys.size()) + " new value" +
                        (keys.size() == 1 ? "" : "s") + " to mask: " + list;
  activity::ActivityEntry e;
  e.id = activity::new_event_id();
  e.ts = activity::now_ms();
  e.sessionId = session_id.value_or("");
  e.event = "LocalAI";
  e.tool = std::string(source);
  e.summary = summary;
  e.verdict = "masked";
  e.tier = "low";
  e.headline = summary + " (masked from the next request on)";
  e.keys = keys;
  const std::shared_ptr<engine::Engine> engine = app.engine();
  auditlog::Block& block = engine ? engine->audit_block() : auditlog::process_block();
  auditlog::push_activity(block, app.object_emitter(), std::move(e));
  status::emit_protection_changed(app);
}

}  // namespace mirq_lib::effects
