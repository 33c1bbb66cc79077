// Host layers at run time: the row chosen by the type text, operand assembly,
// every refusal with its status, its result and its lines in order, and long
// float32 reductions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/tensor_utils.h"
#include "nq_test/log_capture.h"
#include "op_desc_fields.h"
#include "tessar/free_functions.h"

namespace cpuops_test {
namespace {

using nlohmann::json;
using tessar::DType;
using tessar::Tensor;

Tensor values(const std::vector<double>& v, DType dtype = DType::kF32, std::vector<int64_t> shape = {}) {
  if (shape.empty()) shape = {static_cast<int64_t>(v.size())};
  return vantorel::toTensor(v).to(dtype).reshape(shape);
}

struct Refusal {
  const char* name;
  OpDesc layer;
  std::vector<Tensor> inputs;
  StatusCode status;
  // Error lines in order; a line ending in '*' matches any line with that start.
  std::vector<std::string> errors;
};

TEST(OpDispatch, RefusalsGiveTheirStatusNoResultAndTheirLines) {
  const Tensor x = values({1, 2, 3});
  const Tensor y = values({1, 2});
  const json constant = {{"constant", {2}}};
  const std::vector<Refusal> rows = {
      {"lower-case type text", layerOf("relu"), {x}, StatusCode::NotImplemented,
       {"Predict Layer relu is not yet implemented for CPU offload."}},
      {"type without a row", layerOf("nms", {{"max_output", 1}, {"iou_thres", 0.5}, {"score_thres", 0.1},
                                             {"is_center", false}}),
       {x}, StatusCode::NotImplemented, {"Predict Layer nms is not yet implemented for CPU offload."}},
      {"DeepLearning on the host", layerOf("DeepLearning"), {x}, StatusCode::NotImplemented,
       {"Predict Layer DeepLearning is not yet implemented for CPU offload."}},
      {"two-input row given one", layerOf("Adding"), {x}, StatusCode::Model_PredictError,
       {"Layer l of type Adding reads 2 inputs, but 1 were given."}},
      {"one-input row given none", layerOf("Relu", json::object(), 0), {}, StatusCode::Model_PredictError,
       {"Layer l of type Relu reads 1 inputs, but 0 were given."}},
      {"assembling row given none", layerOf("And", constant, 0), {}, StatusCode::Model_PredictError,
       {"Layer l of type And reads 1 inputs, but 0 were given."}},
      {"shapes that do not broadcast", layerOf("Adding", json::object(), 2), {x, y}, StatusCode::Model_PredictError,
       {"*", "Layer l of type Adding produced no result."}},
      {"constant layer without its constant", layerOf("InputConstant", json::object(), 0), {},
       StatusCode::Model_PredictError, {"Layer l of type InputConstant produced no result."}},
      {"one input, no constant",
       layerOf("And"),
       {values({1, 0}, DType::kBool)},
       StatusCode::Model_PredictError,
       {"Layer l of type And is expected to have two inputs, but only one input is provided from the previous layer. "
        "A constant value is required, but it cannot be found.",
        "*", "Layer l of type And produced no result."}},
      {"three inputs to a pair", layerOf("Less", json::object(), 3), {x, x, x}, StatusCode::Model_PredictError,
       {"The size of inputTensors is not 1 or 2, but 3", "*", "Layer l of type Less produced no result."}},
      {"four inputs to a triple",
       layerOf("Where"),
       {x, x, x, x},
       StatusCode::Model_PredictError,
       {"inputTensor is expected to have 1, 2, or 3 elements, but it has 4 elements.",
        "Total number of constant and nonconstant inputs is expected to be 3, but it is 4.", "*",
        "Layer l of type Where produced no result."}},
      // The flags name a constant the layer lacks: its position stays undefined.
      {"flagged position without a constant",
       layerOf("Where", {{"is_const_second", true}}),
       {values({1, 0}, DType::kBool), x},
       StatusCode::Model_PredictError,
       {"Total number of constant and nonconstant inputs is expected to be 3, but it is 2.",
        "Number of constant inputs is expected to be 0, but it is 1.", "*",
        "Layer l of type Where produced no result."}},
      // Two constants and two inputs: the second input has no position.
      {"more operands than positions",
       layerOf("Range", {{"constant", {0}}, {"constant2", {1}}, {"is_const_first", true}, {"is_const_third", true}}),
       {values({5}), values({9})},
       StatusCode::OK,
       {"Total number of constant and nonconstant inputs is expected to be 3, but it is 4."}},
      {"TopK with k from an empty tensor", layerOf("TopKValues", {{"axis", 0}, {"largest", true}, {"sorted", true}}, 2),
       {x, values({})}, StatusCode::Model_PredictError, {"Layer l of type TopKValues takes k from a tensor without elements."}},
      {"TopK with k undefined", layerOf("TopKIndices", {{"axis", 0}, {"largest", true}, {"sorted", true}}, 2),
       {x, Tensor()}, StatusCode::Model_PredictError, {"Layer l of type TopKIndices takes k from a tensor without elements."}},
      {"TopK with a negative k", layerOf("TopKValues", {{"axis", 0}, {"largest", true}, {"sorted", true}}, 2),
       {x, values({-1}, DType::kI64)}, StatusCode::Model_PredictError,
       {"Layer l of type TopKValues got k -1, which is negative."}},
      {"TopK with k NaN", layerOf("TopKValues", {{"axis", 0}, {"largest", true}, {"sorted", true}}, 2),
       {x, values({std::nan("")})}, StatusCode::Model_PredictError,
       {"Layer l of type TopKValues got k nan, which is not a count."}},
      {"Range from an empty tensor", layerOf("Range", json::object(), 3), {values({}), values({5}), values({1})},
       StatusCode::Model_PredictError, {"Layer l of type Range takes its start from a tensor without elements."}},
      {"Range to NaN", layerOf("Range", json::object(), 3), {values({0}), values({std::nan("")}), values({1})},
       StatusCode::Model_PredictError, {"Layer l of type Range got limit nan, which is not an int32 value."}},
      {"Range beyond int32", layerOf("Range", json::object(), 3),
       {values({0}), values({1e10}, DType::kF64), values({1})}, StatusCode::Model_PredictError,
       {"Layer l of type Range got limit 10000000000, which is not an int32 value."}},
      {"Range delta cut to 0", layerOf("Range", json::object(), 3), {values({0}), values({5}), values({0.5})},
       StatusCode::Model_PredictError, {"*", "Layer l of type Range produced no result."}},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const Tensor result = row.layer.runCPU(row.inputs, &status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(result.defined(), row.status == StatusCode::OK);
    expectLines(log.messages(spdlog::level::err), row.errors);
  }
}

struct ValueRow {
  const char* name;
  OpDesc layer;
  std::vector<Tensor> inputs;
  std::string result;  // as tensorText writes it
};

// The results the dispatch computes itself, with the edge cases of the
// operand order, TopK's count and Range's operands of every element type.
TEST(OpDispatch, ResultsOfTheRowsRunHere) {
  const Tensor x = values({1, -2, 3});
  const Tensor x2 = values({1, 0, 0, 1}, DType::kF32, {2, 2});
  const json constFirst = {{"constant", {10}}, {"is_const_first", true}};
  const json topk = {{"axis", -1}, {"largest", true}, {"sorted", true}};
  const std::vector<ValueRow> rows = {
      {"Input shares in0", layerOf("Input"), {x}, "float32 [3] [1, -2, 3]"},
      {"InputConstant ignores its inputs", layerOf("InputConstant", {{"constant", {4, 5}}}), {x},
       "float32 [2] [4, 5]"},
      {"SubConstant", layerOf("SubConstant", {{"constant", {10}}}), {x}, "float32 [3] [-9, -12, -7]"},
      {"SubConstant, constant first", layerOf("SubConstant", constFirst), {x}, "float32 [3] [9, 12, 7]"},
      {"DivConstant", layerOf("DivConstant", {{"constant", {2}}}), {x}, "float32 [3] [0.5, -1, 1.5]"},
      {"DivConstant, constant first", layerOf("DivConstant", constFirst), {values({4, 5})}, "float32 [2] [2.5, 2]"},
      {"Mod by remainder", layerOf("Mod", {{"fmod", 0}, {"constant", {3}}}), {values({-7})}, "float32 [1] [2]"},
      {"Mod by fmod", layerOf("Mod", {{"fmod", 1}, {"constant", {3}}}), {values({-7})}, "float32 [1] [-1]"},
      {"Mod, constant first", layerOf("Mod", {{"fmod", 1}, {"constant", {7}}, {"is_const_first", true}}),
       {values({3})}, "float32 [1] [1]"},
      {"two inputs ignore the constant", layerOf("Less", {{"constant", {0}}}, 2), {x, values({2})},
       "bool [3] [1, 1, 0]"},
      {"TopK takes at most the extent", layerOf("TopKValues", merged(topk, {{"constant", {10}}})), {x},
       "float32 [3] [3, 1, -2]"},
      {"TopK with an int32 k", layerOf("TopKIndices", topk, 2), {x, values({2}, DType::kI32)},
       "int64 [2] [2, 0]"},
      {"TopK with a uint8 k", layerOf("TopKValues", topk, 2), {x, values({1}, DType::kU8)}, "float32 [1] [3]"},
      {"TopK with a float64 k", layerOf("TopKValues", topk, 2), {x, values({2.7}, DType::kF64)},
       "float32 [2] [3, 1]"},
      {"TopK with an int64 k past 32 bits", layerOf("TopKValues", topk, 2),
       {x, values({4294967297.0}, DType::kI64)}, "float32 [3] [3, 1, -2]"},
      {"TopK with k 0", layerOf("TopKValues", topk, 2), {x, values({0}, DType::kI64)}, "float32 [0] []"},
      {"Range", layerOf("Range", json::object(), 3), {values({0}), values({5}), values({2})}, "int64 [3] [0, 2, 4]"},
      {"Range truncates", layerOf("Range", json::object(), 3), {values({0.9}), values({5.9}), values({2.9})},
       "int64 [3] [0, 2, 4]"},
      {"Range of int32, uint8 and float64", layerOf("Range", json::object(), 3),
       {values({1}, DType::kI32), values({7}, DType::kU8), values({3}, DType::kF64)}, "int64 [2] [1, 4]"},
      {"Range downwards", layerOf("Range", json::object(), 3), {values({5}), values({0}), values({-2})},
       "int64 [3] [5, 3, 1]"},
      {"Range with constants in its flagged positions",
       layerOf("Range", {{"constant", {1}}, {"constant2", {2}}, {"is_const_first", true}, {"is_const_third", true}}),
       {values({6})}, "int64 [3] [1, 3, 5]"},
      {"Range from constant2 alone", layerOf("Range", {{"constant2", {3}}, {"is_const_second", true}}, 2),
       {values({0}), values({-3})}, "int64 [0] []"},
      {"NonZero gives one row per dimension", layerOf("NonZero"), {x2}, "int64 [2, 2] [0, 1, 0, 1]"},
      {"Cast to the same type", layerOf("Cast", {{"data_type", "float32"}}), {x}, "float32 [3] [1, -2, 3]"},
      {"Cast to int64", layerOf("Cast", {{"data_type", "int64"}}), {values({1.9, -1.9})}, "int64 [2] [1, -1]"},
      {"Clip", layerOf("Clip", {{"clip_min_value", -1}, {"clip_max_value", 2}}), {x}, "float32 [3] [1, -1, 2]"},
      {"ArgMax keeping its dimension", layerOf("ArgMax", {{"axis", -1}, {"keepdims", true}}), {x2},
       "int64 [2, 1] [0, 1]"},
      {"Pow", layerOf("Pow", {{"pow_shape", {1}}, {"pow", {2}}}), {x}, "float32 [3] [1, 4, 9]"},
  };
  for (const ValueRow& row : rows) {
    SCOPED_TRACE(row.name);
    StatusCode status = StatusCode::InternalError;
    const Tensor result = row.layer.runCPU(row.inputs, &status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(tensorText(result), row.result);
  }
}

// Float32 reduction layers over more than 2^24 equal elements, past which a sum added element by
// element stops growing; broadcast views stand for the longer inputs.
TEST(OpDispatch, LongFloatReductionsKeepGrowing) {
  const auto reduce = [](const char* type, std::vector<int> axes) {
    return layerOf(type, {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", axes}});
  };
  const std::vector<ValueRow> rows = {
      {"ReduceMean of 2^25 ones over every axis", reduce("ReduceMean", {}),
       {tessar::full({1, int64_t{1} << 25}, 1.0f)}, "float32 [] [1]"},
      {"ReduceSum of 2^27 ones over axis 1", reduce("ReduceSum", {1}),
       {tessar::full({1, 1}, 1.0f).expand({1, int64_t{1} << 27})}, "float32 [1] [134217728]"},
      {"ReduceMean of 2^25 ones over axis 0", reduce("ReduceMean", {0}),
       {tessar::full({1, 2}, 1.0f).expand({int64_t{1} << 25, 2})}, "float32 [2] [1, 1]"},
  };
  for (const ValueRow& row : rows) {
    SCOPED_TRACE(row.name);
    StatusCode status = StatusCode::InternalError;
    const Tensor result = row.layer.runCPU(row.inputs, &status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(tensorText(result), row.result);
  }
}

// Operands share storage with the inputs and constants they come from.
TEST(OpDispatch, OperandsShareTheirSources) {
  const Tensor x = values({1, 2});
  const OpDesc constFirst = layerOf("Equal", {{"constant", {3}}, {"is_const_first", true}});
  auto [a, b] = constFirst.prepareInputs2({x});
  EXPECT_EQ(a.data.ptr, constFirst.constant.data.ptr);
  EXPECT_EQ(b.data.ptr, x.data.ptr);
  const OpDesc both = layerOf("Where", {{"constant", {1}}, {"constant2", {2}}, {"is_const_first", true},
                                        {"is_const_third", true}});
  auto [p, q, r] = both.prepareInputs3({x});
  EXPECT_EQ(p.data.ptr, both.constant.data.ptr);
  EXPECT_EQ(q.data.ptr, x.data.ptr);
  EXPECT_EQ(r.data.ptr, both.constant2.data.ptr);
  EXPECT_EQ(vantorel::asDoubleVector(values({1, 2, 3}, DType::kI64)), (std::vector<double>{1, 2, 3}));
}

}  // namespace
}  // namespace cpuops_test
