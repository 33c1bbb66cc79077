// Cut and inflated blobs must fail cleanly; copies must not point into the
// description they were copied from.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "blob_writer.h"
#include "hwprof/blob_reader.h"
#include "hwprof/hardware_description.h"
#include "hwprof_test_util.h"
#include "nq_test/log_capture.h"

namespace {

using namespace vantorel::hwprof;
using namespace vantorel::hwprof::tools;

// Holds a label for traces, the blob bytes and the offsets of its length and count fields, which
// InflatedCountsFail overwrites.
struct Blob {
  std::string label;
  std::vector<uint8_t> bytes;
  std::vector<CountField> counts;
};

// The length and count fields of a tagged blob, found by walking its layout.
std::vector<CountField> taggedCounts(const std::vector<uint8_t>& b) {
  std::vector<CountField> counts;
  size_t at = 8;  // version word, then ".OVL"
  for (const char* label : {"vendor name length", "spec name length", "hardware name length"}) {
    counts.push_back({label, at});
    // Skips the 4-byte length and then the name itself. For example, a length of 4 for "test"
    // advances at by 8.
    at += 4 + loadU32(b.data() + at);
  }
  at += 20 + 4;  // header bytes, ".SYS"
  counts.push_back({"cluster count", at});
  const uint32_t clusters = loadU32(b.data() + at);
  // The core counts follow the cluster count, one 4-byte word per cluster.
  for (uint32_t k = 0; k < clusters; ++k) counts.push_back({"core count", at + 4 + 4 * k});
  return counts;
}

// The six embedded blobs are walked as tagged blobs. The three written blobs take their count
// offsets from the writer.
std::vector<Blob> allBlobs() {
  std::vector<Blob> blobs;
  for (const std::string& name : getHardwareNames()) {
    std::vector<uint8_t> bytes = hwprof_test::embeddedBytes(name);
    std::vector<CountField> counts = taggedCounts(bytes);
    blobs.push_back({name, std::move(bytes), std::move(counts)});
  }
  WrittenBlob one = writeFormat1(ownFormat1());
  WrittenBlob two = writeFormat2(ownFormat2());
  WrittenBlob three = writeFormat3(ownFormat3());
  blobs.push_back({"own format 1", one.bytes, one.counts});
  blobs.push_back({"own format 2", two.bytes, two.counts});
  blobs.push_back({"own format 3", three.bytes, three.counts});
  return blobs;
}

// Where the five .CSW values end in a tagged blob.
size_t cswEnd(const std::vector<uint8_t>& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  // Uses the last .CSW tag, then adds 4 bytes for the tag and 20 bytes for the five 4-byte values.
  return text.rfind(".CSW") + 4 + 20;
}

TEST(Robustness, EveryCutFailsCleanlyOrKeepsTheContents) {
  // Logging is silenced so that thousands of failing parses stay quiet.
  nq_test::LogCapture quiet(spdlog::level::off);
  for (const Blob& blob : allBlobs()) {
    SCOPED_TRACE(blob.label);
    // Byte 0 is the format version.
    const uint32_t version = blob.bytes[0];
    const HardwareDescription whole = hwprof_test::parseBytes(blob.bytes);
    for (size_t cut = 0; cut < blob.bytes.size(); ++cut) {
      // A copy of exactly `cut` bytes, so reading past it is an ASan error.
      const std::vector<uint8_t> part(blob.bytes.begin(), blob.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      // A cut format 1 blob may parse or throw runtime_error. Either is accepted, but it must not
      // read past the cut.
      if (version == 1) {
        try {
          hwprof_test::parseBytes(part);
        } catch (const std::runtime_error&) {
        }
      } else if (version >= 4 && cut >= cswEnd(blob.bytes)) {
        hwprof_test::expectSameContents(whole, hwprof_test::parseBytes(part));
      } else {
        EXPECT_THROW(hwprof_test::parseBytes(part), std::runtime_error) << "cut at " << cut;
      }
    }
  }
}

TEST(Robustness, InflatedCountsFail) {
  nq_test::LogCapture quiet(spdlog::level::off);
  for (const Blob& blob : allBlobs()) {
    ASSERT_FALSE(blob.counts.empty()) << blob.label;
    for (const CountField& field : blob.counts) {
      // Format 1's name is measured from the end, so the whole blob is what remains for it.
      const size_t remaining = field.label == "name length" ? blob.bytes.size() : blob.bytes.size() - field.offset - 4;
      for (const uint32_t value : {0xffffffffu, static_cast<uint32_t>(remaining + 1)}) {
        std::vector<uint8_t> bytes = blob.bytes;
        // Writes the value little-endian, low byte first.
        for (int i = 0; i < 4; ++i) bytes[field.offset + i] = static_cast<uint8_t>(value >> (8 * i));
        EXPECT_THROW(hwprof_test::parseBytes(bytes), std::runtime_error)
            << blob.label << ": " << field.label << " at " << field.offset << " = " << value;
      }
    }
  }
}

TEST(Robustness, ShortfallNamesTheSection) {
  std::vector<uint8_t> bytes = hwprof_test::embeddedBytes("quendal-rb");
  const CountField clusterCount = taggedCounts(bytes)[3];
  // Cluster 0 now claims 200 cores, far more than the blob holds.
  bytes[clusterCount.offset + 4] = 200;  // core count of cluster 0
  nq_test::LogCapture log;
  EXPECT_THROW(hwprof_test::parseBytes(bytes), std::runtime_error);
  // The bytes left are those after the cluster count word and cluster 0's core count word.
  const size_t left = bytes.size() - clusterCount.offset - 8;
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Malformed hardware description: .SYS ends early (18400 bytes needed, " +
                                     std::to_string(left) + " left)"});
}

TEST(Robustness, ClusterAndCoreCountLimits) {
  // 0x7fff clusters would reach the Cluster Error id; refused before any read.
  TaggedContent many;
  many.names = {"test", "test", "test"};
  // Each cluster has an empty core list, so only the cluster count is tested.
  many.clusters.assign(0x7fff, {});
  many.globals = {0, 0};
  many.switches.assign(11, 0);
  many.modules.resize(9);
  // Module indexes match their positions, so the module-mismatch error does not add a second
  // message.
  for (uint32_t m = 0; m < 9; ++m) many.modules[m].index = m;
  many.volume.assign(8, 0);
  nq_test::LogCapture log;
  EXPECT_THROW(hwprof_test::parseBytes(writeTagged(many).bytes), std::runtime_error);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Malformed hardware description: .SYS declares 32767 clusters (at most 32766)"});

  // One fewer cluster is accepted, with the highest id still below Cluster Error.
  many.clusters.resize(0x7ffe);
  const HardwareDescription d = hwprof_test::parseBytes(writeTagged(many).bytes);
  // Cluster ids step by 0x10000 per cluster, so the 0x7ffe-th cluster gets id 0x7ffe0000.
  EXPECT_EQ(d.getClusterIds().back(), 0x7ffe0000);

  // 0xfffc regular cores would reach the All id.
  TaggedContent cores = many;
  // There are 0xfffc kind-0 records, each with 11 zero addresses.
  cores.clusters = {std::vector<TaggedContent::CoreRecord>(0xfffc, {0, std::vector<uint64_t>(11, 0)})};
  log.clear();
  EXPECT_THROW(hwprof_test::parseBytes(writeTagged(cores).bytes), std::runtime_error);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{
                "Malformed hardware description: .SYS declares more than 65531 regular cores in one cluster"});
  cores.clusters[0].pop_back();
  // With one record fewer, the last regular core gets id 0xfffb.
  EXPECT_EQ(hwprof_test::parseBytes(writeTagged(cores).bytes).getCluster(0x10000).getCoreIds().back(), 0xfffb);
}

// Checks that every core points at the ClusterDescription that holds it in this same description,
// and that this cluster's id matches the key.
void expectCoresOwnedBy(const HardwareDescription& d) {
  for (const int clusterId : d.getClusterIds()) {
    const ClusterDescription& cluster = d.getCluster(clusterId);
    for (const int coreId : cluster.getCoreIds()) {
      const CoreDescription& core = cluster.getCore(coreId);
      ASSERT_EQ(core.cluster, &cluster) << clusterId << "/" << coreId;
      EXPECT_EQ(core.cluster->id, clusterId);
    }
  }
}

TEST(CopyLifetime, CopiedCoresPointAtTheCopysClusters) {
  auto original = std::make_unique<HardwareDescription>("orvix-rc");
  HardwareDescription copy = *original;
  HardwareDescription assigned("quendal-ra");
  assigned = *original;
  // Destroying the original first means a pointer left into it would dangle, which the owner
  // checks would catch.
  original.reset();
  expectCoresOwnedBy(copy);
  expectCoresOwnedBy(assigned);

  HardwareDescription moved = std::move(copy);
  expectCoresOwnedBy(moved);

  // Copying a single cluster also points its cores at the new copy.
  const ClusterDescription clusterCopy = moved.getCluster(0x20000);
  for (const auto& [id, core] : clusterCopy.cores) EXPECT_EQ(core.cluster, &clusterCopy) << id;

  // A lone core keeps its owner.
  const CoreDescription coreCopy = moved.getCluster(0x20000).getCore(3);
  EXPECT_EQ(coreCopy.cluster, &moved.getCluster(0x20000));
}

}  // namespace
