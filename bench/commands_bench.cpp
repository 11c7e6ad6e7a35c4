// Speed of the page commands: one invoke_handler call for a few cheap rows and the dispatcher's
// own refusals, and the file sanitiser from path to written copy for a 10 MB text with secrets
// and a dense 200-page PDF, and a small PDF whose 2,000 pages share one compressed content stream
// (with the process's peak memory; run it alone for that figure).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "bench/bench_folder.hpp"
#include "core/policy.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/engine/app.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/files/sanitize.hpp"
#include "desktop/model/chat.hpp"
#include "desktop/stores/auditlog.hpp"

namespace {

using namespace mirq;
namespace json = boost::json;

using mirq_bench::Folder;

void invoke(benchmark::State& state, const commands::CommandContext& ctx, const char* name,
            const json::object& args) {
  bool ok = false;
  for (auto _ : state) {
    commands::CommandCall call;
    call.name = name;
    call.args = args;
    call.reply = [&ok](commands::CommandResult r) { ok = r.ok; };
    benchmark::DoNotOptimize(commands::invoke_handler(ctx, std::move(call)));
  }
  benchmark::DoNotOptimize(ok);
}

void BM_SecretPresentUnknownName(benchmark::State& state) {
  commands::CommandContext ctx;
  invoke(state, ctx, "secret_present", json::object{{"key", "no-such-key"}});
}
BENCHMARK(BM_SecretPresentUnknownName)->Unit(benchmark::kMicrosecond);

void BM_ChatReset(benchmark::State& state) {
  model::chat::Chat chat{model::chat::ChatEnv{}};
  commands::CommandContext ctx;
  ctx.chat = &chat;
  invoke(state, ctx, "chat_reset", json::object{});
}
BENCHMARK(BM_ChatReset)->Unit(benchmark::kMicrosecond);

void BM_UnknownCommand(benchmark::State& state) {
  commands::CommandContext ctx;
  invoke(state, ctx, "Boot", json::object{});
}
BENCHMARK(BM_UnknownCommand)->Unit(benchmark::kMicrosecond);

void BM_ArgumentError(benchmark::State& state) {
  commands::CommandContext ctx;
  invoke(state, ctx, "secret_present", json::object{{"key", 5}});
}
BENCHMARK(BM_ArgumentError)->Unit(benchmark::kMicrosecond);

// An engine of the default policy over private folders; the vault is kept in memory.
struct Sanitiser {
  Folder dir;
  stores::auditlog::Block audit{dir.path + "/data"};
  engine::AppHandle app;
  Sanitiser() {
    engine::EngineInit init;
    init.policy = mirq::default_policy();
    init.audit = &audit;
    app.manage(std::make_shared<engine::Engine>(std::move(init)));
  }
};

void run_sanitiser(benchmark::State& state, Sanitiser& s, const std::string& path) {
  std::size_t masked = 0;
  for (auto _ : state) {
    files::sanitize::Result<files::sanitize::SanitizeReport> r =
        files::sanitize::sanitize_file_task(s.app, path);
    if (!r) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    masked = r.value->summary.count;
  }
  state.counters["input_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  state.counters["masked"] = static_cast<double>(masked);
}

// Log lines with an address and a distinct token every ~2 KB: what an export of a ticket system
// holds.
std::string text_with_secrets(std::size_t bytes) {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  std::string out;
  out.reserve(bytes + 256);
  for (int i = 0; out.size() < bytes; ++i) {
    out += "2026-03-01 12:00:00 INFO request handled for the billing service, retry policy ok\n";
    if (i % 24 == 0) {
      std::string token = "ghp_";
      for (int k = 0; k < 36; ++k) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        token += kAlnum[(seed >> 33) % 62];
      }
      out += "contact jane.roe" + std::to_string(i) + "@acme-mail.net about token " + token + "\n";
    }
  }
  return out;
}

void BM_SanitizeText10MB(benchmark::State& state) {
  Sanitiser s;
  const std::string path = s.dir.path + "/export.log";
  std::ofstream(path, std::ios::binary) << text_with_secrets(10'000'000);
  run_sanitiser(state, s, path);
}
BENCHMARK(BM_SanitizeText10MB)->Iterations(3)->Unit(benchmark::kSecond);

void BM_SanitizePdf200Pages(benchmark::State& state) {
  Sanitiser s;
  const std::string path = s.dir.path + "/dense.pdf";
  // 200 pages of 170 lines of 100 characters: about 3.4 MB of text.
  std::string pages;
  for (int p = 0; p < 200; ++p) {
    if (p > 0) pages += '\f';
    for (int l = 0; l < 170; ++l) {
      std::string line = "Page " + std::to_string(p) + " line " + std::to_string(l) +
                         " quarterly revenue grew in every region while costs stayed flat";
      if (l == 85) line = "Contact jane.doe" + std::to_string(p) + "@acme-mail.net for the";
      line.resize(100, '.');
      pages += line;
      pages += '\n';
    }
  }
  const std::string input = s.dir.path + "/pages.txt";
  std::ofstream(input, std::ios::binary) << pages;
  const std::string cmd = std::string(MIRQ_MAKE_PDF) + " '" + path + "' < '" + input + "'";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("make_pdf failed");
    return;
  }
  run_sanitiser(state, s, path);
}
BENCHMARK(BM_SanitizePdf200Pages)->Iterations(3)->Unit(benchmark::kSecond);

// 317 KB that expand to 70 MB of text: each page draws the same 350 lines of 100 characters.
void BM_SanitizePdfSharedStream2000Pages(benchmark::State& state) {
  Sanitiser s;
  const std::string path = s.dir.path + "/shared.pdf";
  std::string lines;
  for (int l = 0; l < 350; ++l) {
    std::string line = "Line " + std::to_string(l) +
                       " of the quarterly report: revenue grew in every region while costs stayed";
    line.resize(100, '.');
    lines += (l > 0 ? "\n" : "") + line;
  }
  const std::string input = s.dir.path + "/lines.txt";
  std::ofstream(input, std::ios::binary) << lines;
  const std::string cmd =
      std::string(MIRQ_MAKE_PDF) + " --shared 2000 '" + path + "' < '" + input + "'";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("make_pdf failed");
    return;
  }
  std::string outcome;
  for (auto _ : state) {
    files::sanitize::Result<files::sanitize::SanitizeReport> r =
        files::sanitize::sanitize_file_task(s.app, path);
    outcome = r ? "written" : r.error;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["input_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["cpu_s"] =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  state.SetLabel(outcome);
}
BENCHMARK(BM_SanitizePdfSharedStream2000Pages)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
