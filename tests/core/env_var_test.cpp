/*
 * Checks how three environment readers treat present, absent, empty and malformed values. Each
 * table row sets or removes the variable through `ScopedEnv` for that row only, and `LogCapture`
 * counts the error lines the reader writes.
 */
#include "core/env_var.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"

namespace vantorel {
namespace {

using nq_test::ScopedEnv;

constexpr const char* kVar = "NQ_TEST_ENV_VALUE";

TEST(EnvFlag, SetMeansPresentNonEmptyAndNotExactlyZero) {
  const struct {
    std::optional<std::string> value;
    bool set;
  } cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"00", true}, {"1", true}, {"false", true}, {" 0", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(isEnvFlagSet(kVar), c.set) << (c.value ? "'" + *c.value + "'" : "absent");
  }
}

TEST(EnvUInt64, AcceptsOnlyPlainDecimalDigitsThatFit) {
  const struct {
    std::optional<std::string> value;
    bool ok;
    uint64_t parsed;
    size_t error_lines;
  } cases[] = {
      {"0", true, 0, 0},
      {"42", true, 42, 0},
      {"18446744073709551615", true, 18446744073709551615ull, 0},
      {"18446744073709551616", false, 0, 1},
      {"99999999999999999999", false, 0, 1},
      {"-1", false, 0, 1},
      {"+1", false, 0, 1},
      {"1 ", false, 0, 1},
      {" 1", false, 0, 1},
      {"0x10", false, 0, 1},
      {"", false, 0, 0},
      {std::nullopt, false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string label = c.value ? "'" + *c.value + "'" : "absent";
    ScopedEnv env(kVar, c.value);
    nq_test::LogCapture log;
    // The sentinel 777 shows that a failed parse leaves `value` untouched. It also shows that the
    // message names it as the value used.
    uint64_t value = 777;
    EXPECT_EQ(getEnvUInt64(kVar, value), c.ok) << label;
    EXPECT_EQ(value, c.ok ? c.parsed : 777u) << label;
    EXPECT_EQ(log.errors(), c.error_lines) << label;
    EXPECT_EQ(log.total(), c.error_lines) << label;
    if (c.error_lines == 1) {
      EXPECT_EQ(log.messages(spdlog::level::err).at(0),
                "Failed to parse NQ_TEST_ENV_VALUE='" + *c.value + "' as an unsigned integer; using 777");
    }
  }
}

TEST(VisibleDevices, ParsesTheListUntilTheFirstMalformedItem) {
  const struct {
    std::optional<std::string> value;
    std::vector<int> devices;
    StatusCode status;
    size_t error_lines;
  } cases[] = {
      {"2,0", {2, 0}, StatusCode::OK, 0},
      {"1,,3", {1}, StatusCode::OK, 0},
      {"1, 3", {1}, StatusCode::OK, 0},
      {"1;3", {1}, StatusCode::OK, 0},
      {"-1", {-1}, StatusCode::OK, 0},
      {"", {}, StatusCode::OK, 0},
      {"abc", {}, StatusCode::OK, 0},
      {"3,", {3}, StatusCode::OK, 0},
      {"2147483647,-2147483648", {2147483647, -2147483648}, StatusCode::OK, 0},
      {"5,2147483648,6", {5}, StatusCode::OK, 0},
      {"-2147483649", {}, StatusCode::OK, 0},
      {"1,2,1", {}, StatusCode::InternalError, 1},
      {std::nullopt, {}, StatusCode::InternalError, 0},
  };
  for (const auto& c : cases) {
    const std::string label = c.value ? "'" + *c.value + "'" : "absent";
    ScopedEnv env("NQRUNTIME_VISIBLE_DEVICES", c.value);
    nq_test::LogCapture log;
    // The preset `NotImplemented` shows that `status` is written on every path, OK included.
    StatusCode status = StatusCode::NotImplemented;
    EXPECT_EQ(getVisibleDevicesFromEnv(status), c.devices) << label;
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(log.errors(), c.error_lines) << label;
  }
  // Checked outside the table to pin the exact wording of the duplicate message.
  ScopedEnv env("NQRUNTIME_VISIBLE_DEVICES", "1,2,1");
  nq_test::LogCapture log;
  StatusCode status;
  getVisibleDevicesFromEnv(status);
  EXPECT_EQ(log.messages(spdlog::level::err).at(0), "Duplicate device IDs found in NQRUNTIME_VISIBLE_DEVICES='1,2,1'");
}

}  // namespace
}  // namespace vantorel
