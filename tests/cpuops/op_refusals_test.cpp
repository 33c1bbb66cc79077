// Normalisation, pooling, reduction, resize, suppression and spline layers
// that refuse their operands: the status, whether a result is left, and the
// error lines in order. No exception leaves runCPU and no signal is raised.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tensor_utils.h"
#include "nq_test/log_capture.h"
#include "op_desc_fields.h"
#include "tessar/free_functions.h"

namespace cpuops_test {
namespace {

using nlohmann::json;
using tessar::DType;
using tessar::Tensor;

Tensor ones(std::vector<int64_t> shape, DType dtype = DType::kF32) { return tessar::zeros(shape, dtype) + 1; }

json pooling(int kernel, int stride, int west, int east, int north, int south) {
  return {{"pad_mode", "constant"}, {"pool_mode", "avgpool"}, {"kernel_height", kernel}, {"kernel_width", kernel},
          {"stride_height", stride}, {"stride_width", stride}, {"pad_west", west},          {"pad_east", east},
          {"pad_north", north},     {"pad_south", south},     {"is_include_pad", true}};
}

json norm(int channels, double eps = 1e-5) {
  return {{"scale_shape", {channels}}, {"scale", std::vector<double>(channels, 1.0)},
          {"bias_shape", {channels}},  {"bias", std::vector<double>(channels, 0.0)},
          {"epsilon", eps}};
}

json reduce(std::vector<int> axes, bool keep) {
  return {{"keep_dims", keep}, {"noop_with_empty_axes", false}, {"reduce_axes", axes}};
}

json nms() { return {{"max_output", 0}, {"iou_thres", 0.5}, {"score_thres", -99999.0}, {"is_center", false}}; }

json spline(int bins, int channels = 192) {
  return {{"filter_channels", channels}, {"num_bins", bins}, {"tail_bound", 5.0}};
}

struct Row {
  const char* name;
  OpDesc layer;
  std::vector<Tensor> inputs;
  StatusCode status;
  bool result;
  // Error lines in order; a line ending in '*' matches any line with that start.
  std::vector<std::string> errors;
};

TEST(HostOperatorRefusals, StatusResultAndLines) {
  const Tensor map = ones({1, 3, 4, 4});
  const Tensor map4 = ones({1, 4, 2, 2});
  const Tensor rank3 = ones({2, 3, 4});
  const json noFormat = {{"dataformats", json::array()}};
  const json resizeTo = {{"resize_mode", "linear"}};
  const std::string library = "*";
  const std::vector<Row> rows = {
      {"resize with three changed extents",
       layerOf("Resize", merged(resizeTo, {{"srcShape", {1, 6, 8, 8}}})), {map}, StatusCode::Model_PredictError, false,
       {"Layer l of type Resize: 3 extents change, but only two can be resized."}},
      {"resize of rank 3", layerOf("Resize", merged(resizeTo, {{"srcShape", {2, 6, 8}}})), {rank3},
       StatusCode::Model_PredictError, false, {library, "Layer l of type Resize produced no result."}},
      {"resize to another rank", layerOf("Resize", merged(resizeTo, {{"srcShape", {1, 3, 8}}})), {map},
       StatusCode::Model_PredictError, false,
       {"Input nDim (4) and Target nDim (3) are different. LayerName: l, LayerType: Unsupported Resize"}},
      {"resize to extent 0", layerOf("Resize", merged(resizeTo, {{"srcShape", {1, 3, 0, 4}}})), {map},
       StatusCode::Model_PredictError, false, {"Layer l of type Resize: target shape [1, 3, 0, 4] has an extent below 1."}},
      {"resize to extent -1", layerOf("Resize", merged(resizeTo, {{"srcShape", {1, 3, 4, -1}}})), {map},
       StatusCode::Model_PredictError, false,
       {"Layer l of type Resize: target shape [1, 3, 4, -1] has an extent below 1."}},
      {"instance norm without a data format", layerOf("InstanceNormalization", merged(norm(3), noFormat)), {map},
       StatusCode::Model_PredictError, false, {"Layer l of type InstanceNormalization has no data format."}},
      {"instance norm of another format",
       layerOf("InstanceNormalization", merged(norm(3), {{"dataformats", {"NC"}}})), {map},
       StatusCode::Model_PredictError, false, {"Not implemented instancenorm inference"}},
      {"instance norm with a scale of the wrong shape", layerOf("InstanceNormalization", norm(2)), {map},
       StatusCode::Model_PredictError, false, {library, "Layer l of type InstanceNormalization produced no result."}},
      {"pooling without a data format", layerOf("Pooling", merged(pooling(2, 2, 0, 0, 0, 0), noFormat)), {map},
       StatusCode::Model_PredictError, false, {"Layer l of type Pooling has no data format."}},
      {"pooling of another format", layerOf("Pooling", merged(pooling(2, 2, 0, 0, 0, 0), {{"dataformats", {"NCHWc"}}})),
       {map}, StatusCode::Model_PredictError, false, {"Not implemented pooling inference"}},
      {"pooling without the padding included",
       layerOf("Pooling", merged(pooling(2, 2, 0, 0, 0, 0), {{"is_include_pad", false}})), {map},
       StatusCode::Model_PredictError, false, {"Invalid PadMode."}},
      {"pooling with another pad mode", layerOf("Pooling", merged(pooling(2, 2, 0, 0, 0, 0), {{"pad_mode", "edge"}})),
       {map}, StatusCode::Model_PredictError, false, {"Invalid PadMode."}},
      // The padded tensor is left as the result.
      {"pooling of another kind", layerOf("Pooling", merged(pooling(2, 2, 1, 1, 0, 0), {{"pool_mode", "maxpool"}})),
       {map}, StatusCode::Model_PredictError, true, {"Invalid PoolType. "}},
      {"kernel larger than the padded input", layerOf("Pooling", pooling(5, 1, 0, 0, 0, 0)), {map},
       StatusCode::Model_PredictError, false, {library, "Layer l of type Pooling produced no result."}},
      {"negative pad", layerOf("Pooling", pooling(2, 2, -1, 0, 0, 0)), {map}, StatusCode::Model_PredictError, false,
       {library, "Layer l of type Pooling produced no result."}},
      {"kernel 0", layerOf("Pooling", pooling(0, 1, 0, 0, 0, 0)), {map}, StatusCode::Model_PredictError, false,
       {library, "Layer l of type Pooling produced no result."}},
      {"group count 0", layerOf("GroupNormalization", merged(norm(4), {{"num_group", 0}})), {map4},
       StatusCode::Model_PredictError, false, {library, "Layer l of type GroupNormalization produced no result."}},
      {"group count -1", layerOf("GroupNormalization", merged(norm(4), {{"num_group", -1}})), {map4},
       StatusCode::Model_PredictError, false, {library, "Layer l of type GroupNormalization produced no result."}},
      {"3 groups of 4 channels", layerOf("GroupNormalization", merged(norm(4), {{"num_group", 3}})), {map4},
       StatusCode::Model_PredictError, false, {library, "Layer l of type GroupNormalization produced no result."}},
      {"layer norm over a shape the input lacks",
       layerOf("LayerNormalization", merged(norm(3), {{"normalized_shape", {3}}})), {map},
       StatusCode::Model_PredictError, false, {library, "Layer l of type LayerNormalization produced no result."}},
      {"reduce axis 3 of rank 3", layerOf("ReduceSum", reduce({3}, true)), {rank3}, StatusCode::Model_PredictError,
       false, {"Layer l of type ReduceSum: axis 3 is out of range for rank 3."}},
      {"reduce axis -4 of rank 3", layerOf("ReduceMin", reduce({-4}, true)), {rank3}, StatusCode::Model_PredictError,
       false, {"Layer l of type ReduceMin: axis -4 is out of range for rank 3."}},
      // Without keepDims the second axis counts in the rank-2 result of the first.
      {"reduce axes [1, 2] of rank 3", layerOf("ReduceMean", reduce({1, 2}, false)), {rank3},
       StatusCode::Model_PredictError, false, {"Layer l of type ReduceMean: axis 2 is out of range for rank 2."}},
      {"nms boxes without four coordinates", layerOf("NMS", nms(), 2), {ones({1, 3, 5}), ones({1, 2, 3})},
       StatusCode::Model_PredictError, false,
       {"Layer l of type NMS: expected boxes [B, N, 4] and scores [B, C, N], got [1, 3, 5] and [1, 2, 3]."}},
      {"nms box counts that differ", layerOf("NMS", nms(), 2), {ones({1, 3, 4}), ones({1, 2, 4})},
       StatusCode::Model_PredictError, false,
       {"Layer l of type NMS: expected boxes [B, N, 4] and scores [B, C, N], got [1, 3, 4] and [1, 2, 4]."}},
      {"nms image counts that differ", layerOf("NMS", nms(), 2), {ones({2, 3, 4}), ones({1, 2, 3})},
       StatusCode::Model_PredictError, false,
       {"Layer l of type NMS: expected boxes [B, N, 4] and scores [B, C, N], got [2, 3, 4] and [1, 2, 3]."}},
      {"nms scores of rank 2", layerOf("NMS", nms(), 2), {ones({1, 3, 4}), ones({1, 3})},
       StatusCode::Model_PredictError, false,
       {"Layer l of type NMS: expected boxes [B, N, 4] and scores [B, C, N], got [1, 3, 4] and [1, 3]."}},
      {"nms given one input", layerOf("NMS", nms(), 1), {ones({1, 3, 4})}, StatusCode::Model_PredictError, false,
       {"Layer l of type NMS reads 2 inputs, but 1 were given."}},
      {"spline parameters of the wrong count", layerOf("MeloTTSPiecewiseRationalQuadraticTransform", spline(10), 2),
       {ones({1, 1, 4, 2}), ones({1, 1, 4, 57})}, StatusCode::Model_PredictError, false,
       {"Layer l of type MeloTTSPiecewiseRationalQuadraticTransform: expected signal [B, 1, T, c] and parameters "
        "[B, 1, T, c * 29], got [1, 1, 4, 2] and [1, 1, 4, 57]."}},
      {"spline signal without its extent-1 dimension",
       layerOf("MeloTTSPiecewiseRationalQuadraticTransform", spline(10), 2), {ones({1, 2, 4, 2}), ones({1, 1, 4, 58})},
       StatusCode::Model_PredictError, false,
       {"Layer l of type MeloTTSPiecewiseRationalQuadraticTransform: expected signal [B, 1, T, c] and parameters "
        "[B, 1, T, c * 29], got [1, 2, 4, 2] and [1, 1, 4, 58]."}},
      // c * 29 for c = 2^62 wraps to 2^62 in 64 bits: the product is checked, not wrapped.
      {"spline parameter count past 64 bits",
       layerOf("MeloTTSPiecewiseRationalQuadraticTransform", spline(10), 2),
       {ones({1, 1, 0, 1}).expand({1, 1, 0, int64_t{1} << 62}), ones({1, 1, 0, 1}).expand({1, 1, 0, int64_t{1} << 62})},
       StatusCode::Model_PredictError, false,
       {"Layer l of type MeloTTSPiecewiseRationalQuadraticTransform: expected signal [B, 1, T, c] and parameters "
        "[B, 1, T, c * 29], got [1, 1, 0, 4611686018427387904] and [1, 1, 0, 4611686018427387904]."}},
      {"spline parameters undefined", layerOf("MeloTTSPiecewiseRationalQuadraticTransform", spline(10), 2),
       {ones({1, 1, 4, 2}), Tensor()}, StatusCode::Model_PredictError, false,
       {"Layer l of type MeloTTSPiecewiseRationalQuadraticTransform: expected signal [B, 1, T, c] and parameters "
        "[B, 1, T, c * 29], got [1, 1, 4, 2] and [0]."}},
      {"spline of 0 bins", layerOf("MeloTTSPiecewiseRationalQuadraticTransform", spline(0), 2),
       {ones({1, 1, 4, 2}), ones({1, 1, 4, 2})}, StatusCode::Model_PredictError, false,
       {"Layer l of type MeloTTSPiecewiseRationalQuadraticTransform: num_bins 0 and filter_channels 192 describe no "
        "spline."}},
      {"spline of 0 filter channels", layerOf("MeloTTSPiecewiseRationalQuadraticTransform", spline(2, 0), 2),
       {ones({1, 1, 4, 2}), ones({1, 1, 4, 10})}, StatusCode::Model_PredictError, false,
       {"Layer l of type MeloTTSPiecewiseRationalQuadraticTransform: num_bins 2 and filter_channels 0 describe no "
        "spline."}},
      // B * c * T is 0: no division by it, an empty result.
      {"spline of an empty signal", layerOf("MeloTTSPiecewiseRationalQuadraticTransform", spline(10), 2),
       {ones({1, 1, 0, 2}), ones({1, 1, 0, 58})}, StatusCode::OK, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    Tensor result;
    EXPECT_NO_THROW(result = row.layer.runCPU(row.inputs, &status));
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(result.defined(), row.result);
    expectLines(log.messages(spdlog::level::err), row.errors);
  }
}

// The results the refusal table leaves, and the one warning of a spline
// whose minimal bins do not fit.
TEST(HostOperatorRefusals, WhatIsLeft) {
  StatusCode status = StatusCode::InternalError;
  const OpDesc maxPool = layerOf("Pooling", merged(pooling(2, 2, 1, 1, 0, 0), {{"pool_mode", "maxpool"}}));
  EXPECT_EQ(tessar::formatShape(maxPool.runCPU({ones({1, 3, 4, 4})}, &status).shape), "[1, 3, 4, 6]");
  const int bins = 1001;
  const OpDesc wide = layerOf("MeloTTSPiecewiseRationalQuadraticTransform", spline(bins), 2);
  nq_test::LogCapture log;
  const Tensor result = wide.runCPU({ones({1, 1, 1, 1}), tessar::zeros({1, 1, 1, 3 * bins - 1}, DType::kF32)}, &status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(tessar::formatShape(result.shape), "[1, 1, 1, 1]");
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"Minimal bin size too large for the number of bins"});
  EXPECT_EQ(log.errors(), 0u);
}

}  // namespace
}  // namespace cpuops_test
