/*
 * Checks the request validation helpers against their exact log lines. The first test asks
 * guessMemoryFormat whether a batched 4-D tensor is HWC or CHW for a designation, and what status
 * it sets. The second asks isDataTypeSupported which types a slot accepts. The third maps DataType
 * to tessar::DType and back, and the last formats shapes as text. Each check opens a LogCapture so
 * its own warning and error lines can be compared word for word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/task/request_checks.h"
#include "nq_test/log_capture.h"

namespace {

using vantorel::DataType;
using vantorel::Designation;
using vantorel::StatusCode;
namespace tessar = vantorel::tessar;

// A designation of extents H, W, C; a nonzero marker lets that axis take multiples.
Designation designation(uint32_t h, uint32_t w, uint32_t c, uint32_t markH = 0, uint32_t markW = 0,
                        uint32_t markC = 0) {
  Designation d;
  d.bufferInfo.original_height = h;
  d.bufferInfo.original_width = w;
  d.bufferInfo.original_channel = c;
  d.bufferInfo.max_height = markH;
  d.bufferInfo.max_width = markW;
  d.bufferInfo.max_channel = markC;
  return d;
}

// One table row: shape carries a leading batch, chw is the expected return value, and warning and
// error are the only lines allowed at their log levels.
struct FormatCase {
  const char* what;
  std::vector<int64_t> shape;
  Designation designation;
  bool chw;
  StatusCode status;
  const char* warning;  // the one warning line, or null
  const char* error;    // the one error line, or null
};

// In "height twice H with a height marker", shape [1, 8, 5, 3] has height 8 = 2 × 4, and the
// height marker lets that pass as HWC. Without the marker the same shape fails. A width of 10 = 2
// × 5 fails when only the height carries a marker. With [3, 3, 3] both layouts fit, and the result
// is HWC (false). Error texts drop the batch, so they compare [8, 5, 3] with [4, 5, 3].
TEST(GuessMemoryFormat, DecidesByExtentsAndMarkers) {
  const FormatCase cases[] = {
      {"HWC exactly", {1, 4, 5, 3}, designation(4, 5, 3), false, StatusCode::OK, nullptr, nullptr},
      {"CHW exactly", {1, 3, 4, 5}, designation(4, 5, 3), true, StatusCode::OK,
       "CHW input is not expected for ZFT with CPU offloading.", nullptr},
      {"height twice H with a height marker", {1, 8, 5, 3}, designation(4, 5, 3, 16), false, StatusCode::OK, nullptr,
       nullptr},
      {"height twice H without a marker", {1, 8, 5, 3}, designation(4, 5, 3), false, StatusCode::Model_ShapeMismatched,
       nullptr, "Shape of \"image\" is neither HWC nor CHW. [8, 5, 3] vs. [4, 5, 3]."},
      {"CHW with a multiple of the channels", {2, 6, 4, 5}, designation(4, 5, 3, 0, 0, 9), true, StatusCode::OK,
       "CHW input is not expected for ZFT with CPU offloading.", nullptr},
      {"a multiple needs its own axis's marker", {1, 4, 10, 3}, designation(4, 5, 3, 8), false,
       StatusCode::Model_ShapeMismatched, nullptr, "Shape of \"image\" is neither HWC nor CHW. [4, 10, 3] vs. [4, 5, 3]."},
      {"HWC wins when both fit", {1, 3, 3, 3}, designation(3, 3, 3), false, StatusCode::OK, nullptr, nullptr},
      {"three dimensions", {4, 5, 3}, designation(4, 5, 3), false, StatusCode::Model_ShapeMismatched, nullptr,
       "Shape of \"image\" has 3 dimensions; a batch and three more are expected."},
      {"designation extent 0", {1, 4, 5, 3}, designation(4, 0, 3, 0, 1, 0), false, StatusCode::Model_ShapeMismatched,
       nullptr, "Shape of \"image\" has a zero extent. [4, 5, 3] vs. [4, 0, 3]."},
      {"tensor extent 0 under a marker", {1, 0, 5, 3}, designation(4, 5, 3, 8), false,
       StatusCode::Model_ShapeMismatched, nullptr, "Shape of \"image\" has a zero extent. [0, 5, 3] vs. [4, 5, 3]."},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    const tessar::Tensor tensor(c.shape, tessar::DType::kF32);
    // A fresh capture for each row keeps one row's messages out of the next.
    nq_test::LogCapture log;
    // Seeding InternalError proves that the OK rows get OK written by the call itself.
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(vantorel::guessMemoryFormat(tensor, c.designation, "image", status), c.chw);
    EXPECT_EQ(status, c.status);
    const auto warnings = log.messages(spdlog::level::warn);
    const auto errors = log.messages(spdlog::level::err);
    // Comparing whole vectors fails on any extra or missing line, not only on wrong text.
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    EXPECT_EQ(errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
  }
}

// The supported names don't follow the order passed in: {Int8, Float32} prints as Float32/Int8 and
// {Uint8, BInt16, Float16} prints as Float16/Uint8/BInt16. An empty list leaves nothing after
// "Supported: ". The label and index show up as input[0] or output[2].
TEST(IsDataTypeSupported, NamesRequestedAndAcceptedTypes) {
  nq_test::LogCapture log;
  EXPECT_TRUE(vantorel::isDataTypeSupported({DataType::Float32, DataType::Int8}, DataType::Int8, "input", 0));
  // An accepted type logs nothing at all.
  EXPECT_EQ(log.total(), 0u);
  EXPECT_FALSE(vantorel::isDataTypeSupported({DataType::Int8, DataType::Float32}, DataType::Float16, "input", 0));
  EXPECT_FALSE(vantorel::isDataTypeSupported({DataType::Uint8, DataType::BInt16, DataType::Float16}, DataType::Error,
                                             "output", 2));
  EXPECT_FALSE(vantorel::isDataTypeSupported({}, DataType::Uint8, "input", 1));
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{
                "Invalid input[0] data type - Requested: Float16, Supported: Float32/Int8",
                "Invalid output[2] data type - Requested: Error, Supported: Float16/Uint8/BInt16",
                "Invalid input[1] data type - Requested: Uint8, Supported: ",
            }));
}

// Float32, Int8 and Uint8 map to their own DType. Every other DataType falls back to kF32 and logs
// one error carrying the enum's integer value.
TEST(ScalarTypes, MapBothWaysWithFallback) {
  const struct {
    DataType type;
    tessar::DType dtype;
    bool logged;
  } cases[] = {
      {DataType::Float32, tessar::DType::kF32, false}, {DataType::Int8, tessar::DType::kI8, false},
      {DataType::Uint8, tessar::DType::kU8, false},    {DataType::Float16, tessar::DType::kF32, true},
      {DataType::BInt16, tessar::DType::kF32, true},   {DataType::Error, tessar::DType::kF32, true},
  };
  for (const auto& c : cases) {
    nq_test::LogCapture log;
    EXPECT_EQ(vantorel::getScalarType(c.type), c.dtype);
    EXPECT_EQ(log.errors(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(log.messages(spdlog::level::err).at(0),
                "Unsupported DataType " + std::to_string(static_cast<int>(c.type)) +
                    " for torch::ScalarType conversion.");
    } else {
      // The round trip is checked only for unlogged rows, because a fallback kF32 would map back
      // to Float32 rather than to the original type.
      EXPECT_EQ(vantorel::toDataType(c.dtype), c.type);
    }
  }
  // DTypes with no DataType counterpart, kUndefined among them, map to DataType::Error.
  for (const tessar::DType other : {tessar::DType::kI16, tessar::DType::kI32, tessar::DType::kI64,
                                    tessar::DType::kF64, tessar::DType::kBool, tessar::DType::kUndefined}) {
    EXPECT_EQ(vantorel::toDataType(other), DataType::Error);
  }
}

// Extents print as given, negatives included. An empty list "[]" differs from a list holding one
// empty shape "[()]".
TEST(ShapeTexts, FormatShapesAndLists) {
  EXPECT_EQ(vantorel::shapeToString({1, 224, 224, 3}), "(1, 224, 224, 3)");
  EXPECT_EQ(vantorel::shapeToString({}), "()");
  EXPECT_EQ(vantorel::shapeToString({-1}), "(-1)");
  EXPECT_EQ(vantorel::shapesToString({{1, 3}, {2}}), "[(1, 3), (2)]");
  EXPECT_EQ(vantorel::shapesToString({}), "[]");
  EXPECT_EQ(vantorel::shapesToString({{}}), "[()]");
}

}  // namespace
