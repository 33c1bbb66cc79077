#include "tessar/loop.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tessar/run_inputs.h"
#include "tessar/work_meter.h"

namespace vantorel::tessar::internal {

namespace {

bool mulFits(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

template <size_t S>
void copyElement(void* dst, const void* src) {
  std::memcpy(dst, src, S);
}

template <size_t S>
void copyRun(char* const* ptrs, const int64_t* steps, int64_t count, const void*) {
  char* d = ptrs[0];
  const char* s = ptrs[1];
  constexpr int64_t size = static_cast<int64_t>(S);
  if (steps[0] == size && steps[1] == size) {
    const auto du = reinterpret_cast<uintptr_t>(d);
    const auto su = reinterpret_cast<uintptr_t>(s);
    const auto bytes = static_cast<uintptr_t>(count) * S;
    if (du + bytes <= su || su + bytes <= du) {
      std::memcpy(d, s, bytes);
      return;
    }
  }
  // A broadcast source repeats one element over the run.
  if (steps[1] == 0 && packedRunInputs(ptrs, steps, count, size, {size})) {
    fillRun<ElementBytes<S>, Stores::kCached>(d, count, load<ElementBytes<S>>(s));
    return;
  }
  const int64_t ds = steps[0];
  const int64_t ss = steps[1];
  for (int64_t i = 0; i < count; ++i) {
    std::memcpy(d, s, S);
    d += ds;
    s += ss;
  }
}

template <DType S, DType D>
void convertRun(char* const* ptrs, const int64_t* steps, int64_t count, const void*) {
  using In = StorageT<S>;
  using Out = StorageT<D>;
  char* d = ptrs[0];
  const char* s = ptrs[1];
  if (steps[0] == static_cast<int64_t>(sizeof(Out)) && steps[1] == static_cast<int64_t>(sizeof(In))) {
    for (int64_t i = 0; i < count; ++i) {
      store<Out>(d + i * static_cast<int64_t>(sizeof(Out)),
                 convertElement<S, D>(load<In>(s + i * static_cast<int64_t>(sizeof(In)))));
    }
    return;
  }
  if (steps[1] == 0 && packedRunInputs(ptrs, steps, count, int64_t{sizeof(Out)}, {int64_t{sizeof(In)}})) {
    fillRun<Out, Stores::kCached>(d, count, convertElement<S, D>(load<In>(s)));
    return;
  }
  const int64_t ds = steps[0];
  const int64_t ss = steps[1];
  for (int64_t i = 0; i < count; ++i) {
    store<Out>(d, convertElement<S, D>(load<In>(s)));
    d += ds;
    s += ss;
  }
}

constexpr DType kTypes[kNumDTypes] = {DType::kU8,  DType::kI8,  DType::kI16, DType::kI32,
                                      DType::kI64, DType::kF32, DType::kF64, DType::kBool};

template <DType S, size_t... J>
constexpr std::array<RunKernel, kNumDTypes> convertRow(std::index_sequence<J...>) {
  return {[]() -> RunKernel {
    if constexpr (S == kTypes[J]) {
      return nullptr;
    } else {
      return &convertRun<S, kTypes[J]>;
    }
  }()...};
}

template <size_t... I>
constexpr std::array<std::array<RunKernel, kNumDTypes>, kNumDTypes> convertTable(std::index_sequence<I...>) {
  return {convertRow<kTypes[I]>(std::make_index_sequence<kNumDTypes>())...};
}

constexpr auto kConvertKernels = convertTable(std::make_index_sequence<kNumDTypes>());

template <size_t... I>
constexpr std::array<RunKernel, kNumDTypes> copyTable(std::index_sequence<I...>) {
  return {[]() -> RunKernel {
    switch (sizeof(StorageT<kTypes[I]>)) {
      case 1:
        return &copyRun<1>;
      case 2:
        return &copyRun<2>;
      case 4:
        return &copyRun<4>;
      default:
        return &copyRun<8>;
    }
  }()...};
}

constexpr auto kCopyRunKernels = copyTable(std::make_index_sequence<kNumDTypes>());

}  // namespace

const ElementCopyKernel copyKernels[kNumDTypes] = {&copyElement<1>, &copyElement<1>, &copyElement<2>, &copyElement<4>,
                                                   &copyElement<8>, &copyElement<4>, &copyElement<8>, &copyElement<1>};

RunKernel copyRunKernel(DType dtype) {
  return isElementType(dtype) ? kCopyRunKernels[static_cast<int>(dtype)] : nullptr;
}

RunKernel convertRunKernel(DType src, DType dst) {
  if (!isElementType(src) || !isElementType(dst)) return nullptr;
  return kConvertKernels[static_cast<int>(src)][static_cast<int>(dst)];
}

namespace {

constexpr int64_t kTile = 32;

int64_t absv(int64_t v) { return v < 0 ? -v : v; }

// Lowest and one-past-highest byte address that operand j touches.
void addressRange(const LoopPlan& plan, const int64_t* shape, const int64_t (*strides)[64], int n, int j, uintptr_t& lo,
                  uintptr_t& hi) {
  lo = hi = reinterpret_cast<uintptr_t>(plan.base[j]);
  for (int d = 0; d < n; ++d) {
    const uint64_t span = static_cast<uint64_t>(absv(strides[j][d])) * static_cast<uint64_t>(shape[d] - 1);
    if (strides[j][d] < 0) {
      lo -= span;
    } else {
      hi += span;
    }
  }
  hi += static_cast<uintptr_t>(plan.elementBytes[j]);
}

// Tiles pay off when an operand crosses the result's inner order; they are allowed only when
// the order of writes cannot be seen: the result's inner block addresses each element once and
// no operand reads the result's bytes.
bool shouldTile(const int64_t* shape, const int64_t (*strides)[64], int n, int nops, const LoopPlan& plan) {
  const int64_t rows = shape[n - 2], cols = shape[n - 1];
  if (rows < kTile || cols < kTile) return false;
  bool crossing = false;
  for (int j = 1; j < nops; ++j) {
    crossing = crossing || (absv(strides[j][n - 1]) > absv(strides[j][n - 2]) && absv(strides[j][n - 1]) >= 256);
  }
  if (!crossing) return false;
  const int64_t s1 = absv(strides[0][n - 1]), s2 = absv(strides[0][n - 2]);
  if (s1 < plan.elementBytes[0] || s2 < plan.elementBytes[0]) return false;
  if (!(s1 * cols <= s2 || s2 * rows <= s1)) return false;
  uintptr_t rlo, rhi;
  addressRange(plan, shape, strides, n, 0, rlo, rhi);
  for (int j = 1; j < nops; ++j) {
    uintptr_t lo, hi;
    addressRange(plan, shape, strides, n, j, lo, hi);
    if (lo < rhi && rlo < hi) return false;
  }
  return true;
}

}  // namespace

bool planLoop(const Tensor& result, std::initializer_list<LoopOperand> operands, LoopPlan& plan) {
  const int rank = static_cast<int>(result.shape.size());
  const int nops = static_cast<int>(operands.size()) + 1;
  if (nops > kMaxOperands) return false;
  plan.nops = nops;
  const Tensor* tensors[kMaxOperands] = {&result};
  const std::vector<int64_t>* ratios[kMaxOperands] = {nullptr};
  int j = 1;
  for (const LoopOperand& op : operands) {
    tensors[j] = op.tensor;
    ratios[j] = op.ratio;
    ++j;
  }
  for (j = 0; j < nops; ++j) {
    plan.base[j] = tensors[j]->firstElement();
    plan.elementBytes[j] = tensors[j]->elementSize;
    const int m = static_cast<int>(tensors[j]->shape.size());
    if (ratios[j] != nullptr && static_cast<int>(ratios[j]->size()) != m) return false;
    // Operand dimensions in front of the result's must be extent-1 padding.
    for (int od = 0; od < m - rank; ++od) {
      if (tensors[j]->shape[od] != 1 || (ratios[j] != nullptr && (*ratios[j])[od] != 1)) return false;
    }
  }
  // Extent-1 dimensions of the result never move an address: only the others are planned, so
  // the rank limit of the plan binds only views of more than 2^63 elements.
  int k = 0;
  for (int d = 0; d < rank; ++d) {
    const int64_t target = result.shape[d];
    if (target < 0) return false;
    int64_t stride[kMaxOperands];
    stride[0] = result.strides[d];
    for (j = 1; j < nops; ++j) {
      const Tensor& t = *tensors[j];
      const int m = static_cast<int>(t.shape.size());
      const int od = d - (rank - m);
      if (od < 0) {
        stride[j] = 0;
        continue;
      }
      const int64_t extent = t.shape[od];
      int64_t r;
      if (ratios[j] != nullptr) {
        r = (*ratios[j])[od];
        const bool ok = (r == 1 && extent == target) || (extent == 1 && r == target);
        if (!ok) return false;
      } else if (extent == target) {
        r = 1;
      } else if (extent == 1) {
        r = target;
      } else {
        return false;
      }
      stride[j] = r == 1 ? t.strides[od] : 0;
    }
    if (target == 1) continue;
    if (k == 64) return false;
    plan.shape[k] = target;
    for (j = 0; j < nops; ++j) plan.strides[j][k] = stride[j];
    ++k;
  }
  plan.ndim = k;
  return true;
}

namespace {

// The plan with neighbouring dimensions merged wherever the address sequence stays one regular
// run, outermost first; extent-1 dimensions never move an address and are dropped.
struct MergedLoop {
  int n = 0;
  int64_t shape[64];
  int64_t strides[kMaxOperands][64];
};

// False when some extent is 0: nothing is to be walked.
bool mergeDims(const LoopPlan& plan, MergedLoop& m) {
  const int nops = plan.nops;
  for (int d = 0; d < plan.ndim; ++d) {
    if (plan.shape[d] == 0) return false;
  }
  int n = 0;
  for (int d = 0; d < plan.ndim; ++d) {
    if (plan.shape[d] == 1) continue;
    if (n > 0) {
      bool merge = true;
      int64_t merged;
      if (!mulFits(m.shape[n - 1], plan.shape[d], merged)) merge = false;
      for (int j = 0; j < nops && merge; ++j) {
        int64_t span;
        if (!mulFits(plan.strides[j][d], plan.shape[d], span) || span != m.strides[j][n - 1]) merge = false;
      }
      if (merge) {
        m.shape[n - 1] = merged;
        for (int j = 0; j < nops; ++j) m.strides[j][n - 1] = plan.strides[j][d];
        continue;
      }
    }
    m.shape[n] = plan.shape[d];
    for (int j = 0; j < nops; ++j) m.strides[j][n] = plan.strides[j][d];
    ++n;
  }
  m.n = n;
  return true;
}

// Calls `body(addr)` once per index of the dimensions [0, outerEnd) in row-major order, with
// the operands' addresses at that index, until it returns false. Addresses move as integers:
// between calls they may pass outside the storage.
template <typename Body>
void walkOuter(const LoopPlan& plan, const MergedLoop& m, int outerEnd, Body&& body) {
  const int nops = plan.nops;
  uintptr_t addr[kMaxOperands];
  for (int j = 0; j < nops; ++j) addr[j] = reinterpret_cast<uintptr_t>(plan.base[j]);
  int64_t index[64] = {};
  for (;;) {
    if (!body(addr)) return;
    int d = outerEnd - 1;
    for (; d >= 0; --d) {
      for (int j = 0; j < nops; ++j) addr[j] += static_cast<uintptr_t>(m.strides[j][d]);
      if (++index[d] < m.shape[d]) break;
      for (int j = 0; j < nops; ++j)
        addr[j] -= static_cast<uintptr_t>(m.strides[j][d]) * static_cast<uintptr_t>(m.shape[d]);
      index[d] = 0;
    }
    if (d < 0) return;
  }
}

// The work of one kernel call over `elements` elements of each of `nops` operands: each element
// read or written, and the call itself, which costs about as much as a few elements.
int64_t runUnits(int64_t elements, int nops) {
  constexpr int64_t kCallUnits = 8;
  int64_t units = 0;
  if (__builtin_mul_overflow(elements, nops, &units) || __builtin_add_overflow(units, kCallUnits, &units)) {
    return INT64_MAX;
  }
  return units;
}

// Charges the meter, if any, before a kernel call; false when the walk is to stop.
bool chargeRun(WorkMeter* meter, int64_t elements, int nops) {
  return meter == nullptr || meter->chargeWork(runUnits(elements, nops));
}

}  // namespace

void runLoop(LoopPlan& plan, RunKernel kernel, const void* ctx) {
  MergedLoop m;
  if (!mergeDims(plan, m)) return;
  const int nops = plan.nops;
  const int n = m.n;
  WorkMeter* const meter = WorkMeter::current();
  char* ptrs[kMaxOperands];
  int64_t steps[kMaxOperands];
  for (int j = 0; j < nops; ++j) ptrs[j] = plan.base[j];
  if (n == 0) {
    for (int j = 0; j < nops; ++j) steps[j] = 0;
    if (chargeRun(meter, 1, nops)) kernel(ptrs, steps, 1, ctx);
    return;
  }
  const int inner = n - 1;
  for (int j = 0; j < nops; ++j) steps[j] = m.strides[j][inner];
  // A transposing walk reads one element per cache line and page; it goes through the two
  // innermost dimensions in square tiles instead, when that order cannot be observed.
  if (n >= 2 && shouldTile(m.shape, m.strides, n, nops, plan)) {
    const int64_t rows = m.shape[n - 2], cols = m.shape[n - 1];
    walkOuter(plan, m, n - 2, [&](const uintptr_t* addr) {
      for (int64_t r0 = 0; r0 < rows; r0 += kTile) {
        const int64_t rEnd = std::min(rows, r0 + kTile);
        for (int64_t c0 = 0; c0 < cols; c0 += kTile) {
          const int64_t count = std::min(cols - c0, kTile);
          if (!chargeRun(meter, count * (rEnd - r0), nops)) return false;
          for (int64_t r = r0; r < rEnd; ++r) {
            for (int j = 0; j < nops; ++j) {
              ptrs[j] = reinterpret_cast<char*>(addr[j] + static_cast<uintptr_t>(r * m.strides[j][n - 2]) +
                                                static_cast<uintptr_t>(c0 * m.strides[j][n - 1]));
            }
            kernel(ptrs, steps, count, ctx);
          }
        }
      }
      return true;
    });
    return;
  }
  walkOuter(plan, m, n - 1, [&](const uintptr_t* addr) {
    if (!chargeRun(meter, m.shape[inner], nops)) return false;
    for (int j = 0; j < nops; ++j) ptrs[j] = reinterpret_cast<char*>(addr[j]);
    kernel(ptrs, steps, m.shape[inner], ctx);
    return true;
  });
}

void runLoopRows(LoopPlan& plan, RowsKernel kernel, const void* ctx) {
  MergedLoop m;
  if (!mergeDims(plan, m)) return;
  const int nops = plan.nops;
  const int n = m.n;
  char* ptrs[kMaxOperands];
  int64_t steps[kMaxOperands] = {};
  int64_t rowSteps[kMaxOperands] = {};
  for (int j = 0; j < nops; ++j) {
    if (n >= 1) steps[j] = m.strides[j][n - 1];
    if (n >= 2) rowSteps[j] = m.strides[j][n - 2];
  }
  const int64_t count = n >= 1 ? m.shape[n - 1] : 1;
  const int64_t rows = n >= 2 ? m.shape[n - 2] : 1;
  WorkMeter* const meter = WorkMeter::current();
  walkOuter(plan, m, std::max(n - 2, 0), [&](const uintptr_t* addr) {
    if (!chargeRun(meter, count * rows, nops)) return false;
    for (int j = 0; j < nops; ++j) ptrs[j] = reinterpret_cast<char*>(addr[j]);
    kernel(ptrs, steps, count, rowSteps, rows, ctx);
    return true;
  });
}

}  // namespace vantorel::tessar::internal
