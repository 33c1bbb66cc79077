/*
 * Builds the core layout a model runs on. Each mode setter validates its input first and
 * overwrites the mode and its fields only on success, so a failed call leaves the previous setting
 * in place. Each setter except setAsyncPipelineEnabled first calls enterRuntime to prepare the
 * calling thread; the getters only return the stored fields.
 */
#include "nqruntime/model_config.h"

#include <algorithm>

#include "core/runtime_thread.h"
#include "vcommon/log.h"

namespace vantorel {
namespace {

bool isValidCluster(Cluster cluster) {
  if (cluster == Cluster::Cluster0 || cluster == Cluster::Cluster1) return true;
  SPDLOG_ERROR("Invalid cluster: {:x} is not a valid cluster.", static_cast<int32_t>(cluster));
  return false;
}

bool isValidClusterList(const std::vector<Cluster>& clusters) {
  if (clusters.empty()) {
    SPDLOG_ERROR("Invalid clusters: `clusters` must not be empty.");
    return false;
  }
  // all_of stops at the first invalid cluster, so only that one is logged.
  return std::all_of(clusters.begin(), clusters.end(), isValidCluster);
}

// The sentinels All and GlobalCore are checked by name before the numeric range so each gets its
// own message; any other value must lie from Core0 to Core3.
bool isValidCoreId(const CoreId& id) {
  if (!isValidCluster(id.cluster)) return false;
  if (id.core == Core::All) {
    SPDLOG_ERROR("Invalid core ID: `Core::All` is not a valid core.");
    return false;
  }
  if (id.core == Core::GlobalCore) {
    SPDLOG_ERROR("Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode.");
    return false;
  }
  const auto core = static_cast<int32_t>(id.core);
  if (core < static_cast<int32_t>(Core::Core0) || core > static_cast<int32_t>(Core::Core3)) {
    SPDLOG_ERROR("Invalid core ID: Core {:x} is not a valid core.", core);
    return false;
  }
  return true;
}

}  // namespace

ModelConfig::ModelConfig() { enterRuntime(); }

// activation_slots_ is set to 1 here because setSingleCoreCount leaves it untouched; this path
// logs two deprecation warnings, this one and setSingleCoreCount's.
ModelConfig::ModelConfig(int num_cores) : activation_slots_(1) {
  enterRuntime();
  SPDLOG_WARN(
      "`ModelConfig(int num_cores)` is deprecated and will be removed in a future release. Please use "
      "`ModelConfig()` and `ModelConfig::setSingleCoreMode(int num_cores)` instead.");
  setSingleCoreCount(num_cores);
}

// Clears every layout field; activation slots become -1, unlike the non-negative counts that the
// other modes and setActivationSlots store.
bool ModelConfig::setAutoCoreMode() {
  enterRuntime();
  clusters_.clear();
  core_ids_.clear();
  core_mode_ = CoreMode::Auto;
  allocation_policy_ = CoreAllocationPolicy::Manual;
  num_cores_ = 0;
  activation_slots_ = -1;
  return true;
}

bool ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids) {
  enterRuntime();
  if (core_ids.empty()) {
    SPDLOG_ERROR("Invalid core IDs: `core_ids` must not be empty.");
    return false;
  }
  if (!std::all_of(core_ids.begin(), core_ids.end(), isValidCoreId)) return false;
  // Sorting and then unique drop duplicate IDs, so the slots count distinct cores:
  // {cluster0/core1, cluster0/core1, cluster1/core0} gives 2 cores and 4 activation slots.
  std::sort(core_ids.begin(), core_ids.end());
  core_ids.erase(std::unique(core_ids.begin(), core_ids.end()), core_ids.end());

  core_mode_ = CoreMode::Single;
  allocation_policy_ = CoreAllocationPolicy::Manual;
  core_ids_ = std::move(core_ids);
  num_cores_ = static_cast<int32_t>(core_ids_.size());
  activation_slots_ = 2 * num_cores_;
  return true;
}

bool ModelConfig::setSingleCoreMode(int num_cores) { return setSingleCoreCount(num_cores); }

// Keeps clusters_ and activation_slots_ as they were and sets policy Auto with no core IDs; only a
// num_cores below 1 is refused.
bool ModelConfig::setSingleCoreCount(int num_cores) {
  enterRuntime();
  SPDLOG_WARN(
      "`setSingleCoreMode(int num_cores)` is deprecated and will be removed in a future release. Please use "
      "`ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids)` instead. Note that when using ZFT v7 or later, "
      "this method configures all available cores regardless of the `num_cores` value.");
  if (num_cores < 1) {
    SPDLOG_ERROR("Invalid `num_cores` value: {}. The value must be >= 1 to enable single-core mode.", num_cores);
    return false;
  }
  core_ids_.clear();
  core_mode_ = CoreMode::Single;
  allocation_policy_ = CoreAllocationPolicy::Auto;
  num_cores_ = num_cores;
  return true;
}

// Shared by the multi-core and global modes: two activation slots per listed cluster, so two
// clusters give 4; an invalid list changes nothing.
bool ModelConfig::setClusterMode(CoreMode mode, std::vector<Cluster> clusters) {
  enterRuntime();
  if (!isValidClusterList(clusters)) return false;
  core_mode_ = mode;
  allocation_policy_ = CoreAllocationPolicy::Manual;
  core_ids_.clear();
  clusters_ = std::move(clusters);
  num_cores_ = 0;
  activation_slots_ = 2 * static_cast<int32_t>(clusters_.size());
  return true;
}

bool ModelConfig::setMultiCoreMode(std::vector<Cluster> clusters) {
  enterRuntime();
  return setClusterMode(CoreMode::Multi, std::move(clusters));
}

bool ModelConfig::setGlobalCoreMode(std::vector<Cluster> clusters) {
  enterRuntime();
  SPDLOG_WARN(
      "`setGlobalCoreMode` is deprecated. Please consider using `setGlobal8CoreMode` or `setGlobal4CoreMode` "
      "instead.");
  return setClusterMode(CoreMode::Global, std::move(clusters));
}

bool ModelConfig::setGlobal4CoreMode(std::vector<Cluster> clusters) {
  enterRuntime();
  return setClusterMode(CoreMode::Global4, std::move(clusters));
}

// Needs no cluster list: the layout is fixed, with 2 activation slots.
bool ModelConfig::setGlobal8CoreMode() {
  enterRuntime();
  clusters_.clear();
  core_ids_.clear();
  core_mode_ = CoreMode::Global8;
  allocation_policy_ = CoreAllocationPolicy::Manual;
  num_cores_ = 0;
  activation_slots_ = 2;
  return true;
}

bool ModelConfig::forceSingleNPUBundle(int index) {
  enterRuntime();
  // -1 is the accepted value for no forced bundle; anything lower is refused and the stored index
  // is kept.
  if (index < -1) {
    SPDLOG_ERROR(
        "Invalid `npu_bundle_index` value: {}. It must be a non-negative integer to specify an NPU bundle or -1 to "
        "indicate that no single NPU bundle is enforced.",
        index);
    return false;
  }
  forced_npu_bundle_index_ = index;
  return true;
}

void ModelConfig::setAsyncPipelineEnabled(bool enabled) { async_pipeline_enabled_ = enabled; }

void ModelConfig::setActivationSlots(int slots) {
  enterRuntime();
  // Zero is allowed; a negative count is logged and the previous value kept, and the caller is
  // told nothing since the method returns void.
  if (slots < 0) {
    SPDLOG_ERROR("Invalid activation slot num: {}. Must be >= 0.", slots);
    return;
  }
  activation_slots_ = slots;
}

CoreMode ModelConfig::getCoreMode() { return core_mode_; }
CoreAllocationPolicy ModelConfig::getCoreAllocationPolicy() { return allocation_policy_; }
const std::vector<Cluster>& ModelConfig::getClusters() const { return clusters_; }
const std::vector<CoreId>& ModelConfig::getCoreIds() const { return core_ids_; }
int ModelConfig::getNumCores() const { return num_cores_; }
int ModelConfig::getForcedNPUBundleIndex() const { return forced_npu_bundle_index_; }
bool ModelConfig::getAsyncPipelineEnabled() const { return async_pipeline_enabled_; }
int ModelConfig::getActivationSlots() const { return activation_slots_; }

}  // namespace vantorel
