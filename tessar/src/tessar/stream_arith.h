#pragma once

// Float arithmetic over large packed runs, written with streaming stores (results that exceed the
// caches; see kStreamBytes), in one variant per instruction-set level. Each result is the IEEE
// result of one operation in the element type, as the element kernels compute it.
//
// The AVX2 file includes this header; it holds declarations only, so that no inline code
// compiled for AVX2 can be shared with code that runs on any processor.

#include <cstdint>

namespace vantorel::tessar::internal {

// d[i] = a[i] op b[i] (or op b[0] with `scalarB`), for i < count; `d` does not overlap the
// operands; any alignment of the element size.
using StreamArithKernel = void (*)(char* d, const char* a, const char* b, int64_t count, bool scalarB);

// Order of the kernels in each variant's lists.
enum StreamArith : int { kStreamAdd, kStreamSub, kStreamMul, kStreamDiv, kNumStreamArith };

struct StreamArithVariant {
  const char* name;
  bool (*supported)();
  const StreamArithKernel* float32;  // kNumStreamArith kernels
  const StreamArithKernel* float64;
};

// The baseline first, then by increasing instruction-set level.
inline constexpr int kNumStreamArithVariants = 2;
extern const StreamArithVariant kStreamArithVariants[kNumStreamArithVariants];

// The best variant the processor supports, chosen on first use.
const StreamArithVariant& selectedStreamArithVariant();

namespace sse2 {
extern const StreamArithKernel kStreamFloat32[kNumStreamArith];
extern const StreamArithKernel kStreamFloat64[kNumStreamArith];
}  // namespace sse2

namespace avx2 {
extern const StreamArithKernel kStreamFloat32[kNumStreamArith];
extern const StreamArithKernel kStreamFloat64[kNumStreamArith];
}  // namespace avx2

}  // namespace vantorel::tessar::internal
