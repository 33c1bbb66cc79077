// The model's synchronous front-ends and speed run, end to end on a launched
// multicore model over the small device, whose program writes each sample's
// input plus the constant of the core it ran on (1 to 8). Each row checks the
// status, the exact error lines, the output shapes and values, that the call
// took one infer id and that every pool buffer it drew is back.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../inference/npu_only_fixture.h"
#include "inference/closable_queue.h"
#include "nqruntime/ndarray.h"

namespace sched_test {
namespace {

constexpr int64_t kSampleValues = 4 * 4 * 3;
constexpr int64_t kMaxSamples = 4;
constexpr int64_t kPast32Bits = (int64_t{1} << 32) + 4;

// Distinct values per element and sample, inside the int8 range after +8.
template <typename T>
std::vector<T> inputValues() {
  std::vector<T> values(kMaxSamples * kSampleValues);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(static_cast<int64_t>(i * 7 % 90) - 45);
  return values;
}

struct Result {
  StatusCode status = StatusCode::InternalError;
  // The request's input as floats, in the caller's order.
  std::vector<float> input;
  // Per output: the array's shape, or the vector's element count.
  std::vector<std::vector<int64_t>> shapes;
  // Output 0 as floats.
  std::vector<float> output;
};

template <typename T>
std::vector<float> asFloats(const T* data, int64_t count) {
  return data == nullptr ? std::vector<float>{} : std::vector<float>(data, data + count);
}

template <typename O>
void collect(Result& result, const std::vector<NDArray<O>>& outputs) {
  for (const NDArray<O>& array : outputs) result.shapes.push_back(array.shape());
  if (!outputs.empty()) result.output = asFloats(outputs[0].data(), outputs[0].size());
}

template <typename O>
void collect(Result& result, const std::vector<std::vector<O>>& outputs) {
  for (const std::vector<O>& vector : outputs) result.shapes.push_back({static_cast<int64_t>(vector.size())});
  if (!outputs.empty()) result.output = asFloats(outputs[0].data(), static_cast<int64_t>(outputs[0].size()));
}

// One array over the input values with `shape`.
template <typename T, typename O>
Result arrays(ModelImpl& model, const std::vector<int64_t>& shape, MemoryFormat format = MemoryFormat::HWC) {
  std::vector<T> values = inputValues<T>();
  Result result;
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
Result raw(ModelImpl& model, size_t pointers, const std::vector<std::vector<int64_t>>& shapes,
           MemoryFormat format = MemoryFormat::HWC) {
  std::vector<T> values = inputValues<T>();
  Result result;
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

Result speedrun(ModelImpl& model, int variant) {
  Result result;
  result.status = model.inferSpeedrun(variant);
  return result;
}

// A run without inputs into output buffers of `bytes` (none for 0).
Result runWithoutInputs(ModelImpl& model, uint64_t bytes) {
  std::vector<uint8_t> memory(bytes);
  std::vector<Buffer> outputs;
  if (bytes != 0) outputs.push_back(Buffer{memory.data(), bytes});
  Result result;
  result.status = model.inferBufferNoInput(outputs);
  return result;
}

struct Row {
  const char* what;
  std::function<Result(ModelImpl&)> request;
  StatusCode status;
  std::vector<std::string> errors;
  std::vector<std::vector<int64_t>> shapes;
  // Samples of output 0 whose values are checked.
  int64_t samples;
};

using F = float;
using I8 = int8_t;
using U8 = uint8_t;
constexpr MemoryFormat kCHW = MemoryFormat::CHW;
const char* const kOutOfRange =
    "The specified model variant index ({}) is out of range. Please use a value between 0 and 0 (inclusive).";

std::string outOfRange(int index) { return fmt::format(fmt::runtime(kOutOfRange), index); }

TEST(SyncInfer, FrontEndTable) {
  const std::vector<Row> rows = {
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
         Result result;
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
  ModelImpl& model = fixture.model();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const uint64_t id = model.mNextInferId;
    nq_test::LogCapture log;
    const Result result = row.request(model);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
    EXPECT_EQ(result.shapes, row.shapes);
    EXPECT_EQ(model.mNextInferId, id + 1);
    // Each sample's output is its input plus one core's constant.
    for (int64_t s = 0; s < row.samples; ++s) {
      ASSERT_GE(result.output.size(), static_cast<size_t>((s + 1) * kSampleValues));
      const float constant = result.output[s * kSampleValues] - result.input[s * kSampleValues];
      EXPECT_TRUE(constant >= 1 && constant <= 8) << "sample " << s << ": " << constant;
      for (int64_t i = s * kSampleValues; i < (s + 1) * kSampleValues; ++i) {
        ASSERT_EQ(result.output[i] - result.input[i], constant) << "sample " << s << " element " << i;
      }
    }
    fixture.expectClean();
  }
  EXPECT_TRUE(model.mTaskQueue->isOpen());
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

}  // namespace
}  // namespace sched_test
