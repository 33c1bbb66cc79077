// Inference on NPU-layout buffers, end to end on a launched multicore model
// over the small device (each sample's output is its input plus the constant
// of the core it ran on): the buffer hand-outs, the request table with its
// refusals, and what the calls do while some of their tasks still run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "infer_rows.h"
#include "inference/task/npu_task.h"
#include "nqruntime/ndarray.h"

namespace sched_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

bool allZero(const Buffer& buffer) {
  for (uint64_t i = 0; i < buffer.size; ++i) {
    if (buffer.data[i] != 0) return false;
  }
  return true;
}

TEST(BufferInfer, HandOutsAndReleases) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();

  std::vector<Buffer> inputs = model.acquireInputBuffer(0, {});
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].size, kSampleBytes);
  EXPECT_TRUE(allZero(inputs[0]));
  std::vector<std::vector<Buffer>> batch = model.acquireInputBuffers(0, 3, {{1, 1, 1}});
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_EQ(batch[0].size(), 3u);
  for (const Buffer& buffer : batch[0]) EXPECT_TRUE(allZero(buffer));
  std::vector<Buffer> outputs = model.acquireOutputBuffer(0, {});
  ASSERT_EQ(outputs.size(), 1u);
  std::vector<std::vector<Buffer>> outputBatch = model.acquireOutputBuffers(0, 2, {});
  ASSERT_EQ(outputBatch.size(), 1u);
  EXPECT_EQ(outputBatch[0].size(), 2u);

  {
    nq_test::LogCapture log;
    // Factors need three values each; an index outside the variants reads nothing.
    EXPECT_TRUE(model.acquireInputBuffer(0, {{1, 1}}).empty());
    EXPECT_TRUE(model.acquireOutputBuffers(1, 2, {}).empty());
    EXPECT_TRUE(log.contains("The specified model variant index (1) is out of range. Please use a value between 0 "
                             "and 0 (inclusive)."));
  }

  EXPECT_EQ(model.releaseBuffer(inputs), StatusCode::OK);
  EXPECT_TRUE(inputs.empty());
  EXPECT_EQ(model.releaseBuffer(inputs), StatusCode::OK);
  EXPECT_EQ(model.releaseBuffers(batch), StatusCode::OK);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(model.releaseBuffer(outputs), StatusCode::OK);
  EXPECT_EQ(model.releaseBuffers(outputBatch), StatusCode::OK);
  {
    // Not from the pool: logged by the pool, skipped, and still OK.
    std::vector<uint8_t> memory(16);
    std::vector<Buffer> stranger{Buffer{memory.data(), memory.size()}};
    nq_test::LogCapture log;
    EXPECT_EQ(model.releaseBuffer(stranger), StatusCode::OK);
    EXPECT_TRUE(stranger.empty());
    EXPECT_EQ(log.messages(spdlog::level::err).size(), 1u);
  }
  fixture.expectClean();
}

// Input values of `samples` samples, inside the int8 range after +8.
std::vector<float> inputValues(int samples) {
  std::vector<float> values(static_cast<size_t>(samples * kSampleValues));
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<int64_t>(i * 5 % 80) - 40);
  return values;
}

// Pool buffers for `samples` samples holding the input values.
std::vector<std::vector<Buffer>> filledInputs(ModelImpl& model, int samples, std::vector<float>& values) {
  values = inputValues(samples);
  std::vector<std::vector<Buffer>> buffers = model.acquireInputBuffers(0, samples, {});
  EXPECT_EQ(model.repositionInputs(0, {values.data()}, buffers, {}), StatusCode::OK);
  return buffers;
}

RowResult buffersIntoBuffers(ModelImpl& model, int samples, int outputSamples,
                          const std::vector<std::vector<int64_t>>& shapes = {}) {
  RowResult result;
  auto inputs = filledInputs(model, samples, result.input);
  auto outputs = model.acquireOutputBuffers(0, outputSamples, {});
  result.status = model.inferBuffer(inputs, outputs, shapes, 0);
  if (result.status == StatusCode::OK) {
    std::vector<std::vector<float>> converted;
    EXPECT_EQ(model.repositionOutputs(0, outputs, converted, {}), StatusCode::OK);
    result.output = converted.at(0);
  }
  model.releaseBuffers(inputs);
  model.releaseBuffers(outputs);
  return result;
}

template <typename Outputs>
RowResult buffersToFloat(ModelImpl& model, int samples) {
  RowResult result;
  auto inputs = filledInputs(model, samples, result.input);
  Outputs outputs;
  result.status = model.inferBufferToFloat(inputs, outputs, {}, 0);
  for (const auto& output : outputs) {
    if constexpr (std::is_same_v<Outputs, std::vector<NDArray<float>>>) {
      result.shapes.push_back(output.shape());
    } else {
      result.shapes.push_back({static_cast<int64_t>(output.size())});
    }
  }
  if (!outputs.empty()) result.output.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
  model.releaseBuffers(inputs);
  return result;
}

// A request whose lists the test makes: input lists, their sizes, output lists.
RowResult uncheckedLists(ModelImpl& model, size_t inputLists, uint64_t inputBytes, size_t outputLists,
                      size_t outputSamples) {
  std::vector<uint8_t> memory(4096);
  const std::vector<std::vector<Buffer>> inputs(inputLists, std::vector<Buffer>(2, Buffer{memory.data(), inputBytes}));
  std::vector<std::vector<Buffer>> outputs(outputLists,
                                           std::vector<Buffer>(outputSamples, Buffer{memory.data(), kSampleBytes}));
  RowResult result;
  result.status = model.inferBuffer(inputs, outputs, {}, 0);
  return result;
}

TEST(BufferInfer, RequestTable) {
  using Arrays = std::vector<NDArray<float>>;
  using Vectors = std::vector<std::vector<float>>;
  const std::vector<RequestRow> rows = {
      {"buffers, one sample", [](ModelImpl& m) { return buffersIntoBuffers(m, 1, 1); }, StatusCode::OK, {}, {}, 1},
      {"buffers, three samples", [](ModelImpl& m) { return buffersIntoBuffers(m, 3, 3); }, StatusCode::OK, {}, {}, 3},
      {"buffers with shapes", [](ModelImpl& m) { return buffersIntoBuffers(m, 2, 2, {{2, 4, 4, 3}}); },
       StatusCode::OK, {}, {}, 2},
      {"float arrays, one sample", [](ModelImpl& m) { return buffersToFloat<Arrays>(m, 1); }, StatusCode::OK, {},
       {{4, 4, 3}}, 1},
      {"float arrays, two samples", [](ModelImpl& m) { return buffersToFloat<Arrays>(m, 2); }, StatusCode::OK, {},
       {{2, 4, 4, 3}}, 2},
      {"float vectors, three samples", [](ModelImpl& m) { return buffersToFloat<Vectors>(m, 3); }, StatusCode::OK, {},
       {{3 * kSampleValues}}, 3},
      {"shapes no variant takes", [](ModelImpl& m) { return buffersIntoBuffers(m, 1, 1, {{1, 5, 4, 3}}); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(1, 5, 4, 3)] is invalid."}, {}, 0},
      // Lists unlike the bundle would be indexed past, or move the wrong bytes.
      {"no input lists", [](ModelImpl& m) { return uncheckedLists(m, 0, kSampleBytes, 1, 2); },
       StatusCode::Model_ShapeMismatched, {"Got 0 input buffer lists for 1 inputs."}, {}, 0},
      {"two input lists", [](ModelImpl& m) { return uncheckedLists(m, 2, kSampleBytes, 1, 2); },
       StatusCode::Model_ShapeMismatched, {"Got 2 input buffer lists for 1 inputs."}, {}, 0},
      {"two output lists", [](ModelImpl& m) { return uncheckedLists(m, 1, kSampleBytes, 2, 2); },
       StatusCode::Model_ShapeMismatched, {"Got 2 output buffer lists for 1 outputs."}, {}, 0},
      {"fewer outputs than samples", [](ModelImpl& m) { return uncheckedLists(m, 1, kSampleBytes, 1, 1); },
       StatusCode::Model_ShapeMismatched, {"Output[0] has 1 buffers for a batch of 2."}, {}, 0},
      {"short input buffers", [](ModelImpl& m) { return uncheckedLists(m, 1, 1000, 1, 2); },
       StatusCode::Model_BufferSizeMismatched, {"Input[0] buffer 0 holds 1000 bytes; its layout takes 1024."}, {}, 0},
      {"to float without inputs",
       [](ModelImpl& m) {
         Arrays outputs;
         RowResult result;
         result.status = m.inferBufferToFloat({}, outputs, {}, 0);
         return result;
       },
       StatusCode::Model_ShapeMismatched, {"Got 0 input buffer lists for 1 inputs."}, {}, 0},
  };

  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  for (const RequestRow& row : rows) expectRow(fixture, row);
}

// Holds the program of chosen samples until the test lets it end. A sample is
// told by the first byte of its input: 16 * sample + 1.
class SampleGates {
 public:
  explicit SampleGates(const nq_test::TestProgram& program) : program_(program) {}

  nq_test::SmallDevice::RunHook hook() {
    return [this](const nq_test::SmallDevice::Run& run, nq_test::SmallDevice& device) {
      int sample = -1;
      program_.run(
          run.cores, run.start, [&](uint64_t a, void* d, uint64_t n) { device.readDevice(a, d, n); },
          [&](uint64_t a, const void* s, uint64_t n) {
            const uint8_t first = *static_cast<const uint8_t*>(s);
            sample = (first - nq_test::TestProgram::coreConstant(run.cores.at(0)) - 1) / 16;
            device.writeDevice(a, s, n);
          });
      std::unique_lock lock(mutex_);
      entered_.insert(sample);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_.count(sample) != 0; });
      ended_.insert(sample);
    };
  }
  // Whether every sample of `samples` entered its run within `bound`.
  bool waitEntered(const std::set<int>& samples, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] {
      return std::includes(entered_.begin(), entered_.end(), samples.begin(), samples.end());
    });
  }
  void open(int sample) {
    std::lock_guard lock(mutex_);
    open_.insert(sample);
    cv_.notify_all();
  }
  std::set<int> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  const nq_test::TestProgram& program_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<int> open_;
  std::set<int> entered_;
  std::set<int> ended_;
};

std::vector<std::vector<Buffer>> markedInputs(ModelImpl& model, int samples) {
  std::vector<std::vector<Buffer>> inputs = model.acquireInputBuffers(0, samples, {});
  for (int s = 0; s < samples; ++s) {
    const Buffer& buffer = inputs.at(0).at(static_cast<size_t>(s));
    for (uint64_t i = 0; i < buffer.size; ++i) buffer.data[i] = static_cast<uint8_t>(16 * s + 1 + i % 8);
  }
  return inputs;
}

// The second of three single-sample tasks fails while the first and third
// still run: the call returns only after all three ended, since until then
// they use the caller's buffers.
TEST(BufferInfer, AFailedTaskDoesNotEndTheCallBeforeTheOthers) {
  const std::vector<std::pair<const char*, std::function<StatusCode(ModelImpl&, std::vector<std::vector<Buffer>>&,
                                                                   std::vector<std::vector<Buffer>>&)>>>
      calls = {
          {"inferBuffer",
           [](ModelImpl& m, std::vector<std::vector<Buffer>>& in, std::vector<std::vector<Buffer>>& out) {
             return m.inferBuffer(in, out, {}, 0);
           }},
          {"inferBufferToFloat",
           [](ModelImpl& m, std::vector<std::vector<Buffer>>& in, std::vector<std::vector<Buffer>>&) {
             std::vector<NDArray<float>> outputs;
             return m.inferBufferToFloat(in, outputs, {}, 0);
           }},
      };
  for (const auto& [what, callForm] : calls) {
    const auto& call = callForm;  // clang 14 lambdas cannot capture a structured binding
    SCOPED_TRACE(what);
    LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
    ASSERT_EQ(fixture.status, StatusCode::OK);
    ModelImpl& model = fixture.model();
    SampleGates gates(fixture.program());
    fixture.device().setRunHook(gates.hook());
    // Samples 0 and 2 wait in their runs: the first read back is sample 1's.
    fixture.device().failNth(Op::Read, 1);
    auto inputs = markedInputs(model, 3);
    auto outputs = model.acquireOutputBuffers(0, 3, {});
    std::atomic<bool> returned{false};
    StatusCode status = StatusCode::InternalError;
    std::thread caller([&] {
      status = call(model, inputs, outputs);
      returned = true;
    });
    // Sample 1 fails only once all three run: a task not yet on its core
    // when the queue closes never runs, and the call need not wait for it.
    EXPECT_TRUE(gates.waitEntered({0, 1, 2}, std::chrono::seconds(30))) << "the three samples never ran at once";
    gates.open(1);
    // The failed task closes the model's queue.
    for (int i = 0; i < 5000 && model.mTaskQueue->isOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(model.mTaskQueue->isOpen());
    gates.open(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "returned while sample 2 still ran";
    gates.open(2);
    caller.join();
    EXPECT_EQ(status, StatusCode::Model_NotAlive);
    EXPECT_EQ(gates.ended(), (std::set<int>{0, 1, 2}));
    model.releaseBuffers(inputs);
    model.releaseBuffers(outputs);
    fixture.expectClean();
  }
}

// With the queue closed no task is queued; the outputs the call would wait
// for are failed first, so it returns at once.
TEST(BufferInfer, ToFloatOnAClosedQueueReturns) {
  LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
  ASSERT_EQ(fixture.status, StatusCode::OK);
  ModelImpl& model = fixture.model();
  auto inputs = markedInputs(model, 3);
  model.mTaskQueue->close();
  std::promise<StatusCode> result;
  std::future<StatusCode> done = result.get_future();
  std::thread([&model, &inputs, result = std::move(result)]() mutable {
    std::vector<std::vector<float>> outputs;
    result.set_value(model.inferBufferToFloat(inputs, outputs, {}, 0));
  }).detach();
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The call waits for ever; nothing can end it from here.
    ADD_FAILURE() << "inferBufferToFloat did not return within 5 s";
    std::abort();
  }
  EXPECT_EQ(done.get(), StatusCode::Model_NotLaunched);
  model.releaseBuffers(inputs);
  fixture.expectClean();
}

}  // namespace
}  // namespace sched_test
