// The job request builder on the two loads it meets: a batch of 1000 jobs
// (run_batch builds each with jobReqOf and writes it into one body) and one
// wasm job carrying an 8 MB module inline.  Measures; asserts nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.h"
#include "mcp/args.h"
#include "mcp/job_request.h"

namespace {

zz::json::Object parseObject(const std::string& text) {
  auto v = zz::json::parse(text);
  if (!v.ok() || !v->is_object()) return {};
  return v->as_object();
}

// A typical batch job: a command, a few settings, one input from an earlier
// job of the batch.
std::string batchJob(int k) {
  return R"({"command":"python run.py --shard )" + std::to_string(k) +
         R"(","template":"py","timeout_s":600,"artifacts":["output/"],"env":{"SHARD":)" + std::to_string(k) +
         R"(,"MODE":"full"},"allow":["pypi.org","files.pythonhosted.org"],"max_attempts":2,)"
         R"("inputs":[{"from_index":0,"name":"output/data.csv","as":"data.csv"}],"depends_on":[0]})";
}

void BatchOf1000(benchmark::State& state) {
  std::vector<zz::mcp::Args> jobs;
  for (int k = 0; k < 1000; ++k) jobs.emplace_back(parseObject(batchJob(k)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    zz::json::Writer w;
    w.beginArray();
    for (const auto& job : jobs) {
      auto req = zz::mcp::jobReqOf(job, false);
      zz::mcp::writeJobRequest(w, *req);
    }
    w.endArray();
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BatchOf1000)->Unit(benchmark::kMillisecond);

void WasmModule8MB(benchmark::State& state) {
  std::string module((8u << 20) / 4 * 4, 'A');
  zz::mcp::Args args(parseObject(R"({"wasm":{"module_b64":")" + module + R"(","memory_mb":64}})"));
  for (auto _ : state) {
    auto req = zz::mcp::jobReqOf(args, true);
    std::string body = zz::mcp::encodeJobRequest(*req);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(module.size()));
}
BENCHMARK(WasmModule8MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
