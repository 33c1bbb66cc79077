#pragma once

// Element semantics of the reductions, arg-reductions and fills, and the kernels that apply them.
// Instantiated by the record table only.

#include <emmintrin.h>

#include <algorithm>

#include "tessar/kernel_util.h"

namespace vantorel::tessar::internal::reduce {

// Integer arithmetic wraps; float comparisons are ordered, so a NaN element never replaces the
// accumulator and a NaN accumulator is never replaced; of two equal values the accumulator stays.
struct Sum {
  static constexpr bool has(DType d) { return d != DType::kBool; }
  template <typename T>
  static T combine(T acc, T x) {
    if constexpr (std::is_floating_point_v<T>) {
      return acc + x;
    } else {
      return wrapAdd(acc, x);
    }
  }
};

struct Prod {
  static constexpr bool has(DType d) { return d != DType::kBool; }
  template <typename T>
  static T combine(T acc, T x) {
    if constexpr (std::is_floating_point_v<T>) {
      return acc * x;
    } else {
      return wrapMul(acc, x);
    }
  }
};

struct Max {
  static constexpr bool has(DType) { return true; }
  template <typename T>
  static T combine(T acc, T x) {
    return x > acc ? x : acc;
  }
};

struct Min {
  static constexpr bool has(DType) { return true; }
  template <typename T>
  static T combine(T acc, T x) {
    return x < acc ? x : acc;
  }
};

// Float32 sums add each accumulator's positions of one call in blocks of kSumBlock: the first
// block from the accumulator's value, later ones from -0.0 (which leaves any value as it is), each
// in increasing position; the block sums are then combined pairwise. A sum added position by
// position stops growing once it reaches 2^24 times its elements; this one rounds about
// log2(blocks) more times than one block. Every other reduction combines in plain position order.
// The kernel's context, when given, points to the number of positions (below kSumBlock) that the
// accumulators already hold: the first block is that much shorter, so that a reduction that starts
// from its first element has the blocks of one that starts from 0.
inline constexpr int64_t kSumBlock = 128;

template <typename Op, DType D>
inline constexpr bool kFloat32Sum = (D == DType::kF32) && std::is_same_v<Op, Sum>;

// The sums of consecutive blocks of up to `Lanes` accumulators, combined pairwise: level k holds
// the sum of 2^k blocks, and the sum of earlier blocks is always the left operand.
template <typename T, int Lanes>
class PairwiseSums {
 public:
  explicit PairwiseSums(int lanes) : lanes_(lanes) {}

  void push(const T* block) {
    T carry[Lanes];
    std::copy(block, block + lanes_, carry);
    int k = 0;
    for (uint64_t n = blocks_; (n & 1) != 0; n >>= 1, ++k) {
      for (int j = 0; j < lanes_; ++j) carry[j] = levels_[k][j] + carry[j];
    }
    std::copy(carry, carry + lanes_, levels_[k]);
    ++blocks_;
  }

  // At least one block was pushed.
  void total(T* out) const {
    bool first = true;
    for (int k = 63; k >= 0; --k) {
      if (((blocks_ >> k) & 1) == 0) continue;
      for (int j = 0; j < lanes_; ++j) out[j] = first ? levels_[k][j] : out[j] + levels_[k][j];
      first = false;
    }
  }

 private:
  T levels_[64][Lanes];
  uint64_t blocks_ = 0;
  int lanes_;
};

// Combines positions [0, count) into `lanes` accumulators (start values in `acc`, which already
// hold `held` positions; results back in it) through `block(first, n, acc)`, which combines
// positions [first, first + n) in order. A block works on local copies of the accumulators: the
// elements it reads might alias `acc`, which would keep them out of registers.
template <typename Op, DType D, int Lanes, typename Block>
void accumulate(StorageT<D>* acc, int lanes, int64_t count, int64_t held, Block&& block) {
  if constexpr (kFloat32Sum<Op, D>) {
    if (count > kSumBlock - held) {
      PairwiseSums<float, Lanes> pairs(lanes);
      float part[Lanes];
      for (int64_t first = 0, n = 0; first < count; first += n) {
        if (first == 0) {
          std::copy(acc, acc + lanes, part);
          n = std::min(kSumBlock - held, count);
        } else {
          std::fill(part, part + lanes, -0.0f);
          n = std::min(kSumBlock, count - first);
        }
        block(first, n, part);
        pairs.push(part);
      }
      pairs.total(acc);
      return;
    }
  }
  block(int64_t{0}, count, acc);
}

// Float32 sums of `4 * G` packed rows, one accumulator each (`acc` holds their start values and
// receives the sums): 4 x 4 blocks are transposed in registers, so that one vector addition moves
// four rows' sums on by one position, in increasing position within each row.
template <int G>
void sumRowGroupsF32(const char* x, int64_t rowStep, int64_t count, float* acc) {
  __m128 sums[G];
  for (int g = 0; g < G; ++g) sums[g] = _mm_loadu_ps(acc + 4 * g);
  int64_t c = 0;
  for (; c + 4 <= count; c += 4) {
    for (int g = 0; g < G; ++g) {
      const char* base = x + 4 * g * rowStep + c * 4;
      __m128 r0 = _mm_loadu_ps(reinterpret_cast<const float*>(base));
      __m128 r1 = _mm_loadu_ps(reinterpret_cast<const float*>(base + rowStep));
      __m128 r2 = _mm_loadu_ps(reinterpret_cast<const float*>(base + 2 * rowStep));
      __m128 r3 = _mm_loadu_ps(reinterpret_cast<const float*>(base + 3 * rowStep));
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      sums[g] = _mm_add_ps(sums[g], r0);
      sums[g] = _mm_add_ps(sums[g], r1);
      sums[g] = _mm_add_ps(sums[g], r2);
      sums[g] = _mm_add_ps(sums[g], r3);
    }
  }
  for (; c < count; ++c) {
    for (int g = 0; g < G; ++g) {
      const char* base = x + 4 * g * rowStep + c * 4;
      const __m128 column = _mm_setr_ps(load<float>(base), load<float>(base + rowStep), load<float>(base + 2 * rowStep),
                                        load<float>(base + 3 * rowStep));
      sums[g] = _mm_add_ps(sums[g], column);
    }
  }
  for (int g = 0; g < G; ++g) _mm_storeu_ps(acc + 4 * g, sums[g]);
}

// Float32 sums of packed rows into accumulators `accStep` bytes apart, four groups of four rows
// at a time; returns the number of rows done.
inline int64_t sumRowsF32(const char* x, int64_t rowStep, int64_t count, int64_t held, char* accs, int64_t accStep,
                          int64_t rows) {
  int64_t r = 0;
  const auto run = [&](auto groups) {
    constexpr int G = decltype(groups)::value;
    float acc[4 * G];
    for (int k = 0; k < 4 * G; ++k) acc[k] = load<float>(accs + (r + k) * accStep);
    const char* first = x + r * rowStep;
    accumulate<Sum, DType::kF32, 4 * G>(acc, 4 * G, count, held, [&](int64_t c, int64_t n, float* sums) {
      sumRowGroupsF32<G>(first + c * 4, rowStep, n, sums);
    });
    for (int k = 0; k < 4 * G; ++k) store<float>(accs + (r + k) * accStep, acc[k]);
    r += 4 * G;
  };
  while (r + 16 <= rows) run(std::integral_constant<int, 4>());
  while (r + 4 <= rows) run(std::integral_constant<int, 1>());
  return r;
}

// Rows kernel: ptrs[0] the accumulators (step 0 along the reduced dimensions), ptrs[1] the
// elements. Every accumulator combines its elements in increasing position (float32 sums in
// blocks, see kSumBlock); independent accumulators are interleaved so that their dependency
// chains overlap.
template <typename Op, DType D>
void rows(char* const* ptrs, const int64_t* steps, int64_t count, const int64_t* rowSteps, int64_t rows,
          const void* ctx) {
  using T = StorageT<D>;
  constexpr int64_t size = sizeof(T);
  const int64_t held = ctx == nullptr ? 0 : *static_cast<const int64_t*>(ctx);
  char* acc = ptrs[0];
  const char* x = ptrs[1];
  const int64_t as = steps[0], xs = steps[1], ar = rowSteps[0], xr = rowSteps[1];
  if (as == 0 && ar == 0) {
    // One accumulator: the rows' elements one after another are its positions.
    T a = load<T>(acc);
    accumulate<Op, D, 1>(&a, 1, rows * count, held, [&](int64_t first, int64_t n, T* sum) {
      T s = *sum;
      int64_t r = first / count;
      int64_t c = first % count;
      while (n > 0) {
        const int64_t m = std::min(n, count - c);
        const char* row = x + r * xr;
        for (int64_t k = c; k < c + m; ++k) s = Op::combine(s, load<T>(row + k * xs));
        n -= m;
        ++r;
        c = 0;
      }
      *sum = s;
    });
    store<T>(acc, a);
    return;
  }
  if (as == 0) {
    // One accumulator per row: several rows at a time, column by column.
    constexpr int kRows = 8;
    int64_t r = 0;
    if constexpr (kFloat32Sum<Op, D>) {
      if (xs == size) r = sumRowsF32(x, xr, count, held, acc, ar, rows);
    }
    for (; r + kRows <= rows; r += kRows) {
      T a[kRows];
      const char* row[kRows];
      for (int k = 0; k < kRows; ++k) {
        a[k] = load<T>(acc + (r + k) * ar);
        row[k] = x + (r + k) * xr;
      }
      accumulate<Op, D, kRows>(a, kRows, count, held, [&](int64_t first, int64_t n, T* sums) {
        T s[kRows];
        std::copy(sums, sums + kRows, s);
        for (int64_t c = first; c < first + n; ++c) {
          for (int k = 0; k < kRows; ++k) s[k] = Op::combine(s[k], load<T>(row[k] + c * xs));
        }
        std::copy(s, s + kRows, sums);
      });
      for (int k = 0; k < kRows; ++k) store<T>(acc + (r + k) * ar, a[k]);
    }
    for (; r < rows; ++r) {
      T a = load<T>(acc + r * ar);
      const char* row = x + r * xr;
      accumulate<Op, D, 1>(&a, 1, count, held, [&](int64_t first, int64_t n, T* sum) {
        T s = *sum;
        for (int64_t c = first; c < first + n; ++c) s = Op::combine(s, load<T>(row + c * xs));
        *sum = s;
      });
      store<T>(acc + r * ar, a);
    }
    return;
  }
  if (ar == 0) {
    // Every row combines into the same accumulators: a block of them stays in registers while
    // the rows pass.
    constexpr int64_t kBlock = 192 / size;
    constexpr int64_t kAhead = 8;
    for (int64_t c0 = 0; c0 < count; c0 += kBlock) {
      const int64_t m = std::min(kBlock, count - c0);
      T a[kBlock];
      for (int64_t k = 0; k < m; ++k) a[k] = load<T>(acc + (c0 + k) * as);
      if (m == kBlock && as == size && xs == size) {
        accumulate<Op, D, kBlock>(a, kBlock, rows, held, [&](int64_t first, int64_t n, T* sums) {
          T s[kBlock];
          std::copy(sums, sums + kBlock, s);
          for (int64_t r = first; r < first + n; ++r) {
            const char* row = x + r * xr + c0 * size;
            // Rows lie a page or more apart, where the hardware does not fetch ahead. The
            // address may lie past the tensor: a prefetch never faults.
            const uintptr_t ahead = reinterpret_cast<uintptr_t>(row) + static_cast<uintptr_t>(kAhead * xr);
            _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 128), _MM_HINT_T0);
            for (int64_t k = 0; k < kBlock; ++k) s[k] = Op::combine(s[k], load<T>(row + k * size));
          }
          std::copy(s, s + kBlock, sums);
        });
      } else {
        accumulate<Op, D, kBlock>(a, static_cast<int>(m), rows, held, [&](int64_t first, int64_t n, T* sums) {
          T s[kBlock];
          std::copy(sums, sums + m, s);
          for (int64_t r = first; r < first + n; ++r) {
            const char* row = x + r * xr + c0 * xs;
            for (int64_t k = 0; k < m; ++k) s[k] = Op::combine(s[k], load<T>(row + k * xs));
          }
          std::copy(s, s + m, sums);
        });
      }
      for (int64_t k = 0; k < m; ++k) store<T>(acc + (c0 + k) * as, a[k]);
    }
    return;
  }
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < count; ++c) {
      char* a = acc + r * ar + c * as;
      store<T>(a, Op::combine(load<T>(a), load<T>(x + r * xr + c * xs)));
    }
  }
}

template <typename Op, DType D>
constexpr RowsKernel rowsKernel() {
  if constexpr (Op::has(D)) {
    return &rows<Op, D>;
  } else {
    return nullptr;
  }
}

// Arg-reductions: a strictly greater (smaller) element replaces the value and its position, so
// the first position of the extreme value wins.
struct Greater {
  static constexpr bool has(DType d) { return d != DType::kBool; }
  template <typename T>
  static bool better(T x, T best) {
    return x > best;
  }
};

struct Smaller {
  static constexpr bool has(DType d) { return d != DType::kBool; }
  template <typename T>
  static bool better(T x, T best) {
    return x < best;
  }
};

// ptrs[0]: the values, ptrs[1]: the elements, ptrs[2]: the int64 positions of the values,
// ptrs[3]: the int64 position of each element.
template <typename Cmp, DType D>
void argRun(char* const* ptrs, const int64_t* steps, int64_t count, const void*) {
  using T = StorageT<D>;
  char* v = ptrs[0];
  const char* x = ptrs[1];
  char* idx = ptrs[2];
  const char* pos = ptrs[3];
  for (int64_t i = 0; i < count; ++i, v += steps[0], x += steps[1], idx += steps[2], pos += steps[3]) {
    const T e = load<T>(x);
    if (Cmp::better(e, load<T>(v))) {
      store<T>(v, e);
      store<int64_t>(idx, load<int64_t>(pos));
    }
  }
}

template <typename Cmp, DType D>
constexpr RunKernel argKernel() {
  if constexpr (Cmp::has(D)) {
    return &argRun<Cmp, D>;
  } else {
    return nullptr;
  }
}

// Fill kernels: one operand, written with the constant.
template <int Value, DType D>
void fillRun(char* const* ptrs, const int64_t* steps, int64_t count, const void*) {
  using T = StorageT<D>;
  const T v = static_cast<T>(Value);
  char* d = ptrs[0];
  for (int64_t i = 0; i < count; ++i, d += steps[0]) store<T>(d, v);
}

}  // namespace vantorel::tessar::internal::reduce
