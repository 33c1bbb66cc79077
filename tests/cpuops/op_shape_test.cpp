// Which shape layers hand on views of their input and which make tensors of
// their own: a view shares the input's storage, so a later layer reading it
// must take its strides and offset as they are.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tensor_utils.h"
#include "op_desc_fields.h"

namespace cpuops_test {
namespace {

using nlohmann::json;
using tessar::DType;
using tessar::Tensor;

// Runs nine shape layers on one packed float tensor of shape 1x2x3x4 holding 0 to 23. For each it
// checks whether the result shares the input's storage, and which byte strides and offset it
// carries. The packed strides are 96, 48, 16 and 4 bytes, at four bytes per element. Rows that
// copy come back packed for their own shape: Transpose's {0,3,1,2} gives shape 1x4x2x3 and strides
// 96, 24, 12, 4.
TEST(ShapeLayers, ViewsAndCopies) {
  std::vector<double> ramp(24);
  for (int i = 0; i < 24; ++i) ramp[i] = i;
  const Tensor x = vantorel::toTensor(ramp).to(DType::kF32).reshape({1, 2, 3, 4});
  struct Row {
    const char* name;
    OpDesc layer;
    bool shared;
    std::vector<int64_t> strides;  // in bytes
    int64_t offset;                // in bytes
  };
  const std::vector<Row> rows = {
      {"Expand broadcasts with stride 0", layerOf("Expand", {{"constant", {2, 2, 3, 4}}}), true, {0, 48, 16, 4}, 0},
      {"Expand's extent-1 dimension", layerOf("Expand", {{"constant", {1, 2, 3, 4}}}), true, {96, 48, 16, 4}, 0},
      {"Split piece at an offset",
       layerOf("Split", {{"split", {1, 3}}, {"axis", -1}, {"split_index", 1}}),
       true,
       {96, 48, 16, 4},
       4},
      {"HeaderView stays a view", layerOf("HeaderView", {{"srcShape", {1, 2, 3, 4}}}), true, {96, 16, 32, 4}, 0},
      {"Bridge with the identity",
       layerOf("Bridge",
               {{"squeeze_axes", json::array()}, {"unsqueeze_axes", json::array()}, {"permute_axes", {0, 1, 2, 3}}}),
       true,
       {96, 48, 16, 4},
       0},
      {"Reshape of a packed tensor",
       layerOf("Reshape", {{"allowzero", false}, {"newShape", {0, 6, -1}}}),
       true,
       {96, 16, 4},
       0},
      {"Bridge permuting",
       layerOf("Bridge",
               {{"squeeze_axes", json::array()}, {"unsqueeze_axes", json::array()}, {"permute_axes", {0, 2, 1, 3}}}),
       false,
       {96, 32, 16, 4},
       0},
      {"Transpose packs", layerOf("Transpose", {{"perm", {0, 3, 1, 2}}}), false, {96, 24, 12, 4}, 0},
      {"Flip copies", layerOf("Flip", {{"axes", {1}}}), false, {96, 48, 16, 4}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Preset to a failure, so an OK can only come from runCPU writing it.
    StatusCode status = StatusCode::InternalError;
    const Tensor result = row.layer.runCPU({x}, &status);
    // ASSERT returns from the whole test, so one failing row skips every row after it.
    ASSERT_EQ(status, StatusCode::OK);
    // Sharing is judged by the storage pointer alone; the offset tells where a view starts, as the
    // Split piece begins one float, 4 bytes, in.
    EXPECT_EQ(result.data.ptr == x.data.ptr, row.shared);
    EXPECT_EQ(result.strides, row.strides);
    EXPECT_EQ(result.offset, row.offset);
  }
}

}  // namespace
}  // namespace cpuops_test
