// Speed of the engine's two hot paths: the policy of a hook event's project when the project file
// is already cached, and masking a 10 KiB prompt against 1,000 stored values with the event
// recorded (privacy event, audit receipt, activity entry, status refresh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
