// The float vector of the baseline conversion kernels: SSE2.
#pragma once

#include <emmintrin.h>

#include "convert/simd/block_loops.h"

namespace vantorel::baseline {
namespace {

struct FloatVectors {
  using Vector = __m128;
  static constexpr int kLanes = 4;
  static Vector all(float x) { return _mm_set1_ps(x); }
  static Vector load(const float* p) { return _mm_loadu_ps(p); }
  static Vector zero() { return _mm_setzero_ps(); }
};

using Multipliers = BlockMultipliers<FloatVectors>;

}  // namespace
}  // namespace vantorel::baseline
