// AVX-512 three-channel 8-bit transposes: 64 pixels a step, lane L of every
// register for pixels 16L .. 16L + 15; byte blends under masks and in-lane
// byte shuffles, then two-source permutes of 128-bit lanes to or from memory
// order (AVX-512BW only: no byte permutes across lanes).
#include <immintrin.h>

#include "convert/simd/kernels.h"

#define NQ_KERNEL_NAMESPACE avx512
#include "convert/simd/transpose_channels3_loops.h"

namespace vantorel::avx512 {
namespace {

inline __m512i everyLane(const int8_t (&bytes)[16]) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

inline __mmask64 everyLane(uint16_t bits) { return _cvtu64_mask64(bits * 0x0001000100010001ull); }

// Lanes a, b of `first` and c, d of `second` (indices of the two together,
// 0-7), then lane `lane` replaced by lane `from` of `third`.
template <int a, int b, int c, int d, int lane, int from>
inline __m512i lanesOf(__m512i first, __m512i second, __m512i third) {
  const __m512i order = _mm512_setr_epi64(2 * a, 2 * a + 1, 2 * b, 2 * b + 1, 2 * c, 2 * c + 1, 2 * d, 2 * d + 1);
  const __m512i two = _mm512_permutex2var_epi64(first, order, second);
  return _mm512_mask_shuffle_i64x2(two, static_cast<__mmask8>(3u << (2 * lane)), third, third, from * 0x55);
}

// The loops over three registers are unrolled: otherwise the registers and
// constants of each go through the stack, which halved the speed.
struct Channels3Step512 {
  using Vector = __m512i;
  static constexpr size_t kPixels = 64;

  Channels3Step512() {
    const Channels3Lane& p = kChannels3Lane;
    for (int i = 0; i < 3; ++i) {
      gather[i] = everyLane(p.gather[i]);
      spread[i] = everyLane(p.spread[i]);
      for (int k = 1; k < 3; ++k) {
        fromUnit[i][k - 1] = everyLane(p.fromUnitBits[i][k]);
        toUnit[i][k - 1] = everyLane(p.toUnitBits[i][k]);
      }
    }
  }

  template <bool kStream>
  void interleave(uint8_t* out, const uint8_t* const planes[3], size_t x) const {
    __m512i spreadOut[3];
#pragma GCC unroll 3
    for (int ch = 0; ch < 3; ++ch) spreadOut[ch] = _mm512_shuffle_epi8(_mm512_loadu_si512(planes[ch] + x), spread[ch]);
    // Lane L of u[j]: unit 3L + j of the step's 12 units of 16 bytes.
    __m512i u[3];
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
      u[j] = _mm512_mask_blend_epi8(toUnit[j][1], _mm512_mask_blend_epi8(toUnit[j][0], spreadOut[0], spreadOut[1]),
                                    spreadOut[2]);
    }
    // Units 0-3, 4-7, 8-11 (lane indices 0-3 of the first register, 4-7 of the second).
    const __m512i lines[3] = {lanesOf<0, 4, 0, 1, 2, 0>(u[0], u[1], u[2]), lanesOf<1, 5, 0, 2, 2, 2>(u[1], u[2], u[0]),
                              lanesOf<2, 7, 0, 3, 2, 3>(u[2], u[0], u[1])};
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) put<kStream>(out + 64 * k, lines[k]);
  }

  void deinterleave(__m512i planes[3], const uint8_t* in) const {
    // Lane L of u[j]: unit 3L + j; z[k] holds units 4k .. 4k + 3.
    const __m512i z[3] = {_mm512_loadu_si512(in), _mm512_loadu_si512(in + 64), _mm512_loadu_si512(in + 128)};
    const __m512i u[3] = {lanesOf<0, 3, 6, 0, 3, 1>(z[0], z[1], z[2]), lanesOf<1, 4, 7, 0, 3, 2>(z[0], z[1], z[2]),
                          lanesOf<0, 1, 4, 7, 0, 2>(z[1], z[2], z[0])};
#pragma GCC unroll 3
    for (int ch = 0; ch < 3; ++ch) {
      const __m512i blended =
          _mm512_mask_blend_epi8(fromUnit[ch][1], _mm512_mask_blend_epi8(fromUnit[ch][0], u[0], u[1]), u[2]);
      planes[ch] = _mm512_shuffle_epi8(blended, gather[ch]);
    }
  }

  template <bool kStream>
  static void put(uint8_t* to, __m512i v) {
    if constexpr (kStream) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(to), v);
    } else {
      _mm512_storeu_si512(to, v);
    }
  }

  // Lanes q .. q + 3 and q + 1 .. q + 4 of the two registers side by side
  // (q = s / 16), bytes from the second where the rotation by r = s % 16
  // wraps, then the rotation inside each lane.
  struct Shift {
    explicit Shift(size_t s) {
      const long long q = static_cast<long long>(s / 16);
      const int r = static_cast<int>(s % 16);
      const __m512i qwords = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
      low = _mm512_add_epi64(qwords, _mm512_set1_epi64(2 * q));
      // Past the last lane only where r is 0, and so never read.
      high = _mm512_min_epu64(_mm512_add_epi64(qwords, _mm512_set1_epi64(2 * q + 2)), _mm512_set1_epi64(15));
      fromHigh = everyLane(static_cast<uint16_t>((1u << r) - 1));
      rotate = _mm512_and_si512(_mm512_add_epi8(everyLane(kLaneBytes), _mm512_set1_epi8(static_cast<char>(r))),
                                _mm512_set1_epi8(15));
    }
    __m512i operator()(__m512i before, __m512i v) const {
      const __m512i a = _mm512_permutex2var_epi64(before, low, v);
      const __m512i b = _mm512_permutex2var_epi64(before, high, v);
      return _mm512_shuffle_epi8(_mm512_mask_blend_epi8(fromHigh, a, b), rotate);
    }
    __m512i low, high, rotate;
    __mmask64 fromHigh;
  };

  __m512i gather[3];
  __m512i spread[3];
  __mmask64 fromUnit[3][2];  // [channel][unit 1, 2]
  __mmask64 toUnit[3][2];    // [unit][channel 1, 2]
};

}  // namespace

void transposeChannels3(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols) {
  transposeChannels3With<Channels3Step512>(dst, src, srcRows, srcCols);
}

}  // namespace vantorel::avx512
