// Loading a 64 MiB model file, mostly one payload, against plainly reading the
// same file in 2 MiB pieces; ratio_to_read = load time / read time. Formats
// 0x40000 and 0x70000.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"
#include "zft/zft.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds one generated model file in a private temporary directory for as long as the object lives.
class ModelFile {
 public:
  explicit ModelFile(uint32_t version) {
    // mkdtemp overwrites the trailing XXXXXX in place, so after the call pattern names the new
    // directory; the benchmarks cannot run without the file, so failure aborts.
    std::string pattern = (std::filesystem::temp_directory_path() / "zft_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    directory_ = pattern;
    path_ = (directory_ / "model.zft").string();
    namespace writer = vantorel::zft::writer;
    writer::ModelSpec model = writer::allFieldsModel(version);
    writer::SectionBinarySpec big;
    big.record.type = 16;
    // 64u << 20 is 67108864 bytes, so this one payload makes up most of the file.
    big.payload = writer::fixturePayload("FIXTURE b0 big", 64u << 20);
    big.record.size = big.payload.size();
    model.bundles[0].section_binaries.push_back(std::move(big));
    const std::vector<uint8_t> bytes = writer::ModelWriter().write(model).bytes;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~ModelFile() {
    std::error_code error;
    // The error_code overload reports failure instead of throwing, which a destructor must not do.
    std::filesystem::remove_all(directory_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path directory_;
  std::string path_;
};

// Both statics are built on the first call whatever the version asked for, and removed at exit;
// any version other than 0x70000 gets the 0x40000 file.
const ModelFile& modelFile(uint32_t version) {
  static const ModelFile v4(0x40000);
  static const ModelFile v7(0x70000);
  return version == 0x70000 ? v7 : v4;
}

double readInPieces(const std::string& path) {
  const auto start = Clock::now();
  // 2u << 20 is 2 MiB; fread returning 0 ends the loop at end of file or on error.
  std::vector<uint8_t> buffer(2u << 20);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  size_t total = 0;
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) total += n;
  std::fclose(file);
  // Keeps the compiler from dropping the reads whose byte count is otherwise unused.
  benchmark::DoNotOptimize(total);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration times one load, including the ZFT's destruction at the closing brace, then one
// plain read; both sums run over every iteration.
void loadBench(benchmark::State& state, uint32_t version, bool in_place) {
  const std::string& path = modelFile(version).path();
  double load_seconds = 0;
  double read_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      vantorel::zft::ZFT zft;
      if (!zft.load(path, in_place)) state.SkipWithError("load failed");
    }
    load_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    read_seconds += readInPieces(path);
  }
  // For example, 30 ms of loads against 20 ms of reads gives 1.5.
  state.counters["ratio_to_read"] = load_seconds / read_seconds;
}

void BM_LoadInPlace(benchmark::State& state) { loadBench(state, 0x40000, true); }
void BM_LoadExtracted(benchmark::State& state) { loadBench(state, 0x40000, false); }
void BM_LoadInPlaceV7(benchmark::State& state) { loadBench(state, 0x70000, true); }
void BM_LoadExtractedV7(benchmark::State& state) { loadBench(state, 0x70000, false); }

BENCHMARK(BM_LoadInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadExtracted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadInPlaceV7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadExtractedV7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
