#pragma once

// Element arithmetic shared by the operator kernels: wrapping integer arithmetic without
// undefined behaviour, the integer-to-float rule of the floating operators, and the element
// types in DType order for building kernel tables.

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tessar/loop.h"

namespace vantorel::tessar::internal {

inline constexpr DType kElementTypes[kNumDTypes] = {DType::kU8,  DType::kI8,  DType::kI16, DType::kI32,
                                                    DType::kI64, DType::kF32, DType::kF64, DType::kBool};

inline constexpr bool isFloatType(DType d) { return d == DType::kF32 || d == DType::kF64; }
inline constexpr bool isIntegerType(DType d) { return !isFloatType(d) && d != DType::kBool; }

// Integer arithmetic runs in an unsigned type of at least the width of int, so that neither the
// usual promotions nor overflow can reach undefined behaviour; the result keeps the low bits.
template <typename T>
using WrapT = std::conditional_t<(sizeof(T) < sizeof(uint32_t)), uint32_t, std::make_unsigned_t<T>>;

template <typename T>
inline T wrapAdd(T a, T b) {
  return static_cast<T>(static_cast<WrapT<T>>(a) + static_cast<WrapT<T>>(b));
}
template <typename T>
inline T wrapSub(T a, T b) {
  return static_cast<T>(static_cast<WrapT<T>>(a) - static_cast<WrapT<T>>(b));
}
template <typename T>
inline T wrapMul(T a, T b) {
  return static_cast<T>(static_cast<WrapT<T>>(a) * static_cast<WrapT<T>>(b));
}

// Result type of a floating operator on an element of type D: float64 stays float64, every
// other type computes in single precision.
template <DType D>
using FloatOf = std::conditional_t<D == DType::kF64, double, float>;

// Integers (bool and uint8 zero-extended, narrower signed types sign-extended) to float32,
// 32- and 64-bit values rounded to nearest; floats unchanged.
template <DType D>
inline FloatOf<D> toFloat(StorageT<D> v) {
  return static_cast<FloatOf<D>>(v);
}

// The instance of a kernel that moves whole elements for the element size of `dtype`; null for
// kUndefined.
template <template <size_t> typename Kernel>
RunKernel bySize(DType dtype) {
  switch (elementSize(dtype)) {
    case 1:
      return &Kernel<1>::run;
    case 2:
      return &Kernel<2>::run;
    case 4:
      return &Kernel<4>::run;
    case 8:
      return &Kernel<8>::run;
    default:
      return nullptr;
  }
}

// Packed results of at least this many bytes exceed the caches: they go to memory with streaming
// stores, which saves reading each destination line before it is written over.
inline constexpr int64_t kStreamBytes = int64_t{1} << 20;

// Whether [a, a + aBytes) and [b, b + bBytes) share a byte.
inline bool overlaps(const char* a, int64_t aBytes, const char* b, int64_t bBytes) {
  const auto au = reinterpret_cast<uintptr_t>(a), bu = reinterpret_cast<uintptr_t>(b);
  return au < bu + static_cast<uintptr_t>(bBytes) && bu < au + static_cast<uintptr_t>(aBytes);
}

// Whether a packed run of `count` results of Size bytes at `d` takes the streaming path: large,
// and aligned to its element size so that it reaches 16-byte alignment.
template <int64_t Size>
inline bool streams(const char* d, int64_t count) {
  return count * Size >= kStreamBytes && reinterpret_cast<uintptr_t>(d) % Size == 0;
}

// Writes a packed run of `count` results of Size bytes at `d`: `compute(first, n, out)` writes
// results first .. first + n - 1 to `out`. Each 16 bytes of results are computed into a local
// that stays in a register and streamed from there; the inputs must not overlap `d`.
template <int64_t Size, typename Compute>
inline void streamRun(char* d, int64_t count, Compute&& compute) {
  constexpr int64_t kLane = 16 / Size;
  int64_t i = 0;
  for (; i < count && reinterpret_cast<uintptr_t>(d + i * Size) % 16 != 0; ++i) compute(i, 1, d + i * Size);
  for (; i + kLane <= count; i += kLane) {
    alignas(16) char lane[16];
    compute(i, kLane, lane);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i * Size), _mm_load_si128(reinterpret_cast<const __m128i*>(lane)));
  }
  if (i < count) compute(i, count - i, d + i * Size);
  // Streaming stores are weakly ordered: they are complete before anything else is stored.
  _mm_sfence();
}

// Operator descriptions: which element types an operator has a kernel for (`has`) and its result
// type for an operand type (`Out`); each operator adds its value (`apply`).
constexpr bool allTypes(DType) { return true; }
constexpr bool allButBool(DType d) { return d != DType::kBool; }

template <DType D>
using Same = StorageT<D>;
template <DType D>
using Bool = uint8_t;
template <DType D>
using Float = FloatOf<D>;

template <bool (*Has)(DType), template <DType> typename OutOf>
struct Traits {
  static constexpr bool has(DType d) { return Has(d); }
  template <DType D>
  using Out = OutOf<D>;
};

}  // namespace vantorel::tessar::internal
