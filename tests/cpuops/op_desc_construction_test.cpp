// Layer records from their descriptions: every type text in lower case and in
// the spelling the dispatch uses, the fields its keys set (every other field
// keeps its default), the keys' kinds and absence, and the value conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <memory>

#include "nq_test/log_capture.h"
#include "op_desc_fields.h"
#include "tessar/free_functions.h"

namespace cpuops_test {
namespace {

using Fields = std::map<std::string, std::string>;
using nlohmann::json;

// One expected outcome per layer type: the keys given under both of its type texts, the fields
// those keys must change from the defaults, and the status construction must report.
struct TypeRow {
  const char* lower;
  const char* spelled;
  json keys;
  // The fields the keys set, as fieldsOf writes them.
  Fields set;
  StatusCode status = StatusCode::OK;
};

// Constant keys shared by many rows; constant_shape shapes only constant, while constant2 is given
// without a shape.
const json kConstants = {{"constant", {1.5, 2.5}}, {"constant_shape", {2, 1}}, {"constant2", {7}},
                         {"is_const_first", true}, {"is_const_second", false}, {"is_const_third", true}};
// What kConstants sets: constant takes the [2, 1] shape, constant2 comes out one-dimensional, and
// is_const_second, being false, leaves no field that differs from the defaults.
const Fields kConstantFields = {{"constant", "float32 [2, 1] [1.5, 2.5]"},
                                {"constant2", "float32 [1] [7]"},
                                {"isConstFirst", "true"},
                                {"isConstThird", "true"}};
// Each list takes the shape beside it, so scale is [2] and bias is [1, 2]; epsilon 1e-3 is written
// as 0.001.
const json kNormalisation = {{"scale_shape", {2}}, {"scale", {0.5, 2}}, {"bias_shape", {1, 2}},
                             {"bias", {1, -1}},    {"epsilon", 1e-3}};
const Fields kNormalisationFields = {
    {"scale", "float32 [2] [0.5, 2]"}, {"bias", "float32 [1, 2] [1, -1]"}, {"epsilon", "0.001"}};

// update replaces a's top-level entries with b's wholesale, so a nested value in b is not merged
// into a's.
json merged(json a, const json& b) {
  a.update(b);
  return a;
}
// Entries of b win over those of a; a's other entries stay as they are.
Fields merged(Fields a, const Fields& b) {
  for (const auto& [key, value] : b) a[key] = value;
  return a;
}

// Rows for every type text construction knows, in groups: types that ignore constant keys, types
// that read them, types with keys of their own, and types refused before any key is read.
std::vector<TypeRow> typeRows() {
  std::vector<TypeRow> rows;
  for (const auto& [lower, spelled] : std::vector<std::pair<const char*, const char*>>{
           {"adding", "Adding"},   {"abs", "Abs"},         {"div", "Div"},
           {"exp", "Exp"},         {"matmul", "MatMul"},   {"multiply", "Multiply"},
           {"nonzero", "NonZero"}, {"not", "Not"},         {"relu", "Relu"},
           {"sqrt", "Sqrt"},       {"sigmoid", "Sigmoid"}, {"softplus", "Softplus"},
           {"sub", "Sub"},         {"tanh", "Tanh"},       {"log", "Log"},
           {"headerview", "HeaderView"}, {"deeplearning", "DeepLearning"}}) {
    // These types are given kConstants yet must leave every field at its default, so a constant
    // read by any of them fails the field comparison.
    rows.push_back({lower, spelled, kConstants, {}});  // constant keys are not theirs
  }
  for (const auto& [lower, spelled] : std::vector<std::pair<const char*, const char*>>{
           {"and", "And"},
           {"or", "Or"},
           {"xor", "Xor"},
           {"equal", "Equal"},
           {"greater", "Greater"},
           {"less", "Less"},
           {"where", "Where"},
           {"addingconstant", "AddingConstant"},
           {"subconstant", "SubConstant"},
           {"multiplyconstant", "MultiplyConstant"},
           {"divconstant", "DivConstant"},
           {"expand", "Expand"},
           {"range", "Range"},
           {"inputconstant", "InputConstant"}}) {
    // The same keys must set exactly kConstantFields here, no more and no fewer.
    rows.push_back({lower, spelled, kConstants, kConstantFields});
  }
  // GridSample reads three keys of its own on top of the constants; the integer align_corner is
  // written back as 1.
  rows.push_back({"gridsample", "GridSample",
                  merged(kConstants, {{"align_corner", 1}, {"grid_mode", "bilinear"}, {"grid_padding_mode", "zeros"}}),
                  merged(kConstantFields, {{"alignCorner", "1"}, {"gridMode", "bilinear"}, {"gridPaddingMode", "zeros"}})});
  rows.push_back({"argmax", "ArgMax", {{"axis", -1}, {"keepdims", true}}, {{"axis", "-1"}, {"keepDims", "true"}}});
  rows.push_back({"cast", "Cast", {{"data_type", "int64"}}, {{"castType", "int64"}}});
  for (const auto& [lower, spelled] : std::vector<std::pair<const char*, const char*>>{
           {"concatenate", "Concatenate"}, {"flatten", "Flatten"}, {"gatherelements", "GatherElements"},
           {"softmax", "Softmax"}}) {
    // The float axis 2.9 is cut to 2, not rounded to 3.
    rows.push_back({lower, spelled, {{"axis", 2.9}}, {{"axis", "2"}}});
  }
  // A boolean is taken as a number here: true sets clipMax to 1.
  rows.push_back({"clip", "Clip", {{"clip_min_value", -4}, {"clip_max_value", true}},
                  {{"clipMin", "-4"}, {"clipMax", "1"}}});
  rows.push_back({"gathernd", "GatherND", merged(kConstants, {{"batch_dims", 1}}),
                  merged(kConstantFields, {{"batchDims", "1"}})});
  for (const auto& [lower, spelled] : std::vector<std::pair<const char*, const char*>>{
           {"gather", "Gather"}, {"gatherconstant", "GatherConstant"}}) {
    rows.push_back({lower, spelled, merged(kConstants, {{"axis", 1}}), merged(kConstantFields, {{"axis", "1"}})});
  }
  rows.push_back({"instancenormalization", "InstanceNormalization", kNormalisation, kNormalisationFields});
  rows.push_back({"groupnormalization", "GroupNormalization", merged(kNormalisation, {{"num_group", 2}}),
                  merged(kNormalisationFields, {{"numGroup", "2"}})});
  rows.push_back({"layernormalization", "LayerNormalization", merged(kNormalisation, {{"normalized_shape", {2}}}),
                  merged(kNormalisationFields, {{"normalizedShape", "[2]"}})});
  rows.push_back({"mod", "Mod", merged(kConstants, {{"fmod", 1}}), merged(kConstantFields, {{"fmod", "1"}})});
  rows.push_back({"pow", "Pow", {{"pow_shape", {1}}, {"pow", {3}}}, {{"powExponent", "float32 [1] [3]"}}});
  rows.push_back({"pooling", "Pooling",
                  {{"pad_mode", "same"}, {"pool_mode", "avg"}, {"kernel_height", 2}, {"kernel_width", 3},
                   {"stride_height", 4}, {"stride_width", 5}, {"pad_west", 6}, {"pad_east", 7}, {"pad_north", 8},
                   {"pad_south", 9}, {"is_include_pad", true}},
                  {{"padMode", "same"}, {"poolMode", "avg"}, {"kernelHeight", "2"}, {"kernelWidth", "3"},
                   {"strideHeight", "4"}, {"strideWidth", "5"}, {"padWest", "6"}, {"padEast", "7"},
                   {"padNorth", "8"}, {"padSouth", "9"}, {"isIncludePad", "true"}}});
  for (const auto& [lower, spelled] : std::vector<std::pair<const char*, const char*>>{
           {"reducemax", "ReduceMax"}, {"reducemean", "ReduceMean"}, {"reduceprod", "ReduceProd"},
           {"reducesum", "ReduceSum"}, {"reducemin", "ReduceMin"}}) {
    // reduce_axes lands in the field axes, with the negative axis kept as given.
    rows.push_back({lower, spelled, {{"keep_dims", true}, {"noop_with_empty_axes", true}, {"reduce_axes", {1, -1}}},
                    {{"keepDims", "true"}, {"noopWithEmptyAxes", "true"}, {"axes", "[1, -1]"}}});
  }
  rows.push_back({"reshape", "Reshape", merged(kConstants, {{"allowzero", true}, {"newShape", {2, -1}}}),
                  merged(kConstantFields, {{"allowzero", "true"}, {"newShape", "[2, -1]"}})});
  rows.push_back({"resize", "Resize", {{"resize_mode", "linear"}}, {{"resizeMode", "linear"}}});
  rows.push_back({"scatternd", "ScatterND", merged(kConstants, {{"reduction", "none"}}),
                  merged(kConstantFields, {{"reduction", "none"}})});
  rows.push_back({"slice", "Slice", {{"axes", {0}}, {"starts", {1}}, {"ends", {-1}}, {"steps", {2}}},
                  {{"axes", "[0]"}, {"starts", "[1]"}, {"ends", "[-1]"}, {"steps", "[2]"}}});
  for (const auto& [lower, spelled] : std::vector<std::pair<const char*, const char*>>{
           {"squeeze", "Squeeze"}, {"unsqueeze", "Unsqueeze"}, {"flip", "Flip"}}) {
    rows.push_back({lower, spelled, {{"axes", {0, 2}}}, {{"axes", "[0, 2]"}}});
  }
  // repeatsView is written as start+length, read the same way as permView in the copy test: a view
  // from 0 over all three repeats.
  rows.push_back({"tile", "Tile", {{"repeats", {1, 2, 3}}}, {{"repeats", "[1, 2, 3]"}, {"repeatsView", "0+3"}}});
  for (const auto& [lower, spelled] : std::vector<std::pair<const char*, const char*>>{
           {"topkindices", "TopKIndices"}, {"topkvalues", "TopKValues"}}) {
    rows.push_back({lower, spelled, merged(kConstants, {{"axis", -1}, {"largest", true}, {"sorted", true}}),
                    merged(kConstantFields, {{"axis", "-1"}, {"largest", "true"}, {"sorted", "true"}})});
  }
  rows.push_back({"transpose", "Transpose", {{"perm", {0, 2, 1}}}, {{"perm", "[0, 2, 1]"}, {"permView", "0+3"}}});
  // split_index lands in splitIndex, and splitView covers both split sizes.
  rows.push_back({"split", "Split", {{"split", {2, 2}}, {"axis", 1}, {"split_index", 1}},
                  {{"split", "[2, 2]"}, {"splitView", "0+2"}, {"axis", "1"}, {"splitIndex", "1"}}});
  rows.push_back({"nms", "Nms", {{"max_output", 10}, {"iou_thres", 0.5}, {"score_thres", 0.25}, {"is_center", true}},
                  {{"maxOutput", "10"}, {"iouThreshold", "0.5"}, {"scoreThreshold", "0.25"}, {"isCenter", "true"}}});
  rows.push_back({"shape", "Shape", {{"start", 1}, {"end", 3}}, {{"start", "1"}, {"end", "3"}}});
  rows.push_back({"constantofshape", "ConstantOfShape", {{"value", 2.5}}, {{"value", "2.5"}}});
  // Bridge's keys go to fields under other names: squeeze_axes into axes, unsqueeze_axes into
  // unsqueezeAxes, permute_axes into perm with its view.
  rows.push_back({"bridge", "Bridge", {{"squeeze_axes", {0}}, {"unsqueeze_axes", {1}}, {"permute_axes", {1, 0}}},
                  {{"axes", "[0]"}, {"unsqueezeAxes", "[1]"}, {"perm", "[1, 0]"}, {"permView", "0+2"}}});
  rows.push_back({"reverse", "Reverse", {{"reverse_axes", {1}}}, {{"reverseAxes", "[1]"}}});
  rows.push_back({"melottspiecewiserationalquadratictransform", "MeloTTSPiecewiseRationalQuadraticTransform",
                  {{"filter_channels", 192}, {"num_bins", 10}, {"tail_bound", 5}},
                  {{"filterChannels", "192"}, {"numBins", "10"}, {"tailBound", "5"}}});
  // Refused before any key of theirs is read: keys of a wrong kind raise nothing.
  for (const auto& [lower, spelled] : std::vector<std::pair<const char*, const char*>>{
           {"floor", "Floor"}, {"minimum", "Minimum"}, {"rsqrt", "Rsqrt"}, {"erf", "Erf"},
           {"hardswish", "HardSwish"}, {"addpartial", "AddPartial"}, {"devicebridge", "DeviceBridge"},
           {"gemmconstant", "GemmConstant"}, {"nonmaxsuppression", "NonMaxSuppression"},
           {"stridedslice", "StridedSlice"}, {"unpack", "Unpack"}}) {
    // Keys of the wrong kind show these types read nothing: status is NotImplemented and no field
    // moves from its default.
    rows.push_back({lower, spelled, {{"axis", "not a number"}, {"constant", "not a list"}}, {},
                    StatusCode::NotImplemented});
  }
  return rows;
}

TEST(OpDescConstruction, EveryTypeTextInBothSpellingsSetsTheFieldsOfItsKeys) {
  const std::vector<TypeRow> rows = typeRows();
  // The rows plus the loader's "input" must equal Unknown's numeric value, which counts the
  // enumerators before it when they are numbered from zero; a type added without a row fails here.
  EXPECT_EQ(rows.size() + 1, static_cast<size_t>(vantorel::OpDescType::Unknown));  // "input" is the loader's
  StatusCode status = StatusCode::InternalError;
  // The adding row sets no field, so this record gives the defaults that every row's fields are
  // compared against.
  const Fields defaults = fieldsOf(OpDesc(hostLayer("adding"), 0, &status));
  for (const TypeRow& row : rows) {
    // Each row runs twice: the lower-case text and the dispatch spelling must both map to a type
    // and yield the same fields.
    for (const char* text : {row.lower, row.spelled}) {
      SCOPED_TRACE(text);
      nq_test::LogCapture log;
      OpDesc desc(hostLayer(text, row.keys), 0, &status);
      EXPECT_EQ(status, row.status);
      // layerType keeps the text exactly as given, not a normalised spelling.
      EXPECT_EQ(desc.layerType, text);
      EXPECT_NE(vantorel::OpDescTypeMapper::fromString(text), vantorel::OpDescType::Unknown);
      // Only the row's set fields may differ from the defaults; any other field moved by the keys
      // fails this comparison.
      EXPECT_EQ(fieldsOf(desc), merged(defaults, row.set));
      if (row.status == StatusCode::OK) {
        EXPECT_EQ(log.errors(), 0u);
      } else {
        EXPECT_EQ(log.messages(spdlog::level::err),
                  std::vector<std::string>{fmt::format("Layer {} is not implemented yet in cpp.", text)});
      }
    }
  }
}

// The defaults of a record, and the edge cases of the common and constant keys.
TEST(OpDescConstruction, CommonKeysAndConstantEdgeCases) {
  StatusCode status = StatusCode::InternalError;
  const Fields defaults = fieldsOf(OpDesc(hostLayer("adding"), 0, &status));
  EXPECT_EQ(defaults.at("bundleIndex"), "-1");
  EXPECT_EQ(defaults.at("dataformats"), "[\"NCHW\"]");
  EXPECT_EQ(defaults.at("clipMin"), fmt::format("{}", std::numeric_limits<float>::lowest()));
  EXPECT_EQ(defaults.at("scoreThreshold"), "-99999");
  EXPECT_EQ(defaults.at("castTypes"), "7");

  // Marked supported and stripped of srcShape, a key a Relu record may not lack; construction
  // still succeeds.
  json npu = hostLayer("DeepLearning");
  npu["isUnsupported"] = false;
  npu.erase("srcShape");
  // Without a bundleIndex key the constructor's argument 3 is used; with the key, its value 1
  // wins.
  EXPECT_EQ(OpDesc(npu, 3, &status).bundleIndex, 3);
  npu["bundleIndex"] = 1;
  EXPECT_EQ(OpDesc(npu, 3, &status).bundleIndex, 1);
  // Such a record gets no dataformats at all, not the default NCHW entry.
  EXPECT_EQ(OpDesc(npu, 3, &status).dataformats, std::vector<std::string>{});
  // A host-layer record keeps -1 whatever its bundleIndex key and the argument say.
  EXPECT_EQ(OpDesc(hostLayer("Relu", {{"bundleIndex", 2}}), 3, &status).bundleIndex, -1);

  // Each call builds an AddingConstant from just these keys and renders its constant as text.
  const auto constantOf = [&](const json& keys) { return tensorText(OpDesc(hostLayer("AddingConstant", keys), 0, &status).constant); };
  // An empty list leaves the constant undefined rather than making a zero-element tensor.
  EXPECT_EQ(constantOf({{"constant", json::array()}}), "undefined");
  EXPECT_EQ(constantOf({{"constant", {2.5}}}), "float32 [1] [2.5]");
  // A -1 in the shape is inferred: six values over three columns give two rows.
  EXPECT_EQ(constantOf({{"constant", {1, 2, 3, 4, 5, 6}}, {"constant_shape", {-1, 3}}}),
            "float32 [2, 3] [1, 2, 3, 4, 5, 6]");
  // An empty shape list counts as no shape, so the three values stay one-dimensional.
  EXPECT_EQ(constantOf({{"constant", {1, 2, 3}}, {"constant_shape", json::array()}}), "float32 [3] [1, 2, 3]");
  {
    nq_test::LogCapture log;  // the tensor library refuses the shape: treated as absent
    EXPECT_EQ(constantOf({{"constant", {1, 2, 3}}, {"constant_shape", {2, 2}}}), "undefined");
    // One error line is logged and construction still finishes, with the constant unset.
    EXPECT_EQ(log.errors(), 1u);
  }

  const auto newShapeOf = [&](const json& keys) {
    return OpDesc(hostLayer("Reshape", merged(json{{"allowzero", false}}, keys)), 0, &status).newShape;
  };
  // A null newShape falls back exactly as a missing one does, to {1, 4}.
  EXPECT_EQ(newShapeOf({{"newShape", nullptr}}), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(newShapeOf(json::object()), (std::vector<int64_t>{1, 4}));

  json withoutList = hostLayer("Relu");
  withoutList.erase("removeActList");
  nq_test::LogCapture log;
  const OpDesc noList(withoutList, 0, &status);
  EXPECT_EQ(status, StatusCode::OK);
  // A missing removeActList only warns, naming the layer, and leaves the status OK.
  EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{"No removeActList on \"l\""});
}

// Texts that construction refuses, each with its lines in order.
TEST(OpDescConstruction, RefusedTextsAndAttributeTexts) {
  struct Row {
    json desc;
    std::vector<std::string> errors;
  };
  // Output is no known type and logs two lines; the others are known types whose attribute text is
  // refused case-sensitively: Float32, Nearest and None fail, while int64, linear and none pass in
  // the type rows.
  const std::vector<Row> rows = {
      {hostLayer("Output"),
       {"Unknown string representation of OpDescType: Output", "Layer Output is not implemented yet in cpp."}},
      {hostLayer("cast", {{"data_type", "int16"}}), {"Unsupported cast: int16"}},
      {hostLayer("Cast", {{"data_type", "Float32"}}), {"Unsupported cast: Float32"}},
      {hostLayer("Resize", {{"resize_mode", "Nearest"}}), {"Unsupported Resize Mode: Nearest"}},
      {hostLayer("ScatterND", {{"reduction", "add"}}), {"Unsupported ScatterND reduction: add"}},
      {hostLayer("scatternd", {{"reduction", "None"}}), {"Unsupported ScatterND reduction: None"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.desc.dump());
    nq_test::LogCapture log;
    // Status starts at OK so only construction can turn it into NotImplemented.
    StatusCode status = StatusCode::OK;
    const OpDesc desc(row.desc, 0, &status);
    EXPECT_EQ(status, StatusCode::NotImplemented);
    EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
  }
  StatusCode status = StatusCode::OK;
  // A refused resize mode still lands in resizeMode as given.
  EXPECT_EQ(OpDesc(hostLayer("Resize", {{"resize_mode", "Nearest"}}), 0, &status).resizeMode, "Nearest");
}

// The text of the JSON library's error that construction raises; empty when none.
std::string constructionError(const json& desc) {
  StatusCode status = StatusCode::OK;
  // Only the JSON library's errors are caught; any other exception escapes and fails the calling
  // test.
  try {
    OpDesc(desc, 0, &status);
  } catch (const json::exception& error) {
    return error.what();
  }
  return "";
}

// Every key a type reads is required and of one kind: without it, or with a
// value of another kind, construction raises the JSON library's error, whose
// text names the key (and, under ASan, leaks nothing on the way out).
TEST(OpDescConstruction, MissingKeysAndWrongKindsRaise) {
  const auto missingKey = [](const std::string& key) { return ::testing::HasSubstr("key \"" + key + "\" is missing"); };
  const auto wrongKind = [](const std::string& key) {
    return ::testing::HasSubstr("key \"" + key + "\": expected ");
  };
  for (const TypeRow& row : typeRows()) {
    // Skips refused types and types whose keys set nothing, since neither reads its keys.
    if (row.status != StatusCode::OK || row.set.empty()) continue;  // keys it does not read
    for (const auto& [key, value] : row.keys.items()) {
      // Constant keys and newShape may be absent, leaving a default, so only the other keys must
      // raise a missing-key error; every key must raise a wrong-kind error.
      const bool optional = key.rfind("constant", 0) == 0 || key.rfind("is_const_", 0) == 0 || key == "newShape";
      SCOPED_TRACE(std::string(row.spelled) + " " + key);
      json missing = hostLayer(row.spelled, row.keys);
      missing.erase(key);
      if (!optional) {
        EXPECT_THAT(constructionError(missing), missingKey(key));
      }
      json wrong = hostLayer(row.spelled, row.keys);
      // An object is a wrong kind for every key in the rows, whatever kind that key expects.
      wrong[key] = json::object({{"kind", "object"}});
      EXPECT_THAT(constructionError(wrong), wrongKind(key));
    }
  }
  // Keys every record reads, checked on a Relu record.
  for (const char* key : {"layerName", "layerType", "inputList", "outputList", "isUnsupported", "srcShape"}) {
    SCOPED_TRACE(key);
    json missing = hostLayer("Relu");
    missing.erase(key);
    EXPECT_THAT(constructionError(missing), missingKey(key));
    json wrong = hostLayer("Relu");
    wrong[key] = json::object();
    EXPECT_THAT(constructionError(wrong), wrongKind(key));
  }
  StatusCode status = StatusCode::OK;
  // Booleans are strict: 1 is refused for isUnsupported and keepdims, and iou_thres refuses true,
  // though axis and clip_max_value take true as 1.
  EXPECT_THROW(OpDesc(hostLayer("Relu", {{"isUnsupported", 1}}), 0, &status), json::type_error);
  EXPECT_THROW(OpDesc(hostLayer("ArgMax", {{"axis", 0}, {"keepdims", 1}}), 0, &status), json::type_error);
  EXPECT_THROW(OpDesc(hostLayer("Nms", {{"max_output", 1}, {"iou_thres", true}, {"score_thres", 0.1},
                                        {"is_center", false}}),
                      0, &status),
               json::type_error);
  // A description that is not an object throws as well.
  EXPECT_THROW(OpDesc(json::array({1, 2}), 0, &status), json::exception);
}

// Integers saturate instead of wrapping; floats beyond float's range are infinite.
TEST(OpDescConstruction, ValuesBeyondTheirTypeSaturate) {
  constexpr int64_t k2To32 = int64_t{1} << 32;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  StatusCode status = StatusCode::InternalError;
  const auto axisOf = [&](const json& axis) { return OpDesc(hostLayer("Softmax", {{"axis", axis}}), 0, &status).axis; };
  // Values outside int32 clamp to its nearer bound: 2^32 + 1 gives the maximum, -2^32 the minimum,
  // and the largest uint64 the maximum.
  EXPECT_EQ(axisOf(k2To32 + 1), kMax);
  EXPECT_EQ(axisOf(-k2To32), kMin);
  EXPECT_EQ(axisOf(std::numeric_limits<uint64_t>::max()), kMax);
  // A float beyond range clamps too; -2.9 is cut toward zero to -2, and true counts as 1.
  EXPECT_EQ(axisOf(1e300), kMax);
  EXPECT_EQ(axisOf(-2.9), -2);
  EXPECT_EQ(axisOf(true), 1);

  json npu = hostLayer("DeepLearning", {{"isUnsupported", false}, {"bundleIndex", k2To32}});
  // bundleIndex clamps the same way on a supported DeepLearning record.
  EXPECT_EQ(OpDesc(npu, 0, &status).bundleIndex, kMax);

  // List entries clamp one by one; ends holds 0 and is not checked.
  const OpDesc lists(hostLayer("Slice", {{"axes", {k2To32 + 1}}, {"starts", {-k2To32}}, {"ends", {0}},
                                         {"steps", {std::numeric_limits<uint64_t>::max()}}}),
                     0, &status);
  EXPECT_EQ(lists.axes, std::vector<int32_t>{kMax});
  EXPECT_EQ(lists.starts, std::vector<int32_t>{kMin});
  EXPECT_EQ(lists.steps, std::vector<int32_t>{kMax});
  // repeats holds int64, so the largest uint64 clamps to int64's maximum instead.
  EXPECT_EQ(OpDesc(hostLayer("Tile", {{"repeats", {std::numeric_limits<uint64_t>::max()}}}), 0, &status).repeats,
            std::vector<int64_t>{std::numeric_limits<int64_t>::max()});

  // -1e39 lies beyond float and becomes minus infinity, while 3.4028235e38 rounds to float's
  // largest finite value rather than to infinity.
  const OpDesc clip(hostLayer("Clip", {{"clip_min_value", -1e39}, {"clip_max_value", 3.4028235e38}}), 0, &status);
  EXPECT_EQ(clip.clipMin, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(clip.clipMax, std::numeric_limits<float>::max());
  EXPECT_EQ(OpDesc(hostLayer("ConstantOfShape", {{"value", 1e39}}), 0, &status).value,
            std::numeric_limits<float>::infinity());
}

// A copy keeps its own lists and shares its constants' storage: it works
// after the record it was copied from is gone.
TEST(OpDescConstruction, CopyOutlivesItsSource) {
  StatusCode status = StatusCode::InternalError;
  // With is_const_first false the input is the first operand: the copy computes 4 - [1.5, 2.5] =
  // [2.5, 1.5].
  auto source = std::make_unique<OpDesc>(hostLayer("SubConstant", merged(kConstants, {{"is_const_first", false}})),
                                         0, &status);
  auto transpose = std::make_unique<OpDesc>(hostLayer("Transpose", {{"perm", {1, 0}}}), 0, &status);
  const OpDesc copy = *source;
  const OpDesc transposeCopy = *transpose;
  // Both sources are destroyed before their copies are used, so the copies must not depend on
  // anything the sources held.
  source.reset();
  transpose.reset();
  EXPECT_EQ(tensorText(copy.constant), "float32 [2, 1] [1.5, 2.5]");
  const tessar::Tensor x = tessar::full({2, 1}, 4.0f);
  const tessar::Tensor result = copy.runCPU({x}, &status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(tensorText(result), "float32 [2, 1] [2.5, 1.5]");
  // The permutation is read through permView's start and length over the copy's own perm list.
  const std::vector<int64_t> perm(transposeCopy.perm.begin() + static_cast<ptrdiff_t>(transposeCopy.permView.start),
                                  transposeCopy.perm.begin() +
                                      static_cast<ptrdiff_t>(transposeCopy.permView.start + transposeCopy.permView.length));
  EXPECT_EQ(perm, (std::vector<int64_t>{1, 0}));
}

}  // namespace
}  // namespace cpuops_test
