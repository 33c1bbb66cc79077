// Requests through the exported Model on an emulated card: the echo model's
// output lies where its input was uploaded, so every value comes back
// quantised to int8 (scale 1) in the caller's layout.
#include <cstring>

#include "facade_fixture.h"
#include "nq_test/log_capture.h"

namespace facade_test {
namespace {

// The four ways a request can hand inputs over and get outputs back: arrays returned, arrays
// filled in, raw pointers with explicit shapes, and raw pointers whose shapes come from the model.
enum class Form { ArraysReturned, ArraysInto, PointersWithShapes, PointersWithoutShapes };

// One echo run: the model file format, the request form, whether the data is channel-first, and
// the leading batch size.
struct Case {
  uint32_t format;
  Form form;
  bool chw;
  int64_t batch;
};

// Builds a test name from letters, digits and underscores only. Worked: 0x60000 prints as v6,
// while 0x70000 and 0x70001 keep their low 20 bits in hex, giving v70000 and v70001. So one case
// reads v70001_ArraysInto_CHW_batch3.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const forms[] = {"ArraysReturned", "ArraysInto", "PointersWithShapes", "PointersWithoutShapes"};
  const Case& c = info.param;
  // 96 bytes is well over the longest name, v70001_PointersWithoutShapes_CHW_batch1 at 39
  // characters.
  char text[96];
  std::snprintf(text, sizeof(text), "v%x_%s_%s_batch%lld", c.format >> 16 == 6 ? 6u : c.format & 0xFFFFF,
                forms[static_cast<int>(c.form)], c.chw ? "CHW" : "HWC", static_cast<long long>(c.batch));
  return text;
}

// Every format, form, layout and batch; raw pointers without shapes take a
// batch other than 1 only through the float height-width-channel form.
std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const uint32_t format : {0x60000u, 0x70000u, 0x70001u}) {
    for (const Form form : {Form::ArraysReturned, Form::ArraysInto, Form::PointersWithShapes,
                            Form::PointersWithoutShapes}) {
      for (const bool chw : {false, true}) {
        for (const int64_t batch : {1, 3}) {
          // Skipping the channel-first batched form for raw pointers without shapes leaves 15
          // cases per format, 45 in all.
          if (form == Form::PointersWithoutShapes && chw && batch != 1) continue;
          cases.push_back({format, form, chw, batch});
        }
      }
    }
  }
  return cases;
}

// Each parameter gets a freshly launched echo model of its format.
class EchoTest : public FacadeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EchoTest, OutputsAreTheInputsRoundedIntoInt8InTheCallersLayout) {
  const Case& c = GetParam();
  std::unique_ptr<Model> model = launched(writer::echoModel(c.format));
  ASSERT_NE(model, nullptr);
  // The 48 values of one image are 4 × 4 × 3, arranged channel-last or channel-first as the case
  // asks.
  const std::vector<int64_t> shape = c.chw ? std::vector<int64_t>{c.batch, 3, 4, 4}
                                           : std::vector<int64_t>{c.batch, 4, 4, 3};
  // A batch of 3 holds 144 values, one block of 48 per image.
  std::vector<float> values = ramp(static_cast<size_t>(48 * c.batch));
  nq_test::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  std::vector<float> result;
  // Preset to the request's shape so the pointer forms, which return no shape, pass the shape
  // check by construction; the array forms overwrite it with what came back.
  std::vector<int64_t> resultShape = shape;
  const std::vector<NDArray<float>> arrays{NDArray<float>(values.data(), shape)};
  const std::vector<float*> pointers{values.data()};
  switch (c.form) {
    case Form::ArraysReturned:
    case Form::ArraysInto: {
      std::vector<NDArray<float>> outputs;
      if (c.form == Form::ArraysReturned) {
        // The returning overloads report through status; the filling overloads return it.
        outputs = c.chw ? model->inferCHW(arrays, status) : model->infer(arrays, status);
      } else {
        status = c.chw ? model->inferCHW(arrays, outputs) : model->infer(arrays, outputs);
      }
      ASSERT_EQ(status, StatusCode::OK);
      ASSERT_EQ(outputs.size(), 1u);
      resultShape = outputs[0].shape();
      result.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
      break;
    }
    case Form::PointersWithShapes: {
      const std::vector<std::vector<int64_t>> shapes{shape};
      std::vector<std::vector<float>> outputs =
          c.chw ? model->inferCHW(pointers, shapes, status) : model->infer(pointers, shapes, status);
      ASSERT_EQ(status, StatusCode::OK);
      ASSERT_EQ(outputs.size(), 1u);
      result = outputs[0];
      break;
    }
    case Form::PointersWithoutShapes: {
      std::vector<std::vector<float>> outputs;
      // A batch other than 1 reaches here only in channel-last, per allCases, through the overload
      // that takes the batch count.
      if (c.batch != 1) {
        status = model->infer(pointers, outputs, static_cast<int>(c.batch));
      } else {
        status = c.chw ? model->inferCHW(pointers, outputs) : model->infer(pointers, outputs);
      }
      ASSERT_EQ(status, StatusCode::OK);
      ASSERT_EQ(outputs.size(), 1u);
      result = outputs[0];
      break;
    }
  }
  // No form may log an error, even when its status is OK.
  EXPECT_EQ(log.errors(), 0u);
  EXPECT_EQ(resultShape, shape);
  ASSERT_EQ(result.size(), values.size());
  // Every value must be the echo of its own input, position by position, in whatever layout the
  // request used.
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(result[i], echoed(values[i])) << "value " << i;
}

// caseName gives each of the 45 instances its own name.
INSTANTIATE_TEST_SUITE_P(EveryForm, EchoTest, ::testing::ValuesIn(allCases()), caseName);

// The parameter is the model file format.
class ElementTypeTest : public FacadeTest, public ::testing::WithParamInterface<uint32_t> {};

// int8 inputs fit the NPU as they are: int8 outputs are the inputs, and the
// float outputs are the same numbers.
TEST_P(ElementTypeTest, Int8InputsComeBackUnchanged) {
  std::unique_ptr<Model> model = launched(writer::echoModel(GetParam()));
  ASSERT_NE(model, nullptr);
  std::vector<int8_t> values(48);
  // Worked: i = 0 gives −128, i = 1 gives 37 − 128 = −91, and i = 4 gives 148 − 128 = 20. Because
  // 37 is odd, the 48 values are distinct and spread over the int8 range.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 256) - 128);
  const std::vector<int64_t> shape{1, 4, 4, 3};
  const std::vector<NDArray<int8_t>> arrays{NDArray<int8_t>(values.data(), shape)};
  const std::vector<int8_t*> pointers{values.data()};
  StatusCode status = StatusCode::InternalError;

  // int8 in gives int8 out with the request's shape, byte for byte.
  const std::vector<NDArray<int8_t>> int8Arrays = model->infer(arrays, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(int8Arrays.size(), 1u);
  EXPECT_EQ(int8Arrays[0].shape(), shape);
  EXPECT_EQ(std::vector<int8_t>(int8Arrays[0].data(), int8Arrays[0].data() + int8Arrays[0].size()), values);

  // The raw-pointer form with a shape gives the same bytes.
  const std::vector<std::vector<int8_t>> int8Vectors = model->infer(pointers, {shape}, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(int8Vectors.size(), 1u);
  EXPECT_EQ(int8Vectors[0], values);

  // The float forms must give back the same numbers, each int8 value as a float.
  const std::vector<float> asFloats(values.begin(), values.end());
  const std::vector<NDArray<float>> floatArrays = model->inferToFloat(arrays, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(floatArrays.size(), 1u);
  EXPECT_EQ(std::vector<float>(floatArrays[0].data(), floatArrays[0].data() + floatArrays[0].size()), asFloats);

  // Without shapes the request takes the model's own input shape.
  const std::vector<std::vector<float>> floatVectors = model->inferToFloat(pointers, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(floatVectors.size(), 1u);
  EXPECT_EQ(floatVectors[0], asFloats);
}

// The card's inputs are int8: uint8 data has no faithful way there.
TEST_P(ElementTypeTest, Uint8InputsAreRefused) {
  std::unique_ptr<Model> model = launched(writer::echoModel(GetParam()));
  ASSERT_NE(model, nullptr);
  // The value 7 would fit int8, so the refusal is by element type alone.
  std::vector<uint8_t> values(48, 7);
  const std::vector<NDArray<uint8_t>> arrays{NDArray<uint8_t>(values.data(), {1, 4, 4, 3})};
  nq_test::LogCapture log;
  StatusCode status = StatusCode::InternalError;
  // A float output is requested; the refusal comes from the uint8 input.
  const std::vector<NDArray<float>> outputs = model->infer(arrays, status);
  EXPECT_EQ(status, StatusCode::Model_DtypeMismatched);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Invalid input[0] data type - Requested: Uint8, Supported: Float32/Int8"});
}

// Names each instance from the format's high 16 bits and lowest 4 bits: 0x60000 gives v6_0,
// 0x70000 gives v7_0 and 0x70001 gives v7_1.
INSTANTIATE_TEST_SUITE_P(EveryFormat, ElementTypeTest, ::testing::Values(0x60000u, 0x70000u, 0x70001u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "v" + std::to_string(info.param >> 16) + "_" + std::to_string(info.param & 0xF);
                         });

// An output array of the request's shape is written where it is; one of
// another shape is replaced.
TEST_F(FacadeTest, OutputArraysOfTheRightShapeKeepTheirMemory) {
  std::unique_ptr<Model> model = launched(writer::echoModel(0x70000));
  ASSERT_NE(model, nullptr);
  std::vector<float> values = ramp(48);
  const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), {1, 4, 4, 3})};
  StatusCode status = StatusCode::InternalError;
  // An output array allocated in advance with exactly the request's shape.
  std::vector<NDArray<float>> outputs{NDArray<float>({1, 4, 4, 3}, status)};
  ASSERT_EQ(status, StatusCode::OK);
  // The address is kept to show the run wrote into this memory rather than into a new array.
  const float* kept = outputs[0].data();
  ASSERT_EQ(model->infer(inputs, outputs), StatusCode::OK);
  EXPECT_EQ(outputs[0].data(), kept);
  EXPECT_EQ(outputs[0].data()[47], echoed(values[47]));

  // One channel short, so it does not match the 1 × 4 × 4 × 3 output.
  std::vector<NDArray<float>> wrong{NDArray<float>({1, 4, 4, 2}, status)};
  ASSERT_EQ(model->infer(inputs, wrong), StatusCode::OK);
  // The mismatched array is replaced by one with the output's shape, which still holds the echoed
  // values.
  EXPECT_EQ(wrong[0].shape(), (std::vector<int64_t>{1, 4, 4, 3}));
  EXPECT_EQ(wrong[0].data()[47], echoed(values[47]));
}

}  // namespace
}  // namespace facade_test
