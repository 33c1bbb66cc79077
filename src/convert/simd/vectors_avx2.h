// The float vector of the AVX2 conversion kernels. Included by AVX2 files only.
#pragma once

#include <immintrin.h>

#include "convert/simd/block_loops.h"

namespace vantorel::avx2 {
namespace {

struct FloatVectors {
  using Vector = __m256;
  static constexpr int kLanes = 8;
  static Vector all(float x) { return _mm256_set1_ps(x); }
  static Vector load(const float* p) { return _mm256_loadu_ps(p); }
  static Vector zero() { return _mm256_setzero_ps(); }
};

using Multipliers = BlockMultipliers<FloatVectors>;

}  // namespace
}  // namespace vantorel::avx2
