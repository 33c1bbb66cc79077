#pragma once

// The one multi-operand element loop of the library. A result tensor and up to
// kMaxOperands - 1 operands are walked together in row-major order of the result;
// the walk is handed out in runs: a count and, per operand, the address of its
// first element and its byte step. Kernels see one run per indirect call.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "tessar/tensor.h"

namespace vantorel::tessar::internal {

inline constexpr int kMaxOperands = 4;

// ptrs[0] and steps[0] belong to the result, ptrs[j] and steps[j] to operand j.
// Applying a kernel to a run equals applying it to each element of the run in order.
using RunKernel = void (*)(char* const* ptrs, const int64_t* steps, int64_t count, const void* ctx);

// An operand aligned with the result from the last dimension (missing leading dimensions
// count as extent 1). `ratio`, when given, has one entry per operand dimension and must
// satisfy extent * ratio == result extent with ratio 1 or extent 1. Without a ratio every
// extent must equal the result's or be 1 (then repeated).
struct LoopOperand {
  const Tensor* tensor;
  const std::vector<int64_t>* ratio = nullptr;
};

// Raw form: `nops` operands (result first), each with a base address, its element size and one
// stride per dimension of `shape`. Dimensions are merged only where the address sequence stays
// the same, so the visited order is row-major of `shape`; the one exception, square tiles over
// the two innermost dimensions for transposing walks, is taken only when no operand reads bytes
// of the result and the result's block addresses each element once, so no caller can tell.
struct LoopPlan {
  int nops = 0;
  int ndim = 0;
  int64_t shape[64];
  int64_t strides[kMaxOperands][64];
  char* base[kMaxOperands];
  int64_t elementBytes[kMaxOperands];
};

// Checks operand shapes against the result and fills `plan`. False, logging nothing, when an
// operand does not cover the result, or when the result has more than 64 extents other than 1
// (only views of more than 2^63 elements can).
bool planLoop(const Tensor& result, std::initializer_list<LoopOperand> operands, LoopPlan& plan);

// Runs `kernel` over every run of the plan. Nothing happens for an empty shape extent.
void runLoop(LoopPlan& plan, RunKernel kernel, const void* ctx);

// planLoop followed by runLoop.
inline bool forEachRun(const Tensor& result, std::initializer_list<LoopOperand> operands, RunKernel kernel,
                       const void* ctx = nullptr) {
  LoopPlan plan;
  if (!planLoop(result, operands, plan)) return false;
  runLoop(plan, kernel, ctx);
  return true;
}

// Rows form, for kernels that gain from seeing several runs at once (a reduction keeps one
// accumulator per row in registers and interleaves the rows' dependency chains). The kernel
// receives `rows` runs of `count` elements; run r of operand j starts at ptrs[j] + r * rowSteps[j]
// and moves by steps[j]. Each run is a run of the row-major walk, in order; the kernel may
// interleave them but must leave every result element as the runs applied one after another, each
// in order, would (for a reduction: each result element combines its elements in increasing
// position; float32 sums combine blocks of them pairwise, see reduce_kernels.h). Never tiled.
using RowsKernel = void (*)(char* const* ptrs, const int64_t* steps, int64_t count, const int64_t* rowSteps,
                            int64_t rows, const void* ctx);

void runLoopRows(LoopPlan& plan, RowsKernel kernel, const void* ctx);

// planLoop followed by runLoopRows.
inline bool forEachRows(const Tensor& result, std::initializer_list<LoopOperand> operands, RowsKernel kernel,
                        const void* ctx = nullptr) {
  LoopPlan plan;
  if (!planLoop(result, operands, plan)) return false;
  runLoopRows(plan, kernel, ctx);
  return true;
}

// Unaligned-safe element access: caller memory and strided views need not be aligned.
template <typename T>
inline T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline void store(char* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Storage type of each element type; bool is kept as its byte.
template <DType D>
struct DTypeTraits;
template <>
struct DTypeTraits<DType::kU8> {
  using type = uint8_t;
};
template <>
struct DTypeTraits<DType::kI8> {
  using type = int8_t;
};
template <>
struct DTypeTraits<DType::kI16> {
  using type = int16_t;
};
template <>
struct DTypeTraits<DType::kI32> {
  using type = int32_t;
};
template <>
struct DTypeTraits<DType::kI64> {
  using type = int64_t;
};
template <>
struct DTypeTraits<DType::kF32> {
  using type = float;
};
template <>
struct DTypeTraits<DType::kF64> {
  using type = double;
};
template <>
struct DTypeTraits<DType::kBool> {
  using type = uint8_t;
};
template <DType D>
using StorageT = typename DTypeTraits<D>::type;

// Truncation toward zero with NaN and out-of-range values giving the type's minimum, as the
// processor's conversion does; never undefined behaviour.
template <typename F>
inline int32_t truncToI32(F x) {
  const double d = static_cast<double>(x);
  if (d > -2147483649.0 && d < 2147483648.0) return static_cast<int32_t>(d);
  return INT32_MIN;
}
template <typename F>
inline int64_t truncToI64(F x) {
  const double d = static_cast<double>(x);
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
  return INT64_MIN;
}

// Converts one element value from type S to type D by the library's conversion table.
template <DType S, DType D>
inline StorageT<D> convertElement(StorageT<S> v) {
  using Out = StorageT<D>;
  constexpr bool srcFloat = S == DType::kF32 || S == DType::kF64;
  constexpr bool dstFloat = D == DType::kF32 || D == DType::kF64;
  if constexpr (D == DType::kBool) {
    return static_cast<Out>(v != 0 ? 1 : 0);
  } else if constexpr (S == DType::kBool) {
    return static_cast<Out>(v != 0 ? 1 : 0);
  } else if constexpr (dstFloat) {
    return static_cast<Out>(v);
  } else if constexpr (srcFloat) {
    if constexpr (D == DType::kI64) {
      return truncToI64(v);
    } else {
      return static_cast<Out>(truncToI32(v));
    }
  } else {
    // Integer to integer: C++20 conversions are modular, which gives low bits, sign and zero extension.
    return static_cast<Out>(v);
  }
}

// Element copy kernels by element type (null never occurs: every element type has one).
using ElementCopyKernel = void (*)(void* dst, const void* src);
extern const ElementCopyKernel copyKernels[kNumDTypes];

// Copy kernels by element type: a run whose operands are both packed and do not overlap moves
// as one memcpy; otherwise element by element in order, which keeps the element order when
// source and destination overlap.
RunKernel copyRunKernel(DType dtype);
// Conversion kernels by (source, target); null for equal types.
RunKernel convertRunKernel(DType src, DType dst);

}  // namespace vantorel::tessar::internal
