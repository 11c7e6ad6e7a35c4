/*
 * Tests the credential module against an in-memory keyring store: name checking, set, get and
 * delete round trips, how store failures reach callers, and which keyring service a run uses. Each
 * test gets a fixture that unsets both folder-override variables and a fresh MemoryStore. The
 * store's values map is keyed by (service, name) pairs, and the tests read it directly to see
 * exactly what the module wrote.
 */
#include "desktop/stores/credstore.hpp"

#include <gtest/gtest.h>

#include "desktop/testing/memory_store.hpp"
#include "desktop/testing/test_env.hpp"

namespace mirq::stores::credstore {
namespace {

using testing::MemoryStore;
using testing::ScopedEnv;
using Status = stores::credstore::Lookup::Status;

class CredStore : public ::testing::Test {
 protected:
  // With both folder overrides unset for the test's lifetime, a developer's shell cannot switch
  // service_name to the development service. DevelopmentRunUsesItsOwnService sets them again
  // inside its own scope.
  ScopedEnv data{"MIRQ_DATA_DIR", std::nullopt};
  ScopedEnv config{"MIRQ_CONFIG_DIR", std::nullopt};
  MemoryStore store;
};

// Names are matched exactly, so a change of case, a trailing space and the empty string all fail
// with "unknown key " followed by the name as given. Each entry point rejects the name before
// touching the store, which the final empty-map check confirms.
TEST_F(CredStore, OnlyTheThreeNamesExactly) {
  for (const char* ok : {"anthropic-api-key", "openai-api-key", "vault-key"}) {
    EXPECT_EQ(stores::credstore::check_credential_name(ok), std::nullopt) << ok;
  }
  for (const char* bad : {"Vault-Key", "vault-key ", "", "github-token"}) {
    EXPECT_EQ(stores::credstore::check_credential_name(bad), std::string("unknown key ") + bad);
    EXPECT_EQ(stores::credstore::credential_set(store, bad, "v"),
              std::string("unknown key ") + bad);
    auto got = stores::credstore::credential_get_inner(store, bad);
    EXPECT_EQ(got.status, Status::failed);
    EXPECT_EQ(got.error, std::string("unknown key ") + bad);
  }
  EXPECT_TRUE(store.values.empty());
}

// Deleting a name that was never set reports no error. Passing an empty value to credential_set
// removes the entry instead of storing an empty string, so the map is empty again afterwards and
// credential_get returns nullopt.
TEST_F(CredStore, SetGetAndEmptyValueDeletes) {
  EXPECT_EQ(stores::credstore::credential_get_inner(store, "openai-api-key").status,
            Status::missing);
  EXPECT_EQ(stores::credstore::credential_delete(store, "openai-api-key"), std::nullopt);

  ASSERT_EQ(stores::credstore::write_vault_key_secret(store, "abc"), std::nullopt);
  EXPECT_EQ(store.values.at({"app.mirq.desktop", "vault-key"}), "abc");
  EXPECT_EQ(stores::credstore::read_vault_key_secret(store).value, "abc");
  ASSERT_EQ(stores::credstore::credential_set(store, "vault-key", ""), std::nullopt);
  EXPECT_TRUE(store.values.empty());
  EXPECT_EQ(stores::credstore::credential_get(store, "vault-key"), std::nullopt);
}

// In locked mode, credential_get_inner reports failed with the store's own message. credential_get
// folds that failure into nullopt, the same answer as a missing key. A delete through an empty set
// still passes the error on.
TEST_F(CredStore, StoreFailuresPassThroughButGetHidesThem) {
  store.values[{"app.mirq.desktop", "anthropic-api-key"}] = "sk";
  store.mode = MemoryStore::Mode::locked;
  auto got = stores::credstore::credential_get_inner(store, "anthropic-api-key");
  EXPECT_EQ(got.status, Status::failed);
  EXPECT_EQ(got.error, "the system keyring is locked");
  EXPECT_EQ(stores::credstore::credential_get(store, "anthropic-api-key"), std::nullopt);
  EXPECT_EQ(stores::credstore::credential_set(store, "anthropic-api-key", ""),
            "the system keyring is locked");
}

// The service gains the ".dev" suffix only when both overrides are set. The installed entry under
// the plain service stays untouched and is not visible to the development run, which writes its
// own entry beside it.
TEST_F(CredStore, DevelopmentRunUsesItsOwnService) {
  store.values[{"app.mirq.desktop", "vault-key"}] = "installed";
  ScopedEnv dev_data("MIRQ_DATA_DIR", "/tmp/dev-data");
  // The data folder moved alone is no development run: the user's own config, the user's key.
  EXPECT_EQ(stores::credstore::service_name(), "app.mirq.desktop");
  ScopedEnv dev_config("MIRQ_CONFIG_DIR", "/tmp/dev-config");
  EXPECT_EQ(stores::credstore::service_name(), "app.mirq.desktop.dev");
  EXPECT_EQ(stores::credstore::credential_get_inner(store, "vault-key").status, Status::missing);
  ASSERT_EQ(stores::credstore::credential_set(store, "vault-key", "dev"), std::nullopt);
  EXPECT_EQ(store.values.at({"app.mirq.desktop", "vault-key"}), "installed");
  EXPECT_EQ(store.values.at({"app.mirq.desktop.dev", "vault-key"}), "dev");
}

}  // namespace
}  // namespace mirq::stores::credstore
