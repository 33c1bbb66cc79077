#pragma once

// Matrix-product kernels and their variants. Every variant computes each output element as the
// reference does: the products lhs[i][j] * rhs[j][n] added in increasing j, each product and
// each sum rounded to the element type (no fused multiply-add), the first product stored rather
// than added to zero. Variants differ only in blocking and vector width.
//
// The AVX2 file includes this header; it holds declarations only, so that no inline code
// compiled for AVX2 can be shared with code that runs on any processor.

#include <cstdint>

namespace vantorel::tessar::internal {

// lhs: m x k packed elements, rhs: k x n, out: m x n; any alignment. k = 0 stores zeros.
using MatmulFloatKernel = void (*)(int32_t m, int32_t n, int32_t k, const float* lhs, const float* rhs, float* out);
using MatmulDoubleKernel = void (*)(int32_t m, int32_t n, int32_t k, const double* lhs, const double* rhs, double* out);

struct MatmulVariant {
  const char* name;
  bool (*supported)();
  MatmulFloatKernel matmulFloat;
  MatmulDoubleKernel matmulDouble;
};

// The scalar reference first, then the vector variants by increasing instruction-set level.
inline constexpr int kNumMatmulVariants = 3;
extern const MatmulVariant kMatmulVariants[kNumMatmulVariants];

// The best variant the processor supports, chosen on first use.
const MatmulVariant& selectedMatmulVariant();

namespace avx2 {
void matmulFloat(int32_t m, int32_t n, int32_t k, const float* lhs, const float* rhs, float* out);
void matmulDouble(int32_t m, int32_t n, int32_t k, const double* lhs, const double* rhs, double* out);
}  // namespace avx2

}  // namespace vantorel::tessar::internal
