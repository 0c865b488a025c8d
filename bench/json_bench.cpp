// JSON layer throughput on a 1 MiB service reply: parse, parse and write,
// re-indent, compact and validate, string escaping, with the library's own
// parse of the same text as the floor.  Measures; asserts nothing.
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <string>

#include "json/json.h"
#include "json/raw.h"

namespace {

// A reply shaped like a job listing: records with texts, numbers, a small
// map and a list, about 1 MiB in all.
const std::string& reply() {
  // Built once on first use by the static lambda, so every benchmark below reads the same text and
  // none of them pays for building it.
  static const std::string text = [] {
    std::string s = "{\"jobs\":[";
    // The size is checked before each record, so the loop stops only after the text reaches 1 MiB;
    // the result ends up slightly larger, by part of one record plus the closing "]}\n".
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i) s += ',';
      s += "{\"id\":\"job_" + std::to_string(100000 + i) + "\",\"status\":\"succeeded\",";
      // Escaped quotes, multi-byte UTF-8 and angle brackets in one value give the escaping paths
      // work in every record.
      s += "\"cmd\":\"python3 -c 'print(\\\"caf\xC3\xA9 \xE2\x86\x92 <done>\\\")' && echo ok\",";
      // Numbers of varying length: i = 5 gives price 0.005, i = 42 gives 0.0042, and cpu_s for i =
      // 3 prints as 3.750000.
      s += "\"exit_code\":0,\"price_usd\":0.00" + std::to_string(i % 97) + ",\"cpu_s\":" +
           std::to_string(i * 1.25) + ",";
      s += "\"env\":{\"SEED\":\"" + std::to_string(i) + "\",\"MODE\":\"fast\"},";
      s += "\"tags\":[\"batch\",\"nightly\",\"r" + std::to_string(i % 7) + "\"],";
      s += "\"created_at\":\"2026-01-02T03:04:05.678+01:00\",\"result\":null,\"ok\":true}";
    }
    s += "]}\n";
    return s;
  }();
  return text;
}

void BM_LibraryParse(benchmark::State& state) {
  const std::string& in = reply();
  for (auto _ : state) {
    boost::json::error_code ec;
    // The error_code overload reports a parse failure through ec rather than by throwing.
    auto v = boost::json::parse(in, ec);
    benchmark::DoNotOptimize(v);
  }
  // Each benchmark counts input bytes, so its MiB/s figure can be compared directly with this
  // library floor.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Parse(benchmark::State& state) {
  const std::string& in = reply();
  for (auto _ : state) {
    auto v = zz::json::parse(in);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_ParseAndWrite(benchmark::State& state) {
  const std::string& in = reply();
  for (auto _ : state) {
    auto v = zz::json::parse(in);
    // Dereferences the parse result without checking it, relying on reply() producing valid JSON.
    std::string out = zz::json::write(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Indent(benchmark::State& state) {
  const std::string& in = reply();
  for (auto _ : state) {
    auto out = zz::json::indent(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Compact(benchmark::State& state) {
  const std::string& in = reply();
  for (auto _ : state) {
    std::string out = zz::json::compact(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Valid(benchmark::State& state) {
  const std::string& in = reply();
  // Only validation runs here; no value tree is built.
  for (auto _ : state) benchmark::DoNotOptimize(zz::json::valid(in));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_QuoteString(benchmark::State& state) {
  const std::string& in = reply();  // plenty of quotes, "<", ">" and non-ASCII
  for (auto _ : state) {
    // The whole reply is quoted as one JSON string, so every quote and backslash in it is escaped.
    std::string out = zz::json::quoteString(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

}  // namespace

// Milliseconds suit per-iteration times on a 1 MiB input.
BENCHMARK(BM_LibraryParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Indent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Valid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteString)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
