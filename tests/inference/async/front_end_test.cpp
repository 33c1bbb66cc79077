// The asynchronous entry points of Model on an emulated card: refusals with
// their lines and infer ids, the checks a synchronous request gets, views
// that lead with the batch of one, every entry point against infer, the
// queue capacity, and a relaunch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "../../api/facade_fixture.h"
#include "api/model_access.h"
#include "inference/async/pipeline.h"
#include "nq_test/log_capture.h"

namespace facade_test {
namespace {

using ::testing::ElementsAre;

class AsyncFrontEndTest : public FacadeTest {
 protected:
  // Builds a Model from the spec written under the given file name, sets the async pipeline flag
  // as asked, and launches it on the fixture's accelerator. A failed create or launch only fails
  // the expectation, so the caller still gets the model, which may be null; launch is skipped when
  // it is null.
  std::unique_ptr<Model> asyncModel(const writer::ModelSpec& spec, bool pipeline = true,
                                    const std::string& name = "async.zft", ModelConfig config = ModelConfig()) {
    config.setAsyncPipelineEnabled(pipeline);
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> model = Model::create(write(spec, name), config, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (model != nullptr) {
      EXPECT_EQ(model->launch(*accelerator_), StatusCode::OK);
    }
    return model;
  }
  // Reads the model's next infer id straight from its implementation. Tests compare it before and
  // after a request to learn whether that request took an id.
  static uint64_t nextId(Model& model) { return ModelAccess::impl(model)->mNextInferId.load(); }
};

// Makes count values from v = (i * 7 + offset) % 200 - 100, which stays in [-100, 99]. uint8 adds
// 128, giving [28, 227]; int8 keeps v; float adds 0.25. For example, i = 1 and offset 0 give v =
// -93, which becomes 35, -93 or -92.75. The 0.25 keeps floats off the .5 ties that rounding would
// have to settle.
template <typename T>
std::vector<T> valuesOf(size_t count, int offset = 0) {
  std::vector<T> values(count);
  for (size_t i = 0; i < count; ++i) {
    const int v = static_cast<int>(i * 7 + static_cast<size_t>(offset)) % 200 - 100;
    if constexpr (std::is_same_v<T, uint8_t>) {
      values[i] = static_cast<uint8_t>(v + 128);
    } else if constexpr (std::is_same_v<T, int8_t>) {
      values[i] = static_cast<int8_t>(v);
    } else {
      values[i] = static_cast<float>(v) + 0.25f;
    }
  }
  return values;
}

// A refused request: an invalid future, the status, the exact error lines
// and whether it used an infer id.
struct Refusal {
  // Used in SCOPED_TRACE, and also to pick which model's id counter the refusal is checked
  // against.
  const char* name;
  // Each lambda calls its own model. Only "batch of two" uses the Model& it is passed.
  std::function<Future<float>(Model&, StatusCode&)> submit;
  StatusCode status;
  std::vector<std::string> errors;
  // True when the refusal comes after the point where an infer id is taken, so the owner's counter
  // must move by one.
  bool usesId;
};

TEST_F(AsyncFrontEndTest, RefusalsGiveAnInvalidFutureTheirLinesAndUseAnIdOnlyAfterThePipelineCheck) {
  // Each model gets its own file, so the three variants do not share one model file with the main
  // model.
  std::unique_ptr<Model> model = asyncModel(writer::echoModel(0x70000));
  std::unique_ptr<Model> plain = asyncModel(apart(writer::echoModel(0x70000), 1), false, "plain.zft");
  std::unique_ptr<Model> idle = asyncModel(apart(writer::echoModel(0x70000), 2), true, "idle.zft");
  // Disposed at once, so requests to idle meet a model that is not launched.
  ASSERT_EQ(idle->dispose(), StatusCode::OK);
  std::unique_ptr<Model> offload = asyncModel(apart(writer::echoModel(0x70000), 3), true, "offload.zft");
  // Creation refuses the pipeline for CPU-offload variants: one is made by hand.
  ModelAccess::impl(*offload)->mModelDescs[0].mNPUOnly = false;
  // 96 floats fill the largest shape used below: 2 x 4 x 4 x 3 = 96.
  std::vector<float> values = valuesOf<float>(96);
  // Wraps the same values in an NDArray of the given shape. The elements are read from values,
  // which must outlive every use.
  const auto arrays = [&](std::vector<int64_t> shape) {
    return std::vector<NDArray<float>>{NDArray<float>(values.data(), shape)};
  };
  const Refusal refusals[] = {
      {"not launched", [&](Model&, StatusCode& sc) { return idle->inferAsync(arrays({4, 4, 3}), sc); },
       StatusCode::Model_NotLaunched, {}, false},
      {"pipeline not enabled", [&](Model&, StatusCode& sc) { return plain->inferAsync(arrays({4, 4, 3}), sc); },
       StatusCode::Model_AsyncPipelineNotAlive,
       {"Async pipeline is not enabled. To use `Model::inferAsync` family, including `Model::inferAsyncCHW`, "
        "`Model::inferAsyncToFloat` and `Model::inferAsyncCHWToFloat`, please ensure that the async pipeline is set "
        "to be enabled in the `ModelConfig` object. For example, create a `ModelConfig` instance named `config`, call "
        "`config.setAsyncPipelineEnabled(true)`, and create the model using `Model::create(zft_path, config, sc)`."},
       false},
      {"batch of two", [&](Model& m, StatusCode& sc) { return m.inferAsync(arrays({2, 4, 4, 3}), sc); },
       StatusCode::NotImplemented, {"Batched inference is not supported for inferAsync"}, true},
      {"CPU-offload variant", [&](Model&, StatusCode& sc) { return offload->inferAsync(arrays({4, 4, 3}), sc); },
       StatusCode::NotImplemented, {"Currently asynchronous inference is not supported for a model with CPU-offload."},
       true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Picks the model whose id counter this refusal could move. It must agree with the model the
    // submit lambda really calls.
    Model& owner = std::string(r.name) == "not launched"           ? *idle
                   : std::string(r.name) == "pipeline not enabled" ? *plain
                   : std::string(r.name) == "CPU-offload variant"  ? *offload
                                                                   : *model;
    const uint64_t before = nextId(owner);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::OK;
    Future<float> future = r.submit(*model, status);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(log.messages(spdlog::level::err), r.errors);
    // Refusals found before the pipeline check (not launched, pipeline off) leave the counter
    // alone. Refusals found after it (batch, CPU offload) have already used one id.
    EXPECT_EQ(nextId(owner), before + (r.usesId ? 1 : 0));
    // A refused request hands back an invalid future. It never reports ready, and get gives
    // Future_NotValid instead of a result.
    EXPECT_FALSE(future.waitFor(0));
    future.get(status);
    EXPECT_EQ(status, StatusCode::Future_NotValid);
  }
  // An empty list matches no variant.
  StatusCode status = StatusCode::OK;
  // No input array at all cannot match any variant's input count or shape, so it gets a shape
  // refusal.
  Future<float> none = model->inferAsync(std::vector<NDArray<float>>{}, status);
  EXPECT_EQ(status, StatusCode::Model_ShapeMismatched);
}

// What a synchronous request refuses, an asynchronous one refuses before it
// is queued, with the same lines: element types an input does not take, int8
// results of an output that is not int8; and requests the bundle would scale.
TEST_F(AsyncFrontEndTest, RequestsAreCheckedAsSynchronousOnesAre) {
  writer::ModelSpec uint8Output = writer::echoModel(0x70000);
  // Changes only the npu data type of the first output. u8out is the model the "Uint8 output" row
  // asks for int8 results from.
  uint8Output.bundles[0].outputs[0].npu_data_type = 3;
  std::unique_ptr<Model> echo = asyncModel(writer::echoModel(0x70000), true, "echo.zft");
  std::unique_ptr<Model> echoU8 = asyncModel(apart(writer::echoUint8Model(0x70000), 1), true, "echo_u8.zft");
  std::unique_ptr<Model> u8out = asyncModel(apart(uint8Output, 2), true, "u8out.zft");
  std::vector<uint8_t> bytes = valuesOf<uint8_t>(48);
  std::vector<int8_t> signedBytes = valuesOf<int8_t>(48);
  std::vector<float> floats = valuesOf<float>(48);
  const std::vector<NDArray<uint8_t>> u8{NDArray<uint8_t>(bytes.data(), {4, 4, 3})};
  const std::vector<NDArray<int8_t>> i8{NDArray<int8_t>(signedBytes.data(), {4, 4, 3})};
  const std::vector<NDArray<float>> f32{NDArray<float>(floats.data(), {4, 4, 3})};
  struct Row {
    const char* name;
    std::function<StatusCode(std::vector<std::string>&)> sync;
    std::function<StatusCode(std::vector<std::string>&)> async;
  };
  // Wraps an async call so that it runs under its own log capture. It stores the error lines,
  // checks that the returned future is not ready (refused ones are invalid), and returns the
  // status.
  const auto capture = [](auto call) {
    return [call](std::vector<std::string>& errors) {
      nq_test::LogCapture log;
      StatusCode status = StatusCode::OK;
      auto future = call(status);
      errors = log.messages(spdlog::level::err);
      EXPECT_FALSE(future.waitFor(0));
      return status;
    };
  };
  // The synchronous twin of capture. It discards the outputs and keeps only the status and error
  // lines, so both sides are compared alike.
  const auto captureSync = [](auto call) {
    return [call](std::vector<std::string>& errors) {
      nq_test::LogCapture log;
      StatusCode status = StatusCode::OK;
      call(status);
      errors = log.messages(spdlog::level::err);
      return status;
    };
  };
  const Row rows[] = {
      {"float into an input taking uint8 only", captureSync([&](StatusCode& sc) { echoU8->infer(f32, sc); }),
       capture([&](StatusCode& sc) { return echoU8->inferAsync(f32, sc); })},
      {"int8 results of a Uint8 output", captureSync([&](StatusCode& sc) { u8out->infer(i8, sc); }),
       capture([&](StatusCode& sc) { return u8out->inferAsync(i8, sc); })},
      {"uint8 into the echo model", captureSync([&](StatusCode& sc) { echo->infer(u8, sc); }),
       capture([&](StatusCode& sc) { return echo->inferAsync(u8, sc); })},
  };
  // Each row runs infer and then inferAsync. Both must refuse with Model_DtypeMismatched and log
  // exactly the same single error line, which shows the async path reuses the synchronous checks
  // before it queues anything.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> syncErrors, asyncErrors;
    const StatusCode syncStatus = row.sync(syncErrors);
    const StatusCode asyncStatus = row.async(asyncErrors);
    EXPECT_EQ(syncStatus, StatusCode::Model_DtypeMismatched);
    EXPECT_EQ(asyncStatus, syncStatus);
    EXPECT_EQ(asyncErrors, syncErrors);
    EXPECT_EQ(asyncErrors.size(), 1u);
  }
}

// The variants model: an any-height variant takes its bundle's own height
// only; a variant with a three-dimensional source shape runs.
TEST_F(AsyncFrontEndTest, VariantsRunAtTheirBundlesSizesOnly) {
  std::unique_ptr<Model> model = asyncModel(writer::variantsModel(0x70000));
  struct Row {
    const char* name;
    std::vector<int64_t> shape;
    StatusCode status;
    std::vector<std::string> errors;
  };
  // Heights are compared with the bundle's own. In variant 1 the bundle height is 4, so {8, 8, 3}
  // gives a factor 8 / 4 = 2 on the first axis and (2, 1, 1) in the error. {1, 4, 8, 3} keeps
  // factor 1 and runs.
  const Row rows[] = {
      {"variant 0", {4, 4, 3}, StatusCode::OK, {}},
      {"variant 1 at its bundle's height", {1, 4, 8, 3}, StatusCode::OK, {}},
      {"variant 1 twice as high", {8, 8, 3},
       StatusCode::Model_ShapeMismatched,
       {"inferAsync needs the bundle's original sizes; input 0 gives sequence factors (2, 1, 1)."}},
      {"variant 2, three-dimensional source shape", {8, 16, 3}, StatusCode::OK, {}},
      {"variant 2 with a batch of one", {1, 8, 16, 3}, StatusCode::OK, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The element count is the product of the extents: {1, 8, 16, 3} gives 384 values.
    int64_t count = 1;
    for (const int64_t extent : row.shape) count *= extent;
    std::vector<float> values = valuesOf<float>(static_cast<size_t>(count));
    const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), row.shape)};
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    Future<float> future = model->inferAsync(inputs, status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
    // Only accepted rows go on. Their async outputs must match infer on the same inputs, shape and
    // element by element.
    if (status != StatusCode::OK) continue;
    const std::vector<NDArray<float>> outputs = future.get(status);
    ASSERT_EQ(status, StatusCode::OK);
    const std::vector<NDArray<float>> expected = model->infer(inputs, status);
    ASSERT_EQ(status, StatusCode::OK);
    ASSERT_EQ(outputs.size(), expected.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(outputs[i].shape(), expected[i].shape());
      ASSERT_EQ(outputs[i].size(), expected[i].size());
      for (int64_t k = 0; k < outputs[i].size(); ++k) ASSERT_EQ(outputs[i].data()[k], expected[i].data()[k]) << k;
    }
  }
}

// ASSERT inside a void function returns from it at the first size or element mismatch, so one bad
// element does not flood the log. The index k is streamed in to locate it.
template <typename T>
void expectSame(const std::vector<NDArray<T>>& got, const std::vector<NDArray<T>>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].shape(), expected[i].shape());
    ASSERT_EQ(got[i].size(), expected[i].size());
    for (int64_t k = 0; k < got[i].size(); ++k) ASSERT_EQ(got[i].data()[k], expected[i].data()[k]) << k;
  }
}

// Each of the eight entry points gives what its synchronous counterpart
// gives, in both layouts and with or without the batch dimension.
TEST_F(AsyncFrontEndTest, EveryEntryPointEqualsInfer) {
  std::unique_ptr<Model> echo = asyncModel(writer::echoModel(0x70000), true, "echo.zft");
  std::unique_ptr<Model> echoU8 = asyncModel(apart(writer::echoUint8Model(0x70000), 1), true, "echo_u8.zft");
  for (const bool chw : {false, true}) {
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(testing::Message() << (chw ? "CHW" : "HWC") << (batch ? " batched" : ""));
      // The CHW and HWC shapes hold the same 48 elements. batch prepends a leading 1, which both
      // entry point families must accept.
      std::vector<int64_t> shape = chw ? std::vector<int64_t>{3, 4, 4} : std::vector<int64_t>{4, 4, 3};
      if (batch) shape.insert(shape.begin(), 1);
      // Different offsets make the three arrays differ, so a mix-up between inputs of different
      // types would show up.
      std::vector<float> floats = valuesOf<float>(48, 3);
      std::vector<int8_t> signedBytes = valuesOf<int8_t>(48, 5);
      std::vector<uint8_t> bytes = valuesOf<uint8_t>(48, 9);
      const std::vector<NDArray<float>> f32{NDArray<float>(floats.data(), shape)};
      const std::vector<NDArray<int8_t>> i8{NDArray<int8_t>(signedBytes.data(), shape)};
      const std::vector<NDArray<uint8_t>> u8{NDArray<uint8_t>(bytes.data(), shape)};
      // a holds the async call's status, s the synchronous one's and g the status of get. They are
      // shared by every check call, and each call overwrites them.
      StatusCode a = StatusCode::InternalError;
      StatusCode s = StatusCode::InternalError;
      StatusCode g = StatusCode::InternalError;
      // Both arguments of check have been evaluated, so both requests have run, before the lambda
      // body reads a and s. An ASSERT here returns only from the lambda.
      const auto check = [&](auto future, auto expected) {
        ASSERT_EQ(a, StatusCode::OK);
        ASSERT_EQ(s, StatusCode::OK);
        auto outputs = future.get(g);
        ASSERT_EQ(g, StatusCode::OK);
        expectSame(outputs, expected);
      };
      if (chw) {
        check(echo->inferAsyncCHW(f32, a), echo->inferCHW(f32, s));
        check(echo->inferAsyncCHW(i8, a), echo->inferCHW(i8, s));
        check(echoU8->inferAsyncCHW(u8, a), echoU8->inferCHW(u8, s));
        check(echo->inferAsyncCHWToFloat(i8, a), echo->inferCHWToFloat(i8, s));
      } else {
        check(echo->inferAsync(f32, a), echo->infer(f32, s));
        check(echo->inferAsync(i8, a), echo->infer(i8, s));
        check(echoU8->inferAsync(u8, a), echoU8->infer(u8, s));
        check(echo->inferAsyncToFloat(i8, a), echo->inferToFloat(i8, s));
      }
    }
  }
}

// Ids: every request takes the next infer id, synchronous or not.
TEST_F(AsyncFrontEndTest, RequestsTakeConsecutiveInferIds) {
  std::unique_ptr<Model> model = asyncModel(writer::echoModel(0x70000));
  std::vector<float> values = valuesOf<float>(48);
  const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), {4, 4, 3})};
  StatusCode status = StatusCode::InternalError;
  // Two async requests and one synchronous infer in between must take three consecutive ids. This
  // shows both paths draw from the same counter.
  const uint64_t first = nextId(*model);
  Future<float> a = model->inferAsync(inputs, status);
  model->infer(inputs, status);
  Future<float> b = model->inferAsync(inputs, status);
  EXPECT_EQ(nextId(*model), first + 3);
  // Each future is drained to show both queued requests completed OK.
  a.get(status);
  EXPECT_EQ(status, StatusCode::OK);
  b.get(status);
  EXPECT_EQ(status, StatusCode::OK);
}

TEST_F(AsyncFrontEndTest, QueuesHoldAsManyJobsAsTheModelHasTargetCores) {
  std::vector<CoreId> cores;
  // Targets all four cores of cluster 0 in single-core mode.
  for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) cores.push_back({Cluster::Cluster0, core});
  ModelConfig config;
  config.setSingleCoreMode(cores);
  std::unique_ptr<Model> model = asyncModel(writer::multicoreModel(0x70000), true, "multicore.zft", config);
  ASSERT_NE(ModelAccess::impl(*model)->mAsyncPipeline, nullptr);
  // Every queue capacity the pipeline reports equals the four target cores.
  EXPECT_THAT(ModelAccess::impl(*model)->mAsyncPipeline->queueCapacities(), ElementsAre(4u, 4u));
}

// Futures of a launch answer after dispose and a relaunch; the relaunched
// model runs new requests on a pipeline of its own.
TEST_F(AsyncFrontEndTest, RelaunchGivesANewPipelineAndOldFuturesStillAnswer) {
  std::unique_ptr<Model> model = asyncModel(writer::echoModel(0x70000));
  std::vector<float> values = valuesOf<float>(48);
  const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), {4, 4, 3})};
  StatusCode status = StatusCode::InternalError;
  Future<float> before = model->inferAsync(inputs, status);
  ASSERT_EQ(status, StatusCode::OK);
  // Waits up to 10000 ms, so before has finished before dispose runs.
  ASSERT_TRUE(before.waitFor(10000));
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  // Between dispose and launch the model refuses as not launched, like a model that was never
  // launched.
  Future<float> refused = model->inferAsync(inputs, status);
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
  ASSERT_EQ(model->launch(*accelerator_), StatusCode::OK);
  Future<float> after = model->inferAsync(inputs, status);
  ASSERT_EQ(status, StatusCode::OK);
  // The reference result comes from the relaunched model. Both the old future and the new one must
  // match it.
  const std::vector<NDArray<float>> expected = model->infer(inputs, status);
  // A future made before dispose still delivers its outputs after the model was disposed and
  // launched again.
  expectSame(before.get(status), expected);
  EXPECT_EQ(status, StatusCode::OK);
  expectSame(after.get(status), expected);
  EXPECT_EQ(status, StatusCode::OK);
}

}  // namespace
}  // namespace facade_test
