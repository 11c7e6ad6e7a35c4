// Test helper: saves vaults of rising generations (about 1 MiB each) to {folder}/vault.bin and
// prints each generation once it is on disk, until it is killed. The key comes from
// MIRQ_TEST_VAULT_KEY (Base64), held in a store in memory: this program never touches a keyring.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/stores/vaultfile.hpp"
#include "desktop/testing/memory_store.hpp"

int main(int argc, char** argv) {
  const char* key = std::getenv("MIRQ_TEST_VAULT_KEY");
  if (argc != 2 || key == nullptr) {
    std::fprintf(stderr, "usage: MIRQ_TEST_VAULT_KEY=... vault_crash_helper FOLDER\n");
    return 2;
  }
  mirq::testing::MemoryStore keys;
  if (mirq::stores::credstore::write_vault_key_secret(keys, key)) return 2;
  mirq::stores::vaultfile::VaultStore store(std::string(argv[1]) + "/vault.bin", keys);
  mirq::vault::Vault start = mirq::stores::vaultfile::vault_load(store);
  std::uint32_t generation = start.counters.count("GEN") ? start.counters.at("GEN") : 0;

  mirq::stores::vaultfile::LockedVault live;
  for (;;) {
    ++generation;
    {
      std::lock_guard lock(live.mutex);
      live.vault.entries.clear();
      for (int i = 0; i < 256; ++i) {
        mirq::vault::Entry e;
        e.key = "NOTE_" + std::to_string(i + 1);
        e.value = std::string(4000, static_cast<char>('a' + i % 26)) + std::to_string(generation);
        e.kind = "NOTE";
        e.label = "Note";
        live.vault.entries.push_back(std::move(e));
      }
      live.vault.counters["NOTE"] = 256;
      live.vault.counters["GEN"] = generation;
      mirq::vault::discard_caches(live.vault);
    }
    if (!mirq::stores::vaultfile::vault_save(store, live)) return 1;
    std::printf("%u\n", generation);
    std::fflush(stdout);
  }
}
