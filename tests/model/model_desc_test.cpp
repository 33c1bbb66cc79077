// Model descriptions read by ModelDesc::init, the graph dump, layer
// descriptions, and the texts of the core-mode table and the layer hash.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <sstream>

#include "model/cache_record.h"
#include "model/core_mode_table.h"
#include "model/model_desc.h"
#include "cpuops/op_desc.h"
#include "model_fixture.h"

namespace model_test {
namespace {

// NPU op descriptions with the given numbers of inputs and outputs and these
// buffer extents; only what the description reads is filled.
std::vector<NPUOpDesc> npuOpDescs(const std::vector<std::pair<size_t, size_t>>& counts, BufferInfo info = {}) {
  // Builds one description per (inputs, outputs) pair; ModelDesc::init compares these counts with
  // the document, as when a layer listing 2 inputs against a bundle of 1 is refused.
  std::vector<NPUOpDesc> descs(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    // Resizing leaves default designations; only their count and bufferInfo matter to the tests.
    descs[i].mInputDesignations.resize(counts[i].first);
    descs[i].mOutputDesignations.resize(counts[i].second);
    // Every input and output gets the same extents; without metadata the synthesised shapes come
    // from them, so 224 by 224 by 3 gives source shape {1, 224, 224, 3}.
    for (Designation& d : descs[i].mInputDesignations) d.bufferInfo = info;
    for (Designation& d : descs[i].mOutputDesignations) d.bufferInfo = info;
  }
  return descs;
}

// Inherits from ModelTest, so each test has its own dir_ for the files written here and for the
// graph dump.
class ModelDescTest : public ModelTest {
 protected:
  // Writes `bytes` behind `padding` bytes of other content; returns the path.
  std::string writeBytes(const std::vector<uint8_t>& bytes, size_t padding = 0, const std::string& name = "doc.bin") {
    // The file lives in dir_, which TearDown removes with everything in it.
    const std::string path = (dir_ / name).string();
    // trunc lets a second write under the same name replace the earlier content.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // The filler bytes put the document at offset `padding`, so init must honour the offset it is
    // given; ByteRangeOfTheDocument uses 16.
    file << std::string(padding, 'x');
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Status and error lines of one ModelDesc::init call, kept together so a case can check both.
  struct Initialised {
    StatusCode status = StatusCode::InternalError;
    std::vector<std::string> errors;
  };

  // The capture is made before desc.init and read after it, so it holds exactly the lines logged
  // during that call.
  static Initialised init(ModelDesc& desc, const std::optional<std::string>& path, std::vector<NPUOpDesc>& descs,
                          uint64_t offset, uint64_t length) {
    Initialised result;
    nq_test::LogCapture log;
    result.status = desc.init(path, descs, offset, length);
    // Only error-level lines are kept; warnings logged by init do not appear in `errors`.
    result.errors = log.messages(spdlog::level::err);
    return result;
  }

  // Initialises from a document written to a file of its own.
  Initialised initFrom(ModelDesc& desc, const nlohmann::json& document, std::vector<NPUOpDesc>& descs) {
    // The document is encoded as MessagePack and read whole, from offset 0 for its exact length.
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(document);
    return init(desc, writeBytes(bytes), descs, 0, bytes.size());
  }
};

// Without a path, init synthesises the document from the single bundle's designations.
TEST_F(ModelDescTest, SynthesisedDocumentOfTheSingleBundle) {
  BufferInfo info;
  info.original_height = 224;
  info.original_width = 224;
  info.original_channel = 3;
  std::vector<NPUOpDesc> descs = npuOpDescs({{2, 1}}, info);
  ModelDesc desc;
  // Offset and length are 0 here; with no path they are not checked, unlike the "Metadata size"
  // refusal when a path is given.
  ASSERT_EQ(init(desc, std::nullopt, descs, 0, 0).status, StatusCode::OK);
  // One synthesised name per designation, numbered from 0: two input designations give input_0 and
  // input_1.
  EXPECT_EQ(desc.mModelInputNames, (std::vector<std::string>{"input_0", "input_1"}));
  EXPECT_EQ(desc.mModelOutputNames, std::vector<std::string>{"output_0"});
  // The source shape puts batch 1 before height, width and channel; mInputShapes is the same
  // without that leading 1.
  EXPECT_EQ(desc.mInputSrcShapes[0], (std::vector<int64_t>{1, 224, 224, 3}));
  EXPECT_EQ(desc.mInputShapes[0], (std::vector<int64_t>{224, 224, 3}));
  ASSERT_EQ(desc.mOpDescs.size(), 1u);
  EXPECT_EQ(desc.mOpDescs[0].layerName, "model");
  EXPECT_EQ(desc.mOpDescs[0].layerType, "DeepLearning");
  EXPECT_EQ(desc.mOpDescs[0].bundleIndex, 0);
  EXPECT_TRUE(desc.mNPUOnly);
  EXPECT_TRUE(desc.mMetadataPath.empty());
  EXPECT_EQ(desc.mOpDescs[0].outputList, std::vector<std::string>{"output_0"});
  EXPECT_EQ(desc.mOpDescs[0].outputSrcShapes, (std::vector<std::vector<int64_t>>{{1, 224, 224, 3}}));

  // With max_height 448 above original_height 224, the height is marked variable by its sign: 224
  // becomes -224 in both shapes.
  info.max_height = 448;
  std::vector<NPUOpDesc> variable = npuOpDescs({{1, 1}}, info);
  ModelDesc second;
  ASSERT_EQ(init(second, std::nullopt, variable, 0, 0).status, StatusCode::OK);
  EXPECT_EQ(second.mInputSrcShapes[0], (std::vector<int64_t>{1, -224, 224, 3}));
  EXPECT_EQ(second.mInputShapes[0], (std::vector<int64_t>{-224, 224, 3}));

  // Two bundles and no metadata cannot be synthesised, so init refuses them and names the count in
  // its one error line.
  std::vector<NPUOpDesc> two = npuOpDescs({{1, 1}, {1, 1}});
  ModelDesc third;
  const Initialised refused = init(third, std::nullopt, two, 0, 0);
  EXPECT_EQ(refused.status, StatusCode::Model_BrokenZFT);
  EXPECT_EQ(refused.errors,
            std::vector<std::string>{"If metadata is not given, the number of bundle has to be 1, but it is 2"});
}

TEST_F(ModelDescTest, ShapesOfModelInputsAndOutputs) {
  writer::ModelDescDoc doc;
  doc.inputs = {"tokens"};
  doc.outputs = {"logits", "batched", "scalar"};
  // The shapes map gives each tensor's source shape; outputs are listed in model order, which the
  // single NPU layer repeats.
  doc.shapes = {{"tokens", {1, 128}}, {"logits", {1, 1000}}, {"batched", {2, 1000}}, {"scalar", {1}}};
  doc.addNPULayer("npu_0", {"tokens"}, {"logits", "batched", "scalar"});
  std::vector<NPUOpDesc> descs = npuOpDescs({{1, 3}});
  ModelDesc desc;
  ASSERT_EQ(initFrom(desc, doc.toJson(), descs).status, StatusCode::OK);
  EXPECT_EQ(desc.mInputSrcShapes[0], (std::vector<int64_t>{1, 128}));
  EXPECT_EQ(desc.mInputShapes[0], (std::vector<int64_t>{1, 128}));
  // A leading 1 is dropped from each output shape: {1, 1000} gives {1000}, {1} gives {}, while {2,
  // 1000} keeps its 2.
  EXPECT_EQ(desc.mOutputShapes,
            (std::vector<std::vector<int64_t>>{{1000}, {2, 1000}, {}}));
  // The layer's own outputSrcShapes keep the shapes as the document gives them.
  EXPECT_EQ(desc.getLastNPUOpDesc()->outputSrcShapes, (std::vector<std::vector<int64_t>>{{1, 1000}, {2, 1000}, {1}}));
  // The document sets no supportBatchLLM, and that reads as false.
  EXPECT_FALSE(desc.mSupportBatchLLM);
}

// Cases differ only in their layers and the batch flag; the inputs, outputs and shapes are the
// same for all.
TEST_F(ModelDescTest, LayersAndVariantKind) {
  struct Case {
    const char* name;
    std::function<void(writer::ModelDescDoc&)> layers;
    // nullopt leaves the supportBatchLLM key out of the document.
    std::optional<bool> batch;
    StatusCode status;
    std::vector<std::string> errors;
    // Checked even when init refuses, so the flag is known before the output order is compared.
    bool npuOnly;
  };
  // The same line for any document with no NPU layer, whether it has only input layers or only
  // host layers.
  const std::string noneFound = "The ZFT file must contain at least one supported OpDesc, but none were found.";
  const std::vector<Case> cases = {
      {"only input layers", [](writer::ModelDescDoc& d) { d.addInputLayer("image"); }, std::nullopt,
       StatusCode::Model_BrokenZFT, {noneFound}, false},
      {"only host layers", [](writer::ModelDescDoc& d) { d.addCPULayer("scores", "relu", {"image"}, {1, 4}); },
       std::nullopt, StatusCode::Model_BrokenZFT, {noneFound}, false},
      {"outputs swapped",
       [](writer::ModelDescDoc& d) { d.addNPULayer("npu", {"image"}, {"extra", "scores"}); }, std::nullopt,
       StatusCode::Model_BrokenZFT,
       {"NPU-only model output order mismatch: the model output order does not match the order expected by the NPU "
        "operation."},
       true},
      {"host and NPU layers are not compared",
       [](writer::ModelDescDoc& d) {
         // A host layer before the NPU layer makes the model not NPU-only, so the NPU layer's
         // swapped outputs are not compared with the model's output order.
         d.addCPULayer("pre", "relu", {"image"}, {1, 4});
         d.addNPULayer("npu", {"pre"}, {"extra", "scores"});
       },
       true, StatusCode::OK, {}, false},
      {"one NPU layer", [](writer::ModelDescDoc& d) { d.addNPULayer("npu", {"image"}, {"scores", "extra"}); }, false,
       StatusCode::OK, {}, true},
  };
  // Each case starts from a fresh document, descriptions and ModelDesc, so no state leaks between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writer::ModelDescDoc doc;
    doc.inputs = {"image"};
    doc.outputs = {"scores", "extra"};
    // "pre" has a shape even in cases where no layer makes it; unused entries in the map cause no
    // refusal.
    doc.shapes = {{"image", {1, 4}}, {"pre", {1, 4}}, {"scores", {1, 4}}, {"extra", {1, 2}}};
    doc.supportBatchLLM = c.batch;
    c.layers(doc);
    // One bundle of 1 input and 2 outputs, matching the NPU layer of every case that has one.
    std::vector<NPUOpDesc> descs = npuOpDescs({{1, 2}});
    ModelDesc desc;
    const Initialised result = initFrom(desc, doc.toJson(), descs);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(desc.mNPUOnly, c.npuOnly);
    if (c.status == StatusCode::OK) {
      // An absent flag reads as false, so value_or(false) gives the expected value for the nullopt
      // case too.
      EXPECT_EQ(desc.mSupportBatchLLM, c.batch.value_or(false));
      EXPECT_EQ(desc.getLastNPUOpDesc()->layerName, "npu");
      // The layer's own source shape of each of its outputs, in its order.
      std::vector<std::vector<int64_t>> shapes;
      // outputSrcShapes follow the layer's own outputList, not the model's output order: with
      // outputs extra then scores, they are {1, 2} then {1, 4}.
      for (const std::string& name : desc.getLastNPUOpDesc()->outputList) shapes.push_back(doc.shapes.at(name));
      EXPECT_EQ(desc.getLastNPUOpDesc()->outputSrcShapes, shapes);
    }
  }
}

// Each case changes one part of a valid one-layer document and expects exactly one error line and
// Model_BrokenZFT.
TEST_F(ModelDescTest, OpenCasesOfTheDocumentAreRefused) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"model input without shape", [](nlohmann::json& d) { d["info"]["srcShapeMap"].erase("image"); },
       "Model description metadata has no `srcShapeMap` entry for \"image\"."},
      {"NPU output without shape",
       [](nlohmann::json& d) {
         d["info"]["modelOutputList"] = {"image"};
         d["info"]["srcShapeMap"].erase("scores");
       },
       "Model description metadata has no `srcShapeMap` entry for \"scores\"."},
      {"layer order names no layer", [](nlohmann::json& d) { d["info"]["layerOrder"].push_back("ghost"); },
       "Model description metadata has no layer \"ghost\" named in `layerOrder`."},
      {"empty model output shape", [](nlohmann::json& d) { d["info"]["srcShapeMap"]["scores"] = nlohmann::json::array(); },
       "Model description metadata gives model output \"scores\" an empty shape."},
      {"NPU index a float beyond int32", [](nlohmann::json& d) { d["npu_0"]["bundleIndex"] = 1e300; },
       "Layer npu_0 has NPU index 2147483647, but the model has 1 NPU bundles."},
      {"negative NPU index", [](nlohmann::json& d) { d["npu_0"]["bundleIndex"] = -1; },
       "Layer npu_0 has NPU index -1, but the model has 1 NPU bundles."},
      {"more inputs than the bundle",
       [](nlohmann::json& d) { d["npu_0"]["inputList"] = {"image", "image"}; },
       "Layer npu_0 lists 2 inputs, but NPU bundle 0 has 1."},
      // Keys missing or of another kind: the line names the key, and the layer where there is one.
      {"no info", [](nlohmann::json& d) { d.erase("info"); },
       "Model description metadata is malformed: [json.exception.out_of_range.403] key \"info\" is missing"},
      {"shapes in a list", [](nlohmann::json& d) { d["info"]["srcShapeMap"] = {1, 4}; },
       "Model description metadata is malformed: [json.exception.type_error.302] key \"srcShapeMap\": expected a "
       "map, found a list holding a number"},
      {"a shape of text", [](nlohmann::json& d) { d["info"]["srcShapeMap"]["image"] = "1x4x4x3"; },
       "Model description metadata is malformed: [json.exception.type_error.302] key \"image\": expected a list of "
       "numbers, found a string"},
      {"a layer order holding a number", [](nlohmann::json& d) { d["info"]["layerOrder"].push_back(2); },
       "Model description metadata is malformed: [json.exception.type_error.302] key \"layerOrder\": expected a "
       "list of strings, found a list holding a string, a number"},
      {"batch support as text", [](nlohmann::json& d) { d["info"]["supportBatchLLM"] = "yes"; },
       "Model description metadata is malformed: [json.exception.type_error.302] key \"supportBatchLLM\": "
       "expected true or false, found a string"},
      {"a layer that is no map", [](nlohmann::json& d) { d["npu_0"] = {"npu"}; },
       "Layer \"npu_0\" (layerOrder[0]) of the model description is malformed: [json.exception.type_error.302] "
       "expected a map, found a list holding a string"},
      {"a layer without its type", [](nlohmann::json& d) { d["npu_0"].erase("layerType"); },
       "Layer \"npu_0\" (layerOrder[0]) of the model description is malformed: "
       "[json.exception.out_of_range.403] key \"layerType\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // chainDoc(1) is image, then npu_0, then scores; unchanged, it initialises without error.
    nlohmann::json document = chainDoc(1).toJson();
    c.change(document);
    // One bundle of 1 input and 1 output matches npu_0 of the unchanged document.
    std::vector<NPUOpDesc> descs = npuOpDescs({{1, 1}});
    ModelDesc desc;
    const Initialised result = initFrom(desc, document, descs);
    EXPECT_EQ(result.status, StatusCode::Model_BrokenZFT);
    // A case that logged two lines, or none, fails this comparison.
    EXPECT_EQ(result.errors, std::vector<std::string>{c.line});
  }
}

// The document is read from a byte range of the file, and the range is checked against the file's
// size before decoding.
TEST_F(ModelDescTest, ByteRangeOfTheDocument) {
  const std::vector<uint8_t> bytes = chainDoc(1).toMessagePack();
  // 16 filler bytes put the document at offset 16 of the file.
  const std::string path = writeBytes(bytes, 16);
  const uint64_t fileSize = 16 + bytes.size();
  {
    std::vector<NPUOpDesc> descs = npuOpDescs({{1, 1}});
    ModelDesc desc;
    // The exact range [16, 16 + size) decodes, and the path is kept in mMetadataPath.
    EXPECT_EQ(init(desc, path, descs, 16, bytes.size()).status, StatusCode::OK);
    EXPECT_EQ(desc.mMetadataPath, path);
  }
  struct Case {
    uint64_t offset;
    uint64_t length;
    std::string end;
  };
  // The first case ends one byte past the file. The second starts 4 bytes before 2^64 and is 8
  // long; its end is printed as the true sum 2^64 + 4, 18446744073709551620, not wrapped to 4.
  for (const Case& c : {Case{16, bytes.size() + 1, std::to_string(fileSize + 1)},
                        Case{~uint64_t{0} - 3, 8, "18446744073709551620"}}) {
    std::vector<NPUOpDesc> descs = npuOpDescs({{1, 1}});
    ModelDesc desc;
    const Initialised result = init(desc, path, descs, c.offset, c.length);
    EXPECT_EQ(result.status, StatusCode::Model_BrokenZFT);
    // The line gives the half-open range, the file size and the path.
    EXPECT_EQ(result.errors, std::vector<std::string>{"Model description metadata range [" + std::to_string(c.offset) +
                                                      ", " + c.end + ") is out of the ZFT file size " +
                                                      std::to_string(fileSize) + ", " + path});
  }
  {
    // Length 0 is refused before the path is taken or the file opened.
    std::vector<NPUOpDesc> descs = npuOpDescs({{1, 1}});
    ModelDesc desc;
    // The path does not exist, yet the message is about length 0, which is checked first.
    const Initialised result = init(desc, (dir_ / "absent").string(), descs, 0, 0);
    EXPECT_EQ(result.errors, std::vector<std::string>{"Metadata size should be larger than 0"});
    EXPECT_TRUE(desc.mMetadataPath.empty());
  }
  {
    std::vector<NPUOpDesc> descs = npuOpDescs({{1, 1}});
    ModelDesc desc;
    const std::string absent = (dir_ / "absent").string();
    // A non-zero length gets as far as opening, which fails on the absent file with its own
    // status.
    const Initialised result = init(desc, absent, descs, 0, 4);
    EXPECT_EQ(result.status, StatusCode::Model_FailedToOpenModelDescFile);
    EXPECT_EQ(result.errors, std::vector<std::string>{"Failed to open model description JSON file, " + absent});
  }
}

TEST_F(ModelDescTest, BytesThatDoNotDecodeAreRefused) {
  std::vector<uint8_t> trailing = chainDoc(1).toMessagePack();
  // One byte after a complete document leaves input unread, and the decoder refuses that.
  trailing.push_back(0x00);
  const std::string path = writeBytes(trailing);
  std::vector<NPUOpDesc> descs = npuOpDescs({{1, 1}});
  ModelDesc desc;
  const Initialised result = init(desc, path, descs, 0, trailing.size());
  EXPECT_EQ(result.status, StatusCode::Model_BrokenZFT);
  // The decoder's position in the line equals the vector's size, so it follows the appended byte.
  EXPECT_EQ(result.errors,
            std::vector<std::string>{"Failed to decode model description metadata, " + path +
                                     ": [json.exception.parse_error.110] parse error at byte " +
                                     std::to_string(trailing.size()) +
                                     ": syntax error while parsing MessagePack value: expected end of input; last "
                                     "byte: 0x00"});
}

TEST_F(ModelDescTest, NestingDepthIsBoundedBeforeDecoding) {
  // Whichever depths fall within kMaxMetadataNesting take the decoder's path; depth 100000 is
  // refused by the nesting check alone.
  for (const size_t depth : {size_t{64}, size_t{65}, size_t{100000}}) {
    SCOPED_TRACE(depth);
    // `depth` arrays of one element each around nothing.
    std::vector<uint8_t> bytes(depth - 1, 0x91);
    bytes.push_back(0x90);
    const std::string path = writeBytes(bytes);
    std::vector<NPUOpDesc> descs = npuOpDescs({{1, 1}});
    ModelDesc desc;
    const Initialised result = init(desc, path, descs, 0, bytes.size());
    EXPECT_EQ(result.status, StatusCode::Model_BrokenZFT);
    // The branch is chosen by the constant, so the test holds whatever value the bound has.
    if (depth <= kMaxMetadataNesting) {
      // Within the bound the decoder runs; the array is no document.
      EXPECT_EQ(result.errors, std::vector<std::string>{"Model description metadata is malformed: "
                                                        "[json.exception.type_error.302] expected a map, found a list "
                                                        "holding a list"});
    } else {
      // The refusal names the file, unlike the decoder's malformed-document line.
      EXPECT_EQ(result.errors, std::vector<std::string>{"Model description metadata is nested too deeply, " + path});
    }
  }
}

TEST_F(ModelDescTest, GraphDump) {
  // The dump path is in dir_, so it is removed with the test's directory.
  const std::string dot = (dir_ / "graph.dot").string();
  nq_test::ScopedEnv dump("NQRUNTIME_DEV_DUMP_GRAPH", dot);
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"scores"};
  // An empty shape is printed as [] on the tensor's label.
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"const", {}}, {"add", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}};
  // The input layer gets no op node and no number; numbering starts with const as 1, then add as 2
  // and npu_0 as 3.
  doc.addInputLayer("image");
  doc.addInputConstantLayer("const", {1});
  doc.addCPULayer("add", "sub", {"image", "const"}, {1, 4, 4, 3});
  doc.addNPULayer("npu_0", {"add"}, {"scores"});
  std::vector<NPUOpDesc> descs = npuOpDescs({{1, 1}});
  ModelDesc desc;
  ASSERT_EQ(initFrom(desc, doc.toJson(), descs).status, StatusCode::OK);
  std::ifstream file(dot);
  std::stringstream text;
  text << file.rdbuf();
  // Op nodes appear in layer order, each followed by the edge to its output tensor; tensor labels
  // come last, sorted by name, and model inputs and outputs are drawn blue.
  EXPECT_EQ(text.str(),
            "digraph network {\n"
            "  \"op_const\" [shape=plaintext label=<\n"
            "    <table align='center'>\n"
            "      <tr><td>1</td><td>const</td></tr>\n"
            "      <tr><td colspan='2' bgcolor='#befd0f'>inputConstant</td></tr>\n"
            "    </table>>]\n"
            "  \"op_const\" -> \"tensor_const\"\n"
            "\n"
            "  \"tensor_image\" -> \"op_add\"\n"
            "  \"tensor_const\" -> \"op_add\"\n"
            "  \"op_add\" [shape=plaintext label=<\n"
            "    <table align='center'>\n"
            "      <tr><td>2</td><td>add</td></tr>\n"
            "      <tr><td colspan='2' bgcolor='#fc2f5'>sub</td></tr>\n"
            "    </table>>]\n"
            "  \"op_add\" -> \"tensor_add\"\n"
            "\n"
            "  \"tensor_add\" -> \"op_npu_0\"\n"
            "  \"op_npu_0\" [shape=plaintext label=<\n"
            "    <table align='center'>\n"
            "      <tr><td>3</td><td>npu_0</td></tr>\n"
            "      <tr><td colspan='2' bgcolor='#fdefcd'>DeepLearning</td></tr>\n"
            "    </table>>]\n"
            "  \"op_npu_0\" -> \"tensor_scores\"\n"
            "\n"
            "  \"tensor_add\" [label=\"add\\n[1, 4, 4, 3]\"]\n"
            "  \"tensor_const\" [label=\"const\\n[]\"]\n"
            "  \"tensor_image\" [label=\"image\\n[1, 4, 4, 3]\" color=blue]\n"
            "  \"tensor_scores\" [label=\"scores\\n[1, 4, 4, 3]\" color=blue]\n"
            "}\n");
  // Only the graph is left in the directory: the temporary file was renamed over it.
  size_t files = 0;
  // Counts files with a .tmp extension left beside the graph.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) files += entry.path().extension() == ".tmp";
  EXPECT_EQ(files, 0u);
}

TEST_F(ModelDescTest, UnwritableGraphPathOnlyLogs) {
  // The directory "missing" is never made, so opening the dump file fails.
  const std::string dot = (dir_ / "missing" / "graph.dot").string();
  nq_test::ScopedEnv dump("NQRUNTIME_DEV_DUMP_GRAPH", dot);
  std::vector<NPUOpDesc> descs = npuOpDescs({{1, 1}});
  ModelDesc desc;
  const Initialised result = init(desc, std::nullopt, descs, 0, 0);
  EXPECT_EQ(result.status, StatusCode::OK);
  // The failed dump is logged once as an error, yet init still returns OK.
  EXPECT_EQ(result.errors, std::vector<std::string>{"Failed to open a file, " + dot});
}

// An OpDesc built from JSON together with the status it reported and the error and warning lines
// it logged.
struct Layer {
  OpDesc desc;
  StatusCode status;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// defaultIndex is the bundle index an NPU layer gets when its JSON has none; host layers ignore
// it.
Layer layer(const nlohmann::json& json, int defaultIndex = 3) {
  StatusCode status = StatusCode::InternalError;
  nq_test::LogCapture log;
  // The status is filled through the pointer; it starts as InternalError so a case can see that it
  // was written.
  OpDesc desc(json, defaultIndex, &status);
  return Layer{std::move(desc), status, log.messages(spdlog::level::err), log.messages(spdlog::level::warn)};
}

nlohmann::json layerJson(const std::string& type, bool host) {
  // The keys shared by every layer here; isUnsupported true makes a host layer.
  nlohmann::json json = {{"layerName", "l"},     {"layerType", type},     {"inputList", {"a"}},
                         {"outputList", {"b"}}, {"isUnsupported", host}, {"removeActList", nlohmann::json::array()}};
  // Host layers need srcShape; without it the constructor throws out_of_range.
  if (host) json["srcShape"] = {1, 2};
  return json;
}

TEST(OpDesc, TypesAreMappedInAnyLetterCaseAndRefusedTypesGiveNotImplemented) {
  struct Case {
    std::string type;
    StatusCode status;
    std::vector<std::string> errors;
    // The keys of the type.
    nlohmann::json keys = nlohmann::json::object();
  };
  // The keys an nms layer reads; without them that case would not reach OK.
  const nlohmann::json nmsKeys = {{"max_output", 1}, {"iou_thres", 0.5}, {"score_thres", 0.1}, {"is_center", false}};
  // Relu is matched in either case. NonMaxSuppression is a known type that is refused, with one
  // line. Output is not a known type at all, so it logs the unknown-type line before the same
  // refusal line.
  for (const Case& c : {Case{"Relu", StatusCode::OK, {}}, Case{"relu", StatusCode::OK, {}},
                        Case{"nms", StatusCode::OK, {}, nmsKeys},
                        Case{"NonMaxSuppression", StatusCode::NotImplemented,
                             {"Layer NonMaxSuppression is not implemented yet in cpp."}},
                        Case{"Output", StatusCode::NotImplemented,
                             {"Unknown string representation of OpDescType: Output",
                              "Layer Output is not implemented yet in cpp."}}}) {
    SCOPED_TRACE(c.type);
    nlohmann::json json = layerJson(c.type, true);
    // update overwrites or adds the type's keys on top of the common ones.
    json.update(c.keys);
    const Layer l = layer(json);
    EXPECT_EQ(l.status, c.status);
    EXPECT_EQ(l.errors, c.errors);
    // The type text is kept as written, whatever type it mapped to.
    EXPECT_EQ(l.desc.layerType, c.type);
  }
  EXPECT_EQ(OpDescTypeMapper::fromString("rELU"), OpDescType::Relu);
  EXPECT_EQ(OpDescTypeMapper::fromString("DeepLearning"), OpDescType::DeepLearning);
}

TEST(OpDesc, CommonKeysAndDefaults) {
  const Layer host = layer(layerJson("relu", true));
  // A host layer defaults to one NCHW data format, where an NPU layer has none.
  EXPECT_EQ(host.desc.dataformats, std::vector<std::string>{"NCHW"});
  EXPECT_EQ(host.desc.srcShape, (std::vector<int64_t>{1, 2}));
  // Host layers always have bundle index -1; even a bundleIndex of 2 in the JSON is ignored.
  EXPECT_EQ(host.desc.bundleIndex, -1);
  // The defaults when the JSON gives no value: threshold -99999.0, clipMax the largest float,
  // seven cast types and no constant.
  EXPECT_EQ(host.desc.scoreThreshold, -99999.0);
  EXPECT_EQ(host.desc.clipMax, std::numeric_limits<float>::max());
  EXPECT_EQ(host.desc.castTypes.size(), 7u);
  EXPECT_FALSE(host.desc.constant.defined());

  nlohmann::json indexed = layerJson("relu", true);
  indexed["bundleIndex"] = 2;
  EXPECT_EQ(layer(indexed).desc.bundleIndex, -1);

  const Layer npu = layer(layerJson("DeepLearning", false));
  // With no bundleIndex key, the NPU layer takes defaultIndex, which is 3 here.
  EXPECT_EQ(npu.desc.bundleIndex, 3);
  EXPECT_TRUE(npu.desc.dataformats.empty());
  nlohmann::json npuIndexed = layerJson("DeepLearning", false);
  npuIndexed["bundleIndex"] = 0;
  EXPECT_EQ(layer(npuIndexed).desc.bundleIndex, 0);

  nlohmann::json bare = layerJson("relu", true);
  bare.erase("removeActList");
  // A missing removeActList is only a warning that names the layer.
  EXPECT_EQ(layer(bare).warnings, std::vector<std::string>{"No removeActList on \"l\""});

  // Floats convert by truncation; beyond the type they saturate.
  nlohmann::json floats = layerJson("relu", true);
  // 2.7 gives 2, 1e300 gives the int64 maximum, -1e300 the minimum, and NaN also the minimum.
  floats["srcShape"] = {2.7, 1e300, -1e300, std::nan("")};
  EXPECT_EQ(layer(floats).desc.srcShape, (std::vector<int64_t>{2, std::numeric_limits<int64_t>::max(),
                                                               std::numeric_limits<int64_t>::min(),
                                                               std::numeric_limits<int64_t>::min()}));

  nlohmann::json numeric = layerJson("relu", true);
  numeric["isUnsupported"] = 1;
  // isUnsupported must be a boolean; a number 1 is not converted but throws type_error out of the
  // constructor.
  EXPECT_THROW(layer(numeric), nlohmann::json::type_error);
  nlohmann::json missing = layerJson("relu", true);
  missing.erase("srcShape");
  // A missing required key throws rather than setting the status.
  EXPECT_THROW(layer(missing), nlohmann::json::out_of_range);
}

TEST(CoreModeTable, Golden) {
  const std::string border =
      "+---------------------------------------------------------------------------------------+\n";
  const std::string head =
      border +
      "|                            Supported Core Modes and Cores                             |\n"
      "+------------+-----------+--------------------------------------------------------------+\n"
      "| Core Mode  | Cluster   | Cores                                                        |\n"
      "+------------+-----------+--------------------------------------------------------------+\n";
  const std::string separator =
      "+------------+-----------+--------------------------------------------------------------+\n";
  // With no configurations, the table is only its title and column headings.
  std::ostringstream empty;
  writeSupportedCoreModesTable({}, empty);
  EXPECT_EQ(empty.str(), head);

  std::ostringstream table;
  // Given unordered, with Cluster1's Multi core first and Core1 twice.
  writeSupportedCoreModesTable({coreConfig(Cluster::Cluster1, Core::Core2, CoreMode::Multi),
                                coreConfig(Cluster::Cluster0, Core::Core0, CoreMode::Single),
                                coreConfig(Cluster::Cluster0, Core::Core1, CoreMode::Single),
                                coreConfig(Cluster::Cluster0, Core::Core1, CoreMode::Single),
                                coreConfig(Cluster::Cluster0, Core::GlobalCore, CoreMode::Multi)},
                               table);
  // Single comes before Multi whatever the input order. Within a mode, clusters come in order,
  // with the mode named only on its first row. Duplicate cores are kept, and each mode's rows end
  // with a separator.
  EXPECT_EQ(table.str(), head +
                             "| Single     | Cluster0  | [Core0, Core1, Core1]                                        |\n" +
                             separator +
                             "| Multi      | Cluster0  | [GlobalCore]                                                 |\n"
                             "|            | Cluster1  | [Core2]                                                      |\n" +
                             separator);
  // Every line, borders included, is 89 characters, however long the core list in it.
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::istringstream in(table.str());
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }()) {
    EXPECT_EQ(line.size(), 89u);
  }
}

TEST(CoreModeTable, ValuesWithoutTextAreUnreachable) {
  nq_test::LogCapture log;
  // Values with no name give "Unreachable" and log an error with the raw value.
  EXPECT_EQ(toString(static_cast<Core>(7)), "Unreachable");
  EXPECT_EQ(toString(static_cast<CoreMode>(9)), "Unreachable");
  // The raw value is printed in hex without a prefix: 0x30000 shows as 30000, while 7 and 9 read
  // the same in either base.
  EXPECT_EQ(toString(static_cast<Cluster>(0x30000)), "Unreachable");
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{
                "Unhandled Core value (raw = 7): reached unreachable code path. Core enum may be incomplete or "
                "corrupted.",
                "Unhandled CoreMode value (raw = 9): reached unreachable code path. CoreMode enum may be incomplete or "
                "corrupted.",
                "Unhandled Cluster value (raw = 30000): reached unreachable code path. Cluster enum may be incomplete "
                "or corrupted."}));
  // Known values still give their own names after the unknown ones.
  EXPECT_EQ(toString(Core::GlobalCore), "GlobalCore");
  EXPECT_EQ(toString(CoreMode::Global4), "Global4");
}

TEST(LayerHash, SixteenDigitsOfFnv1a) {
  // The empty string hashes to the 64-bit FNV offset basis, printed as 16 lowercase hex digits.
  EXPECT_EQ(makeLayerHash(""), "cbf29ce484222325");
  // Computed with an independent FNV-1a: its top four bits are zero.
  EXPECT_EQ(makeLayerHash("layer3500"), "075a4413c04eb9ee");
  // A C string and a std::string of the same text give the same hash.
  EXPECT_EQ(makeLayerHash("kv.0"), makeLayerHash(std::string("kv.0")));
  EXPECT_NE(makeLayerHash("kv.0"), makeLayerHash("kv.1"));
}

}  // namespace
}  // namespace model_test
