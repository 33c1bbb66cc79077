// Relocatable model files through model creation: the relocatable preset is
// expanded over the targets that creation resolves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../model_fixture.h"
#include "relocation_fixture.h"

namespace relocation_test {
namespace {

// Empty subclass, so these tests run as their own suite on ModelTest's setup.
class RelocatableModelTest : public model_test::ModelTest {};

// The default configuration of a relocatable model targets every regular core
// of the device; the bundle is expanded once per target.
TEST_F(RelocatableModelTest, CreatedOnEveryDescriptionWithTheDefaultConfig) {
  // The eight regular orvix-rb cores in cluster-major order; the target list and the expanded
  // cores must come out in this order.
  std::vector<CoreId> orvixCores;
  for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) orvixCores.push_back({cluster, core});
  }
  const struct {
    const char* device;
    uint32_t target;
    std::vector<CoreId> cores;
  } devices[] = {{"orvix-rb", 3, orvixCores}, {"quendal-ra", 2, {kC0Core0}}, {"quendal-rb-usb", 7, {kC0Core0}}};
  for (const uint32_t version : {0x70000u, 0x70001u}) {
    for (const auto& device : devices) {
      SCOPED_TRACE(std::string(device.device) + " " + std::to_string(version));
      // No ModelConfig is given, so the default configuration chooses the targets.
      const Created created = create(write(writer::relocatableModel(version, device.target)));
      ASSERT_EQ(created.status, StatusCode::OK);
      EXPECT_TRUE(created.errors.empty());
      EXPECT_EQ(created.model->mTargetCoreIds, device.cores);
      const zft::Bundle& bundle = created.model->mZFT.getBundles().at(0);
      std::vector<CoreId> expandedCores;
      for (const zft::CoreConfig& core : bundle.getCores()) expandedCores.push_back(core.core_id);
      EXPECT_EQ(expandedCores, device.cores);
      // One input placement per target, and all of them at kExpandedBase; orvix-rb gives eight.
      EXPECT_EQ(addressesOf(bundle.getInputs()[0].placements),
                std::vector<uint64_t>(device.cores.size(), kExpandedBase));
      // Two relocation records per target, for example 16 for the eight orvix-rb cores.
      EXPECT_EQ(bundle.getRelocationInfo().size(), 2 * device.cores.size());
    }
  }
}

TEST_F(RelocatableModelTest, SingleOverTwoClustersGivesTheGoldenAddresses) {
  for (const uint32_t version : {0x70000u, 0x70001u}) {
    SCOPED_TRACE(version);
    ModelConfig config;
    // Single mode over one core in each cluster; expectRelocatableGolden expects exactly these two
    // cores, in this order.
    config.setSingleCoreMode({kC0Core0, kC1Core2});
    const Created created = create(write(writer::relocatableModel(version)), config);
    ASSERT_EQ(created.status, StatusCode::OK);
    EXPECT_TRUE(created.errors.empty());
    expectRelocatableGolden(created.model->mZFT.getBundles().at(0));
  }
}

// One activation area serves one target: on one core the model is created, its
// input and output moved into the fresh address space with their block; on
// eight cores the expansion fails.
TEST_F(RelocatableModelTest, OneActivationAreaServesOneCore) {
  writer::ModelSpec spec = writer::minimalModel(0x70000);
  zft::RelocationInfo record;
  record.core_mode = 0;
  record.group = 0;
  // The single record's only block: 0x2000 bytes of type 1 at 0x800000000, holding the minimal
  // model's input and output.
  record.blocks[0x800000000] = zft::RelocationBlock{0x800000000, 0x2000, 1};
  spec.bundles[0].relocation_info = {record};
  const std::string path = write(spec);

  ModelConfig oneCore;
  oneCore.setSingleCoreMode({kC0Core0});
  const Created created = create(path, oneCore);
  ASSERT_EQ(created.status, StatusCode::OK);
  const zft::Bundle& bundle = created.model->mZFT.getBundles().at(0);
  ASSERT_EQ(bundle.getInputs()[0].placements.size(), 1u);
  ASSERT_EQ(bundle.getOutputs()[0].placements.size(), 1u);
  const uint64_t input = bundle.getInputs()[0].placements[0].address;
  // Only a lower bound on the input: the slot's exact start is not fixed here, but the output must
  // keep 0x1000 above the input, so the block moves as one piece.
  EXPECT_GE(input, kExpandedBase);
  EXPECT_EQ(bundle.getOutputs()[0].placements[0].address, input + 0x1000);

  // Without a config the eight default targets need eight activation slots, but the one block
  // gives one, so creation fails and logs both error lines in this order.
  const Created eightCores = create(path);
  EXPECT_EQ(eightCores.status, StatusCode::Model_BrokenZFT);
  EXPECT_EQ(eightCores.errors,
            (std::vector<std::string>{
                "[RELOCATION] Without multi-activation the expansion needs one activation slot per target: 8 "
                "target(s) (Cluster0 Core0, Cluster0 Core1, Cluster0 Core2, Cluster0 Core3, Cluster1 Core0, Cluster1 "
                "Core1, Cluster1 Core2, Cluster1 Core3), 1 slot(s). A single-core mode on 1 core(s), or a model with "
                "multi-activation, would serve.",
                "[RELOCATION] ZFT expansion failed."}));
}

}  // namespace
}  // namespace relocation_test
