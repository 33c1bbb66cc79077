// The reduction layers and Resize on the first runtime input.

#include <string>
#include <vector>

#include "cpuops/op_dispatch.h"
#include "tessar/functional.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

using tessar::DType;
using tessar::Tensor;
using Inputs = std::vector<Tensor>;

// Reduction kinds. None marks any layer type other than the five reduce layers, and predictReduce
// refuses it in both of its paths.
enum class Reduction { Min, Max, Prod, Mean, Sum, None };

// The type string must match exactly. Any other spelling, including a difference in case, gives
// None.
Reduction reductionOf(const std::string& type) {
  if (type == "ReduceMin") return Reduction::Min;
  if (type == "ReduceMax") return Reduction::Max;
  if (type == "ReduceProd") return Reduction::Prod;
  if (type == "ReduceMean") return Reduction::Mean;
  if (type == "ReduceSum") return Reduction::Sum;
  return Reduction::None;
}

// The library has no minimum or maximum of bool: those run on bytes and come back as bool.
Tensor extreme(const Tensor& x, Reduction kind, const int64_t* dim, bool keepDims) {
  // A bool input runs as u8 and converts back. For example, a max over [true, false] runs as a max
  // over [1, 0], gives 1, and returns true.
  const bool flags = x.dtype == DType::kBool;
  const Tensor source = flags ? x.to(DType::kU8) : x;
  Tensor values;
  // A null dim reduces every element to one value. Otherwise the reduction runs along one
  // dimension, and only the first member of the library's pair result (the values) is kept.
  if (dim == nullptr) {
    values = kind == Reduction::Min ? source.min() : source.max();
  } else {
    values = std::get<0>(kind == Reduction::Min ? source.min(*dim, keepDims) : source.max(*dim, keepDims));
  }
  // The conversion back to bool runs only on a defined result, so an undefined result stays
  // undefined.
  return flags && values.defined() ? values.to(DType::kBool) : values;
}

// Mean converts to f32 first, so integer inputs average as floats: a mean of int [1, 2] gives 1.5.
// The default case covers Sum; None never reaches here, because predictReduce rejects it before
// calling.
Tensor reduceAll(const Tensor& x, Reduction kind) {
  switch (kind) {
    case Reduction::Min:
    case Reduction::Max:
      return extreme(x, kind, nullptr, false);
    case Reduction::Prod:
      return x.prod();
    case Reduction::Mean:
      return x.to(DType::kF32).mean();
    default:
      return x.sum();
  }
}

// The same choice per kind as reduceAll, but along one dimension, which is kept as extent 1 when
// keepDims is set.
Tensor reduceAlong(const Tensor& x, Reduction kind, int64_t dim, bool keepDims) {
  switch (kind) {
    case Reduction::Min:
    case Reduction::Max:
      return extreme(x, kind, &dim, keepDims);
    case Reduction::Prod:
      return x.prod(dim, keepDims);
    case Reduction::Mean:
      return x.to(DType::kF32).mean(dim, keepDims);
    default:
      return x.sum(dim, keepDims);
  }
}

// Adapts predictReduce to the row handler signature. The status goes out through the pointer, and
// the output is returned even when the status is an error.
Tensor reduce(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  Tensor output;
  *status = layer.predictReduce(inputs, output);
  return output;
}

// The same adapter shape for predictResize.
Tensor resize(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  Tensor output;
  *status = layer.predictResize(inputs, output);
  return output;
}

// The five reduce types share one adapter, which finds its kind from layerType. Only the Resize
// row carries RowWrites::kCounted.
constexpr HostLayerRow kReduceResizeRows[] = {
    {"ReduceMin", 1, reduce},  {"ReduceMax", 1, reduce}, {"ReduceProd", 1, reduce},
    {"ReduceMean", 1, reduce}, {"ReduceSum", 1, reduce}, {"Resize", 1, resize, RowWrites::kCounted},
};

}  // namespace

std::span<const HostLayerRow> reduceResizeLayerRows() { return kReduceResizeRows; }

StatusCode OpDesc::predictReduce(const std::vector<Tensor>& inputs, Tensor& output) const {
  // The output starts as the first input, so the pass-through path returns it unchanged, sharing
  // its storage.
  output = inputs[0];
  const Reduction kind = reductionOf(layerType);
  if (axes.empty()) {
    // This is tested before the kind, so even a layer type that is not a reduction passes through
    // when its axes are empty.
    if (noopWithEmptyAxes) return StatusCode::OK;
    if (kind == Reduction::None) {
      SPDLOG_ERROR("This layer is invalid for Reduce Operations.");
      return StatusCode::Model_PredictError;
    }
    output = reduceAll(output, kind);
    return StatusCode::OK;
  }
  if (kind == Reduction::None) {
    SPDLOG_ERROR("This layer is invalid for Reduce Operations.");
    return StatusCode::Model_PredictError;
  }
  // Each axis counts in the tensor the earlier steps left; a list longer
  // than the rank names some dimension twice.
  if (!axesWithinRank(*this, axes.size(), output.dim())) {
    // Clearing the output on refusal keeps the caller from seeing the input as a result.
    output = Tensor();
    return StatusCode::Model_PredictError;
  }
  // With keepDims false, shape [2,3,4] and axes {0,0}: the first step gives [3,4], and the second
  // reduces dim 0 of that to [4].
  for (const int32_t axis : axes) {
    const int64_t rank = output.dim();
    // The range is [-rank, rank) of the current tensor. A negative axis goes to the library
    // unchanged.
    if (axis < -rank || axis >= rank) {
      SPDLOG_ERROR("Layer {} of type {}: axis {} is out of range for rank {}.", layerName, layerType, axis, rank);
      output = Tensor();
      return StatusCode::Model_PredictError;
    }
    output = reduceAlong(output, kind, axis, keepDims);
    // An undefined step result ends the loop, and that output is returned with OK.
    if (!output.defined()) break;
  }
  return StatusCode::OK;
}

// Requires equal rank between the input and srcShape. The mode is nearest unless resizeMode is
// exactly "linear".
StatusCode OpDesc::predictResize(const std::vector<Tensor>& inputs, Tensor& output) const {
  const Tensor& x = inputs[0];
  const int64_t rank = x.dim();
  if (rank != static_cast<int64_t>(srcShape.size())) {
    SPDLOG_ERROR("Input nDim ({}) and Target nDim ({}) are different. LayerName: {}, LayerType: Unsupported {}", rank,
                 srcShape.size(), layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  // Every target extent must be at least 1, before any size counting or library call.
  for (const int64_t extent : srcShape) {
    if (extent < 1) {
      SPDLOG_ERROR("Layer {} of type {}: target shape {} has an extent below 1.", layerName, layerType,
                   tessar::formatShape(srcShape));
      return StatusCode::Model_PredictError;
    }
  }
  // The result has the target's extents: counted before it is made.
  if (x.defined() && !withinElementLimit(*this, "make", *elementCount(srcShape), *x.dtype)) {
    return StatusCode::Model_PredictError;
  }
  // The unchanged dimensions lead and the changed ones follow, so the library resizes the last two.
  std::vector<int64_t> perm;
  // For example, x [1,4,3,4] resized to srcShape [1,8,3,8] gives perm {0,2} and changed {1,3}.
  std::vector<int64_t> changed;
  for (int64_t d = 0; d < rank; ++d) {
    (x.shape[d] == srcShape[d] ? perm : changed).push_back(d);
  }
  // Three or more changed extents cannot all fall in the last two positions, so they are refused.
  if (changed.size() > 2) {
    SPDLOG_ERROR("Layer {} of type {}: {} extents change, but only two can be resized.", layerName, layerType,
                 changed.size());
    return StatusCode::Model_PredictError;
  }
  // Continuing the example, perm becomes {0,2,1,3}, putting dims 1 and 3 last.
  perm.insert(perm.end(), changed.begin(), changed.end());
  // inverse[perm[i]] = i, so permuting the result by inverse restores the input's dimension order.
  // For perm {0,2,1,3}, inverse is also {0,2,1,3}.
  std::vector<int64_t> inverse(perm.size());
  for (size_t i = 0; i < perm.size(); ++i) inverse[perm[i]] = static_cast<int64_t>(i);
  tessar::nn::functional::InterpolateFuncOptions options;
  // Permuted positions from 2 onward receive their target extents. An unchanged dimension there
  // gets its own extent, so it keeps its size.
  for (size_t i = 2; i < perm.size(); ++i) options.size.push_back(srcShape[perm[i]]);
  options.mode = resizeMode == "linear" ? tessar::enumtype::kLinear : tessar::enumtype::kNearest;
  const Tensor resized = tessar::nn::functional::interpolate(x.permute(perm), options);
  // An undefined result is returned without permuting.
  output = resized.defined() ? resized.permute(inverse) : resized;
  return StatusCode::OK;
}

}  // namespace vantorel
