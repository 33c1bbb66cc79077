/*
 * Computes matrix products of tensors with interchangeable float and double kernels.
 * Tensor::matmul promotes both sides to a common floating type, makes them packed, checks shapes
 * and charges the work meter. It then hands packed m x k and k x n buffers to the variant chosen
 * once per process. The variants are the scalar reference, the blocked template driven by the SSE2
 * adapters, and an AVX2 build.
 */
#include "tessar/matmul.h"

#include <emmintrin.h>

#include <cstring>

#include "tessar/cpu_features.h"
#include "tessar/free_functions.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

namespace internal {

namespace {

// Reads through memcpy, so lhs, rhs and out may have any alignment.
template <typename T>
T getElement(const T* p, int64_t i) {
  T v;
  std::memcpy(&v, p + i, sizeof(T));
  return v;
}

template <typename T>
void putElement(T* p, int64_t i, T v) {
  std::memcpy(p + i, &v, sizeof(T));
}

// The definition every variant reproduces: rows, then j, then a contiguous run over n.
template <typename T>
void referenceMatmul(int32_t m, int32_t n, int32_t k, const T* lhs, const T* rhs, T* out) {
  // With no products every output is zero; the byte count is computed in size_t.
  if (k == 0) {
    std::memset(static_cast<void*>(out), 0, static_cast<size_t>(m) * n * sizeof(T));
    return;
  }
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < k; ++j) {
      const T x = getElement(lhs, i * k + j);
      for (int64_t c = 0; c < n; ++c) {
        const T product = x * getElement(rhs, j * n + c);
        // The first product is stored rather than added to zero so that a -0.0 product stays -0.0
        // (0.0 + -0.0 would give +0.0).
        putElement(out, i * n + c, j == 0 ? product : product + getElement(out, i * n + c));
      }
    }
  }
}

// SSE2 variant: the baseline of x86-64.
struct Sse2Float {
  using T = float;
  using V = __m128;
  // Elements per 128-bit register: four floats here, two doubles in Sse2Double.
  static constexpr int64_t kLanes = 4;
  static T get(const T* p, int64_t i) { return getElement(p, i); }
  static void put(T* p, int64_t i, T v) { putElement(p, i, v); }
  static V load(const T* p) { return _mm_loadu_ps(p); }
  static void store(T* p, V v) { _mm_storeu_ps(p, v); }
  static V splat(T v) { return _mm_set1_ps(v); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
};

struct Sse2Double {
  using T = double;
  using V = __m128d;
  static constexpr int64_t kLanes = 2;
  static T get(const T* p, int64_t i) { return getElement(p, i); }
  static void put(T* p, int64_t i, T v) { putElement(p, i, v); }
  static V load(const T* p) { return _mm_loadu_pd(p); }
  static void store(T* p, V v) { _mm_storeu_pd(p, v); }
  static V splat(T v) { return _mm_set1_pd(v); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V add(V a, V b) { return _mm_add_pd(a, b); }
};

#include "tessar/matmul_blocked.inc"

}  // namespace

const MatmulVariant kMatmulVariants[kNumMatmulVariants] = {
    {"reference", &always, &referenceMatmul<float>, &referenceMatmul<double>},
    {"sse2", &always, &blocked<Sse2Float>, &blocked<Sse2Double>},
    {"avx2", &hasAvx2, &avx2::matmulFloat, &avx2::matmulDouble},
};

const MatmulVariant& selectedMatmulVariant() {
  // The function-local static fixes the choice on first call. AVX2 (index 2) is used when the
  // processor has it, else SSE2 (index 1); the reference is never selected here.
  static const MatmulVariant& chosen = kMatmulVariants[hasAvx2() ? 2 : 1];
  return chosen;
}

}  // namespace internal

Tensor Tensor::matmul(Tensor other) const {
  const OptionalDType common = promoteTypes(dtype, other.dtype);
  if (!isElementType(common.value_or(DType::kUndefined))) {
    TESSAR_FAIL(Tensor(), "Operator \"matmul\" is not implemented for the dtype \"{}\".", dtypeName(common));
  }
  // Packed row-major copies let the kernels index lhs as i * k + j and rhs as j * n + c.
  const Tensor a = to(common).contiguous();
  const Tensor b = other.to(common).contiguous();
  if (!a.defined() || !b.defined()) return Tensor();
  if (b.dim() != 1 && b.dim() != 2) TESSAR_FAIL(Tensor(), "The number of rhs dimension for matmul should be 1 or 2.");
  if (a.dim() == 0) TESSAR_FAIL(Tensor(), "matmul: The lhs tensor must have at least one dimension");
  const int64_t k = a.shape.back();
  if (k != b.shape[0]) TESSAR_FAIL(Tensor(), "Unmatched shape, {} vs. {}", k, b.shape[0]);
  if (common != DType::kF32 && common != DType::kF64) {
    TESSAR_FAIL(Tensor(), "Matmul of integral types are not implemented yet.");
  }
  // The result drops lhs's last extent and appends rhs's columns when rhs is 2-D, e.g. [2,3,4] x
  // [4,5] gives [2,3,5].
  std::vector<int64_t> shape(a.shape.begin(), a.shape.end() - 1);
  if (b.dim() == 2) shape.push_back(b.shape[1]);
  Tensor out(shape, common);
  // With no element to write the row count may exceed the kernels' 32-bit counts; otherwise the
  // size limit of a tensor keeps every count below 2^31.
  if (!out.defined() || out.numel() == 0) return out;
  const int64_t n = b.dim() == 2 ? b.shape[1] : 1;
  // All leading lhs extents fold into rows: [2,3,5] gives m = 30 / 5 = 6.
  const int64_t m = out.numel() / n;
  // The blocked kernels do some eight multiply-adds in the time a streaming
  // loop takes to read or write one element. The product fits: m * n and k
  // are each below 2^29.
  if (!chargeWork(m * n * k / 8 + m * n)) return Tensor();
  const internal::MatmulVariant& variant = internal::selectedMatmulVariant();
  if (common == DType::kF32) {
    variant.matmulFloat(static_cast<int32_t>(m), static_cast<int32_t>(n), static_cast<int32_t>(k),
                        reinterpret_cast<const float*>(a.firstElement()),
                        reinterpret_cast<const float*>(b.firstElement()), reinterpret_cast<float*>(out.firstElement()));
  } else {
    variant.matmulDouble(static_cast<int32_t>(m), static_cast<int32_t>(n), static_cast<int32_t>(k),
                         reinterpret_cast<const double*>(a.firstElement()),
                         reinterpret_cast<const double*>(b.firstElement()),
                         reinterpret_cast<double*>(out.firstElement()));
  }
  return out;
}

}  // namespace vantorel::tessar
