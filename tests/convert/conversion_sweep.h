#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "convert/simd/kernel_table.h"
#include "convert/simd/store_threshold.h"

namespace nq_convert_test {

// What a conversion family reads and writes, from the family alone.
enum class Element : uint8_t { Float, Half, Int8, BInt16, Byte };
enum class ScaleKind : uint8_t { None, Uniform, PerChannel, ChannelMajor };

struct FamilyShape {
  Element input;
  Element output;
  ScaleKind scale;
  bool zeroPoints;  // Int8 families: symmetric and asymmetric variants
};

FamilyShape familyShape(vantorel::ConversionFamily family);

// The reference result of one family call with block size `blockSize`.
void runReference(vantorel::ConversionFamily family, const vantorel::ConversionCall& call, int blockSize);

// Every conversion family of `row` against the reference with the row's block
// size: channels {1, 2, 3, 5, 16, 31, 32, 33, 64, 70} for the per-channel
// families, every count from 0 to 3B + 7, destination offsets {0, 1, 31, 63}
// elements from 64-byte alignment, random values, near-ties, signed zeros,
// infinities, huge values, subnormals and NaNs; 64 canary bytes before, after
// and between BInt16 planes must stay untouched. Failures go to gtest.
void sweepConversionFamilies(const vantorel::KernelTableRow& row);

// The same for one family and the counts [minCount, maxCount].
void sweepConversionFamily(const vantorel::KernelTableRow& row, vantorel::ConversionFamily family, int minCount,
                           int maxCount);
// The same with the given channel counts for the per-channel families.
void sweepConversionFamily(const vantorel::KernelTableRow& row, vantorel::ConversionFamily family, int minCount,
                           int maxCount, std::span<const int> channels);

// Bytes a family reads and writes per element, both planes of BInt16 data included.
size_t movedBytesPerElement(vantorel::ConversionFamily family);

// Values that probe the rounding, saturation and special cases around
// multiplier s: random codes within ±codeRange, near-ties (k + 0.5)/s within 4
// ulps, signed zeros, infinities, huge values, subnormals, NaN and the fused-
// versus-unfused case -0.50000006 (with s = 0.99999994).
float probeValue(std::mt19937& rng, float s, float codeRange);
// Random half bit patterns with zeros, subnormals, infinities and NaNs.
uint16_t probeHalf(std::mt19937& rng);

// The streaming-store threshold for one scope.
class ScopedStreamingThreshold {
 public:
  explicit ScopedStreamingThreshold(size_t bytes) : previous_(vantorel::setStreamingStoreThreshold(bytes)) {}
  ~ScopedStreamingThreshold() { vantorel::setStreamingStoreThreshold(previous_); }
  ScopedStreamingThreshold(const ScopedStreamingThreshold&) = delete;
  ScopedStreamingThreshold& operator=(const ScopedStreamingThreshold&) = delete;

 private:
  size_t previous_;
};

// Memory aligned to 64 bytes.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<uint8_t[], FreeDeleter>;
AlignedBytes allocateAligned(size_t bytes);

}  // namespace nq_convert_test
