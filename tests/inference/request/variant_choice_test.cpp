// The choice of a variant from a request's input shapes, with the refusals
// and their lines, on the "variants" preset: variant 0 takes (4, 4, 3),
// variant 1 (-1, 8, 3) and variant 2 (8, 16, 3).
#include <gtest/gtest.h>

#include "../../model/model_fixture.h"

namespace model_test {
namespace {

using Shapes = std::vector<std::vector<int64_t>>;

// Each test gets its own freshly created variants model, so a change one test makes to it does not
// reach another.
class VariantChoiceTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    Created created = create(write(writer::variantsModel(0x70000)));
    ASSERT_EQ(created.status, StatusCode::OK);
    model_ = std::move(created.model);
  }

  std::unique_ptr<ModelImpl> model_;
};

struct ChoiceCase {
  const char* name;
  Shapes shapes;
  MemoryFormat format;
  int32_t variant;  // -1: refused with Model_ShapeMismatched
  std::vector<std::string> errors;
};

// The cases show that a leading batch is not compared with the variant (a batch of two still picks
// 0), a -1 extent accepts any non-negative height including 0, and extents after the third are not
// compared.
TEST_F(VariantChoiceTest, ShapesPickTheFirstVariantThatFits) {
  // 2^32 + 4 = 4294967300, whose low 32 bits are 4.
  const int64_t past32 = (int64_t{1} << 32) + 4;
  const auto hwc = MemoryFormat::HWC;
  const auto chw = MemoryFormat::CHW;
  // The refusals cover extents that would only fit once cut to 32 bits, 2^31 among them, and an
  // unknown format, whose invalid-format line is expected three times before the shape line.
  const ChoiceCase cases[] = {
      {"batched HWC", {{1, 4, 4, 3}}, hwc, 0, {}},
      {"unbatched HWC", {{4, 4, 3}}, hwc, 0, {}},
      {"batched CHW", {{1, 3, 4, 4}}, chw, 0, {}},
      {"unbatched CHW", {{3, 4, 4}}, chw, 0, {}},
      {"batch of two", {{2, 4, 4, 3}}, hwc, 0, {}},
      {"any height", {{12, 8, 3}}, hwc, 1, {}},
      {"height 0 on a wildcard", {{0, 8, 3}}, hwc, 1, {}},
      {"three-dimensional source", {{8, 16, 3}}, hwc, 2, {}},
      {"three-dimensional source, batched", {{1, 8, 16, 3}}, hwc, 2, {}},
      {"five dimensions read by their first three", {{4, 4, 3, 7, 7}}, hwc, 0, {}},
      {"no shapes", {}, hwc, -1, {"Input shape [] (empty input shape) is invalid."}},
      {"one input too many", {{4, 4, 3}, {4, 4, 3}}, hwc, -1, {"Input shape [(4, 4, 3), (4, 4, 3)] is invalid."}},
      {"batches differ", {{2, 4, 4, 3}, {4, 4, 3}}, hwc, -1, {"Batch size is not the same for 1th input tensor."}},
      {"fits no variant", {{4, 5, 3}}, hwc, -1, {"Input shape [(4, 5, 3)] is invalid."}},
      {"too few dimensions", {{4, 3}}, hwc, -1, {"Input shape [(4, 3)] is invalid."}},
      // A negative height would pass variant 1's wildcard.
      {"negative dimension", {{1, -4, 8, 3}}, hwc, -1, {"Input shape [(1, -4, 8, 3)] is invalid."}},
      // Cut to 32 bits, this batch would read as 4 and the height as 4.
      {"batch past 32 bits", {{past32, 4, 4, 3}}, hwc, -1, {"Input shape [(4294967300, 4, 4, 3)] is invalid."}},
      {"height past 32 bits", {{1, past32, 4, 3}}, hwc, -1, {"Input shape [(1, 4294967300, 4, 3)] is invalid."}},
      {"batch just past 31 bits", {{int64_t{1} << 31, 4, 4, 3}}, hwc, -1,
       {"Input shape [(2147483648, 4, 4, 3)] is invalid."}},
      {"unknown format",
       {{4, 4, 3}},
       static_cast<MemoryFormat>(2),
       -1,
       {"Invalid memory format 0x2", "Invalid memory format 0x2", "Invalid memory format 0x2",
        "Input shape [(4, 4, 3)] is invalid."}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    nq_test::LogCapture log;
    // Status starts as InternalError so a success must write OK rather than leave the value alone.
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(model_->checkInputShapesAndfindMatchingVariantIndex(c.shapes, c.format, status), c.variant);
    // Every refusal, whatever its line, is reported as Model_ShapeMismatched.
    EXPECT_EQ(status, c.variant < 0 ? StatusCode::Model_ShapeMismatched : StatusCode::OK);
    EXPECT_EQ(log.messages(spdlog::level::err), c.errors);
  }
}

// Worked from the cases: an expected 0 accepts only 0, -2 accepts 0 and positive multiples of 2
// but not 3 or -4, and a positive extent such as 3 must match exactly.
TEST(DoesInputShapeMatch, ExpectedExtentsOfZeroAndMultiples) {
  ModelDesc desc;
  desc.mInputShapes = {{0, -2, 3}};
  struct Case {
    std::vector<int64_t> shape;
    bool matches;
  };
  for (const Case& c : {Case{{0, 4, 3}, true}, Case{{0, 0, 3}, true}, Case{{1, 4, 3}, false},
                        Case{{0, 3, 3}, false}, Case{{0, 4, 6}, false}, Case{{0, -4, 3}, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    EXPECT_EQ(desc.doesInputShapeMatch({c.shape}, MemoryFormat::HWC), c.matches);
  }
  desc.mInputShapes = {{4, 4}};  // a model shape too short matches nothing
  EXPECT_FALSE(desc.doesInputShapeMatch({{4, 4, 3}}, MemoryFormat::HWC));
  // With no expected shapes, an empty input list matches.
  desc.mInputShapes = {};
  EXPECT_TRUE(desc.doesInputShapeMatch({}, MemoryFormat::HWC));
}

// findVariantForNDArrays checks each array's data against its shape before choosing a variant, so
// a missing pointer or a shape with no element count is refused with a line naming the input's
// index.
TEST_F(VariantChoiceTest, ArraysMustHoldWhatTheirShapesSay) {
  std::vector<float> memory(8 * 16 * 3);
  StatusCode status = StatusCode::InternalError;
  NDArray<float> owned({1, 4, 4, 3}, status);
  ASSERT_EQ(status, StatusCode::OK);
  // A negative extent makes the allocation fail with BadAlloc; the array is then expected to
  // report shape () and 0 elements.
  NDArray<float> refusedAllocation({-1, 4, 4, 3}, status);
  ASSERT_EQ(status, StatusCode::BadAlloc);
  struct Case {
    const char* name;
    std::vector<NDArray<float>> inputs;
    int32_t variant;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"owned", {owned}, 0, {}},
      {"view", {NDArray<float>(memory.data(), {8, 16, 3})}, 2, {}},
      {"view of nothing", {NDArray<float>(nullptr, {1, 4, 4, 3})}, -1, {"Input[0] of shape (1, 4, 4, 3) has no data."}},
      {"shape without a count",
       {owned, NDArray<float>(memory.data(), {1, -4, 4, 3})},
       -1,
       {"Input[1] holds 0 elements, which its shape (1, -4, 4, 3) does not describe."}},
      {"array whose allocation failed",
       {refusedAllocation},
       -1,
       {"Input[0] holds 0 elements, which its shape () does not describe."}},
      {"no arrays", {}, -1, {"Input shape [] (empty input shape) is invalid."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nq_test::LogCapture log;
    // Reset for each case, since the previous case wrote status.
    status = StatusCode::InternalError;
    EXPECT_EQ(model_->findVariantForNDArrays(c.inputs, MemoryFormat::HWC, status), c.variant);
    EXPECT_EQ(status, c.variant < 0 ? StatusCode::Model_ShapeMismatched : StatusCode::OK);
    EXPECT_EQ(log.messages(spdlog::level::err), c.errors);
  }

  // An int8 CHW array of 1 x 3 x 4 x 4 chooses variant 0 just as its float HWC counterpart does.
  std::vector<int8_t> bytes(48);
  const std::vector<NDArray<int8_t>> chw = {NDArray<int8_t>(bytes.data(), {1, 3, 4, 4})};
  EXPECT_EQ(model_->findVariantForNDArrays(chw, MemoryFormat::CHW, status), 0);
  EXPECT_EQ(status, StatusCode::OK);
}

// Pinned buffers choose by their shape alone: 1 x 12 x 8 x 3 fits only variant 1's wildcard
// height, and an empty list is refused with one error line.
TEST_F(VariantChoiceTest, PinnedBuffersChooseByTheirShapes) {
  std::vector<float> memory(12 * 8 * 3);
  StatusCode status = StatusCode::InternalError;
  const std::vector<PinnedMemory<float>> inputs = {PinnedMemory<float>({1, 12, 8, 3}, 0x1000, memory.data())};
  EXPECT_EQ(model_->findVariantForPinnedMemory(inputs, MemoryFormat::HWC, status), 1);
  EXPECT_EQ(status, StatusCode::OK);
  // The capture starts after the successful call, so only the refusal's line is counted.
  nq_test::LogCapture log;
  EXPECT_EQ(model_->findVariantForPinnedMemory(std::vector<PinnedMemory<float>>{}, MemoryFormat::HWC, status), -1);
  EXPECT_EQ(status, StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.errors(), 1u);
}

}  // namespace
}  // namespace model_test
