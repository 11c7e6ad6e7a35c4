// Speed of the chat's own work on a long conversation: preparing and masking one question, the
// system prompt with its privacy note over a 200-turn, 200 KiB conversation, and the request body
// of each provider for it. Median of 5 repetitions.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_folder.hpp"
#include "json_text/json_write.hpp"
#include "core/mask.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/model/chat.hpp"
#include "desktop/stores/auditlog.hpp"

namespace {

using namespace mirq;
namespace json = boost::json;

using mirq_bench::Folder;

struct Setup {
  Folder dir;
  stores::auditlog::Block audit{dir.path + "/data"};
  engine::Engine engine{[this] {
    engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.audit = &audit;
    return init;
  }()};
  std::vector<json::value> conversation;

  // 200 turns of about 1 KiB each; every tenth user turn carries a masked value.
  Setup() {
    const std::string filler(1000, 'w');
    for (int i = 0; i < 100; ++i) {
      std::string question = "Question " + std::to_string(i) + ": ";
      if (i % 10 == 0) {
        std::lock_guard lock(engine.vault->mutex);
        question +=
            mirq::mask::redact_text(*engine.detectors(), engine.vault->vault,
                                    "mail jane" + std::to_string(i) + "@acme-mail.net", {"chat", 0})
                .text;
      }
      question += filler.substr(question.size() % 100);
      conversation.push_back(json::object{
          {"role", "user"},
          {"content", json::array{json::object{{"type", "text"}, {"text", question}}}}});
      conversation.push_back(
          json::object{{"role", "assistant"},
                       {"content", json::array{json::object{{"type", "text"}, {"text", filler}}}}});
    }
  }
};

void BM_PrepareQuery(benchmark::State& state) {
  Setup s;
  const std::string question =
      "Can you check why the deploy to build-07 fails for jane.doe@acme-mail.net? " +
      std::string(400, 'q');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        model::chat::prepare_query(s.engine, false, question, std::nullopt, {}));
  }
}
BENCHMARK(BM_PrepareQuery)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_SystemPrompt200Turns(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        model::chat::system_prompt(s.engine, model::chat::ChatProvider::anthropic, s.conversation));
  }
}
BENCHMARK(BM_SystemPrompt200Turns)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_RequestBody200Turns(benchmark::State& state) {
  Setup s;
  const auto provider = static_cast<model::chat::ChatProvider>(state.range(0));
  const std::string system = model::chat::system_prompt(s.engine, provider, s.conversation);
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::object body =
        model::chat::provider_request_body(provider, "model", system, s.conversation);
    std::string text = mirq::json::to_compact(body);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["body_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_RequestBody200Turns)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
