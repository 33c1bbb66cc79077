// The model's reposition calls on models created from written files: the
// bundle is found through the variant, the element types the file accepts
// decide the instance, and the counts are checked against the variant.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model_fixture.h"
#include "npu_test_buffers.h"

namespace {

using namespace model_test;
using nq_convert_test::kFill;
using nq_convert_test::NpuBuffer;
using nq_convert_test::UserBuffer;

// Three sequence-length factors of 1. The refusal rows below show that an entry must hold exactly
// 3 factors and that each must be at least 1. Passed to NpuBuffer, it sizes the buffer for a
// single sequence.
const std::vector<int> kOne{1, 1, 1};
// The 48 user elements, read as 4 x 4 pixels of 3 channels in the way npuPosition reads them.
constexpr size_t kElements = 4 * 4 * 3;
// The byte stride of one pixel in the NPU layout. For example, element 5 is pixel 1, channel 2, so
// npuPosition gives 1 * 64 + 2 = 66.
constexpr size_t kBlock = 64;

// The NPU position of user element (h, w, c) in the minimal preset's layout:
// one 64-channel block per pixel.
size_t npuPosition(size_t element) { return element / 3 * kBlock + element % 3; }

// Adds to the shared fixture a creation helper and accessors for the first NPU op's first input
// and output designation. The NPU buffers are sized from these designations.
class ModelReposition : public ModelTest {
 protected:
  // Uses EXPECT rather than ASSERT, so a failed creation still returns its (possibly null) model.
  // Each test then stops on it with ASSERT_NE.
  std::unique_ptr<ModelImpl> created(const writer::ModelSpec& spec) {
    Created result = create(write(spec));
    EXPECT_EQ(result.status, StatusCode::OK);
    EXPECT_EQ(result.errors, std::vector<std::string>{});
    return std::move(result.model);
  }
  // The .at calls throw std::out_of_range instead of reading past the end when the model has no
  // NPU op or no designation.
  static const Designation& input(const ModelImpl& model) { return model.mNPUOpDescs.at(0).mInputDesignations.at(0); }
  static const Designation& output(const ModelImpl& model) {
    return model.mNPUOpDescs.at(0).mOutputDesignations.at(0);
  }
};

// Every preset starts from this one model. The presets below change only the first bundle's first
// input or output.
writer::ModelSpec minimalPreset() { return writer::minimalModel(0x70000); }

// Inputs that also take uint8 arrays, laid out as Uint8 on the NPU.
writer::ModelSpec uint8Preset() {
  writer::ModelSpec spec = minimalPreset();
  // byte_list holds the element types the input accepts. With Uint8 in it, a uint8_t array passes
  // the element-type check. On the minimal preset, the refusal row "uint8 arrays the bundle does
  // not take" shows that such an array is refused.
  spec.bundles[0].inputs[0].byte_list = {uint8_t(DataType::Uint8), uint8_t(DataType::Int8)};
  spec.bundles[0].inputs[0].npu_data_type = uint8_t(DataType::Uint8);
  return spec;
}

// The output holds 10 x 10 x 10 = 1000 elements.
writer::ModelSpec thousandOutputPreset() {
  writer::ModelSpec spec = minimalPreset();
  zft::Output& out = spec.bundles[0].outputs[0];
  // Height and width are set in all three views, and channel in its original and reshaped views.
  // The output then counts 10 x 10 x 10 elements whichever of these views is read.
  out.original_height = out.height = out.reshaped_height = 10;
  out.original_width = out.width = out.reshaped_width = 10;
  out.original_channel = out.reshaped_channel = 10;
  return spec;
}

TEST_F(ModelReposition, FloatInputsRoundTripThroughTheBundleLayout) {
  const std::unique_ptr<ModelImpl> model = created(minimalPreset());
  ASSERT_NE(model, nullptr);
  UserBuffer<float> user(kElements);
  // The values run from -24 to 23. Each is exactly representable as int8, so the NPU bytes can be
  // compared as exact integers.
  for (size_t i = 0; i < kElements; ++i) user.data()[i] = static_cast<float>(static_cast<int>(i) - 24);
  NpuBuffer npu(input(*model), kOne);
  ASSERT_EQ(model->repositionInputs(0, std::vector<float*>{user.data()}, {{npu.buffer()}}, {}), StatusCode::OK);
  for (size_t i = 0; i < kElements; ++i) {
    // Element i must land at npuPosition(i). For example, element 4 (pixel 1, channel 1) is
    // expected at byte 65, holding -20. The bytes between a pixel's 3 channels and the next block
    // are not checked.
    EXPECT_EQ(static_cast<int8_t>(npu.data[npuPosition(i)]), static_cast<int>(i) - 24) << "element " << i;
  }
  // Checks that the input call left the canaries of the user buffer as they were.
  EXPECT_TRUE(user.canariesIntact());

  // Input and output share one layout, so the buffer reads back as the output.
  std::vector<std::vector<float>> outputs;
  // This is the vector form. It fills `outputs` with one vector per output of the bundle, so it
  // starts out empty here.
  ASSERT_EQ(model->repositionOutputs(0, {{npu.buffer()}}, outputs, {}), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  // Exact float equality: the values converted to int8 and back must give -24..23 again.
  EXPECT_EQ(outputs[0], std::vector<float>(user.data(), user.data() + kElements));

  UserBuffer<float> back(kElements);
  std::vector<float*> pointers{back.data()};
  // The pointer form writes into caller-owned memory and takes explicit seqlens {1, 1, 1}. It must
  // yield the same floats as the vector form with empty seqlens.
  ASSERT_EQ(model->repositionOutputs(0, {{npu.buffer()}}, pointers, {{1, 1, 1}}), StatusCode::OK);
  EXPECT_EQ(std::vector<float>(back.data(), back.data() + kElements), outputs[0]);
  // The canaries show that the write stayed within the kElements floats of `back`.
  EXPECT_TRUE(back.canariesIntact());
}

TEST_F(ModelReposition, Uint8InputsGoToTheirBytesUnchanged) {
  const std::unique_ptr<ModelImpl> model = created(uint8Preset());
  ASSERT_NE(model, nullptr);
  UserBuffer<uint8_t> user(kElements);
  // The values 200..247 lie above the int8 range. They can only come back equal if the bytes are
  // copied without an int8 conversion.
  for (size_t i = 0; i < kElements; ++i) user.data()[i] = static_cast<uint8_t>(200 + i);
  NpuBuffer npu(input(*model), kOne);
  // A std::vector<uint8_t*> selects the uint8 instance. uint8Preset's byte_list makes the model
  // accept it.
  ASSERT_EQ(model->repositionInputs(0, std::vector<uint8_t*>{user.data()}, {{npu.buffer()}}, {}), StatusCode::OK);
  for (size_t i = 0; i < kElements; ++i) EXPECT_EQ(npu.data[npuPosition(i)], static_cast<uint8_t>(200 + i));
  EXPECT_TRUE(user.canariesIntact());
}

TEST_F(ModelReposition, EachBufferOfAnInputTakesItsOwnRequest) {
  const std::unique_ptr<ModelImpl> model = created(minimalPreset());
  ASSERT_NE(model, nullptr);
  std::vector<float> user(2 * kElements);
  // The first 48 floats are 7 and the next 48 are -7. One user array holds both requests back to
  // back.
  for (size_t i = 0; i < user.size(); ++i) user[i] = i < kElements ? 7.0f : -7.0f;
  NpuBuffer first(input(*model), kOne), second(input(*model), kOne);
  // One input list holding two NPU buffers. Each buffer takes the next kElements of the single
  // user array: 7s to the first and -7s to the second.
  ASSERT_EQ(model->repositionInputs(0, std::vector<float*>{user.data()}, {{first.buffer(), second.buffer()}}, {}),
            StatusCode::OK);
  for (size_t i = 0; i < kElements; ++i) {
    EXPECT_EQ(static_cast<int8_t>(first.data[npuPosition(i)]), 7);
    EXPECT_EQ(static_cast<int8_t>(second.data[npuPosition(i)]), -7);
  }
}

TEST_F(ModelReposition, TwoBuffersOfAThousandElementOutputGiveTwoThousandFloats) {
  const std::unique_ptr<ModelImpl> model = created(thousandOutputPreset());
  ASSERT_NE(model, nullptr);
  NpuBuffer first(output(*model), kOne), second(output(*model), kOne);
  // Every byte of each buffer, padding included, is filled. Every element of the output therefore
  // reads 3 or 5.
  std::memset(first.data, 3, first.size);
  std::memset(second.data, 5, second.size);
  // Starts with 3 vectors of 7 ones. The call must replace them with exactly one vector, so stale
  // contents do not survive.
  std::vector<std::vector<float>> outputs(3, std::vector<float>(7, 1.0f));
  ASSERT_EQ(model->repositionOutputs(0, {{first.buffer(), second.buffer()}}, outputs, {}), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].size(), 2000u);
  // The first buffer's 1000 elements come first, then the second's. Each byte 3 reads back as
  // 3.0f.
  EXPECT_EQ(std::vector<float>(outputs[0].begin(), outputs[0].begin() + 1000), std::vector<float>(1000, 3.0f));
  EXPECT_EQ(std::vector<float>(outputs[0].begin() + 1000, outputs[0].end()), std::vector<float>(1000, 5.0f));
}

TEST_F(ModelReposition, InputsWithoutHostMemoryAreSkipped) {
  writer::ModelSpec spec = minimalPreset();
  // With this io_type on the input, both calls below return OK. The buffer with real memory is
  // still left untouched, so the input is skipped rather than written.
  spec.bundles[0].inputs[0].io_type = 5;
  const std::unique_ptr<ModelImpl> model = created(spec);
  ASSERT_NE(model, nullptr);
  UserBuffer<float> user(kElements);
  NpuBuffer npu(input(*model), kOne);
  // Null data with the buffer's proper size. Only the missing memory differs from the second call.
  const Buffer noMemory{nullptr, npu.size};
  EXPECT_EQ(model->repositionInputs(0, std::vector<float*>{user.data()}, {{noMemory}}, {}), StatusCode::OK);
  EXPECT_EQ(model->repositionInputs(0, std::vector<float*>{user.data()}, {{npu.buffer()}}, {}), StatusCode::OK);
  EXPECT_TRUE(npu.untouched());
}

// The refusals of the reposition calls; nothing is written.
struct RefusalRow {
  // Shown by SCOPED_TRACE, so a failure names its row.
  const char* name;
  // Passed through unchanged. The model has one variant, so -1 and 1 are both out of range.
  int variant;
  // The number of user pointers. Every pointer points at the same user buffer.
  size_t arrays;
  // The number of buffer lists. Each list holds the one NPU buffer.
  size_t lists;
  std::vector<std::vector<int>> seqlens;
  // Chooses the uint8_t* instance of repositionInputs instead of the float* one.
  bool uint8Instance;
  StatusCode status;
  // Every error line, in order; the element-type refusal has none.
  std::vector<std::string> lines;
};

const std::vector<RefusalRow>& inputRefusals() {
  // The size checks come in order. With 0 arrays and 1 list, the array/list mismatch is logged.
  // Only 0 arrays with 0 lists reaches the check against the bundle's 1 input. An entry of 2
  // factors logs two lines: the factor error, then the named input's failure.
  static const std::vector<RefusalRow> rows = {
      {"more arrays than lists", 0, 2, 1, {}, false, StatusCode::Model_ShapeMismatched,
       {"Size of inputs and input_bufss is mismatched (inputs.size(): 2, input_bufss.size(): 1"}},
      {"fewer arrays than lists", 0, 0, 1, {}, false, StatusCode::Model_ShapeMismatched,
       {"Size of inputs and input_bufss is mismatched (inputs.size(): 0, input_bufss.size(): 1"}},
      {"no inputs for a bundle with one", 0, 0, 0, {}, false, StatusCode::Model_ShapeMismatched,
       {"Number of inputs (0) does not match the 1 inputs of the NPU bundle."}},
      {"seqlens of another length", 0, 1, 1, {{1, 1, 1}, {1, 1, 1}}, false, StatusCode::Model_ShapeMismatched,
       {"Size of inputs and seqlens is mismatched (inputs.size(): 1, seqlens.size(): 2"}},
      {"seqlens entry of two values", 0, 1, 1, {{1, 1}}, false, StatusCode::Model_ShapeMismatched,
       {"Sequence lengths must hold 3 factors (actual: 2).", "Failed to reposition input \"input_0\"."}},
      {"uint8 arrays the bundle does not take", 0, 1, 1, {}, true, StatusCode::Model_DtypeMismatched, {}},
      {"negative variant", -1, 1, 1, {}, false, StatusCode::Model_InvalidVariantIdx,
       {"The specified model variant index (-1) is out of range. Please use a value between 0 and 0 (inclusive)."}},
      {"variant past the last", 1, 1, 1, {}, false, StatusCode::Model_InvalidVariantIdx,
       {"The specified model variant index (1) is out of range. Please use a value between 0 and 0 (inclusive)."}},
  };
  return rows;
}

// Each row gets fresh buffers and its own log capture, so one row's state cannot leak into the
// next.
TEST_F(ModelReposition, InputRefusals) {
  const std::unique_ptr<ModelImpl> model = created(minimalPreset());
  ASSERT_NE(model, nullptr);
  for (const RefusalRow& row : inputRefusals()) {
    SCOPED_TRACE(row.name);
    UserBuffer<float> floats(kElements);
    UserBuffer<uint8_t> bytes(kElements);
    NpuBuffer npu(input(*model), kOne);
    // Copies of one list, each holding the same NPU buffer, row.lists times.
    const std::vector<std::vector<Buffer>> lists(row.lists, std::vector<Buffer>{npu.buffer()});
    // Constructed after the model is created, so only errors from the reposition call are
    // compared.
    nq_test::LogCapture log;
    const StatusCode status =
        row.uint8Instance
            ? model->repositionInputs(row.variant, std::vector<uint8_t*>(row.arrays, bytes.data()), lists, row.seqlens)
            : model->repositionInputs(row.variant, std::vector<float*>(row.arrays, floats.data()), lists, row.seqlens);
    EXPECT_EQ(status, row.status);
    // Compares the err-level lines exactly and in order. The element-type row expects an empty
    // vector.
    EXPECT_EQ(log.messages(spdlog::level::err), row.lines);
    // All three buffers are checked, including the one the row did not pass, because a refusal
    // must write nothing.
    EXPECT_TRUE(npu.untouched());
    EXPECT_TRUE(floats.untouched());
    EXPECT_TRUE(bytes.untouched());
  }
}

const std::vector<RefusalRow>& outputRefusals() {
  // Output rows go through the pointer form. The zero-factor row shows that each factor must be at
  // least 1. The input rows show that the count of 3 is checked.
  static const std::vector<RefusalRow> rows = {
      {"more arrays than lists", 0, 2, 1, {}, false, StatusCode::Model_ShapeMismatched,
       {"Size of outputs and output_bufss is mismatched (outputs.size(): 2, output_bufss.size(): 1"}},
      {"seqlens of another length", 0, 1, 1, {{1, 1, 1}, {1, 1, 1}}, false, StatusCode::Model_ShapeMismatched,
       {"Size of outputs and seqlens is mismatched (outputs.size(): 1, seqlens.size(): 2"}},
      {"seqlens entry with a zero factor", 0, 1, 1, {{1, 0, 1}}, false, StatusCode::Model_ShapeMismatched,
       {"Sequence length factors (1, 0, 1) must each be at least 1.", "Failed to reposition output \"output_0\"."}},
      {"variant past the last", 1, 1, 1, {}, false, StatusCode::Model_InvalidVariantIdx,
       {"The specified model variant index (1) is out of range. Please use a value between 0 and 0 (inclusive)."}},
  };
  return rows;
}

TEST_F(ModelReposition, OutputRefusals) {
  const std::unique_ptr<ModelImpl> model = created(minimalPreset());
  ASSERT_NE(model, nullptr);
  for (const RefusalRow& row : outputRefusals()) {
    SCOPED_TRACE(row.name);
    UserBuffer<float> user(kElements);
    NpuBuffer npu(output(*model), kOne);
    const std::vector<std::vector<Buffer>> lists(row.lists, std::vector<Buffer>{npu.buffer()});
    // All pointers point at the same user buffer, row.arrays times.
    std::vector<float*> pointers(row.arrays, user.data());
    nq_test::LogCapture log;
    EXPECT_EQ(model->repositionOutputs(row.variant, lists, pointers, row.seqlens), row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), row.lines);
    EXPECT_TRUE(user.untouched());
  }
}

// The vector form has no caller-side count. Its `outputs` starts empty, yet the message reports
// outputs.size(): 1, the bundle's output count, against the 2 lists passed.
TEST_F(ModelReposition, VectorFormRefusesListsThatDoNotMatchTheOutputs) {
  const std::unique_ptr<ModelImpl> model = created(minimalPreset());
  ASSERT_NE(model, nullptr);
  NpuBuffer npu(output(*model), kOne);
  std::vector<std::vector<float>> outputs;
  nq_test::LogCapture log;
  EXPECT_EQ(model->repositionOutputs(0, {{npu.buffer()}, {npu.buffer()}}, outputs, {}),
            StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{
                "Size of outputs and output_bufss is mismatched (outputs.size(): 1, output_bufss.size(): 2"});
}

}  // namespace
