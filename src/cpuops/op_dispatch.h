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
