/*
 * Defines the SSE2 kernels for the streamed float arithmetic, and the variant table from which one
 * entry is picked at run time. The F32 and F64 trait structs give the shared template in
 * stream_arith.inc its vector type, lane count, load, broadcast, non-temporal store, fence and the
 * four operations. That template is instantiated once per type and operation into lists in
 * StreamArith order.
 */
#include "tessar/stream_arith.h"

#include <emmintrin.h>

#include <cstring>

#include "tessar/cpu_features.h"

namespace vantorel::tessar::internal {

namespace sse2 {

namespace {

struct F32 {
  using T = float;
  using V = __m128;
  static constexpr int64_t kLanes = 4;
  static V load(const char* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
  static V splat(T v) { return _mm_set1_ps(v); }
  // _mm_stream_ps bypasses the caches and needs a 16-byte aligned address, unlike the unaligned
  // load above.
  static void stream(char* p, V v) { _mm_stream_ps(reinterpret_cast<float*>(p), v); }
  // Streamed stores are weakly ordered; sfence makes them visible before any later store.
  static void fence() { _mm_sfence(); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V div(V a, V b) { return _mm_div_ps(a, b); }
};

struct F64 {
  using T = double;
  using V = __m128d;
  static constexpr int64_t kLanes = 2;
  static V load(const char* p) { return _mm_loadu_pd(reinterpret_cast<const double*>(p)); }
  static V splat(T v) { return _mm_set1_pd(v); }
  static void stream(char* p, V v) { _mm_stream_pd(reinterpret_cast<double*>(p), v); }
  static void fence() { _mm_sfence(); }
  static V add(V a, V b) { return _mm_add_pd(a, b); }
  static V sub(V a, V b) { return _mm_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V div(V a, V b) { return _mm_div_pd(a, b); }
};

#include "tessar/stream_arith.inc"

}  // namespace

// Entries follow the StreamArith order: add, sub, mul, div.
const StreamArithKernel kStreamFloat32[kNumStreamArith] = {&streamArith<F32, AddOp>, &streamArith<F32, SubOp>,
                                                           &streamArith<F32, MulOp>, &streamArith<F32, DivOp>};
const StreamArithKernel kStreamFloat64[kNumStreamArith] = {&streamArith<F64, AddOp>, &streamArith<F64, SubOp>,
                                                           &streamArith<F64, MulOp>, &streamArith<F64, DivOp>};

}  // namespace sse2

const StreamArithVariant kStreamArithVariants[kNumStreamArithVariants] = {
    {"sse2", &always, sse2::kStreamFloat32, sse2::kStreamFloat64},
    {"avx2", &hasAvx2, avx2::kStreamFloat32, avx2::kStreamFloat64},
};

const StreamArithVariant& selectedStreamArithVariant() {
  // A function-local static, so the processor check runs once, on the first call, with thread-safe
  // initialisation; index 1 is the avx2 entry.
  static const StreamArithVariant& chosen = kStreamArithVariants[hasAvx2() ? 1 : 0];
  return chosen;
}

}  // namespace vantorel::tessar::internal
