// Audit log throughput: appending sealed receipts one open-write-close at a time, verifying a
// chain of 100,000 receipts across its rotated files, and the start over 100,000 receipts of
// today (the counters read every file of today) beside an empty folder, in the process and as
// mirq-testhost's whole process from its start to its first answer.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// ---- start-up over a day's receipts

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Two data folders kept for the whole run: one without an audit log, one with 100,000 receipts
// written now (so all of today unless the run crosses midnight) in the current and rotated files.
struct StartFolders {
  TempDir empty;
  TempDir today;
  std::uint64_t today_bytes = 0;
  StartFolders() {
    Block writer(today.path, quiet());
    fill(writer);
    for (const auto& e : std::filesystem::directory_iterator(today.path + "/audit")) {
      today_bytes += e.file_size();
    }
  }
};

StartFolders& start_folders() {
  static StartFolders folders;
  return folders;
}

double open_ms(const std::string& dir) {
  const Clock::time_point t0 = Clock::now();
  Block b(dir, quiet());
  mirq::stores::auditlog::ensure_open(b);
  const Clock::time_point t1 = Clock::now();
  benchmark::DoNotOptimize(mirq::stores::auditlog::lock_counters(b).counters.counts.asked);
  return ms_between(t0, t1);
}

// The block's open over each folder in turn; the time shown is the full folder's.
void BM_AuditStartCount(benchmark::State& state) {
  StartFolders& f = start_folders();
  std::vector<double> empty, today, ratio;
  for (auto _ : state) {
    const double e = open_ms(f.empty.path);
    const double t = open_ms(f.today.path);
    empty.push_back(e);
    today.push_back(t);
    ratio.push_back(t / e);
    state.SetIterationTime(t / 1000);
  }
  state.counters["empty_ms"] = median(empty);
  state.counters["today_ms"] = median(today);
  state.counters["ratio"] = median(ratio);
  state.counters["today_MiB"] = static_cast<double>(f.today_bytes) / (1 << 20);
}
BENCHMARK(BM_AuditStartCount)->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();

#ifdef MIRQ_TESTHOST_BIN
struct HostRun {
  bool ok = false;
  double first_answer_ms = 0;
  double exit_ms = 0;
};

// mirq-testhost over `data` in folders of its own: the time to its answer to "boot", then to its
// exit once its input ends.
HostRun run_testhost(const std::string& data, const std::string& scratch) {
  HostRun out;
  const std::string home = scratch + "/home", run = scratch + "/run", config = scratch + "/config";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  const std::vector<std::string> env_text = {
      "PATH=/usr/bin:/bin",        "HOME=" + home,
      "XDG_RUNTIME_DIR=" + run,    "MIRQ_DATA_DIR=" + data,
      "MIRQ_CONFIG_DIR=" + config, "MIRQ_CLAUDE_SETTINGS=" + scratch + "/claude.json"};
  std::vector<char*> envp;
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int in[2], from[2];
  if (pipe2(in, O_CLOEXEC) != 0) return out;
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return out;
  }
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(from[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    char* argv[] = {const_cast<char*>("mirq-testhost"), nullptr};
    execve(MIRQ_TESTHOST_BIN, argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(from[1]);
  const std::string boot = "{\"id\":1,\"cmd\":\"boot\"}\n";
  const bool sent =
      pid > 0 && write(in[1], boot.data(), boot.size()) == static_cast<ssize_t>(boot.size());
  std::string got;
  char buf[4096];
  while (sent && got.find('\n') == std::string::npos) {
    const ssize_t n = read(from[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const Clock::time_point t1 = Clock::now();
  close(in[1]);
  while (read(from[0], buf, sizeof buf) > 0) {
  }
  close(from[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  const Clock::time_point t2 = Clock::now();
  out.ok = got.starts_with("{\"id\":1,\"ok\":") && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.first_answer_ms = ms_between(t0, t1);
  out.exit_ms = ms_between(t0, t2);
  return out;
}

// mirq-testhost from its start to its first answer over each folder in turn; the time shown is
// the full folder's.
void BM_TesthostFirstAnswer(benchmark::State& state) {
  StartFolders& f = start_folders();
  TempDir scratch;
  std::vector<double> empty, today, ratio, empty_exit, today_exit;
  for (auto _ : state) {
    const HostRun e = run_testhost(f.empty.path, scratch.path + "/empty");
    const HostRun t = run_testhost(f.today.path, scratch.path + "/today");
    if (!e.ok || !t.ok) {
      state.SkipWithError("mirq-testhost did not answer boot");
      return;
    }
    empty.push_back(e.first_answer_ms);
    today.push_back(t.first_answer_ms);
    ratio.push_back(t.first_answer_ms / e.first_answer_ms);
    empty_exit.push_back(e.exit_ms);
    today_exit.push_back(t.exit_ms);
    state.SetIterationTime(t.first_answer_ms / 1000);
  }
  state.counters["empty_ms"] = median(empty);
  state.counters["today_ms"] = median(today);
  state.counters["ratio"] = median(ratio);
  state.counters["empty_exit_ms"] = median(empty_exit);
  state.counters["today_exit_ms"] = median(today_exit);
}
BENCHMARK(BM_TesthostFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();
#endif

}  // namespace

BENCHMARK_MAIN();
