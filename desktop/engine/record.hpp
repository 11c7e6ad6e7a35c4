// The records every side of the services writes the same way: activity entries, the "LocalAI"
// findings entry and the vault's summaries that the browser operations answer with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "core/vault.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/stores/activity.hpp"

namespace mirq::engine::record {

// The last component of a working folder ("/" and "\\" both separate); empty for a trailing one.
std::string project_name(std::string_view cwd);

// An activity entry with a new id, the time now (unix ms), the session, the project of cwd and
// the event; the rest is the caller's.
stores::activity::ActivityEntry new_activity_entry(std::string session_id, std::string_view cwd,
                                                   std::string_view event);

// One "LocalAI" activity entry naming the keys a scan added, then a protection-changed event.
// Nothing for no keys.
void record_local_ai_findings(const AppHandle& app, const std::vector<std::string>& keys,
                              std::string_view source, std::optional<std::string> session_id);

// [{"key","label"}] per key; the label is empty when the vault has no entry.
boost::json::array secret_key_labels(const std::vector<std::string>& keys,
                                     const mirq::vault::Vault& vault);

// Per key the label of its vault entry; empty when there is none.
std::vector<std::string> key_labels(const std::vector<std::string>& keys,
                                    const mirq::vault::Vault& vault);

// The whole vault's JSON text, taken under its lock; empty when it cannot be written.
std::string vault_summary_json(engine::Engine& engine);

}  // namespace mirq::engine::record
