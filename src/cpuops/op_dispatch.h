#pragma once

// The rows OpDesc::runCPU selects from: one per type text, each saying how
// many runtime inputs it reads. Rows come in groups, one per file of
// operators, and the dispatch joins the groups once.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cpuops/op_desc.h"
#include "nqruntime/status_code.h"
#include "tessar/tensor.h"

namespace vantorel {

// How many elements a row writes, as far as its operands' shapes tell before
// it runs; the dispatch adds them to its operands' elements to refuse a layer
// that would take its request over its work before it starts (host_work.h).
enum class RowWrites : uint8_t {
  // At most as many as its operands hold together.
  kOperands,
  // The shape its operands broadcast to: the element-wise rows.
  kBroadcast,
  // As many as values say: the row checks what it makes with withinLimit
  // before it allocates, and its work is metered as it runs.
  kCounted,
};

struct HostLayerRow {
  // The type text, compared whole and case-sensitive.
  const char* name;
  // Runtime inputs the row reads by position: 0, 1 or 2. A row that
  // assembles its operands reads at least one.
  int inputsRead;
  // Leaves *status OK, or sets it with one error line.
  tessar::Tensor (*run)(const OpDesc& layer, const std::vector<tessar::Tensor>& inputs, StatusCode* status);
  RowWrites writes = RowWrites::kOperands;
};

// How a row refuses once its error line is logged: Model_PredictError and an empty tensor.
tessar::Tensor refuse(StatusCode* status);

// What one host layer may do. Its operands and its result each hold at most
// elementLimit elements of their type, as one tensor of the library can
// (below tessar::kByteLimit bytes), a broadcast view counted at its full
// extent; runCPU checks both. A layer whose result's size comes from
// attribute or operand values, or that reads windows of a map it makes,
// checks that count itself with withinLimit before it allocates. Within a
// request the work and the memory a layer spends are metered as it runs
// (host_work.h): the layer's own loops charge each step.
int64_t elementLimit(tessar::DType dtype);
// Holds every host layer of the process to `bytes` instead of
// tessar::kByteLimit (values above it are taken as it), for a host that
// gives one request less memory and time than a tensor may take, as the
// launch fuzz target does; returns the bytes held to before.
int64_t setHostLayerByteLimit(int64_t bytes);
// True when `count` is at most `limit`; otherwise false after one error line
// naming the layer, its type and the count: "... would <action> <count> <unit>".
bool withinLimit(const OpDesc& layer, const char* action, int64_t count, std::string_view unit, int64_t limit);
// The same for `count` elements of `dtype` against elementLimit(dtype).
bool withinElementLimit(const OpDesc& layer, const char* action, int64_t count, tessar::DType dtype);
// The most dimensions a host layer's tensors may have, as array libraries
// bound them (numpy: 64): every view, copy and lookup of a tensor copies its
// shape and strides, so a rank a file sets through attributes or values
// would cost each of them that much. A shape of more dimensions, read or to
// be made, ends the layer before it is made.
inline constexpr int64_t kRankLimit = 64;
// True when a tensor of `rank` dimensions is within kRankLimit; otherwise
// false after one error line: "... would <action> <rank> dimensions; the limit is 64".
bool withinRankLimit(const OpDesc& layer, const char* action, int64_t rank);
// True when a list of `axes` axes, each naming a dimension of a tensor of
// `rank`, is no longer than that rank; otherwise false after one error line.
bool axesWithinRank(const OpDesc& layer, size_t axes, int64_t rank);
// a * b and a + b of two counts (neither negative), INT64_MAX where they would overflow.
int64_t saturatingProduct(int64_t a, int64_t b);
int64_t saturatingSum(int64_t a, int64_t b);
// The product of `extents`, saturating as above; nullopt when one is negative.
std::optional<int64_t> elementCount(tessar::IntListRef extents);

// Every group of rows below, which the dispatch joins; their type texts are
// the ones runCPU knows.
std::vector<std::span<const HostLayerRow>> hostLayerRowGroups();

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
