// The vault and secret commands. The vault mutex is held only to read or edit the vault, never
// while saving, emitting, copying to the clipboard or auditing.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/insights.hpp"
#include "core/unicode.hpp"
#include "json_text/utf8.hpp"
#include "core/vault.hpp"
#include "desktop/commands/commands_internal.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/stores/activity.hpp"
#include "desktop/stores/credstore.hpp"

namespace mirq::commands {
namespace json = boost::json;

namespace {

constexpr std::string_view kTooShort = "That value is too short to protect reliably.";

// "abcd…wxyz" from 9 characters on; below that the first character and the length.
std::string preview(std::string_view value) {
  // Lengths are counted in characters and every cut goes through advance_chars, so a multi-byte
  // character is never split: for a 12-character value the first 4 and the last 4 characters are
  // kept around the separator.
  const std::size_t chars = mirq::utf8::scalar_count(value);
  std::string out;
  if (chars >= 9) {
    out.append(value.substr(0, mirq::utf8::advance_chars(value, 4)));
    out.append("\xE2\x80\xA6");
    out.append(value.substr(mirq::utf8::advance_chars(value, chars - 4)));
  } else {
    // A short value shows only its first character and its length, e.g. five characters give the
    // first one, the separator and " (5 chars)".
    out.append(value.substr(0, mirq::utf8::advance_chars(value, 1)));
    out.append("\xE2\x80\xA6 (").append(std::to_string(chars)).append(" chars)");
  }
  return out;
}

json::object list_item(const mirq::vault::Entry& e) {
  json::object item;
  item["key"] = e.key;
  item["kind"] = e.kind;
  item["label"] = e.label;
  item["category"] = mirq::vault::category_name(e.category);
  if (e.hint) {
    item["hint"] = *e.hint;
  } else {
    item["hint"] = nullptr;
  }
  // The stored value itself never goes into the list; only its preview does.
  item["preview"] = preview(e.value);
  item["source"] = e.source;
  item["created"] = e.created;
  item["lastUsed"] = e.lastUsed;
  item["hits"] = e.hits;
  return item;
}

// Saves a change now, before the command answers, and pushes the new status. A save that failed
// rejects the call: the change stays in memory but would be gone after a restart.
std::optional<std::string> save_and_announce(const Invocation& inv) {
  // The writer is told of the change and then flushed at once, so the answer reflects whether the
  // change reached the disk.
  inv.engine->vault_writer->notify();
  std::optional<std::string> error = inv.engine->vault_writer->flush();
  // The status is pushed even when the save failed, since the change is already live in memory.
  engine::status::emit_protection_changed(inv.ctx.app);
  if (!error) return std::nullopt;
  return "The vault changed but could not be saved: " + *error + ".";
}

// The shared tail of every vault edit: callers must have released the vault mutex, because saving
// and emitting run without it.
CommandResult saved(const Invocation& inv, json::value answer) {
  if (auto error = save_and_announce(inv)) return CommandResult::failure(std::move(*error));
  return CommandResult::success(std::move(answer));
}

struct Found {
  std::string key;  // bare
  std::string value;
};

// Key and value are copied out under the lock, so the caller can audit, answer or copy to the
// clipboard after the mutex is released.
std::optional<Found> find_value(engine::Engine& engine, std::string_view text) {
  std::lock_guard lock(engine.vault->mutex);
  const mirq::vault::Entry* e = mirq::vault::lookup_placeholder(engine.vault->vault, text);
  if (e == nullptr) return std::nullopt;
  return Found{e->key, e->value};
}

// Only the chat's API keys: the vault key is never reported, set or cleared from the pages.
bool is_settable_secret_name(std::string_view name) {
  // Any other name, including the vault key's, is answered as unknown by the secret commands.
  return name == "anthropic-api-key" || name == "openai-api-key";
}

std::string unknown_key(std::string_view name) { return "unknown key " + std::string(name); }

}  // namespace

CommandResult vault_list(const Invocation& inv) {
  json::array out;
  // The lock is held for the whole loop, because each item reads an entry's value to build its
  // preview.
  std::lock_guard lock(inv.engine->vault->mutex);
  const auto& entries = inv.engine->vault->vault.entries;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(list_item(e));
  return CommandResult::success(std::move(out));
}

CommandResult vault_add(const Invocation& inv) {
  const std::string value(mirq::unicode::trim_white_space(inv.text(0)));
  // The kind is trimmed before it is upper-cased, and an empty label after trimming falls back to
  // that kind.
  const std::string kind = mirq::unicode::to_upper(mirq::unicode::trim_white_space(inv.text(1)));
  std::string label(mirq::unicode::trim_white_space(inv.text(2)));
  if (label.empty()) label = kind;
  std::optional<std::string> key;
  {
    std::lock_guard lock(inv.engine->vault->mutex);
    // assign_placeholder gives no key when it refuses the value; this body reports every such
    // refusal as a value too short.
    key = mirq::vault::assign_placeholder(inv.engine->vault->vault, value, kind, label,
                                          mirq::vault::Category::custom, std::nullopt, "manual",
                                          stores::activity::now_secs());
  }
  if (!key) return CommandResult::failure(std::string(kTooShort));
  // The answer is the new placeholder key, sent only once the save has been attempted.
  return saved(inv, json::value(*key));
}

CommandResult vault_forget(const Invocation& inv) {
  const std::string& key = inv.text(0);
  {
    std::lock_guard lock(inv.engine->vault->mutex);
    mirq::vault::Vault& vault = inv.engine->vault->vault;
    // Exactly this key: a placeholder in braces names nothing here. The counters stay, so the
    // number is never given out again.
    const auto removed =
        std::erase_if(vault.entries, [&](const mirq::vault::Entry& e) { return e.key == key; });
    // Nothing matched: the call answers false without saving or announcing anything.
    if (removed == 0) return CommandResult::success(false);
    // Caches are discarded only after an entry really went, while the lock is still held.
    mirq::vault::discard_caches(vault);
  }
  return saved(inv, json::value(true));
}

CommandResult vault_clear(const Invocation& inv) {
  {
    std::lock_guard lock(inv.engine->vault->mutex);
    inv.engine->vault->vault.entries.clear();
    mirq::vault::discard_caches(inv.engine->vault->vault);
  }
  // Clearing always saves and announces, even when the vault was already empty, and answers null.
  return saved(inv, nullptr);
}

CommandResult vault_reveal(const Invocation& inv) {
  std::optional<Found> found = find_value(*inv.engine, inv.text(0));
  // An unknown placeholder answers success with no value and leaves no audit record.
  if (!found) return CommandResult::success();
  // The audit names the placeholder as sent in its message and the bare key as its subject.
  record_ui_audit(*inv.engine, "Vault", "reveal",
                  "Revealed " + inv.text(0) + " in the settings window", {found->key},
                  inv.ctx.audit);
  return CommandResult::success(json::value(std::move(found->value)));
}

CommandResult vault_insights(const Invocation& inv) {
  std::vector<mirq::insights::Insight> facts;
  {
    // The insights are built under the lock because the entry pointer is valid only while it is
    // held; the JSON is assembled after release.
    std::lock_guard lock(inv.engine->vault->mutex);
    const mirq::vault::Entry* e =
        mirq::vault::lookup_placeholder(inv.engine->vault->vault, inv.text(0));
    if (e == nullptr) return CommandResult::success();
    facts = mirq::insights::value_insights(*e, stores::activity::now_secs());
  }
  json::array out;
  out.reserve(facts.size());
  for (auto& f : facts) {
    json::object item;
    item["label"] = std::move(f.label);
    item["text"] = std::move(f.text);
    out.emplace_back(std::move(item));
  }
  return CommandResult::success(std::move(out));
}

CommandResult vault_copy(const Invocation& inv) {
  std::optional<Found> found = find_value(*inv.engine, inv.text(0));
  // An unknown placeholder answers false before the shell is checked.
  if (!found) return CommandResult::success(false);
  const std::shared_ptr<WindowShell> shell = inv.ctx.shell;
  if (!shell) return CommandResult::failure(window_missing_error(inv.command));
  std::optional<std::string> copy_error;
  // The copy runs as a blocking job; a non-empty text from run_blocking means the job did not run
  // and becomes the failure.
  const std::string stopped = run_blocking(
      inv.ctx, [&] { copy_error = shell->copy_with_auto_clear(std::move(found->value)); });
  if (!stopped.empty()) return CommandResult::failure(stopped);
  if (copy_error) return CommandResult::failure(std::move(*copy_error));
  // Audited only after both the job and the copy succeeded; the value has been moved into the
  // shell, but the key copied out with it is still here.
  record_ui_audit(*inv.engine, "VaultCopy", "vault",
                  "Copied " + inv.text(0) + " to the clipboard (clears in 30 s)", {found->key},
                  inv.ctx.audit);
  return CommandResult::success(true);
}

CommandResult secret_present(const Invocation& inv) {
  const std::string& name = inv.text(0);
  // A name outside the two answers false rather than failing.
  if (!is_settable_secret_name(name)) return CommandResult::success(false);
  // A store that cannot be read counts as holding nothing.
  const bool present =
      stores::credstore::credential_get(stores::credstore::system_store(), name).has_value();
  return CommandResult::success(present);
}

CommandResult secret_set(const Invocation& inv) {
  const std::string& name = inv.text(0);
  if (!is_settable_secret_name(name)) return CommandResult::failure(unknown_key(name));
  // An empty value deletes the stored one.
  if (auto error =
          stores::credstore::credential_set(stores::credstore::system_store(), name, inv.text(1))) {
    return CommandResult::failure(std::move(*error));
  }
  return CommandResult::success();
}

CommandResult secret_clear(const Invocation& inv) {
  const std::string& name = inv.text(0);
  if (!is_settable_secret_name(name)) return CommandResult::failure(unknown_key(name));
  // The store's own name check runs too, and its error is returned as it comes.
  if (auto error = stores::credstore::check_credential_name(name)) {
    return CommandResult::failure(std::move(*error));
  }
  if (auto error = stores::credstore::credential_delete(stores::credstore::system_store(), name)) {
    return CommandResult::failure(std::move(*error));
  }
  return CommandResult::success();
}

}  // namespace mirq::commands
