// The text of a finished run at the sizes the service sends: a short reply,
// and both streams at the 1 MiB cap, where truncate keeps 60000 bytes of
// each.  Measures; asserts nothing.
#include <benchmark/benchmark.h>

#include "mcp/sandbox_tools.h"

namespace {

void BM_FormatExecShort(benchmark::State& state) {
  zz::client::ExecResp r;
  r.stdoutText = "hello\n";
  r.durationMs = 12;
  for (auto _ : state) benchmark::DoNotOptimize(zz::mcp::formatExec(r));
}
BENCHMARK(BM_FormatExecShort);

void BM_FormatExecAtOutputCap(benchmark::State& state) {
  zz::client::ExecResp r;
  // Multi-byte text so that the cut has characters to respect.
  std::string line = "žluťoučký kůň úpěl ďábelské ódy\n";
  while (r.stdoutText.size() < (1u << 20)) r.stdoutText += line;
  r.stderrText = r.stdoutText;
  r.truncated = true;
  for (auto _ : state) benchmark::DoNotOptimize(zz::mcp::formatExec(r));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.stdoutText.size() * 2));
}
BENCHMARK(BM_FormatExecAtOutputCap);

}  // namespace

BENCHMARK_MAIN();
