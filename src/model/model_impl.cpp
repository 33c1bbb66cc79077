/*
 * Builds a runtime model from a ZFT file. create loads and validates the file, then build runs
 * these steps in order: resolve the target device, optionally keep only a forced bundle, resolve
 * per-bundle configurations and core modes, set up activation memory and relocation, describe each
 * bundle as an NPU op, describe each metadata variant as a ModelDesc, and record per-bundle I/O
 * facts. The order matters: resolveBundles filters the bundle list before the activation manager
 * and expansion read it, and NPU op descriptions are made only once that list stops changing.
 * Target core ids are chosen in resolveBundles, may be replaced by setTargetCoreIds, and are split
 * per bundle by buildBundleTargetCoreIds.
 */
#include "model/model_impl.h"

#include <algorithm>
#include <new>

#include "core/env_var.h"
#include "core/trace.h"
#include "device/device_kinds.h"
#include "model/internal_utils.h"
#include "model/relocation/relocation.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// The io_type value that allHaveNoHostBuffer compares each bundle input or output record against.
constexpr uint8_t kNoHostBufferIOType = 5;

// True for an empty list as well, since std::all_of over no elements is true.
template <typename Record>
bool allHaveNoHostBuffer(const std::vector<Record>& records) {
  return std::all_of(records.begin(), records.end(),
                     [](const Record& record) { return record.io_type == kNoHostBufferIOType; });
}

}  // namespace

// Sets `status` on every path and returns the model only when it is OK. A failed load is reported
// as BadAlloc when the ZFT says it ran out of memory, and otherwise as Model_FailedToLoadZFT.
std::unique_ptr<ModelImpl> ModelImpl::create(const std::string& path, ModelConfig config, StatusCode& status) {
  // Memory that runs out anywhere fails the creation alone, with what was made gone.
  try {
    TraceScope scope(traceEventRecorder(), TraceCategory(), "create model");
    auto model = std::make_unique<ModelImpl>(path, config);

    traceEventRecorder().addEvent(TraceCategory(), "load zft", 'B');
    const bool loaded = model->mZFT.load(model->mModelPath, true);
    // Validation runs only after a successful load, and the load result is tested first, so a file
    // that fails to load is never reported as broken.
    const bool valid = loaded && zft::validate(model->mZFT);
    traceEventRecorder().addEvent(TraceCategory(), "load zft", 'E');
    if (!loaded) {
      SPDLOG_ERROR("Failed to load model.");
      status = model->mZFT.ranOutOfMemory() ? StatusCode::BadAlloc : StatusCode::Model_FailedToLoadZFT;
      return nullptr;
    }
    if (!valid) {
      status = StatusCode::Model_BrokenZFT;
      return nullptr;
    }

    status = model->build();
    if (status != StatusCode::OK) return nullptr;
    SPDLOG_INFO("Model constructed. ({}) ", model->mModelPath);
    return model;
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("ModelImpl::create ran out of memory.");
    status = StatusCode::BadAlloc;
    return nullptr;
  }
}

// Each step returns its failing status at once, leaving the remaining steps unrun.
StatusCode ModelImpl::build() {
  const uint32_t targetDevice = mZFT.getTargetDevice();
  const std::string deviceName = hwTypeToDeviceName(targetDevice);
  // An empty name means the file's hardware code maps to no known device.
  if (deviceName.empty()) {
    SPDLOG_ERROR("Target device of model is not supported: code {}; known codes: {}.", targetDevice,
                 knownHwTypesText());
    return StatusCode::Model_IsNotSupportedHardware;
  }
  mHwDesc.emplace(deviceName);

  // A negative index leaves every bundle in place. For example, with 3 bundles an index of 3 is
  // rejected and the log names 2 as the last valid index.
  const int forced = mConfig.getForcedNPUBundleIndex();
  if (forced >= 0) {
    const std::vector<zft::Bundle>& bundles = mZFT.getBundles();
    if (static_cast<size_t>(forced) >= bundles.size()) {
      SPDLOG_ERROR(
          "The forced NPU bundle index ({}) in the model configuration is out of range. The ZFT file \"{}\" contains "
          "{} NPU bundles, with the last index being {}.",
          forced, mModelPath, bundles.size(), static_cast<int64_t>(bundles.size()) - 1);
      return StatusCode::Model_ZFTAndModelConfigNotMatch;
    }
    // The one bundle is described as one NPU layer, whatever the documents said.
    mZFT.setBundles({bundles[static_cast<size_t>(forced)]});
    // With no metadata, describeVariants synthesises the single default description.
    mZFT.setMetadata({});
  }

  if (!checkZFT(mZFT) || !checkZFTCores(mZFT)) return StatusCode::Model_BrokenZFT;

  if (const StatusCode sc = resolveBundles(); sc != StatusCode::OK) return sc;
  if (!checkSectionPlacements(mZFT) || (mRelocatable && !checkRelocatableImages(mZFT))) {
    return StatusCode::Model_BrokenZFT;
  }

  // The activation manager gets the smallest slot count that any bundle asks for; for example,
  // slots of 4, 2 and 3 give 2.
  int32_t slots = mBundleConfigs.front().activationSlots;
  for (const BundleConfig& config : mBundleConfigs) slots = std::min(slots, config.activationSlots);
  if (const StatusCode sc = mActivationManager.initialize(mZFT, mRelocatable, slots, *mHwDesc); sc != StatusCode::OK) {
    return sc;
  }
  if (mRelocatable) {
    // The relocation maps hold one entry per bundle, sized after filtering so that their indices
    // match the bundle list.
    mRelocAddressMaps.resize(mZFT.getBundles().size());
    mRelocBlockMaps.resize(mZFT.getBundles().size());
    const std::vector<CoreMode> modes = getDistinctCoreModes();
    // Expansion is skipped only when Global8 is the one core mode in use and the activation
    // manager reports mode 0.
    const bool globalOnlyOneArea = modes == std::vector<CoreMode>{CoreMode::Global8} && mActivationManager.getMode() == 0;
    if (!globalOnlyOneArea && !expandModel()) return StatusCode::Model_BrokenZFT;
  }

  const std::vector<zft::Bundle>& bundles = mZFT.getBundles();
  // The descriptions point at the bundles, which stay where they are from here on.
  mNPUOpDescs.reserve(bundles.size());
  for (const zft::Bundle& bundle : bundles) {
    StatusCode sc = StatusCode::OK;
    // The constructor reports failure through `sc`, and the first failing bundle ends the build.
    mNPUOpDescs.emplace_back(bundle, *mHwDesc, sc);
    if (sc != StatusCode::OK) return sc;
  }
  // Cache records are gathered in bundle order, then in designation order within each bundle.
  for (const NPUOpDesc& desc : mNPUOpDescs) {
    for (const zft::CacheDesignation& designation : desc.mCacheDesignations) {
      mCacheInfos.push_back(makeCacheRecord(designation));
    }
  }

  if (const StatusCode sc = describeVariants(); sc != StatusCode::OK) return sc;

  // The asynchronous pipeline needs every variant to be NPU-only and all bundles to share a single
  // core mode.
  if (mConfig.getAsyncPipelineEnabled()) {
    const bool offload =
        std::any_of(mModelDescs.begin(), mModelDescs.end(), [](const ModelDesc& desc) { return !desc.mNPUOnly; });
    if (offload) {
      SPDLOG_ERROR(
          "Asynchronous inference is not supported yet for models that require CPU offloading. Please disable the "
          "asynchronous pipeline by calling `ModelConfig::setAsyncPipelineEnabled(false)` before creating the model.");
      return StatusCode::NotImplemented;
    }
    const size_t modes = getDistinctCoreModes().size();
    if (modes >= 2) {
      SPDLOG_ERROR(
          "Asynchronous inference is not supported for models whose bundles use different core modes ({} core modes "
          "found). Please disable the asynchronous pipeline by calling `ModelConfig::setAsyncPipelineEnabled(false)` "
          "before creating the model.",
          modes);
      return StatusCode::NotImplemented;
    }
  }

  // One flag per bundle, in bundle order, for inputs and for outputs separately.
  for (const zft::Bundle& bundle : bundles) {
    mBundleAllInputsType5.push_back(allHaveNoHostBuffer(bundle.getInputs()));
    mBundleAllOutputsType5.push_back(allHaveNoHostBuffer(bundle.getOutputs()));
  }

  // Global-core scheduling is turned on only when some variant supports batch LLM. The environment
  // flag cannot turn it on; it only triggers a warning when there is nothing to schedule.
  mUseGCScheduling = mSupportBatchLLM ? 1 : 0;
  if (isEnvFlagSet("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING") && mUseGCScheduling == 0) {
    SPDLOG_WARN(
        "GlobalCore scheduling is enabled, but this model has no GC executor scenario to run. Falling back to host "
        "scheduling.");
  }
  return StatusCode::OK;
}

// Each bundle starts from a copy of the model configuration. When the core mode is Auto,
// detectSupportedCoreMode replaces these copies before resolveConfig turns them into bundle
// configs. Non-relocatable models must have nonzero activation slots and must match the
// configuration. The bundles are then filtered by core mode and re-checked, and target core ids
// are collected from the filtered list.
StatusCode ModelImpl::resolveBundles() {
  std::vector<ModelConfig> configs(mZFT.getBundles().size(), mConfig);
  StatusCode status = StatusCode::OK;
  if (mConfig.getCoreMode() == CoreMode::Auto) {
    configs = detectSupportedCoreMode(mZFT, configs, *mHwDesc, status);
    if (status != StatusCode::OK) return status;
  }
  mBundleConfigs = resolveConfig(configs, mZFT, *mHwDesc, status);
  if (status != StatusCode::OK) return status;
  mRelocatable = isRelocatable(mZFT, mBundleConfigs);

  if (!mRelocatable) {
    if (mConfig.getActivationSlots() == 0) {
      SPDLOG_ERROR("ModelConfig::setActivationSlots(0) (empty I/O) requires a relocatable (ZFTv7+) model.");
      return StatusCode::Model_NotSupported;
    }
    if (!doesZFTAndModelConfigMatch(mZFT, mBundleConfigs)) {
      SPDLOG_ERROR(
          "The ZFT file does not match the ModelConfig object. Please update the ModelConfig object if necessary.");
      return StatusCode::Model_ZFTAndModelConfigNotMatch;
    }
  }

  mZFT.setBundles(filterBundlesByCoreMode(mZFT.getBundles(), mBundleConfigs));
  if (!checkZFT(mZFT)) {
    SPDLOG_ERROR(
        "The ZFT file became invalid after filtering its bundles based on the core mode specified in ModelConfig. "
        "Please update the ModelConfig object if necessary.");
    return StatusCode::Model_ZFTAndModelConfigNotMatch;
  }
  mTargetCoreIds = collectTargetCoreIds(mZFT.getBundles(), mBundleConfigs, mRelocatable);
  return StatusCode::OK;
}

StatusCode ModelImpl::describeVariants() {
  const std::vector<zft::Metadatum>& metadata = mZFT.getMetadata();
  if (metadata.empty()) {
    // Without metadata there is one variant, built from the synthesised document, so no path,
    // offset or length applies.
    mModelDescs.resize(1);
    if (const StatusCode sc = mModelDescs.front().init(std::nullopt, mNPUOpDescs, 0, 0); sc != StatusCode::OK) {
      return sc;
    }
  } else {
    mModelDescs.resize(metadata.size());
    for (size_t i = 0; i < metadata.size(); ++i) {
      const StatusCode sc = mModelDescs[i].init(metadata[i].path, mNPUOpDescs, metadata[i].offset, metadata[i].size);
      if (sc != StatusCode::OK) return sc;
    }
  }
  // The model-wide flag is set when any variant supports batch LLM.
  mSupportBatchLLM = std::any_of(mModelDescs.begin(), mModelDescs.end(),
                                 [](const ModelDesc& desc) { return desc.mSupportBatchLLM; });

  const zft::Bundle& first = *mNPUOpDescs.front().mBundle;
  for (const ModelDesc& desc : mModelDescs) {
    // A variant's model inputs come from the input designations of its first NPU layer's bundle,
    // and its outputs from its last NPU layer's bundle.
    const NPUOpDesc& entry = mNPUOpDescs[static_cast<size_t>(desc.getFirstNPUOpDesc()->bundleIndex)];
    const NPUOpDesc& exit = mNPUOpDescs[static_cast<size_t>(desc.getLastNPUOpDesc()->bundleIndex)];
    std::vector<BufferInfo> inputs;
    for (const Designation& d : entry.mInputDesignations) inputs.push_back(d.bufferInfo);
    std::vector<BufferInfo> outputs;
    for (const Designation& d : exit.mOutputDesignations) outputs.push_back(d.bufferInfo);
    mInputBufferInfos.push_back(std::move(inputs));
    mOutputBufferInfos.push_back(std::move(outputs));
    // An NPU-only variant reports the types of the first bundle's first input and first output; a
    // variant with CPU layers reports Float32 for both.
    if (desc.mNPUOnly) {
      mInputDataTypes.push_back(reportedDataType(first.getInputs().front(), true));
      mOutputDataTypes.push_back(reportedDataType(first.getOutputs().front(), true));
    } else {
      mInputDataTypes.push_back(DataType::Float32);
      mOutputDataTypes.push_back(DataType::Float32);
    }
  }
  return StatusCode::OK;
}

std::vector<CoreMode> ModelImpl::getDistinctCoreModes() const {
  // The set removes duplicate modes and orders them by their underlying byte value, so bundles in
  // modes Multi, Single, Multi give two entries.
  std::set<uint8_t> modes;
  for (const BundleConfig& config : mBundleConfigs) modes.insert(static_cast<uint8_t>(config.coreMode));
  std::vector<CoreMode> result;
  for (const uint8_t mode : modes) result.push_back(static_cast<CoreMode>(mode));
  return result;
}

StatusCode ModelImpl::buildBundleTargetCoreIds() {
  // Each bundle's list is cleared before it is rebuilt, so repeated calls do not pile up entries.
  mBundleTargetCoreIds.assign(mBundleConfigs.size(), {});
  for (size_t j = 0; j < mBundleConfigs.size(); ++j) {
    const BundleConfig& config = mBundleConfigs[j];
    for (const CoreId& id : mTargetCoreIds) {
      bool serves = true;
      switch (config.coreMode) {
        // Single-core bundles may use any target core except the global core.
        case CoreMode::Single:
          serves = id.core != Core::GlobalCore;
          break;
        case CoreMode::Multi:
        case CoreMode::Global:
        case CoreMode::Global4:
          // These modes keep only the target cores whose cluster is listed in the bundle's
          // configuration.
          serves = std::find(config.clusters.begin(), config.clusters.end(), id.cluster) != config.clusters.end();
          break;
        // Any other mode keeps every target core.
        default:
          break;
      }
      if (serves) mBundleTargetCoreIds[j].push_back(id);
    }
    // Fails at the first bundle with no usable core; the lists of earlier bundles stay filled.
    if (mBundleTargetCoreIds[j].empty()) {
      SPDLOG_ERROR("No target core is available for bundle {} with core mode 0x{:x}.", j,
                   static_cast<uint32_t>(config.coreMode));
      return StatusCode::Model_NoTargetCores;
    }
  }
  return StatusCode::OK;
}

bool ModelImpl::setTargetCoreIds(const std::vector<CoreId>& coreIds) {
  // Only the first bundle's policy is consulted. Once accepted, the ids replace the whole list
  // unchecked and affect only later calls to buildBundleTargetCoreIds and isTarget.
  if (mBundleConfigs.empty() || mBundleConfigs.front().policy == CoreAllocationPolicy::Manual) {
    SPDLOG_ERROR("setTargetCoreIds only allows AutoMode");
    return false;
  }
  mTargetCoreIds = coreIds;
  return true;
}

bool ModelImpl::isTarget(CoreId coreId) const {
  // A linear search over the current target list.
  return std::find(mTargetCoreIds.begin(), mTargetCoreIds.end(), coreId) != mTargetCoreIds.end();
}

bool ModelImpl::expandModel() {
  std::vector<relocation::BundleTargets> configs;
  configs.reserve(mBundleConfigs.size());
  // Hands relocation each bundle's mode, core ids and clusters, in bundle order. Sharing is off
  // when the environment disables it.
  for (const BundleConfig& c : mBundleConfigs) configs.push_back({c.coreMode, c.coreIds, c.clusters});
  return relocation::expandModelBundles(mZFT, configs, mTargetCoreIds,
                                        relocation::activationLayoutOf(mActivationManager), *mHwDesc,
                                        relocation::sharingDisabledByEnvironment());
}

}  // namespace vantorel
