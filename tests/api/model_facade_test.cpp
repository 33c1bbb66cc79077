// The exported Model as an application sees it: creation, launch and
// dispose, the queries of variant 0, the entry points' defaults and derived
// shapes, buffers, and what a Model that was moved from does.
#include <fstream>
#include <functional>
#include <sstream>

#include "../inference/request/frontends_fixture.h"
#include "accelerator/acc_impl.h"
#include "api/model_access.h"
#include "facade_fixture.h"
#include "nq_test/log_capture.h"

namespace facade_test {
namespace {

// Number of models the accelerator currently has placed, read through the implementation behind
// the exported Accelerator.
size_t placedModels(Accelerator& accelerator) { return AcceleratorAccess::impl(accelerator)->placedModelCount(); }

// How many spans of `name` a trace file holds.
size_t spansIn(const std::string& path, const std::string& name) {
  // Reads the whole trace file into memory before searching it.
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  // Matches the opening of a begin record ("ph":"B") with exactly this name and an empty category.
  // End records never match, so each span counts once.
  const std::string begin = R"({"name":")" + name + R"(","cat":"","ph":"B")";
  size_t count = 0;
  // Each search restarts one character past the last match, so every occurrence is counted.
  for (size_t at = text.str().find(begin); at != std::string::npos; at = text.str().find(begin, at + 1)) ++count;
  return count;
}

// Loads a missing path, then the same written file twice, once with and once without an explicit
// configuration.
TEST_F(FacadeTest, CreationReportsEveryOutcomeThroughTheStatus) {
  StatusCode status = StatusCode::InternalError;
  // A path that does not exist yields null and the file-load status.
  EXPECT_EQ(Model::create((dir_ / "missing.zft").string(), status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_FailedToLoadZFT);

  const std::string path = write(writer::variantsModel(0x70000));
  std::unique_ptr<Model> plain = Model::create(path, status);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(status, StatusCode::OK);
  // Reset so the second create must set OK itself rather than inherit it from the first.
  status = StatusCode::InternalError;
  std::unique_ptr<Model> configured = Model::create(path, ModelConfig(), status);
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(status, StatusCode::OK);

  // The default configuration is the one taken without a configuration.
  EXPECT_EQ(plain->getCoreMode(), configured->getCoreMode());
  // The core lists are compared only by length.
  EXPECT_EQ(plain->getTargetCores().size(), configured->getTargetCores().size());
  EXPECT_EQ(plain->getNumModelVariants(), configured->getNumModelVariants());
  EXPECT_EQ(plain->getModelPath(), path);
  // Numbered in the order of creation.
  EXPECT_EQ(configured->getIdentifier(), plain->getIdentifier() + 1);
  // The device list has exactly one entry.
  EXPECT_EQ(plain->getDeviceNames(), std::vector<std::string>{"orvix-rb"});
  // Every core the model lists as a target must also answer true to isTarget.
  for (const CoreId& core : plain->getTargetCores()) EXPECT_TRUE(plain->isTarget(core));
  // The Error core id is not a target.
  EXPECT_FALSE(plain->isTarget(CoreId{Cluster::Error, Core::Error}));
  // This model describes no caches, so the list is empty.
  EXPECT_TRUE(plain->getCacheInfos().empty());
}

// Queries without a handle concern variant 0; a handle asks the same of another.
TEST_F(FacadeTest, QueriesAnswerForVariantZeroAndHandlesForTheirOwn) {
  // Created only, not launched: every query below is answered without an accelerator.
  std::unique_ptr<Model> model = created(writer::variantsModel(0x70000));
  ASSERT_NE(model, nullptr);
  // The variants model holds three variants with different scales, so each handle can be told
  // apart.
  ASSERT_EQ(model->getNumModelVariants(), 3);
  // The input shape has no batch extent.
  EXPECT_EQ(model->getModelInputShape(), (std::vector<std::vector<int64_t>>{{4, 4, 3}}));
  EXPECT_EQ(model->getModelInputDataType(), DataType::Float32);
  ASSERT_EQ(model->getInputBufferInfo().size(), 1u);
  EXPECT_EQ(model->getInputBufferInfo()[0].original_width, 4u);
  // Variant idx has input scale 2^idx and output scale twice that: inputs 1, 2, 4 and outputs 2,
  // 4, 8.
  const float inputScales[] = {1.0f, 2.0f, 4.0f};
  const float outputScales[] = {2.0f, 4.0f, 8.0f};
  ASSERT_EQ(model->getInputScale().size(), 1u);
  EXPECT_EQ(model->getInputScale()[0].scale, inputScales[0]);
  EXPECT_EQ(model->getOutputScale()[0].scale, outputScales[0]);
  // Each handle answers for its own variant and carries its index.
  for (int idx = 0; idx < 3; ++idx) {
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelVariantHandle> handle = model->getModelVariantHandle(idx, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->getVariantIdx(), idx);
    EXPECT_EQ(handle->getInputScale()[0].scale, inputScales[idx]);
    EXPECT_EQ(handle->getOutputScale()[0].scale, outputScales[idx]);
  }
  // Taking handles does not move the model's own queries off variant 0.
  EXPECT_EQ(model->getInputBufferInfo()[0].original_width, 4u);

  // One below and one above the valid range 0 to 2.
  for (const int idx : {-1, 3}) {
    nq_test::LogCapture log;
    // Preset to OK so the refusal must write its own status.
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(model->getModelVariantHandle(idx, status), nullptr);
    EXPECT_EQ(status, StatusCode::Model_InvalidVariantIdx);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"The specified model variant index (" + std::to_string(idx) +
                                       ") is out of range. Please use a value between 0 and 2 (inclusive)."});
  }
}

TEST_F(FacadeTest, LaunchDisposeAndMovesKeepTheAcceleratorInStep) {
  // Created but not launched, so the first dispose has nothing to undo.
  std::unique_ptr<Model> model = created(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  // Disposing a model that was never launched is accepted.
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  ASSERT_EQ(model->launch(*accelerator_), StatusCode::OK);
  // A second launch on the same accelerator is refused while the first stands.
  EXPECT_EQ(model->launch(*accelerator_), StatusCode::Model_AlreadyLaunched);
  std::vector<float> values = ramp(48);
  const std::vector<float*> pointers{values.data()};
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(model->infer(pointers, status)[0][0], echoed(values[0]));
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  // Disposing takes the model off the accelerator.
  EXPECT_EQ(placedModels(*accelerator_), 0u);
  // After dispose the entry points refuse with Model_NotLaunched and an empty result, as before
  // any launch.
  EXPECT_TRUE(model->infer(pointers, status).empty());
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
  // A disposed model can be launched again and runs as before.
  ASSERT_EQ(model->launch(*accelerator_), StatusCode::OK);
  EXPECT_EQ(model->infer(pointers, status)[0][47], echoed(values[47]));

  // Move-assigning onto a launched model disposes and destroys what it held.
  std::unique_ptr<Model> other = launched(apart(writer::echoModel(0x70000), 1), "other.zft");
  ASSERT_NE(other, nullptr);
  // Two models are now placed, one for each Model.
  EXPECT_EQ(placedModels(*accelerator_), 2u);
  // Kept because other holds nothing after the move below.
  const unsigned int otherId = other->getIdentifier();
  *model = std::move(*other);
  // The model held before the move assignment was taken off the accelerator; only the moved-in one
  // stays placed.
  EXPECT_EQ(placedModels(*accelerator_), 1u);
  // The target takes the source's identifier along with its model.
  EXPECT_EQ(model->getIdentifier(), otherId);
  EXPECT_EQ(model->infer(pointers, status)[0][1], echoed(values[1]));
  // Move construction carries the same model and identifier and places nothing new.
  Model moved(std::move(*model));
  EXPECT_EQ(moved.getIdentifier(), otherId);
  EXPECT_EQ(placedModels(*accelerator_), 1u);
}

// Every kind of member on a Model that holds nothing: its status or an empty
// answer, and exactly one error line naming the member.
TEST_F(FacadeTest, AMovedFromModelRefusesEveryMemberWithOneLine) {
  std::unique_ptr<Model> source = launched(writer::echoModel(0x70000));
  ASSERT_NE(source, nullptr);
  // Moving out leaves source holding no model; the rows below call through that reference.
  Model target(std::move(*source));
  Model& empty = *source;
  std::vector<float> values = ramp(48);
  const std::vector<float*> pointers{values.data()};
  const std::vector<NDArray<float>> arrays{NDArray<float>(values.data(), {1, 4, 4, 3})};
  // Empty containers serve as arguments; each call refuses before using them.
  std::vector<Buffer> buffers;
  std::vector<std::vector<Buffer>> nested;
  std::vector<std::vector<float>> vectors;
  std::vector<NDArray<float>> outputs;
  // One member under test and a check that it refused in its own way.
  struct Row {
    const char* member;
    std::function<bool()> refused;
  };
  // Each member refuses in the form its return type allows: a status of Model_NotAlive, an Error
  // enum, zero, false, nullptr, or an empty container.
  const Row rows[] = {
      {"launch", [&] { return empty.launch(*accelerator_) == StatusCode::Model_NotAlive; }},
      {"dispose", [&] { return empty.dispose() == StatusCode::Model_NotAlive; }},
      {"getCoreMode", [&] { return empty.getCoreMode() == CoreMode::Error; }},
      {"getDeviceNames", [&] { return empty.getDeviceNames().empty(); }},
      {"getIdentifier", [&] { return empty.getIdentifier() == 0; }},
      {"getModelPath", [&] { return empty.getModelPath().empty(); }},
      {"getNumModelVariants", [&] { return empty.getNumModelVariants() == 0; }},
      {"getModelInputShape", [&] { return empty.getModelInputShape().empty(); }},
      {"getModelOutputShape", [&] { return empty.getModelOutputShape().empty(); }},
      {"getInputBufferInfo", [&] { return empty.getInputBufferInfo().empty(); }},
      {"getOutputBufferInfo", [&] { return empty.getOutputBufferInfo().empty(); }},
      {"getModelInputDataType", [&] { return empty.getModelInputDataType() == DataType::Error; }},
      {"getModelOutputDataType", [&] { return empty.getModelOutputDataType() == DataType::Error; }},
      {"getInputScale", [&] { return empty.getInputScale().empty(); }},
      {"getOutputScale", [&] { return empty.getOutputScale().empty(); }},
      {"getTargetCores", [&] { return empty.getTargetCores().empty(); }},
      {"isTarget", [&] { return !empty.isTarget(CoreId{Cluster::Cluster0, Core::Core0}); }},
      {"getCacheInfos", [&] { return empty.getCacheInfos().empty(); }},
      {"getModelVariantHandle",
       [&] {
         StatusCode status = StatusCode::OK;
         return empty.getModelVariantHandle(0, status) == nullptr && status == StatusCode::Model_NotAlive;
       }},
      {"acquireInputBuffer", [&] { return empty.acquireInputBuffer({}).empty(); }},
      {"acquireOutputBuffers", [&] { return empty.acquireOutputBuffers(2, {}).empty(); }},
      {"releaseBuffer", [&] { return empty.releaseBuffer(buffers) == StatusCode::Model_NotAlive; }},
      {"releaseBuffers", [&] { return empty.releaseBuffers(nested) == StatusCode::Model_NotAlive; }},
      {"repositionInputs",
       [&] { return empty.repositionInputs(pointers, buffers, {}) == StatusCode::Model_NotAlive; }},
      {"repositionOutputs", [&] { return empty.repositionOutputs(nested, vectors, {}) == StatusCode::Model_NotAlive; }},
      {"infer",
       [&] {
         StatusCode status = StatusCode::OK;
         return empty.infer(arrays, status).empty() && status == StatusCode::Model_NotAlive;
       }},
      {"inferCHW", [&] { return empty.inferCHW(pointers, vectors, {{1, 3, 4, 4}}) == StatusCode::Model_NotAlive; }},
      {"inferToFloat",
       [&] {
         StatusCode status = StatusCode::OK;
         return empty.inferToFloat(std::vector<int8_t*>{}, status).empty() && status == StatusCode::Model_NotAlive;
       }},
      {"inferBuffer", [&] { return empty.inferBuffer(buffers, buffers, {}, 0) == StatusCode::Model_NotAlive; }},
      {"inferBufferToFloat",
       [&] { return empty.inferBufferToFloat(nested, outputs, {}, 0) == StatusCode::Model_NotAlive; }},
      {"inferSpeedrun", [&] { return empty.inferSpeedrun(0) == StatusCode::Model_NotAlive; }},
  };
  // A fresh capture per row, so the exactly-one-line check sees only that member's line.
  for (const Row& row : rows) {
    nq_test::LogCapture log;
    EXPECT_TRUE(row.refused()) << row.member;
    // The expected line is built from the row's name, so each name must match the member the
    // refusal logs.
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Model::" + std::string(row.member) +
                                       " called on a Model that was moved from; it holds no model."})
        << row.member;
  }
  // The model went on with its new owner.
  StatusCode status = StatusCode::InternalError;
  // The moved model still works under its new owner after all the refused calls.
  EXPECT_EQ(target.infer(pointers, status)[0][2], echoed(values[2]));
  EXPECT_EQ(status, StatusCode::OK);
}

TEST_F(FacadeTest, EntryPointsBeforeLaunchAreRefusedWithEmptyResults) {
  // Created, never launched.
  std::unique_ptr<Model> model = created(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  std::vector<float> values = ramp(48);
  std::vector<int8_t> bytes(48);
  nq_test::LogCapture log;
  // Preset to OK so each refusal must write its own status.
  StatusCode status = StatusCode::OK;
  EXPECT_TRUE(model->infer(std::vector<float*>{values.data()}, status).empty());
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
  status = StatusCode::OK;
  // An int8 channel-first request with a float result is refused the same way.
  EXPECT_TRUE(model->inferCHWToFloat(std::vector<int8_t*>{bytes.data()}, {{1, 3, 4, 4}}, 0, status).empty());
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
  std::vector<NDArray<int8_t>> outputs;
  EXPECT_EQ(model->infer(std::vector<NDArray<int8_t>>{NDArray<int8_t>(bytes.data(), {1, 4, 4, 3})}, outputs),
            StatusCode::Model_NotLaunched);
  // The filling form leaves its output list empty on refusal.
  EXPECT_TRUE(outputs.empty());
  EXPECT_TRUE(model->acquireInputBuffer({}).empty());
  std::vector<Buffer> none;
  // Even an empty buffer list is refused before launch.
  EXPECT_EQ(model->releaseBuffer(none), StatusCode::Model_NotLaunched);
}

// Raw pointers without shapes take variant 0's shape with a leading batch, in
// the request's layout: a batch of 4 is four runs of the NPU.
TEST_F(FacadeTest, ShapesTakenFromTheModelFollowLayoutAndBatch) {
  std::unique_ptr<Model> model = launched(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  // 192 values: the single-image calls read only the first 48, and the batch of 4 reads all of
  // them.
  std::vector<float> values = ramp(4 * 48);
  const std::vector<float*> pointers{values.data()};
  StatusCode status = StatusCode::InternalError;
  const std::vector<std::vector<float>> hwc = model->infer(pointers, status);
  ASSERT_EQ(status, StatusCode::OK);
  std::vector<std::vector<float>> chw;
  ASSERT_EQ(model->inferCHW(pointers, chw), StatusCode::OK);
  const std::string trace = (dir_ / "trace.json").string();
  // Tracing is on only around the batched call, so the spans counted are its own.
  ASSERT_TRUE(startTracingEvents(trace.c_str()));
  // With no shapes, a batch of 4 makes the request's shape variant 0's 4 × 4 × 3 with a leading 4.
  const std::vector<std::vector<float>> batch = model->infer(pointers, 4, status);
  stopTracingEvents();
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(hwc[0].size(), 48u);
  ASSERT_EQ(chw[0].size(), 48u);
  ASSERT_EQ(batch[0].size(), 4u * 48u);
  // Four begin records of the NPU span: one run per image in the batch.
  EXPECT_EQ(spansIn(trace, "run npu"), 4u);
  for (size_t i = 0; i < batch[0].size(); ++i) ASSERT_EQ(batch[0][i], echoed(values[i])) << i;
  // The first image of the batch matches the single-image call.
  EXPECT_EQ(hwc[0], std::vector<float>(batch[0].begin(), batch[0].begin() + 48));
  // The echo works position by position, so the channel-first run on the same 48 values gives the
  // same vector.
  EXPECT_EQ(chw[0], hwc[0]);

  // Explicit shapes with the same extents give the same values.
  EXPECT_EQ(model->infer(pointers, {{1, 4, 4, 3}}, status), hwc);
  EXPECT_EQ(model->inferCHW(pointers, {{1, 3, 4, 4}}, status), chw);
}

// int8 requests have no use for batch parameters: with a list they are the
// same requests as without.
TEST_F(FacadeTest, Int8RequestsIgnoreBatchParameters) {
  std::unique_ptr<Model> model = launched(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  std::vector<int8_t> bytes(48);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<int8_t>(i * 5 - 100);
  const std::vector<NDArray<int8_t>> arrays{NDArray<int8_t>(bytes.data(), {1, 4, 4, 3})};
  // Two batch parameter entries, a list the int8 path must ignore.
  const std::vector<BatchParam> params{{16, 8, 1}, {16, 8, 1}};
  StatusCode status = StatusCode::InternalError;
  // The int8 array form with the batch parameters.
  const std::vector<NDArray<int8_t>> with = model->infer(arrays, params, status);
  ASSERT_EQ(status, StatusCode::OK);
  std::vector<std::vector<int8_t>> vectors;
  // The raw-pointer form with an explicit shape and the same parameters.
  ASSERT_EQ(model->infer(std::vector<int8_t*>{bytes.data()}, vectors, {{1, 4, 4, 3}}, params), StatusCode::OK);
  // Both come back byte for byte, as without parameters.
  EXPECT_EQ(std::vector<int8_t>(with[0].data(), with[0].data() + 48), bytes);
  EXPECT_EQ(vectors[0], bytes);
}

// Buffers: acquired zero-filled, filled by repositioning, run with one buffer
// per input as with the nested lists, given back.
TEST_F(FacadeTest, BufferRequestsMatchTheirNestedForms) {
  std::unique_ptr<Model> model = launched(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  std::vector<float> values = ramp(48, 0.25f);
  const std::vector<float*> pointers{values.data()};
  // With an empty parameter list: one buffer for the echo model's single input.
  std::vector<Buffer> inputs = model->acquireInputBuffer({});
  std::vector<Buffer> outputs = model->acquireOutputBuffer({});
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_EQ(outputs.size(), 1u);
  // A new input buffer is zero-filled.
  EXPECT_TRUE(std::all_of(inputs[0].data, inputs[0].data + inputs[0].size, [](uint8_t b) { return b == 0; }));
  // The nested forms give one list of buffers per requested count; here that is one list holding
  // one buffer.
  std::vector<std::vector<Buffer>> nestedInputs = model->acquireInputBuffers(1, {});
  std::vector<std::vector<Buffer>> nestedOutputs = model->acquireOutputBuffers(1, {});
  ASSERT_EQ(nestedInputs.size(), 1u);
  ASSERT_EQ(nestedInputs[0].size(), 1u);

  ASSERT_EQ(model->repositionInputs(pointers, inputs, {}), StatusCode::OK);
  ASSERT_EQ(model->repositionInputs(pointers, nestedInputs, {}), StatusCode::OK);
  // Repositioning the same values into either form writes the same bytes.
  EXPECT_EQ(std::memcmp(inputs[0].data, nestedInputs[0][0].data, inputs[0].size), 0);

  // The runs write the output buffers; flat and nested runs must agree byte for byte.
  ASSERT_EQ(model->inferBuffer(inputs, outputs, {}, 0), StatusCode::OK);
  ASSERT_EQ(model->inferBuffer(nestedInputs, nestedOutputs, {}, 0), StatusCode::OK);
  EXPECT_EQ(std::memcmp(outputs[0].data, nestedOutputs[0][0].data, outputs[0].size), 0);
  std::vector<std::vector<float>> flat;
  std::vector<std::vector<float>> fromNested;
  // Repositioning outputs turns the buffers back into float vectors.
  ASSERT_EQ(model->repositionOutputs(outputs, flat, {}), StatusCode::OK);
  ASSERT_EQ(model->repositionOutputs(nestedOutputs, fromNested, {}), StatusCode::OK);
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat, fromNested);
  // The buffer path gives the same echoed values as the array and pointer forms.
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(flat[0][i], echoed(values[i])) << i;

  std::vector<NDArray<float>> floats;
  // The float form of the buffer run returns arrays whose values equal the repositioned floats.
  ASSERT_EQ(model->inferBufferToFloat(inputs, floats, {}, 0), StatusCode::OK);
  ASSERT_EQ(floats.size(), 1u);
  EXPECT_EQ(std::vector<float>(floats[0].data(), floats[0].data() + floats[0].size()), flat[0]);

  // No inputs: the model runs on what its memory holds, the last upload.
  std::memset(outputs[0].data, 0x55, outputs[0].size);
  ASSERT_EQ(model->inferBuffer(std::vector<Buffer>{}, outputs, {}, 0), StatusCode::OK);
  // Matches the earlier output, so the model ran on the inputs already uploaded.
  EXPECT_EQ(std::memcmp(outputs[0].data, nestedOutputs[0][0].data, outputs[0].size), 0);
  // A speed run of variant 0 on this model succeeds.
  EXPECT_EQ(model->inferSpeedrun(0), StatusCode::OK);

  // Releasing clears the caller's list.
  EXPECT_EQ(model->releaseBuffer(inputs), StatusCode::OK);
  EXPECT_TRUE(inputs.empty());
  // Releasing an already empty list is accepted.
  EXPECT_EQ(model->releaseBuffer(inputs), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffer(outputs), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffers(nestedInputs), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffers(nestedOutputs), StatusCode::OK);
  // The nested releases empty the outer lists as well.
  EXPECT_TRUE(nestedInputs.empty());
  EXPECT_TRUE(nestedOutputs.empty());
}

TEST_F(FacadeTest, SpeedRunsRefuseOffloadVariantsAndUnknownIndexes) {
  // A model with CPU-offload, launched under its own file name.
  std::unique_ptr<Model> offload = launched(model_test::offloadModel(), "offload.zft");
  ASSERT_NE(offload, nullptr);
  {
    nq_test::LogCapture log;
    // Variant 0 exists but uses CPU-offload, so the speed run is refused with the dtype status.
    EXPECT_EQ(offload->inferSpeedrun(0), StatusCode::Model_DtypeMismatched);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"inferSpeedrun is not supported for a model with CPU-offload."});
  }
  nq_test::LogCapture log;
  // The model has only one variant, so index 1 is out of range and the message gives 0 to 0.
  EXPECT_EQ(offload->inferSpeedrun(1), StatusCode::Model_InvalidVariantIdx);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"The specified model variant index (1) is out of range. Please use a value "
                                     "between 0 and 0 (inclusive)."});
}

}  // namespace
}  // namespace facade_test
