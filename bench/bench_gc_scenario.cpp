// Linking one GC's scenario against the least any linker must do. BM_GcLink:
// BuildScenarios of 64 RunLocalOnCore steps of 16 KiB and a Sync under the gc
// preset's ABI, against zero-filling a vector of the blob's size and copying
// each payload into it. Both run in every iteration, each first every other
// time; the counter "ratio" is the build's wall time over the baseline's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "inference/task/gc_scenario/scenario.h"
#include "zft/writer/presets.h"

namespace {

using namespace gc_scenario;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BM_GcLink(benchmark::State& state) {
  ScenarioBuilder builder(ParseAbiJson(vantorel::zft::writer::kGcAbiText), 1);
  for (uint32_t i = 0; i < 64; ++i) {
    Step step;
    step.type = StepType::RunLocalOnCore;
    step.core = i % 4;
    step.payload.assign(16 * 1024, static_cast<uint8_t>(i));
    builder.gc_steps[0].push_back(std::move(step));
  }
  Step sync;
  sync.type = StepType::Sync;
  builder.gc_steps[0].push_back(sync);
  const size_t blobBytes = builder.BuildScenarios()[0].bytes.size();
  const size_t area = blobBytes - 64 * 16 * 1024;

  double build = 0, baseline = 0;
  bool buildFirst = true;
  for (auto _ : state) {
    const auto runBuild = [&] {
      const int64_t start = nowNs();
      std::vector<ScenarioBlob> blobs = builder.BuildScenarios();
      benchmark::DoNotOptimize(blobs.data());
      build += static_cast<double>(nowNs() - start);
    };
    const auto runBaseline = [&] {
      const int64_t start = nowNs();
      std::vector<uint8_t> blob(blobBytes, 0);
      size_t at = area;
      for (const Step& step : builder.gc_steps[0]) {
        std::memcpy(blob.data() + at, step.payload.data(), step.payload.size());
        at += step.payload.size();
      }
      benchmark::DoNotOptimize(blob.data());
      baseline += static_cast<double>(nowNs() - start);
    };
    if (buildFirst) {
      runBuild();
      runBaseline();
    } else {
      runBaseline();
      runBuild();
    }
    buildFirst = !buildFirst;
  }
  state.counters["ratio"] = baseline > 0 ? build / baseline : 0;
  state.counters["build_us"] = build / 1e3 / static_cast<double>(state.iterations());
  state.counters["baseline_us"] = baseline / 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GcLink)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
