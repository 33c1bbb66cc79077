#pragma once

#include <cstdint>
#include <vector>

#include "tessar/expanding_array.h"
#include "tessar/tensor.h"

namespace vantorel::tessar {

namespace enumtype {
// Modes of the functional options, one byte.
enum Mode : uint8_t {
  kConstant = 16,
  kNearest = 20,
  kLinear = 21,
};
}  // namespace enumtype

namespace nn::functional {

// Weight and bias are optional (the undefined tensor): each present one scales or shifts.
struct LayerNormFuncOptions {
  LayerNormFuncOptions(std::vector<int64_t> normalizedShape) : normalized_shape(std::move(normalizedShape)) {}
  std::vector<int64_t> normalized_shape;
  double eps = 1e-5;
  Tensor weight;
  Tensor bias;
};

struct GroupNormFuncOptions {
  int64_t num_groups = 1;
  double eps = 1e-5;
  Tensor weight;
  Tensor bias;
};

struct InstanceNormFuncOptions {
  double eps = 1e-5;
  Tensor weight;
  Tensor bias;
};

struct InterpolateFuncOptions {
  // Output extents of the spatial dimensions, height first.
  std::vector<int64_t> size;
  enumtype::Mode mode = enumtype::kNearest;
};

struct AvgPool2dFuncOptions {
  ExpandingArray<2, int64_t> kernel_size{1};
  ExpandingArray<2, int64_t> stride{1};
};

struct PadFuncOptions {
  ExpandingArray<4, int64_t> pad{0};
  double value = 0.0;
};

// Normalises over the trailing dimensions named by normalized_shape (biased variance, eps added).
Tensor layer_norm(const Tensor& input, const LayerNormFuncOptions& options);
// Input [N, C, ...]: normalises each of num_groups groups of channels of each sample.
Tensor group_norm(const Tensor& input, const GroupNormFuncOptions& options);
// Input [N, C, ...]: normalises each channel of each sample over its spatial positions.
Tensor instance_norm(const Tensor& input, const InstanceNormFuncOptions& options);
// Input [N, C, H, W] of float32 or float64 resized to [N, C, size[0], size[1]], half-pixel centres.
// An input whose dimension 1 lies innermost is read in place and the result keeps that memory order.
Tensor interpolate(const Tensor& input, const InterpolateFuncOptions& options);
// Mean of every window over the last two dimensions; no padding, windows that do not fit dropped.
Tensor avg_pool2d(const Tensor& input, const AvgPool2dFuncOptions& options);
// exp(x - max along dim) / the sum of those along dim.
Tensor softmax(const Tensor& input, int64_t dim);
// log(exp(x) + 1), without a shortcut for large inputs.
Tensor softplus(const Tensor& input);
Tensor pad(const Tensor& input, const PadFuncOptions& options);

namespace detail {
Tensor pad(const Tensor& input, IntListRef pad, enumtype::Mode mode, double value);
// Float32 group normalisation over contiguous data: N x G groups of (C / G) x spatial values.
void groupNormFloat32(const float* input, float* output, int64_t n, int64_t c, int64_t spatial, int64_t groups,
                      const float* weight, const float* bias, double eps);
}  // namespace detail

}  // namespace nn::functional
}  // namespace vantorel::tessar
