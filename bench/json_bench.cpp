// JSON writer and reader speed: string escaping, float formatting, compact and canonical output,
// and the pull reader skipping a large document.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "json_text/json_write.hpp"

namespace {

// Mostly plain text with an occasional quote, newline or control character.
std::string text_to_escape(std::size_t bytes) {
  std::mt19937 rng(1);
  std::string s;
  s.reserve(bytes);
  while (s.size() < bytes) {
    const unsigned r = rng() % 100;
    if (r == 0)
      s += '"';
    else if (r == 1)
      s += '\n';
    else if (r == 2)
      s += '\x01';
    else
      s += static_cast<char>('a' + r % 26);
  }
  return s;
}

void BM_EscapeInner(benchmark::State& state) {
  const std::string s = text_to_escape(1 << 20);
  std::string out;
  for (auto _ : state) {
    out.clear();
    mirq::json::escape_inner(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_EscapeInner);

void BM_WriteDouble(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  std::vector<double> values(1024);
  for (double& v : values) v = dist(rng);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double v : values) mirq::json::write_double(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteDouble);

boost::json::value sample_document(int members) {
  boost::json::object root;
  for (int i = 0; i < members; ++i) {
    boost::json::object entry;
    entry["value"] = "secret-value-" + std::to_string(i);
    entry["kind"] = "API_KEY";
    entry["createdAt"] = 1765800000 + i;
    entry["score"] = i * 0.25;
    entry["tags"] = boost::json::array{"a", "b", i % 2 == 0};
    root["API_KEY_" + std::to_string(members - i)] = std::move(entry);
  }
  return root;
}

void BM_WriteCompact(benchmark::State& state) {
  const boost::json::value doc = sample_document(10000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    mirq::json::write_compact(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCompact);

void BM_WriteCanonical(benchmark::State& state) {
  const boost::json::value doc = sample_document(10000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    mirq::json::write_canonical(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCanonical);

void BM_ReaderSkip(benchmark::State& state) {
  const std::string text = mirq::json::to_pretty(sample_document(10000));
  for (auto _ : state) {
    mirq::json::Reader r(text);
    benchmark::DoNotOptimize(r.skip_value() && r.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReaderSkip);

void BM_ReaderKeysAndStrings(benchmark::State& state) {
  const std::string text = mirq::json::to_compact(sample_document(10000));
  for (auto _ : state) {
    mirq::json::Reader r(text);
    std::string key;
    std::size_t strings = 0;
    r.begin_object();
    while (r.next_key(key)) {
      r.begin_object();
      std::string inner;
      while (r.next_key(inner)) {
        if (r.peek() == mirq::json::Kind::String) {
          strings += r.read_string().has_value();
        } else {
          r.skip_value();
        }
      }
    }
    benchmark::DoNotOptimize(strings);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReaderKeysAndStrings);

}  // namespace

BENCHMARK_MAIN();
