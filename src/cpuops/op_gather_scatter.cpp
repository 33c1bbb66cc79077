// GatherND and ScatterND, and the index checks every gather and scatter
// layer shares: an index from a model file or from runtime data selects or
// writes nothing before it is known to lie within the extent it addresses.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "cpuops/op_dispatch.h"
#include "tessar/free_functions.h"
#include "tessar/indexing.h"
#include "vcommon/log.h"

namespace vantorel {

using tessar::Tensor;
using tessar::indexing::TensorIndex;

namespace {

using Inputs = std::vector<Tensor>;

int64_t productOf(const std::vector<int64_t>& shape, size_t from, size_t to) {
  int64_t product = 1;
  for (size_t i = from; i < to; ++i) product *= shape[i];
  return product;
}

// `indices` as a packed int64 tensor that shares storage with nothing else:
// the conversion makes a new one, an int64 operand is copied.
Tensor ownedInt64(const Tensor& indices) {
  const Tensor converted = indices.to(tessar::DType::kI64);
  if (!converted.defined()) return converted;
  return converted.data.ptr == indices.data.ptr ? indices.clone() : converted.contiguous();
}

// Checks every element of `indices` against the extent of its column (the
// last dimension holds extents.size() columns; one extent covers every
// element) and normalises the negative ones in `checked`.
bool checkColumns(const OpDesc& layer, const Tensor& indices, const std::vector<int64_t>& extents, bool negativeAllowed,
                  Tensor& checked) {
  if (!indices.defined()) {
    SPDLOG_ERROR("Layer {} of type {} has no index operand.", layer.layerName, layer.layerType);
    return false;
  }
  Tensor values = ownedInt64(indices);
  if (!values.defined()) return false;
  const int64_t count = values.numel();
  const size_t columns = extents.size();
  const int64_t* value = reinterpret_cast<const int64_t*>(values.firstElement());
  bool anyNegative = false;
  for (int64_t i = 0; i < count && columns > 0; ++i) {
    const int64_t extent = extents[static_cast<size_t>(i) % columns];
    const int64_t lowest = negativeAllowed ? -extent : 0;
    if (value[i] < lowest || value[i] >= extent) {
      SPDLOG_ERROR("Layer {} of type {}: index {} is out of range for extent {}.", layer.layerName, layer.layerType,
                   value[i], extent);
      return false;
    }
    anyNegative = anyNegative || value[i] < 0;
  }
  if (anyNegative) {
    // Views of the packed copy: the writes land in `values`.
    const Tensor flat = values.reshape({count});
    if (columns == 1) {
      Tensor all = flat;
      OpDesc::normalizeGatherIndices(all, extents[0]);
    } else {
      const Tensor rows = flat.reshape({count / static_cast<int64_t>(columns), static_cast<int64_t>(columns)});
      for (size_t t = 0; t < columns; ++t) {
        Tensor column = rows.select(1, static_cast<int64_t>(t));
        OpDesc::normalizeGatherIndices(column, extents[t]);
      }
    }
  }
  checked = values;
  return true;
}

bool hasOperands(const OpDesc& layer, std::initializer_list<const Tensor*> operands) {
  for (const Tensor* operand : operands) {
    if (!operand->defined()) {
      SPDLOG_ERROR("Layer {} of type {} lacks an operand.", layer.layerName, layer.layerType);
      return false;
    }
  }
  return true;
}

constexpr HostLayerRow kGatherScatterRows[] = {
    {"GatherND", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       const auto [data, indices] = l.prepareInputs2(in);
       Tensor output;
       *s = l.predictGatherND(data, indices, l.batchDims, output);
       return output;
     }},
    {"ScatterND", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       Tensor output;
       *s = l.updateScatterNDtensor(in, output);
       return output;
     }},
};

}  // namespace

std::span<const HostLayerRow> gatherScatterLayerRows() { return kGatherScatterRows; }

bool checkAxis(const OpDesc& layer, int64_t axis, int64_t rank, int64_t& dim) {
  if (axis < -rank || axis >= rank) {
    SPDLOG_ERROR("Layer {} of type {}: axis {} is out of range for rank {}.", layer.layerName, layer.layerType, axis,
                 rank);
    return false;
  }
  dim = axis < 0 ? axis + rank : axis;
  return true;
}

bool checkIndices(const OpDesc& layer, const Tensor& indices, int64_t extent, bool negativeAllowed, Tensor& checked) {
  return checkColumns(layer, indices, {extent}, negativeAllowed, checked);
}

void OpDesc::normalizeGatherIndices(Tensor& indices, int64_t extent) {
  const TensorIndex negative(indices < 0);
  const Tensor raised = indices.index({negative}) + tessar::tensor({extent}, indices.dtype);
  indices.index_put_({negative}, raised);
}

StatusCode OpDesc::predictGatherND(Tensor data, Tensor indices, int batchDims, Tensor& output) const {
  if (!hasOperands(*this, {&data, &indices})) return StatusCode::Model_PredictError;
  const int64_t r = data.dim();
  const int64_t q = indices.dim();
  const int64_t b = batchDims;
  if (r < 1 || q < 1 || b < 0 || b >= std::min(r, q)) {
    SPDLOG_ERROR("Invalid dataRank: {}, indicesRank: {}, batchDims: {}. LayerName: {}, LayerType: Unsupported {}", r, q,
                 b, layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  const int64_t k = indices.shape.back();
  if (k > r - b) {
    SPDLOG_ERROR(
        "indices.size(-1) > dataRank - batchDims, indices.size(-1): {}, dataRank: {}, batchDims: {}. LayerName: {}, "
        "LayerType: Unsupported {}",
        k, r, b, layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  for (int64_t j = 0; j < b; ++j) {
    if (data.shape[j] != indices.shape[j]) {
      SPDLOG_ERROR(
          "data.size({}) != indices.size({}), data.size({}): {}, indices.size({}): {}. LayerName: {}, LayerType: "
          "Unsupported {}",
          j, j, j, data.shape[j], j, indices.shape[j], layerName, layerType);
      return StatusCode::Model_PredictError;
    }
  }
  const std::vector<int64_t> extents(data.shape.begin() + b, data.shape.begin() + b + k);
  Tensor tuples;
  if (!checkColumns(*this, indices, extents, true, tuples)) return StatusCode::Model_PredictError;

  std::vector<int64_t> outShape(data.shape.begin(), data.shape.begin() + b);
  outShape.insert(outShape.end(), indices.shape.begin() + b, indices.shape.end() - 1);
  outShape.insert(outShape.end(), data.shape.begin() + b + k, data.shape.end());
  const int64_t batches = productOf(data.shape, 0, static_cast<size_t>(b));
  const int64_t perBatch = productOf(indices.shape, static_cast<size_t>(b), static_cast<size_t>(q - 1));
  if (batches == 0 || perBatch == 0) {
    // No position: nothing to stack, the result is empty in its own shape.
    output = tessar::zeros(outShape, data.dtype);
    return StatusCode::OK;
  }
  std::vector<int64_t> batchedShape{batches};
  batchedShape.insert(batchedShape.end(), data.shape.begin() + b, data.shape.end());
  const Tensor batched = data.reshape(batchedShape);
  // Each tuple's slice goes straight to its row of the result, which is all
  // the layer keeps: a list of the slices would cost far more than their
  // elements when there are many small ones.
  std::vector<int64_t> rowsShape{batches * perBatch};
  rowsShape.insert(rowsShape.end(), data.shape.begin() + b + k, data.shape.end());
  Tensor rows(rowsShape, data.dtype);
  if (!rows.defined()) return StatusCode::OK;  // the library logged it; no result
  const int64_t* value = reinterpret_cast<const int64_t*>(tuples.firstElement());
  std::vector<TensorIndex> terms(static_cast<size_t>(k + 1));
  for (int64_t j = 0; j < batches; ++j) {
    for (int64_t m = 0; m < perBatch; ++m) {
      terms[0] = TensorIndex(j);
      for (int64_t t = 0; t < k; ++t) terms[static_cast<size_t>(t + 1)] = TensorIndex(*value++);
      rows.select(0, j * perBatch + m).copy_(batched.index(terms));
    }
  }
  output = rows.reshape(outShape);
  return StatusCode::OK;
}

StatusCode OpDesc::updateScatterNDtensor(const std::vector<Tensor>& inputs, Tensor& output) const {
  const auto [data, updates, indices] = prepareInputs3(inputs);
  if (!hasOperands(*this, {&data, &updates, &indices})) return StatusCode::Model_PredictError;
  if (indices.dim() == 0) {
    SPDLOG_ERROR("Layer {} of type {}: the index operand has no dimensions.", layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  const int64_t k = indices.shape.back();
  if (k > data.dim()) {
    SPDLOG_ERROR("Layer {} of type {}: index tuples of {} entries exceed the data's rank {}.", layerName, layerType, k,
                 data.dim());
    return StatusCode::Model_PredictError;
  }
  const std::vector<int64_t> bounds(indices.shape.begin(), indices.shape.end() - 1);
  if (updates.shape.size() < bounds.size() || !std::equal(bounds.begin(), bounds.end(), updates.shape.begin())) {
    SPDLOG_ERROR("Layer {} of type {}: updates of shape {} do not match the index positions {}.", layerName, layerType,
                 tessar::formatShape(updates.shape), tessar::formatShape(bounds));
    return StatusCode::Model_PredictError;
  }
  Tensor tuples;
  const std::vector<int64_t> extents(data.shape.begin(), data.shape.begin() + k);
  if (!checkColumns(*this, indices, extents, true, tuples)) return StatusCode::Model_PredictError;
  // Constants are float32 whatever the data is; the write needs the data's type.
  const Tensor values = updates.to(data.dtype);
  output = data.clone();

  const auto step = [&](const std::vector<int64_t>& position) {
    std::vector<TensorIndex> at;
    at.reserve(position.size());
    for (int64_t coordinate : position) at.emplace_back(tessar::tensor({coordinate}));
    const std::vector<TensorIndex> target = toTensorIndices(tuples.index(at));
    const Tensor update = values.index(at);
    if (update.dim() >= 1 && update.numel() != 1) {
      SPDLOG_ERROR("The length of tensors should be one");
      return StatusCode::Model_PredictError;
    }
    // The single element, whatever the update's rank.
    output.index_put_(target, update.reshape(tessar::IntListRef()));
    return StatusCode::OK;
  };
  std::vector<int64_t> position(bounds.size(), 0);
  if (bounds.empty()) return step(position);
  for (int64_t i = 0; i < bounds[0]; ++i) {
    position[0] = i;
    const StatusCode status = iterateIndices(bounds, position, 1, step);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

StatusCode OpDesc::iterateIndices(const std::vector<int64_t>& bounds, std::vector<int64_t>& position, size_t depth,
                                  std::function<StatusCode(const std::vector<int64_t>&)> step) {
  if (depth == bounds.size()) return step(position);
  for (int64_t i = 0; i < bounds[depth]; ++i) {
    position[depth] = i;
    const StatusCode status = iterateIndices(bounds, position, depth + 1, step);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

std::vector<TensorIndex> OpDesc::toTensorIndices(const Tensor& tuple) {
  std::vector<TensorIndex> terms;
  if (tuple.dim() == 0) {
    terms.emplace_back(tuple);
    return terms;
  }
  const Tensor flat = tuple.reshape({-1});
  for (int64_t i = 0; i < flat.shape[0]; ++i) terms.emplace_back(flat.select(0, i).to(tessar::DType::kI64));
  return terms;
}

}  // namespace vantorel
