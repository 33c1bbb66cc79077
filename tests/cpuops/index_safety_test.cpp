// Indices from a layer's description or from runtime data, and the axes,
// sizes and lists that select with them: each value outside what it addresses
// is refused with one error line before anything is selected or written, and
// the values inside select what they name.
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

// The NaN cases expect the refusal to name the value as kLowest, the lowest int64, rather than as
// NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// As an int64 index this value is named whole in the refusal; inside a GatherConstant constant,
// which is float32, it reads as 4294967296.
const double kBeyond32 = 4294967297.0;  // 2^32 + 1: 1 when cut to 32 bits

// The tensor is built from doubles, cast to `dtype` and reshaped. With no shape given, a list of n
// ≠ 1 values becomes shape [n] and a single value becomes [1], so values({7}) is [1] and
// values({7, 8}) is [2].
Tensor values(const std::vector<double>& v, DType dtype, std::vector<int64_t> shape = {}) {
  // An empty list also lands here and gets shape [0], because its size 0 is not 1.
  if (shape.empty() && v.size() != 1) shape = {static_cast<int64_t>(v.size())};
  if (shape.empty()) shape = {1};
  return vantorel::toTensor(v).to(dtype).reshape(shape);
}

// The empty reshape makes a 0-d tensor of one element, unlike values, which always gives at least
// one dimension.
Tensor scalar(double v, DType dtype) { return vantorel::toTensor(std::vector<double>{v}).to(dtype).reshape({}); }

// [5, 4] holding 0 .. 19.
Tensor data54() {
  // Row-major fill: element (r, c) holds 4r + c, so row 1 is [4, 5, 6, 7] and column 3 is [3, 7,
  // 11, 15, 19], the values the rows below expect.
  std::vector<double> v(20);
  for (int i = 0; i < 20; ++i) v[i] = i;
  return values(v, DType::kF32, {5, 4});
}

// One case for runRows: a layer, the operands it runs on, and the status, result text and error
// line it must produce.
struct Row {
  std::string name;
  OpDesc layer;
  std::vector<Tensor> inputs;
  // Model_PredictError for every refusal in this file; OK when the index selects.
  StatusCode status;
  std::string result;  // tensorText of the result; "undefined" for a refusal
  std::string error;   // the one error line of a refusal
};

// Each row runs under its own log capture, so lines logged by one row never reach the next row's
// comparison.
void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    // The status starts as InternalError, which no row expects, so a runCPU that never writes the
    // status cannot pass.
    StatusCode status = StatusCode::InternalError;
    const Tensor result = row.layer.runCPU(row.inputs, &status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(tensorText(result), row.result);
    // An empty `error` demands no error line at all, not merely the absence of a particular one. A
    // refusal must log exactly its one line.
    const std::vector<std::string> want =
        row.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.error};
    // Only error-level messages are compared, so lower-level logging by the layer does not affect
    // the rows.
    EXPECT_EQ(log.messages(spdlog::level::err), want);
  }
}

// Every expected line names the layer `l`, the name the rows' layers are given through layerOf.
std::string outOfRange(const std::string& type, const std::string& index, int extent) {
  return "Layer l of type " + type + ": index " + index + " is out of range for extent " + std::to_string(extent) + ".";
}

// The text a NaN index is named by in a refusal: std::to_string of the lowest int64,
// -9223372036854775808.
const std::string kLowest = std::to_string(std::numeric_limits<int64_t>::min());

// The index values every gather family is tried with, on an extent of 5:
// n, -n - 1, -2n, 2^32 + 1, each in the element types that hold it, and the
// float values 1.9 (position 1) and NaN. `ok` is the result at position 1.
struct IndexCase {
  const char* name;
  // Stored as a double and cast to `dtype` by values(). For example, 1.9 in float32 stays
  // fractional and selects position 1.
  double value;
  DType dtype;
  // The empty `shown` is what switches a row between the selecting result and the refusal in every
  // loop below.
  std::string shown;  // the value as the refusal names it; empty when it selects
};

// On extent 5 the accepted range is -5 .. 4, so 5, -6 and -10 fall outside it. 250, which is -6
// wrapped into uint8, is unsigned and therefore past 4. 2^32 + 1 must be refused whole rather than
// cut to 1. Only 1.9 selects.
const std::vector<IndexCase> kIndexCases = {
    {"n, int64", 5, DType::kI64, "5"},
    {"n, int32", 5, DType::kI32, "5"},
    {"n, uint8", 5, DType::kU8, "5"},
    {"-n - 1, int64", -6, DType::kI64, "-6"},
    {"-n - 1, int32", -6, DType::kI32, "-6"},
    {"-n - 1 as uint8", 250, DType::kU8, "250"},
    {"-2n, int64", -10, DType::kI64, "-10"},
    {"-2n, int32", -10, DType::kI32, "-10"},
    {"2^32 + 1, int64", kBeyond32, DType::kI64, "4294967297"},
    {"1.9, float32", 1.9, DType::kF32, ""},
    {"NaN, float32", kNaN, DType::kF32, kLowest},
};

TEST(IndexSafety, Gather) {
  const Tensor x = data54();
  // Gather along axis 0 of the [5, 4] data; the selecting result has srcShape's shape [4], a
  // single row.
  const json gather = {{"axis", 0}, {"srcShape", {4}}};
  std::vector<Row> rows;
  for (const IndexCase& c : kIndexCases) {
    // A selecting case picks row 1 of data54, [4, 5, 6, 7]; a refusal names the extent 5 of axis
    // 0.
    rows.push_back({std::string("Gather ") + c.name,
                    layerOf("Gather", gather, 2),
                    {x, values({c.value}, c.dtype)},
                    c.shown.empty() ? StatusCode::OK : StatusCode::Model_PredictError,
                    c.shown.empty() ? "float32 [4] [4, 5, 6, 7]" : "undefined",
                    c.shown.empty() ? "" : outOfRange("Gather", c.shown, 5)});
    // GatherConstant with its index at run time, the data in the constant.
    const json constFirst = {{"axis", 1},
                             {"srcShape", {5}},
                             {"constant", {0, 1, 2, 3, 4}},
                             {"constant_shape", {1, 5}},
                             {"is_const_first", true}};
    // Here the data is the [1, 5] constant holding 0 .. 4 along axis 1 and the index arrives at
    // run time, so position 1 selects the value 1, again on extent 5.
    rows.push_back({std::string("GatherConstant, runtime index ") + c.name,
                    layerOf("GatherConstant", constFirst, 1),
                    {values({c.value}, c.dtype)},
                    c.shown.empty() ? StatusCode::OK : StatusCode::Model_PredictError,
                    c.shown.empty() ? "float32 [1] [1]" : "undefined",
                    c.shown.empty() ? "" : outOfRange("GatherConstant", c.shown, 5)});
  }
  // Indices in the constant are float32: 2^32 + 1 reads as 2^32.
  for (const auto& [index, shown] :
       std::vector<std::pair<double, std::string>>{{5, "5"}, {-6, "-6"}, {-10, "-10"}, {kBeyond32, "4294967296"}}) {
    // The index now sits in the layer's constant and the data at run time; each value is out of
    // range for the 5 rows and is refused before anything is selected.
    rows.push_back({"GatherConstant, constant index " + shown,
                    layerOf("GatherConstant", {{"axis", 0}, {"srcShape", {4}}, {"constant", {index}}}, 1),
                    {x},
                    StatusCode::Model_PredictError,
                    "undefined",
                    outOfRange("GatherConstant", shown, 5)});
  }
  // -n is the lowest accepted value: -5 + 5 = 0 selects row 0, [0, 1, 2, 3].
  rows.push_back({"Gather -n selects position 0",
                  layerOf("Gather", gather, 2),
                  {x, values({-5}, DType::kI64)},
                  StatusCode::OK,
                  "float32 [4] [0, 1, 2, 3]",
                  ""});
  // An index of shape [0] is valid and yields an empty [0, 4] result with OK rather than a
  // refusal.
  rows.push_back({"Gather, empty index set",
                  layerOf("Gather", {{"axis", 0}, {"srcShape", {0, 4}}}, 2),
                  {x, values({}, DType::kI64, {0})},
                  StatusCode::OK,
                  "float32 [0, 4] []",
                  ""});
  // The same description as constFirst, reused by the empty and 0-d rows below.
  const json dataInConstant = {{"axis", 1},
                               {"srcShape", {5}},
                               {"constant", {0, 1, 2, 3, 4}},
                               {"constant_shape", {1, 5}},
                               {"is_const_first", true}};
  // An empty runtime index against the constant data gives an empty [1, 0] result.
  rows.push_back({"GatherConstant, empty index set",
                  layerOf("GatherConstant", dataInConstant, 1),
                  {values({}, DType::kI32, {0})},
                  StatusCode::OK,
                  "float32 [1, 0] []",
                  ""});
  // A 0-d index is normalised like any other: -2 + 5 = 3 picks the constant's value 3.
  rows.push_back({"GatherConstant, 0-d index",
                  layerOf("GatherConstant", dataInConstant, 1),
                  {scalar(-2, DType::kI64)},
                  StatusCode::OK,
                  "float32 [1] [3]",
                  ""});
  // The 0-d index 2 picks row 2 of data54, [8, 9, 10, 11].
  rows.push_back({"Gather, 0-d index",
                  layerOf("Gather", gather, 2),
                  {x, scalar(2, DType::kI64)},
                  StatusCode::OK,
                  "float32 [4] [8, 9, 10, 11]",
                  ""});
  // A 0-d index outside -5 .. 4 gets the same one-line refusal as a one-element index.
  rows.push_back({"Gather, 0-d index out of range",
                  layerOf("Gather", gather, 2),
                  {x, scalar(-6, DType::kI32)},
                  StatusCode::Model_PredictError,
                  "undefined",
                  outOfRange("Gather", "-6", 5)});
  // Axis -1 on rank 2 is axis 1 of extent 4, and index -1 is column 3, giving the last column [3,
  // 7, 11, 15, 19].
  rows.push_back({"GatherConstant, -1 on axis -1",
                  layerOf("GatherConstant", {{"axis", -1}, {"srcShape", {5}}, {"constant", {-1}}}, 1),
                  {x},
                  StatusCode::OK,
                  "float32 [5] [3, 7, 11, 15, 19]",
                  ""});
  // Rank 2 accepts axes -2 .. 1, so 2 and -3 are each refused with the axis line for both layer
  // types, with x as the only operand.
  for (const int axis : {2, -3}) {
    for (const char* type : {"Gather", "GatherConstant"}) {
      rows.push_back(
          {std::string(type) + " axis " + std::to_string(axis),
           layerOf(type, {{"axis", axis}, {"srcShape", {4}}, {"constant", {0}}}, 1),
           {x},
           StatusCode::Model_PredictError,
           "undefined",
           std::string("Layer l of type ") + type + ": axis " + std::to_string(axis) + " is out of range for rank 2."});
    }
  }
  // All Gather and GatherConstant rows run in the order they were pushed.
  runRows(rows);
}

TEST(IndexSafety, GatherElements) {
  const Tensor x = data54();
  // Along axis 0, output[0][j] = x[index[0][j]][j]. The [1, 4] index {1, 0, 0, 0} therefore gives
  // x[1][0] = 4, then 1, 2, 3.
  const OpDesc onRows = layerOf("GatherElements", {{"axis", 0}}, 2);
  std::vector<Row> rows;
  // The case value sits at column 0, so only it can be out of range for the 5 rows; the three
  // zeros always select.
  for (const IndexCase& c : kIndexCases) {
    rows.push_back({c.name,
                    onRows,
                    {x, values({c.value, 0, 0, 0}, c.dtype, {1, 4})},
                    c.shown.empty() ? StatusCode::OK : StatusCode::Model_PredictError,
                    c.shown.empty() ? "float32 [1, 4] [4, 1, 2, 3]" : "undefined",
                    c.shown.empty() ? "" : outOfRange("GatherElements", c.shown, 5)});
  }
  // Positions only: -1 is not counted from the end.
  rows.push_back({"-1",
                  onRows,
                  {x, values({-1, 0, 0, 0}, DType::kI64, {1, 4})},
                  StatusCode::Model_PredictError,
                  "undefined",
                  outOfRange("GatherElements", "-1", 5)});
  // An empty [0, 4] index returns an empty [0, 4] result with OK.
  rows.push_back(
      {"empty index set", onRows, {x, values({}, DType::kI64, {0, 4})}, StatusCode::OK, "float32 [0, 4] []", ""});
  // Unlike Gather, GatherElements refuses a 0-d index, because its index must match the data's
  // rank, not because the value 1 is out of range.
  rows.push_back({"0-d index",
                  onRows,
                  {x, scalar(1, DType::kI64)},
                  StatusCode::Model_PredictError,
                  "undefined",
                  "Layer l of type GatherElements: an index of shape [] does not fit data of shape [5, 4]."});
  // The index has 5 columns against the data's 4, so it is refused by shape before any value is
  // read.
  rows.push_back({"index wider than the data",
                  layerOf("GatherElements", {{"axis", 0}}, 2),
                  {x, values({0, 0, 0, 0, 0}, DType::kI64, {1, 5})},
                  StatusCode::Model_PredictError,
                  "undefined",
                  "Layer l of type GatherElements: an index of shape [1, 5] does not fit data of shape [5, 4]."});
  // Axis 2 on rank 2 is refused with the axis line before the index is examined.
  rows.push_back({"axis 2",
                  layerOf("GatherElements", {{"axis", 2}}, 2),
                  {x, values({0}, DType::kI64, {1, 1})},
                  StatusCode::Model_PredictError,
                  "undefined",
                  "Layer l of type GatherElements: axis 2 is out of range for rank 2."});
  runRows(rows);
}

TEST(IndexSafety, GatherND) {
  const Tensor x = data54();
  // With batch_dims 0, each last-axis tuple of the index addresses leading dimensions of the [5,
  // 4] data.
  const OpDesc nd = layerOf("GatherND", {{"batch_dims", 0}}, 2);
  std::vector<Row> rows;
  // A [1, 1] index holds one tuple of one entry, which picks a whole row: position 1 gives [4, 5,
  // 6, 7], and the extent checked is 5.
  for (const IndexCase& c : kIndexCases) {
    rows.push_back({c.name,
                    nd,
                    {x, values({c.value}, c.dtype, {1, 1})},
                    c.shown.empty() ? StatusCode::OK : StatusCode::Model_PredictError,
                    c.shown.empty() ? "float32 [1, 4] [4, 5, 6, 7]" : "undefined",
                    c.shown.empty() ? "" : outOfRange("GatherND", c.shown, 5)});
  }
  // The second column addresses the extent 4.
  rows.push_back({"second column",
                  nd,
                  {x, values({1, 4}, DType::kI64, {1, 2})},
                  StatusCode::Model_PredictError,
                  "undefined",
                  outOfRange("GatherND", "4", 4)});
  // Negative entries count from the end per dimension: (-1, -4) becomes (4, 0), which is 4·4 + 0 =
  // 16.
  rows.push_back(
      {"negative tuple", nd, {x, values({-1, -4}, DType::kI32, {1, 2})}, StatusCode::OK, "float32 [1] [16]", ""});
  // Zero tuples of length 1 give a [0, 4] result with OK.
  rows.push_back(
      {"empty index set", nd, {x, values({}, DType::kI64, {0, 1})}, StatusCode::OK, "float32 [0, 4] []", ""});
  // The 0-d refusal comes in GatherND's own message form, which names the ranks and batch_dims
  // instead of a shape.
  rows.push_back({"0-d index",
                  nd,
                  {x, scalar(1, DType::kI64)},
                  StatusCode::Model_PredictError,
                  "undefined",
                  "Invalid dataRank: 2, indicesRank: 0, batchDims: 0. LayerName: l, LayerType: Unsupported GatherND"});
  // All GatherND rows run with the shared layer `nd`.
  runRows(rows);
}

TEST(IndexSafety, ScatterND) {
  // int64 data with float32 updates: the updates are written in the data's type.
  const Tensor data = values({0, 0, 0, 0, 0}, DType::kI64);
  // Operands are ordered data, updates, indices, and `none` overwrites at each indexed position.
  const OpDesc scatter = layerOf("ScatterND", {{"reduction", "none"}}, 3);
  std::vector<Row> rows;
  // A selecting case writes 7 at position 1; a refusal returns an undefined result instead of a
  // partly written one.
  for (const IndexCase& c : kIndexCases) {
    rows.push_back({c.name,
                    scatter,
                    {data, values({7}, DType::kF32), values({c.value}, c.dtype, {1, 1})},
                    c.shown.empty() ? StatusCode::OK : StatusCode::Model_PredictError,
                    c.shown.empty() ? "int64 [5] [0, 7, 0, 0, 0]" : "undefined",
                    c.shown.empty() ? "" : outOfRange("ScatterND", c.shown, 5)});
  }
  // -5 + 5 = 0, so the write lands at the first position.
  rows.push_back({"-n writes position 0",
                  scatter,
                  {data, values({7}, DType::kF32), values({-5}, DType::kI64, {1, 1})},
                  StatusCode::OK,
                  "int64 [5] [7, 0, 0, 0, 0]",
                  ""});
  // A later tuple that is out of range stops the earlier writes too.
  rows.push_back({"second tuple out of range",
                  scatter,
                  {data, values({7, 8}, DType::kF32), values({1, 5}, DType::kI64, {2, 1})},
                  StatusCode::Model_PredictError,
                  "undefined",
                  outOfRange("ScatterND", "5", 5)});
  // No tuples and no updates leave the data unchanged, with OK.
  rows.push_back({"empty index set",
                  scatter,
                  {data, values({}, DType::kF32, {0}), values({}, DType::kI64, {0, 1})},
                  StatusCode::OK,
                  "int64 [5] [0, 0, 0, 0, 0]",
                  ""});
  // A 0-d index has no last axis to hold a tuple and is refused with its own line.
  rows.push_back({"0-d index",
                  scatter,
                  {data, values({7}, DType::kF32), scalar(1, DType::kI64)},
                  StatusCode::Model_PredictError,
                  "undefined",
                  "Layer l of type ScatterND: the index operand has no dimensions."});
  // Tuples of 2 entries cannot address 1-d data.
  rows.push_back({"tuple longer than the rank",
                  scatter,
                  {data, values({7}, DType::kF32), values({1, 1}, DType::kI64, {1, 2})},
                  StatusCode::Model_PredictError,
                  "undefined",
                  "Layer l of type ScatterND: index tuples of 2 entries exceed the data's rank 1."});
  // Two positions need two updates; one is refused before anything is written.
  rows.push_back({"fewer updates than positions",
                  scatter,
                  {data, values({7}, DType::kF32), values({1, 2}, DType::kI64, {2, 1})},
                  StatusCode::Model_PredictError,
                  "undefined",
                  "Layer l of type ScatterND: updates of shape [1] do not match the index positions [2]."});
  // One tuple of rank-1 indices takes a 0-d update.
  rows.push_back({"one tuple, 0-d update",
                  scatter,
                  {values({0, 0, 0, 0}, DType::kF32, {2, 2}), scalar(3, DType::kF32), values({1, -1}, DType::kI64)},
                  StatusCode::OK,
                  "float32 [2, 2] [0, 0, 0, 3]",
                  ""});
  // All ScatterND rows run, including the partial-write and 0-d-update cases.
  runRows(rows);
}

TEST(IndexSafety, SliceSplitShapeAndHeaderView) {
  const Tensor x = data54();
  // Each list is passed as given, so lists of unequal length can be built to be refused.
  const auto slice = [](json axes, json starts, json ends, json steps) {
    return layerOf("Slice", {{"axes", axes}, {"starts", starts}, {"ends", ends}, {"steps", steps}}, 1);
  };
  // `split` lists piece sizes along `axis`, and `split_index` chooses which piece is the output.
  const auto split = [](json sizes, int axis, int index) {
    return layerOf("Split", {{"split", sizes}, {"axis", axis}, {"split_index", index}}, 1);
  };
  // Shape [1, 2, 1, 1] gives the Shape, Squeeze and Bridge rows a rank of 4 with two extents to
  // work on.
  const Tensor rank4 = values({0, 0}, DType::kF32, {1, 2, 1, 1});
  // Rows that select show how values are resolved. Start -8 on axis -1 (extent 4) clamps to 0 and
  // returns all of x. Split {1, 3} piece 1 is columns 1 .. 3. Shape -4 .. -2 on rank 4 covers
  // dimensions 0 and 1, giving [1, 2]. Unsqueeze {1, 0} on [2] gives [2, 1] and then [1, 2, 1].
  // The Bridge refusal expects its input back as the result, not "undefined".
  const std::vector<Row> rows = {
      {"Slice step 0",
       slice({0}, {0}, {5}, {0}),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Slice: step 0 on axis 0."},
      {"Slice starts shorter than axes",
       slice({0, 1}, {0}, {5, 4}, json::array()),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Slice: 1 starts, 2 ends and 0 steps for 2 axes."},
      {"Slice ends shorter than axes",
       slice({0}, {0}, json::array(), json::array()),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Slice: 1 starts, 0 ends and 0 steps for 1 axes."},
      {"Slice steps shorter than axes",
       slice({0, 1}, {0, 0}, {5, 4}, {1}),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Slice: 2 starts, 2 ends and 1 steps for 2 axes."},
      {"Slice axis 2",
       slice({2}, {0}, {1}, json::array()),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Slice: axis 2 is out of range for rank 2."},
      {"Slice axis -3",
       slice({-3}, {0}, {1}, json::array()),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Slice: axis -3 is out of range for rank 2."},
      {"Slice start -2n",
       slice({-1}, {-8}, {4}, json::array()),
       {x},
       StatusCode::OK,
       "float32 [5, 4] [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]",
       ""},
      {"Split index 5",
       split({2, 2}, 1, 5),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l: split index 5 names none of 2 pieces."},
      {"Split index -1",
       split({2, 2}, 1, -1),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l: split index -1 names none of 2 pieces."},
      {"Split sizes below the extent",
       split({1, 2}, 1, 0),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Split: split sizes [1, 2] do not add up to the extent 4 along axis 1."},
      {"Split with a negative size",
       split({-1, 5}, 1, 0),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Split: split size -1 is negative."},
      {"Split axis -3",
       split({5}, -3, 0),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Split: axis -3 is out of range for rank 2."},
      {"Split piece at an offset",
       split({1, 3}, 1, 1),
       {x},
       StatusCode::OK,
       "float32 [5, 3] [1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18, 19]",
       ""},
      {"Shape end 6 on rank 4",
       layerOf("Shape", {{"start", 0}, {"end", 6}}, 1),
       {rank4},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Shape: dimension 4 is out of range for rank 4."},
      {"Shape start -5 on rank 4",
       layerOf("Shape", {{"start", -5}, {"end", 2}}, 1),
       {rank4},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Shape: dimension -5 is out of range for rank 4."},
      {"Shape -4 to 4",
       layerOf("Shape", {{"start", -4}, {"end", -2}}, 1),
       {rank4},
       StatusCode::OK,
       "int64 [2] [1, 2]",
       ""},
      {"HeaderView with three extents",
       layerOf("HeaderView", {{"srcShape", {1, 4, 5}}}, 1),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type HeaderView: srcShape [1, 4, 5] has fewer than four extents."},
      {"Flatten axis 3",
       layerOf("Flatten", {{"axis", 3}}, 1),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Flatten: axis 3 is out of range for rank 2."},
      {"Squeeze axis 2 on rank 2",
       layerOf("Squeeze", {{"axes", {2}}}, 1),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Squeeze: axis 2 is out of range for rank 2."},
      // Each axis applies to the tensor the previous one left: the second 3 lies beyond it.
      {"Squeeze beyond the rank left",
       layerOf("Squeeze", {{"axes", {3, 3}}}, 1),
       {rank4},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Squeeze: axis 3 is out of range for rank 3."},
      {"Unsqueeze axis 3 on rank 2",
       layerOf("Unsqueeze", {{"axes", {3}}}, 1),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Unsqueeze: axis 3 is out of range for inserting into rank 2."},
      {"Unsqueeze -4 on rank 2",
       layerOf("Unsqueeze", {{"axes", {-4}}}, 1),
       {x},
       StatusCode::Model_PredictError,
       "undefined",
       "Layer l of type Unsqueeze: axis -4 is out of range for inserting into rank 2."},
      {"Unsqueeze in list order",
       layerOf("Unsqueeze", {{"axes", {1, 0}}}, 1),
       {values({1, 2}, DType::kF32)},
       StatusCode::OK,
       "float32 [1, 2, 1] [1, 2]",
       ""},
      {"Bridge squeezing axis 4",
       layerOf("Bridge", {{"squeeze_axes", {4}}, {"unsqueeze_axes", json::array()}, {"permute_axes", json::array()}},
               1),
       {rank4},
       StatusCode::Model_PredictError,
       "float32 [1, 2, 1, 1] [0, 0]",
       "Layer l of type Bridge: axis 4 is out of range for rank 4."},
  };
  // Every Slice, Split, Shape, HeaderView, Flatten, Squeeze, Unsqueeze and Bridge row runs here.
  runRows(rows);
}

// A refusal of GatherND or ScatterND leaves the output as it was.
TEST(IndexSafety, RefusalsLeaveTheOutputAsItWas) {
  const Tensor x = data54();
  const OpDesc nd = layerOf("GatherND", {{"batch_dims", 0}}, 2);
  // An empty `reduction` string, which still reaches the index check and its refusal.
  const OpDesc scatter = layerOf("ScatterND", {{"reduction", ""}}, 3);
  // One float -1; its data pointer is the one the output must keep.
  const Tensor before = values({-1}, DType::kF32);
  nq_test::LogCapture log;
  // Output starts as `before`, so a refusal that replaced the output's buffer would change
  // data.ptr and fail the checks below.
  Tensor output = before;
  // One tuple (5) on the extent 5 of axis 0 is refused.
  EXPECT_EQ(nd.predictGatherND(x, values({5}, DType::kI64, {1, 1}), 0, output), StatusCode::Model_PredictError);
  EXPECT_EQ(output.data.ptr, before.data.ptr);
  // The tuple (0, 4) passes its first entry and fails its second, which addresses the extent 4.
  EXPECT_EQ(scatter.updateScatterNDtensor({x, values({7}, DType::kF32), values({0, 4}, DType::kI64, {1, 2})}, output),
            StatusCode::Model_PredictError);
  EXPECT_EQ(output.data.ptr, before.data.ptr);
  // ScatterND's refusal must also leave the data operand untouched.
  EXPECT_EQ(tensorText(x), tensorText(data54()));
  // Each of the two refusals logs exactly one error line.
  EXPECT_EQ(log.errors(), 2u);
}

// The normalisation adds the extent once, in the tensor it is given; the
// check before it keeps a value below -extent from ever reaching it.
TEST(IndexSafety, NormalizeGatherIndices) {
  // On extent 5, -1 becomes 4, 2 is kept, and -5 becomes 0. -6 becomes -1, still negative, because
  // the extent is added only once.
  Tensor indices = values({-1, 2, -5, -6}, DType::kI64);
  OpDesc::normalizeGatherIndices(indices, 5);
  EXPECT_EQ(tensorText(indices), "int64 [4] [4, 2, 0, -1]");
  // Float indices are shifted the same way without rounding: -1.5 becomes 3.5, and 3 is kept.
  Tensor floats = values({-1.5, 3}, DType::kF32);
  OpDesc::normalizeGatherIndices(floats, 5);
  EXPECT_EQ(tensorText(floats), "float32 [2] [3.5, 3]");
}

}  // namespace
}  // namespace cpuops_test
