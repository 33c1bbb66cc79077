// AVX2 three-channel 8-bit transposes: 32 pixels a step, lane 0 of every
// register for pixels 0-15 and lane 1 for pixels 16-31; variable byte blends
// and in-lane byte shuffles, then lane exchanges or dword blends to or from
// memory order.
#include <immintrin.h>

#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE avx2
#include "convert/simd/transpose_channels3_loops.h"

namespace vantorel::avx2 {
namespace {

// 16 bytes in both lanes. From memory this is a load alone: lanes joined
// from two of them with a dword blend leave the two shuffle pipes to the
// byte shuffles and blends, where a lane insert would take one of them
// (measured a quarter faster towards planes).
inline __m256i bothLanes(const void* bytes) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(bytes)));
}

// The loops over three registers are unrolled: otherwise the registers and
// constants of each go through the stack, which halved the speed.
struct Channels3Step256 {
  using Vector = __m256i;
  static constexpr size_t kPixels = 32;

  Channels3Step256() {
    const Channels3Lane& p = kChannels3Lane;
    for (int i = 0; i < 3; ++i) {
      gather[i] = bothLanes(p.gather[i]);
      spread[i] = bothLanes(p.spread[i]);
      for (int k = 1; k < 3; ++k) {
        fromUnit[i][k - 1] = bothLanes(p.fromUnitBytes[i][k]);
        toUnit[i][k - 1] = bothLanes(p.toUnitBytes[i][k]);
      }
      lastUnit[i] = _mm256_cmpgt_epi8(_mm256_setzero_si256(), bothLanes(p.toUnitBytes[2][i]));
    }
  }

  template <bool kStream>
  void interleave(uint8_t* out, const uint8_t* const planes[3], size_t x) const {
    __m256i spreadOut[3];
#pragma GCC unroll 3
    for (int ch = 0; ch < 3; ++ch) {
      spreadOut[ch] =
          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[ch] + x)), spread[ch]);
    }
    // Lane L of unit[j]: bytes 48L + 16j .. 48L + 16j + 15 of the step.
    // The last unit by masks: the byte blends share the shuffle pipes, the
    // logic spreads over all four (measured a tenth faster than blends alone).
    __m256i unit[3];
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
      unit[j] =
          _mm256_blendv_epi8(_mm256_blendv_epi8(spreadOut[0], spreadOut[1], toUnit[j][0]), spreadOut[2], toUnit[j][1]);
    }
    unit[2] = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(spreadOut[0], lastUnit[0]), _mm256_and_si256(spreadOut[1], lastUnit[1])),
        _mm256_and_si256(spreadOut[2], lastUnit[2]));
    const __m256i lines[3] = {_mm256_permute2x128_si256(unit[0], unit[1], 0x20),
                              _mm256_blend_epi32(unit[2], unit[0], 0xF0),
                              _mm256_permute2x128_si256(unit[1], unit[2], 0x31)};
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) put<kStream>(out + 32 * k, lines[k]);
  }

  void deinterleave(__m256i planes[3], const uint8_t* in) const {
    __m256i unit[3];
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
      unit[j] = _mm256_blend_epi32(bothLanes(in + 16 * j), bothLanes(in + 48 + 16 * j), 0xF0);
    }
#pragma GCC unroll 3
    for (int ch = 0; ch < 3; ++ch) {
      const __m256i blended =
          _mm256_blendv_epi8(_mm256_blendv_epi8(unit[0], unit[1], fromUnit[ch][0]), unit[2], fromUnit[ch][1]);
      planes[ch] = _mm256_shuffle_epi8(blended, gather[ch]);
    }
  }

  template <bool kStream>
  static void put(uint8_t* to, __m256i v) {
    if constexpr (kStream) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(to), v);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v);
    }
  }

  // Lanes q, q + 1 and q + 1, q + 2 of the two registers side by side
  // (q = s / 16), bytes from the second where the rotation by r = s % 16
  // wraps, then the rotation inside each lane.
  struct Shift {
    explicit Shift(size_t s) : lanes(static_cast<int>(s / 16)) {
      const __m256i r = _mm256_set1_epi8(static_cast<char>(s % 16));
      const __m256i bytes = bothLanes(kLaneBytes);
      fromHigh = _mm256_cmpgt_epi8(r, bytes);
      rotate = _mm256_and_si256(_mm256_add_epi8(bytes, r), _mm256_set1_epi8(15));
    }
    __m256i operator()(__m256i before, __m256i v) const {
      const __m256i middle = _mm256_permute2x128_si256(before, v, 0x21);
      const __m256i a = lanes == 0 ? before : lanes == 1 ? middle : v;
      const __m256i b = lanes == 0 ? middle : v;
      return _mm256_shuffle_epi8(_mm256_blendv_epi8(a, b, fromHigh), rotate);
    }
    int lanes;
    __m256i fromHigh, rotate;
  };

  __m256i gather[3];
  __m256i spread[3];
  __m256i fromUnit[3][2];  // [channel][unit 1, 2]
  __m256i toUnit[3][2];    // [unit][channel 1, 2]
  __m256i lastUnit[3];     // all ones where unit 2 takes the channel's byte
};

}  // namespace

void transposeChannels3(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols) {
  transposeChannels3With<Channels3Step256>(dst, src, srcRows, srcCols);
}

}  // namespace vantorel::avx2
