/*
 * Routes credential reads, writes and deletes to a Store, under a service name that differs for
 * development runs. Names are first checked against a fixed list of three. The system store
 * forwards each call to the platform keyring. credential_set treats an empty value as a delete.
 * The vault-key helpers go through the same checked paths as the others.
 */
#include "desktop/stores/credstore.hpp"

#include <array>

#include "desktop/stores/folders.hpp"

namespace mirq::stores::credstore {

namespace {

// This is the only list check_credential_name accepts, so a new credential must be added here
// before get or set will reach the store.
constexpr std::array<std::string_view, 3> kCredentialNames = {"anthropic-api-key", "openai-api-key",
                                                              "vault-key"};

class KeyringStore final : public Store {
 public:
  Lookup get(std::string_view service, std::string_view account) override {
    return mirq::platform::keyring_get(service, account);
  }
  std::optional<std::string> set(std::string_view service, std::string_view account,
                                 std::string_view value) override {
    return mirq::platform::keyring_set(service, account, value);
  }
  std::optional<std::string> remove(std::string_view service, std::string_view account) override {
    return mirq::platform::keyring_delete(service, account);
  }
};

Lookup failed(std::string error) {
  Lookup out;
  out.status = Lookup::Status::failed;
  out.error = std::move(error);
  return out;
}

}  // namespace

Store& system_store() {
  // A function-local static, built on the first call; C++ makes that first initialisation
  // thread-safe.
  static KeyringStore store;
  return store;
}

std::string_view service_name() { return stores::folders::is_dev_run() ? kDevService : kService; }

std::optional<std::string> check_credential_name(std::string_view name) {
  for (std::string_view known : kCredentialNames) {
    if (name == known) return std::nullopt;
  }
  std::string out = "unknown key ";
  out.append(name);
  return out;
}

Lookup credential_get_inner(Store& store, std::string_view name) {
  if (auto err = check_credential_name(name)) return failed(std::move(*err));
  // The service name is worked out again on every call, not cached.
  return store.get(service_name(), name);
}

std::optional<std::string> credential_get(Store& store, std::string_view name) {
  Lookup found = credential_get_inner(store, name);
  // Both missing and failed collapse to no value; a caller that needs the error text should use
  // credential_get_inner instead.
  if (found.status != Lookup::Status::found) return std::nullopt;
  return std::move(found.value);
}

std::optional<std::string> credential_set(Store& store, std::string_view name,
                                          std::string_view value) {
  if (auto err = check_credential_name(name)) return err;
  // For example, setting "" for "openai-api-key" removes that entry and returns the delete's
  // error, if any.
  if (value.empty()) return credential_delete(store, name);
  return store.set(service_name(), name, value);
}

// This path has no name check; credential_set has already checked the name before it gets here.
std::optional<std::string> credential_delete(Store& store, std::string_view name) {
  return store.remove(service_name(), name);
}

// kVaultKeyName is in kCredentialNames, so the name check here always passes.
Lookup read_vault_key_secret(Store& store) { return credential_get_inner(store, kVaultKeyName); }

std::optional<std::string> write_vault_key_secret(Store& store, std::string_view value) {
  return credential_set(store, kVaultKeyName, value);
}

}  // namespace mirq::stores::credstore
