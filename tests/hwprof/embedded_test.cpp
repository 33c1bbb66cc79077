// The six embedded descriptions, checked field by field against the published
// tables. Region addresses are derived here from the address rules, not
// taken from the generator, so a slip in either shows.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hwprof/hardware_description.h"
#include "hwprof_test_util.h"
#include "nq_test/log_capture.h"

namespace {

using namespace vantorel::hwprof;
using hwprof_test::kGeneralGetters;
using hwprof_test::kVolumeGetters;

// All bits set; version-5 rows other than orvix-rc expect this as their L3SRAM and LMEM address
// for every core, because their rules have zero steps.
constexpr uint64_t kOnes = ~0ull;

// Expected values for one embedded description, holding only the fields where the six rows differ.
// The shorter lists (globals, swc, volume) leave later entries to be expected as unset.
struct Row {
  std::string name;
  uint32_t version;
  uint32_t size;
  std::string spec;
  uint32_t headerValue0;
  uint32_t deviceId;
  int headerMode0;
  bool headerFlag1;
  int clusters;
  int regularCores;
  bool globalCore;
  std::vector<uint32_t> globals;
  std::vector<int> swc;
  int moduleColumn;  // 0: first column, 1: differs in module 7, 2: quendal-ra
  uint64_t general30;
  uint64_t general31;
  std::vector<uint64_t> volume;
  std::array<uint32_t, 5> csw;
};

// Rows give fields in Row's declaration order. Version-5 rows carry four globals, fifteen switch
// bytes and ten volume entries. Version-4 rows carry two, eleven and eight.
const std::vector<Row> kRows = {
    {"orvix-rb",
     4,
     1649,
     "orvix2-v4",
     5,
     3,
     3,
     true,
     2,
     4,
     true,
     {4, 0},
     {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
     0,
     5,
     5,
     {256, 256, 256, 128, 128, 128, 16, 4096},
     {3, 0, 0, 1, 1024}},
    {"orvix-rc",
     5,
     1917,
     "orvix3-v5",
     9,
     6,
     3,
     true,
     2,
     4,
     true,
     {4, 0, 2, 1},
     {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1},
     1,
     6,
     4,
     {256, 256, 128, 128, 128, 128, 16, 4096, 1024, 16},
     {3, 0, 0, 1, 1}},
    {"quendal-ra",
     4,
     912,
     "quendal-v4",
     4,
     2,
     4,
     false,
     1,
     1,
     true,
     {1, 0},
     {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0},
     2,
     5,
     5,
     {256, 256, 256, 128, 128, 128, 16, 1536},
     {3, 3, 0, 1, 1}},
    {"quendal-rb",
     4,
     821,
     "quendal2-v4",
     7,
     4,
     3,
     false,
     1,
     1,
     false,
     {1, 0},
     {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
     0,
     6,
     4,
     {256, 256, 128, 128, 128, 128, 16, 1024},
     {51, 3, 0, 15, 1}},
    {"quendal-rb-usb",
     5,
     881,
     "quendal2-usb-v5",
     6,
     7,
     3,
     false,
     1,
     1,
     false,
     {1, 0, 1, 0},
     {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1},
     0,
     6,
     4,
     {256, 256, 128, 128, 128, 128, 16, 1024, 1024, 16},
     {51, 3, 0, 15, 1}},
    {"quendal-rc",
     5,
     873,
     "quendal3-v5",
     8,
     5,
     3,
     false,
     1,
     1,
     false,
     {1, 0, 1, 0},
     {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1},
     1,
     6,
     4,
     {256, 256, 128, 128, 128, 128, 16, 1024, 1024, 16},
     {3, 0, 0, 1, 1}},
};

// Lets gtest print a Row parameter in failure messages by its name alone.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// .SWC byte position -> switch number.
constexpr int kSwitchOfByte[15] = {3, 5, 2, 15, 4, 17, 16, 18, 19, 20, 21, 22, 23, 24, 25};

// Indexed by Row::moduleColumn, then by module index. Each string is compared with
// hwprof_test::moduleFlags for that module. Columns 0 and 1 differ only at module 7.
const std::array<std::array<const char*, 9>, 3> kModuleColumns = {{
    {"000000000000000", "111011111101111", "111011001100000", "100000001100000", "110000101100000", "100000001100000",
     "100000001100000", "100000001100000", "100000000000000"},
    {"000000000000000", "111011111101111", "111011001100000", "100000001100000", "110000101100000", "100000001100000",
     "100000001100000", "000000001100000", "100000000000000"},
    {"000000000000000", "111010100000000", "111010000000000", "100000000000000", "110000100000000", "100000000000000",
     "100000000000000", "000000000000000", "000000000000000"},
}};

// Expected general params 0 to 39. The test replaces index 0 by the name prefix and indexes 30 and
// 31 by the row.
const uint64_t kGeneral[40] = {
    0, 1, 1, 2, 3, 3,   4, 2, 1,  64, 64, 3,  0x100000,           26, 11, 0,  0,  2,  128,    4, 4,
    4, 2, 4, 8, 2, 384, 4, 5, 11, 0,  0,  16, 0xfffffffffffffffe, 3,  64, 12, 46, 26, 0x10000};

// Base address of core 1 in Cluster0 and the steps per further core and per
// further cluster, by region type.
struct RegionRule {
  // Region type, used as the key of the expected regions map.
  int type;
  uint64_t base;
  uint64_t coreStep;
  uint64_t clusterStep;
};

// GLOBALIMEM has a zero core step, so every core in a cluster shares it. Only version-5 rows get
// GLOBALRMEM, L3SRAM and LMEM rules. Version-4 cores therefore have no GLOBALRMEM entry, which the
// test checks reads back as 0.
std::vector<RegionRule> regionRules(const Row& row) {
  const bool orvixRc = row.name == "orvix-rc";
  std::vector<RegionRule> rules = {
      {BUFFER, 0x100000000, 0x1000000, 0x10000000},
      {WMEM, 0x100b00000, 0x1000000, 0x10000000},
      {SRAM, 0x109000000, 0x400000, 0x10000000},
      {DDR, 0x800000000, 0x80000000, 0x200000000},
      {IMEM, 0x100800000, 0x1000000, 0x10000000},
      {DLMEM, 0x100a00000, 0x1000000, 0x10000000},
      {CLMEM, 0x100900000, 0x1000000, 0x10000000},
      {RMEM, 0x100c00000, 0x1000000, 0x10000000},
      {StatusRegister, 0x10300000, 0x100, 0x1000},
      {ControlRegister, 0x10300008, 0x100, 0x1000},
      {GLOBALIMEM, row.name == "quendal-ra" ? 0x108000000ull : 0x108800000ull, 0, 0x10000000},
  };
  if (row.version == 5) {
    rules.push_back({GLOBALRMEM, 0x108c00000, 0, 0x10000000});
    rules.push_back({L3SRAM, orvixRc ? 0x10f000000ull : kOnes, 0, 0});
    rules.push_back({LMEM, orvixRc ? 0x100d00000ull : kOnes, orvixRc ? 0x1000000ull : 0, orvixRc ? 0x10000000ull : 0});
  }
  return rules;
}

// Here c is the cluster index counting from 0, not the cluster id. The global core 0xfffe starts
// from core 1's addresses before its overrides. For example, orvix-rc LMEM in cluster 1, core 3 is
// 0x100d00000 + 0x1000000*2 + 0x10000000*1 = 0x112d00000, the figure QuotedAddressesAndIds checks.
std::map<int, uint64_t> expectedRegions(const Row& row, int c, int coreId) {
  const int k = coreId == 0xfffe ? 1 : coreId;
  std::map<int, uint64_t> regions;
  for (const RegionRule& rule : regionRules(row)) {
    regions[rule.type] = rule.base + rule.coreStep * (k - 1) + rule.clusterStep * c;
  }
  // The global core runs from the cluster's GLOBALIMEM, and orvix rows move its RMEM up by
  // 0x8000000. Its status and control registers sit at their own base and step only per cluster,
  // so with c = 1 they come to 0x10301800 and 0x10301808.
  if (coreId == 0xfffe) {
    regions[IMEM] = regions[GLOBALIMEM];
    if (row.name.rfind("orvix", 0) == 0) regions[RMEM] += 0x8000000;
    regions[StatusRegister] = 0x10300800 + 0x1000ull * c;
    regions[ControlRegister] = regions[StatusRegister] + 8;
  }
  return regions;
}

class EmbeddedDescription : public ::testing::TestWithParam<Row> {};

TEST_P(EmbeddedDescription, MatchesPublishedContents) {
  const Row& row = GetParam();
  // The second member of the pair is compared with the blob's byte size.
  EXPECT_EQ(vantorel::hwprof::findEmbeddedBlob(row.name).second, row.size);

  // Captures log output only while the description is parsed, so any warning from parsing fails
  // the check that follows.
  nq_test::LogCapture log;
  const HardwareDescription d(row.name);
  EXPECT_EQ(log.total(), 0u) << "parsing an embedded description logs nothing";

  EXPECT_EQ(d.getBlobSize(), row.size);
  EXPECT_NE(d.getBlob(), nullptr);
  EXPECT_EQ(d.getVersion(), row.version);
  EXPECT_EQ(d.getVendorName(), "vantorel");
  EXPECT_EQ(d.getSpecName(), row.spec);
  EXPECT_EQ(d.getHwName(), row.name);
  EXPECT_EQ(d.getHeaderValue0(), row.headerValue0);
  EXPECT_EQ(d.getDeviceId(), row.deviceId);
  EXPECT_EQ(d.getHeaderMode0(), row.headerMode0);
  EXPECT_EQ(d.getHeaderMode1(), 2);
  EXPECT_EQ(d.getHeaderValue1(), 25u);
  EXPECT_TRUE(d.getHeaderFlag0());
  EXPECT_EQ(d.getHeaderFlag1(), row.headerFlag1);
  EXPECT_TRUE(d.getHeaderFlag2());

  EXPECT_EQ(d.getSystemWord0(), 0xdeadffffu);
  EXPECT_EQ(d.getSystemWord1(), 0xc0debeefu);
  EXPECT_EQ(d.getSystemWord2(), kUnset64);
  EXPECT_EQ(d.getSystemWord4(), kUnset64);

  // Words past the row's list are expected unset. For example, orvix-rb lists two, so words 2 to 4
  // must be kUnset32.
  const std::vector<uint32_t> globals = {d.getGlobalWord0(), d.getGlobalWord1(), d.getGlobalWord2(), d.getGlobalWord3(),
                                         d.getGlobalWord4()};
  for (size_t i = 0; i < globals.size(); ++i) {
    EXPECT_EQ(globals[i], i < row.globals.size() ? row.globals[i] : kUnset32) << "globalWord" << i;
  }
  EXPECT_EQ(d.getGlobalEnum(), INT_MAX);

  // Indexed by switch number, 0 to 25. Numbers absent from kSwitchOfByte stay false. Eleven-byte
  // rows never set switches 22 to 25.
  std::vector<bool> switches(26, false);
  for (size_t b = 0; b < row.swc.size(); ++b) switches[kSwitchOfByte[b]] = row.swc[b] != 0;
  EXPECT_EQ(hwprof_test::switchesOf(d), switches);
  EXPECT_TRUE(d.supportsRmem());

  ASSERT_EQ(d.getModuleDescriptions().size(), 9u);
  for (int m = 0; m < 9; ++m) {
    const ModuleDescription& module = d.getModuleDescriptions().at(m);
    EXPECT_EQ(module.index, static_cast<uint32_t>(m));
    EXPECT_EQ(hwprof_test::moduleFlags(module), kModuleColumns[row.moduleColumn][m]) << "module " << m;
  }

  // Index 0 is 4 for names starting "orvix" and 1 otherwise.
  for (int i = 0; i < 40; ++i) {
    uint64_t expected = kGeneral[i];
    if (i == 0) expected = row.name.rfind("orvix", 0) == 0 ? 4 : 1;
    if (i == 30) expected = row.general30;
    if (i == 31) expected = row.general31;
    EXPECT_EQ(kGeneralGetters[i](d), expected) << "generalParam" << i;
  }
  // Checks the named getters for params 9 and 10 against the same values the getter table checked.
  EXPECT_EQ(d.getGeneralParam9(), 64u);
  EXPECT_EQ(d.getGeneralParam10(), 64u);
  // Rows with eight volume entries expect params 8 and 9 to read as kUnset64.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(kVolumeGetters[i](d), i < row.volume.size() ? row.volume[i] : kUnset64) << "volumeParam" << i;
  }
  EXPECT_EQ(d.getExtraParam0(), kUnset64);
  EXPECT_EQ(d.getExtraParam12(), kUnset64);
  const std::array<uint32_t, 5> csw = {d.getCswValue0(), d.getCswValue1(), d.getCswValue2(), d.getCswValue3(),
                                       d.getCswValue4()};
  EXPECT_EQ(csw, row.csw);

  std::vector<int> clusterIds;
  // Cluster ids step by 0x10000 starting at 0x10000, so two clusters give 0x10000 and 0x20000.
  for (int c = 0; c < row.clusters; ++c) clusterIds.push_back(0x10000 * (c + 1));
  ASSERT_EQ(d.getClusterIds(), clusterIds);
  for (int c = 0; c < row.clusters; ++c) {
    const ClusterDescription& cluster = d.getCluster(clusterIds[c]);
    EXPECT_EQ(cluster.id, clusterIds[c]);
    std::vector<int> coreIds;
    // Regular cores are numbered from 1, and the global core 0xfffe comes last when the row has
    // one.
    for (int k = 1; k <= row.regularCores; ++k) coreIds.push_back(k);
    if (row.globalCore) coreIds.push_back(0xfffe);
    ASSERT_EQ(cluster.getCoreIds(), coreIds);
    for (const int coreId : coreIds) {
      const CoreDescription& core = cluster.getCore(coreId);
      EXPECT_EQ(core.id, coreId);
      // Each core must point back to the cluster description that holds it.
      EXPECT_EQ(core.cluster, &cluster);
      EXPECT_TRUE(core.values.empty());
      // Map equality means a core must hold exactly the expected region types, with no extra ones.
      EXPECT_EQ(core.regions, expectedRegions(row, c, coreId)) << "cluster " << c << " core " << coreId;
    }
  }

  // Formats 4 and 5 give addresses per core and leave the formula at its default.
  EXPECT_EQ(d.getRegionValue(Base, DDR), kUnset64);
  // The SRAM cluster stride likewise stays at its default.
  EXPECT_EQ(d.getSRAMTerm(ClusterStride), kUnset64);
  // Both an unknown term index and an unknown region type are expected to throw rather than return
  // a default.
  EXPECT_THROW(d.getRegionValue(3, DDR), std::out_of_range);
  EXPECT_THROW(d.getRegionValue(Base, BRAM), std::out_of_range);
  if (row.version == 4) {
    EXPECT_EQ(d.getCluster(0x10000).getCore(1).getRegionAddress(GLOBALRMEM), 0u);
  }
}

// gtest parameter names may hold only letters, digits and underscores, so each hyphen in a row
// name becomes an underscore.
INSTANTIATE_TEST_SUITE_P(AllSix, EmbeddedDescription, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

// Spot checks of single quoted figures, made without the Row tables and region rules.
TEST(EmbeddedDescription, QuotedAddressesAndIds) {
  const HardwareDescription orvixRc("orvix-rc");
  EXPECT_EQ(orvixRc.getCluster(0x20000).getCore(3).getRegionAddress(LMEM), 0x112d00000u);
  // The global core of cluster 0x10000 counts as core 1 in cluster index 0, so it gets the LMEM
  // base unchanged.
  EXPECT_EQ(orvixRc.getCluster(0x10000).getCore(0xfffe).getRegionAddress(LMEM), 0x100d00000u);
  const HardwareDescription quendalRc("quendal-rc");
  // quendal-rc is a version-5 row other than orvix-rc, so its L3SRAM is all ones.
  EXPECT_EQ(quendalRc.getCluster(0x10000).getCore(1).getRegionAddress(L3SRAM), 0xffffffffffffffffu);
  EXPECT_EQ(quendalRc.getDeviceId(), 5u);
  const HardwareDescription orvixRb("orvix-rb");
  // orvix-rb has eleven switch bytes, so switches 22 to 25 have no byte and must read false.
  EXPECT_FALSE(orvixRb.getSwitch22() || orvixRb.getSwitch23() || orvixRb.getSwitch24() || orvixRb.getSwitch25());
  EXPECT_EQ(orvixRb.getGlobalWord2(), kUnset32);
  EXPECT_EQ(orvixRb.getGlobalWord4(), kUnset32);
  EXPECT_EQ(orvixRb.getVolumeParam8(), kUnset64);
  EXPECT_EQ(orvixRb.getVolumeParam9(), kUnset64);
}

}  // namespace
