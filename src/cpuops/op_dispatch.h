#pragma once

// The rows OpDesc::runCPU selects from: one per type text, each saying how
// many runtime inputs it reads. Rows come in groups, one per file of
// operators, and the dispatch joins the groups once.

#include <span>
#include <vector>

#include "cpuops/op_desc.h"
#include "nqruntime/status_code.h"
#include "tessar/tensor.h"

namespace vantorel {

struct HostLayerRow {
  // The type text, compared whole and case-sensitive.
  const char* name;
  // Runtime inputs the row reads by position: 0, 1 or 2. A row that
  // assembles its operands reads at least one.
  int inputsRead;
  // Leaves *status OK, or sets it with one error line.
  tessar::Tensor (*run)(const OpDesc& layer, const std::vector<tessar::Tensor>& inputs, StatusCode* status);
};

// How a row refuses once its error line is logged: Model_PredictError and an empty tensor.
tessar::Tensor refuse(StatusCode* status);

// Element-wise, constant, logic, cast, clip, softmax, argmax, top-k, range and nonzero layers.
std::span<const HostLayerRow> elementLayerRows();

// InstanceNormalization, GroupNormalization, LayerNormalization and Pooling.
std::span<const HostLayerRow> normPoolLayerRows();
// The five reductions and Resize.
std::span<const HostLayerRow> reduceResizeLayerRows();
// Non-maximum suppression ("NMS").
std::span<const HostLayerRow> nmsLayerRows();
// The rational-quadratic spline transform.
std::span<const HostLayerRow> splineLayerRows();

}  // namespace vantorel

namespace vantorel {

// Reshape, Bridge, Expand, Transpose, Split, Concatenate, Tile, Flatten, Squeeze, Unsqueeze, Flip,
// Reverse, Gather, GatherConstant, GatherElements, HeaderView, Slice, Shape and ConstantOfShape.
std::span<const HostLayerRow> shapeLayerRows();
// GatherND and ScatterND.
std::span<const HostLayerRow> gatherScatterLayerRows();

// The index checks of the gather and scatter layers. Each refusal logs one
// error line naming the layer and returns false.
//
// `axis` as a dimension of a tensor of `rank`, a negative one counting from
// the end; refused outside [-rank, rank).
bool checkAxis(const OpDesc& layer, int64_t axis, int64_t rank, int64_t& dim);
// `indices` converted to int64 (floats truncated toward zero, NaN the lowest
// value) with every value in [-extent, extent), or [0, extent) when
// `negativeAllowed` is false, and negatives normalised. `checked` is a
// packed tensor of the layer's own, never sharing storage with `indices`.
bool checkIndices(const OpDesc& layer, const tessar::Tensor& indices, int64_t extent, bool negativeAllowed,
                  tessar::Tensor& checked);

}  // namespace vantorel
