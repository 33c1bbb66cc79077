// Rows of the normalisation layers and of average pooling. A channel-last
// feature map is viewed channel-first for the tensor library and the result
// viewed back; nothing is copied for the permutations.

#include <cstdint>
#include <string>
#include <vector>

#include "cpuops/op_dispatch.h"
#include "tessar/functional.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

using tessar::Tensor;
using Inputs = std::vector<Tensor>;
namespace fn = tessar::nn::functional;

// The layer's data format; false after one error line when the description
// gave an empty list.
bool dataFormat(const OpDesc& layer, std::string& format) {
  if (layer.dataformats.empty()) {
    SPDLOG_ERROR("Layer {} of type {} has no data format.", layer.layerName, layer.layerType);
    return false;
  }
  format = layer.dataformats[0];
  return true;
}

Tensor instanceNorm(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  std::string format;
  if (!dataFormat(layer, format)) return refuse(status);
  fn::InstanceNormFuncOptions options;
  options.eps = layer.epsilon;
  options.weight = layer.scale;
  options.bias = layer.bias;
  if (format == "NCHW") return fn::instance_norm(inputs[0], options);
  if (format == "NHWC") {
    const Tensor normalised = fn::instance_norm(inputs[0].permute({0, 3, 1, 2}), options);
    return normalised.defined() ? normalised.permute({0, 2, 3, 1}) : normalised;
  }
  SPDLOG_ERROR("Not implemented instancenorm inference");
  return refuse(status);
}

Tensor groupNorm(const OpDesc& layer, const Inputs& inputs, StatusCode*) {
  fn::GroupNormFuncOptions options;
  options.num_groups = layer.numGroup;
  options.eps = layer.epsilon;
  options.weight = layer.scale;
  options.bias = layer.bias;
  return fn::group_norm(inputs[0], options);
}

Tensor layerNorm(const OpDesc& layer, const Inputs& inputs, StatusCode*) {
  fn::LayerNormFuncOptions options(layer.normalizedShape);
  options.eps = layer.epsilon;
  options.weight = layer.scale;
  options.bias = layer.bias;
  return fn::layer_norm(inputs[0], options);
}

// Average pooling reads every window whole: its positions on the padded map
// times the window's area, counted before the padding is made. Windows the
// library refuses (a kernel or stride below 1, a kernel beyond the padded
// map) are left to its own line.
bool windowsFit(const OpDesc& layer, const Tensor& input) {
  const int64_t rank = input.dim();
  const int64_t kh = layer.kernelHeight, kw = layer.kernelWidth, sh = layer.strideHeight, sw = layer.strideWidth;
  if (!input.defined() || rank < 2 || kh < 1 || kw < 1 || sh < 1 || sw < 1) return true;
  const int64_t height = input.shape[rank - 2] + int64_t{layer.padNorth} + layer.padSouth;
  const int64_t width = input.shape[rank - 1] + int64_t{layer.padWest} + layer.padEast;
  if (kh > height || kw > width) return true;
  int64_t reads = *elementCount(tessar::IntListRef(input.shape.data(), static_cast<int32_t>(rank - 2)));
  for (const int64_t factor : {(height - kh) / sh + 1, (width - kw) / sw + 1, kh, kw}) {
    reads = saturatingProduct(reads, factor);
  }
  return withinElementLimit(layer, "read", reads, *input.dtype);
}

Tensor pooling(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  std::string format;
  if (!dataFormat(layer, format)) return refuse(status);
  const bool channelLast = format == "NHWC";
  if (!channelLast && format != "NCHW") {
    SPDLOG_ERROR("Not implemented pooling inference");
    return refuse(status);
  }
  // Average pooling here always materialises the padding, so its zeros count in every window.
  if (!layer.isIncludePad || layer.padMode != "constant") {
    SPDLOG_ERROR("Invalid PadMode.");
    return refuse(status);
  }
  const Tensor input = channelLast ? inputs[0].permute({0, 3, 1, 2}) : inputs[0];
  if (layer.poolMode == "avgpool" && !windowsFit(layer, input)) return refuse(status);
  fn::PadFuncOptions padding;
  padding.pad = tessar::ExpandingArray<4, int64_t>({layer.padWest, layer.padEast, layer.padNorth, layer.padSouth});
  const Tensor padded = fn::pad(input, padding);
  if (!padded.defined()) return padded;  // the library's line says why
  if (layer.poolMode != "avgpool") {
    SPDLOG_ERROR("Invalid PoolType. ");
    *status = StatusCode::Model_PredictError;
    return padded;
  }
  fn::AvgPool2dFuncOptions window;
  window.kernel_size = tessar::ExpandingArray<2, int64_t>({layer.kernelHeight, layer.kernelWidth});
  window.stride = tessar::ExpandingArray<2, int64_t>({layer.strideHeight, layer.strideWidth});
  const Tensor pooled = fn::avg_pool2d(padded, window);
  return channelLast && pooled.defined() ? pooled.permute({0, 2, 3, 1}) : pooled;
}

constexpr HostLayerRow kNormPoolRows[] = {
    {"InstanceNormalization", 1, instanceNorm},
    {"GroupNormalization", 1, groupNorm},
    {"LayerNormalization", 1, layerNorm},
    {"Pooling", 1, pooling, RowWrites::kCounted},
};

}  // namespace

std::span<const HostLayerRow> normPoolLayerRows() { return kNormPoolRows; }

}  // namespace vantorel
