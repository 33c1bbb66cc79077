#pragma once

// Refusal tables: each row runs one refused call and states the kind of its result and the one
// log line it must write (or that it writes none).

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "nq_test/log_capture.h"
#include "tessar_test_util.h"

namespace tessar_test::refusal {

using vantorel::tessar::Tensor;
using V = std::vector<int64_t>;

inline bool undefinedResult(const Tensor& t) { return !t.defined(); }

// Runs `op` on a fresh [2, 3] float32 tensor and tells whether its elements stayed 0..5.
inline bool leavesUnchanged(const std::function<void(Tensor&)>& op) {
  Tensor t = arangeF32({2, 3});
  const Tensor before = t;
  op(t);
  return t.shape == V({2, 3}) && t.data.ptr == before.data.ptr &&
         values<float>(t) == std::vector<float>{0, 1, 2, 3, 4, 5};
}

// Shallow copy of the source: same storage, shape and strides.
inline bool shallowOf(const Tensor& result, const Tensor& src) {
  return result.defined() && result.data.ptr == src.data.ptr && result.shape == src.shape &&
         result.strides == src.strides && result.offset == src.offset;
}

struct Row {
  const char* name;
  std::function<bool()> outcome;  // true when the result kind is the expected one
  spdlog::level::level_enum level;
  std::string message;  // empty: nothing may be logged
};

class TessarRefusal : public ::testing::TestWithParam<Row> {};

inline void expectOneLine(const Row& row) {
  nq_test::LogCapture log;
  EXPECT_TRUE(row.outcome()) << row.name;
  if (row.message.empty()) {
    EXPECT_EQ(log.total(), 0u) << row.name;
    return;
  }
  ASSERT_EQ(log.total(), 1u) << row.name;
  EXPECT_EQ(log.lines()[0].level, row.level) << row.name;
  EXPECT_EQ(log.lines()[0].message, row.message) << row.name;
}

inline std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  std::string s;
  for (const char* c = info.param.name; *c != 0; ++c) s += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return s;
}

}  // namespace tessar_test::refusal
