/*
 * Checks the name lookups for StatusCode and zft::DataType, plus the behaviour of the public value
 * types CoreId, BufferInfo and Scale. Every named status value maps to its own name without
 * logging anything. An unnamed raw value yields "Unreachable" and exactly one error line, which
 * shows the raw value in hexadecimal. Each lookup check opens its own LogCapture so that the
 * counted lines belong to that check alone.
 */
#include "nqruntime/status_code.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nq_test/log_capture.h"
#include "nqruntime/types.h"
#include "core/type.h"

namespace vantorel {
namespace {

TEST(StatusCodeNames, EveryNamedValueHasItsOwnName) {
  nq_test::LogCapture log;
  std::set<std::string> names;
  // Values 0 to 74 without 31 are 74 values, so 74 distinct names means no two share a name.
  for (int value = 0; value <= 74; ++value) {
    if (value == 31) continue;
    const std::string name = statusCodeToString(static_cast<StatusCode>(value));
    EXPECT_NE(name, "Unreachable") << value;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 74u);
  EXPECT_EQ(log.total(), 0u);
  EXPECT_EQ(statusCodeToString(StatusCode::OK), "OK");
  // The spot checks include 30 and 32, the values on either side of the gap at 31.
  EXPECT_EQ(statusCodeToString(static_cast<StatusCode>(39)), "BadAlloc");
  EXPECT_EQ(statusCodeToString(static_cast<StatusCode>(74)), "Model_CacheNotFound");
  EXPECT_EQ(statusCodeToString(static_cast<StatusCode>(30)), "MemoryPool_AllocatorNotSet");
  EXPECT_EQ(statusCodeToString(static_cast<StatusCode>(32)), "Model_FailedToAllocMemory");
}

TEST(StatusCodeNames, UnnamedValuesAreUnreachableWithOneErrorLine) {
  // 31 is the gap inside the range, 75 is one past its end, and -1 is below it.
  for (const int value : {31, 75, -1}) {
    nq_test::LogCapture log;
    EXPECT_EQ(statusCodeToString(static_cast<StatusCode>(value)), "Unreachable") << value;
    ASSERT_EQ(log.errors(), 1u) << value;
    EXPECT_EQ(log.total(), 1u);
  }
  nq_test::LogCapture log;
  statusCodeToString(static_cast<StatusCode>(75));
  // 75 is 0x4b, hence "raw = 4b" in the message.
  EXPECT_EQ(log.messages(spdlog::level::err).at(0),
            "Unhandled StatusCode value (raw = 4b): reached unreachable code path. StatusCode enum may be incomplete "
            "or corrupted.");
}

TEST(ModelFileDataTypeNames, NamedValuesAndUnreachable) {
  const struct {
    int raw;
    const char* name;
    size_t errors;
  } cases[] = {{0, "Float32", 0}, {1, "Float16", 0}, {2, "Int8", 0},        {3, "Uint8", 0},
               {4, "BInt16", 0},  {15, "Error", 0},  {5, "Unreachable", 1}, {255, "Unreachable", 1}};
  for (const auto& c : cases) {
    nq_test::LogCapture log;
    EXPECT_EQ(toString(static_cast<zft::DataType>(c.raw)), c.name) << c.raw;
    EXPECT_EQ(log.errors(), c.errors) << c.raw;
  }
  nq_test::LogCapture log;
  // 255 prints as ff.
  toString(static_cast<zft::DataType>(255));
  EXPECT_EQ(log.messages(spdlog::level::err).at(0),
            "Unhandled zft::DataType value (raw = ff): reached unreachable code path. zft::DataType enum may be "
            "incomplete or corrupted.");
}

TEST(PublicTypes, CoreIdOrdersByClusterThenCore) {
  const CoreId c0_core3{Cluster::Cluster0, Core::Core3};
  const CoreId c1_core0{Cluster::Cluster1, Core::Core0};
  const CoreId c0_core0{Cluster::Cluster0, Core::Core0};
  const CoreId c0_core1{Cluster::Cluster0, Core::Core1};
  // Clusters are compared first: cluster 0's core 3 sorts before cluster 1's core 0.
  EXPECT_TRUE(c0_core3 < c1_core0);
  EXPECT_FALSE(c1_core0 < c0_core3);
  EXPECT_TRUE(c0_core0 < c0_core1);
  // The ordering is strict: an ID is not less than itself.
  EXPECT_FALSE(c0_core0 < c0_core0);
  EXPECT_EQ(c0_core0, (CoreId{Cluster::Cluster0, Core::Core0}));
  EXPECT_FALSE(c0_core0 == c0_core1);
}

TEST(PublicTypes, BufferInfoSizesWrapIn32Bits) {
  BufferInfo info;
  info.height = 4;
  info.width = 5;
  info.channel = 3;
  // 4 * 5 * 3 = 60.
  EXPECT_EQ(info.size(), 60u);
  info.original_height = 0x10000;
  info.original_width = 0x10000;
  info.original_channel = 3;
  // 0x10000 * 0x10000 is 2^32, and times 3 that wraps to 0 in 32 bits.
  EXPECT_EQ(info.original_size(), 0u);
  info.reshaped_height = 0x10001;
  info.reshaped_width = 0x10000;
  info.reshaped_channel = 1;
  // 0x10001 * 0x10000 is 0x100010000, whose low 32 bits are 0x10000.
  EXPECT_EQ(info.reshaped_size(), 0x10000u);
}

TEST(PublicTypes, UniformScaleIgnoresTheList) {
  Scale scale;
  scale.scale_list = {1.0f, 2.0f};
  scale.scale = 0.5f;
  // Without is_uniform, the index reads from scale_list.
  EXPECT_EQ(scale[1], 2.0f);
  scale.is_uniform = true;
  EXPECT_EQ(scale[0], 0.5f);
  EXPECT_EQ(scale[1], 0.5f);
  // With is_uniform, every index returns scale, even 7, which lies past the two-element list.
  EXPECT_EQ(scale[7], 0.5f);
}

TEST(PublicTypes, EnumerationWidthsAndValues) {
  static_assert(sizeof(CoreMode) == 1 && sizeof(DataType) == 1 && sizeof(CacheType) == 1 && sizeof(LogLevel) == 1);
  static_assert(sizeof(Cluster) == 4 && sizeof(Core) == 4 && sizeof(StatusCode) == 4);
  static_assert(sizeof(CoreAllocationPolicy) == 4);
  // LogLevel values equal spdlog's levels, with Fatal matching critical, so a value can be cast
  // from one to the other.
  static_assert(static_cast<int>(LogLevel::Debug) == spdlog::level::debug);
  static_assert(static_cast<int>(LogLevel::Off) == spdlog::level::off);
  static_assert(static_cast<int>(LogLevel::Fatal) == spdlog::level::critical);
  // Every check in this test runs at compile time, so SUCCEED only marks that the test ran.
  SUCCEED();
}

}  // namespace
}  // namespace vantorel
