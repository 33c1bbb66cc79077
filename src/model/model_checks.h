#pragma once

// What model creation checks and resolves before it describes a model: the
// structural checks of a loaded model file, the resolution of a ModelConfig
// into one BundleConfig per bundle, the match of the file against the
// configuration, the core-mode filter and the collection of target cores.
// Logging is the only side effect; each function returns a new value.

#include <cstdint>
#include <string>
#include <vector>

#include "nqruntime/model_config.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel {

namespace hwprof {
class HardwareDescription;
}

// The resolved configuration of one NPU bundle; fixed after creation.
struct BundleConfig {
  CoreMode coreMode = CoreMode::Auto;
  CoreAllocationPolicy policy = CoreAllocationPolicy::Manual;
  // Candidate target cores of the bundle.
  std::vector<CoreId> coreIds;
  std::vector<Cluster> clusters;
  int32_t numCores = 0;
  int32_t activationSlots = -1;
};

// The device's clusters ascending, and its cores (GlobalCores included) by cluster then core.
std::vector<Cluster> deviceClusters(const hwprof::HardwareDescription& hardware);
std::vector<CoreId> deviceCores(const hwprof::HardwareDescription& hardware);

// One configuration per bundle with the core mode each bundle was compiled for.
std::vector<ModelConfig> detectSupportedCoreMode(const zft::ZFT& zft, const std::vector<ModelConfig>& configs,
                                                 const hwprof::HardwareDescription& hardware, StatusCode& status);

// Configuration f against bundle f and the device. On a status other than OK
// the result holds the elements made so far.
std::vector<BundleConfig> resolveConfig(const std::vector<ModelConfig>& configs, const zft::ZFT& zft,
                                        const hwprof::HardwareDescription& hardware, StatusCode& status);

bool isRelocatable(const zft::ZFT& zft, const std::vector<BundleConfig>& configs);
// Why isRelocatable is false ("bundle 0 has 0 relocation record(s) of group 0
// for core mode Single; it needs 1"); empty when it is true.
std::string notRelocatableCause(const zft::ZFT& zft, const std::vector<BundleConfig>& configs);

// Whether some bundle carries an RMEM entry of the KV-cache size.
bool usesKVCache(const zft::ZFT& zft);

// Every bundle against its own configuration (logs the reason when false).
bool doesZFTAndModelConfigMatch(const zft::ZFT& zft, const std::vector<BundleConfig>& configs);

bool doesSupportedCoresMatchGivenCoreModeAndCores(const std::vector<zft::CoreConfig>& cores, CoreMode mode,
                                                  const std::vector<CoreId>& coreIds);

// The core-mode table of the configurations as text.
std::string formatSupportedCoreModes(const std::vector<zft::CoreConfig>& cores);

// The relocation records of one core mode, in order.
std::vector<zft::RelocationInfo> groupRelocationInfoByMode(const std::vector<zft::RelocationInfo>& records,
                                                           CoreMode mode);

// The structural checks: a bundle, and inputs, outputs and section binaries in the first.
bool checkZFT(const zft::ZFT& zft);
// Every core mode of the file: designations lie on the cores its configurations name.
bool checkZFTCores(const zft::ZFT& zft);
bool checkZFTCoresAtEachMode(const zft::ZFT& zft, CoreMode mode);

// No section binary is placed twice at one address of one core in one core
// mode: launch would hold the same image once per placement.
bool checkSectionPlacements(const zft::ZFT& zft);
// The program images a relocatable model rewrites at launch (types 5 and 16,
// and type 0 in a bundle without IMEM INIT or INITSTART sections) are whole
// 64-bit instruction words, at least one.
bool checkRelocatableImages(const zft::ZFT& zft);

// Bundle i keeps only the data of configuration i's core mode.
std::vector<zft::Bundle> filterBundlesByCoreMode(const std::vector<zft::Bundle>& bundles,
                                                 const std::vector<BundleConfig>& configs);

// The model's target cores, sorted, without duplicates. Under automatic
// allocation of a model that is not relocatable a core counts only when every
// bundle has a Single configuration on it.
std::vector<CoreId> collectTargetCoreIds(const std::vector<zft::Bundle>& bundles,
                                         const std::vector<BundleConfig>& configs, bool relocatable);

}  // namespace vantorel
