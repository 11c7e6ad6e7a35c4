// Speed of the engine's hot paths: the policy of a hook event's project when the project file
// is already cached, masking a 10 KiB prompt against 1,000 stored values with the event recorded
// (privacy event, audit receipt, activity entry, status refresh), and masking 1 KiB with one value
// the vault does not hold yet, as the "mask_text" command does, against a growing vault.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// One call per iteration, each with a value not stored yet: the vault grows by one entry a call,
// from the stored values it starts with (the argument).
void BM_MaskNewValue(benchmark::State& state) {
  Folder dir;
  stores::auditlog::Block audit(dir.path + "/data");
  engine::AppHandle app;
  app.set_sink([](std::string_view, const boost::json::value&) {});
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
  std::string prose;
  while (prose.size() < 1024 - 50) {
    prose += "Please refactor the billing module so that invoices are retried before failing. ";
  }
  // A first call builds what a running engine already holds.
  engine.mask_and_record(app, prose + " token " + fresh_token(0), "manual", "file", "Documents",
                         "Masked {n} in pasted text");
  std::uint64_t n = 1;
  std::size_t fresh = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = prose + " token " + fresh_token(n++);
    state.ResumeTiming();
    mirq::mask::MaskResult r = engine.mask_and_record(app, text, "manual", "file", "Documents",
                                                      "Masked {n} in pasted text");
    fresh += r.newKeys.size();
  }
  state.counters["new_per_call"] =
      static_cast<double>(fresh) / static_cast<double>(state.iterations());
  {
    std::lock_guard lock(engine.vault->mutex);
    state.counters["vault_after"] = static_cast<double>(engine.vault->vault.entries.size());
  }
}
BENCHMARK(BM_MaskNewValue)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The console's report, then each BM_MaskNewValue vault size against the empty vault (medians).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_name.function_name != "BM_MaskNewValue" || run.aggregate_name != "median") {
        continue;
      }
      medians_[std::stol(run.run_name.args)] = {run.GetAdjustedRealTime(),
                                                run.GetAdjustedCPUTime()};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto empty = medians_.find(0);
    if (empty == medians_.end()) return;
    std::printf("\nmask 1 KiB with one new value, per call (medians), against the empty vault:\n");
    for (const auto& [size, times] : medians_) {
      std::printf("  vault %6ld: real %7.3f ms (%.2fx)  cpu %7.3f ms (%.2fx)\n", size, times.first,
                  times.first / empty->second.first, times.second,
                  times.second / empty->second.second);
    }
  }

 private:
  std::map<long, std::pair<double, double>> medians_;  // real, cpu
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
