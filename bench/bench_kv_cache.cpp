// KV-cache copies of the "kvcache" model with a 64 MiB first cache, launched
// on a zero-latency emulated card, against the same work without the model's
// layer. The counter "ratio" is the baseline's wall time over the operation's,
// the two alternating in the same run, each going first every other iteration:
//   BM_KvDump, BM_KvLoad: the list forms into and out of kept buffers, against
//     dumpFromNPU / loadToNPU of the same ranges;
//   BM_KvDirRoundTrip: a dump into a directory and a load back, against the
//     raw transfers plus writeBinaryFile and readBinaryFile of the same files.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "accelerator/acc_impl.h"
#include "model/model_impl.h"
#include "platform/emulated/emulated_pcie.h"
#include "vcommon/fs_utils.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;

constexpr uint64_t kMainBytes = uint64_t{64} << 20;

// Reads the steady clock as a double count of nanoseconds; only differences between two readings
// are used, so the clock's starting point does not matter.
double nowNs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One cache's slot 0 on the card: its device address and its length in bytes, used as the range
// both sides of a benchmark copy.
struct Range {
  uint64_t address;
  uint64_t size;
};

// Writes the model file into a temporary directory of its own, plugs an emulated card, creates the
// accelerator and launches the model. The fixture is ready only when the model launched; any
// failed step leaves the model null.
struct Fixture {
  std::filesystem::path dir;
  platform::PluggedCard card;
  std::unique_ptr<AcceleratorImpl> accelerator;
  std::unique_ptr<ModelImpl> model;
  // Slot 0 of each cache, in the model's order.
  std::vector<Range> ranges;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nq_bench_kv_XXXXXX").string();
    // When no temporary directory can be made, the constructor returns with everything unset and
    // ready() is false.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    const std::string path = (dir / "kvcache.zft").string();
    writer::KvCacheOptions options;
    options.mainCacheBytes = kMainBytes;
    const writer::FileImage image = writer::ModelWriter().write(writer::kvCacheModel(0x70000, options));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    card = platform::plug(0);
    card->setRequestLog(false);
    StatusCode status = StatusCode::InternalError;
    accelerator = AcceleratorImpl::create("orvix-rb", 0, status);
    if (accelerator == nullptr) return;
    model = ModelImpl::create(path, ModelConfig(), status);
    // The model is reset when the launch fails, so ready() reports false and the destructor does
    // not dispose a model that never launched.
    if (model == nullptr || model->launch(*accelerator) != StatusCode::OK) {
      model.reset();
      return;
    }
    // Each range takes the first placement of batch 0 together with the record's whole size, one
    // range per cache in the model's order.
    for (const CacheRecord& record : model->mCacheInfos) {
      ranges.push_back({record.batches[0].placements[0].address, record.size});
    }
  }
  ~Fixture() {
    // The model is disposed and released before the accelerator it was launched on, and the
    // directory is removed last; a failed removal is ignored.
    if (model != nullptr) model->dispose();
    model.reset();
    accelerator.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  bool ready() const { return model != nullptr; }
};

// One buffer per range, exactly the range's size and filled with 1, so every copy moves the whole
// range.
std::vector<std::vector<int8_t>> buffersFor(const std::vector<Range>& ranges) {
  std::vector<std::vector<int8_t>> buffers;
  for (const Range& range : ranges) buffers.emplace_back(range.size, 1);
  return buffers;
}

void report(benchmark::State& state, double subject, double baseline) {
  // A ratio above 1 means the operation was faster than the baseline. When the subject's total
  // time is zero, the ratio is 0 rather than a division by zero.
  state.counters["ratio"] = subject > 0 ? baseline / subject : 0;
  // Totals in nanoseconds become milliseconds per iteration: 40e6 ns over 20 iterations gives 40 /
  // 20 = 2 ms.
  state.counters["operation_ms"] = subject / 1e6 / static_cast<double>(state.iterations());
  state.counters["baseline_ms"] = baseline / 1e6 / static_cast<double>(state.iterations());
}

// Times `operation` and `baseline` in every iteration, each first every other time.
template <typename Operation, typename Baseline>
void alternate(benchmark::State& state, Operation operation, Baseline baseline) {
  // Warm: the card's memory gets its pages on the first write, the files their blocks.
  if (!operation() || !baseline()) return state.SkipWithError("a copy failed");
  double subjectNs = 0, baselineNs = 0;
  bool operationFirst = true;
  for (auto _ : state) {
    const double start = nowNs();
    // A failure returns from the whole benchmark, so report() never runs with partial totals.
    if (!(operationFirst ? operation() : baseline())) return state.SkipWithError("a copy failed");
    const double middle = nowNs();
    if (!(operationFirst ? baseline() : operation())) return state.SkipWithError("a copy failed");
    const double end = nowNs();
    // Each measured span is credited to whichever side ran in it: when the operation went first it
    // owns middle - start, and otherwise end - middle.
    subjectNs += operationFirst ? middle - start : end - middle;
    baselineNs += operationFirst ? end - middle : middle - start;
    // Flipping the order each iteration means neither side always runs right after the other has
    // warmed the card or the files.
    operationFirst = !operationFirst;
  }
  report(state, subjectNs, baselineNs);
}

void BM_KvDump(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Fixture f;
  if (!f.ready()) return state.SkipWithError("no emulated card or model");
  // The two sides dump into separate buffer sets, so neither one reads what the other just wrote.
  std::vector<std::vector<int8_t>> kept = buffersFor(f.ranges);
  std::vector<std::vector<int8_t>> raw = buffersFor(f.ranges);
  alternate(
      state, [&] { return f.model->dumpCacheMemory(kept, 0) == StatusCode::OK; },
      [&] {
        for (size_t i = 0; i < f.ranges.size(); ++i) {
          // The baseline reads each range straight from the card at offset 0, the same bytes that
          // dumpCacheMemory gets.
          if (f.accelerator->dumpFromNPU(reinterpret_cast<uint8_t*>(raw[i].data()), f.ranges[i].address, 0,
                                         f.ranges[i].size) != StatusCode::OK) {
            return false;
          }
        }
        return true;
      });
}
BENCHMARK(BM_KvDump)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_KvLoad(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Fixture f;
  if (!f.ready()) return state.SkipWithError("no emulated card or model");
  // Both sides load from the same kept buffers, so each one moves identical data.
  const std::vector<std::vector<int8_t>> kept = buffersFor(f.ranges);
  alternate(
      state, [&] { return f.model->loadCacheMemory(kept, 0) == StatusCode::OK; },
      [&] {
        for (size_t i = 0; i < f.ranges.size(); ++i) {
          if (f.accelerator->loadToNPU(reinterpret_cast<const uint8_t*>(kept[i].data()), f.ranges[i].address, 0,
                                       f.ranges[i].size) != StatusCode::OK) {
            return false;
          }
        }
        return true;
      });
}
BENCHMARK(BM_KvLoad)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_KvDirRoundTrip(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Fixture f;
  if (!f.ready()) return state.SkipWithError("no emulated card or model");
  const std::string caches = (f.dir / "caches").string();
  const std::filesystem::path rawDir = f.dir / "raw";
  // The baseline's files go into a directory of their own, apart from the directory the model
  // dumps into.
  std::filesystem::create_directory(rawDir);
  std::vector<std::vector<int8_t>> raw = buffersFor(f.ranges);
  // A single read buffer is reused for every file; readBinaryFile fills it before each load back
  // to the card.
  std::vector<uint8_t> read;
  alternate(
      state,
      [&] {
        // Because of the short-circuit, the load does not run when the dump failed, and the
        // failure ends the benchmark.
        return f.model->dumpCacheMemory(caches, 0) == StatusCode::OK &&
               f.model->loadCacheMemory(caches, 0) == StatusCode::OK;
      },
      [&] {
        for (size_t i = 0; i < f.ranges.size(); ++i) {
          const std::string file = (rawDir / ("cache_" + std::to_string(i) + ".bin")).string();
          const Range& range = f.ranges[i];
          if (f.accelerator->dumpFromNPU(reinterpret_cast<uint8_t*>(raw[i].data()), range.address, 0, range.size) !=
                  StatusCode::OK ||
              !vcommon::writeBinaryFile(file, raw[i].data(), raw[i].size()) || !vcommon::readBinaryFile(file, read) ||
              f.accelerator->loadToNPU(read.data(), range.address, 0, range.size) != StatusCode::OK) {
            return false;
          }
        }
        return true;
      });
}
// Each iteration runs both sides, and each side both dumps and loads, so this benchmark runs fewer
// iterations than the one-way copies.
BENCHMARK(BM_KvDirRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
