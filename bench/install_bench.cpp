// The installer's preview of Claude Code's settings of 200 and 2,000 lines, the capped line diff of
// a 50,000-line file, and the relay's terminal tracking per event (a recorded live terminal, and
// a first walk up a real chain of processes).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/install/installer.hpp"
#include "desktop/relay/terminal.hpp"

namespace {

namespace fs = std::filesystem;
using mirq::install::installer::InstallOptions;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "mirq-install-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
    setenv("MIRQ_DATA_DIR", (path / "data").c_str(), 1);
    setenv("MIRQ_CONFIG_DIR", (path / "config").c_str(), 1);
    setenv("MIRQ_CLAUDE_SETTINGS", (path / "settings.json").c_str(), 1);
    fs::create_directories(path / "data");
    std::ofstream(path / "data/gateway.json")
        << R"({"port":47999,"token":")" << std::string(64, 'a')
        << R"(","upstream":"https://api.anthropic.com"})";
  }
  ~Folder() { fs::remove_all(path); }
};

// A settings file of about `lines` pretty lines: permission rules of the user's own.
void write_settings(const fs::path& file, int lines) {
  std::ofstream out(file);
  out << "{\n  \"permissions\": {\n    \"allow\": [\n";
  for (int i = 0; i < lines - 6; ++i) {
    out << "      \"Bash(tool-" << i << ":*)\"" << (i + 7 < lines ? ",\n" : "\n");
  }
  out << "    ]\n  }\n}\n";
}

void BM_Preview(benchmark::State& state) {
  Folder folder;
  write_settings(folder.path / "settings.json", static_cast<int>(state.range(0)));
  const InstallOptions all{true, true, true};
  for (auto _ : state) {
    auto r = mirq::install::installer::preview_install(all);
    if (!r.preview) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Preview)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_DiffCapped50k(benchmark::State& state) {
  std::vector<std::string> a, b;
  for (int i = 0; i < 50'000; ++i) {
    a.push_back("line " + std::to_string(i));
    b.push_back(i % 2 ? a.back() + " edited" : a.back());
  }
  for (auto _ : state) benchmark::DoNotOptimize(mirq::install::installer::line_diff(a, b));
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_DiffCapped50k)->Unit(benchmark::kMillisecond);

// Tracking against /proc with one made-up window owner: this process's parent.
struct ParentOwnsAWindow final : mirq::relay::terminal::System {
  std::optional<mirq::relay::terminal::ProcessInfo> process(std::uint32_t pid) override {
    return mirq::relay::terminal::desktop_system().process(pid);
  }
  bool alive(std::uint32_t pid) override {
    return mirq::relay::terminal::desktop_system().alive(pid);
  }
  std::unordered_set<std::uint32_t> window_owners() override {
    return {static_cast<std::uint32_t>(getppid())};
  }
};

void BM_TrackRecorded(benchmark::State& state) {
  ParentOwnsAWindow sys;
  mirq::relay::terminal::Terminals t;
  mirq::relay::terminal::track_session_terminal(t, sys, "s1", static_cast<std::uint32_t>(getpid()));
  for (auto _ : state) {
    mirq::relay::terminal::track_session_terminal(t, sys, "s1",
                                                  static_cast<std::uint32_t>(getpid()));
  }
}
BENCHMARK(BM_TrackRecorded)->Unit(benchmark::kMicrosecond);

void BM_TrackFirstWalk(benchmark::State& state) {
  ParentOwnsAWindow sys;
  for (auto _ : state) {
    mirq::relay::terminal::Terminals t;
    mirq::relay::terminal::track_session_terminal(t, sys, "s1",
                                                  static_cast<std::uint32_t>(getpid()));
  }
}
BENCHMARK(BM_TrackFirstWalk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
