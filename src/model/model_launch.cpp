// Launch and dispose of a model, and the host images launch prepares for the
// task threads: NPU program images, section payloads and, for relocatable
// models, the preparations of runs on pinned memory. The model's constructor
// and destructor are here too: its host memory pool draws from the
// accelerator it is launched on.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "accelerator/acc_impl.h"
#include "accelerator/npu_data_impl.h"
#include "core/env_var.h"
#include "core/trace.h"
#include "device/device_kinds.h"
#include "inference/async/pipeline.h"
#include "inference/task/gc_run.h"
#include "inference/task/gc_scenario/abi.h"
#include "inference/task/npu_task.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "model/npu_instructions.h"
#include "model/relocation/relocation.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

constexpr uint32_t kImemInit = 4;
constexpr uint32_t kImemInitStart = 5;
constexpr uint32_t kSupplementary = 7;
constexpr uint32_t kProgram = 16;
constexpr uint8_t kKindPlain = 1;
constexpr uint8_t kKindInit = 2;
constexpr uint8_t kKindInitStart = 3;

// Bytes of `file` from `start` on; 0 when it ends before.
uint64_t bytesFrom(std::ifstream& file, uint64_t start) {
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.clear();
  const uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
  return size > start ? size - start : 0;
}

bool readInto(std::ifstream& file, uint64_t start, uint8_t* destination, uint64_t count) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(start));
  file.read(reinterpret_cast<char*>(destination), static_cast<std::streamsize>(count));
  return static_cast<uint64_t>(file.gcount()) == count;
}

// A payload of the model file into `destination`, sized only once the file
// is known to hold it: the size is the file's word.
StatusCode readZFTPayload(const std::string& path, uint64_t offset, bool inFile, uint64_t size,
                          std::vector<uint8_t>& destination, const char* label) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    SPDLOG_ERROR("Failed to open the {} file ({}).", label, path);
    return StatusCode::Model_BrokenZFT;
  }
  const uint64_t start = inFile ? offset : 0;
  if (bytesFrom(file, start) < size) {
    SPDLOG_ERROR("Failed to read the {} payload from the file ({}).", label, path);
    return StatusCode::Model_BrokenZFT;
  }
  destination.assign(size, 0);
  if (!readInto(file, start, destination.data(), size)) {
    SPDLOG_ERROR("Failed to read the {} payload from the file ({}).", label, path);
    return StatusCode::Model_BrokenZFT;
  }
  return StatusCode::OK;
}

uint64_t payloadStart(const zft::SectionBinary& section) { return section.in_place != 0 ? section.offset : 0; }

// Writes every relocation address of `table` (already moved by relocation at
// launch) into the words that encode it, as the task threads expect the images.
bool relocateImage(const RelocationTable& table, std::vector<uint8_t>& image) {
  std::map<uint64_t, uint64_t> selfMap;
  for (const auto& entry : table.addresses) selfMap.emplace_hint(selfMap.end(), entry.first, entry.first);
  std::vector<uint64_t> words(image.size() / sizeof(uint64_t));
  std::memcpy(words.data(), image.data(), words.size() * sizeof(uint64_t));
  if (!patchImemAddresses(table.addresses, std::span<uint64_t>(words), selfMap)) return false;
  std::memcpy(image.data(), words.data(), words.size() * sizeof(uint64_t));
  return true;
}

// The table of an image address in one bundle's list; null with an error line when absent.
const RelocationTable* findTable(const std::vector<BundleRelocationTables>& lists, size_t bundle, uint64_t address) {
  if (bundle < lists.size()) {
    const auto it = lists[bundle].find(address);
    if (it != lists[bundle].end()) return &it->second;
  }
  SPDLOG_ERROR("Broken model file: bundle {} has no relocation table for the image at 0x{:x}.", bundle, address);
  return nullptr;
}

// The table of a program image at a core's IMEM base: the shared-memory one,
// else the core-local one (an expanded model names an IMEM base only in
// core-local records); null with an error line when neither exists.
const RelocationTable* findProgramTable(const ModelImpl& model, size_t bundle, uint64_t address) {
  if (const RelocationTable* table = relocation::findImageTable(model, bundle, address)) return table;
  return findTable(model.mRelocAddressMaps, bundle, address);
}

bool isTargetOf(const std::vector<CoreId>& targets, CoreId core) {
  return std::find(targets.begin(), targets.end(), core) != targets.end();
}

bool placedOnAnyOf(const std::vector<CoreId>& targets, const zft::SectionBinary& section) {
  return std::any_of(section.placements.begin(), section.placements.end(),
                     [&](const zft::Placement& placement) { return isTargetOf(targets, effectiveCoreId(placement)); });
}

// Model numbers are never reused: a failed creation uses one up too.
std::atomic<uint32_t> gNextModelId{1};

}  // namespace

ModelImpl::ModelImpl(const std::string& path, const ModelConfig& config)
    : mModelId(gNextModelId.fetch_add(1)), mModelPath(path), mConfig(config) {
  mLink->model = this;
}

ModelImpl::~ModelImpl() {
  dispose();
  std::lock_guard lock(mLink->mutex);
  mLink->model = nullptr;
}

StatusCode ModelImpl::launch(AcceleratorImpl& accelerator) {
  // Memory that runs out anywhere fails the launch alone: by the time it is
  // caught here the roll-back has undone whatever was placed.
  try {
    TraceScope scope(traceEventRecorder(), TraceCategory(), "launch");
    std::lock_guard lifecycle(mLifecycleMutex);
    if (isLaunched()) {
      SPDLOG_ERROR(
          "Model has already been launched on the `Accelerator`. Please check the usage of your model object.");
      return StatusCode::Model_AlreadyLaunched;
    }
    if (!mZFT.isSupportedHardware(*accelerator.hwDesc)) {
      const uint32_t code = mZFT.getTargetDevice();
      const std::vector<std::string> devices = getCompatibleDeviceNames(code);
      // A device launches the files of its own description's code, so no device
      // launches a code whose description no device kind carries (5, 6) nor an
      // older code of a description (quendal-ra's 0): naming devices would mislead.
      if (devices.empty() || mHwDesc->getDeviceId() != code) {
        SPDLOG_ERROR("Model targets device code {}, which no device launches; the accelerator is \"{}\".", code,
                     accelerator.config.name);
      } else {
        SPDLOG_ERROR("Model targets device(s) \"{}\", but the accelerator is \"{}\".", fmt::join(devices, ", "),
                     accelerator.config.name);
      }
      return StatusCode::Model_IsNotSupportedHardware;
    }

    mAccelerator = &accelerator;
    mMemoryPool.reset(&accelerator);

    // Whatever way launch leaves before the end (a failed step or an
    // exception), the accelerator keeps nothing of the model and the model
    // nothing of the accelerator.
    bool succeeded = false;
    struct RollBack {
      ModelImpl& model;
      const bool& succeeded;
      ~RollBack() {
        if (succeeded) return;
        model.mAccelerator->withdraw(&model);
        model.releaseLaunchState();
        model.mAccelerator = nullptr;
      }
    } rollBack{*this, succeeded};

    StatusCode status = StatusCode::OK;
    mTaskQueue = accelerator.setModel(this, status);
    if (mTaskQueue == nullptr) return status;

    if ((status = buildBundleTargetCoreIds()) != StatusCode::OK) return status;
    // Relocation may have moved the cache designations.
    mCacheInfos.clear();
    for (const NPUOpDesc& desc : mNPUOpDescs) {
      for (const zft::CacheDesignation& designation : desc.mCacheDesignations) {
        mCacheInfos.push_back(makeCacheRecord(designation));
      }
    }
    if ((status = initializeNPUBinBuffers()) != StatusCode::OK) return status;
    if ((status = initPinnedInferBundlePrepManager()) != StatusCode::OK) return status;
    if ((status = loadSectionBinaries()) != StatusCode::OK) return status;
    if ((status = initializeGCExecutorManager()) != StatusCode::OK) return status;
    if (mConfig.getAsyncPipelineEnabled()) {
      // Models with offset groups give back a request's share of an activation
      // slot once its task has ended.
      std::function<void(uint64_t)> endRequest;
      if (!mActivationManager.getOffsetGroups().empty()) {
        AcceleratorImpl* const placedOn = mAccelerator;
        endRequest = [this, placedOn](uint64_t requestId) { placedOn->endRequest(this, requestId); };
      }
      mAsyncPipeline.reset();
      mAsyncPipeline = AsyncPipeline::create(&mNPUOpDescs, mTaskQueue, &mMemoryPool, mBundleConfigs.front().coreMode,
                                             mTargetCoreIds, std::move(endRequest), status);
      if (mAsyncPipeline == nullptr) return status;
      mAsyncPipeline->setQueueCapacity(mTargetCoreIds.size());
    }

    succeeded = true;
    mLaunched.store(true, std::memory_order_release);
    SPDLOG_INFO("Model launched.");
    return StatusCode::OK;

  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("ModelImpl::launch ran out of memory.");
    return StatusCode::BadAlloc;
  }
}

StatusCode ModelImpl::dispose() {
  std::lock_guard lifecycle(mLifecycleMutex);
  // The data forget this model; data whose last handle is going leave it
  // themselves. The handles taken here go after the lock: the last one may
  // release its data, which leaves this model's registry.
  std::vector<std::shared_ptr<NPUDataImpl>> held;
  {
    std::lock_guard lock(mNPUDataMutex);
    for (const auto& [raw, reference] : mNPUDataRegistry) {
      if (std::shared_ptr<NPUDataImpl> data = reference.lock()) {
        data->unregisterUser(this);
        held.push_back(std::move(data));
      }
    }
    mNPUDataRegistry.clear();
  }
  held.clear();
  // Only one caller gets past here for one launch. New calls are refused from
  // here on; those already in run to their end (closing the queue makes their
  // later submissions fail at once) before anything they use goes.
  if (!mLaunched.exchange(false)) return StatusCode::OK;
  if (mTaskQueue != nullptr) mTaskQueue->close();
  // Settles every pending job and wakes a caller blocked on a full queue (it
  // holds a pass); the tasks queued for the jobs end without a run (a run on
  // a core finishes), and the pipeline's threads have ended before the
  // scheduler stops.
  if (mAsyncPipeline != nullptr) mAsyncPipeline->close();
  mRequestGate.waitIdle();

  const StatusCode status = mAccelerator->dispose(this);
  if (status != StatusCode::OK) {
    SPDLOG_WARN("Model disposed. (status code: {})", static_cast<int>(status));
  } else {
    SPDLOG_INFO("Model disposed.");
  }
  releaseLaunchState();
  return status;
}

void ModelImpl::registerNPUData(const std::shared_ptr<NPUDataImpl>& data) {
  std::lock_guard lock(mNPUDataMutex);
  mNPUDataRegistry.emplace(data.get(), data);
}

void ModelImpl::unregisterNPUData(NPUDataImpl* data) {
  std::lock_guard lock(mNPUDataMutex);
  mNPUDataRegistry.erase(data);
}

void ModelImpl::releaseLaunchState() {
  if (!mBundleConfigs.empty() && mBundleConfigs.front().policy == CoreAllocationPolicy::Auto && !mRelocatable) {
    mTargetCoreIds = collectTargetCoreIds(mZFT.getBundles(), mBundleConfigs, false);
  }
  mTaskQueue = nullptr;
  mBundleTargetCoreIds.clear();
  if (mGCExecutor.has_value()) {
    mAccelerator->freeModelMemory(mGCExecutor->deviceAddress);
    if (mGCExecutor->hostBuffer.data != nullptr) mMemoryPool.freeHostMemory(mGCExecutor->hostBuffer.data);
    mGCExecutor.reset();
  }
  releaseSectionBuffers();
  releaseNPUBinBuffers();
  releaseRelocationSets();
  {
    std::lock_guard lock(mMutex);
    mPinnedPrepMaps.clear();
  }
  mMemoryPool.reset(nullptr);
}

StatusCode ModelImpl::initializeNPUBinBuffers() {
  releaseNPUBinBuffers();
  const std::string chipName(mAccelerator->config.chipName);
  const std::vector<zft::Bundle>& bundles = mZFT.getBundles();
  // Every buffer goes into the list as soon as it is drawn, so that any way
  // out, an exception included, finds it there.
  const auto fail = [this](StatusCode status) {
    releaseNPUBinBuffers();
    return status;
  };
  for (size_t b = 0; b < bundles.size(); ++b) {
    const zft::Bundle& bundle = bundles[b];
    const std::vector<zft::SectionBinary>& sections = bundle.getSectionBinaryList();
    const auto hasType = [&](uint32_t type) {
      return std::any_of(sections.begin(), sections.end(), [type](const auto& s) { return s.type == type; });
    };
    NPUBinBufferSet& set = mNPUBinBuffers.emplace_back();
    if (hasType(kImemInitStart)) {
      if (hasType(kImemInit)) {
        SPDLOG_WARN("Either imem init or imem init start should exist; not both. Will prefer initstart.");
      }
      set.kind = kKindInitStart;
    } else if (hasType(kImemInit)) {
      set.kind = kKindInit;
    }
    std::map<uint32_t, uint32_t> commands;
    for (const zft::RmemId& rmem : bundle.getRmemIds()) commands.emplace(rmem.id, 0);

    bool appended = false;
    bool refused = false;
    for (const zft::SectionBinary& section : sections) {
      const bool selected = set.kind == kKindPlain ? section.type <= 3
                            : set.kind == kKindInit ? section.type == kImemInit
                                                     : section.type == kImemInitStart;
      if (!selected || !placedOnAnyOf(mTargetCoreIds, section)) continue;
      std::ifstream file(section.path, std::ios::binary);
      if (!file) return fail(StatusCode::Model_BrokenZFT);
      // The payload is read once. Placements whose image stays as read share
      // it; a relocated image differs per address and gets a buffer of its own.
      const bool relocated =
          mRelocatable && (set.kind == kKindInitStart || (set.kind == kKindPlain && section.type == 0));
      void* memory = nullptr;
      // Room in the list first: the push after the draw cannot fail then.
      set.buffers.reserve(set.buffers.size() + 1);
      if (const StatusCode drawn = mMemoryPool.allocateHostMemory(&memory, section.size); drawn != StatusCode::OK) {
        return fail(drawn);
      }
      const Buffer read{static_cast<uint8_t*>(memory), section.size};
      set.buffers.push_back(read);
      if (!readInto(file, payloadStart(section), read.data, section.size)) return fail(StatusCode::Model_BrokenZFT);
      for (const zft::Placement& placement : section.placements) {
        const CoreId core = effectiveCoreId(placement);
        if (!isTargetOf(mTargetCoreIds, core)) continue;
        if (!relocated) {
          set.coreImages.push_back({read, core, placement.address});
          continue;
        }
        const bool initStart = set.kind == kKindInitStart;
        // An expanded model names a core's IMEM base only in core-local records.
        const RelocationTable* table = initStart ? findTable(mRelocBlockMaps, b, placement.address)
                                                 : findProgramTable(*this, b, placement.address);
        std::vector<uint8_t> image(read.data, read.data + read.size);
        if (table == nullptr || !relocateImage(*table, image)) return fail(StatusCode::Model_BrokenZFT);
        std::vector<uint8_t> extended;
        if (initStart && !commands.empty() &&
            appendNPUCommands(image, commands, chipName, extended) == npu_stream::kDone) {
          image = std::move(extended);
          appended = true;
        } else {
          refused = refused || (initStart && !commands.empty());
        }
        void* own = nullptr;
        set.buffers.reserve(set.buffers.size() + 1);
        if (const StatusCode drawn = mMemoryPool.allocateHostMemory(&own, image.size()); drawn != StatusCode::OK) {
          return fail(drawn);
        }
        const Buffer copy{static_cast<uint8_t*>(own), image.size()};
        set.buffers.push_back(copy);
        std::memcpy(copy.data, image.data(), image.size());
        set.coreImages.push_back({copy, core, placement.address});
      }
      if (relocated) {
        // Every image of this payload was relocated into a buffer of its own.
        mMemoryPool.freeHostMemory(read.data);
        std::erase_if(set.buffers, [&](const Buffer& buffer) { return buffer.data == read.data; });
      }
    }
    if (appended && refused) {
      SPDLOG_ERROR("Unsupported instruction configuration. Please regenerate the ZFT file.");
      return fail(StatusCode::Model_BrokenZFT);
    }
    set.commandsAppended = appended && !refused;
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::loadSectionBinaries() {
  releaseSectionBuffers();
  const auto fail = [this](StatusCode status) {
    releaseSectionBuffers();
    return status;
  };
  for (const zft::Bundle& bundle : mZFT.getBundles()) {
    SectionBufferSet& set = mSectionBuffers.emplace_back();
    for (const zft::SectionBinary& section : bundle.getSectionBinaryList()) {
      const bool own = section.type == 0 || section.type == kImemInit || section.type == kImemInitStart;
      if (!own && section.type != kSupplementary) continue;
      std::vector<Buffer>* buffers = &set.buffers;
      std::vector<CoreImage>* images = &set.coreImages;
      if (!own) {
        auto program = std::find_if(set.supplementaryPrograms.begin(), set.supplementaryPrograms.end(),
                                    [](const SupplementaryProgram& p) { return p.kind == 0; });
        if (program == set.supplementaryPrograms.end()) {
          set.supplementaryPrograms.push_back({0, {}, {}, {3, 4, 5, 6, 7, 8, 9, 10}});
          program = std::prev(set.supplementaryPrograms.end());
        }
        buffers = &program->buffers;
        images = &program->coreImages;
      }
      if (!placedOnAnyOf(mTargetCoreIds, section)) continue;
      std::ifstream file(section.path, std::ios::binary);
      if (!file) return fail(StatusCode::Model_BrokenZFT);
      const uint64_t size = section.in_place != 0 ? section.size : bytesFrom(file, 0);
      void* memory = nullptr;
      // Room in the list first: the push after the draw cannot fail then.
      buffers->reserve(buffers->size() + 1);
      if (const StatusCode drawn = mMemoryPool.allocateHostMemory(&memory, size); drawn != StatusCode::OK) {
        return fail(drawn);
      }
      const Buffer buffer{static_cast<uint8_t*>(memory), size};
      buffers->push_back(buffer);
      if (!readInto(file, payloadStart(section), buffer.data, size)) return fail(StatusCode::Model_BrokenZFT);
      for (const zft::Placement& placement : section.placements) {
        const CoreId core = effectiveCoreId(placement);
        if (isTargetOf(mTargetCoreIds, core)) images->push_back({buffer, core, placement.address});
      }
    }
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::initPinnedInferBundlePrepManager() {
  if (!mRelocatable) return StatusCode::OK;
  std::lock_guard lock(mMutex);
  const std::vector<zft::Bundle>& bundles = mZFT.getBundles();
  mPinnedPrepMaps.assign(bundles.size(), {});
  for (size_t b = 0; b < bundles.size(); ++b) {
    const zft::Bundle& bundle = bundles[b];
    std::map<CoreId, PinnedInferencePrep>& preps = mPinnedPrepMaps[b];
    for (const zft::SectionBinary& section : bundle.getSectionBinaryList()) {
      if (section.type != kImemInitStart && section.type != kProgram) continue;
      std::ifstream file(section.path, std::ios::binary);
      if (!file) return StatusCode::Model_FailedToOpenSectionBinary;
      const uint64_t available = bytesFrom(file, payloadStart(section));
      std::vector<uint8_t> image;
      if (available >= section.size) {
        image.resize(section.size);
        if (!readInto(file, payloadStart(section), image.data(), section.size)) image.clear();
      }
      if (image.size() != section.size) {
        SPDLOG_ERROR("Failed to read IMEM/INIT_START - {} vs {}", std::min(available, section.size), section.size);
        return StatusCode::Model_BrokenZFT;
      }
      for (const zft::Placement& placement : section.placements) {
        const CoreId core = effectiveCoreId(placement);
        if (!isTargetOf(mTargetCoreIds, core)) continue;
        PinnedInferencePrep& prep = preps[core];
        std::vector<uint8_t> copy = image;
        if (section.type == kImemInitStart) {
          const RelocationTable* table = findTable(mRelocBlockMaps, b, placement.address);
          if (table == nullptr || !relocateImage(*table, copy)) return StatusCode::Model_BrokenZFT;
          prep.initStartImages[placement.address] = std::move(copy);
          continue;
        }
        // A program without a table has nothing relocated.
        static const auto& kNoTable = *new RelocationTable;
        const RelocationTable* table = &kNoTable;
        if (b < mRelocAddressMaps.size()) {
          const auto it = mRelocAddressMaps[b].find(placement.address);
          if (it != mRelocAddressMaps[b].end()) table = &it->second;
        }
        if (!relocateImage(*table, copy)) return StatusCode::Model_BrokenZFT;
        prep.sectionImages[placement.address] = std::move(copy);
        // The blocks that lie inside the section's own range.
        const uint64_t begin = placement.address;
        const uint64_t end = begin + std::min(section.size, ~uint64_t{0} - begin);
        std::vector<uint64_t>& inside = prep.sectionBlocks[placement.address];
        const auto note = [&](uint64_t block) {
          if (block >= begin && block < end && std::find(inside.begin(), inside.end(), block) == inside.end()) {
            inside.push_back(block);
          }
        };
        for (const auto& entry : table->blocks) note(entry.first);
        if (b < mRelocBlockMaps.size()) {
          for (const auto& [image, blockTable] : mRelocBlockMaps[b]) {
            for (const auto& entry : blockTable.blocks) note(entry.first);
          }
        }
        std::sort(inside.begin(), inside.end());
      }
    }

    // Each input, then each output, by the address of its first placement.
    std::map<uint64_t, std::vector<size_t>> ioByAddress;
    size_t index = 0;
    for (const zft::Input& input : bundle.getInputs()) {
      if (!input.placements.empty()) ioByAddress[input.placements.front().address].push_back(index);
      ++index;
    }
    for (const zft::Output& output : bundle.getOutputs()) {
      if (!output.placements.empty()) ioByAddress[output.placements.front().address].push_back(index);
      ++index;
    }
    for (auto& [core, prep] : preps) prep.ioBlocks.assign(index, {});
    if (b < mRelocDerivedMaps.size()) {
      for (const auto& [image, table] : mRelocDerivedMaps[b]) {
        for (const auto& entry : table.blocks) {
          const auto io = ioByAddress.find(entry.first);
          if (io == ioByAddress.end()) continue;
          for (auto& [core, prep] : preps) {
            for (const size_t i : io->second) {
              std::vector<uint64_t>& blocks = prep.ioBlocks[i];
              if (std::find(blocks.begin(), blocks.end(), entry.first) == blocks.end()) blocks.push_back(entry.first);
            }
          }
        }
      }
    }
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::initializeGCExecutorManager() {
  if (!isEnvFlagSet("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING")) return StatusCode::OK;
  const zft::GcExecutor& record = mZFT.getGcExecutor();
  if (record.is_present == 0) {
    SPDLOG_WARN("GlobalCore scheduling is enabled, but this ZFT does not support it. Falling back to host scheduling.");
    return StatusCode::OK;
  }
  std::vector<uint8_t> abiBytes;
  StatusCode status = readZFTPayload(record.abi_path, record.abi_offset, record.in_place != 0, record.abi_size,
                                     abiBytes, "GC executor ABI");
  if (status != StatusCode::OK) return status;
  // The decoder recurses once per level of nesting.
  const nlohmann::json document = nestingWithin(abiBytes, kMaxMetadataNesting)
                                      ? nlohmann::json::from_msgpack(abiBytes, true, false)
                                      : nlohmann::json(nlohmann::json::value_t::discarded);
  if (document.is_discarded()) {
    SPDLOG_ERROR("Failed to parse the GC executor ABI as msgpack.");
    return StatusCode::Model_BrokenZFT;
  }
  // The text and the reader throw on a malformed ABI; the launch rolls back instead.
  std::shared_ptr<const gc_scenario::Abi> abi;
  try {
    const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    abi = std::make_shared<const gc_scenario::Abi>(gc_scenario::ParseAbiJson(text));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    SPDLOG_ERROR("The GC executor ABI is not valid: {}", error.what());
    return StatusCode::Model_BrokenZFT;
  }
  GcRmemLayout layout;
  if (!parseGCExecutorRmemLayout(document, layout)) return StatusCode::Model_BrokenZFT;
  if (record.executor_size == 0) {
    SPDLOG_ERROR("The GC executor program is empty.");
    return StatusCode::Model_BrokenZFT;
  }

  std::vector<uint8_t> program;
  status = readZFTPayload(record.executor_path, record.executor_offset, record.in_place != 0, record.executor_size,
                          program, "GC executor");
  if (status != StatusCode::OK) return status;
  // What the executor takes goes back on every way out but the last,
  // an exception included.
  struct Taken {
    ModelImpl& model;
    Buffer host{};
    std::optional<uint64_t> address{};
    ~Taken() {
      if (address.has_value()) model.mAccelerator->freeModelMemory(*address);
      if (host.data != nullptr) model.mMemoryPool.freeHostMemory(host.data);
    }
  } taken{*this};
  void* memory = nullptr;
  if ((status = mMemoryPool.allocateHostMemory(&memory, program.size())) != StatusCode::OK) return status;
  taken.host = Buffer{static_cast<uint8_t*>(memory), program.size()};
  const Buffer host = taken.host;
  std::memcpy(host.data, program.data(), program.size());
  uint64_t address = 0;
  if ((status = mAccelerator->allocateModelMemory(host.size, &address, 0)) != StatusCode::OK) return status;
  taken.address = address;
  // The start record holds the address shifted into 32 bits: refused here
  // rather than sending the executor elsewhere.
  const std::vector<CoreId> gcCores = getGlobalCoreTargets();
  if (!startRecordHolds(address, abi->addr_shift, gcCores.empty() ? CoreId{} : gcCores.front())) {
    return StatusCode::InternalError;
  }
  if (mAccelerator->driver->writeMemoryBuffer(address, 0, host.size, host.data) < host.size) {
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  mGCExecutor = GCExecutorState{address, host, host.size, std::move(abi), std::move(layout)};
  taken.host = Buffer{};
  taken.address.reset();
  return StatusCode::OK;
}

void ModelImpl::releaseNPUBinBuffers() {
  for (NPUBinBufferSet& set : mNPUBinBuffers) {
    for (const Buffer& buffer : set.buffers) mMemoryPool.freeHostMemory(buffer.data);
    set.buffers.clear();
    set.coreImages.clear();
  }
  mNPUBinBuffers.clear();
}

void ModelImpl::releaseSectionBuffers() {
  for (SectionBufferSet& set : mSectionBuffers) {
    for (SupplementaryProgram& program : set.supplementaryPrograms) {
      for (const Buffer& buffer : program.buffers) mMemoryPool.freeHostMemory(buffer.data);
    }
    set.supplementaryPrograms.clear();
    for (const Buffer& buffer : set.buffers) mMemoryPool.freeHostMemory(buffer.data);
    set.buffers.clear();
    set.coreImages.clear();
  }
  mSectionBuffers.clear();
}

void ModelImpl::releaseRelocationSet(RelocationSet& set) {
  for (const uint64_t address : set.modelMemory) mAccelerator->freeModelMemory(address);
  for (const auto& entry : set.hostBuffers) mMemoryPool.freeHostMemory(entry.second.data);
  set.modelMemory.clear();
  set.hostBuffers.clear();
}

void ModelImpl::releaseRelocationSets() {
  std::lock_guard lock(mMutex);
  for (auto& preps : mPinnedPrepMaps) {
    for (auto& [core, prep] : preps) {
      for (RelocationSet& set : prep.relocationSets) releaseRelocationSet(set);
      prep.relocationSets.clear();
    }
  }
}

void ModelImpl::releaseRelocationSetsFor(uint64_t deviceAddress) {
  std::lock_guard lock(mMutex);
  for (auto& preps : mPinnedPrepMaps) {
    for (auto& [core, prep] : preps) {
      std::vector<RelocationSet>& sets = prep.relocationSets;
      for (auto it = sets.begin(); it != sets.end();) {
        const bool uses = std::find(it->dataAddresses.begin(), it->dataAddresses.end(), deviceAddress) !=
                          it->dataAddresses.end();
        if (!uses) {
          ++it;
          continue;
        }
        releaseRelocationSet(*it);
        it = sets.erase(it);
      }
    }
  }
}

}  // namespace vantorel
