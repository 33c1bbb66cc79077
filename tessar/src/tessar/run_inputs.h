#pragma once

// Inputs of a run whose result is packed and whose every input is either packed (its step is its
// element size) or constant (step 0: a broadcast dimension, a one-element operand or a stride-0
// view). Kernels take such runs through typed loops in which each constant input is read once
// before the loop, and a run of constant inputs only is computed once and filled, instead of
// stepping a pointer per operand and element; other runs keep their element-by-element loop.

#include <initializer_list>
#include <type_traits>

#include "tessar/kernel_util.h"

namespace vantorel::tessar::internal {

// One input of type T at `base`; Constant: the run repeats the element at `base`.
template <typename T, bool Constant>
struct RunInput {
  using Type = T;
  static constexpr bool kConstant = Constant;
  const char* base;
  T value;
  explicit RunInput(const char* p) : base(p), value(Constant ? load<T>(p) : T{}) {}
  // The input from position `first` of the run on.
  RunInput from(int64_t first) const {
    RunInput out = *this;
    if constexpr (!Constant) out.base += first * static_cast<int64_t>(sizeof(T));
    return out;
  }
  T operator[](int64_t i) const {
    if constexpr (Constant) {
      return value;
    } else {
      return load<T>(base + i * static_cast<int64_t>(sizeof(T)));
    }
  }
  // Whether the bytes this input reads over `count` positions meet [d, d + bytes).
  bool meets(const char* d, int64_t bytes, int64_t count) const {
    return overlaps(d, bytes, base, Constant ? int64_t{sizeof(T)} : count * int64_t{sizeof(T)});
  }
};

// Whether every one of the RunInput types (references allowed) repeats one element.
template <typename... Inputs>
inline constexpr bool allConstant = (std::remove_cvref_t<Inputs>::kConstant && ...);

// Whether a run takes the typed loops: its result (operand 0) is packed with elements of
// `outSize` bytes, and each input j = 1, 2, ... is packed or constant with elements of the j-th
// of `inSizes`. A constant input that lies among the result's bytes is excluded: the run may
// write it before a later position reads it, and element order then decides the value.
inline bool packedRunInputs(char* const* ptrs, const int64_t* steps, int64_t count, int64_t outSize,
                            std::initializer_list<int64_t> inSizes) {
  if (steps[0] != outSize) return false;
  int j = 1;
  for (const int64_t size : inSizes) {
    const bool ok = steps[j] == size || (steps[j] == 0 && !overlaps(ptrs[0], count * outSize, ptrs[j], size));
    if (!ok) return false;
    ++j;
  }
  return true;
}

namespace detail {
template <typename... Ts>
struct TypeList {};

template <typename F, typename... Made>
void withInputs(char* const*, const int64_t*, F& f, TypeList<>, Made... made) {
  f(made...);
}

template <typename F, typename T, typename... Rest, typename... Made>
void withInputs(char* const* ptrs, const int64_t* steps, F& f, TypeList<T, Rest...>, Made... made) {
  constexpr int j = static_cast<int>(sizeof...(Made)) + 1;
  if (steps[j] == 0) {
    withInputs(ptrs, steps, f, TypeList<Rest...>{}, made..., RunInput<T, true>(ptrs[j]));
  } else {
    withInputs(ptrs, steps, f, TypeList<Rest...>{}, made..., RunInput<T, false>(ptrs[j]));
  }
}

// out[i] = f(inputs[i]...) for i < n. The inputs start at the first position written, so that
// every input address is the start plus i elements, which the compiler turns into vector loads.
template <typename Out, typename F, typename... Inputs>
inline void writeElements(char* out, int64_t n, const F& f, Inputs... inputs) {
  for (int64_t i = 0; i < n; ++i) store<Out>(out + i * static_cast<int64_t>(sizeof(Out)), f(inputs[i]...));
}
}  // namespace detail

// Calls f with one RunInput per input of a run that packedRunInputs accepted, input j of element
// type Ts[j - 1]: each combination of packed and constant inputs is its own instance of f.
template <typename... Ts, typename F>
void withRunInputs(char* const* ptrs, const int64_t* steps, F&& f) {
  detail::withInputs(ptrs, steps, f, detail::TypeList<Ts...>{});
}

// Unsigned integer of S bytes, through which kernels that only move elements move a whole one.
template <size_t S>
using ElementBytes =
    std::conditional_t<S == 1, uint8_t,
                       std::conditional_t<S == 2, uint16_t, std::conditional_t<S == 4, uint32_t, uint64_t>>>;

// How a typed loop stores its results: large runs streamed past the caches (the element-wise
// operators, as their packed runs always were), or through the caches (where, clamp, copies and
// conversions, whose results the caller may read next).
enum class Stores { kStreamLarge, kCached };

// Writes `value` to `count` packed positions of type T at `d`.
template <typename T, Stores S = Stores::kStreamLarge>
inline void fillRun(char* d, int64_t count, T value) {
  constexpr int64_t size = sizeof(T);
  const auto compute = [value](int64_t, int64_t n, char* out) {
    for (int64_t i = 0; i < n; ++i) store<T>(out + i * size, value);
  };
  if (S == Stores::kStreamLarge && streams<size>(d, count)) {
    streamRun<size>(d, count, compute);
  } else {
    compute(0, count, d);
  }
}

// Writes f(element of each input) as Out to each of the `count` positions of the packed run at
// `d`: once and filled when every input is constant; a large run to be streamed is streamed when
// no input reads the result's bytes.
template <typename Out, Stores S = Stores::kStreamLarge, typename F, typename... Inputs>
inline void writeRun(char* d, int64_t count, const F& f, Inputs... inputs) {
  constexpr int64_t size = sizeof(Out);
  if constexpr (allConstant<Inputs...>) {
    fillRun<Out, S>(d, count, f(inputs.value...));
  } else {
    const auto compute = [&](int64_t first, int64_t n, char* out) {
      detail::writeElements<Out>(out, n, f, inputs.from(first)...);
    };
    if (S == Stores::kStreamLarge && streams<size>(d, count) && !(inputs.meets(d, count * size, count) || ...)) {
      streamRun<size>(d, count, compute);
    } else {
      compute(0, count, d);
    }
  }
}

}  // namespace vantorel::tessar::internal
