// The float vector of the AVX-512 conversion kernels. Included by AVX-512 files only.
#pragma once

#include <immintrin.h>

#include "convert/simd/block_loops.h"

namespace vantorel::avx512 {
namespace {

struct FloatVectors {
  using Vector = __m512;
  static constexpr int kLanes = 16;
  static Vector all(float x) { return _mm512_set1_ps(x); }
  static Vector load(const float* p) { return _mm512_loadu_ps(p); }
  static Vector zero() { return _mm512_setzero_ps(); }
};

using Multipliers = BlockMultipliers<FloatVectors>;

}  // namespace
}  // namespace vantorel::avx512
