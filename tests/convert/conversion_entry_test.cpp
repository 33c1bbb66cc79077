// The whole-tensor entry points: batch items, the hand-over through each
// buffer's status, their refusals, and the lists behind the model's public
// reposition calls.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "convert/buffer_tensor_conversion.h"
#include "model/model_reposition.h"
#include "npu_test_buffers.h"
#include "nq_test/designation_builder.h"
#include "nq_test/log_capture.h"

namespace {

using namespace vantorel;
using nq_convert_test::NpuBuffer;
using nq_test::DesignationBuilder;

// Sequence-length factors of one in all three places, passed as the seqlens argument wherever a
// test needs no scaling; a factor below 1 or a list not of three values is refused, as later tests
// show.
const std::vector<int> kOne = {1, 1, 1};

// A (2, 3, 4) tensor copied as is into Int8, scale 1: element i becomes byte i.
Designation asIs(DataType type = DataType::Int8) { return DesignationBuilder(2, 3, 4).type(type).input(); }

// Consecutive values starting at `from`, for example ramp(3, 40) gives {40, 41, 42}.
std::vector<float> ramp(size_t n, float from = 0.0f) {
  std::vector<float> values(n);
  std::iota(values.begin(), values.end(), from);
  return values;
}

// Checks that each NPU byte equals from + i, cut to eight bits, so holdsRamp(npu, 64) expects byte
// 0 to be 64 and byte 23 to be 87.
bool holdsRamp(const NpuBuffer& npu, int from) {
  for (uint64_t i = 0; i < npu.size; ++i) {
    if (npu.data[i] != uint8_t(from + int(i))) return false;
  }
  return true;
}

// Owns one NpuBuffer per batch item and a BufferWithStatus over each. The item at shrinkIndex gets
// a buffer one byte short (23 instead of 24 bytes, as the failure messages show). The default of
// -1 matches no item, so then no buffer is short.
struct Batch {
  Batch(const Designation& d, int n, int shrinkIndex = -1) {
    // The NpuBuffers sit behind unique_ptr and are all built before any BufferWithStatus, so the
    // memory each wrapper refers to stays put however the vector grows.
    for (int b = 0; b < n; ++b) npus.push_back(std::make_unique<NpuBuffer>(d, kOne, b == shrinkIndex ? 1 : 0));
    for (const auto& npu : npus) buffers.emplace_back(npu->buffer(), false);
  }
  // Snapshot of every buffer's state in batch order, for comparison with the P/R/F lists below.
  std::vector<uint8_t> states() const {
    std::vector<uint8_t> result;
    for (const BufferWithStatus& buffer : buffers) result.push_back(buffer.status->state());
    return result;
  }
  std::vector<std::unique_ptr<NpuBuffer>> npus;
  std::vector<BufferWithStatus> buffers;
};

// One-letter aliases keep the expected state lists short.
constexpr uint8_t P = BufferStatus::kPending;
constexpr uint8_t R = BufferStatus::kReady;
constexpr uint8_t F = BufferStatus::kFailed;

TEST(TensorToBuffers, ConvertsEveryItemAndPublishesInOrder) {
  const Designation d = asIs();
  // Three items of 24 elements each, so item k holds the values 24k to 24k + 23.
  std::vector<float> data = ramp(3 * 24);
  const tessar::Tensor tensor(data.data(), {3, 2, 3, 4}, tessar::DType::kF32);
  Batch batch(d, 3);
  // Each spy wakes when its buffer is published: by then every earlier buffer
  // is ready and its own data is complete.
  std::atomic<int> inOrder{0};
  // The spies start before the conversion runs, so each one is already blocked in wait() when its
  // buffer is published.
  std::vector<std::thread> spies;
  for (size_t k = 0; k < 3; ++k) {
    // k is captured by value because the loop variable changes while the threads run.
    spies.emplace_back([&, k] {
      // If wait() does not report success, the spy returns without counting, which leaves inOrder
      // below 3.
      if (!batch.buffers[k].status->wait()) return;
      bool ok = holdsRamp(*batch.npus[k], int(24 * k));
      // Every earlier buffer must already be ready when this one is published, which is what
      // "publishes in order" means here.
      for (size_t j = 0; j < k; ++j) ok = ok && batch.buffers[j].status->state() == R;
      if (ok) ++inOrder;
    });
  }
  EXPECT_EQ(tensorToBuffers(batch.buffers, tensor, "x", d, false, kOne), StatusCode::OK);
  for (std::thread& spy : spies) spy.join();
  // Exactly 3 only if every spy saw complete data and every earlier buffer was ready.
  EXPECT_EQ(inOrder.load(), 3);
  EXPECT_EQ(batch.states(), (std::vector<uint8_t>{R, R, R}));
}

TEST(TensorToBuffers, RefusesAnotherNumberOfBuffersThanTheBatch) {
  const Designation d = asIs();
  std::vector<float> data = ramp(2 * 24);
  const tessar::Tensor tensor(data.data(), {2, 2, 3, 4}, tessar::DType::kF32);
  // Three buffers for a tensor whose batch dimension is 2. The call is refused before any buffer
  // is written or any status changes.
  Batch batch(d, 3);
  nq_test::LogCapture log;
  EXPECT_EQ(tensorToBuffers(batch.buffers, tensor, "x", d, false, kOne), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Batch size does not match, 3 vs. 2"});
  EXPECT_EQ(batch.states(), (std::vector<uint8_t>{P, P, P}));
  for (const auto& npu : batch.npus) EXPECT_TRUE(npu->untouched());
}

TEST(TensorToBuffers, AFailedItemLeavesItselfAndLaterBuffersPendingAndUnwritten) {
  const Designation d = asIs();
  std::vector<float> data = ramp(3 * 24);
  const tessar::Tensor tensor(data.data(), {3, 2, 3, 4}, tessar::DType::kF32);
  // Item 1 is one byte short. Item 0 converts and becomes ready, item 1 fails the size check, and
  // item 2 is never attempted, so its buffer stays pending and unwritten too.
  Batch batch(d, 3, 1);
  nq_test::LogCapture log;
  EXPECT_EQ(tensorToBuffers(batch.buffers, tensor, "x", d, false, kOne), StatusCode::Model_BufferSizeMismatched);
  // The specific cause is logged first, then a line naming the input.
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"NPU buffer of 23 bytes is too small: the tensor takes 24 bytes.",
                                      "Failed to reposition input \"x\"."}));
  EXPECT_EQ(batch.states(), (std::vector<uint8_t>{R, P, P}));
  EXPECT_TRUE(holdsRamp(*batch.npus[0], 0));
  EXPECT_TRUE(batch.npus[1]->untouched());
  EXPECT_TRUE(batch.npus[2]->untouched());
}

// The tensor must hold the whole batch item it is asked for, contiguously.
TEST(TensorToBuffer, RefusesTensorsWithoutTheItemAndUnknownTypes) {
  const Designation d = asIs();
  std::vector<float> data = ramp(2 * 24);
  std::vector<int32_t> ints(24);
  const tessar::Tensor one(data.data(), {1, 2, 3, 4}, tessar::DType::kF32);
  // Swapping dimensions 1 and 3 of [2, 4, 3, 2] gives shape [2, 2, 3, 4], with strides that are no
  // longer contiguous.
  const tessar::Tensor transposed = tessar::Tensor(data.data(), {2, 4, 3, 2}, tessar::DType::kF32).transpose(1, 3);
  const tessar::Tensor int32s(ints.data(), {1, 2, 3, 4}, tessar::DType::kI32);
  // The rows hold their tensors by reference; the tensors are locals above and outlive the loop.
  const struct {
    const char* name;
    const tessar::Tensor& tensor;
    int batch;
    StatusCode status;
    std::string cause;
  } rows[] = {
      {"item past the end", one, 1, StatusCode::Model_ShapeMismatched,
       "\"x\": a tensor of shape [1, 2, 3, 4] holds no batch item 1 of 24 elements."},
      {"negative item", one, -1, StatusCode::Model_ShapeMismatched,
       "\"x\": a tensor of shape [1, 2, 3, 4] holds no batch item -1 of 24 elements."},
      {"not contiguous", transposed, 0, StatusCode::Model_ShapeMismatched,
       "\"x\": a non-contiguous tensor of shape [2, 2, 3, 4] holds no batch item 0 of 24 elements."},
      {"int32 elements", int32s, 0, StatusCode::Model_DtypeMismatched, "\"x\": unexpected dtype, 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh batch and log capture for each row, so no state or message carries over between
    // rows.
    Batch batch(d, 1);
    nq_test::LogCapture log;
    EXPECT_EQ(tensorToBuffer(batch.buffers[0], row.tensor, "x", d, false, row.batch, kOne), row.status);
    EXPECT_EQ(log.messages(spdlog::level::err),
              (std::vector<std::string>{row.cause, "Failed to reposition input \"x\"."}));
    EXPECT_EQ(batch.states(), std::vector<uint8_t>{P});
    EXPECT_TRUE(batch.npus[0]->untouched());
  }
}

// A ready buffer of bytes 0..23, as the NPU would leave it.
Batch readyOutputs(const Designation& d, const std::vector<uint8_t>& states) {
  // Builds output buffers filled as if by the NPU: item b holds bytes 24b to 24b + 23, so item 2
  // holds 48 to 71. Each status is completed as ready or failed, or left pending for P.
  Batch batch(d, int(states.size()));
  for (size_t b = 0; b < states.size(); ++b) {
    for (uint64_t i = 0; i < batch.npus[b]->size; ++i) batch.npus[b]->data[i] = uint8_t(i + 24 * b);
    // complete(true) marks a buffer ready and complete(false) marks it failed; pending entries are
    // never completed.
    if (states[b] != P) batch.buffers[b].status->complete(states[b] == R);
  }
  return batch;
}

TEST(BuffersToTensor, ConvertsIntoARankThreeTensorFromOneBuffer) {
  const Designation d = DesignationBuilder(2, 3, 4).type(DataType::Int8).output();
  Batch batch = readyOutputs(d, {R});
  std::vector<float> out(24, -1.0f);
  const tessar::Tensor tensor(out.data(), {2, 3, 4}, tessar::DType::kF32);
  // A rank-3 tensor has no batch dimension and is accepted with exactly one buffer. The Int8 bytes
  // 0..23 become the floats 0..23.
  EXPECT_EQ(buffersToTensor(tensor, batch.buffers, "y", d, false, kOne), StatusCode::OK);
  EXPECT_EQ(out, ramp(24));
}

TEST(BuffersToTensor, RefusesBatchMismatchesAndUint8Tensors) {
  const Designation d = DesignationBuilder(2, 3, 4).type(DataType::Int8).output();
  std::vector<float> out(48, -1.0f);
  std::vector<uint8_t> bytes(24, 0xEE);
  {
    Batch batch = readyOutputs(d, {R, R});
    nq_test::LogCapture log;
    const tessar::Tensor rank3(out.data(), {2, 3, 4}, tessar::DType::kF32);
    // A rank-3 tensor with two buffers is refused for lacking a batch dimension. The rank-4 tensor
    // below has batch 3 against two buffers and is refused on count. Neither call writes to out.
    EXPECT_EQ(buffersToTensor(rank3, batch.buffers, "y", d, false, kOne), StatusCode::Model_ShapeMismatched);
    const tessar::Tensor rank4(out.data(), {3, 2, 3, 4}, tessar::DType::kF32);
    EXPECT_EQ(buffersToTensor(rank4, batch.buffers, "y", d, false, kOne), StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.messages(spdlog::level::err),
              (std::vector<std::string>{"Buf batch size is not 1, even though tensor shape has no batch dim",
                                        "Batch size does not match, 2 vs. 3"}));
    EXPECT_EQ(out, std::vector<float>(48, -1.0f));
  }
  {
    Batch batch = readyOutputs(d, {R});
    const tessar::Tensor u8(bytes.data(), {2, 3, 4}, tessar::DType::kU8);
    nq_test::LogCapture log;
    // The batch form refuses a uint8 tensor outright and leaves the bytes at 0xEE. Note the
    // capital U in this direction's dtype message.
    EXPECT_EQ(buffersToTensor(u8, batch.buffers, "y", d, false, kOne), StatusCode::Model_DtypeMismatched);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"\"y\": Unexpected dtype, 0"});
    EXPECT_EQ(bytes, std::vector<uint8_t>(24, 0xEE));
    // The single-buffer form takes uint8 tensors: Int8 NPU data has its sign flipped.
    EXPECT_EQ(bufferToTensor(u8, batch.buffers[0], "y", d, false, 0, kOne), StatusCode::OK);
    // Byte 5 comes back as 0x85, and byte 0 as 0x80.
    for (size_t i = 0; i < 24; ++i) EXPECT_EQ(bytes[i], uint8_t(i ^ 0x80));
  }
}

TEST(BuffersToTensor, StopsAtAFailedBufferWithoutConvertingIt) {
  const Designation d = DesignationBuilder(2, 3, 4).type(DataType::Int8).output();
  // Buffers ready, failed, ready. Conversion goes in order, so item 0 is written before the
  // failure is seen, and item 2 is left alone even though it is ready.
  Batch batch = readyOutputs(d, {R, F, R});
  std::vector<int8_t> out(72, 99);
  const tessar::Tensor tensor(out.data(), {3, 2, 3, 4}, tessar::DType::kI8);
  nq_test::LogCapture log;
  EXPECT_EQ(buffersToTensor(tensor, batch.buffers, "y", d, false, kOne), StatusCode::Driver_FailedToReadMemoryBuffer);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Output buffer of \"y\" failed on the NPU; nothing converted."});
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(out[i], int8_t(i));
  // Items 1 and 2 keep the fill value 99.
  EXPECT_EQ(std::vector<int8_t>(out.begin() + 24, out.end()), std::vector<int8_t>(48, 99));
}

TEST(BufferToTensor, NamesTheOutputAfterAFailedConversion) {
  const Designation d = DesignationBuilder(2, 3, 4).type(DataType::Int8).output();
  Batch batch = readyOutputs(d, {R});
  std::vector<float> out(24, -1.0f);
  const tessar::Tensor tensor(out.data(), {1, 2, 3, 4}, tessar::DType::kF32);
  nq_test::LogCapture log;
  // The factor list {1, 1, 0} is refused before anything is converted, so out keeps its -1 fill.
  EXPECT_EQ(bufferToTensor(tensor, batch.buffers[0], "y", d, false, 0, {1, 1, 0}), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"Sequence length factors (1, 1, 0) must each be at least 1.",
                                      "Failed to reposition output \"y\"."}));
  EXPECT_EQ(out, std::vector<float>(24, -1.0f));
}

// The raw forms take a bare pointer and byte count plus an explicit element type. Each refusal
// below leaves the NPU bytes untouched, and the three error lines are logged in call order.
TEST(RawForms, ConvertByTypeAndCheckTheNpuSize) {
  const Designation d = asIs();
  const std::vector<float> x = ramp(24);
  NpuBuffer npu(d, kOne);
  nq_test::LogCapture log;
  EXPECT_EQ(tensorToBuffer(npu.data, npu.size, x.data(), d, false, kOne, DataType::Float16),
            StatusCode::Model_DtypeMismatched);
  // One byte fewer than the 24 the tensor needs is refused with a size mismatch.
  EXPECT_EQ(tensorToBuffer(npu.data, npu.size - 1, x.data(), d, false, kOne, DataType::Float32),
            StatusCode::Model_BufferSizeMismatched);
  EXPECT_TRUE(npu.untouched());
  EXPECT_EQ(tensorToBuffer(npu.data, npu.size, x.data(), d, false, kOne, DataType::Float32), StatusCode::OK);
  EXPECT_TRUE(holdsRamp(npu, 0));
  std::vector<int8_t> back(24, 0);
  // BInt16 is refused as a target for reading back, while Int8 below copies bytes 0..23 as they
  // are.
  EXPECT_EQ(bufferToTensor(back.data(), npu.data, npu.size, d, false, kOne, DataType::BInt16),
            StatusCode::Model_DtypeMismatched);
  EXPECT_EQ(bufferToTensor(back.data(), npu.data, npu.size, d, false, kOne, DataType::Int8), StatusCode::OK);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(back[i], int8_t(i));
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"unexpected dtype, 1",
                                      "NPU buffer of 23 bytes is too small: the tensor takes 24 bytes.",
                                      "Unexpected dtype, 4"}));
}

// ---------------------------------------------------------------------------
// The lists behind the model's public reposition calls.

// A bundle description with one designation per (h, w, c) tensor, every one
// laid out as is in Int8 with scale 1; `withoutMemory` marks I/O type 5.
struct Bundle {
  // Fills in0, in1, … each accepting Float32 and Uint8 elements, and out0, out1, … with no element
  // list. io_type is 5 where a flag is set, and 0 otherwise, including for entries past the end of
  // a shorter flag vector.
  Bundle(std::vector<Designation> inputs, std::vector<Designation> outputs, std::vector<bool> inputsWithoutMemory = {},
         std::vector<bool> outputsWithoutMemory = {}) {
    std::vector<zft::Input> inputRecords(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      inputRecords[i].name = "in" + std::to_string(i);
      inputRecords[i].byte_list = {uint8_t(DataType::Float32), uint8_t(DataType::Uint8)};
      inputRecords[i].io_type = i < inputsWithoutMemory.size() && inputsWithoutMemory[i] ? 5 : 0;
    }
    std::vector<zft::Output> outputRecords(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      outputRecords[i].name = "out" + std::to_string(i);
      outputRecords[i].io_type = i < outputsWithoutMemory.size() && outputsWithoutMemory[i] ? 5 : 0;
    }
    bundle.setInputs(std::move(inputRecords));
    bundle.setOutputs(std::move(outputRecords));
    // desc points at this object's own bundle member, so a copied or moved Bundle would leave desc
    // pointing at the original.
    desc.mBundle = &bundle;
    desc.mInputDesignations = std::move(inputs);
    desc.mOutputDesignations = std::move(outputs);
  }
  zft::Bundle bundle;
  NPUOpDesc desc;
};

TEST(RepositionInputBuffers, ConvertsEveryRequestOfEveryInputFromItsOffset) {
  const Designation small = DesignationBuilder(1, 2, 2).type(DataType::Int8).input();
  Bundle model({small, asIs()}, {});
  // The small input has 1·2·2 = 4 elements. Factors {2, 1, 1} give 8 elements per request, and the
  // array holds two requests back to back.
  std::vector<float> first = ramp(2 * 8);  // two requests of {2, 1, 1} factors: 8 elements each
  // Requests of the second input start at offsets 0 and 24, so b0 should get 40..63 and b1 64..87.
  std::vector<float> second = ramp(2 * 24, 40);
  NpuBuffer a0(small, {2, 1, 1}), a1(small, {2, 1, 1}), b0(asIs(), kOne), b1(asIs(), kOne);
  // Outer list per input, inner list per request, matching the order of the pointer arrays.
  const std::vector<std::vector<Buffer>> buffers = {{a0.buffer(), a1.buffer()}, {b0.buffer(), b1.buffer()}};
  ASSERT_EQ(repositionInputBuffers(model.desc, std::vector<float*>{first.data(), second.data()}, buffers,
                                   {{2, 1, 1}, {1, 1, 1}}),
            StatusCode::OK);
  EXPECT_TRUE(holdsRamp(a0, 0));
  EXPECT_TRUE(holdsRamp(a1, 8));
  EXPECT_TRUE(holdsRamp(b0, 40));
  EXPECT_TRUE(holdsRamp(b1, 64));
}

TEST(RepositionInputBuffers, RefusesCountsThatDoNotMatchTheBundle) {
  Bundle model({asIs(), asIs()}, {});
  std::vector<float> x = ramp(24);
  NpuBuffer npu(asIs(), kOne);
  const std::vector<Buffer> one = {npu.buffer()};
  // Each row breaks one count rule. Rows with empty seqlens show that an empty list passes the
  // seqlens check. All rows return a shape mismatch.
  const struct {
    const char* name;
    std::vector<float*> inputs;
    std::vector<std::vector<Buffer>> buffers;
    std::vector<std::vector<int>> seqlens;
    std::vector<std::string> lines;
  } rows[] = {
      {"arrays and lists differ",
       {x.data(), x.data()},
       {one},
       {},
       {"Size of inputs and input_bufss is mismatched (inputs.size(): 2, input_bufss.size(): 1"}},
      {"fewer inputs than the bundle",
       {x.data()},
       {one},
       {},
       {"Number of inputs (1) does not match the 2 inputs of the NPU bundle."}},
      {"no inputs for a bundle with two",
       {},
       {},
       {},
       {"Number of inputs (0) does not match the 2 inputs of the NPU bundle."}},
      {"seqlens for one input",
       {x.data(), x.data()},
       {one, one},
       {{1, 1, 1}},
       {"Size of inputs and seqlens is mismatched (inputs.size(): 2, seqlens.size(): 1"}},
      {"seqlens entry of two values",
       {x.data(), x.data()},
       {one, one},
       {{1, 1}, {1, 1, 1}},
       {"Sequence lengths must hold 3 factors (actual: 2).", "Failed to reposition input \"in0\"."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    EXPECT_EQ(repositionInputBuffers(model.desc, row.inputs, row.buffers, row.seqlens),
              StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.messages(spdlog::level::err), row.lines);
    // The one NPU buffer is shared by all rows and none of them may write it.
    EXPECT_TRUE(npu.untouched());
  }
}

TEST(RepositionInputBuffers, RefusesAnElementTypeTheBundleDoesNotTake) {
  Bundle model({asIs()}, {});
  // Dropping Uint8 from the accepted element types makes uint8 input data unacceptable for in0.
  model.bundle.getInputs()[0].byte_list = {uint8_t(DataType::Float32)};
  std::vector<uint8_t> bytes(24, 1);
  NpuBuffer npu(asIs(), kOne);
  nq_test::LogCapture log;
  EXPECT_EQ(repositionInputBuffers(model.desc, std::vector<uint8_t*>{bytes.data()}, {{npu.buffer()}}, {}),
            StatusCode::Model_DtypeMismatched);
  // This refusal returns a dtype mismatch without logging any error line.
  EXPECT_EQ(log.errors(), 0u);
  EXPECT_TRUE(npu.untouched());
}

TEST(RepositionInputBuffers, SkipsInputsWithoutHostMemory) {
  // in0 is flagged io_type 5 and given a buffer with no memory; it is skipped rather than refused.
  Bundle model({asIs(), asIs()}, {}, {true, false});
  std::vector<uint8_t> bytes(24, 1);
  NpuBuffer npu(asIs(), kOne);
  const Buffer noMemory{nullptr, npu.size};
  EXPECT_EQ(repositionInputBuffers(model.desc, std::vector<uint8_t*>{bytes.data(), bytes.data()},
                                   {{noMemory}, {npu.buffer()}}, {}),
            StatusCode::OK);
  // Only in1 is converted: each byte 1 becomes 1 ^ 0x80 = 0x81.
  for (uint64_t i = 0; i < npu.size; ++i) EXPECT_EQ(npu.data[i], 0x81);
}

TEST(RepositionOutputBuffers, SizesVectorsForEveryRequest) {
  const Designation thousand = DesignationBuilder(10, 10, 10).type(DataType::Int8).output();
  Bundle model({}, {thousand});
  NpuBuffer first(thousand, kOne), second(thousand, kOne);
  std::memset(first.data, 3, first.size);
  std::memset(second.data, 5, second.size);
  std::vector<std::vector<float>> outputs;
  // The vector form resizes each output to requests × elements, here 2 × 1000 = 2000. The first
  // buffer fills the first half.
  EXPECT_EQ(repositionOutputBuffers(model.desc, {{first.buffer(), second.buffer()}}, outputs, {}), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].size(), 2000u);
  EXPECT_EQ(std::vector<float>(outputs[0].begin(), outputs[0].begin() + 1000), std::vector<float>(1000, 3.0f));
  EXPECT_EQ(std::vector<float>(outputs[0].begin() + 1000, outputs[0].end()), std::vector<float>(1000, 5.0f));
}

TEST(RepositionOutputBuffers, ConvertsEveryBufferAndReturnsTheFirstFailure) {
  const Designation d = DesignationBuilder(2, 3, 4).type(DataType::Int8).output();
  // Output 1 is one byte short, and output 3 is flagged io_type 5 with a null buffer.
  Bundle model({}, {d, d, d, d}, {}, {false, false, false, true});
  Batch ok0 = readyOutputs(d, {R}), ok2 = readyOutputs(d, {R});
  NpuBuffer shortBuffer(d, kOne, 1);
  std::vector<float> out0(24, -1), out1(24, -1), out2(24, -1), out3(24, -1);
  std::vector<float*> outputs = {out0.data(), out1.data(), out2.data(), out3.data()};
  const std::vector<std::vector<Buffer>> buffers = {
      {ok0.buffers[0]}, {shortBuffer.buffer()}, {ok2.buffers[0]}, {Buffer{nullptr, 24}}};
  nq_test::LogCapture log;
  // Conversion continues past the failing output 1, so out2 is still filled. The first failure's
  // code is returned, and output 3 is skipped without any log line.
  EXPECT_EQ(repositionOutputBuffers(model.desc, buffers, outputs, {}), StatusCode::Model_BufferSizeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"NPU buffer of 23 bytes is too small: the tensor takes 24 bytes.",
                                      "Failed to reposition output \"out1\"."}));
  EXPECT_EQ(out0, ramp(24));
  EXPECT_EQ(out1, std::vector<float>(24, -1));
  EXPECT_EQ(out2, ramp(24));
  EXPECT_EQ(out3, std::vector<float>(24, -1));
}

TEST(RepositionOutputBuffers, RefusesCountsThatDoNotMatchTheBundle) {
  const Designation d = DesignationBuilder(2, 3, 4).type(DataType::Int8).output();
  Bundle model({}, {d, d});
  std::vector<float> out(24);
  std::vector<std::vector<float>> vectors;
  nq_test::LogCapture log;
  // The pointer form counts one output array against the bundle's two outputs.
  EXPECT_EQ(repositionOutputBuffers(model.desc, {{}}, std::vector<float*>{out.data()}, {}),
            StatusCode::Model_ShapeMismatched);
  // The vector form takes its output count from the bundle, 2, and compares it with one buffer
  // list. The third call has matching lists but only one seqlens entry.
  EXPECT_EQ(repositionOutputBuffers(model.desc, {{}}, vectors, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(repositionOutputBuffers(model.desc, {{}, {}}, vectors, {{1, 1, 1}}), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{
                "Number of outputs (1) does not match the 2 outputs of the NPU bundle.",
                "Size of outputs and output_bufss is mismatched (outputs.size(): 2, output_bufss.size(): 1",
                "Size of outputs and seqlens is mismatched (outputs.size(): 2, seqlens.size(): 1"}));
}

}  // namespace
