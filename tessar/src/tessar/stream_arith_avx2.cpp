// AVX2 variant of the streamed float arithmetic. Compiled with -mavx2 only and reached only after a
// run-time check of the processor. Every function defined here has internal linkage, and no
// standard-library template is used, so that no AVX2-compiled copy of shared inline code can stand
// in for the baseline one.

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "tessar/stream_arith.h"

namespace vantorel::tessar::internal::avx2 {

namespace {

struct F32 {
  using T = float;
  using V = __m256;
  static constexpr int64_t kLanes = 8;
  static V load(const char* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
  static V splat(T v) { return _mm256_set1_ps(v); }
  static void stream(char* p, V v) { _mm256_stream_ps(reinterpret_cast<float*>(p), v); }
  static void fence() { _mm_sfence(); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
};

struct F64 {
  using T = double;
  using V = __m256d;
  static constexpr int64_t kLanes = 4;
  static V load(const char* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
  static V splat(T v) { return _mm256_set1_pd(v); }
  static void stream(char* p, V v) { _mm256_stream_pd(reinterpret_cast<double*>(p), v); }
  static void fence() { _mm_sfence(); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
};

#include "tessar/stream_arith.inc"

}  // namespace

const StreamArithKernel kStreamFloat32[kNumStreamArith] = {&streamArith<F32, AddOp>, &streamArith<F32, SubOp>,
                                                           &streamArith<F32, MulOp>, &streamArith<F32, DivOp>};
const StreamArithKernel kStreamFloat64[kNumStreamArith] = {&streamArith<F64, AddOp>, &streamArith<F64, SubOp>,
                                                           &streamArith<F64, MulOp>, &streamArith<F64, DivOp>};

}  // namespace vantorel::tessar::internal::avx2
