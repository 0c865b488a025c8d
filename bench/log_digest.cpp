// The local service's log digest on large job logs: a summary, the error
// lines and the recognised test results of a 16 MiB log, as the log view
// computes them on every call.  Measures and prints; asserts nothing.
//
//   build/bench/bench_log_digest
#include <benchmark/benchmark.h>

#include <string>

#include "logdigest.h"

namespace {

std::string makeLog(std::size_t bytes) {
  std::string log;
  log.reserve(bytes + 128);
  for (std::size_t i = 0; log.size() < bytes; ++i) {
    if (i % 5000 == 4999) {
      log += "Traceback (most recent call last):\nValueError: bad input on line " + std::to_string(i) + "\n";
    } else if (i % 20000 == 19999) {
      log += "============ 3 passed, 1 failed in 0.12s ============\n";
    } else {
      log += "processing item " + std::to_string(i) + " of the input, nothing unusual here\n";
    }
  }
  return log;
}

void digest(benchmark::State& state, const char* mode) {
  std::string log = makeLog(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = zz::local::digestLog(log, mode, 6000);
    benchmark::DoNotOptimize(d.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_DigestSummary(benchmark::State& s) { digest(s, "summary"); }
void BM_DigestErrors(benchmark::State& s) { digest(s, "errors"); }
void BM_DigestTail(benchmark::State& s) { digest(s, "tail"); }

BENCHMARK(BM_DigestSummary)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestErrors)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestTail)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
