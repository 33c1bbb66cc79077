// How much one host layer may read, make and compare: operands and results
// count at their full extent, a broadcast view included, against what one
// tensor of the element type can hold; suppression bounds its pairs of
// boxes. Refusals come with one line naming the layer, its type and the count.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tensor_utils.h"
#include "cpuops/op_dispatch.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/sanitized.h"
#include "op_desc_fields.h"
#include "tessar/free_functions.h"

namespace cpuops_test {
namespace {

using nlohmann::json;
using tessar::DType;
using tessar::Tensor;

// A one-element tensor of `value` viewed at `extents` without storage.
Tensor broadcast(std::vector<int64_t> extents, DType dtype = DType::kF32, double value = 1.0) {
  return tessar::full(std::vector<int64_t>(extents.size(), 1), static_cast<float>(value)).to(dtype).expand(extents);
}

// `count` boxes [0, 0, 1, 1] in each of `classes` classes, every score `score`.
std::vector<Tensor> boxes(int64_t count, int64_t classes = 1, DType dtype = DType::kF32, double score = 1.0) {
  return {vantorel::toTensor(std::vector<double>{0, 0, 1, 1}).to(dtype).reshape({1, 1, 4}).expand({1, count, 4}),
          broadcast({1, classes, count}, DType::kF32, score)};
}

json nms(double iou) { return {{"max_output", 0}, {"iou_thres", iou}, {"score_thres", -99999.0}, {"is_center", false}}; }

json reduceAll() { return {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", json::array()}}; }

struct Row {
  const char* name;
  OpDesc layer;
  std::vector<Tensor> inputs;
  // The refusal's one line; empty when the layer runs.
  std::string line;
};

// Each row's layer runs over its inputs, or ends with its line.
void expectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const Tensor result = row.layer.runCPU(row.inputs, &status);
    EXPECT_EQ(status, row.line.empty() ? StatusCode::OK : StatusCode::Model_PredictError);
    EXPECT_EQ(result.defined(), row.line.empty());
    expectLines(log.messages(spdlog::level::err), row.line.empty() ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{row.line});
  }
}

TEST(HostLayerBounds, WhatALayerMayReadMakeAndCompare) {
  constexpr int64_t kF32Limit = 536870911;
  const Tensor wide = broadcast({32768, 32768});
  const std::vector<Row> rows = {
      {"reduce-sum over a broadcast view of 2^30 float32", layerOf("ReduceSum", reduceAll()), {wide},
       "Layer l of type ReduceSum would read 1073741824 float32 elements; the limit is 536870911."},
      {"argmax over it", layerOf("ArgMax", {{"axis", -1}, {"keepdims", false}}), {wide},
       "Layer l of type ArgMax would read 1073741824 float32 elements; the limit is 536870911."},
      {"expand to the limit", layerOf("Expand", json::object(), 2), {broadcast({1}), tessar::tensor({kF32Limit})}, ""},
      {"expand one element beyond", layerOf("Expand", json::object(), 2), {broadcast({1}), tessar::tensor({kF32Limit + 1})},
       "Layer l of type Expand would make 536870912 float32 elements; the limit is 536870911."},
      // The limit is in elements of the type: 2^31 bytes hold 2^30 and more uint8 elements.
      {"expand uint8 to 2^30", layerOf("Expand", json::object(), 2), {broadcast({1}, DType::kU8), tessar::tensor({1 << 30})},
       ""},
      {"tile one element beyond", layerOf("Tile", {{"repeats", {kF32Limit + 1}}}), {broadcast({1})},
       "Layer l of type Tile would make 536870912 float32 elements; the limit is 536870911."},
      // A suppression is not held to the pairs it might compare, only to
      // the comparisons it makes, which a request meters: 32769 candidates
      // might make more pairs than one tensor holds elements, but the first
      // selection suppresses the rest; two classes of float64 boxes alike.
      {"nms over 32768 boxes of one class", layerOf("NMS", nms(0.5), 2), boxes(32768), ""},
      {"nms over 32769 boxes of one class", layerOf("NMS", nms(0.5), 2), boxes(32769), ""},
      {"nms over two classes of 23170 float64 boxes", layerOf("NMS", nms(0.5), 2), boxes(23170, 2, DType::kF64), ""},
      // At most 100 selections compare at most 99 times the 65536 candidates, not 2^31 pairs.
      {"nms over 65536 boxes selecting 100", layerOf("NMS", merged(nms(0.5), {{"max_output", 100}}), 2),
       boxes(65536), ""},
      // Boxes that can never be selected are no candidates.
      {"nms over 2^20 boxes scoring 0", layerOf("NMS", nms(0.5), 2), boxes(1 << 20, 1, DType::kF32, 0.0), ""},
      {"nms over 2^20 boxes below the score filter", layerOf("NMS", merged(nms(0.5), {{"score_thres", 2.0}}), 2),
       boxes(1 << 20), ""},
  };
  expectRows(rows);
}

// A host that gives one request less than a tensor may take holds every
// layer to what it gives: operands and results alike; the pairs a suppression
// might compare are no count it is held to.
TEST(HostLayerBounds, ALowerLimitHoldsEveryLayerToIt) {
  const struct Lowered {
    int64_t before = vantorel::setHostLayerByteLimit(int64_t{4} << 20);
    ~Lowered() { vantorel::setHostLayerByteLimit(before); }
  } lowered;
  constexpr int64_t kF32Limit = 1048575;
  const std::vector<Row> rows = {
      {"expand to the limit", layerOf("Expand", json::object(), 2), {broadcast({1}), tessar::tensor({kF32Limit})}, ""},
      {"expand one element beyond", layerOf("Expand", json::object(), 2),
       {broadcast({1}), tessar::tensor({kF32Limit + 1})},
       "Layer l of type Expand would make 1048576 float32 elements; the limit is 1048575."},
      {"reduce-sum over a broadcast view of 2^20 + 1024 float32", layerOf("ReduceSum", reduceAll()),
       {broadcast({1025, 1024})},
       "Layer l of type ReduceSum would read 1049600 float32 elements; the limit is 1048575."},
      {"nms over 1448 boxes", layerOf("NMS", nms(0.5), 2), boxes(1448), ""},
      {"nms over 1449 boxes", layerOf("NMS", nms(0.5), 2), boxes(1449), ""},
  };
  expectRows(rows);
}

// A gather of many small slices keeps nothing but its result: 65536 index
// tuples cost no allocation above 1 MiB besides the tensors' own storage.
TEST(HostLayerBounds, GatherOfManySlicesKeepsOnlyItsResult) {
  const OpDesc layer = layerOf("GatherND", {{"batch_dims", 0}}, 2);
  const Tensor data = vantorel::toTensor(std::vector<double>{10, 20, 30, 40}).to(DType::kF32);
  const Tensor indices = broadcast({65536, 1}, DType::kF32, 2.0);
  nq_test::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  Tensor result;
  {
    const nq_test::AllocationFailure failure(size_t{1} << 20);
    EXPECT_NO_THROW(result = layer.runCPU({data, indices}, &status));
    EXPECT_FALSE(failure.happened());
  }
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(log.errors(), 0u);
  EXPECT_EQ(tessar::formatShape(result.shape), "[65536]");
  EXPECT_EQ(result.min().item<double>(), 30.0);
  EXPECT_EQ(result.max().item<double>(), 30.0);
}

// Each selection makes a row of three int64 values: a layer that may select
// more boxes than those rows can hold is refused before it starts. The scores
// alone take 716 MB as float64, beyond the sanitizers' allocation cap.
TEST(HostLayerBounds, SuppressionRowsBeyondTheLimit) {
  if (NQ_TEST_SANITIZED) GTEST_SKIP() << "needs a 716 MB allocation";
  const OpDesc layer = layerOf("NMS", merged(nms(0.5), {{"max_output", 1}}), 2);
  const std::vector<Tensor> inputs = {boxes(1)[0], broadcast({1, 89478486, 1})};
  nq_test::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  const Tensor result = layer.runCPU(inputs, &status);
  EXPECT_EQ(status, StatusCode::Model_PredictError);
  EXPECT_FALSE(result.defined());
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{
                "Layer l of type NMS would make 268435458 int64 elements; the limit is 268435455."});
}

}  // namespace
}  // namespace cpuops_test
