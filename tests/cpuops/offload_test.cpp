// Variants with host layers through the exported Model on an emulated card:
// the cpu-offload and cpu-alias presets in every request form against values
// computed here, the front-end's refusals, names a layer cannot find, the
// layer dump, and outputs the caller may write into.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "offload_fixture.h"
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string_view>

#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "tessar/tensor.h"

namespace facade_test {
namespace {

// Adds nothing to FacadeTest; the tests below use its launched and write helpers.
class OffloadTest : public FacadeTest {};

TEST_F(OffloadTest, CpuOffloadInEveryRequestForm) {
  std::unique_ptr<Model> model = launched(writer::cpuOffloadModel(0x70000));
  ASSERT_NE(model, nullptr);
  std::vector<float> image = integerInput();
  // A copy of the input, compared at the end to show that no request form writes into the caller's
  // input.
  const std::vector<float> before = image;
  const Expected want = expectedOffload(image);
  // A second round runs the same model again, so state left by the first round's three requests
  // would show here.
  for (int round = 0; round < 2; ++round) {
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> returned = model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[0].shape(), (std::vector<int64_t>{1, 4, 4, 8}));
    EXPECT_EQ(returned[1].shape(), (std::vector<int64_t>{1, 4, 4}));
    expectNear(returned[0].data(), want.probs);
    // The classes are argmax indices, so they are compared exactly.
    expectNear(returned[1].data(), want.classes, 0.0f);

    std::vector<NDArray<float>> into;
    // The output-vector form takes the input without its batch dimension, as [4, 4, 3].
    ASSERT_EQ(model->infer({NDArray<float>(image.data(), {4, 4, 3})}, into), StatusCode::OK);
    ASSERT_EQ(into.size(), 2u);
    expectNear(into[0].data(), want.probs);

    // The raw form takes plain pointers with their shapes and returns each output as its own
    // vector of floats.
    const std::vector<std::vector<float>> raw =
        model->infer(std::vector<float*>{image.data()}, std::vector<std::vector<int64_t>>{{1, 4, 4, 3}}, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(raw.size(), 2u);
    ASSERT_EQ(raw[0].size(), want.probs.size());
    expectNear(raw[0].data(), want.probs);
    expectNear(raw[1].data(), want.classes, 0.0f);
  }
  EXPECT_EQ(image, before);
}

// The front-end refuses what the layer-by-layer run cannot take, before any run.
TEST_F(OffloadTest, FrontEndRefusals) {
  std::unique_ptr<Model> model = launched(writer::cpuOffloadModel(0x70000));
  ASSERT_NE(model, nullptr);
  // 96 floats are enough for the two-sample batch; the CHW request uses only the first 48.
  std::vector<float> two(96, 1.0f);
  struct Row {
    const char* name;
    std::function<StatusCode()> request;
    StatusCode status;
    std::string error;
  };
  // Each row pairs one refused request with its status and its single error line.
  const std::vector<Row> rows = {
      {"batch of two",
       [&] {
         StatusCode status = StatusCode::InternalError;
         model->infer({NDArray<float>(two.data(), {2, 4, 4, 3})}, status);
         return status;
       },
       StatusCode::NotImplemented, "Batched inference is not implemented yet for CPU-offload"},
      {"channel-height-width",
       [&] {
         StatusCode status = StatusCode::InternalError;
         model->inferCHW({NDArray<float>(two.data(), {1, 3, 4, 4})}, status);
         return status;
       },
       StatusCode::Model_ShapeMismatched, "CHW parameter is not expected for a model with CPU-offload."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    EXPECT_EQ(row.request(), row.status);
    // Exactly one error line is expected, so no further error may be logged along the way.
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.error});
  }
  // A valid request after both refusals still runs, so the refusals left no state behind.
  std::vector<float> one(48, 1.0f);
  StatusCode status = StatusCode::InternalError;
  model->infer({NDArray<float>(one.data(), {1, 4, 4, 3})}, status);
  EXPECT_EQ(status, StatusCode::OK);
}

// Outputs that share storage with a constant, the caller's input or each
// other are handed out as storage of their own: writing into them changes
// neither the next request nor the input nor the other outputs.
TEST_F(OffloadTest, AliasedOutputsAreTheCallersOwn) {
  std::unique_ptr<Model> model = launched(writer::cpuAliasModel(0x70000));
  ASSERT_NE(model, nullptr);
  std::vector<float> image = integerInput(3);
  const std::vector<float> before = image;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StatusCode status = StatusCode::InternalError;
    std::vector<NDArray<float>> outputs = model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 4u);
    // Output 0 holds the constant {1, 2, 3, 4}. Outputs 1 to 3 hold the input unchanged.
    expectNear(outputs[0].data(), {1, 2, 3, 4}, 0.0f);
    expectNear(outputs[1].data(), before, 0.0f);
    expectNear(outputs[2].data(), before, 0.0f);
    expectNear(outputs[3].data(), before, 0.0f);
    // These writes go to the constant's output, the input-sized outputs and one whole output.
    outputs[0].data()[0] = -99.0f;
    outputs[1].data()[0] = -99.0f;
    std::fill(outputs[2].data(), outputs[2].data() + 48, -99.0f);
    // The caller's image is untouched even though output 1 carries the same values.
    EXPECT_EQ(image, before);
    // Output 3 keeps its values even after all 48 of output 2 were overwritten.
    expectNear(outputs[3].data(), before, 0.0f);
  }
  StatusCode status = StatusCode::InternalError;
  std::vector<std::vector<float>> raw =
      model->infer(std::vector<float*>{image.data()}, std::vector<std::vector<int64_t>>{{1, 4, 4, 3}}, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(raw.size(), 4u);
  // After two rounds of writes the raw form still sees the constant intact.
  EXPECT_EQ(raw[0], (std::vector<float>{1, 2, 3, 4}));
}

// Makes the next tensor allocation of the logging thread fail when a line
// with this text is logged.
class FailAllocationOnLine : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FailAllocationOnLine(std::string text) : text_(std::move(text)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is compared alone, without the logger's pattern, so the text must equal the
    // whole message.
    if (std::string_view(msg.payload.data(), msg.payload.size()) == text_) {
      // Arms a one-time failure for the next tensor allocation; each matching line arms it again.
      tessar::internal::failNextAllocationForTesting();
    }
  }
  // Nothing is buffered, so there is nothing to flush.
  void flush_() override {}

 private:
  const std::string text_;
};

// A result the run could not convert to float32 ends the request with
// Model_DtypeMismatched in the array and the raw forms. The conversion of
// the int64 output "ids" is made to fail: the NPU layer's dump line comes
// just before it.
TEST_F(OffloadTest, AResultNotConvertedToFloat32) {
  writer::ModelSpec spec = writer::echoModel(0x70000);
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  // "ids" comes from ArgMax and is int64, so it must be converted to float32 before it can be
  // returned.
  doc.outputs = {"ids", "feat"};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"feat", {1, 4, 4, 3}}, {"ids", {1, 4, 4}}};
  doc.addInputLayer("image");
  doc.addCPULayer("ids", "ArgMax", {"image"}, {1, 4, 4}, {{"axis", -1}, {"keepdims", false}});
  doc.addNPULayer("npu", {"image"}, {"feat"});
  spec.metadata = {writer::metadatumOf(doc)};
  std::unique_ptr<Model> model = launched(spec);
  ASSERT_NE(model, nullptr);
  std::vector<float> image = integerInput();
  // The directory holds no "layer" subdirectory, so the dump writes no files. It is used only for
  // its "saving feat..." line.
  const std::filesystem::path work = std::filesystem::temp_directory_path() / "no_dump_directory";
  std::filesystem::create_directories(work);
  const std::filesystem::path home = std::filesystem::current_path();
  ASSERT_EQ(::chdir(work.c_str()), 0);
  // Turns on the dump so that "saving feat..." is logged, which arms the allocation failure for
  // the conversion that follows.
  nq_test::ScopedEnv env("NQRUNTIME_DEV_DUMP_LAYER_BIN", "1");
  auto sink = std::make_shared<FailAllocationOnLine>("saving feat...");
  // Added beside the existing sinks, so LogCapture still sees the messages.
  spdlog::default_logger()->sinks().push_back(sink);
  {
    nq_test::LogCapture log;
    std::vector<NDArray<float>> outputs;
    EXPECT_EQ(model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, outputs), StatusCode::Model_DtypeMismatched);
    // Both output slots exist even though the request failed.
    EXPECT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(log.contains("Can't convert Tensor (dtype: 8) to NDArray."));
  }
  {
    // The line is logged again on this request, so the failure is armed again for the raw form.
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    model->infer(std::vector<float*>{image.data()}, std::vector<std::vector<int64_t>>{{1, 4, 4, 3}}, status);
    EXPECT_EQ(status, StatusCode::Model_DtypeMismatched);
    EXPECT_TRUE(log.contains("Dtype not matched. 5 vs. 8"));
  }
  auto& sinks = spdlog::default_logger()->sinks();
  // Removed before the last request, so nothing arms the failure any more; the working directory
  // is restored after that.
  sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
  ASSERT_EQ(::chdir(home.c_str()), 0);
  std::filesystem::remove_all(work);
  // Without the failure the same request runs.
  std::vector<NDArray<float>> outputs;
  EXPECT_EQ(model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, outputs), StatusCode::OK);
}

// Names a layer cannot find end the request in order, with the first one
// missing. A tensor that removeActList names but a later layer reads is no
// such name: it stays until that layer has run.
TEST_F(OffloadTest, NamesNoLayerMade) {
  // Layer b adds a = Relu(feat) to `added`. With removeFeat, a names feat for removal although b
  // reads it after a.
  const auto modelWith = [](bool removeFeat, std::vector<std::string> outputs, const std::string& added = "feat") {
    writer::ModelSpec spec = writer::echoModel(0x70000);
    writer::ModelDescDoc doc;
    doc.inputs = {"image"};
    doc.outputs = std::move(outputs);
    // "ghost" has a shape but no layer produces it.
    doc.shapes = {{"image", {1, 4, 4, 3}}, {"feat", {1, 4, 4, 3}}, {"a", {1, 4, 4, 3}}, {"b", {1, 4, 4, 3}},
                  {"ghost", {1, 4}}};
    doc.addInputLayer("image");
    doc.addNPULayer("npu", {"image"}, {"feat"});
    doc.addCPULayer("a", "Relu", {"feat"}, {1, 4, 4, 3}, nlohmann::json::object(),
                    removeFeat ? std::vector<std::string>{"feat"} : std::vector<std::string>{});
    doc.addCPULayer("b", "Adding", {"a", added}, {1, 4, 4, 3});
    spec.metadata = {writer::metadatumOf(doc)};
    return spec;
  };
  struct Row {
    const char* name;
    writer::ModelSpec spec;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a tensor no layer made", modelWith(false, {"b"}, "nowhere"),
       "Tensor \"nowhere\" read by layer b does not exist."},
      {"an output never made", modelWith(false, {"b", "ghost"}),
       "Model output \"ghost\" does not exist after the last layer."},
  };
  std::vector<float> image = integerInput();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Model> model = launched(row.spec);
    ASSERT_NE(model, nullptr);
    nq_test::LogCapture log;
    // Starts with one element. The test expects a failed request to leave it at one.
    std::vector<NDArray<float>> outputs{NDArray<float>()};
    EXPECT_EQ(model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, outputs), StatusCode::Model_BrokenZFT);
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.error});
  }
  std::unique_ptr<Model> model = launched(modelWith(true, {"b"}));
  ASSERT_NE(model, nullptr);
  std::vector<NDArray<float>> outputs;
  ASSERT_EQ(model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, outputs), StatusCode::OK);
  std::vector<float> want;
  // The echo bundle returns feat equal to the image, so b is Relu(v) + v. For example, -3 gives 0
  // - 3 = -3 and 4 gives 4 + 4 = 8.
  for (const float v : image) want.push_back(std::max(v, 0.0f) + v);
  expectNear(outputs.at(0).data(), want, 0.0f);
}

// With NQRUNTIME_DEV_DUMP_LAYER_BIN set, every layer's outputs land under
// "layer/" of the current directory as float32, slashes in names replaced.
TEST_F(OffloadTest, LayerDump) {
  writer::ModelSpec spec = writer::echoModel(0x70000);
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  // Names with slashes test the replacement in dump file names: "blk/feat" becomes "blk_feat.bin".
  doc.outputs = {"out/ids"};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"blk/feat", {1, 4, 4, 3}}, {"out/ids", {1, 4, 4}}};
  doc.addInputLayer("image");
  doc.addNPULayer("npu", {"image"}, {"blk/feat"});
  doc.addCPULayer("out/ids", "ArgMax", {"blk/feat"}, {1, 4, 4}, {{"axis", -1}, {"keepdims", false}});
  spec.metadata = {writer::metadatumOf(doc)};
  std::unique_ptr<Model> model = launched(spec);
  ASSERT_NE(model, nullptr);
  std::vector<float> image = integerInput();

  const std::filesystem::path work = std::filesystem::temp_directory_path() / "dump";
  std::filesystem::create_directories(work);
  const std::filesystem::path home = std::filesystem::current_path();
  ASSERT_EQ(::chdir(work.c_str()), 0);
  struct Row {
    const char* name;
    std::optional<std::string> value;
    bool directory;
    bool written;
  };
  // Files appear only with the value "1" and an existing "layer" directory. "0" and unset dump
  // nothing, and "1" without the directory still returns OK.
  for (const Row& row : {Row{"set", "1", true, true}, Row{"0", "0", true, false}, Row{"unset", std::nullopt, true, false},
                         Row{"set, no directory", "1", false, false}}) {
    SCOPED_TRACE(row.name);
    // Cleared for each row so files from an earlier row cannot satisfy this one.
    std::filesystem::remove_all(work / "layer");
    if (row.directory) std::filesystem::create_directory(work / "layer");
    nq_test::ScopedEnv env("NQRUNTIME_DEV_DUMP_LAYER_BIN", row.value);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(std::filesystem::exists(work / "layer" / "blk_feat.bin"), row.written);
    EXPECT_EQ(std::filesystem::exists(work / "layer" / "out_ids.bin"), row.written);
    // The saving line depends only on the value "1", not on whether the directory exists.
    EXPECT_EQ(log.contains("saving blk_feat..."), row.value == "1");
    if (row.written) {
      std::vector<float> feat(48), ids(16);
      std::ifstream(work / "layer" / "blk_feat.bin", std::ios::binary)
          .read(reinterpret_cast<char*>(feat.data()), 48 * sizeof(float));
      std::ifstream(work / "layer" / "out_ids.bin", std::ios::binary)
          .read(reinterpret_cast<char*>(ids.data()), 16 * sizeof(float));
      // The echo bundle's output equals the image.
      EXPECT_EQ(feat, image);
      // The ArgMax result is int64 but is written as 16 float32 values.
      EXPECT_EQ(std::filesystem::file_size(work / "layer" / "out_ids.bin"), 16 * sizeof(float));
      ASSERT_EQ(outputs.size(), 1u);
      expectNear(ids.data(), std::vector<float>(outputs[0].data(), outputs[0].data() + 16), 0.0f);
    }
  }
  ASSERT_EQ(::chdir(home.c_str()), 0);
  std::filesystem::remove_all(work);
}

// Views from host layers feed the NPU layer: a Split piece at an offset
// (along the width, so not packed either) broadcast by Expand with stride 0.
TEST_F(OffloadTest, ViewsFromHostLayersFeedTheNPULayer) {
  writer::ModelSpec spec = writer::echoModel(0x70000);
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"feat"};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"piece", {1, 4, 1, 3}}, {"wide", {1, 4, 4, 3}}, {"feat", {1, 4, 4, 3}}};
  doc.addInputLayer("image");
  // Split sizes {3, 1} along width with index 1 pick column 3. Its 12 floats lie 12 apart in rows
  // of the image, a view at an offset and not packed.
  doc.addCPULayer("piece", "Split", {"image"}, {1, 4, 1, 3}, {{"split", {3, 1}}, {"axis", 2}, {"split_index", 1}});
  // Expand broadcasts the single column across all 4 of the width.
  doc.addCPULayer("wide", "Expand", {"piece"}, {1, 4, 4, 3}, {{"constant", {1, 4, 4, 3}}}, {"piece"});
  doc.addNPULayer("npu", {"wide"}, {"feat"});
  spec.metadata = {writer::metadatumOf(doc)};
  std::unique_ptr<Model> model = launched(spec);
  ASSERT_NE(model, nullptr);
  std::vector<float> image = integerInput(5);
  const std::vector<float> before = image;
  // numpy: np.broadcast_to(image[:, :, 3:4], (1, 4, 4, 3))
  std::vector<float> want;
  for (int h = 0; h < 4; ++h) {
    for (int w = 0; w < 4; ++w) {
      // Picks row h, column 3 and channel c of the HWC image for every one of the 4 output
      // columns.
      for (int c = 0; c < 3; ++c) want.push_back(image[static_cast<size_t>((h * 4 + 3) * 3 + c)]);
    }
  }
  // A second round shows the views from the first round left neither the output nor the input
  // changed.
  for (int round = 0; round < 2; ++round) {
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].shape(), (std::vector<int64_t>{1, 4, 4, 3}));
    expectNear(outputs[0].data(), want, 0.0f);
  }
  EXPECT_EQ(image, before);
}

// An index the layer's constant holds beyond its extent fails every request,
// with one line; a ScatterND that would reduce is refused at creation.
TEST_F(OffloadTest, IndexRefusalsEndToEnd) {
  std::unique_ptr<Model> model = launched(writer::cpuIndexRefusalModel(0x70000));
  ASSERT_NE(model, nullptr);
  std::vector<float> image = integerInput();
  // Both rounds fail the same way, so the out-of-range index is checked on every request.
  for (int round = 0; round < 2; ++round) {
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = model->infer({NDArray<float>(image.data(), {1, 4, 4, 3})}, status);
    EXPECT_EQ(status, StatusCode::Model_PredictError);
    // A failed request returns no outputs in this form.
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Layer picked of type GatherConstant: index 7 is out of range for extent 4."});
  }

  writer::ModelSpec spec = writer::echoModel(0x70000);
  writer::ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"sum"};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"feat", {1, 4, 4, 3}}, {"sum", {1, 4, 4, 3}}};
  doc.addInputLayer("image");
  doc.addNPULayer("npu", {"image"}, {"feat"});
  doc.addCPULayer("sum", "ScatterND", {"feat"}, {1, 4, 4, 3},
                  {{"constant", {1}}, {"constant2", {0, 0, 0, 0}}, {"constant2_shape", {1, 4}},
                   {"is_const_second", true}, {"is_const_third", true}, {"reduction", "add"}});
  spec.metadata = {writer::metadatumOf(doc)};
  nq_test::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(Model::create(write(spec, "scatter_add.zft"), status), nullptr);
  EXPECT_EQ(status, StatusCode::NotImplemented);
  EXPECT_TRUE(log.contains("Unsupported ScatterND reduction: add"));
}

}  // namespace
}  // namespace facade_test
