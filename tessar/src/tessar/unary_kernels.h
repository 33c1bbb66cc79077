#pragma once

// Element semantics of the unary operators and the run kernel that applies them. Each operator
// says which element types it has a kernel for (`has`), the result type for an input type
// (`Out`) and the value (`apply`). Instantiated by the record table only.

#include <cmath>
#include <cstring>

#include "tessar/kernel_util.h"
#include "tessar/run_inputs.h"

namespace vantorel::tessar::internal::unary {

struct Abs : Traits<allButBool, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> v) {
    using T = StorageT<D>;
    if constexpr (isFloatType(D)) {
      return std::fabs(v);
    } else if constexpr (std::is_unsigned_v<T>) {
      return v;
    } else {
      // (v xor s) - s with s the sign mask: the most negative value stays itself.
      const WrapT<T> s = v < 0 ? ~WrapT<T>(0) : WrapT<T>(0);
      return static_cast<T>((static_cast<WrapT<T>>(v) ^ s) - s);
    }
  }
};

struct BitwiseNot : Traits<isIntegerType, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> v) {
    return static_cast<StorageT<D>>(~static_cast<WrapT<StorageT<D>>>(v));
  }
};

// The single-precision C library function for every type but float64, the double one for it.
#define TESSAR_LIBM_UNARY(Name, f32, f64) \
  struct Name : Traits<allTypes, Float> { \
    template <DType D>                    \
    static Out<D> apply(StorageT<D> v) {  \
      if constexpr (D == DType::kF64) {   \
        return ::f64(v);                  \
      } else {                            \
        return ::f32(toFloat<D>(v));      \
      }                                   \
    }                                     \
  };
TESSAR_LIBM_UNARY(Erf, erff, erf)
TESSAR_LIBM_UNARY(Exp, expf, exp)
TESSAR_LIBM_UNARY(Log, logf, log)
TESSAR_LIBM_UNARY(Sqrt, sqrtf, sqrt)
TESSAR_LIBM_UNARY(Tanh, tanhf, tanh)
#undef TESSAR_LIBM_UNARY

struct Hardswish : Traits<isFloatType, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> x) {
    using T = StorageT<D>;
    T t = x + T(3);
    if (T(0) > t) t = T(0);
    if (t > T(6)) t = T(6);
    return (t * x) / T(6);
  }
};

struct LogicalNot : Traits<allTypes, Bool> {
  template <DType D>
  static Out<D> apply(StorageT<D> v) {
    return v == 0 ? 1 : 0;
  }
};

struct Negate : Traits<allButBool, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> v) {
    if constexpr (isFloatType(D)) {
      return -v;
    } else {
      return wrapSub<StorageT<D>>(0, v);
    }
  }
};

struct Reciprocal : Traits<allTypes, Float> {
  template <DType D>
  static Out<D> apply(StorageT<D> v) {
    return Out<D>(1) / toFloat<D>(v);
  }
};

struct Sigmoid : Traits<allTypes, Float> {
  template <DType D>
  static Out<D> apply(StorageT<D> v) {
    if constexpr (D == DType::kF64) {
      return 1.0 / (::exp(-v) + 1.0);
    } else {
      return 1.0f / (::expf(-toFloat<D>(v)) + 1.0f);
    }
  }
};

struct Square : Traits<allButBool, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> v) {
    if constexpr (isFloatType(D)) {
      return v * v;
    } else {
      return wrapMul(v, v);
    }
  }
};

// ptrs[0]: result elements of Op::Out<D>, ptrs[1]: input elements of type D.
template <typename Op, DType D>
void run(char* const* ptrs, const int64_t* steps, int64_t count, const void*) {
  using In = StorageT<D>;
  using Out = typename Op::template Out<D>;
  constexpr int64_t inSize = sizeof(In), outSize = sizeof(Out);
  char* d = ptrs[0];
  const char* s = ptrs[1];
  if (packedRunInputs(ptrs, steps, count, outSize, {inSize})) {
    // A broadcast input gives one value for the whole run.
    withRunInputs<In>(ptrs, steps, [d, count](auto x) {
      writeRun<Out>(
          d, count, [](In v) { return Op::template apply<D>(v); }, x);
    });
    return;
  }
  for (int64_t i = 0; i < count; ++i, d += steps[0], s += steps[1]) store<Out>(d, Op::template apply<D>(load<In>(s)));
}

template <typename Op, DType D>
constexpr RunKernel kernel() {
  if constexpr (Op::has(D)) {
    return &run<Op, D>;
  } else {
    return nullptr;
  }
}

}  // namespace vantorel::tessar::internal::unary
