// Conversion kernels, every family at every level this processor runs, called
// straight through the kernel table. Case names:
// <family>/<level>/<dram|l2>/<aligned|plus1>; each has a partner
// memcpy/<case> that copies (bytes read + bytes written) / 2 bytes, so both
// move the same traffic. `dram`: the larger buffer is 64 MiB; `l2`: source and
// destination together fill half the L2 cache. `plus1` offsets the destination
// by one element (ordinary stores). bench/convert_ratio.py runs this binary
// and numpy and prints the ratios.
//
// Repositioning: BM_RepositionIn/<case> quantises a 224x224x3 float32 tensor
// into an Int8 NPU buffer and lays it out, BM_RepositionOut/<case> gathers and
// dequantises it back, on designations filled by hand. Each case also times a
// memcpy of the tensor's 602,112 bytes in alternating blocks; the counter
// ratio_to_memcpy is memcpy time / conversion time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "convert/reposition.h"
#include "convert/simd/kernel_table.h"
#include "convert/simd/simd_dispatch.h"
#include "convert/simd/transpose.h"
#include "model/io_buffers.h"
#include "nq_test/designation_builder.h"

namespace {

using vantorel::ConversionCall;
using vantorel::ConversionFamily;
using vantorel::KernelTableRow;

// The `dram` size: the larger buffer of a case fills 67,108,864 bytes, and each arena adds one
// 4096-byte page past this so that a `plus1` destination offset, or a read from `src + 64`, stays
// inside the allocation.
constexpr size_t kDramBytes = size_t{64} << 20;
constexpr int kChannels = 3;

// Two arenas, touched once, that every case reads from and writes into.
struct Arenas {
  // Both arenas are 4096-aligned. The source is filled with floats from a generator seeded with 1,
  // so every run and every case reads the same values. The memset writes every destination page,
  // so page faults happen here rather than in a timed iteration.
  Arenas() {
    src = static_cast<uint8_t*>(std::aligned_alloc(4096, kDramBytes + 4096));
    dst = static_cast<uint8_t*>(std::aligned_alloc(4096, kDramBytes + 4096));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> value(-150.0f, 150.0f);
    auto* f = reinterpret_cast<float*>(src);
    for (size_t i = 0; i < (kDramBytes + 4096) / 4; ++i) f[i] = value(rng);
    std::memset(dst, 0, kDramBytes + 4096);
  }
  uint8_t* src;
  uint8_t* dst;
};

// The function-local static builds the arenas on the first call from any benchmark body, once per
// process, and C++ makes that initialisation thread-safe; later cases reuse the same memory.
Arenas& arenas() {
  static Arenas a;
  return a;
}

// sysconf can return 0 or -1 when the cache size is not reported; the `l2` cases then assume 1
// MiB.
size_t l2Bytes() {
  const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  return l2 > 0 ? static_cast<size_t>(l2) : size_t{1} << 20;
}

// Per-element sizes used both to size a case and to count the traffic it reports.
struct Traffic {
  size_t inBytes;   // per element
  size_t outBytes;  // per element
  size_t dstUnit;   // bytes of one destination element within its buffer (a BInt16 plane holds bytes)
};

// Values outside the listed families fall through to the final {1, 1, 1}. For BInt16 quantisation,
// 4 bytes are read and 2 written per element, but the `plus1` offset is 1 byte because each plane
// holds bytes.
Traffic trafficOf(ConversionFamily f) {
  switch (f) {
    case ConversionFamily::QuantizeFloat16:
      return {4, 2, 2};
    case ConversionFamily::QuantizeInt8PerTensor:
    case ConversionFamily::QuantizeInt8PerChannel:
    case ConversionFamily::QuantizeInt8ChannelMajor:
      return {4, 1, 1};
    case ConversionFamily::QuantizeBInt16PerTensor:
    case ConversionFamily::QuantizeBInt16PerChannel:
    case ConversionFamily::QuantizeBInt16ChannelMajor:
      return {4, 2, 1};
    case ConversionFamily::DequantizeFloat16:
      return {2, 4, 4};
    case ConversionFamily::DequantizeInt8PerTensor:
    case ConversionFamily::DequantizeInt8PerChannel:
    case ConversionFamily::DequantizeInt8ChannelMajor:
      return {1, 4, 4};
    case ConversionFamily::DequantizeBInt16PerTensor:
    case ConversionFamily::DequantizeBInt16PerChannel:
    case ConversionFamily::DequantizeBInt16ChannelMajor:
      return {2, 4, 4};
    case ConversionFamily::FlipSign:
      return {1, 1, 1};
  }
  return {1, 1, 1};
}

// Elements of a case: the larger buffer 64 MiB, or source plus destination half of L2.
size_t elementsFor(Traffic t, bool dram) {
  // Example for Int8 quantisation {4, 1}: `dram` gives 67,108,864 / 4 = 16,777,216 elements; `l2`
  // with a 1 MiB L2 gives 1,048,576 / 2 / 5 = 104,857 elements.
  return dram ? kDramBytes / std::max(t.inBytes, t.outBytes) : l2Bytes() / 2 / (t.inBytes + t.outBytes);
}

// `bytesMoved` is per iteration; the library turns the total into a bytes-per-second rate.
void reportTraffic(benchmark::State& state, size_t bytesMoved) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytesMoved));
}

// Each copied byte is read once and written once, hence `2 * bytes`. Callers pass half the
// conversion's per-iteration traffic, so both cases report equal bytes. ClobberMemory keeps the
// copy from being optimised away.
void registerMemcpy(const std::string& name, size_t bytes, size_t dstOffset) {
  benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), [bytes, dstOffset](benchmark::State& state) {
    Arenas& a = arenas();
    for (auto _ : state) {
      std::memcpy(a.dst + dstOffset, a.src, bytes);
      benchmark::ClobberMemory();
    }
    reportTraffic(state, 2 * bytes);
  })->UseRealTime();
}

// `row` is captured by reference, so the kernel table row must outlive the benchmark run. The
// partner memcpy gets the same destination offset, so both sides see the same store alignment.
void registerConversion(const KernelTableRow& row, ConversionFamily family, bool dram, bool aligned) {
  const Traffic t = trafficOf(family);
  const size_t count = elementsFor(t, dram);
  const size_t dstOffset = aligned ? 0 : t.dstUnit;
  const std::string name = std::string(vantorel::conversionFamilyName(family)) + "/" + row.name + "/" +
                           (dram ? "dram" : "l2") + "/" + (aligned ? "aligned" : "plus1");
  benchmark::RegisterBenchmark(name.c_str(), [&row, family, count, dstOffset](benchmark::State& state) {
    Arenas& a = arenas();
    // These are the three per-channel scales used by the per-channel and channel-major families;
    // per-tensor families use `call.scale`.
    static const float scales[kChannels] = {0.5f, 1.25f, 2.0f};
    ConversionCall call;
    call.dst = a.dst + dstOffset;
    call.src = a.src;
    call.count = static_cast<int>(count);
    call.scale = 0.75f;
    call.scaleList = scales;
    call.channels = kChannels;
    // Both planes of BInt16 data start at the same alignment.
    call.planeOffset = static_cast<int>((count + 63) / 64 * 64);
    const Traffic t = trafficOf(family);
    for (auto _ : state) {
      vantorel::invokeConversion(row, family, call);
      benchmark::ClobberMemory();
    }
    reportTraffic(state, count * (t.inBytes + t.outBytes));
  })->UseRealTime();
  // Example for Int8 quantisation on `dram`: 16,777,216 × 5 / 2 = 41,943,040 bytes copied.
  registerMemcpy(name, count * (t.inBytes + t.outBytes) / 2, dstOffset);
}

// Sizing depends only on sizeof(T). Pixels are truncated to whole groups of `chans`, e.g. uint8
// with 3 channels on `dram` gives 22,369,621 pixels. The kernel is chosen once at registration.
// The two extents passed to runTranspose swap with the direction.
template <class T>
void registerTranspose(const KernelTableRow& row, vantorel::TransposeDirection direction, int chans, bool dram,
                       bool aligned) {
  const size_t elements = dram ? kDramBytes / sizeof(T) : l2Bytes() / 2 / (2 * sizeof(T));
  const int pixels = static_cast<int>(elements / chans);
  const bool toHWC = direction == vantorel::TransposeDirection::CHWToHWC;
  const std::string name = std::string(toHWC ? "transposeCHWToHWC" : "transposeHWCToCHW") +
                           std::to_string(8 * sizeof(T)) + "c" + std::to_string(chans) + "/" + row.name + "/" +
                           (dram ? "dram" : "l2") + "/" + (aligned ? "aligned" : "plus1");
  const size_t dstOffset = aligned ? 0 : sizeof(T);
  const vantorel::TransposeKernel kernel = vantorel::chooseTransposeKernel(row.level, sizeof(T), direction, chans);
  benchmark::RegisterBenchmark(name.c_str(), [&row, kernel, toHWC, chans, pixels, dstOffset](benchmark::State& state) {
    Arenas& a = arenas();
    for (auto _ : state) {
      vantorel::runTranspose(row.transposes<T>(), kernel, reinterpret_cast<T*>(a.dst + dstOffset),
                             reinterpret_cast<const T*>(a.src), toHWC ? chans : pixels, toHWC ? pixels : chans);
      benchmark::ClobberMemory();
    }
    reportTraffic(state, 2 * sizeof(T) * static_cast<size_t>(pixels) * chans);
  })->UseRealTime();
  registerMemcpy(name, sizeof(T) * static_cast<size_t>(pixels) * chans, dstOffset);
}

// ---------------------------------------------------------------------------
// Repositioning of one 224x224x3 tensor.

constexpr uint32_t kSide = 224;
constexpr uint32_t kRowElements = kSide * 3;  // 672
// Padded stride of a destination row in the `rows` case, 96 elements longer than a source row; 768
// / 3 = 256 pixels per row.
constexpr uint32_t kRowPitch = 768;

// `channelMajor` tells the repositioning calls that the float tensor is channel-major rather than
// interleaved.
struct RepositionCase {
  const char* name;
  vantorel::Designation in;
  vantorel::Designation out;
  bool channelMajor;
};

// Every case starts from the same Int8 input with scale 40. Its output designation gets scale
// 1/40. `rows` copies 224 runs of 672 elements from r × 672 to r × 768. `pixels` copies 50,176
// runs of 3 elements to a stride of 4. `chw` reuses `direct` with a channel-major tensor.
std::vector<RepositionCase> repositionCases() {
  using nq_test::DesignationBuilder;
  using vantorel::DataType;
  std::vector<RepositionCase> cases;
  const auto add = [&](const char* name, const DesignationBuilder& b, bool chw) {
    vantorel::Designation out = b.output();
    out.scale.scale = 1.0f / 40.0f;
    cases.push_back({name, b.input(), out, chw});
  };
  const DesignationBuilder direct = DesignationBuilder(kSide, kSide, 3).type(DataType::Int8).scale(40.0f);
  add("direct", direct, false);
  std::vector<int32_t> rowSrc, rowLen, rowDst;
  for (uint32_t r = 0; r < kSide; ++r) {
    rowSrc.push_back(int32_t(r * kRowElements));
    rowLen.push_back(int32_t(kRowElements));
    rowDst.push_back(int32_t(r * kRowPitch));
  }
  add("rows", DesignationBuilder(direct).kind(1).npu(kSide, kRowPitch / 3, 3).runs(rowSrc, rowLen, rowDst), false);
  add("blocks", DesignationBuilder(direct).kind(4).npu(kSide, kSide, 16).maxChannel(3).channelBlock(16), false);
  std::vector<int32_t> pixelSrc, pixelLen, pixelDst;
  for (uint32_t p = 0; p < kSide * kSide; ++p) {
    pixelSrc.push_back(int32_t(3 * p));
    pixelLen.push_back(3);
    pixelDst.push_back(int32_t(4 * p));
  }
  add("pixels", DesignationBuilder(direct).kind(1).npu(kSide, kSide, 4).runs(pixelSrc, pixelLen, pixelDst), false);
  add("chw", direct, true);
  return cases;
}

// Times `convert` and a memcpy of the float tensor in alternating blocks; the
// benchmark's time is the conversion's. The ratio compares the median blocks,
// so a burst of load on the shared machine does not decide it.
template <typename Convert>
void timeAgainstMemcpy(benchmark::State& state, Convert convert) {
  // Each batch runs 8 conversions, then 8 copies of the 602,112-byte tensor.
  constexpr int kBlock = 8;
  constexpr size_t kTensorBytes = size_t{kSide} * kSide * 3 * sizeof(float);
  Arenas& a = arenas();
  using Clock = std::chrono::steady_clock;
  std::vector<double> copySeconds, convertSeconds;
  // With the 4000 iterations set at registration, this gives 500 batches and 500 samples on each
  // side.
  while (state.KeepRunningBatch(kBlock)) {
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      convert();
      benchmark::ClobberMemory();
    }
    const auto middle = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      // The copy source alternates between `src` and `src + 64`; the arena's spare page covers the
      // extra 64 bytes.
      std::memcpy(a.dst, a.src + (i % 2) * 64, kTensorBytes);
      benchmark::ClobberMemory();
    }
    const auto end = Clock::now();
    const double converting = std::chrono::duration<double>(middle - start).count();
    // Under manual time, only the conversion half of each batch counts toward the reported time.
    state.SetIterationTime(converting);
    convertSeconds.push_back(converting);
    copySeconds.push_back(std::chrono::duration<double>(end - middle).count());
  }
  // nth_element reorders the vector in place and picks the element at index size/2, e.g. index 250
  // of 500.
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  // The emptiness check avoids indexing empty vectors when no batch ran.
  state.counters["ratio_to_memcpy"] = convertSeconds.empty() ? 0.0 : median(copySeconds) / median(convertSeconds);
}

void registerRepositioning() {
  // The static vector keeps each `RepositionCase` alive after this function returns, which the
  // `[&c]` captures rely on.
  static const std::vector<RepositionCase> cases = repositionCases();
  for (const RepositionCase& c : cases) {
    benchmark::RegisterBenchmark((std::string("BM_RepositionIn/") + c.name).c_str(), [&c](benchmark::State& state) {
      const std::vector<int> one = {1, 1, 1};
      uint64_t bytes = 0;
      vantorel::computeNpuBufferSize(c.in, c.in.dataType, 1, 1, 1, bytes);
      std::vector<uint8_t> npu(bytes, 0);
      const auto* src = reinterpret_cast<const float*>(arenas().src);
      const vantorel::Buffer buffer{npu.data(), bytes};
      // One untimed call checks that the designation is accepted; a refusal skips the case instead
      // of timing failing calls.
      if (vantorel::repositionInput(buffer, src, c.in, c.channelMajor, one) != vantorel::StatusCode::OK) {
        state.SkipWithError("conversion refused");
        return;
      }
      timeAgainstMemcpy(state, [&] { vantorel::repositionInput(buffer, src, c.in, c.channelMajor, one); });
    })->UseManualTime()->Iterations(4000);
    benchmark::RegisterBenchmark((std::string("BM_RepositionOut/") + c.name).c_str(), [&c](benchmark::State& state) {
      const std::vector<int> one = {1, 1, 1};
      uint64_t bytes = 0;
      // The buffer is sized from the input designation and filled by repositionInput before
      // timing, so the output side reads real quantised data.
      vantorel::computeNpuBufferSize(c.in, c.in.dataType, 1, 1, 1, bytes);
      std::vector<uint8_t> npu(bytes, 0);
      std::vector<float> user(size_t{kSide} * kSide * 3, 0.0f);
      const vantorel::Buffer buffer{npu.data(), bytes};
      const auto* src = reinterpret_cast<const float*>(arenas().src);
      if (vantorel::repositionInput(buffer, src, c.in, c.channelMajor, one) != vantorel::StatusCode::OK ||
          vantorel::repositionOutput(user.data(), buffer, c.out, c.channelMajor, one) != vantorel::StatusCode::OK) {
        state.SkipWithError("conversion refused");
        return;
      }
      timeAgainstMemcpy(state, [&] { vantorel::repositionOutput(user.data(), buffer, c.out, c.channelMajor, one); });
    })->UseManualTime()->Iterations(4000);
  }
}

// Repositioning cases register first. Then, for each kernel row, the four `dram`/`aligned`
// combinations each register every conversion family and six transposes, and each of these adds
// its own memcpy partner.
void registerAll() {
  registerRepositioning();
  const vantorel::CpuFeatures& features = vantorel::detectCpuFeatures();
  for (const KernelTableRow& row : vantorel::kernelTable()) {
    // Rows whose level this processor's features do not cover are not registered at all.
    if (!vantorel::kernelRowRunsOn(row, features)) continue;
    for (bool dram : {true, false}) {
      for (bool aligned : {true, false}) {
        for (ConversionFamily family : vantorel::kConversionFamilies) registerConversion(row, family, dram, aligned);
        for (auto direction : {vantorel::TransposeDirection::CHWToHWC, vantorel::TransposeDirection::HWCToCHW}) {
          registerTranspose<uint8_t>(row, direction, 3, dram, aligned);
          registerTranspose<uint8_t>(row, direction, 64, dram, aligned);
          registerTranspose<uint32_t>(row, direction, 16, dram, aligned);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to happen before RunSpecifiedBenchmarks, so that command-line filters see
  // every case.
  registerAll();
  benchmark::Initialize(&argc, argv);
  // Any argument the library did not consume is reported, and the process exits with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
