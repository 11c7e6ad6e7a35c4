// Speed of the local-model paths against an Ollama stub that answers at once, in process: one
// scan of 6,000 characters that adds 5 findings to the vault, a scan answered from the cache,
// the deep scan of a 1 MiB document, and one explanation job. Median of 5 repetitions.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "bench/bench_folder.hpp"
#include "json_text/json_write.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/engine/localai_state.hpp"
#include "desktop/model/localai.hpp"
#include "desktop/stores/auditlog.hpp"

namespace {

using namespace mirq;
namespace json = boost::json;

using mirq_bench::Folder;

const char* kNames[] = {"Alice Johnson", "Bruce Wayne", "Carol Danvers", "Diana Prince",
                        "Edward Nygma"};

// Answers a scan with the names its text holds, an explanation with a fixed sentence.
class Stub final : public net::model_http::Transport {
 public:
  net::model_http::Result perform(const net::model_http::Request& req) override {
    std::string content;
    if (req.body.find("Privacy scanner.") != std::string::npos) {
      json::array findings;
      for (const char* n : kNames) {
        if (req.body.find(n) != std::string::npos) {
          findings.push_back(json::object{{"kind", "NAME"}, {"value", n}});
        }
      }
      content = mirq::json::to_compact(json::object{{"findings", std::move(findings)}});
    } else {
      content = R"({"explanation":"It deletes the project folder and every file in it."})";
    }
    json::object reply{{"model", "gemma3:4b"},
                       {"message", json::object{{"role", "assistant"}, {"content", content}}},
                       {"done", true}};
    return {net::model_http::Reply{200, mirq::json::to_compact(reply)}, {}};
  }
};

std::shared_ptr<engine::Engine> make_engine(stores::auditlog::Block& audit) {
  engine::EngineInit init;
  init.policy = mirq::default_policy();
  init.audit = &audit;
  init.local_ai = std::make_shared<engine::localai_state::LocalAiState>(
      std::make_shared<Stub>(), net::model_http::real_clock());
  return std::make_shared<engine::Engine>(std::move(init));
}

std::string prompt_6000() {
  std::string text;
  for (const char* n : kNames)
    text += std::string("Please ask ") + n + " about the quarterly plan. ";
  while (text.size() < 6000) text += "The rollout continues next week with the usual checks. ";
  return text.substr(0, 5990);
}

void BM_ScanAndLearn6000Chars5Findings(benchmark::State& state) {
  Folder dir;
  stores::auditlog::Block audit(dir.path + "/data");
  auto engine = make_engine(audit);
  const std::string base = prompt_6000();
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(engine->vault->mutex);
      engine->vault->vault = mirq::vault::Vault{};
    }
    const std::string text = base + std::to_string(n++);  // a new text: no cache hit
    state.ResumeTiming();
    auto r = model::localai::scan_and_learn(*engine, text, true);
    if (!r || r.value->count != 5) state.SkipWithError("expected 5 findings");
  }
}
BENCHMARK(BM_ScanAndLearn6000Chars5Findings)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ScanChunkCacheHit(benchmark::State& state) {
  Folder dir;
  stores::auditlog::Block audit(dir.path + "/data");
  auto engine = make_engine(audit);
  const std::string text = prompt_6000();
  const mirq::LocalAiConfig config = engine->policy()->localAi;
  (void)model::localai::scan_chunk(*engine, config, text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(model::localai::scan_chunk_cached(*engine, config, text));
  }
}
BENCHMARK(BM_ScanChunkCacheHit)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ScanAndLearnCacheHit(benchmark::State& state) {
  Folder dir;
  stores::auditlog::Block audit(dir.path + "/data");
  auto engine = make_engine(audit);
  const std::string text = prompt_6000();
  (void)model::localai::scan_and_learn(*engine, text, false);  // learns the names
  (void)model::localai::scan_and_learn(*engine, text, false);  // caches the masked text's answer
  for (auto _ : state)
    benchmark::DoNotOptimize(model::localai::scan_and_learn(*engine, text, false));
}
BENCHMARK(BM_ScanAndLearnCacheHit)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same as the background scans run it: the in-flight set and the cache share one key.
void BM_ExclusiveScanAndLearnCacheHit(benchmark::State& state) {
  Folder dir;
  stores::auditlog::Block audit(dir.path + "/data");
  auto engine = make_engine(audit);
  const std::string text = prompt_6000();
  (void)model::localai::scan_and_learn(*engine, text, true);
  (void)model::localai::scan_and_learn(*engine, text, true);
  for (auto _ : state)
    benchmark::DoNotOptimize(model::localai::scan_and_learn(*engine, text, true));
}
BENCHMARK(BM_ExclusiveScanAndLearnCacheHit)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_DeepScan1MiB(benchmark::State& state) {
  Folder dir;
  stores::auditlog::Block audit(dir.path + "/data");
  std::string doc;
  while (doc.size() < (1u << 20)) doc += "Line of a long design document about the rollout.\n";
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = make_engine(audit);  // empty caches: every chunk asks the stub
    state.ResumeTiming();
    model::localai::DeepScanReport r = model::localai::deep_scan(*engine, doc);
    if (r.note) state.SkipWithError(r.note->c_str());
  }
}
BENCHMARK(BM_DeepScan1MiB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ExplanationJob(benchmark::State& state) {
  Folder dir;
  stores::auditlog::Block audit(dir.path + "/data");
  auto engine = make_engine(audit);
  engine::AppHandle app;
  app.manage(engine);
  std::uint64_t n = 0;
  for (auto _ : state) {
    engine::localai_job::ExplainJob job;
    job.tool = "Bash";
    job.action = "rm -rf ~/project-" + std::to_string(n++);  // new facts: no cache hit
    job.decision = "ask";
    job.tier = "high";
    job.headline = "Deletes a folder recursively";
    job.reasons = {"recursive delete", "outside the project"};
    job.activity_id = "none";
    model::localai::run_local_ai_job(app, job);
  }
}
BENCHMARK(BM_ExplanationJob)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
