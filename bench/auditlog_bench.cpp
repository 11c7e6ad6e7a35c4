// Audit log throughput: appending sealed receipts one open-write-close at a time, and verifying a
// chain of 100,000 receipts across its rotated files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/stores/auditlog.hpp"

namespace {

using mirq::stores::auditlog::Block;
using mirq::stores::auditlog::Options;

constexpr int kReceipts = 100'000;

struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirq-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Options quiet() {
  Options o;
  o.log = [](std::string_view) {};
  return o;
}

// A typical PreToolUse decision.
mirq::audit::Receipt sample(int i) {
  mirq::audit::Receipt r;
  r.sessionId = "7c1f5d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f";
  r.event = "PreToolUse";
  r.tool = "Bash";
  r.summary = "git push origin feature/audit-" + std::to_string(i) + " --force-with-lease";
  r.inputSha256 = std::string(64, 'a');
  r.verdict = i % 7 == 0 ? "ask" : "allow";
  r.tier = "medium";
  r.score = 42;
  r.rules = {"commands.ask: git push*"};
  r.keys = {"API_KEY_1"};
  r.policyDigest = std::string(64, 'b');
  return r;
}

void fill(Block& b) {
  for (int i = 0; i < kReceipts; ++i) mirq::stores::auditlog::append_receipt(b, sample(i));
}

void BM_AuditAppend(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    Block b(dir.path, quiet());
    mirq::stores::auditlog::ensure_open(b);
    state.ResumeTiming();
    fill(b);
  }
  state.SetItemsProcessed(state.iterations() * kReceipts);
  state.counters["receipts/s"] = benchmark::Counter(static_cast<double>(kReceipts),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AuditAppend)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AuditVerifyChain(benchmark::State& state) {
  TempDir dir;
  {
    Block writer(dir.path, quiet());
    fill(writer);
  }
  std::uint64_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path + "/audit")) {
    bytes += e.file_size();
  }
  Block b(dir.path, quiet());
  mirq::stores::auditlog::ensure_open(b);
  for (auto _ : state) {
    const auto v = mirq::stores::auditlog::verify_chain(b);
    if (!v.ok || v.count < kReceipts) state.SkipWithError(v.error.c_str());
    benchmark::DoNotOptimize(v.count);
  }
  state.SetItemsProcessed(state.iterations() * kReceipts);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AuditVerifyChain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Start-up over a full current file: the 1 MiB tail, the repair check, the feed and counters.
void BM_AuditOpen(benchmark::State& state) {
  TempDir dir;
  {
    Block writer(dir.path, quiet());
    for (int i = 0; i < 40'000; ++i) mirq::stores::auditlog::append_receipt(writer, sample(i));
  }
  for (auto _ : state) {
    Block b(dir.path, quiet());
    mirq::stores::auditlog::ensure_open(b);
    benchmark::DoNotOptimize(b.state.next_seq);
  }
}
BENCHMARK(BM_AuditOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
