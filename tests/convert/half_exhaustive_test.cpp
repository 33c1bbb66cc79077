// floatToHalf over all 2^32 float bit patterns against the processor's F16C
// conversion, split over all cores. Non-NaN inputs must give identical bits;
// NaN inputs a half NaN carrying the input's top mantissa bits (1 when those
// are zero), where F16C sets the quiet bit instead. Exits with kSkipExitCode
// where the processor has no F16C.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "convert/simd/half_precision.h"
#include "convert/simd/simd_dispatch.h"
#include "f16c_convert.h"
#include "skip_exit_code.h"

namespace {

constexpr uint64_t kChunk = 1u << 16;
constexpr uint64_t kChunks = (uint64_t{1} << 32) / kChunk;

bool isHalfNaN(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

}  // namespace

int main() {
  if ((vantorel::detectCpuFeatures().present & vantorel::kCpuF16c) == 0) {
    std::printf("this processor has no F16C: skipped\n");
    return nq_convert_test::kSkipExitCode;
  }
  std::atomic<uint64_t> nextChunk{0};
  std::atomic<uint64_t> failures{0};
  std::mutex printMutex;
  auto worker = [&] {
    std::vector<uint32_t> bits(kChunk);
    std::vector<uint16_t> ours(kChunk), f16c(kChunk);
    for (uint64_t chunk = nextChunk++; chunk < kChunks; chunk = nextChunk++) {
      const uint32_t first = static_cast<uint32_t>(chunk * kChunk);
      for (uint32_t i = 0; i < kChunk; ++i) bits[i] = first + i;
      const auto* floats = reinterpret_cast<const float*>(bits.data());
      vantorel::floatToHalf(ours.data(), floats, static_cast<int>(kChunk));
      nq_convert_test::floatToHalfByF16c(f16c.data(), floats, kChunk);
      if (std::memcmp(ours.data(), f16c.data(), kChunk * sizeof(uint16_t)) == 0) continue;
      for (uint32_t i = 0; i < kChunk; ++i) {
        if (ours[i] == f16c[i]) continue;
        const uint32_t b = bits[i];
        const bool nanInput = (b & 0x7F800000u) == 0x7F800000u && (b & 0x7FFFFFu) != 0;
        const uint32_t top = (b & 0x7FFFFFu) >> 13;
        const uint16_t wanted = static_cast<uint16_t>(((b >> 16) & 0x8000u) | 0x7C00u | (top != 0 ? top : 1u));
        if (nanInput && isHalfNaN(f16c[i]) && ours[i] == wanted) continue;
        if (failures++ < 20) {
          std::lock_guard lock(printMutex);
          std::printf("float bits 0x%08x: floatToHalf 0x%04x, F16C 0x%04x\n", b, ours[i], f16c[i]);
        }
      }
    }
  };
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::printf("%llu mismatches over 2^32 floats (%u threads)\n", static_cast<unsigned long long>(failures.load()),
              threads);
  return failures == 0 ? 0 : 1;
}
