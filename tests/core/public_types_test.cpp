#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {
namespace {

// The underlying types belong to the external interface: a size check alone
// would let a signed type turn unsigned.
static_assert(std::is_same_v<std::underlying_type_t<CoreMode>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<Cluster>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<Core>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<CoreAllocationPolicy>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<DataType>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<CacheType>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<LogLevel>, int8_t>);
static_assert(std::is_same_v<std::underlying_type_t<StatusCode>, int32_t>);

// Scale's element accessor takes a signed 32-bit channel index.
static_assert(std::is_same_v<decltype(&Scale::operator[]), float (Scale::*)(int32_t) const>);

TEST(PublicTypes, DefaultsOfTheValueTypes) {
  const CacheInfo cache;
  EXPECT_EQ(cache.cache_type, CacheType::Error);
  EXPECT_TRUE(cache.name.empty());
  EXPECT_TRUE(cache.layer_hash.empty());
  EXPECT_EQ(cache.size, 0u);
  EXPECT_EQ(cache.num_batches, 0u);

  const CoreId core;
  EXPECT_EQ(core.cluster, Cluster::Error);
  EXPECT_EQ(core.core, Core::Error);

  const Scale scale;
  EXPECT_TRUE(scale.scale_list.empty());
  EXPECT_EQ(scale.scale, 0.0f);
  EXPECT_FALSE(scale.is_uniform);
  EXPECT_TRUE(scale.zero_points.empty());
  EXPECT_EQ(scale.zero_point, 0);
  EXPECT_FALSE(scale.is_asymmetric);
}

}  // namespace
}  // namespace vantorel
