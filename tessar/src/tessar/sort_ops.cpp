#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <utility>

#include "tessar/kernel_util.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

using internal::kElementTypes;
using internal::load;
using internal::StorageT;
using internal::store;

namespace {

// A total order as the standard algorithms require: the type's own order, with every NaN above
// every number (and NaNs equivalent to each other), as numpy sorts.
template <typename T>
bool before(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isnan(a) && (std::isnan(b) || a < b);
  } else {
    return a < b;
  }
}

enum class Pick : uint8_t { kSort, kTopkSorted, kTopkSelected };

// One kernel per element type over `rows` packed slices of `extent` elements: sorts each
// (value, position) list by value alone and writes the first `keep` pairs.
struct SliceJob {
  const char* in;
  int64_t rows;
  int64_t extent;
  int64_t keep;
  Pick pick;
  bool descending;  // for top-k: largest first
  char* values;
  char* indices;
};

// The work of one slice: its pairs made and the kept ones written, and the
// comparisons of the pick, some extent * log2(kept) for a sort and a partial
// sort (a heap of the kept pairs) and a few per pair for a selection.
int64_t sliceUnits(const SliceJob& job) {
  const int64_t sorted = job.pick == Pick::kTopkSelected ? 4 : std::max<int64_t>(job.keep, 2);
  const int64_t depth = 64 - __builtin_clzll(static_cast<uint64_t>(sorted));
  return job.extent * (depth + 2) + job.keep;
}

// False when this thread's meter ended the job; the results are then not to be used.
template <DType D>
bool sortSlices(const SliceJob& job) {
  using T = StorageT<D>;
  constexpr int64_t size = sizeof(T);
  const ChargedBytes listed(job.extent * static_cast<int64_t>(sizeof(std::pair<T, int64_t>)));
  if (!listed.granted()) return false;
  const int64_t units = sliceUnits(job);
  std::vector<std::pair<T, int64_t>> pairs(static_cast<size_t>(job.extent));
  const auto ascending = [](const auto& a, const auto& b) { return before(a.first, b.first); };
  const auto descending = [](const auto& a, const auto& b) { return before(b.first, a.first); };
  for (int64_t r = 0; r < job.rows; ++r) {
    if (!chargeWork(units)) return false;
    const char* row = job.in + r * job.extent * size;
    for (int64_t k = 0; k < job.extent; ++k) pairs[static_cast<size_t>(k)] = {load<T>(row + k * size), k};
    const auto mid = pairs.begin() + job.keep;
    const auto apply = [&](auto cmp) {
      switch (job.pick) {
        case Pick::kSort:
          std::sort(pairs.begin(), pairs.end(), cmp);
          break;
        case Pick::kTopkSorted:
          std::partial_sort(pairs.begin(), mid, pairs.end(), cmp);
          break;
        case Pick::kTopkSelected:
          if (job.keep > 0) std::nth_element(pairs.begin(), mid - 1, pairs.end(), cmp);
          break;
      }
    };
    if (job.descending) {
      apply(descending);
    } else {
      apply(ascending);
    }
    for (int64_t k = 0; k < job.keep; ++k) {
      store<T>(job.values + (r * job.keep + k) * size, pairs[static_cast<size_t>(k)].first);
      store<int64_t>(job.indices + (r * job.keep + k) * 8, pairs[static_cast<size_t>(k)].second);
    }
  }
  return true;
}

using SliceKernel = bool (*)(const SliceJob&);

template <size_t... I>
constexpr std::array<SliceKernel, kNumDTypes> sliceTable(std::index_sequence<I...>) {
  // Bool sorts as its bytes.
  return {&sortSlices < kElementTypes[I] == DType::kBool ? DType::kU8 : kElementTypes[I] > ...};
}

constexpr auto sortKernels = sliceTable(std::make_index_sequence<kNumDTypes>());

// Runs the kernel over every slice along dim (normalised) and returns (values, positions) with
// `keep` elements along dim. The slices are made packed rows first (dim moved last), and the
// results are moved back.
std::tuple<Tensor, Tensor> pickAlong(const Tensor& x, int64_t dim, int64_t keep, Pick pick, bool descending) {
  std::vector<int64_t> order, inverse;
  internal::dimLastOrder(x.dim(), dim, order, inverse);
  const Tensor rows = x.permute(order).contiguous();
  if (!rows.defined()) return {};
  std::vector<int64_t> outShape = rows.shape;
  outShape.back() = keep;
  Tensor values(outShape, x.dtype), indices(outShape, DType::kI64);
  if (!values.defined() || !indices.defined()) return {};
  const int64_t extent = x.shape[dim];
  if (values.numel() > 0) {
    const SliceJob job{rows.firstElement(),   rows.numel() / extent, extent, keep, pick, descending,
                       values.firstElement(), indices.firstElement()};
    if (!sortKernels[static_cast<int>(*x.dtype)](job)) return {};
  }
  return {values.permute(inverse).contiguous(), indices.permute(inverse).contiguous()};
}

bool checkInput(const Tensor& x, int64_t& dim, const char* op) {
  return internal::checkDefined(x, op) && internal::normaliseDim(dim, x.dim(), op);
}

}  // namespace

std::tuple<Tensor, Tensor> Tensor::sort(int64_t d, bool descending) const {
  if (!checkInput(*this, d, "sort")) return {};
  return pickAlong(*this, d, shape[d], Pick::kSort, descending);
}

std::tuple<Tensor, Tensor> Tensor::topk(int64_t k, int64_t d, bool largest, bool sorted) const {
  if (dtype == DType::kBool) TESSAR_FAIL({}, "Operator \"topk\" is not implemented for dtype \"bool\".");
  if (!checkInput(*this, d, "topk")) return {};
  if (k < 0 || k > shape[d]) {
    TESSAR_FAIL({}, "topk: k ({}) is out of range for dimension {} of extent {}", k, d, shape[d]);
  }
  return pickAlong(*this, d, k, sorted ? Pick::kTopkSorted : Pick::kTopkSelected, largest);
}

}  // namespace vantorel::tessar
