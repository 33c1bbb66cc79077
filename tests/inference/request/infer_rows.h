#pragma once

// Rows of the end-to-end front-end tables over the multicore model on the
// small device, whose program writes each sample's input plus the constant of
// the core it ran on (1 to 8).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../task/npu_only_fixture.h"

namespace sched_test {

// Elements of one [4, 4, 3] sample.
constexpr int64_t kSampleValues = 4 * 4 * 3;

struct RowResult {
  StatusCode status = StatusCode::InternalError;
  // The request's input as floats, in the caller's order.
  std::vector<float> input;
  // Per output: the array's shape, or the vector's element count.
  std::vector<std::vector<int64_t>> shapes;
  // Output 0 as floats.
  std::vector<float> output;
};

struct RequestRow {
  const char* what;
  std::function<RowResult(ModelImpl&)> request;
  StatusCode status;
  // Every error line, exactly.
  std::vector<std::string> errors;
  std::vector<std::vector<int64_t>> shapes;
  // Samples of output 0 whose values are checked.
  int64_t samples;
};

// Runs the row on the launched model: status, error lines, output shapes and
// values, one infer id taken, every pool buffer of the request back.
inline void expectRow(LaunchedModel& fixture, const RequestRow& row) {
  SCOPED_TRACE(row.what);
  ModelImpl& model = fixture.model();
  const uint64_t id = model.mNextInferId;
  nq_test::LogCapture log;
  const RowResult result = row.request(model);
  EXPECT_EQ(result.status, row.status);
  EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
  EXPECT_EQ(result.shapes, row.shapes);
  EXPECT_EQ(model.mNextInferId, id + 1);
  for (int64_t s = 0; s < row.samples; ++s) {
    ASSERT_GE(result.output.size(), static_cast<size_t>((s + 1) * kSampleValues));
    ASSERT_GE(result.input.size(), static_cast<size_t>((s + 1) * kSampleValues));
    const float constant = result.output[s * kSampleValues] - result.input[s * kSampleValues];
    EXPECT_TRUE(constant >= 1 && constant <= 8) << "sample " << s << ": " << constant;
    for (int64_t i = s * kSampleValues; i < (s + 1) * kSampleValues; ++i) {
      ASSERT_EQ(result.output[i] - result.input[i], constant) << "sample " << s << " element " << i;
    }
  }
  fixture.expectClean();
}

}  // namespace sched_test
