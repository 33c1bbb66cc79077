// The synchronous front-end up to the NPU run: one row per request kind and
// refusal, with the status, the exact error lines and the output containers
// the run would fill. Models: "echo" (one NPU-only variant of (4, 4, 3)),
// "variants", and a variant with a host layer after its NPU layer.
#include <gtest/gtest.h>

#include <list>

#include <functional>

#include "frontends_fixture.h"
#include "inference/request/sync_request.h"

namespace model_test {
namespace {

using Shape = std::vector<int64_t>;
using Shapes = std::vector<Shape>;

// One table entry: the request callable runs prepareSyncRequest and turns the front-end's own
// output container into shapes, so array and raw-vector front-ends are compared alike; errors are
// the exact err-level lines in order, and outputs are empty for every refusal.
struct Row {
  const char* name;
  std::function<StatusCode(PreparedRequest&, Shapes&)> request;  // fills the output shapes it left
  StatusCode status;
  std::vector<std::string> errors;
  Shapes outputs;
};

class SyncRequestTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Each tuple pairs the member to fill with the spec to write and its file name, so the three
    // models are built the same way in this one loop.
    for (auto [model, spec, name] : {std::tuple{&echo_, writer::echoModel(0x70000), "echo.zft"},
                                     std::tuple{&variants_, writer::variantsModel(0x70000), "variants.zft"},
                                     std::tuple{&offload_, offloadModel(), "offload.zft"}}) {
      Created created = create(write(spec, name));
      // A fatal failure here returns from SetUp, and gtest then skips the test body; the message
      // prints the file name and the creator's errors.
      ASSERT_EQ(created.status, StatusCode::OK) << name << ::testing::PrintToString(created.errors);
      *model = std::move(created.model);
      // A std::list never moves the entries it already holds when one more is emplaced, so each
      // PretendLaunched stays where it was built.
      launched_.emplace_back(**model);  // the run itself is not made here
    }
  }

  // Collects each array's shape in input order; an empty vector gives empty Shapes, which is what
  // refused rows expect.
  template <typename T>
  static Shapes shapesOf(const std::vector<NDArray<T>>& arrays) {
    Shapes shapes;
    for (const NDArray<T>& array : arrays) shapes.push_back(array.shape());
    return shapes;
  }
  // The raw front-end fills flat vectors, so each is reported as a one-element shape holding its
  // size: a 1 x 4 x 4 x 3 float output of 48 values reads as {48}.
  template <typename T>
  static Shapes sizesOf(const std::vector<std::vector<T>>& vectors) {
    Shapes sizes;
    for (const std::vector<T>& vector : vectors) sizes.push_back({static_cast<int64_t>(vector.size())});
    return sizes;
  }

  std::unique_ptr<ModelImpl> echo_;
  std::unique_ptr<ModelImpl> variants_;
  std::unique_ptr<ModelImpl> offload_;
  // Members are destroyed in reverse order of declaration, so launched_ goes before offload_,
  // variants_ and echo_.
  std::list<PretendLaunched> launched_;  // after the models: cleared before they go
  // 2 * 12 * 16 * 3 = 1152 values cover the largest input any row reads, the 8 x 16 x 3 source of
  // 384 values; bytes_ has the same count.
  std::vector<float> floats_ = std::vector<float>(2 * 12 * 16 * 3, 1.5f);
  std::vector<int8_t> bytes_ = std::vector<int8_t>(2 * 12 * 16 * 3, 3);
};

TEST_F(SyncRequestTest, RequestsUpToTheRun) {
  float* f = floats_.data();
  int8_t* b = bytes_.data();
  uint8_t* u = reinterpret_cast<uint8_t*>(bytes_.data());
  const auto hwc = MemoryFormat::HWC;
  const auto chw = MemoryFormat::CHW;
  // The returned request keeps a reference to the model, a fixture member that lives for the whole
  // test, and its own copies of the input arrays and format.
  const auto arrays = [](const ModelImpl& model, std::vector<NDArray<float>> in, MemoryFormat format) {
    return [&model, in, format](PreparedRequest& r, Shapes& out) {
      std::vector<NDArray<float>> outputs;
      const StatusCode sc = prepareSyncRequest(model, in, format, 0, outputs, r);
      out = shapesOf(outputs);
      return sc;
    };
  };
  // element is used only through decltype to pick the output element type: 0.0f gives float output
  // vectors, int8_t{} int8 ones; pointers is auto so float*, int8_t* and uint8_t* vectors each
  // reach their own overload.
  const auto raw = [](const ModelImpl& model, auto pointers, Shapes shapes, MemoryFormat format, auto element) {
    return [&model, pointers, shapes, format](PreparedRequest& r, Shapes& out) {
      std::vector<std::vector<decltype(element)>> outputs;
      const StatusCode sc = prepareSyncRequest(model, pointers, shapes, format, 0, outputs, r);
      out = sizesOf(outputs);
      return sc;
    };
  };
  const Row rows[] = {
      {"arrays, one sample", arrays(*echo_, {NDArray<float>(f, {1, 4, 4, 3})}, hwc), StatusCode::OK, {},
       {{1, 4, 4, 3}}},
      {"arrays without a batch dimension", arrays(*echo_, {NDArray<float>(f, {4, 4, 3})}, hwc), StatusCode::OK, {},
       {{4, 4, 3}}},
      {"arrays, CHW", arrays(*echo_, {NDArray<float>(f, {1, 3, 4, 4})}, chw), StatusCode::OK, {}, {{1, 3, 4, 4}}},
      {"arrays, batch of two", arrays(*echo_, {NDArray<float>(f, {2, 4, 4, 3})}, hwc), StatusCode::OK, {},
       {{2, 4, 4, 3}}},
      {"arrays no variant takes",
       arrays(*echo_, {NDArray<float>(f, {1, 5, 4, 3})}, hwc),
       StatusCode::Model_ShapeMismatched,
       {"Input shape [(1, 5, 4, 3)] is invalid."},
       {}},
      {"array without data",
       arrays(*echo_, {NDArray<float>(nullptr, {1, 4, 4, 3})}, hwc),
       StatusCode::Model_ShapeMismatched,
       {"Input[0] of shape (1, 4, 4, 3) has no data."},
       {}},
      {"raw float", raw(*echo_, std::vector<float*>{f}, Shapes{{1, 4, 4, 3}}, hwc, 0.0f), StatusCode::OK, {}, {{48}}},
      {"raw int8 to int8", raw(*echo_, std::vector<int8_t*>{b}, Shapes{{2, 4, 4, 3}}, hwc, int8_t{}), StatusCode::OK,
       {}, {{96}}},
      {"raw uint8 to float", raw(*echo_, std::vector<uint8_t*>{u}, Shapes{{4, 4, 3}}, hwc, 0.0f), StatusCode::OK, {},
       {{48}}},
      {"pointers unlike shapes",
       raw(*echo_, std::vector<float*>{f, f}, Shapes{{1, 4, 4, 3}}, hwc, 0.0f),
       StatusCode::Model_ShapeMismatched,
       {"Got 2 input pointers for 1 input shapes."},
       {}},
      {"three-dimensional source", raw(*variants_, std::vector<float*>{f}, Shapes{{8, 16, 3}}, hwc, 0.0f),
       StatusCode::OK, {}, {{8 * 16 * 3}}},
      // The layer-by-layer run takes the inputs; it makes the outputs itself.
      {"host layer, float", arrays(*offload_, {NDArray<float>(f, {1, 4, 4, 3})}, hwc), StatusCode::OK, {}, {}},
      {"host layer, CHW",
       arrays(*offload_, {NDArray<float>(f, {1, 3, 4, 4})}, chw),
       StatusCode::Model_ShapeMismatched,
       {"CHW parameter is not expected for a model with CPU-offload."},
       {}},
      {"host layer, batch of two",
       arrays(*offload_, {NDArray<float>(f, {2, 4, 4, 3})}, hwc),
       StatusCode::NotImplemented,
       {"Batched inference is not implemented yet for CPU-offload"},
       {}},
      {"host layer, int8",
       raw(*offload_, std::vector<int8_t*>{b}, Shapes{{4, 4, 3}}, hwc, 0.0f),
       StatusCode::Model_DtypeMismatched,
       {"Int8 inference is not supported for a model with CPU-offload."},
       {}},
      {"host layer, uint8",
       raw(*offload_, std::vector<uint8_t*>{u}, Shapes{{4, 4, 3}}, hwc, 0.0f),
       StatusCode::Model_DtypeMismatched,
       {"Uint8 inference is not supported for a model with CPU-offload."},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nq_test::LogCapture log;
    PreparedRequest request;
    Shapes outputs;
    EXPECT_EQ(row.request(request, outputs), row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
    EXPECT_EQ(outputs, row.outputs);
    // Offloaded requests keep their single input and leave request.outputs empty, as the rows with
    // no output shapes expect.
    if (row.status == StatusCode::OK && request.offload) {
      EXPECT_EQ(request.inputs.size(), 1u);
      EXPECT_TRUE(request.outputs.empty());
    } else if (row.status == StatusCode::OK) {
      EXPECT_EQ(request.bundle, request.lastBundle);
      ASSERT_EQ(request.outputs.size(), 1u);
      EXPECT_EQ(request.outputs[0].numel(), request.batch.batch * request.inputs[0].numel() /
                                                  (request.inputs[0].dim() == 4 ? request.inputs[0].shape[0] : 1));
    }
  }
}

// A 3-D source of 8 x 16 x 3 goes to variant 2 and bundle 2 with a batch of one that is not
// four-dimensional: the input keeps its 3-D shape while the prepared output gains a leading 1.
TEST_F(SyncRequestTest, ThreeDimensionalSourceKeepsABatchOfOne) {
  PreparedRequest request;
  std::vector<std::vector<float>> vectors;
  ASSERT_EQ(prepareSyncRequest(*variants_, std::vector<float*>{floats_.data()}, Shapes{{8, 16, 3}},
                               MemoryFormat::HWC, 0, vectors, request),
            StatusCode::OK);
  EXPECT_EQ(request.variant, 2);
  EXPECT_EQ(request.bundle, 2);
  EXPECT_EQ(request.batch.batch, 1);
  EXPECT_FALSE(request.batch.fourDimensional);
  EXPECT_EQ(request.inputs.at(0).shape, (Shape{8, 16, 3}));
  EXPECT_EQ(request.outputs.at(0).shape, (Shape{1, 8, 16, 3}));
}

// With mLaunched cleared the call returns Model_NotLaunched before any input check: the empty
// input list, which would otherwise log the empty-shape error, logs nothing at all.
TEST_F(SyncRequestTest, NotLaunchedComesFirst) {
  echo_->mLaunched = false;
  nq_test::LogCapture log;
  PreparedRequest request;
  // Two placeholder outputs let the test see that the refusal neither clears nor resizes the
  // caller's container.
  std::vector<NDArray<float>> outputs(2);
  EXPECT_EQ(prepareSyncRequest(*echo_, std::vector<NDArray<float>>{}, MemoryFormat::HWC, 0, outputs, request),
            StatusCode::Model_NotLaunched);
  EXPECT_EQ(log.total(), 0u);
  EXPECT_EQ(outputs.size(), 2u);  // untouched
}

// Marking the NPU op's first output as Float32 gets int8 outputs refused with one line and left
// empty; the same inputs and request object with float outputs then return OK, so the refusal
// rests on the output type alone.
TEST_F(SyncRequestTest, Int8OutputsNeedInt8OnTheNPU) {
  echo_->mNPUOpDescs[0].mOutputDesignations[0].dataType = static_cast<uint8_t>(DataType::Float32);
  const std::vector<NDArray<int8_t>> inputs = {NDArray<int8_t>(bytes_.data(), {1, 4, 4, 3})};
  nq_test::LogCapture log;
  PreparedRequest request;
  std::vector<NDArray<int8_t>> int8Outputs;
  EXPECT_EQ(prepareSyncRequest(*echo_, inputs, MemoryFormat::HWC, 0, int8Outputs, request),
            StatusCode::Model_DtypeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Int8 Output is not supported for a model with non-Int8 NPU DataType."});
  EXPECT_TRUE(int8Outputs.empty());
  std::vector<NDArray<float>> floatOutputs;
  EXPECT_EQ(prepareSyncRequest(*echo_, inputs, MemoryFormat::HWC, 0, floatOutputs, request), StatusCode::OK);
}

// A caller array already shaped 1 x 4 x 4 x 3 keeps its own memory: its data pointer is unchanged
// and the prepared request's first output begins at that same address.
TEST_F(SyncRequestTest, RightShapedOutputArrayKeepsItsMemory) {
  std::vector<float> mine(48);
  std::vector<NDArray<float>> outputs = {NDArray<float>(mine.data(), {1, 4, 4, 3})};
  PreparedRequest request;
  ASSERT_EQ(prepareSyncRequest(*echo_, std::vector<NDArray<float>>{NDArray<float>(floats_.data(), {1, 4, 4, 3})},
                               MemoryFormat::HWC, 0, outputs, request),
            StatusCode::OK);
  EXPECT_EQ(outputs[0].data(), mine.data());
  EXPECT_EQ(request.outputs[0].firstElement(), reinterpret_cast<char*>(mine.data()));
}

}  // namespace
}  // namespace model_test
