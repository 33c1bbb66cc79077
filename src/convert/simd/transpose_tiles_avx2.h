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

}  // namespace
}  // namespace vantorel::NQ_KERNEL_NAMESPACE
