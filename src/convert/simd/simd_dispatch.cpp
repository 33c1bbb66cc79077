/*
 * Picks the SIMD level the whole process runs at. Raw CPUID and XCR0 values are read once and
 * turned into feature bits, and a level counts as usable only when every bit it needs is present.
 * resolveSimdLevel lets NQRUNTIME_SIMD_LEVEL override the detected widest level, aborting when a
 * forced level is unusable. getSimdLevel caches the answer in a function-local static, so the
 * variable and the processor are consulted only on the first call, and later changes to the
 * variable have no effect.
 */
#include "convert/simd/simd_dispatch.h"

#include <cpuid.h>

#include <cctype>
#include <cstdlib>

#include "vcommon/log.h"

#ifndef NQ_SIMD_AVX512
#error "the build defines NQ_SIMD_AVX512 to 1 or 0"
#endif

namespace vantorel {
namespace {

bool bit(uint64_t value, int index) { return ((value >> index) & 1u) != 0; }

// Whole-string equality after lower-casing both sides character by character.
bool equalsIgnoringCase(const char* value, const char* word) {
  // The loop stops at the first difference, so it ends at the shorter string's terminator; "avx"
  // against "avx2" fails because '\0' differs from '2', and only a terminator reached on both
  // sides at once returns true.
  for (;; ++value, ++word) {
    const int a = std::tolower(static_cast<unsigned char>(*value));
    const int b = std::tolower(static_cast<unsigned char>(*word));
    if (a != b) return false;
    if (a == 0) return true;
  }
}

// Prefers the widest usable level; SSE2 is returned even when features.sse2 is false, as the
// fallback of last resort.
SimdLevel detectedLevel(const CpuFeatures& features) {
  if (features.avx512) return SimdLevel::AVX512;
  if (features.avx2) return SimdLevel::AVX2;
  return SimdLevel::SSE2;
}

// Flushing before abort keeps the error line from being lost in a logger buffer.
[[noreturn]] void abortWith(const char* message) {
  SPDLOG_ERROR("{}", message);
  vcommon::defaultLogger()->flush();
  std::abort();
}

SimdLevel resolve() { return resolveSimdLevel(std::getenv("NQRUNTIME_SIMD_LEVEL"), detectCpuFeatures()); }

}  // namespace

CpuidRegisters readCpuidRegisters() {
  CpuidRegisters r;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  r.maxLeaf = eax;
  __cpuid(1, eax, ebx, ecx, edx);
  r.leaf1Ecx = ecx;
  r.leaf1Edx = edx;
  if (r.maxLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    r.leaf7Ebx = ebx;
  }
  // XGETBV faults unless the operating system has enabled it (OSXSAVE).
  if (bit(r.leaf1Ecx, 27)) {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    r.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
  }
  return r;
}

CpuFeatures cpuFeaturesFromRegisters(const CpuidRegisters& r) {
  // Ignores xcr0 when OSXSAVE is clear and leaf7Ebx when maxLeaf is below 7, so values left in
  // those fields of a hand-built CpuidRegisters never count as features.
  const uint64_t xcr0 = bit(r.leaf1Ecx, 27) ? r.xcr0 : 0;
  const uint32_t leaf7 = r.maxLeaf >= 7 ? r.leaf7Ebx : 0;
  uint32_t present = 0;
  if (bit(r.leaf1Edx, 26)) present |= kCpuSse2;
  if (bit(r.leaf1Ecx, 28)) present |= kCpuAvx;
  if (bit(r.leaf1Ecx, 12)) present |= kCpuFma;
  if (bit(r.leaf1Ecx, 29)) present |= kCpuF16c;
  if (bit(leaf7, 5)) present |= kCpuAvx2;
  if (bit(leaf7, 16)) present |= kCpuAvx512F;
  if (bit(leaf7, 17)) present |= kCpuAvx512Dq;
  if (bit(leaf7, 30)) present |= kCpuAvx512Bw;
  if (bit(leaf7, 31)) present |= kCpuAvx512Vl;
  if ((xcr0 & 0x6) == 0x6) present |= kCpuOsAvxState;
  if ((xcr0 & 0xE0) == 0xE0) present |= kCpuOsZmmState;

  CpuFeatures f;
  f.present = present;
  f.sse2 = (present & kSse2LevelFeatures) == kSse2LevelFeatures;
  f.avx2 = (present & kAvx2LevelFeatures) == kAvx2LevelFeatures;
  // With NQ_SIMD_AVX512 defined to 0 the AVX-512 level is not built, so avx512 stays false
  // whatever the processor reports.
  f.avx512 = NQ_SIMD_AVX512 && (present & kAvx512LevelFeatures) == kAvx512LevelFeatures;
  return f;
}

const CpuFeatures& detectCpuFeatures() {
  // A function-local static is initialised once, even under concurrent first calls, so CPUID and
  // XGETBV run only once per process.
  static const CpuFeatures features = cpuFeaturesFromRegisters(readCpuidRegisters());
  return features;
}

SimdLevel resolveSimdLevel(const char* value, const CpuFeatures& features) {
  if (value == nullptr || value[0] == '\0') return detectedLevel(features);
  if (equalsIgnoringCase(value, "avx512")) {
    if (features.avx512) return SimdLevel::AVX512;
    abortWith(
        "NQRUNTIME_SIMD_LEVEL=avx512 requested, but AVX-512 is not available (either not built into this binary or "
        "not supported by this CPU). Aborting.");
  }
  if (equalsIgnoringCase(value, "avx2")) {
    if (features.avx2) return SimdLevel::AVX2;
    abortWith(
        "NQRUNTIME_SIMD_LEVEL=avx2 requested, but AVX2 is not available (either not built into this binary or not "
        "supported by this CPU). Aborting.");
  }
  if (equalsIgnoringCase(value, "sse2")) return SimdLevel::SSE2;
  // Matching ignores case, so "AVX2" selects avx2; "auto" falls through without a warning, the
  // same as unset.
  if (!equalsIgnoringCase(value, "auto")) {
    SPDLOG_WARN("Unknown NQRUNTIME_SIMD_LEVEL='{}'; falling back to auto.", value);
  }
  return detectedLevel(features);
}

SimdLevel getSimdLevel() {
  static const SimdLevel level = resolve();
  return level;
}

bool isAVX2() { return getSimdLevel() == SimdLevel::AVX2; }

bool isAVX512() { return getSimdLevel() == SimdLevel::AVX512; }

const char* simdLevelName(SimdLevel level) {
  switch (level) {
    case SimdLevel::SSE2:
      return "sse2";
    case SimdLevel::AVX2:
      return "avx2";
    case SimdLevel::AVX512:
      return "avx512";
  }
  return "unknown";
}

}  // namespace vantorel
