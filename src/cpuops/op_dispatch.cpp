// OpDesc::runCPU: the row of the layer's type text runs the layer on the
// host. This file also holds the rows of the element-wise and small layers.

#include "cpuops/op_dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "cpuops/host_work.h"
#include "tessar/free_functions.h"
#include "tessar/functional.h"
#include "vcommon/log.h"

namespace vantorel {

tessar::Tensor refuse(StatusCode* status) {
  *status = StatusCode::Model_PredictError;
  return tessar::Tensor();
}

namespace {

// Constant-initialised: a layer run during static initialisation still sees it.
constinit std::atomic<int64_t> gHostLayerByteLimit{tessar::kByteLimit};

}  // namespace

int64_t elementLimit(tessar::DType dtype) {
  return (gHostLayerByteLimit.load(std::memory_order_relaxed) - 1) / std::max<int64_t>(tessar::elementSize(dtype), 1);
}

int64_t setHostLayerByteLimit(int64_t bytes) {
  return gHostLayerByteLimit.exchange(std::clamp<int64_t>(bytes, 1, tessar::kByteLimit));
}

bool withinLimit(const OpDesc& layer, const char* action, int64_t count, std::string_view unit, int64_t limit) {
  if (count <= limit) return true;
  SPDLOG_ERROR("Layer {} of type {} would {} {} {}; the limit is {}.", layer.layerName, layer.layerType, action, count,
               unit, limit);
  return false;
}

bool withinElementLimit(const OpDesc& layer, const char* action, int64_t count, tessar::DType dtype) {
  const int64_t limit = elementLimit(dtype);
  // The unit is spelt out only where a line needs it: formatting it costs a
  // small layer more than its work.
  return count <= limit ||
         withinLimit(layer, action, count, fmt::format("{} elements", tessar::dtypeName(dtype)), limit);
}

bool withinRankLimit(const OpDesc& layer, const char* action, int64_t rank) {
  return rank <= kRankLimit || withinLimit(layer, action, rank, "dimensions", kRankLimit);
}

bool axesWithinRank(const OpDesc& layer, size_t axes, int64_t rank) {
  if (axes <= static_cast<size_t>(std::max<int64_t>(rank, 0))) return true;
  SPDLOG_ERROR("Layer {} of type {} lists {} axes for a tensor of rank {}.", layer.layerName, layer.layerType, axes,
               rank);
  return false;
}

int64_t saturatingProduct(int64_t a, int64_t b) {
  int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<int64_t>::max() : product;
}

int64_t saturatingSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

std::optional<int64_t> elementCount(tessar::IntListRef extents) {
  int64_t count = 1;
  for (const int64_t extent : extents) {
    if (extent < 0) return std::nullopt;
    count = saturatingProduct(count, extent);
  }
  return count;
}

namespace {

using tessar::Tensor;
using Inputs = std::vector<Tensor>;

// The first element of a tensor with elements, read as `Target` (kF64 or kI64).
template <typename Target>
Target firstElementAs(const Tensor& source) {
  constexpr tessar::DType kTarget = std::is_same_v<Target, double> ? tessar::DType::kF64 : tessar::DType::kI64;
  const Tensor first = source.reshape({-1}).slice(0, 0, 1).to(kTarget).contiguous();
  if (!first.defined()) return Target{};
  return *reinterpret_cast<const Target*>(first.firstElement());
}

// k of a TopK layer: the first element of `source` as a count, compared with
// the extent in 64 bits. False after one error line for an operand without
// elements, a value that is no whole count, or a negative one.
bool readCount(const OpDesc& layer, const Tensor& source, int64_t& k) {
  if (!source.defined() || source.numel() <= 0) {
    SPDLOG_ERROR("Layer {} of type {} takes k from a tensor without elements.", layer.layerName, layer.layerType);
    return false;
  }
  const tessar::DType dtype = *source.dtype;
  if (dtype == tessar::DType::kF32 || dtype == tessar::DType::kF64) {
    const double value = firstElementAs<double>(source);
    // 2^63 is exact in a double; a value from there on has no int64.
    if (!(std::fabs(value) < 0x1p63)) {
      SPDLOG_ERROR("Layer {} of type {} got k {}, which is not a count.", layer.layerName, layer.layerType, value);
      return false;
    }
    k = static_cast<int64_t>(value);
  } else {
    k = firstElementAs<int64_t>(source);
  }
  if (k < 0) {
    SPDLOG_ERROR("Layer {} of type {} got k {}, which is negative.", layer.layerName, layer.layerType, k);
    return false;
  }
  return true;
}

// One bound of a Range layer: the first element of `source`, truncated toward
// zero. False after one error line for an operand without elements or a value
// that is not finite or lies outside int32.
bool readRangeValue(const OpDesc& layer, const Tensor& source, const char* role, int32_t& value) {
  if (!source.defined() || source.numel() <= 0) {
    SPDLOG_ERROR("Layer {} of type {} takes its {} from a tensor without elements.", layer.layerName,
                 layer.layerType, role);
    return false;
  }
  const double number = std::trunc(firstElementAs<double>(source));
  if (!(number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max())) {
    SPDLOG_ERROR("Layer {} of type {} got {} {}, which is not an int32 value.", layer.layerName, layer.layerType,
                 role, number);
    return false;
  }
  value = static_cast<int32_t>(number);
  return true;
}

Tensor topK(const OpDesc& layer, const Inputs& inputs, StatusCode* status, bool indices) {
  const auto [data, kSource] = layer.prepareInputs2(inputs);
  int64_t k = 0;
  if (!readCount(layer, kSource, k)) return refuse(status);
  const int64_t extent = data.defined() ? data.size(layer.axis) : 0;
  const auto [values, positions] = data.topk(std::min(extent, k), layer.axis, layer.largest, layer.sorted);
  return indices ? positions : values;
}

Tensor range(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  const auto [startSource, limitSource, deltaSource] = layer.prepareInputs3(inputs);
  int32_t start = 0;
  int32_t limit = 0;
  int32_t delta = 0;
  if (!readRangeValue(layer, startSource, "start", start) || !readRangeValue(layer, limitSource, "limit", limit) ||
      !readRangeValue(layer, deltaSource, "delta", delta)) {
    return refuse(status);
  }
  // arange refuses a zero step itself.
  const int64_t span = int64_t{limit} - start;
  const int64_t count = delta == 0 ? 0 : std::max<int64_t>((span + delta + (delta > 0 ? -1 : 1)) / delta, 0);
  if (!withinElementLimit(layer, "make", count, tessar::DType::kI64)) return refuse(status);
  return tessar::arange(start, limit, delta);
}

// The multiply-adds are charged by the library at their cost as they run.
Tensor matmul(const OpDesc&, const Inputs& inputs, StatusCode*) { return inputs[0].matmul(inputs[1]); }

constexpr HostLayerRow kElementRows[] = {
    {"Input", 1, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0]; }},
    {"InputConstant", 0, [](const OpDesc& l, const Inputs&, StatusCode*) { return l.constant; }},
    {"inputConstant", 0, [](const OpDesc& l, const Inputs&, StatusCode*) { return l.constant; }},
    {"Relu", 1, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0].relu(); }},
    {"Sigmoid", 1, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0].sigmoid(); }},
    {"Tanh", 1, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0].tanh(); }},
    {"Sqrt", 1, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0].sqrt(); }},
    {"Exp", 1, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0].exp(); }},
    {"Log", 1, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0].log(); }},
    {"Abs", 1, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0].abs(); }},
    {"Not", 1, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0].logical_not(); }},
    {"Softplus", 1,
     [](const OpDesc&, const Inputs& in, StatusCode*) { return tessar::nn::functional::softplus(in[0]); }},
    {"Adding", 2, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0] + in[1]; }, RowWrites::kBroadcast},
    {"Sub", 2, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0] - in[1]; }, RowWrites::kBroadcast},
    {"Multiply", 2, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0] * in[1]; }, RowWrites::kBroadcast},
    {"Div", 2, [](const OpDesc&, const Inputs& in, StatusCode*) { return in[0] / in[1]; }, RowWrites::kBroadcast},
    {"AddingConstant", 1, [](const OpDesc& l, const Inputs& in, StatusCode*) { return in[0] + l.constant; },
     RowWrites::kBroadcast},
    {"MultiplyConstant", 1, [](const OpDesc& l, const Inputs& in, StatusCode*) { return in[0] * l.constant; },
     RowWrites::kBroadcast},
    {"SubConstant", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       return l.isConstFirst ? l.constant - in[0] : in[0] - l.constant;
     },
     RowWrites::kBroadcast},
    {"DivConstant", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       return l.isConstFirst ? l.constant / in[0] : in[0] / l.constant;
     },
     RowWrites::kBroadcast},
    {"Pow", 1, [](const OpDesc& l, const Inputs& in, StatusCode*) { return in[0].pow(l.powExponent); },
     RowWrites::kBroadcast},
    {"MatMul", 2, matmul, RowWrites::kCounted},
    {"And", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       const auto [a, b] = l.prepareInputs2(in);
       return a.logical_and(b);
     },
     RowWrites::kBroadcast},
    {"Or", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       const auto [a, b] = l.prepareInputs2(in);
       return a.logical_or(b);
     },
     RowWrites::kBroadcast},
    {"Xor", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       const auto [a, b] = l.prepareInputs2(in);
       return a.logical_xor(b);
     },
     RowWrites::kBroadcast},
    {"Less", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       const auto [a, b] = l.prepareInputs2(in);
       return a < b;
     },
     RowWrites::kBroadcast},
    {"Equal", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       const auto [a, b] = l.prepareInputs2(in);
       return a == b;
     },
     RowWrites::kBroadcast},
    {"Greater", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       const auto [a, b] = l.prepareInputs2(in);
       return a > b;
     },
     RowWrites::kBroadcast},
    {"Mod", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       const auto [a, b] = l.prepareInputs2(in);
       return l.fmod != 0 ? a.fmod(b) : a.remainder(b);
     },
     RowWrites::kBroadcast},
    {"Where", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       const auto [condition, taken, other] = l.prepareInputs3(in);
       return taken.where(condition, other);
     },
     RowWrites::kBroadcast},
    {"Cast", 1, [](const OpDesc& l, const Inputs& in, StatusCode*) { return in[0].to(l.castType); }},
    {"Clip", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) {
       return in[0].clamp(static_cast<double>(l.clipMin), static_cast<double>(l.clipMax));
     }},
    {"Softmax", 1,
     [](const OpDesc& l, const Inputs& in, StatusCode*) { return tessar::nn::functional::softmax(in[0], l.axis); }},
    {"ArgMax", 1, [](const OpDesc& l, const Inputs& in, StatusCode*) { return in[0].argmax(l.axis, l.keepDims); }},
    {"TopKValues", 1, [](const OpDesc& l, const Inputs& in, StatusCode* s) { return topK(l, in, s, false); }},
    {"TopKIndices", 1, [](const OpDesc& l, const Inputs& in, StatusCode* s) { return topK(l, in, s, true); }},
    {"Range", 1, range, RowWrites::kCounted},
    {"NonZero", 1,
     [](const OpDesc&, const Inputs& in, StatusCode*) {
       return in[0].to(tessar::DType::kF32).nonzero().transpose(0, 1);
     }},
};

// Calls `visit` with each constant the layer holds itself.
template <typename Visit>
void forEachOwnConstant(const OpDesc& layer, Visit&& visit) {
  for (const Tensor* own : {&layer.constant, &layer.constant2, &layer.powExponent, &layer.scale, &layer.bias}) {
    if (own->defined()) visit(*own);
  }
}

// Calls `visit` with each tensor a layer may read: its runtime inputs and its
// own constants.
template <typename Visit>
void forEachOperand(const OpDesc& layer, const Inputs& inputs, Visit&& visit) {
  for (const Tensor& input : inputs) {
    if (input.defined()) visit(input);
  }
  forEachOwnConstant(layer, visit);
}

// The elements of the shape the operands broadcast to, aligned from their
// last dimensions; 0 when they do not broadcast (the library then refuses
// the layer before it writes).
int64_t broadcastCount(const OpDesc& layer, const Inputs& inputs) {
  size_t rank = 0;
  forEachOperand(layer, inputs, [&](const Tensor& t) { rank = std::max(rank, t.shape.size()); });
  int64_t count = 1;
  for (size_t back = 1; back <= rank; ++back) {
    int64_t extent = 1;
    bool fits = true;
    forEachOperand(layer, inputs, [&](const Tensor& t) {
      if (t.shape.size() < back) return;
      const int64_t own = t.shape[t.shape.size() - back];
      if (own == extent || own == 1) return;
      fits = fits && extent == 1;
      extent = own;
    });
    if (!fits) return 0;
    count = saturatingProduct(count, extent);
  }
  return count;
}

// The elements of the layer's own constants.
int64_t ownElements(const OpDesc& layer) {
  int64_t count = 0;
  forEachOwnConstant(layer, [&](const Tensor& t) { count = saturatingSum(count, t.numel()); });
  return count;
}

// The elements the layer's row will write as far as the operands' shapes
// tell, `reads` being the elements of its operands.
int64_t writesBefore(const OpDesc& layer, const HostLayerRow& row, const Inputs& inputs, int64_t reads) {
  switch (row.writes) {
    case RowWrites::kOperands:
      return reads;
    case RowWrites::kBroadcast:
      return broadcastCount(layer, inputs);
    case RowWrites::kCounted:
      break;
  }
  return 0;
}

// Every group of rows by type text, joined on the first request.
const std::unordered_map<std::string_view, const HostLayerRow*>& rowsByName() {
  static const auto& rows = *new std::unordered_map<std::string_view, const HostLayerRow*>([] {
    std::unordered_map<std::string_view, const HostLayerRow*> table;
    for (const std::span<const HostLayerRow> group : hostLayerRowGroups()) {
      for (const HostLayerRow& row : group) table.emplace(row.name, &row);
    }
    return table;
  }());
  return rows;
}

}  // namespace

std::span<const HostLayerRow> elementLayerRows() { return kElementRows; }

std::vector<std::span<const HostLayerRow>> hostLayerRowGroups() {
  return {elementLayerRows(),      shapeLayerRows(), gatherScatterLayerRows(), normPoolLayerRows(),
          reduceResizeLayerRows(), nmsLayerRows(),   splineLayerRows()};
}

Tensor OpDesc::runCPU(const std::vector<Tensor>& inputs, StatusCode* status) const {
  *status = StatusCode::OK;
  const auto& rows = rowsByName();
  const auto found = rows.find(layerType);
  if (found == rows.end()) {
    SPDLOG_ERROR("Predict Layer {} is not yet implemented for CPU offload.", layerType);
    *status = StatusCode::NotImplemented;
    return Tensor();
  }
  const HostLayerRow& row = *found->second;
  if (inputs.size() < static_cast<size_t>(row.inputsRead)) {
    SPDLOG_ERROR("Layer {} of type {} reads {} inputs, but {} were given.", layerName, layerType, row.inputsRead,
                 inputs.size());
    *status = StatusCode::Model_PredictError;
    return Tensor();
  }
  // The elements of the layer's operands: its inputs, then its own constants.
  int64_t reads = 0;
  for (const Tensor& input : inputs) {
    if (!input.defined()) continue;
    const int64_t count = input.numel();
    if (!withinElementLimit(*this, "read", count, *input.dtype) ||
        !withinRankLimit(*this, "read a tensor of", input.dim())) {
      return refuse(status);
    }
    reads = saturatingSum(reads, count);
  }
  // A constant's shape is the file's.
  bool constantsFit = true;
  forEachOwnConstant(*this, [&](const Tensor& t) {
    constantsFit = constantsFit && withinRankLimit(*this, "read a tensor of", t.dim());
  });
  if (!constantsFit) return refuse(status);
  HostWork* const work = HostWork::current();
  if (work != nullptr) {
    reads = saturatingSum(reads, ownElements(*this));
    if (!work->startLayer(*this, reads, writesBefore(*this, row, inputs, reads))) return refuse(status);
  }
  Tensor result;
  {
    const tessar::WorkMeter::Scope metered(work != nullptr ? &work->meter() : nullptr);
    result = row.run(*this, inputs, status);
  }
  // What the meter ended is the meter's line, whatever the row made of it.
  if (work != nullptr && !work->finishLayer(*this)) return refuse(status);
  if (*status != StatusCode::OK) return result;
  // The tensor library logs its own failures and hands back the undefined tensor.
  if (!result.defined()) {
    SPDLOG_ERROR("Layer {} of type {} produced no result.", layerName, layerType);
    *status = StatusCode::Model_PredictError;
    return result;
  }
  // An allocated result fits; a view (Expand's) may stand for more elements
  // than any tensor holds, which no later layer is to read.
  if (!withinElementLimit(*this, "make", result.numel(), *result.dtype) ||
      !withinRankLimit(*this, "make a tensor of", result.dim())) {
    return refuse(status);
  }
  return result;
}

}  // namespace vantorel
