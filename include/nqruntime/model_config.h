/*
 * Holds the settings for placing a model on the NPU: a core mode with its clusters, core ids or
 * core count, an allocation policy, a forced NPU bundle index, an async pipeline flag and an
 * activation slot count. The bool setters report whether they accepted their arguments, and the
 * getters read the stored values back. A new configuration starts in Auto mode with Manual
 * allocation and empty cluster and core id lists.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "nqruntime/export.h"
#include "nqruntime/types.h"

namespace vantorel {

// How a model is placed on the NPU. Every setter validates its arguments and
// leaves the configuration unchanged when it refuses.
class NQ_API ModelConfig {
 public:
  ModelConfig();
  // Explicit, so a bare int never converts to a configuration on its own.
  explicit ModelConfig(int num_cores);

  bool setAutoCoreMode();
  bool setSingleCoreMode(std::vector<CoreId> core_ids);
  bool setSingleCoreMode(int num_cores);
  bool setMultiCoreMode(std::vector<Cluster> clusters);
  bool setGlobalCoreMode(std::vector<Cluster> clusters);
  bool setGlobal4CoreMode(std::vector<Cluster> clusters);
  bool setGlobal8CoreMode();
  bool forceSingleNPUBundle(int index);
  void setAsyncPipelineEnabled(bool enabled);
  void setActivationSlots(int slots);

  CoreMode getCoreMode();
  CoreAllocationPolicy getCoreAllocationPolicy();
  const std::vector<Cluster>& getClusters() const;
  const std::vector<CoreId>& getCoreIds() const;
  int getNumCores() const;
  int getForcedNPUBundleIndex() const;
  bool getAsyncPipelineEnabled() const;
  int getActivationSlots() const;

 private:
  bool setClusterMode(CoreMode mode, std::vector<Cluster> clusters);
  bool setSingleCoreCount(int num_cores);

  CoreMode core_mode_ = CoreMode::Auto;
  CoreAllocationPolicy allocation_policy_ = CoreAllocationPolicy::Manual;
  std::vector<Cluster> clusters_;
  std::vector<CoreId> core_ids_;
  int32_t num_cores_ = 0;
  int32_t forced_npu_bundle_index_ = -1;
  bool async_pipeline_enabled_ = false;
  int32_t activation_slots_ = -1;
};

}  // namespace vantorel
