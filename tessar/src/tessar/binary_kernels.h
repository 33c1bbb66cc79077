#pragma once

// Element semantics of the binary operators on operands of the common type D, and the run
// kernel that applies them. Instantiated by the record table only.

#include <cmath>

#include "tessar/kernel_util.h"
#include "tessar/run_inputs.h"
#include "tessar/stream_arith.h"

namespace vantorel::tessar::internal::binary {

// Entries that no method selects (each method requests a float type): computed in float64 and
// stored by the conversion rules, so that they stay defined for every input.
template <DType D, typename F>
StorageT<D> viaDouble(StorageT<D> a, StorageT<D> b, F f) {
  return convertElement<DType::kF64, D>(f(static_cast<double>(a), static_cast<double>(b)));
}

struct Add : Traits<allTypes, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    if constexpr (D == DType::kBool) {
      return (a != 0 || b != 0) ? 1 : 0;
    } else if constexpr (isFloatType(D)) {
      return a + b;
    } else {
      return wrapAdd(a, b);
    }
  }
};

struct Sub : Traits<allButBool, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    if constexpr (isFloatType(D)) {
      return a - b;
    } else {
      return wrapSub(a, b);
    }
  }
};

struct Mul : Traits<allTypes, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    if constexpr (D == DType::kBool) {
      return (a != 0 && b != 0) ? 1 : 0;
    } else if constexpr (isFloatType(D)) {
      return a * b;
    } else {
      return wrapMul(a, b);
    }
  }
};

struct Div : Traits<allTypes, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    if constexpr (isFloatType(D)) {
      return a / b;
    } else {
      return viaDouble<D>(a, b, [](double x, double y) { return x / y; });
    }
  }
};

struct Fmod : Traits<allTypes, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    if constexpr (D == DType::kF32) {
      return ::fmodf(a, b);
    } else if constexpr (D == DType::kF64) {
      return ::fmod(a, b);
    } else {
      return viaDouble<D>(a, b, [](double x, double y) { return ::fmod(x, y); });
    }
  }
};

// fmod moved to the divisor's sign: zero or the sign of b.
struct Remainder : Traits<allTypes, Same> {
  template <typename T>
  static T toDivisorSign(T r, T b) {
    if ((r > 0 && b < 0) || (r < 0 && b > 0)) r = r + b;
    return r;
  }
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    if constexpr (D == DType::kF32) {
      return toDivisorSign(::fmodf(a, b), b);
    } else if constexpr (D == DType::kF64) {
      return toDivisorSign(::fmod(a, b), b);
    } else {
      return viaDouble<D>(a, b, [](double x, double y) { return toDivisorSign(::fmod(x, y), y); });
    }
  }
};

// Comparisons: natural order of the storage type (unsigned bytes for uint8 and bool), ordered
// IEEE comparisons for floats.
#define TESSAR_COMPARISON(Name, op)                     \
  struct Name : Traits<allTypes, Bool> {                \
    template <DType D>                                  \
    static Out<D> apply(StorageT<D> a, StorageT<D> b) { \
      return (a op b) ? 1 : 0;                          \
    }                                                   \
  };
TESSAR_COMPARISON(Less, <)
TESSAR_COMPARISON(LessEqual, <=)
TESSAR_COMPARISON(Greater, >)
TESSAR_COMPARISON(GreaterEqual, >=)
TESSAR_COMPARISON(Equal, ==)
TESSAR_COMPARISON(NotEqual, !=)
#undef TESSAR_COMPARISON

struct BitwiseAnd : Traits<isIntegerType, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    return static_cast<StorageT<D>>(a & b);
  }
};

// Logical operators: non-zero is true, NaN included.
#define TESSAR_LOGICAL(Name, expr)                      \
  struct Name : Traits<allTypes, Bool> {                \
    template <DType D>                                  \
    static Out<D> apply(StorageT<D> a, StorageT<D> b) { \
      const bool x = a != 0, y = b != 0;                \
      return (expr) ? 1 : 0;                            \
    }                                                   \
  };
TESSAR_LOGICAL(LogicalAnd, x&& y)
TESSAR_LOGICAL(LogicalOr, x || y)
TESSAR_LOGICAL(LogicalXor, x != y)
#undef TESSAR_LOGICAL

// b when b > a, otherwise a: a NaN in a is kept, a NaN in b ignored, -0.0 against +0.0 gives a.
struct Maximum : Traits<allTypes, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    return b > a ? b : a;
  }
};

// The bound is b; a NaN on either side gives a.
struct ClampMin : Traits<allButBool, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    return Maximum::apply<D>(a, b);
  }
};

struct ClampMax : Traits<allButBool, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    return b < a ? b : a;
  }
};

// Integer power by square-and-multiply in the type's width; the exponent halves toward zero, so
// a negative exponent acts as its magnitude.
struct Pow : Traits<allButBool, Same> {
  template <DType D>
  static Out<D> apply(StorageT<D> a, StorageT<D> b) {
    using T = StorageT<D>;
    if constexpr (D == DType::kF32) {
      return ::powf(a, b);
    } else if constexpr (D == DType::kF64) {
      return ::pow(a, b);
    } else {
      T r = 1, base = a, e = b;
      while (e != 0) {
        if (e % 2 != 0) r = wrapMul(r, base);
        base = wrapMul(base, base);
        e = static_cast<T>(e / 2);
      }
      return r;
    }
  }
};

// Position of an arithmetic operator in the streamed-arithmetic variants; -1 for the others.
template <typename Op>
constexpr int streamArithIndex() {
  if constexpr (std::is_same_v<Op, Add>) {
    return kStreamAdd;
  } else if constexpr (std::is_same_v<Op, Sub>) {
    return kStreamSub;
  } else if constexpr (std::is_same_v<Op, Mul>) {
    return kStreamMul;
  } else if constexpr (std::is_same_v<Op, Div>) {
    return kStreamDiv;
  } else {
    return -1;
  }
}

// A run with a packed result and inputs each packed or constant (RunInput); a large run of float
// arithmetic with a packed left input is streamed through the variant the processor runs best.
template <typename Op, DType D, typename X, typename Y>
void packedRun(char* d, X x, Y y, int64_t count) {
  using In = StorageT<D>;
  using Out = typename Op::template Out<D>;
  constexpr int64_t outSize = sizeof(Out);
  if constexpr (!X::kConstant && isFloatType(D) && streamArithIndex<Op>() >= 0) {
    const int64_t bytes = count * outSize;
    if (streams<outSize>(d, count) && !x.meets(d, bytes, count) && !y.meets(d, bytes, count)) {
      const StreamArithVariant& variant = selectedStreamArithVariant();
      const StreamArithKernel* kernels = D == DType::kF32 ? variant.float32 : variant.float64;
      kernels[streamArithIndex<Op>()](d, x.base, y.base, count, Y::kConstant);
      return;
    }
  }
  writeRun<Out>(
      d, count, [](In a, In b) { return Op::template apply<D>(a, b); }, x, y);
}

// ptrs[0]: result, ptrs[1]: left operand, ptrs[2]: right operand, both of type D.
template <typename Op, DType D>
void run(char* const* ptrs, const int64_t* steps, int64_t count, const void*) {
  using In = StorageT<D>;
  using Out = typename Op::template Out<D>;
  constexpr int64_t inSize = sizeof(In), outSize = sizeof(Out);
  char* d = ptrs[0];
  const char* a = ptrs[1];
  const char* b = ptrs[2];
  if (packedRunInputs(ptrs, steps, count, outSize, {inSize, inSize})) {
    withRunInputs<In, In>(ptrs, steps, [&](auto x, auto y) { packedRun<Op, D>(d, x, y, count); });
    return;
  }
  for (int64_t i = 0; i < count; ++i, d += steps[0], a += steps[1], b += steps[2]) {
    store<Out>(d, Op::template apply<D>(load<In>(a), load<In>(b)));
  }
}

template <typename Op, DType D>
constexpr RunKernel kernel() {
  if constexpr (Op::has(D)) {
    return &run<Op, D>;
  } else {
    return nullptr;
  }
}

}  // namespace vantorel::tessar::internal::binary
