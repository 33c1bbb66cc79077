// The model's synchronous front-ends and speed run, end to end on a launched
// multicore model over the small device, whose program writes each sample's
// input plus the constant of the core it ran on (1 to 8). Each row checks the
// status, the exact error lines, the output shapes and values, that the call
// took one infer id and that every pool buffer it drew is back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frontends_fixture.h"
#include "infer_rows.h"
#include "inference/task/npu_task.h"
#include "nqruntime/ndarray.h"

namespace sched_test {
namespace {

constexpr int64_t kMaxSamples = 4;
constexpr int64_t kPast32Bits = (int64_t{1} << 32) + 4;

// Distinct values per element and sample, inside the int8 range after +8.
template <typename T>
std::vector<T> inputValues() {
  std::vector<T> values(kMaxSamples * kSampleValues);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(static_cast<int64_t>(i * 7 % 90) - 45);
  return values;
}

template <typename T>
std::vector<float> asFloats(const T* data, int64_t count) {
  return data == nullptr ? std::vector<float>{} : std::vector<float>(data, data + count);
}

template <typename O>
void collect(RowResult& result, const std::vector<NDArray<O>>& outputs) {
  for (const NDArray<O>& array : outputs) result.shapes.push_back(array.shape());
  if (!outputs.empty()) result.output = asFloats(outputs[0].data(), outputs[0].size());
}

template <typename O>
void collect(RowResult& result, const std::vector<std::vector<O>>& outputs) {
  for (const std::vector<O>& vector : outputs) result.shapes.push_back({static_cast<int64_t>(vector.size())});
  if (!outputs.empty()) result.output = asFloats(outputs[0].data(), static_cast<int64_t>(outputs[0].size()));
}

// One array over the input values with `shape`.
template <typename T, typename O>
RowResult arrays(ModelImpl& model, const std::vector<int64_t>& shape, MemoryFormat format = MemoryFormat::HWC) {
  std::vector<T> values = inputValues<T>();
  RowResult result;
  result.input = asFloats(values.data(), static_cast<int64_t>(values.size()));
  const std::vector<NDArray<T>> inputs{NDArray<T>(values.data(), shape)};
  std::vector<NDArray<O>> outputs;
  if constexpr (std::is_same_v<T, float>) {
    result.status = model.infer(inputs, outputs, format, 0, {});
  } else {
    result.status = model.infer(inputs, outputs, format, 0);
  }
  collect(result, outputs);
  return result;
}

// `pointers` pointers to the input values, with `shapes`.
template <typename T, typename O>
RowResult raw(ModelImpl& model, size_t pointers, const std::vector<std::vector<int64_t>>& shapes,
           MemoryFormat format = MemoryFormat::HWC) {
  std::vector<T> values = inputValues<T>();
  RowResult result;
  result.input = asFloats(values.data(), static_cast<int64_t>(values.size()));
  const std::vector<T*> inputs(pointers, values.data());
  std::vector<std::vector<O>> outputs;
  if constexpr (std::is_same_v<T, float>) {
    result.status = model.infer(inputs, shapes, outputs, format, 0, {});
  } else {
    result.status = model.infer(inputs, shapes, outputs, format, 0);
  }
  collect(result, outputs);
  return result;
}

RowResult speedrun(ModelImpl& model, int variant) {
  RowResult result;
  result.status = model.inferSpeedrun(variant);
  return result;
}

// A run without inputs into output buffers of `bytes` (none for 0).
RowResult runWithoutInputs(ModelImpl& model, uint64_t bytes) {
  std::vector<uint8_t> memory(bytes);
  std::vector<Buffer> outputs;
  if (bytes != 0) outputs.push_back(Buffer{memory.data(), bytes});
  RowResult result;
  result.status = model.inferBufferNoInput(outputs);
  return result;
}

using F = float;
using I8 = int8_t;
using U8 = uint8_t;
constexpr MemoryFormat kCHW = MemoryFormat::CHW;
const char* const kOutOfRange =
    "The specified model variant index ({}) is out of range. Please use a value between 0 and 0 (inclusive).";

std::string outOfRange(int index) { return fmt::format(fmt::runtime(kOutOfRange), index); }

TEST(SyncInfer, FrontEndTable) {
  const std::vector<RequestRow> rows = {
      {"float arrays, one sample", [](ModelImpl& m) { return arrays<F, F>(m, {1, 4, 4, 3}); }, StatusCode::OK, {},
       {{1, 4, 4, 3}}, 1},
      // The leading extent of a three-dimensional view is a height: one
      // sample, not four (four would overrun the one-sample outputs).
      {"float arrays, three dimensions", [](ModelImpl& m) { return arrays<F, F>(m, {4, 4, 3}); }, StatusCode::OK, {},
       {{4, 4, 3}}, 1},
      {"float arrays, batch 3", [](ModelImpl& m) { return arrays<F, F>(m, {3, 4, 4, 3}); }, StatusCode::OK, {},
       {{3, 4, 4, 3}}, 3},
      {"float arrays, CHW", [](ModelImpl& m) { return arrays<F, F>(m, {1, 3, 4, 4}, kCHW); }, StatusCode::OK, {},
       {{1, 3, 4, 4}}, 1},
      {"float pointers, batch 2", [](ModelImpl& m) { return raw<F, F>(m, 1, {{2, 4, 4, 3}}); }, StatusCode::OK, {},
       {{2 * kSampleValues}}, 2},
      {"float pointers, CHW batch 2", [](ModelImpl& m) { return raw<F, F>(m, 1, {{2, 3, 4, 4}}, kCHW); },
       StatusCode::OK, {}, {{2 * kSampleValues}}, 2},
      {"int8 arrays to int8", [](ModelImpl& m) { return arrays<I8, I8>(m, {1, 4, 4, 3}); }, StatusCode::OK, {},
       {{1, 4, 4, 3}}, 1},
      {"int8 arrays to float", [](ModelImpl& m) { return arrays<I8, F>(m, {2, 4, 4, 3}); }, StatusCode::OK, {},
       {{2, 4, 4, 3}}, 2},
      {"int8 pointers to int8", [](ModelImpl& m) { return raw<I8, I8>(m, 1, {{4, 4, 3}}); }, StatusCode::OK, {},
       {{kSampleValues}}, 1},
      {"int8 pointers to float", [](ModelImpl& m) { return raw<I8, F>(m, 1, {{1, 4, 4, 3}}); }, StatusCode::OK, {},
       {{kSampleValues}}, 1},
      // The bundle takes float32 and int8 only: refused by the run, after the
      // outputs were sized.
      {"uint8 arrays", [](ModelImpl& m) { return arrays<U8, F>(m, {1, 4, 4, 3}); }, StatusCode::Model_DtypeMismatched,
       {"Invalid input[0] data type - Requested: Uint8, Supported: Float32/Int8"}, {{1, 4, 4, 3}}, 0},
      {"uint8 pointers", [](ModelImpl& m) { return raw<U8, F>(m, 1, {{1, 4, 4, 3}}); },
       StatusCode::Model_DtypeMismatched, {"Invalid input[0] data type - Requested: Uint8, Supported: Float32/Int8"},
       {{kSampleValues}}, 0},
      {"more pointers than shapes", [](ModelImpl& m) { return raw<F, F>(m, 2, {{1, 4, 4, 3}}); },
       StatusCode::Model_ShapeMismatched, {"Got 2 input pointers for 1 input shapes."}, {}, 0},
      {"more shapes than pointers", [](ModelImpl& m) { return raw<F, F>(m, 1, {{1, 4, 4, 3}, {1, 4, 4, 3}}); },
       StatusCode::Model_ShapeMismatched, {"Got 1 input pointers for 2 input shapes."}, {}, 0},
      {"no variant takes the shape", [](ModelImpl& m) { return arrays<F, F>(m, {1, 5, 4, 3}); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(1, 5, 4, 3)] is invalid."}, {}, 0},
      {"negative extent", [](ModelImpl& m) { return raw<F, F>(m, 1, {{1, -4, 4, 3}}); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(1, -4, 4, 3)] is invalid."}, {}, 0},
      // Cut to 32 bits, these would pass as a width of 4 and a batch of 4.
      {"width past 32 bits", [](ModelImpl& m) { return raw<F, F>(m, 1, {{1, 4, kPast32Bits, 3}}); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(1, 4, 4294967300, 3)] is invalid."}, {}, 0},
      {"batch past 32 bits", [](ModelImpl& m) { return raw<F, F>(m, 1, {{kPast32Bits, 4, 4, 3}}); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(4294967300, 4, 4, 3)] is invalid."}, {}, 0},
      {"array without data",
       [](ModelImpl& m) {
         RowResult result;
         std::vector<NDArray<F>> outputs;
         result.status = m.infer({NDArray<F>(nullptr, {1, 4, 4, 3})}, outputs, MemoryFormat::HWC, 0, {});
         collect(result, outputs);
         return result;
       },
       StatusCode::Model_ShapeMismatched, {"Input[0] of shape (1, 4, 4, 3) has no data."}, {}, 0},
      {"speed run of variant 0", [](ModelImpl& m) { return speedrun(m, 0); }, StatusCode::OK, {}, {}, 0},
      {"speed run of variant 1", [](ModelImpl& m) { return speedrun(m, 1); }, StatusCode::Model_InvalidVariantIdx,
       {outOfRange(1)}, {}, 0},
      {"speed run of variant -1", [](ModelImpl& m) { return speedrun(m, -1); }, StatusCode::Model_InvalidVariantIdx,
       {outOfRange(-1)}, {}, 0},
      {"run without inputs into the output", [](ModelImpl& m) { return runWithoutInputs(m, kSampleBytes); },
       StatusCode::OK, {}, {}, 0},
      // The task would read the whole output back into ten bytes.
      {"run without inputs into a short buffer", [](ModelImpl& m) { return runWithoutInputs(m, 10); },
       StatusCode::Model_BufferSizeMismatched, {"Output[0] buffer 0 holds 10 bytes; its layout takes 1024."}, {}, 0},
  };

  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  for (const RequestRow& row : rows) expectRow(fixture, row);
  EXPECT_TRUE(fixture.model().mTaskQueue->isOpen());
}

RowResult bufferRequest(ModelImpl& model, bool toFloat) {
  std::vector<uint8_t> memory(kSampleBytes);
  const std::vector<std::vector<Buffer>> inputs{{Buffer{memory.data(), memory.size()}}};
  RowResult result;
  if (toFloat) {
    std::vector<std::vector<float>> outputs;
    result.status = model.inferBufferToFloat(inputs, outputs, {}, 0);
  } else {
    std::vector<std::vector<Buffer>> outputs;
    result.status = model.inferBuffer(inputs, outputs, {}, 0);
  }
  return result;
}

// A variant with a host layer: float requests run it layer by layer, and its
// host layer, whose type text no row runs ("relu" in lower case), ends them;
// every other request stops before anything runs. Outputs stay untouched.
TEST(SyncInfer, CpuOffloadVariantsStopAtTheirHostLayerOrBeforeTheRun) {
  const std::vector<RequestRow> rows = {
      {"float arrays", [](ModelImpl& m) { return arrays<F, F>(m, {1, 4, 4, 3}); }, StatusCode::NotImplemented,
       {"Predict Layer relu is not yet implemented for CPU offload."}, {}, 0},
      {"float pointers", [](ModelImpl& m) { return raw<F, F>(m, 1, {{4, 4, 3}}); }, StatusCode::NotImplemented,
       {"Predict Layer relu is not yet implemented for CPU offload."}, {}, 0},
      {"float arrays, batch 2", [](ModelImpl& m) { return arrays<F, F>(m, {2, 4, 4, 3}); },
       StatusCode::NotImplemented, {"Batched inference is not implemented yet for CPU-offload"}, {}, 0},
      {"float arrays, CHW", [](ModelImpl& m) { return arrays<F, F>(m, {1, 3, 4, 4}, kCHW); },
       StatusCode::Model_ShapeMismatched, {"CHW parameter is not expected for a model with CPU-offload."}, {}, 0},
      {"int8 arrays", [](ModelImpl& m) { return arrays<I8, F>(m, {1, 4, 4, 3}); }, StatusCode::Model_DtypeMismatched,
       {"Int8 inference is not supported for a model with CPU-offload."}, {}, 0},
      {"uint8 pointers", [](ModelImpl& m) { return raw<U8, F>(m, 1, {{1, 4, 4, 3}}); },
       StatusCode::Model_DtypeMismatched, {"Uint8 inference is not supported for a model with CPU-offload."}, {}, 0},
      {"speed run", [](ModelImpl& m) { return speedrun(m, 0); }, StatusCode::Model_DtypeMismatched,
       {"inferSpeedrun is not supported for a model with CPU-offload."}, {}, 0},
      {"run without inputs", [](ModelImpl& m) { return runWithoutInputs(m, 0); }, StatusCode::Model_DtypeMismatched,
       {"inferSpeedrun is not supported for a model with CPU-offload."}, {}, 0},
      {"buffers", [](ModelImpl& m) { return bufferRequest(m, false); }, StatusCode::Model_DtypeMismatched,
       {"inferBuffer is not supported for a model with CPU-offload."}, {}, 0},
      {"buffers to float", [](ModelImpl& m) { return bufferRequest(m, true); }, StatusCode::Model_DtypeMismatched,
       {"inferBufferToFloat is not supported for a model with CPU-offload."}, {}, 0},
  };
  LaunchedModel fixture(model_test::offloadModel(), ModelConfig(), DeviceKind::OrvixRb);
  ASSERT_EQ(fixture.status, StatusCode::OK);
  for (const RequestRow& row : rows) expectRow(fixture, row);
}

// Outputs already shaped as the request shapes them are written in place.
TEST(SyncInfer, RightShapedArraysKeepTheirMemory) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  std::vector<float> values = inputValues<float>();
  const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), {2, 4, 4, 3})};
  StatusCode status = StatusCode::InternalError;
  std::vector<NDArray<float>> outputs{NDArray<float>({2, 4, 4, 3}, status)};
  ASSERT_EQ(status, StatusCode::OK);
  const float* memory = outputs[0].data();
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(fixture.model().infer(inputs, outputs, MemoryFormat::HWC, 0, {}), StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].data(), memory);
    EXPECT_EQ(outputs[0].data()[5] - values[5], outputs[0].data()[0] - values[0]);
  }
  fixture.expectClean();
}

// Before launch and after dispose every front-end refuses silently, takes
// its id, and hands out or takes back no buffer.
TEST(SyncInfer, ModelNotLaunched) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  ASSERT_EQ(model.dispose(), StatusCode::OK);
  const std::vector<std::function<StatusCode()>> calls = {
      [&] { return arrays<F, F>(model, {1, 4, 4, 3}).status; },
      [&] { return raw<I8, I8>(model, 1, {{1, 4, 4, 3}}).status; },
      [&] { return raw<U8, F>(model, 1, {{1, 4, 4, 3}}).status; },
      [&] { return speedrun(model, 0).status; },
      [&] { return runWithoutInputs(model, kSampleBytes).status; },
      [&] {
        const std::vector<std::vector<Buffer>> inputs{{Buffer{}}};
        std::vector<std::vector<Buffer>> outputs;
        return model.inferBuffer(inputs, outputs, {}, 0);
      },
      [&] {
        const std::vector<std::vector<Buffer>> inputs{{Buffer{}}};
        std::vector<NDArray<float>> outputs;
        return model.inferBufferToFloat(inputs, outputs, {}, 0);
      },
  };
  {
    nq_test::LogCapture log;
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      const uint64_t id = model.mNextInferId;
      EXPECT_EQ(calls[i](), StatusCode::Model_NotLaunched);
      EXPECT_EQ(model.mNextInferId, id + 1);
    }
    EXPECT_TRUE(log.messages(spdlog::level::err).empty());
  }
  // The pool has no allocator: nothing to hand out (its refusal is logged).
  EXPECT_TRUE(model.acquireInputBuffer(0, {}).empty());
  EXPECT_TRUE(model.acquireOutputBuffers(0, 2, {}).empty());
  std::vector<Buffer> list{Buffer{nullptr, 16}};
  EXPECT_EQ(model.releaseBuffer(list), StatusCode::Model_NotLaunched);
  EXPECT_EQ(list.size(), 1u);
  std::vector<std::vector<Buffer>> lists{{Buffer{nullptr, 16}}};
  EXPECT_EQ(model.releaseBuffers(lists), StatusCode::Model_NotLaunched);
  EXPECT_EQ(lists.size(), 1u);
}

// Dispose while other threads infer and draw buffers: it waits for the calls
// already in before it frees their queue, pool and host buffers; every call
// ends with a status, and the model launches again.
TEST(SyncInfer, DisposeWhileOtherThreadsInfer) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      fixture.launch();
      ASSERT_EQ(fixture.status, StatusCode::OK);
    }
    std::atomic<int> started{0};
    std::atomic<int> unexpected{0};
    const auto requests = [&](int thread) {
      ++started;
      for (int i = 0; i < 1000; ++i) {
        const StatusCode status = thread == 0 ? arrays<F, F>(model, {1, 4, 4, 3}).status
                                              : speedrun(model, 0).status;
        std::vector<Buffer> buffers = model.acquireInputBuffer(0, {});
        model.releaseBuffer(buffers);
        if (status == StatusCode::Model_NotLaunched) return;
        if (status != StatusCode::OK && status != StatusCode::Model_NotAlive) ++unexpected;
      }
    };
    std::thread first(requests, 0);
    std::thread second(requests, 1);
    while (started < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    EXPECT_EQ(model.dispose(), StatusCode::OK);
    first.join();
    second.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_FALSE(model.isLaunched());
  }
}

// Launch and dispose of one model from two threads at once: one launch wins
// and the other is told the model is launched; a dispose racing a launch
// leaves the model either launched (and then disposable) or not, never half.
TEST(SyncInfer, LaunchAndDisposeFromTwoThreads) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  AcceleratorImpl& accelerator = fixture.accelerator();
  const auto infer = [&] { return arrays<F, F>(model, {1, 4, 4, 3}).status; };
  ASSERT_EQ(model.dispose(), StatusCode::OK);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    StatusCode launches[2] = {StatusCode::InternalError, StatusCode::InternalError};
    std::thread first([&] { launches[0] = model.launch(accelerator); });
    std::thread second([&] { launches[1] = model.launch(accelerator); });
    first.join();
    second.join();
    EXPECT_EQ((launches[0] == StatusCode::OK) + (launches[1] == StatusCode::OK), 1);
    EXPECT_TRUE(launches[0] == StatusCode::Model_AlreadyLaunched || launches[1] == StatusCode::Model_AlreadyLaunched);
    EXPECT_EQ(infer(), StatusCode::OK);

    StatusCode relaunch = StatusCode::InternalError;
    std::thread disposer([&] { EXPECT_EQ(model.dispose(), StatusCode::OK); });
    std::thread launcher([&] { relaunch = model.launch(accelerator); });
    disposer.join();
    launcher.join();
    // Whichever came first, the model is in one whole state.
    EXPECT_TRUE(relaunch == StatusCode::OK || relaunch == StatusCode::Model_AlreadyLaunched)
        << static_cast<int>(relaunch);
    if (model.isLaunched()) {
      EXPECT_EQ(infer(), StatusCode::OK);
      EXPECT_EQ(model.dispose(), StatusCode::OK);
    }
    EXPECT_EQ(infer(), StatusCode::Model_NotLaunched);
  }
}

}  // namespace
}  // namespace sched_test
