// AVX2 variant of the matrix-product kernels. Compiled with -mavx2 only (no FMA: each product and
// each sum is rounded on its own) and reached only after a run-time check of the processor. Every
// function defined here has internal linkage, and no standard-library template is used, so that
// no AVX2-compiled copy of shared inline code can stand in for the baseline one.

#include <immintrin.h>
#include <string.h>

#include "tessar/matmul.h"

namespace vantorel::tessar::internal::avx2 {

namespace {

float getF(const float* p, int64_t i) {
  float v;
  memcpy(&v, p + i, sizeof v);
  return v;
}
double getD(const double* p, int64_t i) {
  double v;
  memcpy(&v, p + i, sizeof v);
  return v;
}
void putF(float* p, int64_t i, float v) { memcpy(p + i, &v, sizeof v); }
void putD(double* p, int64_t i, double v) { memcpy(p + i, &v, sizeof v); }

struct Float {
  using T = float;
  using V = __m256;
  static constexpr int64_t kLanes = 8;
  static T get(const T* p, int64_t i) { return getF(p, i); }
  static void put(T* p, int64_t i, T v) { putF(p, i, v); }
  static V load(const T* p) { return _mm256_loadu_ps(p); }
  static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  static V splat(T v) { return _mm256_set1_ps(v); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
};

struct Double {
  using T = double;
  using V = __m256d;
  static constexpr int64_t kLanes = 4;
  static T get(const T* p, int64_t i) { return getD(p, i); }
  static void put(T* p, int64_t i, T v) { putD(p, i, v); }
  static V load(const T* p) { return _mm256_loadu_pd(p); }
  static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
  static V splat(T v) { return _mm256_set1_pd(v); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
};

#include "tessar/matmul_blocked.inc"

}  // namespace

void matmulFloat(int32_t m, int32_t n, int32_t k, const float* lhs, const float* rhs, float* out) {
  blocked<Float>(m, n, k, lhs, rhs, out);
}

void matmulDouble(int32_t m, int32_t n, int32_t k, const double* lhs, const double* rhs, double* out) {
  blocked<Double>(m, n, k, lhs, rhs, out);
}

}  // namespace vantorel::tessar::internal::avx2
