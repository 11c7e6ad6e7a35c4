// Reading policy.json: the default policy as written, and a 1 MiB policy made of long lists.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/policy.hpp"
#include "core/policy_json.hpp"

namespace {

using namespace mirq;

// Grows the default policy in batches of 1,000 rounds until its serialised text reaches 1 MiB (1u
// << 20 = 1,048,576 bytes). Each batch adds 1,000 blocked hosts, 1,000 allowed commands and 1,000
// custom terms, each term holding a quote that must be escaped and a two-byte UTF-8 letter. It
// also adds 100 secret hosts, one for each k divisible by 10. The counter i runs across batches,
// so names stay unique: the second batch starts at host-1000.
std::string large_policy_file() {
  Policy p = default_policy();
  std::size_t i = 0;
  std::string text;
  while (text.size() < (1u << 20)) {
    for (int k = 0; k < 1000; ++k, ++i) {
      const std::string n = std::to_string(i);
      p.network.blocked.push_back("*.host-" + n + ".example.com");
      p.commands.allowed.push_back("tool-" + n + " --flag *");
      p.privacy.detector.customTerms.push_back("term \"" + n + "\" caf\xc3\xa9");
      if (k % 10 == 0) p.privacy.secretHosts["API_KEY_" + n] = {"api-" + n + ".example.com"};
    }
    // The whole policy is serialised again after each batch and the size is checked only then, so
    // the text ends at least 1 MiB long and may overshoot by up to one batch.
    text = serialize_policy(p);
  }
  return text;
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    PolicyReadResult r = deserialize_policy(text);
    if (!r.policy) std::abort();  // the benchmark reads only valid files
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}

void BM_ReadDefaultPolicy(benchmark::State& state) {
  static const std::string text = serialize_policy(default_policy());
  read(state, text);
}
BENCHMARK(BM_ReadDefaultPolicy);

void BM_ReadLargePolicy(benchmark::State& state) {
  static const std::string text = large_policy_file();
  read(state, text);
}
BENCHMARK(BM_ReadLargePolicy)->Unit(benchmark::kMillisecond);

void BM_DigestLargePolicy(benchmark::State& state) {
  // The digest is taken of the policy as read back from the large file, built once in a static so
  // that only policy_digest is timed.
  static const Policy p = *deserialize_policy(large_policy_file()).policy;
  for (auto _ : state) benchmark::DoNotOptimize(policy_digest(p));
}
BENCHMARK(BM_DigestLargePolicy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
