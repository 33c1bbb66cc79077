// Loads under a limit on memory: payloads larger than what may be allocated
// at once, and allocations refused one after the other. Runs in its own
// executable, whose operator new nq_test_allocation_failure replaces.

#include <gtest/gtest.h>

#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/scoped_env.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"
#include "zft_test_util.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;

// Extraction goes to a temporary directory of the test's own, checked empty afterwards.
class ZftUnderMemoryLimit : public testing::Test {
 protected:
  ZftUnderMemoryLimit() { std::filesystem::create_directory(tmp_); }

  zft_test::ScratchDir scratch_;
  const std::filesystem::path tmp_ = scratch_.path() / "tmp";
  nq_test::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
};

// Every payload of the all-fields model made `size` bytes long.
writer::ModelSpec withPayloadsOf(uint32_t version, size_t size) {
  writer::ModelSpec d = writer::allFieldsModel(version);
  const auto enlarge = [size](std::vector<writer::MetadatumSpec>& list, const std::string& tag) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].record.bit4) continue;
      list[i].payload = writer::fixturePayload(tag + std::to_string(i) + " ", size);
      list[i].record.size = static_cast<uint32_t>(size);
    }
  };
  enlarge(d.metadata, "model meta");
  for (size_t b = 0; b < d.bundles.size(); ++b) {
    enlarge(d.bundles[b].metadata, "bundle" + std::to_string(b) + " meta");
    for (auto& binary : d.bundles[b].section_binaries) {
      if (binary.record.bit0) continue;
      binary.payload = writer::fixturePayload("binary ", size);
      binary.record.size = size;
    }
  }
  if (!d.gc_executor.executor.empty() || !d.gc_executor.abi.empty()) {
    d.gc_executor.executor = writer::fixturePayload("executor ", size);
    d.gc_executor.abi = writer::fixturePayload("abi ", size);
  }
  return d;
}

TEST_F(ZftUnderMemoryLimit, PayloadsLargerThanAnAllocationAreCopiedInPieces) {
  // Above the copy buffer, below the payloads. Bundle metadata of version 2,
  // file and bundle metadata of versions 3 to 7, the GlobalCore executor of 0x70001.
  constexpr size_t kLimit = 512 << 10;
  for (uint32_t version : {0x20002u, 0x30000u, 0x70001u}) {
    SCOPED_TRACE(fmt::format("0x{:x}", version));
    const writer::ModelSpec d = withPayloadsOf(version, kLimit + 7);
    const std::string path = scratch_.write("large.zft", writer::ModelWriter().write(d).bytes);
    zft::ZFT zft;
    bool loaded = false;
    {
      nq_test::AllocationFailure beyond_the_limit(kLimit);
      nq_test::LogCapture log;
      EXPECT_NO_THROW(loaded = zft.load(path, false));
      EXPECT_FALSE(beyond_the_limit.happened());
      EXPECT_EQ(log.errors(), 0u);
    }
    ASSERT_TRUE(loaded);
    zft_test::expectMatches(zft, d, false, path);
  }
}

// The smallest model of the version with one payload of every kind.
writer::ModelSpec smallModelWithPayloads() {
  writer::ModelSpec d = writer::minimalModel(0x70001);
  writer::MetadatumSpec metadatum;
  metadatum.payload = writer::fixturePayload("meta ", 5000);
  metadatum.record.size = static_cast<uint32_t>(metadatum.payload.size());
  d.metadata = {metadatum};
  d.bundles[0].metadata = {metadatum};
  d.gc_executor = {1, writer::fixturePayload("executor ", 5000), writer::fixturePayload("abi ", 3000)};
  return d;
}

// Each allocation of a load refused in turn: each refusal is a failed load
// with one error line, no exception, no directory left behind. In place the
// models of every record kind go through all readers; extracting, a small
// model goes through every kind of payload copy.
TEST_F(ZftUnderMemoryLimit, EveryRefusedAllocationIsAFailedLoad) {
  const struct {
    const char* name;
    writer::ModelSpec description;
    bool in_place;
  } cases[] = {
      {"all fields 0x20002", withPayloadsOf(0x20002, 5000), true},
      {"all fields 0x40000", withPayloadsOf(0x40000, 5000), true},
      {"all fields 0x70001", withPayloadsOf(0x70001, 5000), true},
      {"payloads of every kind", smallModelWithPayloads(), false},
  };
  for (const auto& c : cases) {
    const std::string path = scratch_.write("model.zft", writer::ModelWriter().write(c.description).bytes);
    size_t skipped = 0;
    for (;; ++skipped) {
      SCOPED_TRACE(fmt::format("{}: refused after {}", c.name, skipped));
      ASSERT_LT(skipped, 10000u);
      zft::ZFT zft;
      bool loaded = false;
      bool refused = false;
      nq_test::LogCapture log;
      {
        nq_test::AllocationFailure memory_runs_out(0, skipped);
        EXPECT_NO_THROW(loaded = zft.load(path, c.in_place));
        refused = memory_runs_out.happened();
      }
      if (!refused) {
        EXPECT_TRUE(loaded);
        EXPECT_EQ(log.errors(), 0u);
        break;
      }
      EXPECT_FALSE(loaded);
      EXPECT_EQ(log.errors(), 1u);
      EXPECT_TRUE(zft_test::listDirectory(tmp_).empty());
      EXPECT_TRUE(zft.getTempDirectory().empty());
    }
    EXPECT_GT(skipped, 50u) << c.name << ": a load makes many allocations";
  }
}

}  // namespace
