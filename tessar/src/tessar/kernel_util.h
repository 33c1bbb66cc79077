#pragma once

// Element arithmetic shared by the operator kernels: wrapping integer arithmetic without
// undefined behaviour, the integer-to-float rule of the floating operators, and the element
// types in DType order for building kernel tables.

#include <cstdint>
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
