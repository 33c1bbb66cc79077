// AVX-512 pixel slots: sixteen pixels per register. Byte masks keep every load
// and store to exactly the pixels' bytes, on both sides; a dword permute moves
// each group of four packed pixels (twelve bytes) into its own 128-bit lane,
// and a byte shuffle inside the lane opens or closes the slots.
#include <immintrin.h>

#include "convert/simd/kernels.h"

namespace vantorel::avx512 {
namespace {

constexpr size_t kPixelsPerRegister = 16;
constexpr uint64_t kSlotBytes = 0x7777777777777777ull;

// The low `count` (<= 64) bits set.
inline uint64_t lowBits(size_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

}  // namespace

void spreadPixelSlots(uint8_t* slots, const uint8_t* packed, size_t pixels) {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
  // Bytes 0-2, 3-5, 6-8 and 9-11 of each lane into its four slots, zero in each fourth byte.
  const __m512i open = _mm512_set4_epi32(int(0xFF0B0A09), int(0xFF080706), int(0xFF050403), int(0xFF020100));
  for (size_t p = 0; p < pixels; p += kPixelsPerRegister) {
    const size_t n = pixels - p < kPixelsPerRegister ? pixels - p : kPixelsPerRegister;
    __m512i v = _mm512_maskz_loadu_epi8(_cvtu64_mask64(lowBits(3 * n)), packed + 3 * p);
    v = _mm512_shuffle_epi8(_mm512_permutexvar_epi32(lanes, v), open);
    _mm512_mask_storeu_epi8(slots + 4 * p, _cvtu64_mask64(kSlotBytes & lowBits(4 * n)), v);
  }
}

void gatherPixelSlots(uint8_t* packed, const uint8_t* slots, size_t pixels) {
  // The first three bytes of each slot of a lane into its bytes 0-11.
  const __m512i close = _mm512_set4_epi32(-1, 0x0E0D0C0A, 0x09080605, 0x04020100);
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0);
  for (size_t p = 0; p < pixels; p += kPixelsPerRegister) {
    const size_t n = pixels - p < kPixelsPerRegister ? pixels - p : kPixelsPerRegister;
    __m512i v = _mm512_maskz_loadu_epi8(_cvtu64_mask64(kSlotBytes & lowBits(4 * n)), slots + 4 * p);
    v = _mm512_permutexvar_epi32(lanes, _mm512_shuffle_epi8(v, close));
    _mm512_mask_storeu_epi8(packed + 3 * p, _cvtu64_mask64(lowBits(3 * n)), v);
  }
}

}  // namespace vantorel::avx512
