// Speed of the engine's hot paths: the policy of a hook event's project when the project file
// is already cached, masking a 10 KiB prompt against 1,000 stored values with the event recorded
// (privacy event, audit receipt, activity entry, status refresh), and masking 1 KiB with one value
// the vault does not hold yet, as the "mask_text" command does, against a growing vault.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json/value.hpp>

#include "bench/bench_folder.hpp"
#include "core/vault.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/policyfile.hpp"
#include "desktop/engine/status.hpp"
#include "desktop/stores/auditlog.hpp"

namespace {

using namespace mirq;

using mirq_bench::Folder;

engine::EngineInit bench_init(stores::auditlog::Block* audit) {
  engine::EngineInit init;
  init.policy = mirq::default_policy();
  init.audit = audit;
  return init;
}

void BM_PolicyForCachedProject(benchmark::State& state) {
  Folder dir;
  const std::string project = dir.path + "/project";
  std::filesystem::create_directories(project + "/.mirq");
  std::ofstream(project + "/.mirq/policy.json")
      << R"({"commands":{"blocked":["terraform destroy*"]},"network":{"unknown":"ask"}})";
  engine::Engine engine(bench_init(nullptr));
  if (!engine.load_project_policy(project)) state.SkipWithError("project policy not read");
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::policyfile::policy_for_cwd(engine, project));
  }
}
BENCHMARK(BM_PolicyForCachedProject)->Unit(benchmark::kMicrosecond);

void BM_MaskAndRecordPrompt(benchmark::State& state) {
  Folder dir;
  stores::auditlog::Block audit(dir.path + "/data");
  engine::AppHandle app;
  std::uint64_t emitted = 0;
  app.set_sink([&](std::string_view, const boost::json::value&) { ++emitted; });
  // The services' throttled refresher, which the recorded event asks for a refresh.
  const std::shared_ptr<engine::status::StatusRefresher> refresher =
      engine::status::make_status_refresher(app);
  engine::EngineInit init = bench_init(&audit);
  init.refresh_status = engine::status::refresh_notifier(refresher);
  engine::Engine engine(std::move(init));
  {
    std::lock_guard lock(engine.vault->mutex);
    for (int i = 0; i < state.range(0); ++i) {
      mirq::vault::assign_placeholder(
          engine.vault->vault, "user" + std::to_string(i * 7919) + "@corp-mail.example", "EMAIL",
          "Email address", mirq::vault::Category::pii, std::nullopt, "bench", 1);
    }
  }
  // Prose with a stored value every ~500 bytes and one fresh key, to 10 KiB.
  std::string prompt;
  for (int i = 0; prompt.size() < 10 * 1024; ++i) {
    prompt += "Please refactor the billing module so that invoices are retried before failing. ";
    if (i % 6 == 0)
      prompt += "Mail user" + std::to_string((i * 37 % 1000) * 7919) + "@corp-mail.example. ";
  }
  prompt += " token ghp_4fT9kLmN2pQrS7uVwX1yZ3aB5cD8eF0gH6jK";
  std::uint64_t masked = 0;
  for (auto _ : state) {
    mirq::mask::MaskResult r = engine.mask_and_record(app, prompt, "manual", "file", "Documents",
                                                      "Masked {n} in pasted text");
    masked = r.count;
  }
  state.counters["prompt_bytes"] = static_cast<double>(prompt.size());
  state.counters["masked"] = static_cast<double>(masked);
  state.counters["vault"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_MaskAndRecordPrompt)
    ->Arg(1000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// A GitHub token of 36 letters and digits that no other number gives.
std::string fresh_token(std::uint64_t n) {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token = "ghp_";
  std::uint64_t x = n * 0x9E3779B97F4A7C15u + 0x2545F4914F6CDD1Du;
  for (int i = 0; i < 36; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 32;
    token += kAlnum[(x + static_cast<std::uint64_t>(i) * 7) % 62];
  }
  return token;
}

// CPU time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// An engine as the "mask_text" command finds it, its vault holding `stored` e-mail addresses.
struct MaskingEngine {
  stores::auditlog::Block audit;
  engine::AppHandle app;
  std::shared_ptr<engine::status::StatusRefresher> refresher;
  std::unique_ptr<engine::Engine> engine;

  MaskingEngine(const std::string& folder, int stored) : audit(folder) {
    app.set_sink([](std::string_view, const boost::json::value&) {});
    refresher = engine::status::make_status_refresher(app);
    engine::EngineInit init = bench_init(&audit);
    init.refresh_status = engine::status::refresh_notifier(refresher);
    engine = std::make_unique<engine::Engine>(std::move(init));
    std::lock_guard lock(engine->vault->mutex);
    for (int i = 0; i < stored; ++i) {
      mirq::vault::assign_placeholder(
          engine->vault->vault, "user" + std::to_string(i * 7919) + "@corp-mail.example", "EMAIL",
          "Email address", mirq::vault::Category::pii, std::nullopt, "bench", 1);
    }
  }
  mirq::mask::MaskResult mask(std::string_view text) {
    return engine->mask_and_record(app, text, "manual", "file", "Documents",
                                   "Masked {n} in pasted text");
  }
  void empty_vault() {
    std::lock_guard lock(engine->vault->mutex);
    engine->vault->vault.entries.clear();
    mirq::vault::discard_caches(engine->vault->vault);
  }
};

// Masking 1 KiB of prose with a token the vault does not hold yet, one call per iteration: the
// vault of `stored` values (the argument) grows by one entry a call. Each iteration also masks
// the same kind of text with an empty vault (emptied again before each call), so that the two are
// measured side by side under the same load on the machine. The time is the CPU time of the calls
// with stored values; "empty_ms" that of the empty vault's, "ratio" the one to the other, and
// "slowest_ms" the slowest single call with stored values.
void BM_MaskNewValue(benchmark::State& state) {
  Folder dir;
  const auto stored = static_cast<int>(state.range(0));
  MaskingEngine growing(dir.path + "/growing", stored);
  MaskingEngine empty(dir.path + "/empty", 0);
  std::string prose;
  while (prose.size() < 1024 - 50) {
    prose += "Please refactor the billing module so that invoices are retried before failing. ";
  }
  // A first call builds what a running engine already holds.
  growing.mask(prose + " token " + fresh_token(0));
  std::uint64_t n = 1;
  std::size_t fresh = 0;
  double growing_ms = 0;
  double empty_ms = 0;
  double slowest_ms = 0;
  for (auto _ : state) {
    empty.empty_vault();
    const std::string first = prose + " token " + fresh_token(n++);
    const std::string second = prose + " token " + fresh_token(n++);
    const double t0 = thread_cpu_ms();
    benchmark::DoNotOptimize(empty.mask(first));
    const double t1 = thread_cpu_ms();
    fresh += growing.mask(second).newKeys.size();
    const double t2 = thread_cpu_ms();
    empty_ms += t1 - t0;
    growing_ms += t2 - t1;
    slowest_ms = std::max(slowest_ms, t2 - t1);
    state.SetIterationTime((t2 - t1) / 1e3);
  }
  const auto calls = static_cast<double>(state.iterations());
  state.counters["new_per_call"] = static_cast<double>(fresh) / calls;
  state.counters["empty_ms"] = empty_ms / calls;
  state.counters["ratio"] = growing_ms / empty_ms;
  state.counters["slowest_ms"] = slowest_ms;
  std::lock_guard lock(growing.engine->vault->mutex);
  state.counters["vault_after"] = static_cast<double>(growing.engine->vault->vault.entries.size());
}

// The fastest of the repetitions, the least disturbed by other work on the machine.
double fastest(const std::vector<double>& runs) {
  return *std::min_element(runs.begin(), runs.end());
}

// At 10,000 entries enough calls for a rebuild of the whole matcher (one in about 4,100
// additions) and many of its smaller parts.
void new_value_case(benchmark::internal::Benchmark* b, std::int64_t stored, std::int64_t calls) {
  b->Arg(stored)
      ->Iterations(calls)
      ->Repetitions(5)
      ->ComputeStatistics("min", fastest)
      ->UseManualTime()
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_MaskNewValue)->Apply([](auto* b) { new_value_case(b, 0, 500); });
BENCHMARK(BM_MaskNewValue)->Apply([](auto* b) { new_value_case(b, 1000, 1000); });
BENCHMARK(BM_MaskNewValue)->Apply([](auto* b) { new_value_case(b, 10000, 5000); });

// The console's report, then for each BM_MaskNewValue vault size the CPU time per call and its
// ratio to the empty vault's in the same run, by the median and the fastest repetition.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_name.function_name != "BM_MaskNewValue") continue;
      const auto ratio = run.counters.find("ratio");
      const auto empty = run.counters.find("empty_ms");
      if (ratio == run.counters.end() || empty == run.counters.end()) continue;
      Figures& f = figures_[std::stol(run.run_name.args)];
      if (run.aggregate_name == "median") {
        f.median_ms = run.GetAdjustedRealTime();
        f.median_empty_ms = empty->second.value;
        f.median_ratio = ratio->second.value;
      } else if (run.aggregate_name == "min") {
        f.fastest_ms = run.GetAdjustedRealTime();
        f.fastest_ratio = ratio->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (figures_.empty()) return;
    std::printf(
        "\nmask 1 KiB with one new value, CPU per call, against the empty vault in the same "
        "run:\n");
    for (const auto& [size, f] : figures_) {
      std::printf(
          "  vault %6ld: median %7.3f ms, empty %7.3f ms (%.2fx)  fastest %7.3f ms (%.2fx)\n", size,
          f.median_ms, f.median_empty_ms, f.median_ratio, f.fastest_ms, f.fastest_ratio);
    }
  }

 private:
  struct Figures {
    double median_ms = 0, median_empty_ms = 0, median_ratio = 0;
    double fastest_ms = 0, fastest_ratio = 0;
  };
  std::map<long, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
