// What a synchronous request makes before its NPU run: the input views and
// the batch, the output containers and their views, and the refusals of
// requests whose pointers, shapes or buffers do not fit the model.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "../../model/model_fixture.h"
#include "inference/request/front_end_checks.h"
#include "inference/request/input_tensors.h"
#include "inference/request/output_data.h"
#include "model/io_buffers.h"

namespace model_test {
namespace {

using Shape = std::vector<int64_t>;
using Shapes = std::vector<Shape>;

class RequestPreparationTest : public ModelTest {
 protected:
  std::unique_ptr<ModelImpl> createFrom(const writer::ModelSpec& spec) {
    Created created = create(write(spec));
    EXPECT_EQ(created.status, StatusCode::OK);
    return std::move(created.model);
  }
};

TEST_F(RequestPreparationTest, InputViewsAndTheBatch) {
  const std::unique_ptr<ModelImpl> model = createFrom(writer::variantsModel(0x70000));
  ASSERT_NE(model, nullptr);
  struct Case {
    const char* name;
    size_t variant;
    Shape shape;
    Shape view;
    int32_t batch;
    bool fourDimensional;
  };
  const Case cases[] = {
      {"three dimensions, four-dimensional source", 0, {4, 4, 3}, {1, 4, 4, 3}, 1, false},
      {"batched, four-dimensional source", 0, {1, 4, 4, 3}, {1, 4, 4, 3}, 1, true},
      {"batch of two, four-dimensional source", 0, {2, 4, 4, 3}, {2, 4, 4, 3}, 2, true},
      // Against a three-dimensional source the view's first extent is the height, never a batch.
      {"three dimensions, three-dimensional source", 2, {8, 16, 3}, {8, 16, 3}, 1, false},
      {"leading 1, three-dimensional source", 2, {1, 8, 16, 3}, {8, 16, 3}, 1, true},
      {"batch of two, three-dimensional source", 2, {2, 8, 16, 3}, {2, 8, 16, 3}, 2, true},
  };
  std::vector<float> memory(2 * 8 * 16 * 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelDesc& desc = model->mModelDescs[c.variant];
    const RequestBatch fromShapes = requestBatchOf(Shapes{c.shape});
    EXPECT_EQ(fromShapes.batch, c.batch);
    EXPECT_EQ(fromShapes.fourDimensional, c.fourDimensional);

    const std::vector<tessar::Tensor> raw = makeInputTensors(desc, std::vector<float*>{memory.data()}, Shapes{c.shape});
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].shape, c.view);
    EXPECT_EQ(raw[0].firstElement(), reinterpret_cast<char*>(memory.data()));
    EXPECT_EQ(raw[0].dtype, tessar::DType::kF32);
    EXPECT_TRUE(raw[0].is_contiguous());
    EXPECT_FALSE(raw[0].data.owner);  // a view: nothing copied, nothing owned

    const std::vector<NDArray<uint8_t>> arrays = {
        NDArray<uint8_t>(reinterpret_cast<uint8_t*>(memory.data()), c.shape)};
    const RequestBatch fromArrays = requestBatchOf(arrays);
    EXPECT_EQ(fromArrays.batch, c.batch);
    EXPECT_EQ(fromArrays.fourDimensional, c.fourDimensional);
    const std::vector<tessar::Tensor> viewed = makeInputTensors(desc, arrays);
    ASSERT_EQ(viewed.size(), 1u);
    EXPECT_EQ(viewed[0].shape, c.view);
    EXPECT_EQ(viewed[0].dtype, tessar::DType::kU8);
    EXPECT_EQ(viewed[0].firstElement(), reinterpret_cast<char*>(memory.data()));
  }
  EXPECT_TRUE(makeInputTensors(model->mModelDescs[0], std::vector<NDArray<int8_t>>{}).empty());
}

TEST_F(RequestPreparationTest, OutputArraysAreSizedOrKept) {
  const std::unique_ptr<ModelImpl> model = createFrom(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  const NPUOpDesc& desc = model->mNPUOpDescs.at(0);
  std::vector<tessar::Tensor> views;

  struct Case {
    const char* name;
    int batch;
    bool fourDimensional;
    MemoryFormat format;
    Shape array;
    Shape view;
  };
  const Case cases[] = {
      {"plain HWC", 1, false, MemoryFormat::HWC, {4, 4, 3}, {1, 4, 4, 3}},
      {"batched HWC", 1, true, MemoryFormat::HWC, {1, 4, 4, 3}, {1, 4, 4, 3}},
      {"batch of three", 3, true, MemoryFormat::HWC, {3, 4, 4, 3}, {3, 4, 4, 3}},
      {"plain CHW", 1, false, MemoryFormat::CHW, {3, 4, 4}, {1, 3, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NDArray<float>> outputs(3);  // arrays past the model's outputs are dropped
    ASSERT_EQ(acquireOutputData(desc, c.batch, c.fourDimensional, c.format, {}, outputs, views), StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(outputs[0].shape(), c.array);
    ASSERT_NE(outputs[0].data(), nullptr);
    EXPECT_EQ(views[0].shape, c.view);
    EXPECT_EQ(views[0].dtype, tessar::DType::kF32);
    EXPECT_EQ(views[0].firstElement(), reinterpret_cast<char*>(outputs[0].data()));
    EXPECT_EQ(views[0].numel(), outputs[0].size());
  }

  // A right-shaped array, the caller's own memory, is written in place.
  std::vector<int8_t> caller(48);
  std::vector<NDArray<int8_t>> inPlace = {NDArray<int8_t>(caller.data(), {4, 4, 3})};
  ASSERT_EQ(acquireOutputData(desc, 1, false, MemoryFormat::HWC, {}, inPlace, views), StatusCode::OK);
  EXPECT_EQ(inPlace[0].data(), caller.data());
  EXPECT_EQ(views[0].firstElement(), reinterpret_cast<char*>(caller.data()));
  EXPECT_EQ(views[0].dtype, tessar::DType::kI8);

  // The right shape without memory for it is replaced, never written through.
  std::vector<NDArray<int8_t>> hollow = {NDArray<int8_t>(nullptr, {4, 4, 3})};
  ASSERT_EQ(acquireOutputData(desc, 1, false, MemoryFormat::HWC, {}, hollow, views), StatusCode::OK);
  EXPECT_NE(hollow[0].data(), nullptr);
  EXPECT_EQ(hollow[0].size(), 48);

  nq_test::LogCapture log;
  EXPECT_EQ(acquireOutputData(desc, 1, false, static_cast<MemoryFormat>(2), {}, hollow, views),
            StatusCode::Model_UnexpectedMemoryFormat);
  EXPECT_EQ(log.errors(), 1u);
}

TEST_F(RequestPreparationTest, RefusedOutputMemoryLeavesTheEmptyArray) {
  const std::unique_ptr<ModelImpl> model = createFrom(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  const NPUOpDesc& desc = model->mNPUOpDescs.at(0);
  std::vector<tessar::Tensor> views;
  std::vector<NDArray<float>> outputs;
  const int huge = std::numeric_limits<int32_t>::max();  // 2^31 x 48 floats
  nq_test::LogCapture log;
  EXPECT_EQ(acquireOutputData(desc, huge, true, MemoryFormat::HWC, {}, outputs, views), StatusCode::BadAlloc);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].size(), 0);
  EXPECT_EQ(outputs[0].data(), nullptr);
  EXPECT_TRUE(outputs[0].shape().empty());
  EXPECT_EQ(log.errors(), 1u);
  // A retry with the same list gets memory of its own, not a view through null.
  ASSERT_EQ(acquireOutputData(desc, 1, true, MemoryFormat::HWC, {}, outputs, views), StatusCode::OK);
  ASSERT_NE(outputs[0].data(), nullptr);
  outputs[0].data()[47] = 1.0f;
}

TEST_F(RequestPreparationTest, OutputVectorsTakeTheBatchedCount) {
  const std::unique_ptr<ModelImpl> model = createFrom(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  std::vector<tessar::Tensor> views;
  std::vector<std::vector<int8_t>> outputs(2, std::vector<int8_t>(5, 9));
  ASSERT_EQ(acquireOutputData(model->mNPUOpDescs[0], 2, MemoryFormat::CHW, {}, outputs, views), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].size(), 96u);
  EXPECT_EQ(outputs[0][0], 9);  // kept up to the new size
  EXPECT_EQ(outputs[0][95], 0);
  EXPECT_EQ(views[0].shape, (Shape{2, 3, 4, 4}));
  EXPECT_EQ(views[0].firstElement(), reinterpret_cast<char*>(outputs[0].data()));
}

TEST_F(RequestPreparationTest, ShapesFromTheModelAndPointerCounts) {
  const std::unique_ptr<ModelImpl> model = createFrom(writer::variantsModel(0x70000));
  ASSERT_NE(model, nullptr);
  Shapes shapes;
  ASSERT_EQ(model->inputShapesFromModel(1, MemoryFormat::HWC, shapes), StatusCode::OK);
  EXPECT_EQ(shapes, (Shapes{{1, 4, 4, 3}}));
  ASSERT_EQ(model->inputShapesFromModel(4, MemoryFormat::CHW, shapes), StatusCode::OK);
  EXPECT_EQ(shapes, (Shapes{{4, 3, 4, 4}}));

  model->mModelDescs[0].mInputShapes = {{4, 4}};
  nq_test::LogCapture log;
  EXPECT_EQ(model->inputShapesFromModel(1, MemoryFormat::HWC, shapes), StatusCode::Model_ShapeMismatched);
  EXPECT_TRUE(shapes.empty());
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Model input[0] shape (4, 4) has fewer than three dimensions."});

  log.clear();
  EXPECT_EQ(checkPointerCount(1, 1), StatusCode::OK);
  EXPECT_EQ(checkPointerCount(2, 1), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(checkPointerCount(0, 1), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"Got 2 input pointers for 1 input shapes.",
                                      "Got 0 input pointers for 1 input shapes."}));
}

TEST_F(RequestPreparationTest, Int8OutputsOnly) {
  const std::unique_ptr<ModelImpl> model = createFrom(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(checkInt8Outputs(model->mNPUOpDescs[0]), StatusCode::OK);
  NPUOpDesc floatOutputs = model->mNPUOpDescs[0];
  floatOutputs.mOutputDesignations[0].dataType = static_cast<uint8_t>(DataType::Float32);
  nq_test::LogCapture log;
  EXPECT_EQ(checkInt8Outputs(floatOutputs), StatusCode::Model_DtypeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Int8 Output is not supported for a model with non-Int8 NPU DataType."});
}

TEST_F(RequestPreparationTest, BufferListsAreCheckedBeforeAnyTask) {
  const std::unique_ptr<ModelImpl> model = createFrom(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  const NPUOpDesc& desc = model->mNPUOpDescs[0];
  // Four rows of four columns of one 64-channel int8 block.
  uint64_t size = 0;
  ASSERT_EQ(computeNpuBufferSize(desc.mInputDesignations[0], desc.mInputDesignations[0].dataType, 1, 1, 1, size),
            StatusCode::OK);
  ASSERT_EQ(size, 1024u);
  std::vector<uint8_t> memory(1024 * 8);
  const auto buffer = [&](size_t n, uint64_t bytes = 1024) { return Buffer{memory.data() + n * 1024, bytes}; };
  using Lists = std::vector<std::vector<Buffer>>;
  struct Case {
    const char* name;
    Lists inputs;
    std::optional<Lists> outputs;
    StatusCode status;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"one request", {{buffer(0)}}, Lists{{buffer(1)}}, StatusCode::OK, {}},
      {"three requests", {{buffer(0), buffer(1), buffer(2)}}, Lists{{buffer(3), buffer(4), buffer(5)}},
       StatusCode::OK, {}},
      {"outputs converted by the call", {{buffer(0), buffer(1)}}, std::nullopt, StatusCode::OK, {}},
      {"no inputs", {}, Lists{{buffer(1)}}, StatusCode::Model_ShapeMismatched,
       {"Got 0 input buffer lists for 1 inputs."}},
      {"an input too many", {{buffer(0)}, {buffer(1)}}, Lists{{buffer(2)}}, StatusCode::Model_ShapeMismatched,
       {"Got 2 input buffer lists for 1 inputs."}},
      {"no requests", {{}}, Lists{{}}, StatusCode::Model_ShapeMismatched, {"Input[0] has no buffers."}},
      {"no output lists", {{buffer(0)}}, Lists{}, StatusCode::Model_ShapeMismatched,
       {"Got 0 output buffer lists for 1 outputs."}},
      {"outputs for another batch", {{buffer(0)}}, Lists{{buffer(1), buffer(2)}}, StatusCode::Model_ShapeMismatched,
       {"Output[0] has 2 buffers for a batch of 1."}},
      {"short input", {{buffer(0), buffer(1, 1000)}}, Lists{{buffer(2), buffer(3)}},
       StatusCode::Model_BufferSizeMismatched, {"Input[0] buffer 1 holds 1000 bytes; its layout takes 1024."}},
      {"long output", {{buffer(0)}}, Lists{{buffer(1, 2048)}}, StatusCode::Model_BufferSizeMismatched,
       {"Output[0] buffer 0 holds 2048 bytes; its layout takes 1024."}},
      {"output without memory", {{buffer(0)}}, Lists{{Buffer{nullptr, 1024}}}, StatusCode::Model_BufferSizeMismatched,
       {"Output[0] buffer 0 has no memory."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nq_test::LogCapture log;
    const Lists* outputs = c.outputs ? &*c.outputs : nullptr;
    EXPECT_EQ(checkRequestBuffers(desc, desc, c.inputs, outputs, InferInfo()), c.status);
    EXPECT_EQ(log.messages(spdlog::level::err), c.errors);
  }
  // A request's factors size its buffers.
  InferInfo doubled;
  doubled.inputSeqlens = {{2, 1, 1}};
  doubled.outputSeqlens = {{1, 1, 1}};
  nq_test::LogCapture log;
  EXPECT_EQ(checkRequestBuffers(desc, desc, {{buffer(0)}}, nullptr, doubled), StatusCode::Model_BufferSizeMismatched);
  EXPECT_EQ(checkRequestBuffers(desc, desc, {{buffer(0, 2048)}}, nullptr, doubled), StatusCode::OK);
}

}  // namespace
}  // namespace model_test
