// Scenario construction on a launched gc model: the placement of rows by
// core mode, the row order, every RMEM type, missing images and the dump.

#include <filesystem>

#include "gc_fixture.h"
#include "inference/task/gc_run.h"
#include "inference/task/gc_scenario/scenario.h"

namespace gc_test {
namespace {

// The ops of a command area and the core field of each RUN_LOCAL_ON_CORE, NOPs left out.
struct Decoded {
  // Op codes in command order, with op 8 left out.
  std::vector<uint8_t> ops;
  // For each op 3, bits 8..15 of its first word.
  std::vector<uint32_t> cores;
};

Decoded decode(const gc_scenario::ScenarioBlob& blob) {
  // Words each op code takes, indexed by the code. The walk advances by these, so a code above 10
  // has no entry and ends the walk with a failure.
  static const uint8_t kWords[11] = {1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 4};
  Decoded d;
  for (size_t w = 0; w < blob.words.size();) {
    const uint8_t op = static_cast<uint8_t>(blob.words[w]);
    if (op > 10) {
      ADD_FAILURE() << "op " << int(op);
      break;
    }
    if (op != 8) d.ops.push_back(op);
    if (op == 3) d.cores.push_back((blob.words[w] >> 8) & 0xff);
    w += kWords[op];
  }
  return d;
}

// Builds `count` RMEM value rows of `width` entries each, with row r filled with r, so rows are
// told apart by value.
InferInfo rows(size_t count, size_t width = 4) {
  InferInfo info;
  for (size_t r = 0; r < count; ++r) info.rmemValues.push_back(std::vector<int32_t>(width, static_cast<int32_t>(r)));
  return info;
}

class GcBuildTest : public GcTest {
 protected:
  // A copy of bundle `b`'s first image placed at each GC's IMEM.
  void addGlobalImages(ModelImpl& m, int32_t b) {
    // For every GC target, appends a copy of the first image that uses the same buffer and is
    // placed at that GC's IMEM address. Without it, a Global mode finds no INITSTART binary at the
    // GC, as the image row of Refusals shows.
    NPUBinBufferSet& set = m.mNPUBinBuffers[static_cast<size_t>(b)];
    const CoreImage first = set.coreImages.front();
    for (const CoreId& gc : m.getGlobalCoreTargets()) {
      const uint64_t imem = m.mHwDesc->getCluster(static_cast<int>(gc.cluster))
                                .getCore(static_cast<int>(gc.core))
                                .getRegionAddress(hwprof::IMEM);
      set.coreImages.push_back({first.buffer, gc, imem});
    }
  }
};

TEST_F(GcBuildTest, RowsByCoreMode) {
  const InferInfo three = rows(3), twoRows = rows(2);
  struct Row {
    const char* name;
    CoreMode mode;
    const InferInfo* info;
    std::vector<Decoded> expected;
  };
  // Single mode gives one op 3 per row: with one GC, the three rows run on cores 0, 1 and 2. With
  // two GCs, the rows split two and one, and the second GC's single row also names core 0.
  const std::vector<Row> oneGc = {
      {"Single, one GC", CoreMode::Single, &three, {{{0, 3, 3, 3, 4, 9}, {0, 1, 2}}}},
  };
  const std::vector<Row> twoGcs = {
      {"Single, two GCs", CoreMode::Single, &three, {{{0, 3, 3, 5, 9}, {0, 1}}, {{0, 3, 5, 9}, {0}}}},
      {"Global8, two GCs", CoreMode::Global8, &twoRows, {{{0, 7, 7, 5, 9}, {}}, {{0, 7, 7, 5, 9}, {}}}},
            // Neither list ends with a Sync: both get the final SYNC_CLUSTER.
      {"Global4, two GCs", CoreMode::Global4, &three, {{{0, 6, 6, 5, 9}, {}}, {{0, 6, 5, 9}, {}}}},
  };
  const auto check = [](ModelImpl& m, const std::vector<Row>& table) {
    for (const Row& row : table) {
      SCOPED_TRACE(row.name);
      // The bundle's core mode is changed only for this build and put back before any ASSERT, so a
      // failing row cannot leave the model in another mode.
      const CoreMode kept = m.mBundleConfigs[0].coreMode;
      m.mBundleConfigs[0].coreMode = row.mode;
      std::vector<gc_scenario::ScenarioBlob> blobs;
      EXPECT_EQ(m.buildGCScenarios({{row.info, 0}}, m.getGlobalCoreTargets(), 0, blobs), StatusCode::OK);
      m.mBundleConfigs[0].coreMode = kept;
      ASSERT_EQ(blobs.size(), row.expected.size());
      for (size_t g = 0; g < blobs.size(); ++g) {
        const Decoded d = decode(blobs[g]);
        EXPECT_EQ(d.ops, row.expected[g].ops) << "GC " << g;
        EXPECT_EQ(d.cores, row.expected[g].cores) << "GC " << g;
      }
    }
  };
  // The first model is disposed before the second is made. Only the second gets the extra GC
  // images its two-GC rows need.
  ModelImpl* one = model(writer::gcModel(0x70001), true, "one.zft");
  ASSERT_NE(one, nullptr);
  check(*one, oneGc);
  EXPECT_EQ(one->dispose(), StatusCode::OK);
  ModelImpl* two = model(writer::gcModel(0x70001, {2, false}), true, "two.zft");
  ASSERT_NE(two, nullptr);
  ASSERT_TRUE(two->isLaunched());
  addGlobalImages(*two, 0);
  check(*two, twoGcs);
}

TEST_F(GcBuildTest, Refusals) {
  ModelImpl* m = model(writer::gcModel(0x70001));
  ASSERT_NE(m, nullptr);
  const InferInfo one = rows(1);
  const std::vector<CoreId> gcs = m->getGlobalCoreTargets();
  struct Row {
    const char* name;
    std::function<void(ModelImpl&)> change;
    std::vector<CoreId> gcCores;
    StatusCode status;
    std::vector<std::string> errors;
  };
  const auto none = [](ModelImpl&) {};
  // An empty core list has no GC; a list holding only a GlobalCore has a GC but no local core to
  // run rows on.
  const std::vector<Row> table = {
      {"no GC", none, {}, StatusCode::Model_NoTargetCores,
       {"No GlobalCore is available to run the model by the GC executor."}},
      {"no local core", none, {{Cluster::Cluster1, Core::GlobalCore}}, StatusCode::Model_NoTargetCores,
       {"No local core is available to run the model by the GC executor."}},
      {"Multi", [](ModelImpl& x) { x.mBundleConfigs[0].coreMode = CoreMode::Multi; }, gcs, StatusCode::NotImplemented,
       {"Core mode 0x1 of bundle 0 is not supported by the GC executor."}},
      {"Global", [](ModelImpl& x) { x.mBundleConfigs[0].coreMode = CoreMode::Global; }, gcs, StatusCode::NotImplemented,
       {"Core mode 0x2 of bundle 0 is not supported by the GC executor."}},
      {"RMEM type 12", [](ModelImpl& x) { x.mZFT.getBundles()[0].getRmemIds()[1].type = 12; }, gcs,
       StatusCode::Model_InvalidRmemType, {"Failed to write RMEM: Invalid RmemType, 0xc"}},
      {"no image at the GC",
       [](ModelImpl& x) { x.mBundleConfigs[0].coreMode = CoreMode::Global4; }, gcs, StatusCode::Model_NoTargetCores,
       {"Bundle 0 has no INITSTART binary at 0x108800000, the IMEM of core 0x1fffe.",
        "  the bundle has a binary for core 0x10001 at 0x100800000.",
        "  the bundle has a binary for core 0x10002 at 0x101800000.",
        "  the bundle has a binary for core 0x10003 at 0x102800000.",
        "  the bundle has a binary for core 0x10004 at 0x103800000."}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // The mode and RMEM ids are saved here and restored after each build, so every row starts from
    // the model as launched.
    const CoreMode mode = m->mBundleConfigs[0].coreMode;
    const std::vector<zft::RmemId> ids = m->mZFT.getBundles()[0].getRmemIds();
    row.change(*m);
    // A list holding one marked blob shows that a refused build neither clears it nor fills it.
    std::vector<gc_scenario::ScenarioBlob> blobs(1);
    blobs[0].bytes = {7};
    nq_test::LogCapture log;
    EXPECT_EQ(m->buildGCScenarios({{&one, 0}}, row.gcCores, 0, blobs), row.status);
    EXPECT_EQ(log.messages(spdlog::level::err), row.errors);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].bytes, std::vector<uint8_t>{7}) << "the list is left as it was";
    m->mBundleConfigs[0].coreMode = mode;
    m->mZFT.getBundles()[0].getRmemIds() = ids;
  }
  // A builder fault ends the request with a status, not an exception.
  gc_scenario::Abi broken = *m->mGCExecutor->abi;
  broken.ops.erase("WAIT_LOCAL");
  m->mGCExecutor->abi = std::make_shared<const gc_scenario::Abi>(broken);
  std::vector<gc_scenario::ScenarioBlob> blobs;
  nq_test::LogCapture log;
  EXPECT_EQ(m->buildGCScenarios({{&one, 0}}, gcs, 0, blobs), StatusCode::Model_BrokenZFT);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"Failed to build the GC scenarios: op not in ABI: WAIT_LOCAL"});
}

TEST_F(GcBuildTest, RowOrder) {
  using zft::RmemId;
  const auto ids = [](std::vector<uint8_t> types) {
    std::vector<RmemId> list;
    for (uint8_t t : types) list.push_back(RmemId{t, static_cast<uint32_t>(list.size())});
    return list;
  };
  // Rows are ranked by their type-1 value, largest first, with ties kept in the given order: 9
  // comes first, then the two 7s as rows 0 and 2.
  EXPECT_EQ(orderScenarioEntries(ids({1}), {{7}, {9}, {7}}), (std::vector<uint32_t>{1, 0, 2}));
  // With types 1 and 2, the first column ranks and the second breaks ties. Rows 1 and 2 both start
  // with 7, and 9 beats 1, which gives 2, 1, 0.
  EXPECT_EQ(orderScenarioEntries(ids({1, 2}), {{3, 5}, {7, 1}, {7, 9}}), (std::vector<uint32_t>{2, 1, 0}));
  // Compared unsigned: -1 is the longest; a short row reads 0.
  EXPECT_EQ(orderScenarioEntries(ids({15, 1}), {{0, 5}, {0, -1}, {0}}), (std::vector<uint32_t>{1, 0, 2}));
  // Types 15 and 18 alone leave the rows in the order given, though their values differ.
  EXPECT_EQ(orderScenarioEntries(ids({15, 18}), {{3}, {9}, {5}}), (std::vector<uint32_t>{0, 1, 2}));
}

// Every RMEM type: request values, the slot's offsets, nothing, or a refusal.
TEST_F(GcBuildTest, RmemTypes) {
  writer::ModelSpec spec = writer::gcModel(0x70001, {1, true});
  ModelImpl* m = model(spec);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->mActivationManager.getNumSlots(), 2);
  // The offsets expected for types 16 and 17 come from the activation manager with the same 0 and
  // 1 that buildGCRmemMap gets. The input offset must be nonzero so those types can be told apart
  // from writing nothing.
  const uint32_t input = static_cast<uint32_t>(m->mActivationManager.getActivationOffset(0, 1, true));
  const uint32_t output = static_cast<uint32_t>(m->mActivationManager.getActivationOffset(0, 1, false));
  ASSERT_NE(input, 0u);
  std::vector<zft::RmemId>& ids = m->mZFT.getBundles()[0].getRmemIds();
  const std::vector<zft::RmemId> kept = ids;
  for (int type = 0; type <= 23; ++type) {
    SCOPED_TRACE(type);
    // Each round holds a single RMEM entry of this type at word 7, so the map has at most one key.
    ids = {zft::RmemId{static_cast<uint8_t>(type), 7}};
    std::map<uint32_t, uint32_t> rmem;
    nq_test::LogCapture log;
    // The one request value -3 is written as its 32-bit pattern 0xFFFFFFFD.
    const StatusCode status = m->buildGCRmemMap(0, {-3}, 1, rmem);
    if (type == 12 || type > 21) {
      EXPECT_EQ(status, StatusCode::Model_InvalidRmemType);
      EXPECT_EQ(log.errors(), 1u);
      continue;
    }
    EXPECT_EQ(status, StatusCode::OK);
    // A type neither refused nor named below leaves the map empty.
    std::map<uint32_t, uint32_t> expected;
    if (type == 1 || type == 2 || type == 11 || type == 15 || (type >= 18 && type <= 21)) expected[7] = 0xFFFFFFFD;
    if (type == 13 || type == 16) expected[7] = input;
    if (type == 17) expected[7] = output;
    EXPECT_EQ(rmem, expected);
  }
  ids = kept;
}

TEST_F(GcBuildTest, Dumps) {
  ModelImpl* m = model(writer::gcModel(0x70001));
  ASSERT_NE(m, nullptr);
  const std::string root = "/gc0.bin";
  // Whether /gc0.bin already exists is noted first, so the last check flags only a file this test
  // made. An empty value taken as a directory would join to the root.
  const bool rootHadOne = std::filesystem::exists(root);
  struct Row {
    const char* name;
    std::optional<std::string> value;
    bool written;
    size_t errors;
  };
  // A path under the test directory that is never created: dumping there logs one error and writes
  // no file.
  const std::filesystem::path missing = dir_ / "missing";
  const std::vector<Row> table = {
      {"directory", dir_.string(), true, 0},
      {"unset", std::nullopt, false, 0},
      {"empty", "", false, 0},
      {"missing directory", missing.string(), false, 1},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // Removing the file before each row makes the existence check reflect only this row's dump.
    std::filesystem::remove(dir_ / "gc0.bin");
    nq_test::ScopedEnv dump("NQRUNTIME_DEV_DUMP_GC_SCENARIO", row.value);
    nq_test::LogCapture log;
    expectAdded(infer(*m, batchParams(1)), 2);
    EXPECT_EQ(std::filesystem::exists(dir_ / "gc0.bin"), row.written);
    EXPECT_EQ(log.errors(), row.errors);
  }
  if (!rootHadOne) EXPECT_FALSE(std::filesystem::exists(root)) << "an empty value wrote to the root directory";
}

}  // namespace
}  // namespace gc_test
