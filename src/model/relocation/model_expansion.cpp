/*
 * Replaces a ZFT's bundles with copies expanded for the target cores, activation slots and sharing
 * choice. expandForConfigs picks the expansion from the bundles' core modes: mixed modes go to the
 * per-mode expansion, and a single mode to one of three expandBundles forms. expandModelBundles
 * wraps this in a trace span and logs non-allocation exceptions as failures. It installs the
 * result only on success.
 */
#include <exception>
#include <new>
#include <set>

#include "core/env_var.h"
#include "core/trace.h"
#include "model/relocation/relocation.h"
#include "model/relocation/relocation_internal.h"
#include "vcommon/log.h"

namespace vantorel::relocation {

namespace {

std::optional<std::vector<zft::Bundle>> expandForConfigs(const zft::ZFT& zft,
                                                         const std::vector<BundleTargets>& bundleConfigs,
                                                         const std::vector<CoreId>& targetCoreIds,
                                                         const ActivationLayout& activation,
                                                         const hwprof::HardwareDescription& hardware, bool noSharing) {
  // Every bundle needs exactly one configuration; an empty list is refused.
  if (bundleConfigs.empty() || bundleConfigs.size() != zft.getBundles().size()) return std::nullopt;
  // Any nonzero activation mode counts as multi-activation for the expansion.
  const bool multiActivation = activation.mode != 0;
  std::set<CoreMode> modes;
  for (const BundleTargets& config : bundleConfigs) modes.insert(config.core_mode);
  // Mixed modes need each mode's cores and clusters collected separately.
  if (modes.size() > 1) {
    return expandBundlesPerCoreMode(zft, collectSingleModeCoreIds(bundleConfigs),
                                    collectMultiModeClusters(bundleConfigs), activation.groups, hardware,
                                    multiActivation, activation.slots, noSharing);
  }
  const BundleTargets& first = bundleConfigs.front();
  // One mode throughout, so the first configuration speaks for all.
  switch (first.core_mode) {
    case CoreMode::Single:
      return expandBundles<CoreIdForm>(zft, targetCoreIds, activation.groups, hardware, multiActivation,
                                       activation.slots, noSharing);
    case CoreMode::Multi:
    // Global4 expands by cluster, as Multi does.
    case CoreMode::Global4:
      return expandBundles<ClusterForm>(zft, first.clusters, activation.groups, hardware, multiActivation,
                                        activation.slots, noSharing);
    case CoreMode::Global8:
      // All eight cores run one copy; its activation areas are handed out per slot.
      return expandBundles<Global8Form>(zft, {Cluster::Cluster0}, activation.groups, hardware, true,
                                        activation.slots, noSharing);
    default:
      SPDLOG_ERROR("Detected a core mode {} that does not support relocation on ZFT.",
                   static_cast<int>(first.core_mode));
      return std::nullopt;
  }
}

}  // namespace

// Bundles the manager's mode, slot count and offset groups into the value expansion reads.
ActivationLayout activationLayoutOf(const ActivationManager& manager) {
  return ActivationLayout{manager.getMode(), manager.getNumSlots(), manager.getOffsetGroups()};
}

// Lets the environment turn off sharing for callers that pass the result as noSharing.
bool sharingDisabledByEnvironment() { return isEnvFlagSet("NQRUNTIME_RELOCATION_NO_SHARING"); }

bool expandModelBundles(zft::ZFT& zft, const std::vector<BundleTargets>& bundleConfigs,
                        const std::vector<CoreId>& targetCoreIds, const ActivationLayout& activation,
                        const hwprof::HardwareDescription& hardware, bool noSharing) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "expand model");
  std::optional<std::vector<zft::Bundle>> expanded;
  // The hardware description's lookups throw for a cluster or core it lacks:
  // creation promises a status instead. Memory that runs out in the copies
  // goes on to the creation, which says so.
  try {
    expanded = expandForConfigs(zft, bundleConfigs, targetCoreIds, activation, hardware, noSharing);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    SPDLOG_ERROR("[RELOCATION] ZFT expansion stopped: {}", error.what());
    expanded.reset();
  }
  // On failure the ZFT keeps its previous bundles.
  if (!expanded) {
    SPDLOG_ERROR("[RELOCATION] ZFT expansion failed.");
    return false;
  }
  zft.setBundles(std::move(*expanded));
  return true;
}

}  // namespace vantorel::relocation
