#pragma once

// Expansion of a relocatable model when it is created: every bundle is
// rewritten once per target core or cluster, and its activation memory once
// per activation slot, in a fresh NPU address space. Model creation calls
// expandModelBundles with what it resolved; the steps behind it are in
// "model/relocation/relocation_internal.h".

#include <cstdint>
#include <vector>

#include "model/activation_manager.h"
#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel {

namespace hwprof {
class HardwareDescription;
}

namespace relocation {

// What expansion needs of one bundle's resolved configuration.
struct BundleTargets {
  CoreMode core_mode = CoreMode::Error;
  std::vector<CoreId> core_ids;
  std::vector<Cluster> clusters;
};

// What expansion needs of the model's activation manager.
struct ActivationLayout {
  // 0: one activation area; 1 and 2: multi-activation.
  uint8_t mode = 0;
  int32_t slots = 1;
  std::vector<OffsetGroup> groups;
};

ActivationLayout activationLayoutOf(const ActivationManager& manager);

// NQRUNTIME_RELOCATION_NO_SHARING: every copy of the model gets its own blocks.
// Read once per expansion, so planning and rewriting see the same value.
bool sharingDisabledByEnvironment();

// Rewrites the bundles of `zft` for the targets of their configurations (one
// entry per bundle): Single bundles over `targetCoreIds`, Multi and Global4
// over the first configuration's clusters, Global8 over Cluster0; bundles of
// different core modes each over their own mode's targets. On success the
// bundles are replaced and true is returned. On failure the bundles stay as
// they were, "[RELOCATION] ZFT expansion failed." is logged after the cause
// (if the step has a message of its own) and false is returned; no exception
// leaves this function.
bool expandModelBundles(zft::ZFT& zft, const std::vector<BundleTargets>& bundleConfigs,
                        const std::vector<CoreId>& targetCoreIds, const ActivationLayout& activation,
                        const hwprof::HardwareDescription& hardware, bool noSharing);

}  // namespace relocation
}  // namespace vantorel
