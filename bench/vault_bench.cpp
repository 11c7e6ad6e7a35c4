// Speed of the vault's hot paths: assigning keys, exact lookups, finding stored values in text, and
// keeping the value matcher up to date as values are added.
#include <benchmark/benchmark.h>

#include <string>

#include "core/placeholder.hpp"
#include "core/vault.hpp"

namespace {

using namespace mirq;

vault::Vault make_vault(int n) {
  vault::Vault v;
  for (int i = 0; i < n; ++i) {
    vault::assign_placeholder(v, "sk-live-" + std::to_string(i * 7919) + "-secret\"x", "API_KEY",
                              "API key", vault::Category::secret, std::nullopt, "bench", 1);
  }
  return v;
}

std::string make_text(std::size_t bytes) {
  std::string text;
  int i = 0;
  while (text.size() < bytes) {
    text += "some ordinary prose with a value sk-live-" + std::to_string((i++ % 50) * 7919) +
            "-secret\\\"x and {{EMAIL_3}} in it. ";
  }
  return text;
}

void BM_AssignNew(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    vault::Vault v;
    state.ResumeTiming();
    for (int i = 0; i < state.range(0); ++i) {
      benchmark::DoNotOptimize(vault::assign_placeholder(v, "value-number-" + std::to_string(i),
                                                         "TOKEN", "Token", vault::Category::secret,
                                                         std::nullopt, "bench", 1));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AssignNew)->Arg(1000)->Arg(10000);

void BM_KeyForValue(benchmark::State& state) {
  const vault::Vault v = make_vault(static_cast<int>(state.range(0)));
  const std::string probe = "sk-live-" + std::to_string(7919 * 3) + "-secret\"x";
  for (auto _ : state) benchmark::DoNotOptimize(vault::key_for_value(v, probe));
}
BENCHMARK(BM_KeyForValue)->Arg(10)->Arg(10000);

void BM_FindValues(benchmark::State& state) {
  const vault::Vault v = make_vault(static_cast<int>(state.range(0)));
  const std::string text = make_text(64 * 1024);
  vault_matches_in_text(v, text);  // build the matcher outside the loop
  for (auto _ : state) benchmark::DoNotOptimize(vault_matches_in_text(v, text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_FindValues)->Arg(10)->Arg(1000)->Arg(10000);

// The same search once the vault has grown by 600 values with a search after each, so that its
// matcher is in several parts: what searching them all costs beside one matcher.
void BM_FindValuesAfterGrowth(benchmark::State& state) {
  vault::Vault v = make_vault(static_cast<int>(state.range(0)));
  vault_matches_in_text(v, "warm");
  for (int i = 0; i < 600; ++i) {
    vault::assign_placeholder(v, "grown-" + std::to_string(i * 7919) + "-secret", "TOKEN", "Token",
                              vault::Category::secret, std::nullopt, "bench", 1);
    vault_matches_in_text(v, "warm");
  }
  const std::string text = make_text(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(vault_matches_in_text(v, text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_FindValuesAfterGrowth)->Arg(1000)->Arg(10000);

void BM_BuildMatcher(benchmark::State& state) {
  const vault::Vault v = make_vault(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vault::build_value_matcher(v));
}
BENCHMARK(BM_BuildMatcher)->Arg(100)->Arg(1000)->Arg(10000);

// An addition and a search of a short text after it, the vault growing from its size (the
// argument): what keeping the value matcher up to date costs per new value, over enough
// additions at 10,000 entries for a rebuild of the whole matcher.
void BM_AddThenFind(benchmark::State& state) {
  vault::Vault v = make_vault(static_cast<int>(state.range(0)));
  vault_matches_in_text(v, "warm");
  int i = 0;
  for (auto _ : state) {
    vault::assign_placeholder(v, "fresh-" + std::to_string(i++) + "-value", "TOKEN", "Token",
                              vault::Category::secret, std::nullopt, "bench", 1);
    benchmark::DoNotOptimize(vault_matches_in_text(v, "a short text with fresh-1-value in it"));
  }
}
BENCHMARK(BM_AddThenFind)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

void BM_PlaceholderSpans(benchmark::State& state) {
  const std::string text = make_text(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(mask::placeholder_spans(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PlaceholderSpans);

void BM_SerializeVault(benchmark::State& state) {
  const vault::Vault v = make_vault(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vault::serialize_vault(v));
}
BENCHMARK(BM_SerializeVault)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
