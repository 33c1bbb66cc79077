/*
 * Checks a model file against the device and the user's model configurations, and narrows the file
 * to the chosen core modes. detectSupportedCoreMode fills each configuration from the single core
 * mode of its bundle. resolveConfig turns each configuration into a BundleConfig with concrete
 * core ids, checked against the device. Matching, relocation and structure checks then compare
 * those BundleConfigs and the file's records. filterBundlesByCoreMode drops the records of other
 * modes, and collectTargetCoreIds gathers the cores to run on; configurations and bundles are
 * paired by index throughout.
 */
#include "model/model_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "hwprof/hardware_description.h"
#include "model/core_mode_table.h"
#include "model/internal_utils.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Logged by both the Manual and the Auto matching path when a KV-cache model asks for more cores
// than its mode allows.
constexpr const char* kCacheOnOneCore = "Model using cache is allowed to use only one NPU core.";

// Section types of program images.
constexpr uint32_t kSectionImem = 0;
constexpr uint32_t kSectionImemInit = 4;
constexpr uint32_t kSectionImemInitStart = 5;
constexpr uint32_t kSectionProgram = 16;

// Compares the raw core_mode word of the placement's core configuration with the enum value.
bool hasMode(const zft::Placement& placement, CoreMode mode) {
  return placement.core_config.core_mode == static_cast<uint32_t>(mode);
}

// The core a section record is loaded on: its explicit core once assigned, else its file core.
uint32_t sectionCoreWord(const zft::Placement& placement) { return coreWord(effectiveCoreId(placement)); }

template <typename Record>
bool hasPlacementOfMode(const Record& record, CoreMode mode) {
  return std::any_of(record.placements.begin(), record.placements.end(),
                     [&](const zft::Placement& p) { return hasMode(p, mode); });
}

// Drops, in place, every placement of another mode; it is applied to copies, so the source records
// stay whole.
template <typename Record>
void keepPlacementsOfMode(Record& record, CoreMode mode) {
  std::erase_if(record.placements, [&](const zft::Placement& p) { return !hasMode(p, mode); });
}

// The records with a designation of the mode, each keeping only those designations.
template <typename Record>
std::vector<Record> filterRecordsByMode(const std::vector<Record>& records, CoreMode mode) {
  // A record with no designation of the mode is dropped entirely, so the result can be shorter
  // than `records` and its indices no longer line up with them.
  std::vector<Record> kept;
  for (const Record& record : records) {
    if (!hasPlacementOfMode(record, mode)) continue;
    kept.push_back(record);
    keepPlacementsOfMode(kept.back(), mode);
  }
  return kept;
}

// Every record of `kind` ("INPUT", "OUTPUT") is designated on exactly the expected cores.
template <typename Record>
bool ioCoresMatch(const std::vector<Record>& records, CoreMode mode, const std::set<uint32_t>& expected,
                  const char* kind) {
  // Uses each placement's file core id (core_config.core_id), whereas section records go through
  // effectiveCoreId. A record with no placement of the mode yields an empty set, which matches
  // only an empty expected set.
  for (const Record& record : records) {
    std::set<uint32_t> cores;
    for (const zft::Placement& p : record.placements) {
      if (hasMode(p, mode)) cores.insert(coreWord(p.core_config.core_id));
    }
    // Set comparison: duplicate designations collapse, and a missing core fails just as an extra
    // one does.
    if (cores != expected) {
      SPDLOG_ERROR(
          "The ZFT file is invalid. A core mismatch was detected in {} designations (core mode 0x{:x}). Please "
          "check if it was compiled properly.",
          kind, static_cast<uint32_t>(mode));
      return false;
    }
  }
  return true;
}

// Single-mode core ids, in the order of the bundle's core configurations; duplicates are kept.
std::vector<CoreId> singleCores(const zft::Bundle& bundle) {
  std::vector<CoreId> cores;
  for (const zft::CoreConfig& config : bundle.getCores()) {
    if (config.core_mode == static_cast<uint32_t>(CoreMode::Single)) cores.push_back(config.core_id);
  }
  return cores;
}

// Rebuilds the Single list on every call, so each lookup is linear in the bundle's cores.
bool hasSingleOn(const zft::Bundle& bundle, CoreId id) {
  const std::vector<CoreId> cores = singleCores(bundle);
  return std::find(cores.begin(), cores.end(), id) != cores.end();
}

// Manual policy. Each of the first `count` bundles must cover, in its configured mode, the core
// ids of its configuration. Only then, for a cache model, must each configuration also fit the
// per-mode core limit.
bool matchesManual(const std::vector<zft::Bundle>& bundles, const std::vector<BundleConfig>& configs, size_t count,
                   bool cache) {
  for (size_t i = 0; i < count; ++i) {
    if (!doesSupportedCoresMatchGivenCoreModeAndCores(bundles[i].getCores(), configs[i].coreMode, configs[i].coreIds)) {
      return false;
    }
  }
  if (!cache) return true;
  for (size_t i = 0; i < count; ++i) {
    const BundleConfig& c = configs[i];
    // Single allows at most one core and Global4 fewer than six; every other mode allows any
    // count. For example, Global4 with numCores 4 passes and Single with numCores 2 fails.
    const bool allowed = (c.coreMode == CoreMode::Single && c.numCores <= 1) ||
                         (c.coreMode != CoreMode::Single && c.coreMode != CoreMode::Global4) ||
                         (c.coreMode == CoreMode::Global4 && c.numCores < 6);
    if (!allowed) {
      SPDLOG_ERROR(kCacheOnOneCore);
      return false;
    }
  }
  return true;
}

// Auto policy, decided by the first configuration alone; the caller guarantees count is at least
// 1.
bool matchesAuto(const std::vector<zft::Bundle>& bundles, const BundleConfig& config, size_t count, bool cache) {
  // With one bundle its Single configurations count; with more, only the cores
  // every bundle can run on, since any of them may serve every bundle.
  size_t available = singleCores(bundles[0]).size();
  // Example: bundle 0 has Single cores A, B and C, and bundle 1 has A and C; the shared set is {A,
  // C}, so 2 cores are available.
  if (count > 1) {
    std::set<CoreId> shared;
    for (const CoreId& id : singleCores(bundles[0])) {
      const bool everywhere = std::all_of(bundles.begin() + 1, bundles.begin() + static_cast<ptrdiff_t>(count),
                                          [&](const zft::Bundle& b) { return hasSingleOn(b, id); });
      if (everywhere) shared.insert(id);
    }
    available = shared.size();
  }
  const int64_t requested = config.numCores;
  // Compared as signed 64-bit values, so a requested count of 0 or less always gets past this
  // test.
  if (static_cast<int64_t>(available) >= requested) {
    // Even with enough cores, a cache model may request at most one.
    if (cache && requested >= 2) {
      SPDLOG_ERROR(kCacheOnOneCore);
      return false;
    }
    return true;
  }
  // If some cores are available but too few, the count error is logged. If none are available, the
  // supported-mode table of a bundle is printed instead.
  if (available > 0) {
    SPDLOG_ERROR(
        "Core allocation policy is set to `Auto`, but the number of supported single-core mode cores ({}) in the ZFT "
        "file is less than the requested number of cores ({}) for automatic allocation. Adjust the configuration "
        "accordingly.",
        available, requested);
    return false;
  }
  // shown stays 0 when every bundle has Single cores but none of them is shared by all, so bundle
  // 0's table is printed.
  size_t shown = 0;
  for (size_t i = 0; i < count; ++i) {
    if (singleCores(bundles[i]).empty()) {
      shown = i;
      break;
    }
  }
  SPDLOG_ERROR(
      "Core allocation policy is set to `Auto`, but no supported single-core mode cores are detected in the ZFT "
      "file. The ZFT file supports the following core mode and cores.\n{}",
      formatSupportedCoreModes(bundles[shown].getCores()));
  return false;
}

}  // namespace

// Cluster ids in ascending order, converted to Cluster values.
std::vector<Cluster> deviceClusters(const hwprof::HardwareDescription& hardware) {
  std::vector<int> ids = hardware.getClusterIds();
  std::sort(ids.begin(), ids.end());
  std::vector<Cluster> clusters;
  for (const int id : ids) clusters.push_back(static_cast<Cluster>(id));
  return clusters;
}

// Every core of every cluster, GlobalCore entries included, sorted by the CoreId ordering.
std::vector<CoreId> deviceCores(const hwprof::HardwareDescription& hardware) {
  std::vector<CoreId> cores;
  for (const Cluster cluster : deviceClusters(hardware)) {
    for (const int core : hardware.getCluster(static_cast<int>(cluster)).getCoreIds()) {
      cores.push_back(CoreId{cluster, static_cast<Core>(core)});
    }
  }
  std::sort(cores.begin(), cores.end());
  return cores;
}

// For each configuration d, sets the core mode that bundle d uses, together with its cores or
// clusters. On the first failing bundle it sets the status and returns at once: earlier
// configurations are already filled, later ones are still as given.
std::vector<ModelConfig> detectSupportedCoreMode(const zft::ZFT& zft, const std::vector<ModelConfig>& configs,
                                                 const hwprof::HardwareDescription& hardware, StatusCode& status) {
  std::vector<ModelConfig> result = configs;
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  for (size_t d = 0; d < result.size(); ++d) {
    // A configuration without a bundle, or a bundle without any core configuration, counts as a
    // mismatch.
    if (d >= bundles.size() || bundles[d].getCores().empty()) {
      SPDLOG_ERROR("Bundle {} of the ZFT has no core configuration.", d);
      status = StatusCode::Model_ZFTAndModelConfigNotMatch;
      return result;
    }
    const zft::Bundle& bundle = bundles[d];
    const uint32_t mode = bundle.getCores().front().core_mode;
    const bool oneMode = std::all_of(bundle.getCores().begin(), bundle.getCores().end(),
                                     [&](const zft::CoreConfig& c) { return c.core_mode == mode; });
    if (!oneMode) {
      SPDLOG_ERROR(
          "`CoreMode::Auto` can be used only when each bundle of the ZFT has exactly one core mode, but bundle {} has "
          "more than one. Please set the core mode explicitly.",
          d);
      status = StatusCode::Model_ZFTAndModelConfigNotMatch;
      return result;
    }
    std::vector<Cluster> clusters;
    std::vector<CoreId> coreIds;
    // Without relocation records the bundle's own cores are offered: a GlobalCore entry adds its
    // cluster, any other entry adds its core id. With relocation records, every device cluster and
    // every non-global device core is offered instead.
    if (bundle.getRelocationInfo().empty()) {
      for (const zft::CoreConfig& config : bundle.getCores()) {
        if (config.core_id.core == Core::GlobalCore) {
          clusters.push_back(config.core_id.cluster);
        } else {
          coreIds.push_back(config.core_id);
        }
      }
    } else {
      clusters = deviceClusters(hardware);
      for (const CoreId& id : deviceCores(hardware)) {
        if (id.core != Core::GlobalCore) coreIds.push_back(id);
      }
    }
    ModelConfig& element = result[d];
    // Global8 takes neither clusters nor cores; any mode value outside the five handled ones stops
    // the call with the status set.
    switch (mode) {
      case static_cast<uint32_t>(CoreMode::Single):
        element.setSingleCoreMode(coreIds);
        break;
      case static_cast<uint32_t>(CoreMode::Multi):
        element.setMultiCoreMode(clusters);
        break;
      case static_cast<uint32_t>(CoreMode::Global):
        element.setGlobalCoreMode(clusters);
        break;
      case static_cast<uint32_t>(CoreMode::Global4):
        element.setGlobal4CoreMode(clusters);
        break;
      case static_cast<uint32_t>(CoreMode::Global8):
        element.setGlobal8CoreMode();
        break;
      default:
        SPDLOG_ERROR("The ZFT contains an invalid CoreMode");
        status = StatusCode::Model_ZFTAndModelConfigNotMatch;
        return result;
    }
    // The setters replace the slot count; a count the user gave survives them.
    const int slots = configs[d].getActivationSlots();
    // A negative configured count means none was given, so the value set by the mode setter stays.
    if (slots >= 0) element.setActivationSlots(slots);
  }
  status = StatusCode::OK;
  return result;
}

// Builds one BundleConfig per configuration, with configuration f paired to bundle f. On the first
// failure it returns what was resolved so far with the status set, so the result can be shorter
// than `configs`.
std::vector<BundleConfig> resolveConfig(const std::vector<ModelConfig>& configs, const zft::ZFT& zft,
                                        const hwprof::HardwareDescription& hardware, StatusCode& status) {
  status = StatusCode::OK;
  const std::vector<Cluster> clustersOfDevice = deviceClusters(hardware);
  const std::vector<CoreId> coresOfDevice = deviceCores(hardware);
  const std::string deviceName = hardware.getHwName();
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  std::vector<BundleConfig> result;
  for (size_t f = 0; f < configs.size(); ++f) {
    ModelConfig config = configs[f];
    BundleConfig bc;
    bc.coreMode = config.getCoreMode();
    bc.policy = config.getCoreAllocationPolicy();
    bc.coreIds = config.getCoreIds();
    bc.clusters = config.getClusters();
    bc.numCores = config.getNumCores();
    bc.activationSlots = config.getActivationSlots();

    // The configured mode must appear on at least one core of bundle f; a configuration beyond the
    // bundles fails this test as well.
    const bool supported =
        f < bundles.size() && std::any_of(bundles[f].getCores().begin(), bundles[f].getCores().end(), [&](const zft::CoreConfig& c) {
          return c.core_mode == static_cast<uint32_t>(bc.coreMode);
        });
    if (!supported) {
      SPDLOG_ERROR("bundle[{}] doesn't support the core mode({})", f, static_cast<int>(bc.coreMode));
      status = StatusCode::Model_ZFTAndModelConfigNotMatch;
      return result;
    }
    switch (bc.coreMode) {
      case CoreMode::Single:
        // Auto Single takes every non-global device core, and numCores only checks that enough of
        // them exist. The configured slot count is replaced by two per core: 4 local cores give 8
        // activation slots.
        if (bc.policy == CoreAllocationPolicy::Auto) {
          std::vector<CoreId> local;
          for (const CoreId& id : coresOfDevice) {
            if (id.core != Core::GlobalCore) local.push_back(id);
          }
          if (static_cast<int64_t>(local.size()) < bc.numCores) {
            SPDLOG_ERROR("Invalid `num_cores` value: {}. {} device has {} local cores.", bc.numCores, deviceName,
                         local.size());
            status = StatusCode::Model_NoTargetCores;
            return result;
          }
          bc.activationSlots = static_cast<int32_t>(2 * local.size());
          bc.coreIds = std::move(local);
        } else {
          // Manual Single: every listed id must exist on the device. The ids are kept as given,
          // duplicates included.
          for (const CoreId& id : bc.coreIds) {
            if (std::find(coresOfDevice.begin(), coresOfDevice.end(), id) == coresOfDevice.end()) {
              SPDLOG_ERROR("Invalid core ID: {{Cluster {:x}, Core {:x}}} is not available on the {} device.",
                           static_cast<uint32_t>(id.cluster), static_cast<uint32_t>(id.core), deviceName);
              status = StatusCode::Model_NoTargetCores;
              return result;
            }
          }
        }
        break;
      case CoreMode::Multi:
      case CoreMode::Global:
      case CoreMode::Global4:
        // The configured core ids are replaced by every device core of the listed clusters, each
        // cluster's GlobalCore included.
        bc.coreIds.clear();
        for (const Cluster cluster : bc.clusters) {
          if (std::find(clustersOfDevice.begin(), clustersOfDevice.end(), cluster) == clustersOfDevice.end()) {
            SPDLOG_ERROR("Invalid cluster: Cluster {:x} is not available on the {} device.",
                         static_cast<uint32_t>(cluster), deviceName);
            status = StatusCode::Model_NoTargetCores;
            return result;
          }
          for (const CoreId& id : coresOfDevice) {
            if (id.cluster == cluster) bc.coreIds.push_back(id);
          }
        }
        // A cluster listed twice would list its cores twice and double the count.
        std::sort(bc.coreIds.begin(), bc.coreIds.end());
        bc.coreIds.erase(std::unique(bc.coreIds.begin(), bc.coreIds.end()), bc.coreIds.end());
        // Example: clusters {0, 0} whose cluster has 5 cores give 10 ids before the unique step
        // and 5 after, so numCores is 5.
        bc.numCores = static_cast<int32_t>(bc.coreIds.size());
        break;
      case CoreMode::Global8:
        // Global8 ignores the configured clusters and cores and takes the whole device.
        bc.clusters = clustersOfDevice;
        bc.coreIds = coresOfDevice;
        bc.numCores = static_cast<int32_t>(coresOfDevice.size());
        break;
      case CoreMode::Auto:
        break;
      // An unknown mode sets the status without logging anything.
      default:
        status = StatusCode::Model_NoTargetCores;
        return result;
    }
    result.push_back(std::move(bc));
  }
  return result;
}

// Modes are compared as bytes; the kept records stay in their file order.
std::vector<zft::RelocationInfo> groupRelocationInfoByMode(const std::vector<zft::RelocationInfo>& records,
                                                           CoreMode mode) {
  std::vector<zft::RelocationInfo> group;
  for (const zft::RelocationInfo& record : records) {
    if (static_cast<uint8_t>(record.core_mode) == static_cast<uint8_t>(mode)) group.push_back(record);
  }
  return group;
}

// Returns an empty string when the file is relocatable, else a sentence naming the first cause
// found. For each bundle it counts the relocation records of the configured mode that are in group
// 0. It requires exactly 1 for Single, 5 for Multi and Global4, and 10 for Global8; any other
// mode, Global included, fails.
std::string notRelocatableCause(const zft::ZFT& zft, const std::vector<BundleConfig>& configs) {
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  // Configurations must pair one-to-one with bundles before any of them is counted.
  if (configs.size() != bundles.size()) {
    return fmt::format("{} configuration(s) were resolved for {} bundle(s)", configs.size(), bundles.size());
  }
  for (size_t i = 0; i < bundles.size(); ++i) {
    const CoreMode mode = configs[i].coreMode;
    size_t count = 0;
    for (const zft::RelocationInfo& record : groupRelocationInfoByMode(bundles[i].getRelocationInfo(), mode)) {
      if (record.group == 0) ++count;
    }
    size_t required = 0;
    switch (mode) {
      case CoreMode::Single:
        required = 1;
        break;
      case CoreMode::Multi:
      case CoreMode::Global4:
        required = 5;
        break;
      case CoreMode::Global8:
        required = 10;
        break;
      default:
        return fmt::format("bundle {} runs in core mode {}, which has no relocation", i, toString(mode));
    }
    if (count != required) {
      return fmt::format("bundle {} has {} relocation record(s) of group 0 for core mode {}; it needs {}", i, count,
                         toString(mode), required);
    }
  }
  return {};
}

bool isRelocatable(const zft::ZFT& zft, const std::vector<BundleConfig>& configs) {
  return notRelocatableCause(zft, configs).empty();
}

// Only a kCacheSize RMEM entry marks a cache model here; windowed and other cache-related kinds do
// not.
bool usesKVCache(const zft::ZFT& zft) {
  for (const zft::Bundle& bundle : zft.getBundles()) {
    for (const zft::RmemId& id : bundle.getRmemIds()) {
      if (id.type == rmem_type::kCacheSize) return true;
    }
  }
  return false;
}

// The first configuration's policy decides for all bundles. Only the first min(bundles, configs)
// pairs are checked, and a model with none of them to check passes.
bool doesZFTAndModelConfigMatch(const zft::ZFT& zft, const std::vector<BundleConfig>& configs) {
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  const size_t count = std::min(bundles.size(), configs.size());
  if (count == 0) return true;
  const bool cache = usesKVCache(zft);
  // Both enumerators return from the switch; any other value falls through to the error below.
  switch (configs[0].policy) {
    case CoreAllocationPolicy::Manual:
      return matchesManual(bundles, configs, count, cache);
    case CoreAllocationPolicy::Auto:
      return matchesAuto(bundles, configs[0], count, cache);
  }
  SPDLOG_ERROR("Unexpected core allocation policy: {}", static_cast<uint32_t>(configs[0].policy));
  return false;
}

// Global mode needs only some Global-mode GlobalCore entry and ignores coreIds. Mode values of 5
// and up are rejected. Any other mode needs every given id among the bundle's cores of that mode,
// so an empty coreIds always passes.
bool doesSupportedCoresMatchGivenCoreModeAndCores(const std::vector<zft::CoreConfig>& cores, CoreMode mode,
                                                  const std::vector<CoreId>& coreIds) {
  if (mode == CoreMode::Global) {
    const bool found = std::any_of(cores.begin(), cores.end(), [](const zft::CoreConfig& c) {
      return c.core_mode == static_cast<uint32_t>(CoreMode::Global) && c.core_id.core == Core::GlobalCore;
    });
    if (!found) {
      SPDLOG_ERROR(
          "The ModelConfig object specifies global core mode, but no global cores are included in the ZFT file. The "
          "ZFT file supports the following core mode and cores.\n{}",
          formatSupportedCoreModes(cores));
    }
    return found;
  }
  if (static_cast<uint8_t>(mode) >= 5) {
    SPDLOG_ERROR("Unexpected core mode, 0x{:x}", static_cast<uint32_t>(mode));
    return false;
  }
  std::vector<CoreId> remaining = coreIds;
  for (const zft::CoreConfig& config : cores) {
    if (config.core_mode != static_cast<uint32_t>(mode)) continue;
    // std::erase removes every copy of the id, so duplicates in coreIds are covered by one core
    // entry.
    std::erase(remaining, config.core_id);
  }
  if (!remaining.empty()) {
    SPDLOG_ERROR(
        "The cores specified in the ModelConfig object include cores that are not covered by the ZFT file. Please "
        "ensure all specified cores are included in the ZFT file. The ZFT file supports the following core mode and "
        "cores.\n{}",
        formatSupportedCoreModes(cores));
    return false;
  }
  return true;
}

// The supported-mode table as text, for the error messages above.
std::string formatSupportedCoreModes(const std::vector<zft::CoreConfig>& cores) {
  std::ostringstream text;
  writeSupportedCoreModesTable(cores, text);
  return text.str();
}

// Checks only the first bundle's inputs, outputs and section binaries. Every missing part is
// logged before the summary line.
bool checkZFT(const zft::ZFT& zft) {
  bool valid = true;
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  if (bundles.empty()) {
    SPDLOG_ERROR("No bundle in the ZFT.");
    valid = false;
  } else {
    const zft::Bundle& first = bundles.front();
    if (first.getInputs().empty()) {
      SPDLOG_ERROR("No input data in the ZFT.");
      valid = false;
    }
    if (first.getOutputs().empty()) {
      SPDLOG_ERROR("No output data in the ZFT.");
      valid = false;
    }
    if (first.getSectionBinaryList().empty()) {
      SPDLOG_ERROR("No section binaries data in the ZFT.");
      valid = false;
    }
  }
  if (!valid) SPDLOG_ERROR("The ZFT file is invalid. Please check if it was compiled properly.");
  return valid;
}

// Every mode used by any core configuration of any bundle is checked across all bundles; modes are
// collected as bytes, so each is checked once.
bool checkZFTCores(const zft::ZFT& zft) {
  std::set<uint8_t> modes;
  for (const zft::Bundle& bundle : zft.getBundles()) {
    for (const zft::CoreConfig& config : bundle.getCores()) modes.insert(static_cast<uint8_t>(config.core_mode));
  }
  for (const uint8_t mode : modes) {
    if (!checkZFTCoresAtEachMode(zft, static_cast<CoreMode>(mode))) return false;
  }
  return true;
}

// For each bundle, derives from its core configurations of `mode` the cores that must carry every
// input and output designation (ioCores) and every section binary (binaryCores), then compares
// them. A GlobalCore is written as its cluster word or'ed with GlobalCore.
bool checkZFTCoresAtEachMode(const zft::ZFT& zft, CoreMode mode) {
  constexpr uint32_t kGlobalCore = static_cast<uint32_t>(Core::GlobalCore);
  for (const zft::Bundle& bundle : zft.getBundles()) {
    // Counts GlobalCore entries of every mode, not only `mode`; this count is only used by the
    // Global case.
    const auto globalCores = std::count_if(bundle.getCores().begin(), bundle.getCores().end(),
                                           [](const zft::CoreConfig& c) { return c.core_id.core == Core::GlobalCore; });
    std::set<uint32_t> ioCores;
    std::set<uint32_t> binaryCores;
    for (const zft::CoreConfig& config : bundle.getCores()) {
      if (config.core_mode != static_cast<uint32_t>(mode)) continue;
      const Cluster c = config.core_id.cluster;
      const Core k = config.core_id.core;
      const uint32_t word = coreWord(config.core_id);
      // An unassigned cluster or core in either half rejects the whole file.
      if (k == Core::Error || c == Cluster::Error) {
        SPDLOG_ERROR("Invalid target core (Core id 0x{:x}) detected.", word);
        return false;
      }
      const uint32_t globalWord = static_cast<uint32_t>(c) | kGlobalCore;
      switch (mode) {
        case CoreMode::Single:
          ioCores.insert(word);
          binaryCores.insert(word);
          break;
        // Multi: sections belong on the cluster's global core, and input and output designations
        // on its local cores.
        case CoreMode::Multi:
          if (k == Core::GlobalCore) {
            binaryCores.insert(globalWord);
          } else {
            ioCores.insert(word);
          }
          break;
        case CoreMode::Global:
          if (k != Core::GlobalCore) break;
          // With a GlobalCore in each cluster, Cluster0's runs the bundle.
          if (globalCores == 2 && c == Cluster::Cluster1) break;
          ioCores.insert(globalWord);
          binaryCores.insert(globalWord);
          break;
        case CoreMode::Global4:
          if (k != Core::GlobalCore) break;
          ioCores.insert(globalWord);
          binaryCores.insert(globalWord);
          break;
        case CoreMode::Global8:
          // Global8: only Cluster0's GlobalCore entry contributes, and it gives the same word for
          // both sets.
          if (k != Core::GlobalCore || c != Cluster::Cluster0) break;
          ioCores.insert(static_cast<uint32_t>(Cluster::Cluster0) | kGlobalCore);
          binaryCores.insert(static_cast<uint32_t>(Cluster::Cluster0) | kGlobalCore);
          break;
        default:
          SPDLOG_ERROR("Unexpected core mode, 0x{:x}", static_cast<uint32_t>(mode));
          return false;
      }
    }
    if (!ioCoresMatch(bundle.getInputs(), mode, ioCores, "INPUT") ||
        !ioCoresMatch(bundle.getOutputs(), mode, ioCores, "OUTPUT")) {
      return false;
    }
    // Sections are grouped by type. Each type that has a placement of the mode is compared on its
    // own, and a type without such a placement is not checked.
    std::map<uint32_t, std::set<uint32_t>> sectionCores;
    for (const zft::SectionBinary& section : bundle.getSectionBinaryList()) {
      for (const zft::Placement& p : section.placements) {
        if (hasMode(p, mode)) sectionCores[section.type].insert(sectionCoreWord(p));
      }
    }
    for (const auto& [type, cores] : sectionCores) {
      if (cores != binaryCores) {
        SPDLOG_ERROR(
            "The ZFT file is invalid. A core mismatch was detected in binary section 0x{:x} (core mode 0x{:x}). "
            "Please check if it was compiled properly.",
            type, static_cast<uint32_t>(mode));
        return false;
      }
    }
  }
  return true;
}

// Within one section, no two placements may share mode, effective core, address kind and address.
// The same address on another core, or of the other kind, is allowed.
bool checkSectionPlacements(const zft::ZFT& zft) {
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const std::vector<zft::SectionBinary>& sections = bundles[b].getSectionBinaryList();
    for (size_t s = 0; s < sections.size(); ++s) {
      // Mode, core, address kind (absolute or DDR-relative) and address.
      std::set<std::tuple<uint32_t, uint32_t, uint8_t, uint64_t>> seen;
      for (const zft::Placement& p : sections[s].placements) {
        if (seen.emplace(p.core_config.core_mode, sectionCoreWord(p), p.flag, p.address).second) continue;
        SPDLOG_ERROR("Broken model file: a type-{} section of bundle {} is placed twice at 0x{:x} on core [{:x}].",
                     sections[s].type, b, p.address, sectionCoreWord(p));
        return false;
      }
    }
  }
  return true;
}

// Images that are relocated must be whole 8-byte instruction words: IMEM-init-start and program
// sections, and IMEM sections when the bundle has no init sections. For example, 24 bytes pass,
// while 0 or 20 bytes fail.
bool checkRelocatableImages(const zft::ZFT& zft) {
  constexpr uint64_t kWord = sizeof(uint64_t);
  const std::vector<zft::Bundle>& bundles = zft.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const std::vector<zft::SectionBinary>& sections = bundles[b].getSectionBinaryList();
    const bool initSections = std::any_of(sections.begin(), sections.end(), [](const zft::SectionBinary& s) {
      return s.type == kSectionImemInit || s.type == kSectionImemInitStart;
    });
    for (const zft::SectionBinary& section : sections) {
      const bool rewritten = section.type == kSectionImemInitStart || section.type == kSectionProgram ||
                             (section.type == kSectionImem && !initSections);
      if (!rewritten || (section.size >= kWord && section.size % kWord == 0)) continue;
      SPDLOG_ERROR(
          "Broken model file: the type-{} program image at 0x{:x} of bundle {} has {} bytes; a relocatable image is "
          "one or more whole {}-byte instruction words.",
          section.type, section.placements.empty() ? 0 : section.placements.front().address, b, section.size, kWord);
      return false;
    }
  }
  return true;
}

// Copies all bundles. For each bundle that has a configuration, keeps only its core
// configurations, input, output and section records, cache batches and relocation records of the
// configured mode. Bundles beyond the configurations stay whole.
std::vector<zft::Bundle> filterBundlesByCoreMode(const std::vector<zft::Bundle>& bundles,
                                                 const std::vector<BundleConfig>& configs) {
  std::vector<zft::Bundle> filtered = bundles;
  for (size_t i = 0; i < filtered.size() && i < configs.size(); ++i) {
    zft::Bundle& bundle = filtered[i];
    const CoreMode mode = configs[i].coreMode;
    std::erase_if(bundle.getCores(),
                  [&](const zft::CoreConfig& c) { return c.core_mode != static_cast<uint32_t>(mode); });
    bundle.setInputs(filterRecordsByMode(bundle.getInputs(), mode));
    bundle.setOutputs(filterRecordsByMode(bundle.getOutputs(), mode));
    bundle.setSectionBinaryList(filterRecordsByMode(bundle.getSectionBinaryList(), mode));
    for (zft::CacheDesignation& cache : bundle.getCacheDesignations()) {
      cache.batches = filterRecordsByMode(cache.batches, mode);
    }
    bundle.setRelocationInfo(groupRelocationInfoByMode(bundle.getRelocationInfo(), mode));
  }
  return filtered;
}

// The union of the configured cores of the paired bundles, sorted and without duplicates through
// the set.
std::vector<CoreId> collectTargetCoreIds(const std::vector<zft::Bundle>& bundles,
                                         const std::vector<BundleConfig>& configs, bool relocatable) {
  std::set<CoreId> targets;
  const size_t count = std::min(bundles.size(), configs.size());
  for (size_t i = 0; i < count; ++i) {
    // Relocatable models take every configured core. Under Auto without relocation, a core is kept
    // only when every paired bundle has a Single configuration on it.
    const bool automatic = configs[i].policy == CoreAllocationPolicy::Auto && !relocatable;
    for (const CoreId& id : configs[i].coreIds) {
      // Any target core may serve any bundle, so it must carry all of them.
      const bool usable = !automatic || std::all_of(bundles.begin(), bundles.begin() + static_cast<ptrdiff_t>(count),
                                                    [&](const zft::Bundle& b) { return hasSingleOn(b, id); });
      if (usable) targets.insert(id);
    }
  }
  return {targets.begin(), targets.end()};
}

}  // namespace vantorel
