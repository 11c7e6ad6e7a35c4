// The three secrets kept in the system keyring (the vault key and two chat API keys), under a
// service name of their own for development runs. The logic runs over `Store`, so that it can be
// tested with a store in memory; `system_store()` is the real keyring.
// Any thread may call; nothing here holds a lock (the keyring serialises access itself).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/keyring.hpp"

namespace mirq::stores::credstore {

using Lookup = mirq::platform::KeyringLookup;

inline constexpr std::string_view kService = "app.mirq.desktop";
inline constexpr std::string_view kDevService = "app.mirq.desktop.dev";
inline constexpr std::string_view kVaultKeyName = "vault-key";

class Store {
 public:
  virtual ~Store() = default;
  virtual Lookup get(std::string_view service, std::string_view account) = 0;
  virtual std::optional<std::string> set(std::string_view service, std::string_view account,
                                         std::string_view value) = 0;
  virtual std::optional<std::string> remove(std::string_view service, std::string_view account) = 0;
};

Store& system_store();

// kDevService in a development run (stores::folders::is_dev_run), else kService.
std::string_view service_name();

// Nothing for "anthropic-api-key", "openai-api-key" and "vault-key"; else "unknown key {name}".
std::optional<std::string> check_credential_name(std::string_view name);

// The name check, then the value: found, missing (no error), or failed with the store's text.
Lookup credential_get_inner(Store& store, std::string_view name);
// Every error taken as no value.
std::optional<std::string> credential_get(Store& store, std::string_view name);
// An empty value deletes the entry instead of storing it.
std::optional<std::string> credential_set(Store& store, std::string_view name,
                                          std::string_view value);
// No name check (callers do it); an entry that is not there is no error.
std::optional<std::string> credential_delete(Store& store, std::string_view name);

Lookup read_vault_key_secret(Store& store);
std::optional<std::string> write_vault_key_secret(Store& store, std::string_view value);

}  // namespace mirq::stores::credstore
