// Multi-pattern search speed over 4 MiB of mixed text with 1,000 patterns, in each mode.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/multisearch.hpp"

namespace {

using mirq::multisearch::MatchKind;
using mirq::multisearch::Options;
using mirq::multisearch::Searcher;

constexpr std::size_t kTextBytes = std::size_t{4} << 20;

std::string token(std::mt19937& rng, std::size_t len) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+/";
  std::string s;
  for (std::size_t i = 0; i < len; ++i) s += kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
  return s;
}

// Source code, logs, prose and JSON, with a sprinkling of the given patterns.
std::string mixed_text(const std::vector<std::string>& sprinkle) {
  static const char* const kChunks[] = {
      "for (int i = 0; i < count; ++i) { total += values[i]; }\n",
      "2026-12-15T10:22:31Z INFO request handled in 12ms path=/api/v1/items status=200\n",
      "The quick brown fox jumps over the lazy dog, and then keeps on running home.\n",
      "{\"name\":\"widget\",\"id\":4711,\"tags\":[\"blue\",\"small\"],\"price\":3.5}\n",
      "    if err != nil {\n        return fmt.Errorf(\"open config: %w\", err)\n    }\n",
      "Déjà vu: naïve café owners said “hello” — 東京 and Москва.\n",
      "export PATH=/usr/local/bin:$PATH; password=hunter2 token: abc\n",
  };
  std::mt19937 rng(42);
  std::string text;
  text.reserve(kTextBytes + 256);
  while (text.size() < kTextBytes) {
    if (rng() % 16 == 0) {
      text += sprinkle[rng() % sprinkle.size()];
      text += ' ';
    } else {
      text += kChunks[rng() % std::size(kChunks)];
    }
  }
  text.resize(kTextBytes);
  return text;
}

// Stored values: tokens of 8 to 64 bytes, as the vault holds them.
std::vector<std::string> value_patterns() {
  std::mt19937 rng(7);
  std::vector<std::string> pats;
  for (int i = 0; i < 1000; ++i) pats.push_back(token(rng, 8 + rng() % 57));
  return pats;
}

// Keyword-like patterns: short lower-case words and fragments, many of them common in text.
std::vector<std::string> keyword_patterns() {
  static const char* const kCommon[] = {"secret",  "token",  "key",   "pass", "auth",
                                        "://",     "bearer", "the",   "err",  "id",
                                        "api-key", "curl",   "mysql", "-us"};
  std::mt19937 rng(9);
  std::vector<std::string> pats(std::begin(kCommon), std::end(kCommon));
  static const char kLower[] = "abcdefghijklmnopqrstuvwxyz_-";
  while (pats.size() < 1000) {
    std::string w;
    const std::size_t len = 3 + rng() % 10;
    for (std::size_t i = 0; i < len; ++i) w += kLower[rng() % (sizeof(kLower) - 1)];
    pats.push_back(w);
  }
  return pats;
}

void run(benchmark::State& state, const std::vector<std::string>& pats, Options opt) {
  const std::string text = mixed_text(pats);
  const auto searcher = Searcher::build(pats, opt);
  if (!searcher) {
    state.SkipWithError("build failed");
    return;
  }
  std::size_t matches = 0;
  for (auto _ : state) {
    auto found = searcher->find_all(text);
    matches = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LeftmostLongestExact(benchmark::State& state) {
  run(state, value_patterns(), Options{MatchKind::LeftmostLongest, false});
}
void BM_LeftmostLongestCaseInsensitive(benchmark::State& state) {
  run(state, keyword_patterns(), Options{MatchKind::LeftmostLongest, true});
}
void BM_OverlappingCaseInsensitive(benchmark::State& state) {
  run(state, keyword_patterns(), Options{MatchKind::Overlapping, true});
}
void BM_OverlappingExact(benchmark::State& state) {
  run(state, value_patterns(), Options{MatchKind::Overlapping, false});
}

// Hostile for leftmost-longest: each "b" is a short match and also opens a long pattern that
// follows the text for 100 KB before it fails, so a search that re-reads after each match reads
// every byte a thousand times.
void BM_LeftmostLongestHostile(benchmark::State& state) {
  const std::string period = "b" + std::string(99, 'a');
  std::string long_pattern;
  for (int i = 0; i < 1000; ++i) long_pattern += period;
  const std::vector<std::string> pats = {"b", long_pattern + "c"};
  std::string text;
  while (text.size() < kTextBytes) text += period;
  const auto searcher = Searcher::build(pats, Options{MatchKind::LeftmostLongest, false});
  std::size_t matches = 0;
  for (auto _ : state) {
    auto found = searcher->find_all(text);
    matches = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The vault rebuilds its matcher after every new value, so building must stay cheap too.
void BM_BuildLeftmost1000(benchmark::State& state) {
  const auto pats = value_patterns();
  for (auto _ : state) {
    auto s = Searcher::build(pats, Options{MatchKind::LeftmostLongest, false});
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_LeftmostLongestExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeftmostLongestCaseInsensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlappingCaseInsensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlappingExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeftmostLongestHostile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildLeftmost1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
