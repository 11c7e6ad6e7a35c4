// Scan speed of the default detector over a mixed corpus and over hostile inputs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/detect.hpp"
#include "core/policy.hpp"

namespace {

using mirq::detect::Detector;

const Detector& default_detector() {
  static const Detector d = mirq::detect::build_detector(mirq::default_detector_config());
  return d;
}

std::string token(std::mt19937& rng, std::size_t n) {
  static constexpr std::string_view kAlnum =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kAlnum[rng() % kAlnum.size()];
  return s;
}

// Source code, logs, prose and JSON, with a secret or a personal value every few blocks.
std::string mixed_corpus(std::size_t min_bytes) {
  std::mt19937 rng(7);
  const std::string_view code =
      "fn parse_config(path: &Path) -> Result<Config, Error> {\n"
      "    let text = std::fs::read_to_string(path)?;\n"
      "    let token = config.api_token.clone(); // read from the environment\n"
      "    for (key, value) in map.iter() { println!(\"{key}={value}\"); }\n"
      "    let password_hash = hash(&input, salt);\n"
      "}\n";
  const std::string_view log =
      "2026-12-15T10:42:17.123Z INFO  server: request id=7f3a method=GET path=/api/v1/items "
      "status=200 bytes=5123 duration_ms=12\n"
      "2026-12-15T10:42:17.456Z WARN  auth: session expired for user_id=1042, retrying\n";
  const std::string_view prose =
      "The committee met on Tuesday to discuss the migration plan. Everyone agreed that the "
      "old build scripts should go, but nobody wanted to own the new pipeline. We will call "
      "again next week, after the release, to settle who takes which part of the work.\n";
  const std::string_view json =
      "{\"name\":\"widget\",\"version\":\"1.4.2\",\"tags\":[\"alpha\",\"beta\"],"
      "\"limits\":{\"max\":100,\"min\":1},\"enabled\":true,\"owner\":\"platform-team\"}\n";
  std::string out;
  std::size_t block = 0;
  while (out.size() < min_bytes) {
    out += code;
    out += log;
    out += prose;
    out += json;
    switch (block++ % 8) {
      case 0: out += "export GITHUB_TOKEN=ghp_" + token(rng, 36) + "\n"; break;
      case 1: out += "contact: jane.doe" + std::to_string(block) + "@example-mail.io\n"; break;
      case 2: out += "DB_PASSWORD=" + token(rng, 14) + "\n"; break;
      case 3: out += "card 4111 1111 1111 1111 on file\n"; break;
      case 4: out += "postgres://app:" + token(rng, 12) + "@db.internal:5432/app\n"; break;
      case 5: out += "phone: (555) 123-4567\n"; break;
      default: break;
    }
  }
  return out;
}

void run(benchmark::State& state, const std::string& text, const Detector& d = default_detector()) {
  // Steady state: a detector serves many scans, so the engine's caches are warm.
  std::size_t findings = mirq::detect::scan_text(d, text).size();
  for (auto _ : state) {
    auto fs = mirq::detect::scan_text(d, text);
    findings = fs.size();
    benchmark::DoNotOptimize(fs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["findings"] = static_cast<double>(findings);
}

void BM_MixedCorpus(benchmark::State& state) {
  static const std::string text = mixed_corpus(4u << 20);
  run(state, text);
}
BENCHMARK(BM_MixedCorpus)->Unit(benchmark::kMillisecond);

// The personal-data stage alone over the same corpus: secrets off, so its share is not lost in
// the rest of the scan.
void BM_MixedCorpusPersonalDataOnly(benchmark::State& state) {
  static const std::string text = mixed_corpus(4u << 20);
  static const Detector d = [] {
    mirq::DetectorConfig config = mirq::default_detector_config();
    config.secrets = false;
    return mirq::detect::build_detector(config);
  }();
  run(state, text, d);
}
BENCHMARK(BM_MixedCorpusPersonalDataOnly)->Unit(benchmark::kMillisecond);

// What the hook pays per event: patterns compile only when a text first needs them.
void BM_BuildDetector(benchmark::State& state) {
  const mirq::DetectorConfig config = mirq::default_detector_config();
  for (auto _ : state) {
    Detector d = mirq::detect::build_detector(config);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_BuildDetector)->Unit(benchmark::kMicrosecond);

// A fresh detector per iteration, as the hook builds one for each event.
void build_and_scan(benchmark::State& state, const std::string& prompt) {
  const mirq::DetectorConfig config = mirq::default_detector_config();
  std::size_t findings = 0;
  for (auto _ : state) {
    Detector d = mirq::detect::build_detector(config);
    auto fs = mirq::detect::scan_text(d, prompt);
    findings = fs.size();
    benchmark::DoNotOptimize(fs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
  state.counters["findings"] = static_cast<double>(findings);
}

// A fresh detector scanning one 10 KiB prompt, as the hook does for each event.
void BM_BuildAndScanPrompt10KiB(benchmark::State& state) {
  static const std::string prompt = mixed_corpus(10u << 10).substr(0, 10u << 10);
  build_and_scan(state, prompt);
}
BENCHMARK(BM_BuildAndScanPrompt10KiB)->Unit(benchmark::kMillisecond);

// The same without URLs: the large connection-string and URL patterns are never compiled.
void BM_BuildAndScanPromptWithoutUrls10KiB(benchmark::State& state) {
  static const std::string prompt = [] {
    const std::string corpus = mixed_corpus(32u << 10);
    std::string out;
    for (std::size_t p = 0; p < corpus.size() && out.size() < (10u << 10);) {
      std::size_t e = corpus.find('\n', p);
      e = e == std::string::npos ? corpus.size() : e + 1;
      const std::string_view line(corpus.data() + p, e - p);
      if (line.find("://") == std::string_view::npos) out += line;
      p = e;
    }
    return out.substr(0, 10u << 10);
  }();
  build_and_scan(state, prompt);
}
BENCHMARK(BM_BuildAndScanPromptWithoutUrls10KiB)->Unit(benchmark::kMillisecond);

void BM_LargeText64MiB(benchmark::State& state) {
  static const std::string text = mixed_corpus(64u << 20);
  run(state, text);
}
BENCHMARK(BM_LargeText64MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_InvalidUtf8(benchmark::State& state) {
  static const std::string text = [] {
    std::mt19937 rng(3);
    std::string s;
    while (s.size() < (1u << 20)) s += static_cast<char>(0x80 | (rng() & 0x7F));
    return s;
  }();
  run(state, text);
}
BENCHMARK(BM_InvalidUtf8)->Unit(benchmark::kMillisecond);

void BM_NulBytes(benchmark::State& state) {
  static const std::string text = [] {
    std::string s;
    while (s.size() < (1u << 20)) s += std::string("pass\0word=\0token:\0", 18);
    return s;
  }();
  run(state, text);
}
BENCHMARK(BM_NulBytes)->Unit(benchmark::kMillisecond);

void BM_MillionDigits(benchmark::State& state) {
  static const std::string text(1000000, '7');
  run(state, text);
}
BENCHMARK(BM_MillionDigits)->Unit(benchmark::kMillisecond);

// Digit groups cut by every separator the card, phone and IBAN patterns allow, with capitals
// before some of them: each byte is a candidate for several entries at once.
void BM_DigitGroups(benchmark::State& state) {
  static const std::string text = [] {
    std::mt19937 rng(17);
    static constexpr std::string_view kPieces[] = {"4111", "1234", "5", "880", "01712", " ",  "-",
                                                   ".",    "+",    "(", ")",   "GB82",  "DE", "  "};
    std::string s;
    while (s.size() < (1u << 20)) s += kPieces[rng() % std::size(kPieces)];
    return s;
  }();
  run(state, text);
}
BENCHMARK(BM_DigitGroups)->Unit(benchmark::kMillisecond);

void BM_MegabyteBase64(benchmark::State& state) {
  static const std::string text = [] {
    std::string s;
    while (s.size() < (1u << 20))
      s += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return s;
  }();
  run(state, text);
}
BENCHMARK(BM_MegabyteBase64)->Unit(benchmark::kMillisecond);

// URLs with credentials, one after another: users and passwords at the URL rules' limits, hosts
// running on into the next URL, and near misses that fail only at the last byte.
void BM_UrlCredentialRuns(benchmark::State& state) {
  static const std::string text = [] {
    auto cycle = [](std::string_view unit, std::size_t n) {
      std::string r;
      while (r.size() < n) r += unit;
      return r.substr(0, n);
    };
    const std::string user = cycle("app.user-", 128);
    const std::string password = cycle("Zx81Qw77Lm0Pq9Rt", 256);
    const std::string pieces[] = {
        "postgres://" + user + ":" + password + "@db.internal/app",
        "https://" + user + ":" + password + "@",          // no host
        "jdbc:mysql://" + user + "u:" + password + "@db",  // a user one too long
        "mongodb+srv://:" + password + "p@x",              // a password one too long
        "ftp://" + user + ":pw@host.example ",
    };
    std::string s;
    for (std::size_t i = 0; s.size() < (1u << 20); ++i) s += pieces[i % std::size(pieces)];
    return s;
  }();
  run(state, text);
}
BENCHMARK(BM_UrlCredentialRuns)->Unit(benchmark::kMillisecond);

void BM_ThousandPemBegins(benchmark::State& state) {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i)
      s += "-----BEGIN RSA PRIVATE KEY-----\nMIIEow" + std::string(20, 'A') + "\n";
    return s;
  }();
  run(state, text);
}
BENCHMARK(BM_ThousandPemBegins)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
