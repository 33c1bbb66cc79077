// Tile transposes with 256-bit AVX operations that the AVX2 and AVX-512
// levels share.
//
// The including file defines NQ_KERNEL_NAMESPACE first and is compiled with
// at least AVX2; each level compiles its own copy.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "convert/simd/transpose_loops.h"

#ifndef NQ_KERNEL_NAMESPACE
#error "define NQ_KERNEL_NAMESPACE before including transpose_tiles_avx2.h"
#endif

namespace vantorel::NQ_KERNEL_NAMESPACE {
namespace {

// 32-bit 8 x 8 in registers: 32-bit interleaves, 64-bit pair shuffles,
// exchanges of 128-bit lanes; column k of the tile ends in columns[k].
inline void transpose8x8(__m256 columns[8], const uint32_t* in, size_t inPitch) {
  __m256 x[8];
  for (int i = 0; i < 8; ++i) x[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(in + i * inPitch));
  __m256 t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(x[2 * i], x[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(x[2 * i], x[2 * i + 1]);
  }
  __m256 u[8];
  for (int g = 0; g < 2; ++g) {
    const __m256* q = t + 4 * g;
    u[4 * g + 0] = _mm256_shuffle_ps(q[0], q[2], _MM_SHUFFLE(1, 0, 1, 0));
    u[4 * g + 1] = _mm256_shuffle_ps(q[0], q[2], _MM_SHUFFLE(3, 2, 3, 2));
    u[4 * g + 2] = _mm256_shuffle_ps(q[1], q[3], _MM_SHUFFLE(1, 0, 1, 0));
    u[4 * g + 3] = _mm256_shuffle_ps(q[1], q[3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int k = 0; k < 4; ++k) {
    columns[k] = _mm256_permute2f128_ps(u[k], u[4 + k], 0x20);
    columns[4 + k] = _mm256_permute2f128_ps(u[k], u[4 + k], 0x31);
  }
}

void tile8x8(uint32_t* out, size_t outPitch, const uint32_t* in, size_t inPitch) {
  __m256 columns[8];
  transpose8x8(columns, in, inPitch);
  for (int k = 0; k < 8; ++k) _mm256_storeu_ps(reinterpret_cast<float*>(out + k * outPitch), columns[k]);
}

// 32-bit 16 x 8: two 8 x 8 tiles stacked, so that each destination segment
// (16 elements) is one whole 64-byte line, written with streaming stores
// (the segments aligned to 64 bytes).
inline void streamedTile16x8(uint32_t* out, size_t outPitch, const uint32_t* in, size_t inPitch) {
  __m256 top[8], bottom[8];
  transpose8x8(top, in, inPitch);
  transpose8x8(bottom, in + 8 * inPitch, inPitch);
  for (int k = 0; k < 8; ++k) {
    auto* segment = reinterpret_cast<float*>(out + k * outPitch);
    _mm256_stream_ps(segment, top[k]);
    _mm256_stream_ps(segment + 8, bottom[k]);
  }
}

// The 32-bit 8 x 8 tiles; in stacked pairs where the destination streams.
// (Elsewhere the pairs measured slower, likely because the sixteen source
// lines a pair reads half at a time, often 4 KiB apart, evict one another
// from the first-level cache before their second halves are read.)
inline Tiling<uint32_t> tiles8x8() {
  return Tiling<uint32_t>{8, 8, &tile8x8, 0, 0, nullptr, 16, 8, &streamedTile16x8};
}

// Three 8-bit lines (channels) and their interleave, 32 pixels at a time. In
// each 128-bit lane, byte shuffles gather every 16-byte chunk of the 48
// interleaved bytes of that lane's 16 pixels; lane exchanges then put the
// chunks in destination order.
struct ByteTriples {
  // Chunk j of the interleaved bytes, from channel `ch`: destination byte
  // q = 16j + t is pixel q / 3 of channel q % 3.
  static __m256i interleaveMask(int j, int ch) {
    alignas(32) int8_t m[32];
    for (int t = 0; t < 16; ++t) {
      const int q = 16 * j + t;
      m[t] = m[16 + t] = static_cast<int8_t>(q % 3 == ch ? q / 3 : -128);
    }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
  }
  // Pixel i of channel `ch`, from chunk j of the interleaved bytes.
  static __m256i deinterleaveMask(int j, int ch) {
    alignas(32) int8_t m[32];
    for (int i = 0; i < 16; ++i) {
      const int q = 3 * i + ch;
      m[i] = m[16 + i] = static_cast<int8_t>(q / 16 == j ? q % 16 : -128);
    }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
  }
  ByteTriples() {
    for (int j = 0; j < 3; ++j) {
      for (int ch = 0; ch < 3; ++ch) {
        toPixels[j][ch] = interleaveMask(j, ch);
        toPlanes[j][ch] = deinterleaveMask(j, ch);
      }
    }
  }
  __m256i toPixels[3][3];
  __m256i toPlanes[3][3];
};

inline __m256i loadBytes256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void storeBytes256(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// CHW to HWC with three channels: dst receives pixels·3 bytes.
inline void interleave3(uint8_t* __restrict dst, const uint8_t* __restrict src, int pixels) {
  const ByteTriples k;
  const size_t pitch = static_cast<size_t>(pixels);
  int x = 0;
  for (; x + 32 <= pixels; x += 32) {
    const __m256i in[3] = {loadBytes256(src + x), loadBytes256(src + pitch + x), loadBytes256(src + 2 * pitch + x)};
    __m256i chunk[3];
    for (int j = 0; j < 3; ++j) {
      chunk[j] = _mm256_or_si256(
          _mm256_or_si256(_mm256_shuffle_epi8(in[0], k.toPixels[j][0]), _mm256_shuffle_epi8(in[1], k.toPixels[j][1])),
          _mm256_shuffle_epi8(in[2], k.toPixels[j][2]));
    }
    uint8_t* out = dst + 3 * static_cast<size_t>(x);
    storeBytes256(out, _mm256_permute2x128_si256(chunk[0], chunk[1], 0x20));
    storeBytes256(out + 32, _mm256_permute2x128_si256(chunk[2], chunk[0], 0x30));
    storeBytes256(out + 64, _mm256_permute2x128_si256(chunk[1], chunk[2], 0x31));
  }
  for (; x < pixels; ++x) {
    for (int ch = 0; ch < 3; ++ch) dst[3 * static_cast<size_t>(x) + ch] = src[ch * pitch + x];
  }
}

// HWC to CHW with three channels: src holds pixels·3 bytes.
inline void deinterleave3(uint8_t* __restrict dst, const uint8_t* __restrict src, int pixels) {
  const ByteTriples k;
  const size_t pitch = static_cast<size_t>(pixels);
  int x = 0;
  for (; x + 32 <= pixels; x += 32) {
    const uint8_t* in = src + 3 * static_cast<size_t>(x);
    // Lane 0 holds the 48 bytes of pixels 0-15, lane 1 those of pixels 16-31.
    __m256i chunk[3];
    for (int j = 0; j < 3; ++j) {
      chunk[j] = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48 + 16 * j)), 1);
    }
    for (int ch = 0; ch < 3; ++ch) {
      storeBytes256(dst + ch * pitch + x,
               _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(chunk[0], k.toPlanes[0][ch]),
                                               _mm256_shuffle_epi8(chunk[1], k.toPlanes[1][ch])),
                               _mm256_shuffle_epi8(chunk[2], k.toPlanes[2][ch])));
    }
  }
  for (; x < pixels; ++x) {
    for (int ch = 0; ch < 3; ++ch) dst[ch * pitch + x] = src[3 * static_cast<size_t>(x) + ch];
  }
}

}  // namespace
}  // namespace vantorel::NQ_KERNEL_NAMESPACE

// The plain 8-bit kernels of the AVX2 and AVX-512 levels: three channels go
// through the byte shuffles above, every other shape through the plain loops.
#define NQ_DEFINE_BYTE_PLAIN_TRANSPOSES                                                  \
  void transposeDstOrder(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols) {   \
    if (srcRows == 3) return interleave3(dst, src, srcCols);                             \
    dstOrder(dst, src, srcRows, srcCols);                                                \
  }                                                                                      \
  void transposeSrcOrder(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols) {   \
    if (srcCols == 3) return deinterleave3(dst, src, srcRows);                           \
    srcOrder(dst, src, srcRows, srcCols);                                                \
  }
