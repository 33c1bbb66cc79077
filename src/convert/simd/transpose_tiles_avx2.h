// Tile transposes with 256-bit AVX operations that the AVX2 and AVX-512
// levels share.
//
// The including file defines NQ_KERNEL_NAMESPACE first and is compiled with
// at least AVX2; each level compiles its own copy.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#ifndef NQ_KERNEL_NAMESPACE
#error "define NQ_KERNEL_NAMESPACE before including transpose_tiles_avx2.h"
#endif

namespace vantorel::NQ_KERNEL_NAMESPACE {
namespace {

// 32-bit 8 x 8: 32-bit interleaves, 64-bit pair shuffles, exchanges of 128-bit lanes.
void tile8x8(uint32_t* out, size_t outPitch, const uint32_t* in, size_t inPitch) {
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
    _mm256_storeu_ps(reinterpret_cast<float*>(out + k * outPitch), _mm256_permute2f128_ps(u[k], u[4 + k], 0x20));
    _mm256_storeu_ps(reinterpret_cast<float*>(out + (4 + k) * outPitch),
                     _mm256_permute2f128_ps(u[k], u[4 + k], 0x31));
  }
}

}  // namespace
}  // namespace vantorel::NQ_KERNEL_NAMESPACE
