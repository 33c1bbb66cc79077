// Blobs of every format written with BlobWriter, each exercising one rule of
// its layout.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "blob_writer.h"
#include "hwprof/hardware_description.h"
#include "hwprof/parser.h"
#include "hwprof_test_util.h"
#include "nq_test/log_capture.h"

namespace {

using namespace vantorel::hwprof;
using namespace vantorel::hwprof::tools;
using hwprof_test::U64Getter;

// One cluster of a regular core and the global core; every value distinct.
TaggedContent smallTagged(uint32_t version) {
  // Version 5 records carry 14 region addresses and version 4 records carry 11.
  // SmallBlobsOfBothFormats checks the same counts against its 14-entry region-type table, so
  // these numbers must move together.
  const int regions = version == 5 ? 14 : 11;
  TaggedContent c;
  c.version = version;
  c.names = {"test", "test-spec", "test-hw"};
  c.header = {0x41, 0x42, 1, 1, 0x43, 4, 1, 0};
  // Each record's addresses are seed, seed + 0x100, seed + 0x200 and so on. For example, region 3
  // of the kind-2 record seeded at 0x20000 is 0x20300, the value the global-core loop expects for
  // slot 3.
  auto record = [&](uint32_t kind, uint64_t seed) {
    TaggedContent::CoreRecord r{kind, {}};
    for (int i = 0; i < regions; ++i) r.addresses.push_back(seed + 0x100 * i);
    return r;
  };
  // There is a single cluster with a kind-0 record and then a kind-2 record. After parsing, the
  // kind-0 record is core 1 and the kind-2 record is core 0xfffe of cluster 0x10000.
  c.clusters = {{record(0, 0x10000), record(2, 0x20000)}};
  c.systemWords = {0x51, 0x52};
  // Version 5 carries two more global words. The fourth, 0x64, reads back as getGlobalWord3, while
  // a version-4 blob leaves that field at kUnset32.
  c.globals = version == 5 ? std::vector<uint32_t>{0x61, 0x62, 0x63, 0x64} : std::vector<uint32_t>{0x61, 0x62};
  // Every switch byte is 1 except byte 1, and the tests expect getSwitch5 false in both versions.
  // Version 5 adds four bytes, and getSwitch25 is true only for version 5.
  c.switches.assign(version == 5 ? 15 : 11, 1);
  c.switches[1] = 0;
  // There are nine modules, and module m has only flag m set. Its expected flag string is
  // therefore fifteen '0' digits with a '1' at position m.
  for (uint32_t m = 0; m < 9; ++m) {
    TaggedContent::Module module{m, {}};
    module.flags[m] = 1;
    c.modules.push_back(module);
  }
  // All 40 general values are filled so that any general parameter can be checked. For example,
  // parameter 39 is 0x700 + 39.
  for (int i = 0; i < 40; ++i) c.general[i] = 0x700 + i;
  // Version 5 writes ten volume values and version 4 writes eight. Only version 5 has parameter 9,
  // which reads back as 0x809; version 4 reads kUnset64.
  for (int i = 0; i < (version == 5 ? 10 : 8); ++i) c.volume.push_back(0x800 + i);
  // The five CSW values are distinct, so the last one, 0x95, can only come back through
  // getCswValue4.
  c.csw = {0x91, 0x92, 0x93, 0x94, 0x95};
  return c;
}

// The result matches the per-record addresses in smallTagged. For example, addressesOf(0x10000, 3)
// gives {0x10000, 0x10100, 0x10200}.
std::vector<uint64_t> addressesOf(uint64_t seed, int count) {
  std::vector<uint64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(seed + 0x100 * i);
  return out;
}

// Builds a version-4 blob whose one cluster holds a record of each given kind, in the given order,
// with seeds 0x10000 apart. Parses it and returns the core ids of cluster 0x10000. For example,
// {0, 2, 0} gives {1, 2, 0xfffe}.
std::vector<int> coreIdsAfter(std::vector<uint32_t> kinds) {
  TaggedContent c = smallTagged(4);
  // The cluster list becomes one empty cluster, so the loop below supplies every record.
  c.clusters = {{}};
  uint64_t seed = 0x10000;
  for (const uint32_t kind : kinds) {
    c.clusters[0].push_back({kind, addressesOf(seed, 11)});
    seed += 0x10000;
  }
  return hwprof_test::parseBytes(writeTagged(c).bytes).getCluster(0x10000).getCoreIds();
}

TEST(TaggedFormats, SmallBlobsOfBothFormats) {
  for (const uint32_t version : {4u, 5u}) {
    SCOPED_TRACE(version);
    // The capture sees every log message emitted while it is alive. A total of zero means parsing
    // a well-formed blob of either version logs nothing.
    nq_test::LogCapture log;
    const HardwareDescription d = hwprof_test::parseBytes(writeTagged(smallTagged(version)).bytes);
    EXPECT_EQ(log.total(), 0u);
    EXPECT_EQ(d.getHwName(), "test-hw");
    EXPECT_EQ(d.getHeaderMode0(), 1);
    // Header mode 1 is read as the header word minus one, so the word 4 written by smallTagged
    // reads as 3.
    EXPECT_EQ(d.getHeaderMode1(), 3);
    EXPECT_FALSE(d.getHeaderFlag2());
    // The kind-2 record became the global core, id 0xfffe.
    const CoreDescription& global = d.getCluster(0x10000).getCore(0xfffe);
    // Record slot i is stored as region type regionTypes[i]. Version 4 uses only the first 11
    // entries.
    const int regionTypes[] = {12, 17, 26, 7, 0, 2, 1, 30, 24, 25, 23, 31, 32, 33};
    const int count = version == 5 ? 14 : 11;
    EXPECT_EQ(global.regions.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(global.getRegionAddress(regionTypes[i]), 0x20000u + 0x100 * i);
    EXPECT_EQ(d.getGlobalWord3(), version == 5 ? 0x64u : kUnset32);
    EXPECT_EQ(d.getSwitch25(), version == 5);
    EXPECT_FALSE(d.getSwitch5());
    EXPECT_EQ(d.getVolumeParam9(), version == 5 ? 0x809u : kUnset64);
    EXPECT_EQ(d.getGeneralParam39(), 0x700u + 39);
    EXPECT_EQ(d.getCswValue4(), 0x95u);
    for (int m = 0; m < 9; ++m) {
      std::string flags(15, '0');
      flags[m] = '1';
      EXPECT_EQ(hwprof_test::moduleFlags(d.getModuleDescriptions().at(m)), flags);
    }
  }
}

// With .SWC left out, a search with argument 4 returns the byte just after the .SMD tag, which is
// the next tag in the blob, and it logs nothing. It does not report a failure.
TEST(TaggedFormats, MissingSectionSearchLandsOnNextTag) {
  TaggedContent c = smallTagged(4);
  c.omit = {".SWC"};
  const std::vector<uint8_t> bytes = writeTagged(c).bytes;
  const std::string text(bytes.begin(), bytes.end());
  const size_t smd = text.find(".SMD");
  ASSERT_NE(smd, std::string::npos);
  nq_test::LogCapture log;
  EXPECT_EQ(ParserV4::goOffset(4, bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.data() + smd + 4);
  // Starting one byte past the start of .SMD skips that tag, so the next tag found is .GNL. The
  // result again points 4 bytes past the tag.
  EXPECT_EQ(ParserV5::goOffset(4, bytes.data() + smd + 1, static_cast<uint32_t>(bytes.size() - smd - 1)),
            bytes.data() + text.find(".GNL") + 4);
  EXPECT_EQ(log.total(), 0u);

  // Nothing left to find, and ranges too short for a tag: no position is tried.
  EXPECT_EQ(ParserV4::goOffset(8, bytes.data() + bytes.size() - 10, 10), nullptr);
  EXPECT_EQ(ParserV4::goOffset(0, bytes.data(), 3), nullptr);
  EXPECT_EQ(ParserV3::goOffset(0, bytes.data(), 0), nullptr);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>(3, "Failed to seek section identifier"));

  // Reading on from the wrong place runs out of bytes: a parse error, not a crash.
  EXPECT_THROW(hwprof_test::parseBytes(bytes), std::runtime_error);
}

// An empty cluster list still leaves both system words readable.
TEST(TaggedFormats, SystemSectionShapes) {
  TaggedContent empty = smallTagged(4);
  empty.clusters.clear();
  empty.systemWords = {0xaaaa, 0xbbbb};
  const HardwareDescription d = hwprof_test::parseBytes(writeTagged(empty).bytes);
  EXPECT_TRUE(d.getClusterIds().empty());
  EXPECT_EQ(d.getSystemWord0(), 0xaaaau);
  EXPECT_EQ(d.getSystemWord1(), 0xbbbbu);

  // Kind-0 records are numbered 1, 2, 3 in file order. Kind 2 becomes 0xfffe, and kinds 3 and 7
  // become 0xffff.
  EXPECT_EQ(coreIdsAfter({0, 2, 0}), (std::vector<int>{1, 2, 0xfffe}));
  EXPECT_EQ(coreIdsAfter({0, 3}), (std::vector<int>{1, 0xffff}));
  EXPECT_EQ(coreIdsAfter({0, 2, 0, 7, 0}), (std::vector<int>{1, 2, 3, 0xfffe, 0xffff}));

  // Kinds 0, 2, 0: the third record is core 2.
  TaggedContent c = smallTagged(4);
  // Cluster ids follow the cluster's position: the first is 0x10000 and the second is 0x20000.
  c.clusters = {{{0, addressesOf(0x10000, 11)}, {2, addressesOf(0x20000, 11)}, {0, addressesOf(0x30000, 11)}},
                {{0, addressesOf(0x40000, 11)}}};
  const HardwareDescription two = hwprof_test::parseBytes(writeTagged(c).bytes);
  EXPECT_EQ(two.getClusterIds(), (std::vector<int>{0x10000, 0x20000}));
  // BUFFER is slot 0, so the third record's first address, 0x30000, is core 2's BUFFER.
  EXPECT_EQ(two.getCluster(0x10000).getCore(2).getRegionAddress(BUFFER), 0x30000u);
  // In version 4, GLOBALIMEM is slot 10, which gives 0x40000 + 0xa00.
  EXPECT_EQ(two.getCluster(0x20000).getCore(1).getRegionAddress(GLOBALIMEM), 0x40000u + 0x100 * 10);
  // Each core's cluster pointer refers to the ClusterDescription that stores it.
  EXPECT_EQ(two.getCluster(0x20000).getCore(1).cluster, &two.getCluster(0x20000));
}

// In version 5, a kind-1 record also becomes core 0xfffe. A lookup of 0xfffd returns that same
// object, and its id stays 0xfffe.
TEST(TaggedFormats, KindOneIsTheGlobalCore) {
  TaggedContent c = smallTagged(5);
  c.clusters = {{{0, addressesOf(0x10000, 14)}, {1, addressesOf(0x50000, 14)}}};
  const HardwareDescription d = hwprof_test::parseBytes(writeTagged(c).bytes);
  const ClusterDescription& cluster = d.getCluster(0x10000);
  EXPECT_EQ(cluster.getCoreIds(), (std::vector<int>{1, 0xfffe}));
  EXPECT_EQ(&cluster.getCore(0xfffd), &cluster.getCore(0xfffe));
  EXPECT_EQ(cluster.getCore(0xfffd).id, 0xfffe);
  EXPECT_EQ(cluster.getCore(0xfffd).getRegionAddress(BUFFER), 0x50000u);
}

// Out-of-range header values read back as INT_MAX rather than failing the parse.
TEST(TaggedFormats, HeaderModesOutOfRange) {
  struct Case {
    uint8_t mode0Byte;
    uint32_t mode1Word;
    int mode0;
    int mode1;
  };
  // Mode 0 bytes 0 and 4 are kept, while 5 and 7 become INT_MAX. Mode 1 words 1 and 4 become 0 and
  // 3, while 0 and 5 become INT_MAX.
  const Case cases[] = {{7, 0, INT_MAX, INT_MAX}, {0, 1, 0, 0}, {4, 4, 4, 3}, {5, 5, INT_MAX, INT_MAX}};
  for (const Case& k : cases) {
    TaggedContent c = smallTagged(4);
    c.header.mode0 = k.mode0Byte;
    c.header.mode1Word = k.mode1Word;
    const HardwareDescription d = hwprof_test::parseBytes(writeTagged(c).bytes);
    EXPECT_EQ(d.getHeaderMode0(), k.mode0) << int{k.mode0Byte};
    EXPECT_EQ(d.getHeaderMode1(), k.mode1) << k.mode1Word;
  }
}

// Module 3 is written with index 7. Parsing logs exactly one error, keeps index 3 and still reads
// that module's flags.
TEST(TaggedFormats, ModuleIndexMismatchIsLoggedOnce) {
  TaggedContent c = smallTagged(4);
  c.modules[3].index = 7;
  nq_test::LogCapture log;
  const HardwareDescription d = hwprof_test::parseBytes(writeTagged(c).bytes);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Module description does not match with the spec!"});
  EXPECT_EQ(log.total(), 1u);
  EXPECT_EQ(d.getModuleDescriptions().at(3).index, 3u);
  EXPECT_EQ(hwprof_test::moduleFlags(d.getModuleDescriptions().at(3)), "000100000000000");
}

// Format 1 has no vendor name, so the vendor name reads back as an empty string.
TEST(Format1, OwnBlobFieldByField) {
  const Format1Content content = ownFormat1();
  const HardwareDescription d = hwprof_test::parseBytes(writeFormat1(content).bytes);
  EXPECT_EQ(d.getVersion(), 1u);
  EXPECT_EQ(d.getHwName(), "test-v1");
  EXPECT_EQ(d.getVendorName(), "");
  // The 27 parameter words are listed in blob order. General parameters 8, 17 and 18 are absent,
  // and the extra parameters are interleaved.
  const U64Getter params[] = {
      HWPROF_TEST_GETTER(ExtraParam0),    HWPROF_TEST_GETTER(GeneralParam1),  HWPROF_TEST_GETTER(GeneralParam2),
      HWPROF_TEST_GETTER(GeneralParam3),  HWPROF_TEST_GETTER(GeneralParam4),  HWPROF_TEST_GETTER(GeneralParam5),
      HWPROF_TEST_GETTER(GeneralParam6),  HWPROF_TEST_GETTER(GeneralParam7),  HWPROF_TEST_GETTER(GeneralParam9),
      HWPROF_TEST_GETTER(GeneralParam10), HWPROF_TEST_GETTER(GeneralParam11), HWPROF_TEST_GETTER(GeneralParam12),
      HWPROF_TEST_GETTER(GeneralParam13), HWPROF_TEST_GETTER(GeneralParam14), HWPROF_TEST_GETTER(GeneralParam15),
      HWPROF_TEST_GETTER(GeneralParam16), HWPROF_TEST_GETTER(ExtraParam1),    HWPROF_TEST_GETTER(ExtraParam2),
      HWPROF_TEST_GETTER(GeneralParam19), HWPROF_TEST_GETTER(GeneralParam20), HWPROF_TEST_GETTER(GeneralParam21),
      HWPROF_TEST_GETTER(GeneralParam22), HWPROF_TEST_GETTER(GeneralParam23), HWPROF_TEST_GETTER(GeneralParam24),
      HWPROF_TEST_GETTER(GeneralParam25), HWPROF_TEST_GETTER(ExtraParam3),    HWPROF_TEST_GETTER(GeneralParam34),
  };
  for (size_t k = 0; k < 27; ++k) EXPECT_EQ(params[k](d), content.params[k]) << k;
  const std::vector<bool> switches = hwprof_test::switchesOf(d);
  // Eight flag bytes become switches 0 to 7, and switch 8 stays false.
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(switches[k], content.flags[k] != 0) << k;
  EXPECT_FALSE(switches[8]);
  const uint64_t group164[] = {d.getExtraParam4(),  d.getVolumeParam0(), d.getVolumeParam1(), d.getVolumeParam2(),
                               d.getVolumeParam3(), d.getVolumeParam4(), d.getVolumeParam5()};
  for (size_t k = 0; k < 7; ++k) EXPECT_EQ(group164[k], content.group164[k]) << k;
  const uint64_t group192[] = {d.getExtraParam8(), d.getExtraParam9(), d.getExtraParam10(), d.getExtraParam11(),
                               d.getExtraParam12()};
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(group192[k], content.group192[k]) << k;
  // Format 1 leaves these two fields unset.
  EXPECT_EQ(d.getExtraParam5(), kUnset64);
  EXPECT_EQ(d.getVolumeParam6(), kUnset64);

  // Records 1, 0, 2 in file order; the wide words come from the highest id.
  EXPECT_EQ(d.getClusterIds(), std::vector<int>{0x10000});
  const ClusterDescription& cluster = d.getCluster(0x10000);
  EXPECT_EQ(cluster.getCoreIds(), (std::vector<int>{1, 2, 0xfffe}));
  // Slot s of each record's first 17 values becomes region type regionOfSlot[s].
  const int regionOfSlot[] = {BUFFER, BUFFERSE0, BUFFERSE1, BUFFERSE2,      WMEM,           DDR,
                              IMEM,   DLMEM,     CLMEM,     ALMEM,          DAMEM,          CAMEM,
                              AAMEM,  SMEM,      BRAM,      StatusRegister, ControlRegister};
  for (const auto& record : content.records) {
    // Record id 0 becomes the global core 0xfffe, and other ids are used as they are.
    const int coreId = record.id == 0 ? 0xfffe : static_cast<int>(record.id);
    const CoreDescription& core = cluster.getCore(coreId);
    EXPECT_EQ(core.id, coreId);
    EXPECT_EQ(core.cluster, &cluster);
    EXPECT_EQ(core.regions.size(), 17u);
    for (size_t s = 0; s < 17; ++s) EXPECT_EQ(core.getRegionAddress(regionOfSlot[s]), record.values[s]) << s;
  }
  // records[2] has id 2, the highest, so its values 17 to 21 supply the system and global words.
  const auto& highest = content.records[2].values;
  EXPECT_EQ(d.getSystemWord2(), highest[17]);
  EXPECT_EQ(d.getSystemWord3(), highest[18]);
  EXPECT_EQ(d.getGlobalWord4(), highest[19]);
  EXPECT_EQ(d.getGlobalWord0(), highest[20]);
  EXPECT_EQ(d.getGlobalWord1(), highest[21]);
}

TEST(Format1, RecordIdsAndRepeats) {
  Format1Content c = ownFormat1();
  // The highest id is now 1, held by records[0], so global word 0 comes from that record.
  c.records.resize(2);  // ids 1 and 0, in that order
  const HardwareDescription d = hwprof_test::parseBytes(writeFormat1(c).bytes);
  EXPECT_EQ(d.getCluster(0x10000).getCoreIds(), (std::vector<int>{1, 0xfffe}));
  EXPECT_EQ(d.getGlobalWord0(), c.records[0].values[20]);

  Format1Content twice = ownFormat1();
  // Two records share id 2, and the second has every value raised by 7. It replaces the first,
  // leaving a single core whose BUFFER and global word 1 come from the later record.
  twice.records = {twice.records[2], twice.records[2]};
  for (uint32_t& v : twice.records[1].values) v += 7;
  const HardwareDescription t = hwprof_test::parseBytes(writeFormat1(twice).bytes);
  EXPECT_EQ(t.getCluster(0x10000).getCoreIds(), std::vector<int>{2});
  EXPECT_EQ(t.getCluster(0x10000).getCore(2).getRegionAddress(BUFFER), twice.records[1].values[0]);
  EXPECT_EQ(t.getGlobalWord1(), twice.records[1].values[21]);
}

// Region addresses of every core built from a system block, against the formula.
void expectFormulaApplied(const HardwareDescription& d, const std::vector<int>& types) {
  // These are the indexes the own format 2 and format 3 system blocks give each cluster and core.
  // The expected address is Base + clusterIndex × ClusterStride + coreIndex × CoreStride. For
  // example, core 2 of cluster 0x20000 gives Base + 2 × ClusterStride + 5 × CoreStride.
  const std::map<int, uint64_t> clusterIndex = {{0x10000, 1}, {0x20000, 2}};
  const std::map<int, uint64_t> coreIndex = {{1, 3}, {2, 5}, {0xfffe, 7}};
  EXPECT_EQ(d.getClusterIds(), (std::vector<int>{0x10000, 0x20000}));
  EXPECT_EQ(d.getCluster(0x10000).getCoreIds(), (std::vector<int>{1, 2, 0xfffe}));
  EXPECT_EQ(d.getCluster(0x20000).getCoreIds(), (std::vector<int>{1, 2}));
  for (const int clusterId : d.getClusterIds()) {
    const ClusterDescription& cluster = d.getCluster(clusterId);
    EXPECT_EQ(cluster.id, clusterId);
    for (const int coreId : cluster.getCoreIds()) {
      const CoreDescription& core = cluster.getCore(coreId);
      EXPECT_EQ(core.cluster, &cluster);
      // Every core holds exactly one region per formula type.
      EXPECT_EQ(core.regions.size(), types.size());
      for (const int type : types) {
        const uint64_t expected = d.getRegionValue(Base, type) +
                                  clusterIndex.at(clusterId) * d.getRegionValue(ClusterStride, type) +
                                  coreIndex.at(coreId) * d.getRegionValue(CoreStride, type);
        EXPECT_EQ(core.getRegionAddress(type), expected) << clusterId << "/" << coreId << " type " << type;
      }
    }
  }
}

TEST(Format2, OwnBlobFieldByField) {
  const Format2Content c = ownFormat2();
  nq_test::LogCapture log;
  const HardwareDescription d = hwprof_test::parseBytes(writeFormat2(c).bytes);
  EXPECT_EQ(log.total(), 0u);
  EXPECT_EQ(d.getVendorName(), "test");
  EXPECT_EQ(d.getSpecName(), "test-spec-v2");
  EXPECT_EQ(d.getHwName(), "test-v2");
  EXPECT_EQ(d.getHeaderValue0(), 0x21u);
  EXPECT_EQ(d.getDeviceId(), 0x22u);
  EXPECT_EQ(d.getHeaderMode0(), 2);
  EXPECT_EQ(d.getHeaderMode1(), 2);
  EXPECT_EQ(d.getHeaderValue1(), 0x23u);
  EXPECT_TRUE(d.getHeaderFlag2());
  // These are the formula columns in blob order. Term t, column k reads back as getRegionValue(t,
  // types[k]).
  const std::vector<int> types = {12, 13, 14, 15, 16, 3, 4, 5, 6, 18, 17, 7, 0, 2, 1, 20, 21, 22, 24, 25, 23};
  for (int term = 0; term < 3; ++term) {
    for (size_t t = 0; t < types.size(); ++t) EXPECT_EQ(d.getRegionValue(term, types[t]), c.formula[term][t]);
  }
  // Format 2 has no SRAM column.
  EXPECT_EQ(d.getSRAMTerm(Base), kUnset64);
  const uint64_t words[] = {d.getSystemWord0(), d.getSystemWord1(), d.getSystemWord2(), d.getSystemWord3(),
                            d.getSystemWord4()};
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(words[k], c.systemWords[k]);
  EXPECT_EQ(d.getGlobalWord0(), c.globals[0]);
  EXPECT_EQ(d.getGlobalWord1(), c.globals[1]);
  // The third global word is stored as global word 4.
  EXPECT_EQ(d.getGlobalWord4(), c.globals[2]);
  EXPECT_EQ(d.getGlobalEnum(), 7);
  const std::vector<bool> switches = hwprof_test::switchesOf(d);
  // The 13 switch bytes become switches 1 to 13, and switch 0 does not come from these bytes.
  for (size_t k = 0; k < 13; ++k) EXPECT_EQ(switches[k + 1], c.switches[k] != 0) << k;
  EXPECT_EQ(d.getExtraParam0(), c.params[0]);
  EXPECT_EQ(d.getGeneralParam9(), c.params[8]);
  EXPECT_EQ(d.getGeneralParam34(), c.params[26]);
  // The 15 trailing words follow this order, which puts extra parameters 5 to 7 last.
  const uint64_t trailing[] = {d.getExtraParam4(),  d.getVolumeParam0(), d.getVolumeParam1(), d.getVolumeParam2(),
                               d.getVolumeParam3(), d.getVolumeParam4(), d.getVolumeParam5(), d.getExtraParam8(),
                               d.getExtraParam9(),  d.getExtraParam10(), d.getExtraParam11(), d.getExtraParam12(),
                               d.getExtraParam5(),  d.getExtraParam6(),  d.getExtraParam7()};
  for (size_t k = 0; k < 15; ++k) EXPECT_EQ(trailing[k], c.trailingParams[k]) << k;
  expectFormulaApplied(d, {24, 25, 0, 1, 2, 7, 12, 13, 14, 15, 16, 17, 3, 4, 5, 6, 18, 20, 21, 22, 23});
}

// The index in each system entry, not its id, multiplies the stride. Core id 1 has index 0, so its
// DDR address has no core-stride term, while core 2 with index 1 adds one core stride.
TEST(Format2, SystemBlockIndexes) {
  Format2Content c = ownFormat2();
  c.system = {{0x10000, 1, {1, 2}}, {1, 0, {}}, {2, 1, {}}};
  const HardwareDescription d = hwprof_test::parseBytes(writeFormat2(c).bytes);
  const ClusterDescription& cluster = d.getCluster(0x10000);
  const uint64_t base = d.getDDRTerm(Base), coreStride = d.getDDRTerm(CoreStride);
  const uint64_t clusterStride = d.getDDRTerm(ClusterStride);
  EXPECT_EQ(cluster.getCore(1).getRegionAddress(DDR), base + clusterStride);
  EXPECT_EQ(cluster.getCore(2).getRegionAddress(DDR), base + clusterStride + coreStride);
}

// Unlike the tagged format, where word 4 reads as 3, format 2 treats mode 1 word 4 as out of
// range.
TEST(Format2, HeaderModeFourIsOutOfRange) {
  Format2Content c = ownFormat2();
  c.header.mode1Word = 4;
  EXPECT_EQ(hwprof_test::parseBytes(writeFormat2(c).bytes).getHeaderMode1(), INT_MAX);
}

TEST(Format3, OwnBlobFieldByField) {
  const Format3Content c = ownFormat3();
  nq_test::LogCapture log;
  const HardwareDescription d = hwprof_test::parseBytes(writeFormat3(c).bytes);
  EXPECT_EQ(log.total(), 0u);
  EXPECT_EQ(d.getHwName(), "test-v3");
  EXPECT_EQ(d.getHeaderMode0(), 4);
  EXPECT_EQ(d.getHeaderMode1(), 1);
  EXPECT_TRUE(d.getHeaderFlag1());
  // Format 3 has ten formula columns, listed in blob order.
  const std::vector<int> types = {12, 17, 26, 7, 0, 2, 1, 24, 25, 23};
  for (int term = 0; term < 3; ++term) {
    for (size_t t = 0; t < types.size(); ++t) EXPECT_EQ(d.getRegionValue(term, types[t]), c.formula[term][t]);
  }
  // Format 3 has no BUFFERSE0 column.
  EXPECT_EQ(d.getBUFFERSE0Term(Base), kUnset64);
  EXPECT_EQ(d.getSystemWord0(), c.systemWords[0]);
  EXPECT_EQ(d.getSystemWord1(), c.systemWords[1]);
  EXPECT_EQ(d.getGlobalWord0(), c.globals[0]);
  EXPECT_EQ(d.getGlobalWord1(), c.globals[1]);
  const std::vector<bool> switches = hwprof_test::switchesOf(d);
  // Switch byte k sets switch switchOfByte[k], so the mapping is not monotonic: byte 3 feeds
  // switch 14 and byte 8 feeds switch 15.
  const int switchOfByte[] = {2, 3, 4, 14, 5, 6, 7, 8, 15};
  for (size_t k = 0; k < 9; ++k) EXPECT_EQ(switches[switchOfByte[k]], c.switches[k] != 0) << k;
  // The 27 general words skip parameters 8, 17, 18, 26 to 33 and 36. Parameter 8 is checked below
  // to stay unset.
  const int generalNumbers[] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 13, 14,
                                15, 16, 19, 20, 21, 22, 23, 24, 25, 34, 35, 37, 38};
  for (size_t k = 0; k < 27; ++k) {
    EXPECT_EQ(hwprof_test::kGeneralGetters[generalNumbers[k]](d), c.general[k]) << generalNumbers[k];
  }
  EXPECT_EQ(d.getGeneralParam8(), kUnset64);
  // Volume parameter 6 is skipped, and the seventh volume word goes to parameter 7.
  const int volumeNumbers[] = {0, 1, 2, 3, 4, 5, 7};
  for (size_t k = 0; k < 7; ++k) EXPECT_EQ(hwprof_test::kVolumeGetters[volumeNumbers[k]](d), c.volume[k]);
  EXPECT_EQ(d.getVolumeParam6(), kUnset64);
  EXPECT_EQ(d.getCswValue0(), c.csw[0]);
  EXPECT_EQ(d.getCswValue4(), c.csw[4]);
  expectFormulaApplied(d, {24, 25, 0, 1, 2, 7, 12, 17, 26, 23});
}

// A closing word other than the expected one makes both older formats throw runtime_error.
TEST(OlderFormats, WrongClosingWordFails) {
  Format2Content two = ownFormat2();
  two.closing = 0x78563412;
  Format3Content three = ownFormat3();
  three.closing = 0x12345679;
  nq_test::LogCapture log;
  EXPECT_THROW(hwprof_test::parseBytes(writeFormat2(two).bytes), std::runtime_error);
  EXPECT_THROW(hwprof_test::parseBytes(writeFormat3(three).bytes), std::runtime_error);
}

}  // namespace
