// Requests on NPU-layout buffers up to their tasks, and the speed run's
// checks: one row per refusal with its status and exact lines.
#include <gtest/gtest.h>

#include <list>

#include "frontends_fixture.h"
#include "inference/request/buffer_request.h"

namespace model_test {
namespace {

using Lists = std::vector<std::vector<Buffer>>;
using Shapes = std::vector<std::vector<int64_t>>;

// Builds two models from writer specs, the echo model and one with a host layer, and keeps each
// marked launched for the whole test so that prepareBufferRequest and checkSpeedrunVariant see a
// launched model without anything running.
class BufferRequestTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Each tuple holds the unique_ptr to fill, the spec and the file name. A failed ASSERT here
    // ends SetUp, and the streamed name shows which model failed.
    for (auto [model, spec, name] : {std::tuple{&echo_, writer::echoModel(0x70000), "echo.zft"},
                                     std::tuple{&offload_, offloadModel(), "offload.zft"}}) {
      Created created = create(write(spec, name));
      ASSERT_EQ(created.status, StatusCode::OK) << name;
      *model = std::move(created.model);
      // The container is std::list, not std::vector, because PretendLaunched has its copy deleted
      // and so has no move, which vector growth would need. List nodes are built in place and
      // never move.
      launched_.emplace_back(**model);  // nothing runs here
    }
  }

  // Carves 1024-byte slots from memory_: slot n starts at n * 1024, so buffer(3) starts at byte
  // 3072 and n must stay below 8. A smaller bytes value makes a buffer shorter than its layout, as
  // in the 512-byte case.
  Buffer buffer(size_t n, uint64_t bytes = 1024) { return Buffer{memory_.data() + n * 1024, bytes}; }

  std::unique_ptr<ModelImpl> echo_;
  std::unique_ptr<ModelImpl> offload_;
  // Members are destroyed in reverse order of declaration, so this list goes before offload_ and
  // echo_.
  std::list<PretendLaunched> launched_;  // after the models: cleared before they go
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(8 * 1024);
};

// Each row runs prepareBufferRequest for variant 0 and must match its status and every error line
// exactly. Rows that pass must leave variant, bundle and lastBundle at 0.
TEST_F(BufferRequestTest, ListsAndVariantsBeforeAnyTask) {
  struct Case {
    const char* name;
    const ModelImpl* model;
    const char* operation;
    Lists inputs;
    // Absent for inferBufferToFloat rows, which pass a null output list.
    std::optional<Lists> outputs;
    // Empty when the request gives no shapes. {1, 4, 4, 3} is accepted, while {1, 5, 4, 3} matches
    // no variant.
    Shapes shapes;
    StatusCode status;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"variant 0 by default", echo_.get(), "inferBuffer", {{buffer(0)}}, Lists{{buffer(1)}}, {}, StatusCode::OK, {}},
      {"shapes choose", echo_.get(), "inferBuffer", {{buffer(0)}}, Lists{{buffer(1)}}, {{1, 4, 4, 3}}, StatusCode::OK,
       {}},
      {"batch of two", echo_.get(), "inferBuffer", {{buffer(0), buffer(1)}}, Lists{{buffer(2), buffer(3)}},
       {{2, 4, 4, 3}}, StatusCode::OK, {}},
      {"outputs converted by the call", echo_.get(), "inferBufferToFloat", {{buffer(0)}}, std::nullopt, {},
       StatusCode::OK, {}},
      {"no variant takes the shapes", echo_.get(), "inferBuffer", {{buffer(0)}}, Lists{{buffer(1)}}, {{1, 5, 4, 3}},
       StatusCode::Model_ShapeMismatched, {"Input shape [(1, 5, 4, 3)] is invalid."}},
      {"no inputs", echo_.get(), "inferBufferToFloat", {}, std::nullopt, {}, StatusCode::Model_ShapeMismatched,
       {"Got 0 input buffer lists for 1 inputs."}},
      {"buffer unlike its designation", echo_.get(), "inferBuffer", {{buffer(0, 512)}}, Lists{{buffer(1)}}, {},
       StatusCode::Model_BufferSizeMismatched, {"Input[0] buffer 0 holds 512 bytes; its layout takes 1024."}},
      {"host layers, buffers", offload_.get(), "inferBuffer", {{buffer(0)}}, Lists{{buffer(1)}}, {},
       StatusCode::Model_DtypeMismatched, {"inferBuffer is not supported for a model with CPU-offload."}},
      {"host layers, to float", offload_.get(), "inferBufferToFloat", {{buffer(0)}}, std::nullopt, {},
       StatusCode::Model_DtypeMismatched, {"inferBufferToFloat is not supported for a model with CPU-offload."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nq_test::LogCapture log;
    PreparedBufferRequest request;
    const Lists* outputs = c.outputs ? &*c.outputs : nullptr;
    EXPECT_EQ(prepareBufferRequest(*c.model, c.operation, c.inputs, outputs, c.shapes, 0, request), c.status);
    EXPECT_EQ(log.messages(spdlog::level::err), c.errors);
    if (c.status == StatusCode::OK) {
      EXPECT_EQ(request.variant, 0);
      EXPECT_EQ(request.bundle, 0);
      EXPECT_EQ(request.lastBundle, 0);
    }
  }
  // The mark is cleared directly, and the not-launched refusal logs nothing at all, not even an
  // error line. PretendLaunched clears it again on teardown.
  echo_->mLaunched = false;
  nq_test::LogCapture log;
  PreparedBufferRequest request;
  EXPECT_EQ(prepareBufferRequest(*echo_, "inferBuffer", {{buffer(0)}}, nullptr, {}, 0, request),
            StatusCode::Model_NotLaunched);
  EXPECT_EQ(log.total(), 0u);
}

TEST_F(BufferRequestTest, SpeedrunVariantIsChecked) {
  struct Case {
    const ModelImpl* model;
    int variant;
    StatusCode status;
    std::vector<std::string> errors;
  };
  // Common tail of the range message. Its bounds of 0 and 0 show that the echo model has one
  // variant.
  const std::string range = ") is out of range. Please use a value between 0 and 0 (inclusive).";
  const Case cases[] = {
      {echo_.get(), 0, StatusCode::OK, {}},
      {echo_.get(), 1, StatusCode::Model_InvalidVariantIdx, {"The specified model variant index (1" + range}},
      {echo_.get(), -1, StatusCode::Model_InvalidVariantIdx, {"The specified model variant index (-1" + range}},
      {offload_.get(), 0, StatusCode::Model_DtypeMismatched,
       {"inferSpeedrun is not supported for a model with CPU-offload."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    nq_test::LogCapture log;
    EXPECT_EQ(checkSpeedrunVariant(*c.model, c.variant), c.status);
    EXPECT_EQ(log.messages(spdlog::level::err), c.errors);
  }
  // Variant 5 is out of range too, yet NotLaunched comes back, so the launch check runs before the
  // range check.
  echo_->mLaunched = false;
  EXPECT_EQ(checkSpeedrunVariant(*echo_, 5), StatusCode::Model_NotLaunched);
}

}  // namespace
}  // namespace model_test
