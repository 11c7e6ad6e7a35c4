// Speed of vault.bin: a whole save (serialise, encrypt, atomic write with fsync) and the start-up
// load of 10,000 entries with the key in memory; the system keyring's round trip apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/vault.hpp"
#include "desktop/stores/credstore.hpp"
#include "desktop/stores/vaultfile.hpp"
#include "desktop/testing/memory_store.hpp"
#include "platform/keyring.hpp"

namespace {

using namespace mirq;

void fill(mirq::vault::Vault& v, int n, const char* prefix) {
  for (int i = 0; i < n; ++i) {
    mirq::vault::assign_placeholder(v, std::string(prefix) + std::to_string(i * 7919) + "-secret",
                                    "API_KEY", "API key", mirq::vault::Category::secret,
                                    std::nullopt, "bench", 1);
  }
}

struct Folder {
  std::string path;
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirq-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
    setenv("MIRQ_DATA_DIR", path.c_str(), 1);  // the diagnostic log lands here too
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

void BM_VaultSave(benchmark::State& state) {
  Folder dir;
  testing::MemoryStore keys;
  stores::vaultfile::VaultStore store(dir.path + "/vault.bin", keys);
  stores::vaultfile::LockedVault live;
  fill(live.vault, static_cast<int>(state.range(0)), "sk-live-");
  for (auto _ : state) {
    if (!stores::vaultfile::vault_save(store, live)) state.SkipWithError("save failed");
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(store.path));
}
BENCHMARK(BM_VaultSave)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_VaultLoad(benchmark::State& state) {
  Folder dir;
  testing::MemoryStore keys;
  stores::vaultfile::VaultStore store(dir.path + "/vault.bin", keys);
  stores::vaultfile::LockedVault live;
  fill(live.vault, static_cast<int>(state.range(0)), "sk-live-");
  stores::vaultfile::vault_save(store, live);
  for (auto _ : state) {
    auto v = stores::vaultfile::vault_load(store);
    if (v.entries.size() != live.vault.entries.size()) state.SkipWithError("load lost entries");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_VaultLoad)->Arg(10000)->Unit(benchmark::kMillisecond);

// The first save after a start-up that left vault.bin unread: decrypt, merge 10,000 file entries
// into 10,000 live ones (half of them renumbered), save.
void BM_VaultSaveWithMerge(benchmark::State& state) {
  Folder dir;
  testing::MemoryStore keys;
  stores::vaultfile::VaultStore store(dir.path + "/vault.bin", keys);
  stores::vaultfile::LockedVault on_disk;
  fill(on_disk.vault, static_cast<int>(state.range(0)), "sk-file-");
  stores::vaultfile::vault_save(store, on_disk);
  for (auto _ : state) {
    stores::vaultfile::vault_save(store, on_disk);
    store.needs_merge = true;
    stores::vaultfile::LockedVault live;
    fill(live.vault, static_cast<int>(state.range(0)), "sk-live-");
    const auto start = std::chrono::steady_clock::now();
    stores::vaultfile::vault_save(store, live);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_VaultSaveWithMerge)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// One read of the vault key from the system keyring (needs a session bus with a keyring).
void BM_KeyringRoundTrip(benchmark::State& state) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    state.SkipWithError("no session bus: run under dbus-run-session with an unlocked keyring");
    return;
  }
  if (auto err = mirq::platform::keyring_set("app.mirq.bench", "vault-key", "x")) {
    state.SkipWithError(err->c_str());
    return;
  }
  for (auto _ : state) {
    auto got = mirq::platform::keyring_get("app.mirq.bench", "vault-key");
    if (got.status != mirq::platform::KeyringLookup::Status::found) {
      state.SkipWithError(got.error.c_str());
      break;
    }
  }
  mirq::platform::keyring_delete("app.mirq.bench", "vault-key");
}
BENCHMARK(BM_KeyringRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
