// GatherND and ScatterND, and the index checks every gather and scatter
// layer shares: an index from a model file or from runtime data selects or
// writes nothing before it is known to lie within the extent it addresses.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpuops/op_dispatch.h"
#include "tessar/free_functions.h"
#include "tessar/indexing.h"
#include "tessar/work_meter.h"
#include "vcommon/log.h"

namespace vantorel {

using tessar::Tensor;
using tessar::indexing::TensorIndex;

namespace {

using Inputs = std::vector<Tensor>;

// The elements of shape[from, to), saturating as saturatingProduct does.
int64_t countOf(const std::vector<int64_t>& shape, size_t from, size_t to) {
  int64_t count = 1;
  for (size_t i = from; i < to; ++i) count = saturatingProduct(count, shape[i]);
  return count;
}

// `count` copies of the element of kBytes bytes at `element`, from `to` on.
template <size_t kBytes>
void fillWith(char* to, const char* element, int64_t count) {
  for (int64_t i = 0; i < count; ++i, to += kBytes) std::memcpy(to, element, kBytes);
}

void fillElements(char* to, const char* element, int64_t count, int64_t bytes) {
  switch (bytes) {
    case 1:
      fillWith<1>(to, element, count);
      break;
    case 2:
      fillWith<2>(to, element, count);
      break;
    case 4:
      fillWith<4>(to, element, count);
      break;
    default:
      fillWith<8>(to, element, count);
      break;
  }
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
  if (!tessar::chargeWork(count)) return false;  // the meter's line follows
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
     },
     RowWrites::kCounted},
    {"ScatterND", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode* s) {
       Tensor output;
       *s = l.updateScatterNDtensor(in, output);
       return output;
     },
     RowWrites::kCounted},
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
  const size_t ub = static_cast<size_t>(b);
  const size_t uk = static_cast<size_t>(k);
  const int64_t batches = countOf(data.shape, 0, ub);
  const int64_t perBatch = countOf(indices.shape, ub, static_cast<size_t>(q - 1));
  const int64_t sliceElements = countOf(data.shape, ub + uk, data.shape.size());
  // One slice per tuple: counted before the tuples are read.
  const int64_t made = saturatingProduct(saturatingProduct(batches, perBatch), sliceElements);
  if (!withinElementLimit(*this, "make", made, *data.dtype)) return StatusCode::Model_PredictError;
  const std::vector<int64_t> extents(data.shape.begin() + b, data.shape.begin() + b + k);
  Tensor tuples;
  if (!checkColumns(*this, indices, extents, true, tuples)) return StatusCode::Model_PredictError;

  std::vector<int64_t> outShape(data.shape.begin(), data.shape.begin() + b);
  outShape.insert(outShape.end(), indices.shape.begin() + b, indices.shape.end() - 1);
  outShape.insert(outShape.end(), data.shape.begin() + b + k, data.shape.end());
  if (made == 0) {
    // No position or empty slices: nothing to copy, the result is empty in its own shape.
    output = tessar::zeros(outShape, data.dtype);
    return StatusCode::OK;
  }
  // Packed, each tuple's slice is one run of bytes at an offset its values
  // give, copied straight into its row of the result.
  const Tensor source = data.contiguous();
  Tensor result(outShape, data.dtype);
  if (!source.defined() || !result.defined()) return StatusCode::OK;  // the library logged it; no result
  const int64_t elementBytes = source.elementSize;
  const int64_t sliceBytes = sliceElements * elementBytes;
  const int64_t batchBytes = countOf(data.shape, ub, data.shape.size()) * elementBytes;
  std::vector<int64_t> tupleStrides(uk);
  for (size_t t = 0; t < uk; ++t) tupleStrides[t] = countOf(data.shape, ub + t + 1, data.shape.size()) * elementBytes;
  const char* const from = source.firstElement();
  char* to = result.firstElement();
  const int64_t* value = reinterpret_cast<const int64_t*>(tuples.firstElement());
  // Each tuple's entries read and its slice copied, charged a batch at a time.
  const int64_t batchUnits = saturatingProduct(perBatch, saturatingSum(static_cast<int64_t>(uk), sliceElements));
  for (int64_t j = 0; j < batches; ++j) {
    if (!tessar::chargeWork(batchUnits + 1)) return StatusCode::OK;  // the meter's line follows
    const char* const batch = from + j * batchBytes;
    for (int64_t m = 0; m < perBatch; ++m, to += sliceBytes) {
      int64_t offset = 0;
      for (size_t t = 0; t < uk; ++t) offset += *value++ * tupleStrides[t];
      std::memcpy(to, batch + offset, static_cast<size_t>(sliceBytes));
    }
  }
  output = result;
  return StatusCode::OK;
}

// Aligned: the time of its write loop otherwise moves by 10-15% with the
// placement of unrelated code.
[[gnu::aligned(64)]] StatusCode OpDesc::updateScatterNDtensor(const std::vector<Tensor>& inputs, Tensor& output) const {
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
  const size_t uk = static_cast<size_t>(k);
  const int64_t positions = countOf(bounds, 0, bounds.size());
  const int64_t sliceElements = countOf(data.shape, uk, data.shape.size());
  // The copy of the data, then one slice written per position: counted
  // before the tuples are read.
  const int64_t written = saturatingSum(data.numel(), saturatingProduct(positions, sliceElements));
  if (!withinElementLimit(*this, "write", written, *data.dtype)) return StatusCode::Model_PredictError;
  Tensor tuples;
  const std::vector<int64_t> extents(data.shape.begin(), data.shape.begin() + k);
  if (!checkColumns(*this, indices, extents, true, tuples)) return StatusCode::Model_PredictError;
  // Constants are float32 whatever the data is; the write needs the data's type.
  const Tensor values = updates.to(data.dtype).contiguous();
  output = data.clone();
  if (positions == 0) return StatusCode::OK;
  // Each position's update is one element, whatever the update's rank.
  if (countOf(updates.shape, bounds.size(), updates.shape.size()) != 1) {
    SPDLOG_ERROR("The length of tensors should be one");
    return StatusCode::Model_PredictError;
  }
  if (!values.defined() || !output.defined() || sliceElements == 0) return StatusCode::OK;
  // The output is packed: each tuple addresses one run of bytes, which its
  // position's element fills.
  const int64_t elementBytes = output.elementSize;
  std::vector<int64_t> tupleStrides(uk);
  for (size_t t = 0; t < uk; ++t) tupleStrides[t] = countOf(data.shape, t + 1, data.shape.size()) * elementBytes;
  const char* update = values.firstElement();
  char* const to = output.firstElement();
  const int64_t* value = reinterpret_cast<const int64_t*>(tuples.firstElement());
  const int64_t positionUnits = saturatingSum(static_cast<int64_t>(uk), sliceElements) + 1;
  for (int64_t p = 0; p < positions; ++p, update += elementBytes) {
    if (!tessar::chargeWork(positionUnits)) return StatusCode::OK;  // the meter's line follows
    int64_t offset = 0;
    for (size_t t = 0; t < uk; ++t) offset += *value++ * tupleStrides[t];
    fillElements(to + offset, update, sliceElements, elementBytes);
  }
  return StatusCode::OK;
}

}  // namespace vantorel
