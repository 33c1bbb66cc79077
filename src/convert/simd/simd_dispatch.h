#pragma once

#include <cstdint>

namespace vantorel {

// The kernel level that the whole conversion subsystem uses, fixed once per process.
enum class SimdLevel : int { SSE2 = 0, AVX2 = 1, AVX512 = 2 };

// One bit per processor or operating-system feature that a level needs.
enum CpuFeatureBit : uint32_t {
  kCpuSse2 = 1u << 0,
  kCpuAvx = 1u << 1,
  kCpuAvx2 = 1u << 2,
  kCpuFma = 1u << 3,
  kCpuF16c = 1u << 4,
  kCpuAvx512F = 1u << 5,
  kCpuAvx512Dq = 1u << 6,
  kCpuAvx512Bw = 1u << 7,
  kCpuAvx512Vl = 1u << 8,
  kCpuOsAvxState = 1u << 9,  // XCR0 bits 1 and 2: SSE and AVX state saved
  kCpuOsZmmState = 1u << 10, // XCR0 bits 5, 6 and 7: opmask and ZMM state saved
};

// What each level's kernels execute. The AVX2 and AVX-512 kernels also use FMA
// and F16C, and the AVX-512 kernels AVX2 as well, so a level needs them too.
constexpr uint32_t kSse2LevelFeatures = kCpuSse2;
constexpr uint32_t kAvx2LevelFeatures = kCpuAvx | kCpuAvx2 | kCpuFma | kCpuF16c | kCpuOsAvxState;
constexpr uint32_t kAvx512LevelFeatures =
    kAvx2LevelFeatures | kCpuAvx512F | kCpuAvx512Dq | kCpuAvx512Bw | kCpuAvx512Vl | kCpuOsZmmState;

struct CpuFeatures {
  bool sse2 = false;
  bool avx2 = false;    // the AVX2 level runs here
  bool avx512 = false;  // the AVX-512 level runs here and is built into this binary
  uint32_t present = 0; // CpuFeatureBit values the processor and operating system report
};

// The raw values detection looks at.
struct CpuidRegisters {
  uint32_t maxLeaf = 0;    // CPUID leaf 0 EAX
  uint32_t leaf1Ecx = 0;
  uint32_t leaf1Edx = 0;
  uint32_t leaf7Ebx = 0;   // leaf 7 sub-leaf 0; meaningful only when maxLeaf >= 7
  uint64_t xcr0 = 0;       // meaningful only when leaf 1 reports OSXSAVE
};

// Reads the registers of this processor (XGETBV only when OSXSAVE is set).
CpuidRegisters readCpuidRegisters();

// Pure: what the registers say, with AVX-512 counted only when it is built in.
CpuFeatures cpuFeaturesFromRegisters(const CpuidRegisters& registers);

// Detection for this process, run once.
const CpuFeatures& detectCpuFeatures();

// The level that NQRUNTIME_SIMD_LEVEL's value (null when unset) selects on a
// processor with `features`. An unknown value logs a warning and falls back to
// the detected level; a forced level the processor lacks logs an error and
// aborts the process.
SimdLevel resolveSimdLevel(const char* value, const CpuFeatures& features);

// The level for this process, resolved on the first call.
SimdLevel getSimdLevel();
bool isAVX2();    // false at the AVX-512 level: ask isAVX512 first
bool isAVX512();

const char* simdLevelName(SimdLevel level);

}  // namespace vantorel
