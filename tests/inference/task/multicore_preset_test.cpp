// The multicore preset and its variants create as the task-path tests expect.

#include <gtest/gtest.h>

#include "sched_fixture.h"

namespace sched_test {
namespace {

// One preset case: the options the model is written with, the config it is created under, and what
// the created model must show: the bundle's core mode, the target core list and the RMEM type of
// each core's single slot.
struct Variant {
  const char* name;
  writer::MulticoreOptions options;
  ModelConfig config;
  CoreMode mode;
  std::vector<CoreId> targets;
  uint8_t rmemType;
};

// Groups the given cores by cluster, Cluster0 first, keeping their order, and ends each group with
// that cluster's GlobalCore. For example, locals {Cluster0 Core0, Cluster1 Core0} give {Cluster0
// Core0, Cluster0 GlobalCore, Cluster1 Core0, Cluster1 GlobalCore}.
std::vector<CoreId> withGlobalCores(const std::vector<CoreId>& locals) {
  std::vector<CoreId> all;
  for (const Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const CoreId& id : locals) {
      if (id.cluster == cluster) all.push_back(id);
    }
    all.push_back({cluster, Core::GlobalCore});
  }
  return all;
}

TEST(MulticorePreset, VariantsCreateWithTwoSlotsAndOneRmemWordPerCore) {
  writer::MulticoreOptions multi, start, quendal;
  multi.multi = true;
  start.startValue = true;
  quendal.quendalRb = true;
  ModelConfig single;
  single.setSingleCoreMode(localCores());
  ModelConfig clusters;
  clusters.setMultiCoreMode({Cluster::Cluster0, Cluster::Cluster1});
  const Variant variants[] = {
      {"default", {}, single, CoreMode::Single, localCores(), 13},
      {"multi", multi, clusters, CoreMode::Multi, withGlobalCores(localCores()), 13},
      {"start value", start, single, CoreMode::Single, localCores(), 14},
      {"quendal-rb", quendal, ModelConfig(), CoreMode::Single, {{Cluster::Cluster0, Core::Core0}}, 13},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    // Only the quendal-rb case creates on a QuendalRb device; the others use OrvixRb.
    SmallDeviceModel fixture(v.options, v.config, v.options.quendalRb ? DeviceKind::QuendalRb : DeviceKind::OrvixRb);
    ModelImpl& model = fixture.model();
    ASSERT_EQ(model.mBundleConfigs.size(), 1u);
    EXPECT_EQ(model.mBundleConfigs[0].coreMode, v.mode);
    EXPECT_EQ(model.mTargetCoreIds, v.targets);
    EXPECT_EQ(model.mActivationManager.getMode(), 1);
    EXPECT_EQ(model.mActivationManager.getNumSlots(), 2);
    // Slot 1 of bundle 0 starts at 0x3000 whichever value the last argument takes.
    EXPECT_EQ(model.mActivationManager.getActivationOffset(0, 1, true), 0x3000u);
    EXPECT_EQ(model.mActivationManager.getActivationOffset(0, 1, false), 0x3000u);
    // Every core's RMEM holds exactly one slot at index 0, of type 14 for the start value case and
    // 13 for the others.
    for (const auto& [id, slots] : model.mNPUOpDescs[0].mRmemSlots) {
      SCOPED_TRACE(coreWord(id));
      ASSERT_EQ(slots.size(), 1u);
      EXPECT_EQ(slots[0].type, v.rmemType);
      EXPECT_EQ(slots[0].index, 0u);
    }
  }
}

}  // namespace
}  // namespace sched_test
