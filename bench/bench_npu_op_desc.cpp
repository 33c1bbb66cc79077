// Costs of the NPU op description's hot paths, each against the plainest work
// of the same size. The counter "ratio" is the subject's CPU time per call over
// the baseline's, measured in the same run for the same number of calls.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "convert/reposition.h"
#include "cpu_ratio.h"
#include "hwprof/hardware_description.h"
#include "model/activation_manager.h"
#include "model/npu_op_desc.h"
#include "zft_records.h"

namespace {

using namespace vantorel;
using bench_support::core0Placement;
using bench_support::measure;

template <typename Record>
Record tensor(uint32_t h, uint32_t w, uint32_t c, uint32_t npuChannel, uint64_t address) {
  Record r;
  r.placements = {core0Placement(address)};
  r.original_height = r.reshaped_height = r.height = h;
  r.original_width = r.reshaped_width = r.width = w;
  r.original_channel = r.reshaped_channel = c;
  r.channel = npuChannel;
  r.scales = {1.0f};
  r.data_type = 0;
  r.npu_data_type = 2;
  r.io_type = 0;
  r.name = "t";
  return r;
}

// A language-model bundle: a sequence record over the input's height, a batch
// record, and 8 RMEM entries of the request-value kinds.
zft::Bundle languageBundle() {
  zft::Bundle bundle;
  zft::CoreConfig core;
  core.core_id = CoreId{Cluster::Cluster0, Core::Core0};
  core.core_mode = 0;
  bundle.setCores({core});
  zft::Input input = tensor<zft::Input>(1, 64, 64, 64, 0x800000000);
  input.sequence_index_height = 0;
  input.sequence_limit = 64;
  zft::Output output = tensor<zft::Output>(1, 64, 64, 64, 0x800100000);
  output.sequence_index_height = 0;
  bundle.setInputs({input});
  bundle.setOutputs({output});
  zft::SequenceLength sequence;
  sequence.type = 0;
  sequence.max_sequence_length = 64;
  sequence.max_cache_size = 4096;
  sequence.max_batch_size = 8;
  sequence.cached = 1;
  zft::SequenceLengthAxis axis;
  axis.axis = 0;
  axis.factor = 1.0f;
  sequence.inputs[0] = {axis};
  sequence.outputs[0] = {axis};
  sequence.sequence_rmem_indexes = {0, 1};
  sequence.cache_rmem_indexes = {2, 3};
  zft::SequenceLength batch;
  batch.type = 3;
  bundle.setSequenceLengths({sequence, batch});
  std::vector<zft::RmemId> rmemIds;
  for (const uint8_t type : {1, 1, 2, 11, 15, 18, 20, 21}) {
    zft::RmemId id;
    id.type = type;
    id.id = static_cast<uint32_t>(rmemIds.size());
    rmemIds.push_back(id);
  }
  bundle.setRmemIds(rmemIds);
  return bundle;
}

void BM_AcquireInferInfo(benchmark::State& state) {
  const hwprof::HardwareDescription hardware("orvix-rb");
  const zft::Bundle bundle = languageBundle();
  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc desc(bundle, hardware, status);
  if (status != StatusCode::OK) {
    state.SkipWithError("the bundle was refused");
    return;
  }
  const std::vector<std::vector<int64_t>> shapes = {{4, 16, 64, 64}};
  const std::vector<BatchParam> batches = {{4, 10, 0}, {4, 20, 1}, {4, 30, 2}, {4, 40, 3}};
  measure(
      state,
      [&] {
        StatusCode s = StatusCode::InternalError;
        InferInfo info = desc.acquireInferInfo(shapes, false, batches, s);
        benchmark::DoNotOptimize(info);
        benchmark::DoNotOptimize(s);
      },
      [&] {
        InferInfo info;
        info.inputSeqlens.assign(1, {16, 1, 1});
        info.outputSeqlens.assign(1, {16, 1, 1});
        info.rmemValues.assign(batches.size(), std::vector<int32_t>(8, 0));
        benchmark::DoNotOptimize(info);
      });
}
BENCHMARK(BM_AcquireInferInfo);

void BM_SlotCycle(benchmark::State& state) {
  ActivationManager manager;
  std::mutex mutex;
  std::condition_variable condition;
  measure(
      state,
      [&] {
        const int32_t slot = manager.acquire();
        benchmark::DoNotOptimize(slot);
        manager.release(slot);
      },
      [&] {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
        condition.notify_one();
      });
}
BENCHMARK(BM_SlotCycle);

void BM_IndexTables(benchmark::State& state) {
  BufferInfo info;
  info.original_height = info.reshaped_height = info.height = 224;
  info.original_width = info.reshaped_width = info.width = 224;
  info.original_channel = info.reshaped_channel = info.channel = 64;
  const size_t count = size_t{224} * 224 * 64;
  std::vector<int32_t> a(count), b(count), c(count);
  // The tables are rebuilt into the same vectors, as the baseline refills its
  // own: both then write memory that is already mapped.
  std::vector<int32_t> hwc, chw;
  measure(
      state,
      [&] {
        buildHWCIndexTable(info, 64, MemoryFormat::HWC, false, hwc);
        buildHWCIndexTable(info, 64, MemoryFormat::CHW, false, chw);
        const RunTable runs = buildHWCIndexTables(hwc, false);
        benchmark::DoNotOptimize(chw.data());
        benchmark::DoNotOptimize(runs.runLengths.data());
      },
      [&] {
        std::iota(a.begin(), a.end(), 0);
        std::iota(b.begin(), b.end(), 0);
        std::iota(c.begin(), c.end(), 0);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_IndexTables)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Slots are lent to the threads of a scheduler, so every process that uses
  // them has started threads. A process that never did takes glibc's
  // single-thread shortcut (mutexes without atomic instructions), which would
  // make the mutex baseline unlike any real one.
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
