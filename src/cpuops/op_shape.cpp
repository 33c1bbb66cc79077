// Host layers that change a tensor's shape or select part of it. Most are
// views or single calls of the tensor library; axes, sizes and indices from
// the layer's description or from runtime data are checked first, so that a
// selection never rests on a value the library would read another way.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "cpuops/op_dispatch.h"
#include "tessar/free_functions.h"
#include "vcommon/log.h"

namespace vantorel {

using tessar::Tensor;

namespace {

using Inputs = std::vector<Tensor>;

// Makes a non-owning list over list[view.start, view.start + view.length). The vector must outlive
// the returned reference.
tessar::IntListRef listOf(const std::vector<int64_t>& list, const ListView& view) {
  return tessar::IntListRef(list.data() + view.start, static_cast<int32_t>(view.length));
}

// The values of a shape operand, in row-major order, as int64; each is one
// dimension of the shape.
bool shapeValues(const OpDesc& layer, const Tensor& source, std::vector<int64_t>& values) {
  // The rank limit is applied to the number of values, since each one becomes one dimension.
  if (source.defined() && !withinRankLimit(layer, "make a tensor of", source.numel())) return false;
  // Making the data contiguous and i64 lets the values be copied straight from memory below.
  const Tensor converted = source.contiguous().to(tessar::DType::kI64);
  if (!converted.defined()) {
    SPDLOG_ERROR("Layer {} of type {} has no shape operand.", layer.layerName, layer.layerType);
    return false;
  }
  const int64_t* first = reinterpret_cast<const int64_t*>(converted.firstElement());
  values.assign(first, first + converted.numel());
  return true;
}

// Logs and returns false for an undefined data operand, so callers can chain it before reading
// data's shape.
bool hasData(const OpDesc& layer, const Tensor& data) {
  if (data.defined()) return true;
  SPDLOG_ERROR("Layer {} of type {} has no data operand.", layer.layerName, layer.layerType);
  return false;
}

// The result of Gather and GatherConstant brought to the rank of srcShape:
// a size-1 dimension at `axis` removed, or one inserted.
Tensor fixRank(const OpDesc& layer, Tensor result, int64_t axis, StatusCode* status) {
  // An undefined result passes through unchanged.
  if (!result.defined()) return result;
  const int64_t r = result.dim();
  const int64_t m = static_cast<int64_t>(layer.srcShape.size());
  // If the rank is too high, only a size-1 dimension at axis is dropped. For example, a result
  // [2,1,5] with a two-extent srcShape and axis 1 gives [2,5]; otherwise the rank stays.
  if (r > m) {
    return axis < r && result.shape[axis] == 1 ? result.squeeze(axis) : result;
  }
  // Only a rank-2 result below the target rank gains a dimension. Other lower ranks are returned
  // as they are.
  if (r < m && r == 2) {
    // Only positions 0 to r can take the new dimension.
    const auto last = layer.srcShape.begin() + (r + 1);
    // The first 1 among srcShape's first r + 1 extents sets the position. For srcShape [4,1,6],
    // position 1 turns [4,6] into [4,1,6].
    const auto one = std::find(layer.srcShape.begin(), last, 1);
    if (one != last) return result.unsqueeze(one - layer.srcShape.begin());
    // With no 1 found, the status is set to an error, yet a trailing dimension is still appended
    // to the returned result.
    SPDLOG_ERROR("Unsupported Gather, Cannot find unsqueeze axis");
    *status = StatusCode::Model_PredictError;
    return result.unsqueeze(r);
  }
  return result;
}

// Each axis applies to the tensor as the previous one left it; an axis
// outside that tensor is refused rather than passed over, and so is a list
// longer than the tensor's rank, which names some dimension twice.
bool squeezeEach(const OpDesc& layer, const std::vector<int32_t>& axes, Tensor& result) {
  // The count check uses the starting rank, before any dimension is removed.
  if (!axesWithinRank(layer, axes.size(), result.dim())) return false;
  for (const int32_t axis : axes) {
    int64_t dim = 0;
    // checkAxis validates against the current rank and writes the resolved dimension into dim.
    if (!checkAxis(layer, axis, result.dim(), dim)) return false;
    result = result.squeeze(dim);
  }
  return true;
}

// The inserted dimensions are placed in the shape first and viewed once.
bool unsqueezeEach(const OpDesc& layer, const std::vector<int32_t>& axes, Tensor& result) {
  // An empty list leaves the result untouched, with no reshape.
  if (axes.empty()) return true;
  // The final rank is checked once, before any insertion.
  if (!withinRankLimit(layer, "make a tensor of", result.dim() + static_cast<int64_t>(axes.size()))) return false;
  std::vector<int64_t> shape = result.shape;
  for (const int32_t axis : axes) {
    const int64_t rank = static_cast<int64_t>(shape.size());
    // For the current shape, valid positions are [-(rank+1), rank]. With rank 2, axis -1 maps to
    // 2, giving [a,b,1].
    if (axis < -(rank + 1) || axis > rank) {
      SPDLOG_ERROR("Layer {} of type {}: axis {} is out of range for inserting into rank {}.", layer.layerName,
                   layer.layerType, axis, rank);
      return false;
    }
    // Each insertion grows the shape, so later axes count in the grown shape.
    shape.insert(shape.begin() + (axis < 0 ? axis + rank + 1 : axis), 1);
  }
  result = result.reshape(shape);
  return true;
}

// A selection along `axis` copies one slice of `data` per index: checked
// before the indices are.
bool selectionFits(const OpDesc& layer, const Tensor& data, int64_t axis, const Tensor& indices) {
  if (!indices.defined()) return true;  // checkIndices refuses it
  // The count is the number of indices times every data extent except the one at axis. For data
  // [4,10,3], axis 1 and 5 indices, it is 5·4·3 = 60.
  int64_t count = indices.numel();
  for (int64_t d = 0; d < data.dim(); ++d) {
    if (d != axis) count = saturatingProduct(count, data.shape[d]);
  }
  return withinElementLimit(layer, "make", count, *data.dtype);
}

Tensor gather(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  // With one runtime input, the layer constant fills the other slot according to isConstFirst.
  const auto [data, indices] = layer.prepareInputs2(inputs);
  int64_t axis = 0;
  Tensor positions;
  // The short-circuit order matters: data.shape[axis] is read only after data exists and axis is
  // resolved.
  if (!hasData(layer, data) || !checkAxis(layer, layer.axis, data.dim(), axis) ||
      !selectionFits(layer, data, axis, indices) || !checkIndices(layer, indices, data.shape[axis], true, positions)) {
    return refuse(status);
  }
  // index_select takes one dimension; a single index is a list of one.
  positions = positions.squeeze();
  // A single index becomes a list of one. For example, indices [[2]] squeeze to a scalar and are
  // reshaped to [1].
  if (positions.dim() == 0) positions = positions.reshape({1});
  // index_select keeps data's rank, and fixRank then adjusts it toward srcShape.
  return fixRank(layer, data.index_select(axis, positions), axis, status);
}

Tensor gatherConstant(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  // Data and indices are chosen from isConstFirst directly, always pairing the first runtime input
  // with the constant.
  const Tensor& data = layer.isConstFirst ? layer.constant : inputs[0];
  const Tensor& indices = layer.isConstFirst ? inputs[0] : layer.constant;
  int64_t axis = 0;
  Tensor positions;
  if (!hasData(layer, data) || !checkAxis(layer, layer.axis, data.dim(), axis) ||
      !selectionFits(layer, data, axis, indices) || !checkIndices(layer, indices, data.shape[axis], true, positions)) {
    return refuse(status);
  }
  // The result shape is data's dims before axis, then the indices' full shape, then data's dims
  // after axis. For data [4,10,3], axis 1 and indices [2,5], it is [4,2,5,3].
  std::vector<int64_t> shape(data.shape.begin(), data.shape.begin() + axis);
  shape.insert(shape.end(), indices.shape.begin(), indices.shape.end());
  shape.insert(shape.end(), data.shape.begin() + axis + 1, data.shape.end());
  // The indices are flattened for index_select, and view then restores their shape inside the
  // result: [4,10,3] becomes [4,2,5,3].
  const Tensor selected = data.index_select(axis, positions.reshape({-1}));
  return fixRank(layer, selected.view(shape), axis, status);
}

Tensor gatherElements(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  // Both operands come from runtime inputs; this row declares two.
  const Tensor& data = inputs[0];
  const Tensor& index = inputs[1];
  int64_t axis = 0;
  if (!hasData(layer, data) || !checkAxis(layer, layer.axis, data.dim(), axis)) return refuse(status);
  // The index must have data's rank and must not exceed data in any dimension except axis. Along
  // axis, any length is allowed.
  bool fits = index.defined() && index.dim() == data.dim();
  for (int64_t k = 0; fits && k < data.dim(); ++k) fits = k == axis || index.shape[k] <= data.shape[k];
  if (!fits) {
    SPDLOG_ERROR("Layer {} of type {}: an index of shape {} does not fit data of shape {}.", layer.layerName,
                 layer.layerType, tessar::formatShape(index.shape), tessar::formatShape(data.shape));
    return refuse(status);
  }
  // Positions along the axis only: a negative one is refused, not counted from the end.
  Tensor positions;
  if (!checkIndices(layer, index, data.shape[axis], false, positions)) return refuse(status);
  // The result has the index's shape.
  return data.gather(axis, positions);
}

Tensor split(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  const Tensor& x = inputs[0];
  int64_t axis = 0;
  if (!checkAxis(layer, layer.axis, x.dim(), axis)) return refuse(status);
  const tessar::IntListRef sizes = listOf(layer.split, layer.splitView);
  int64_t total = 0;
  for (const int64_t size : sizes) {
    if (size < 0) {
      SPDLOG_ERROR("Layer {} of type {}: split size {} is negative.", layer.layerName, layer.layerType, size);
      return refuse(status);
    }
    // A sum that overflows saturates at INT64_MAX, so it can never equal a real extent by wrapping
    // around.
    if (__builtin_add_overflow(total, size, &total)) total = INT64_MAX;
  }
  if (total != x.shape[axis]) {
    SPDLOG_ERROR("Layer {} of type {}: split sizes {} do not add up to the extent {} along axis {}.", layer.layerName,
                 layer.layerType, tessar::formatShape(sizes), x.shape[axis], layer.axis);
    return refuse(status);
  }
  // The split index must name one of the listed pieces.
  if (layer.splitIndex < 0 || layer.splitIndex >= sizes.size()) {
    SPDLOG_ERROR("Layer {}: split index {} names none of {} pieces.", layer.layerName, layer.splitIndex, sizes.size());
    return refuse(status);
  }
  // Only the piece the layer outputs is made: one view, however many pieces
  // the sizes list. The sizes are known to add up to the extent.
  int64_t start = 0;
  // For sizes {2,3,5} and splitIndex 2, start is 5 and the view covers [5,10).
  for (int32_t i = 0; i < layer.splitIndex; ++i) start += sizes[i];
  return x.slice(axis, start, start + sizes[layer.splitIndex]);
}

Tensor flatten(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  const Tensor& x = inputs[0];
  const int64_t rank = x.dim();
  // The axis may equal the rank, which gives [all, 1]. For [2,3,4], axis 1 gives [2,12] and axis 0
  // gives [1,24].
  const int64_t axis = layer.axis < 0 ? layer.axis + rank : layer.axis;
  if (axis < 0 || axis > rank) {
    SPDLOG_ERROR("Layer {} of type {}: axis {} is out of range for rank {}.", layer.layerName, layer.layerType,
                 layer.axis, rank);
    return refuse(status);
  }
  int64_t before = 1;
  int64_t after = 1;
  for (int64_t i = 0; i < rank; ++i) (i < axis ? before : after) *= x.shape[i];
  return x.reshape({before, after});
}

Tensor slice(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  const size_t count = layer.axes.size();
  if (!axesWithinRank(layer, count, inputs[0].dim())) return refuse(status);
  // starts and ends must cover every axis. steps may be empty, meaning step 1 on each axis.
  if (layer.starts.size() < count || layer.ends.size() < count ||
      (!layer.steps.empty() && layer.steps.size() < count)) {
    SPDLOG_ERROR("Layer {} of type {}: {} starts, {} ends and {} steps for {} axes.", layer.layerName, layer.layerType,
                 layer.starts.size(), layer.ends.size(), layer.steps.size(), count);
    return refuse(status);
  }
  Tensor result = inputs[0];
  std::vector<int64_t> dims(count);
  // All axes and steps are validated before any slicing, so a refusal never leaves a partial
  // result.
  for (size_t j = 0; j < count; ++j) {
    if (!checkAxis(layer, layer.axes[j], result.dim(), dims[j])) return refuse(status);
    if (!layer.steps.empty() && layer.steps[j] == 0) {
      SPDLOG_ERROR("Layer {} of type {}: step 0 on axis {}.", layer.layerName, layer.layerType, layer.axes[j]);
      return refuse(status);
    }
  }
  for (size_t j = 0; j < count; ++j) {
    // index_select keeps the rank, so each dims[j] resolved above still names the same dimension.
    const int64_t n = result.shape[dims[j]];
    const int64_t step = layer.steps.empty() ? 1 : layer.steps[j];
    int64_t start = layer.starts[j];
    int64_t end = layer.ends[j];
    if (start < 0) start += n;
    // Forward case: for n = 10, start -3 and a huge end, start becomes 7 and end becomes 10,
    // selecting 7, 8 and 9.
    if (step > 0) {
      start = std::clamp<int64_t>(start, 0, n);
      if (end < -n || end > n) {
        end = n;
      } else if (end < 0) {
        end += n;
      }
    } else {
      // Reversing: -1 stands for "before the first position".
      start = std::clamp<int64_t>(start, -1, n - 1);
      // A negative end counts from the end. For n = 5, start 10, end -6 and step -1, start clamps
      // to 4 and end to -1, selecting 4, 3, 2, 1, 0.
      if (end < 0) end += n;
      end = std::clamp<int64_t>(end, -1, n - 1);
    }
    const Tensor positions =
        tessar::arange(static_cast<int32_t>(start), static_cast<int32_t>(end), static_cast<int32_t>(step));
    // index_select gathers the computed positions, so any step size works.
    result = result.index_select(dims[j], positions);
  }
  return result;
}

Tensor shape(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  const Tensor& x = inputs[0];
  const int64_t rank = x.dim();
  std::vector<int64_t> extents;
  // Dimensions run from start up to, but not including, end, with negatives counted from the end.
  // For rank 4, start -2 and end 0, it reads dims 2 and 3; start ≥ end gives an empty list.
  for (int64_t i = layer.start; i < layer.end; ++i) {
    if (i < -rank || i >= rank) {
      SPDLOG_ERROR("Layer {} of type {}: dimension {} is out of range for rank {}.", layer.layerName, layer.layerType,
                   i, rank);
      return refuse(status);
    }
    extents.push_back(x.shape[i < 0 ? i + rank : i]);
  }
  return tessar::tensor(extents);
}

Tensor headerView(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  const std::vector<int64_t>& s = layer.srcShape;
  // At least four extents are needed, since four are read.
  if (s.size() < 4) {
    SPDLOG_ERROR("Layer {} of type {}: srcShape {} has fewer than four extents.", layer.layerName, layer.layerType,
                 tessar::formatShape(s));
    return refuse(status);
  }
  // The reshape swaps the middle two extents, and the permute swaps them back. For srcShape
  // [1,8,16,64], the input is viewed as [1,16,8,64], and the result has shape [1,8,16,64].
  return inputs[0].reshape({s[0], s[2], s[1], s[3]}).permute({0, 2, 1, 3});
}

// The copy's size follows from the repeat counts: checked before it is made.
Tensor tile(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  const Tensor& x = inputs[0];
  const tessar::IntListRef repeats = listOf(layer.repeats, layer.repeatsView);
  // More counts than dimensions add leading ones.
  if (!withinRankLimit(layer, "make a tensor of", repeats.size())) return refuse(status);
  // The copy's size is the input's element count times the product of the repeats: [2,3] with
  // repeats {2,2} gives 24. If elementCount yields nothing, the size check is skipped.
  const std::optional<int64_t> copies = elementCount(repeats);
  if (x.defined() && copies && !withinElementLimit(layer, "make", saturatingProduct(x.numel(), *copies), *x.dtype)) {
    return refuse(status);
  }
  return x.repeat(repeats);
}

// The result's size is the operand's values: checked before it is made.
Tensor constantOfShape(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  // The extents are read from the first input's values.
  std::vector<int64_t> extents;
  if (!shapeValues(layer, inputs[0], extents)) return refuse(status);
  const std::optional<int64_t> count = elementCount(extents);
  if (count && !withinElementLimit(layer, "make", *count, layer.constantDType)) return refuse(status);
  // The tensor is filled with layer.value and then converted to constantDType.
  return tessar::full(extents, layer.value).to(layer.constantDType);
}

constexpr HostLayerRow kShapeRows[] = {
    {"Reshape", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       // Reshape delegates to predictReshape, which sets the status.
       Tensor result;
       *s = l.predictReshape(in, result);
       return result;
     }},
    {"Bridge", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       Tensor result;
       *s = l.predictBridge(in, result);
       return result;
     }},
    {"Expand", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       // The target shape is read from the second operand's values.
       const auto [data, shapeSource] = l.prepareInputs2(in);
       std::vector<int64_t> target;
       if (!shapeValues(l, shapeSource, target)) return refuse(s);
       return data.expand(target);
     }},
    {"Transpose", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       // The permuted view is made contiguous, so the result is a new layout and not a view.
       return in[0].permute(listOf(l.perm, l.permView)).contiguous();
     }},
    {"Split", 1, split},
    {"Concatenate", 1, [](const OpDesc& l, const Inputs& in, StatusCode*) { return tessar::cat(in, l.axis); }},
    {"Tile", 1, tile, RowWrites::kCounted},
    {"Flatten", 1, flatten},
    {"Squeeze", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       Tensor result = in[0];
       // Squeeze works on a copy of the input handle and refuses on any bad axis.
       return squeezeEach(l, l.axes, result) ? result : refuse(s);
     }},
    {"Unsqueeze", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       Tensor result = in[0];
       return unsqueezeEach(l, l.axes, result) ? result : refuse(s);
     }},
    {"Flip", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       // Only the number of axes is checked here. The axes are widened to int64 for flip.
       if (!axesWithinRank(l, l.axes.size(), in[0].dim())) return refuse(s);
       return in[0].flip(std::vector<int64_t>(l.axes.begin(), l.axes.end()));
     }},
    {"Reverse", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       // Reverse flips along reverseAxes, after the same count check against the rank.
       return axesWithinRank(l, l.reverseAxes.size(), in[0].dim()) ? in[0].flip(l.reverseAxes) : refuse(s);
     }},
    {"Gather", 1, gather, RowWrites::kCounted},
    {"GatherConstant", 1, gatherConstant, RowWrites::kCounted},
    {"GatherElements", 2, gatherElements},
    {"HeaderView", 1, headerView},
    {"Slice", 1, slice},
    {"Shape", 1, shape},
    {"ConstantOfShape", 1, constantOfShape, RowWrites::kCounted},
};

}  // namespace

std::span<const HostLayerRow> shapeLayerRows() { return kShapeRows; }

StatusCode OpDesc::predictReshape(const std::vector<Tensor>& inputs, Tensor& result) const {
  const Tensor& x = inputs[0];
  // The rank limit is checked on the target length before any reshape.
  if (!withinRankLimit(*this, "make a tensor of", static_cast<int64_t>(newShape.size()))) {
    return StatusCode::Model_PredictError;
  }
  std::vector<int64_t> target = newShape;
  // Unless allowzero is set, a 0 copies the input's extent at the same position: input [2,3,4]
  // with newShape {0,12} gives {2,12}. With allowzero, 0 goes to reshape as a zero extent.
  if (!allowzero) {
    for (size_t i = 0; i < target.size(); ++i) {
      if (target[i] != 0) continue;
      if (static_cast<int64_t>(i) < x.dim()) {
        target[i] = x.shape[i];
      } else {
        // This is only logged; the 0 is left in target, and reshape still runs with OK.
        SPDLOG_ERROR(
            "AllowZero attribute is set to false for layer {} of type {}, but shape cannot be inferred from "
            "input_shape.",
            layerName, layerType);
      }
    }
  }
  result = x.reshape(target);
  return StatusCode::OK;
}

StatusCode OpDesc::predictBridge(const std::vector<Tensor>& inputs, Tensor& result) const {
  // The order is squeeze, then unsqueeze, then permute. Each step's axes count in the tensor the
  // previous step left.
  result = inputs[0];
  if (!squeezeEach(*this, axes, result) || !unsqueezeEach(*this, unsqueezeAxes, result)) {
    return StatusCode::Model_PredictError;
  }
  if (perm.empty()) return StatusCode::OK;
  // perm must have exactly the rank left after squeezing and unsqueezing.
  if (static_cast<int64_t>(perm.size()) != result.dim()) {
    SPDLOG_ERROR("BridgeLayer {} has invalid permute axes.", layerName);
    return StatusCode::Model_PredictError;
  }
  bool identity = true;
  // An identity perm skips both the permute and the contiguous copy, so the result can still share
  // the input's storage.
  for (size_t i = 0; i < perm.size(); ++i) identity = identity && perm[i] == static_cast<int64_t>(i);
  if (!identity) result = result.permute(listOf(perm, permView)).contiguous();
  return StatusCode::OK;
}

}  // namespace vantorel
