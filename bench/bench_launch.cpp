// Launch plus dispose of a model whose 64 MiB type-8 section goes to a
// zero-latency emulated card, against reading the same bytes from the file
// in 1 MiB pieces into a 64 MiB buffer. The counter "ratio" is launch's wall
// time over the baseline's, the two alternating in the same run; the card
// does its work on threads of its own, so CPU time of the calling thread
// would leave part of it out.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "accelerator/acc_impl.h"
#include "device/device_kinds.h"
#include "model/model_impl.h"
#include "platform/emulated/emulated_pcie.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;

constexpr uint64_t kSectionSize = uint64_t{64} << 20;
constexpr uint64_t kPiece = uint64_t{1} << 20;
constexpr uint64_t kSectionAddress = 0x800002000;

double nowNs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct Fixture {
  std::filesystem::path dir;
  std::string path;
  uint64_t payloadOffset = 0;
  platform::PluggedCard card;
  std::unique_ptr<AcceleratorImpl> accelerator;
  std::unique_ptr<ModelImpl> model;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nq_bench_launch_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    path = (dir / "model.zft").string();
    writer::ModelSpec spec = writer::minimalModel(0x60000, 3);
    writer::SectionBinarySpec section;
    section.record.type = 8;
    section.record.flags_high = 0;
    section.record.placements = spec.bundles[0].section_binaries[0].record.placements;
    section.record.placements[0].address = kSectionAddress;
    section.payload.resize(kSectionSize);
    for (uint64_t i = 0; i < kSectionSize; ++i) section.payload[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    section.record.size = kSectionSize;
    spec.bundles[0].section_binaries.push_back(std::move(section));
    const writer::FileImage image = writer::ModelWriter().write(spec);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));

    card = platform::plug(0);
    StatusCode status = StatusCode::InternalError;
    accelerator = AcceleratorImpl::create("orvix-rb", 0, status);
    model = ModelImpl::create(path, ModelConfig(), status);
    if (model != nullptr) {
      for (const zft::SectionBinary& s : model->mZFT.getBundles()[0].getSectionBinaryList()) {
        if (s.type == 8) payloadOffset = s.offset;
      }
    }
  }
  ~Fixture() {
    model.reset();
    accelerator.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void BM_LaunchDispose(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Fixture f;
  if (f.accelerator == nullptr || f.model == nullptr) {
    state.SkipWithError("no emulated card or model");
    return;
  }
  std::vector<uint8_t> destination(kSectionSize);
  std::vector<uint8_t> piece(kPiece);
  const auto readFile = [&] {
    std::ifstream file(f.path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(f.payloadOffset));
    for (uint64_t i = 0; i < kSectionSize; i += kPiece) {
      file.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(kPiece));
      std::memcpy(destination.data() + i, piece.data(), kPiece);
    }
    benchmark::DoNotOptimize(destination.data());
  };
  // Warm both: the file in the page cache, the card's memory touched once.
  readFile();
  f.model->launch(*f.accelerator);
  f.model->dispose();

  // Subject and baseline alternate, so that both see the same load of the machine.
  double subject = 0;
  double baseline = 0;
  for (auto _ : state) {
    const double start = nowNs();
    if (f.model->launch(*f.accelerator) != StatusCode::OK || f.model->dispose() != StatusCode::OK) {
      state.SkipWithError("launch failed");
      return;
    }
    const double middle = nowNs();
    readFile();
    subject += middle - start;
    baseline += nowNs() - middle;
  }
  state.counters["ratio"] = subject / baseline;
  state.counters["launch_ms"] = subject / 1e6 / static_cast<double>(state.iterations());
  state.counters["baseline_ms"] = baseline / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LaunchDispose)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
