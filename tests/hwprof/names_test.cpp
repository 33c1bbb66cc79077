// Names, lookups and the errors a caller sees.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hwprof/hardware_description.h"
#include "hwprof_test_util.h"

namespace {

using namespace vantorel::hwprof;

// These names are in registry order, the order getHardwareNames returns.
const std::vector<std::string> kNames = {"orvix-rb",   "orvix-rc",       "quendal-ra",
                                         "quendal-rb", "quendal-rb-usb", "quendal-rc"};

// Runs f and returns what() of the expected exception type. If nothing is thrown, it records a
// test failure and returns an empty string. An exception of another type passes through to the
// test.
template <typename Exception, typename F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return {};
}

TEST(HardwareNames, SixNamesInRegistryOrder) { EXPECT_EQ(getHardwareNames(), kNames); }

TEST(HardwareNames, UnknownNamesListTheKnownOnes) {
  // Lookup is case-sensitive and does not trim, and the empty name is also unknown. Each message
  // lists all six names.
  for (const std::string name : {"x", "ORVIX-RB", "orvix-rb ", ""}) {
    const std::string expected = "hwprof: unknown hw name '" + name +
                                 "' \xE2\x80\x94 available: [orvix-rb, orvix-rc, quendal-ra, quendal-rb, "
                                 "quendal-rb-usb, quendal-rc]";
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { HardwareDescription d(name); }), expected) << '"' << name << '"';
  }
}

TEST(HardwareNames, VersionOutsideOneToFiveFails) {
  // Byte 0 holds the version. Versions 0 and 6 both fail with the same message, which names the
  // hardware 'test' given by parseBytes.
  for (const uint8_t version : {0, 6}) {
    std::vector<uint8_t> bytes = hwprof_test::embeddedBytes("orvix-rb");
    bytes[0] = version;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { hwprof_test::parseBytes(bytes); }),
              "hwprof: failed to parse blob for hw 'test'")
        << "version " << int{version};
  }
  EXPECT_THROW(HardwareDescription::fromBlob("empty", nullptr, 0), std::runtime_error);
}

// quendal-rb has one cluster holding only core 1. Each absent key throws out_of_range with the
// text pinned here, including term 3 and a region without a formula column. An absent region on an
// existing core reads as 0 instead of throwing.
TEST(Lookups, AbsentKeysThrowOutOfRange) {
  HardwareDescription d("quendal-rb");
  const ClusterDescription& cluster = d.getCluster(0x10000);
  EXPECT_EQ(cluster.getCoreIds(), std::vector<int>{1});
  EXPECT_EQ(messageOf<std::out_of_range>([&] { cluster.getCore(0xfffd); }), "invalid map<K, T> key");
  EXPECT_EQ(messageOf<std::out_of_range>([&] { cluster.getCore(0xfffe); }), "invalid map<K, T> key");
  EXPECT_EQ(messageOf<std::out_of_range>([&] { d.getCluster(0x20000); }), "invalid map<K, T> key");
  EXPECT_EQ(messageOf<std::out_of_range>([&] { d.getRegionValue(3, DDR); }), "invalid map<K, T> key");
  EXPECT_EQ(messageOf<std::out_of_range>([&] { d.getRegionValue(Base, BRAM); }), "invalid map<K, T> key");
  EXPECT_EQ(cluster.getCore(1).getRegionAddress(LMEM), 0u);
}

// Both 0xfffd lookups return the 0xfffe core without adding one, so the core count stays 5.
TEST(Lookups, SecondGlobalCoreIdFoldsOntoGlobalCore) {
  HardwareDescription d("orvix-rb");
  ClusterDescription& cluster = d.getCluster(0x20000);
  EXPECT_EQ(&cluster.getCore(0xfffd), &cluster.getCore(0xfffe));
  EXPECT_EQ(&cluster.getOrCreateCore(0xfffd), &cluster.getCore(0xfffe));
  EXPECT_EQ(cluster.getCoreIds().size(), 5u);
}

// getOrCreate returns an existing entry unchanged. A new cluster keeps the id 0x7fff0000 and has
// no cores. A core created through 0xfffd is stored under 0xfffe with id 0xffff and a null cluster
// pointer.
TEST(Lookups, GetOrCreateMakesUnsetEntries) {
  HardwareDescription d("quendal-ra");
  ClusterDescription& existing = d.getOrCreateCluster(0x10000);
  EXPECT_EQ(&existing, &d.getCluster(0x10000));

  ClusterDescription& created = d.getOrCreateCluster(0x30000);
  EXPECT_EQ(created.id, 0x7fff0000);
  EXPECT_TRUE(created.cores.empty());
  EXPECT_EQ(d.getClusterIds(), (std::vector<int>{0x10000, 0x30000}));

  CoreDescription& core = created.getOrCreateCore(0xfffd);
  EXPECT_EQ(core.id, 0xffff);
  EXPECT_EQ(core.cluster, nullptr);
  EXPECT_EQ(created.getCoreIds(), std::vector<int>{0xfffe});
}

TEST(RegionNames, NamesAndError) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "IMEM"},  {7, "DDR"},   {16, "BUFFERJOKER"}, {24, "Status Register"}, {25, "Control Register"},
      {30, "RMEM"}, {33, "LMEM"}, {34, "Error"},       {-1, "Error"},
  };
  // Types outside the named range, such as 34 and -1, give "Error".
  for (const auto& [type, name] : cases) EXPECT_EQ(memoryRegionName(type), name) << type;
}

}  // namespace
