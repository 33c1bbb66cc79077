// Placement of a launched model on an accelerator: NPU memory and cores,
// relocation to the memory granted, payload upload, task queue and scheduler.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "accelerator/acc_impl.h"
#include "device/bounce_buffer.h"
#include "inference/task/npu_task.h"
#include "inference/task/npu_task_scheduler.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "model/npu_instructions.h"
#include "model/relocation/relocation.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Whether host memory has run out. A driver refuses a block it finds no
// host memory to record as it refuses one the device does not have, and a
// relocation fails without its cause: a refusal or failure while host memory
// is out is no area held by anyone and no broken file.
bool hostMemoryOut() {
  void* probe = ::operator new(256, std::nothrow);
  ::operator delete(probe);
  return probe == nullptr;
}

// The largest single allocation asked for within a fixed-address area.
constexpr uint64_t kWindow = 0x100000000;
// A core with no input placed on it.
constexpr uint64_t kNoBase = std::numeric_limits<uint64_t>::max();
constexpr uint8_t kInputBlock = 1;
constexpr uint8_t kOutputBlock = 2;

bool roundUp4K(uint64_t value, uint64_t& rounded) {
  if (value > std::numeric_limits<uint64_t>::max() - 0xFFF) return false;
  rounded = (value + 0xFFF) & ~uint64_t{0xFFF};
  return true;
}

bool addChecked(uint64_t a, uint64_t b, uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// The blocks relocation moves, by start: overlapping private blocks merged
// into one, the first block met of every other start. Every key of the
// relocation map must be one of them.
std::map<uint64_t, zft::RelocationBlock> collectBlocks(const ModelImpl& model) {
  std::map<uint64_t, zft::RelocationBlock> blocks;
  for (const auto& [start, block] : relocation::analyzeBlocks(model.mZFT)) {
    blocks.emplace_hint(blocks.end(), start, zft::RelocationBlock{start, block.size, block.type});
  }
  return blocks;
}

CoreId firstTargetCore(const ModelImpl& model) {
  return model.mTargetCoreIds.empty() ? CoreId{} : model.mTargetCoreIds.front();
}

// The per-core start of each fixed-address area: the lowest effective input
// address placed on the core (kNoBase without one). In Multi mode inputs
// count for their cluster's global core. An input in on-chip memory counts
// for none: an area is allocated in DDR, and one based below it would run
// from the chip's memory over everything up to the DDR.
bool collectCoreBaseAddresses(const ModelImpl& model, std::map<CoreId, uint64_t>& bases) {
  for (const CoreId& core : model.mTargetCoreIds) bases[core] = kNoBase;
  const bool multi = model.mBundleConfigs.front().coreMode == CoreMode::Multi;
  const OnChipMemory onChip = onChipMemory(*model.mHwDesc);
  std::map<CoreId, CoreRegisters> registers;
  for (const zft::Bundle& bundle : model.mZFT.getBundles()) {
    for (const zft::Input& input : bundle.getInputs()) {
      for (const zft::Placement& placement : input.placements) {
        const CoreId core = effectiveCoreId(placement);
        if (!model.isTarget(core)) continue;
        if (placement.flag == 0 && registers.count(core) == 0) {
          CoreRegisters read;
          if (readCoreRegisters(core, *model.mHwDesc, read) != StatusCode::OK) return false;
          registers[core] = read;
        }
        uint64_t address = 0;
        if (!effectiveAddress(placement, registers, address)) {
          SPDLOG_ERROR("Broken model file: the address 0x{:x} of an input on core [{:x}] passes the address space.",
                       placement.address, coreWord(core));
          return false;
        }
        if (onChip.contains(address)) continue;
        const CoreId key = multi ? CoreId{core.cluster, Core::GlobalCore} : core;
        const auto entry = bases.emplace(key, 0).first;
        entry->second = std::min(entry->second, address);
      }
    }
  }
  return true;
}

// The size of each core's area: from its base to the furthest end of a
// section payload placed on the core at or above the base.
bool collectCoreAreaSizes(const ModelImpl& model, const std::map<CoreId, uint64_t>& bases,
                          std::map<CoreId, uint64_t>& sizes) {
  for (const CoreId& core : model.mTargetCoreIds) sizes[core] = 0;
  for (const zft::Bundle& bundle : model.mZFT.getBundles()) {
    for (const zft::SectionBinary& section : bundle.getSectionBinaryList()) {
      for (const zft::Placement& placement : section.placements) {
        const CoreId core = effectiveCoreId(placement);
        if (!model.isTarget(core)) continue;
        const auto base = bases.find(core);
        if (base == bases.end() || base->second == kNoBase || placement.address < base->second) continue;
        uint64_t end = 0;
        if (!addChecked(placement.address, section.size, end)) {
          SPDLOG_ERROR(
              "Broken model file: a section of 0x{:x} bytes at 0x{:x} on core [{:x}] passes the address space.",
              section.size, placement.address, coreWord(core));
          return false;
        }
        sizes[core] = std::max(sizes[core], end - base->second);
      }
    }
  }
  return true;
}

// The most bytes a request moves for one input or output at one placement:
// its area as the activation layout counts it or its largest NPU buffer,
// whichever is larger.
template <typename Record>
bool requestExtent(const Record& record, size_t position, const zft::Bundle& bundle, const Designation* designation,
                   uint32_t channelBlock, bool isInput, uint64_t& extent) {
  if (tensorAreaSize(record, static_cast<int>(position), bundle.getSequenceLengths(), channelBlock, extent) !=
      StatusCode::OK) {
    return false;
  }
  if (designation == nullptr) return true;
  const BufferInfo& info = designation->bufferInfo;
  const auto largestFactor = [](uint32_t maximum, uint32_t original) -> int64_t {
    return maximum != 0 && original != 0 ? maximum / original : 1;
  };
  uint64_t largest = 0;
  if (computeNpuBufferSize(*designation, designation->dataType, largestFactor(info.max_height, info.original_height),
                           largestFactor(info.max_width, info.original_width),
                           largestFactor(info.max_channel, info.original_channel), largest) != StatusCode::OK) {
    SPDLOG_ERROR("Broken model file: {}[{}] has no NPU buffer size.", tensorListName(isInput), position);
    return false;
  }
  extent = std::max(extent, largest);
  return true;
}

// The device addresses that placements name, each core's registers read once.
class PlacementAddresses {
 public:
  explicit PlacementAddresses(const ModelImpl& model) : model_(model) {}

  // False, with the line, when the core is not on the device or the address
  // passes the address space.
  bool resolve(const zft::Placement& placement, uint64_t& address) {
    const CoreId core = effectiveCoreId(placement);
    if (placement.flag == 0 && registers_.count(core) == 0) {
      CoreRegisters read;
      if (readCoreRegisters(core, *model_.mHwDesc, read) != StatusCode::OK) return false;
      registers_[core] = read;
    }
    if (effectiveAddress(placement, registers_, address)) return true;
    SPDLOG_ERROR("Broken model file: the address 0x{:x} on core [{:x}] passes the address space.", placement.address,
                 coreWord(core));
    return false;
  }

 private:
  const ModelImpl& model_;
  std::map<CoreId, CoreRegisters> registers_;
};

// Grows each core's area over every device address that the model's requests
// write or read there beside its sections: its bundles' inputs and outputs in
// every activation slot. Left out, an area whose sections lie elsewhere is
// empty, nothing is reserved, and a second model of the file on the core
// overwrites the first one's inputs and outputs. An area that some of them lie
// below (an output under the lowest input, a slot that moves the activations
// down) starts at the lowest of them, with the sections from there. In Multi
// mode a cluster's area takes those of the core that holds its base and those
// within its sections: the other cores' windows are not its to hold. What lies
// in on-chip memory is not the area's: no device memory is allocated there,
// and the core that runs a request keeps it apart.
bool coverRequestAddresses(const ModelImpl& model, std::map<CoreId, uint64_t>& bases,
                           std::map<CoreId, uint64_t>& sizes) {
  const bool multi = model.mBundleConfigs.front().coreMode == CoreMode::Multi;
  const OnChipMemory onChip = onChipMemory(*model.mHwDesc);
  const auto keyOf = [multi](CoreId core) { return multi ? CoreId{core.cluster, Core::GlobalCore} : core; };
  PlacementAddresses addresses(model);
  const std::vector<zft::Bundle>& bundles = model.mZFT.getBundles();
  std::set<CoreId> holders;  // in Multi mode: the cores of each cluster's lowest input
  if (multi) {
    for (const zft::Bundle& bundle : bundles) {
      for (const zft::Input& input : bundle.getInputs()) {
        for (const zft::Placement& placement : input.placements) {
          const CoreId core = effectiveCoreId(placement);
          uint64_t address = 0;
          if (!model.isTarget(core) || !addresses.resolve(placement, address)) continue;
          if (const auto base = bases.find(keyOf(core)); base != bases.end() && base->second == address) {
            holders.insert(core);
          }
        }
      }
    }
  }

  const ActivationManager& activations = model.mActivationManager;
  std::map<CoreId, std::pair<uint64_t, uint64_t>> spans;  // key -> lowest start, furthest end
  for (size_t b = 0; b < bundles.size(); ++b) {
    const zft::Bundle& bundle = bundles[b];
    const NPUOpDesc* desc = b < model.mNPUOpDescs.size() ? &model.mNPUOpDescs[b] : nullptr;
    uint32_t inputBlock = 0, outputBlock = 0;
    if (readChannelBlocks(bundle, *model.mHwDesc, inputBlock, outputBlock) != StatusCode::OK) return false;
    const auto cover = [&](const auto& records, bool isInput) {
      const std::vector<Designation>* designations =
          desc == nullptr ? nullptr : isInput ? &desc->mInputDesignations : &desc->mOutputDesignations;
      for (size_t i = 0; i < records.size(); ++i) {
        const Designation* designation =
            designations != nullptr && i < designations->size() ? &(*designations)[i] : nullptr;
        uint64_t extent = 0;
        if (!requestExtent(records[i], i, bundle, designation, isInput ? inputBlock : outputBlock, isInput, extent)) {
          return false;
        }
        for (const zft::Placement& placement : records[i].placements) {
          const CoreId core = effectiveCoreId(placement);
          const CoreId key = keyOf(core);
          const auto base = bases.find(key);
          const auto size = sizes.find(key);
          if (!model.isTarget(core) || base == bases.end() || size == sizes.end()) continue;
          uint64_t address = 0;
          if (!addresses.resolve(placement, address)) return false;
          const bool inSections =
              base->second != kNoBase && address >= base->second && address - base->second < size->second;
          if (multi && holders.count(core) == 0 && !inSections) continue;
          for (int32_t slot = 0; slot < activations.getNumSlots(); ++slot) {
            // Slot offsets wrap on purpose: a slot may move the activations down.
            uint64_t start = address + activations.getActivationOffset(static_cast<int32_t>(b), slot, isInput);
            uint64_t end = 0;
            if (!addChecked(start, extent, end)) {
              SPDLOG_ERROR("Broken model file: bundle {}'s {}[{}] in activation slot {} on core [{:x}] passes the "
                           "address space.",
                           b, tensorListName(isInput), i, slot, coreWord(core));
              return false;
            }
            // Of a piece that begins on the chip, only what runs on into DDR.
            if (onChip.contains(start)) {
              if (end <= onChip.end) continue;
              start = onChip.end;
            }
            auto& [low, high] = spans.try_emplace(key, kNoBase, 0).first->second;
            low = std::min(low, start);
            high = std::max(high, end);
          }
        }
      }
      return true;
    };
    if (!cover(bundle.getInputs(), true) || !cover(bundle.getOutputs(), false)) return false;
  }

  // An area that starts lower takes in the sections from its new start.
  std::map<CoreId, uint64_t> starts = bases;
  for (const auto& [key, span] : spans) starts[key] = std::min(starts[key], span.first);
  std::map<CoreId, uint64_t> sectionSizes = sizes;
  if (starts != bases && !collectCoreAreaSizes(model, starts, sectionSizes)) return false;
  for (const auto& [key, span] : spans) {
    bases[key] = starts[key];
    sizes[key] = std::max(sectionSizes[key], span.second - starts[key]);
  }
  return true;
}

// For a device that moves a model's memory, a model whose requests use no
// DDR at all (its inputs and outputs lie in on-chip memory) that has sections
// in DDR: each target core's area runs over its sections there, from the
// lowest, so that they move into memory the device gave. A model without
// anything in DDR keeps no area.
bool coverSectionsAlone(const ModelImpl& model, std::map<CoreId, uint64_t>& bases, std::map<CoreId, uint64_t>& sizes) {
  for (const auto& [core, size] : sizes) {
    if (size != 0) return true;
  }
  const OnChipMemory onChip = onChipMemory(*model.mHwDesc);
  std::map<CoreId, uint64_t> starts = bases;
  for (const zft::Bundle& bundle : model.mZFT.getBundles()) {
    for (const zft::SectionBinary& section : bundle.getSectionBinaryList()) {
      for (const zft::Placement& placement : section.placements) {
        const CoreId core = effectiveCoreId(placement);
        const auto start = starts.find(core);
        if (!model.isTarget(core) || start == starts.end() || placement.address < onChip.end) continue;
        start->second = std::min(start->second, placement.address);
      }
    }
  }
  if (starts == bases) return true;
  if (!collectCoreAreaSizes(model, starts, sizes)) return false;
  bases = std::move(starts);
  return true;
}

// Whether a device that moves fixed-address models has an area to move: one
// that runs from a target core's input base over the sections placed at or
// above it. A model whose sections all lie below its input base has none (it
// was not laid out for such a device): false, with the line that says so. A
// model with no input in DDR on its cores is left to coverRequestAddresses,
// which bases its area on what else it has there.
bool hasMemoryArea(const ModelImpl& model, const std::map<CoreId, uint64_t>& bases,
                   const std::map<CoreId, uint64_t>& sizes, std::string_view device) {
  std::optional<CoreId> based;
  for (const CoreId& core : model.mTargetCoreIds) {
    const auto size = sizes.find(core);
    if (size != sizes.end() && size->second > 0) return true;
    const auto base = bases.find(core);
    if (!based && base != bases.end() && base->second != kNoBase) based = core;
  }
  if (!based) return true;
  SPDLOG_ERROR(
      "setFixedAddressModel: the model's sections all lie below its input base 0x{:x} on core [{:x}], so it has no "
      "memory area that {} can place.",
      bases.at(*based), coreWord(*based), device);
  return false;
}

// On a device that reads back DDR only: OK when every output that a request
// reads back (all but those of I/O type 5, which stay in NPU memory) lies
// outside the cores' on-chip memory in every activation slot. One that lies
// there the program could write but nothing could read: the line names it,
// its address and its core, and the model is not for the device.
StatusCode checkOutputsReadBack(const ModelImpl& model, std::string_view device) {
  constexpr uint8_t kKeptInNpuMemory = 5;
  const OnChipMemory onChip = onChipMemory(*model.mHwDesc);
  const ActivationManager& activations = model.mActivationManager;
  PlacementAddresses addresses(model);
  const std::vector<zft::Bundle>& bundles = model.mZFT.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    for (const zft::Output& output : bundles[b].getOutputs()) {
      if (output.io_type == kKeptInNpuMemory) continue;
      for (const zft::Placement& placement : output.placements) {
        const CoreId core = effectiveCoreId(placement);
        if (!model.isTarget(core)) continue;
        uint64_t address = 0;
        if (!addresses.resolve(placement, address)) return StatusCode::Model_BrokenZFT;
        for (int32_t slot = 0; slot < std::max(activations.getNumSlots(), 1); ++slot) {
          // Slot offsets wrap on purpose, as in the area.
          const uint64_t start = address + activations.getActivationOffset(static_cast<int32_t>(b), slot, false);
          if (!onChip.contains(start)) continue;
          SPDLOG_ERROR(
              "setFixedAddressModel: output \"{}\" of bundle {} lies at 0x{:x}, in the on-chip memory of core [{:x}], "
              "and {} reads outputs back from its DDR only.",
              output.name, b, start, coreWord(core), device);
          return StatusCode::Model_IsNotSupportedHardware;
        }
      }
    }
  }
  return StatusCode::OK;
}

// Per bundle: whether an input placed on a target core lies in on-chip
// memory. Only an absolute address can: the others are offsets from DDR.
std::vector<bool> bundlesWithInputsOnChip(const ModelImpl& model) {
  const OnChipMemory onChip = onChipMemory(*model.mHwDesc);
  std::vector<bool> onChipInputs;
  for (const zft::Bundle& bundle : model.mZFT.getBundles()) {
    bool found = false;
    for (const zft::Input& input : bundle.getInputs()) {
      for (const zft::Placement& placement : input.placements) {
        found = found || (placement.flag != 0 && onChip.contains(placement.address) &&
                          model.isTarget(effectiveCoreId(placement)));
      }
    }
    onChipInputs.push_back(found);
  }
  return onChipInputs;
}

// Whether a model other than `model` holds device memory that overlaps the
// `size` bytes at `address`.
bool heldByAnotherModel(const std::map<ModelImpl*, std::vector<ModelMemoryBlock>>& memory, const ModelImpl* model,
                        uint64_t address, uint64_t size) {
  for (const auto& [holder, blocks] : memory) {
    if (holder == model) continue;
    for (const ModelMemoryBlock& block : blocks) {
      const bool overlaps = block.address >= address ? block.address - address < size
                                                     : address - block.address < block.size;
      if (overlaps) return true;
    }
  }
  return false;
}

// Reads exactly `count` bytes; false on a short read.
bool readExactly(std::ifstream& file, uint8_t* destination, uint64_t count) {
  file.read(reinterpret_cast<char*>(destination), static_cast<std::streamsize>(count));
  return static_cast<uint64_t>(file.gcount()) == count;
}

// A relocatable model's program (type 16) with its relocation addresses
// written into the words that encode them.
StatusCode patchProgram(const ModelImpl& model, size_t bundleIndex, uint64_t address, std::vector<uint8_t>& program) {
  if (bundleIndex >= model.mRelocAddressMaps.size()) return StatusCode::OK;
  const BundleRelocationTables& tables = model.mRelocAddressMaps[bundleIndex];
  const auto table = tables.find(address);
  // No table: nothing of this image is relocated.
  if (table == tables.end()) return StatusCode::OK;
  std::map<uint64_t, uint64_t> substitutes;
  for (const auto& entry : table->second.addresses) substitutes.emplace(entry.first, entry.first);
  std::vector<uint64_t> words(program.size() / sizeof(uint64_t));
  std::memcpy(words.data(), program.data(), words.size() * sizeof(uint64_t));
  if (!patchImemAddresses(table->second.addresses, std::span<uint64_t>(words), substitutes)) {
    SPDLOG_ERROR("Broken model file: a relocation address of the program at 0x{:x} of bundle {} needs more than 40 bits.",
                 address, bundleIndex);
    return StatusCode::Model_BrokenZFT;
  }
  std::memcpy(program.data(), words.data(), words.size() * sizeof(uint64_t));
  return StatusCode::OK;
}

}  // namespace

NPUTaskQueue* AcceleratorImpl::setModel(ModelImpl* model, StatusCode& status) {
  return model->mRelocatable ? setRelocatableModel(model, status) : setFixedAddressModel(model, status);
}

NPUTaskQueue* AcceleratorImpl::setRelocatableModel(ModelImpl* model, StatusCode& status) {
  const std::map<uint64_t, zft::RelocationBlock> blocks = collectBlocks(*model);
  const bool emptyIO = model->mConfig.getActivationSlots() == 0;
  std::map<uint64_t, uint64_t> allocated;  // start -> size
  std::map<uint64_t, uint64_t> unbacked;   // input and output blocks without memory
  uint64_t total = 0;
  for (const auto& [start, block] : blocks) {
    uint64_t rounded = 0;
    if (!roundUp4K(block.size, rounded) || !addChecked(total, rounded, total)) {
      SPDLOG_ERROR("Broken model file: the relocation blocks up to 0x{:x} (0x{:x} bytes) pass the address space.",
                   start, block.size);
      status = StatusCode::Model_BrokenZFT;
      return nullptr;
    }
    const bool io = block.kind == kInputBlock || block.kind == kOutputBlock;
    (emptyIO && io ? unbacked : allocated).emplace(start, block.size);
  }

  const CoreId core = firstTargetCore(*model);
  std::map<uint64_t, uint64_t> relocation;
  {
    auto lock = lockRegistries();
    releaseModelBlocks(model);
    StatusCode allocation = StatusCode::OK;
    if (!allocated.empty()) {
      allocation = allocateBlocksContiguous(model, allocated, core, relocation);
      if (allocation != StatusCode::OK) allocation = allocateBlocksSeparately(model, allocated, core, relocation);
    }
    if (allocation != StatusCode::OK) {
      forgetModelMemory(model);
      SPDLOG_ERROR(
          "Failed to allocate NPU memory for model upload. Please try again after other models have finished being "
          "used.");
      status = allocation;
      return nullptr;
    }
    // Input and output blocks get addresses past everything allocated, without memory.
    uint64_t next = 0;
    for (const auto& [start, size] : allocated) {
      uint64_t rounded = 0;
      roundUp4K(size, rounded);
      next = std::max(next, relocation.at(start) + rounded);
    }
    for (const auto& [start, size] : unbacked) {
      relocation.emplace(start, next);
      uint64_t rounded = 0;
      roundUp4K(size, rounded);
      if (!addChecked(next, rounded, next)) {
        forgetModelMemory(model);
        SPDLOG_ERROR("Broken model file: the input and output blocks from 0x{:x} pass the address space.", start);
        status = StatusCode::Model_BrokenZFT;
        return nullptr;
      }
    }
  }

  if (!model->relocateModel(relocation)) {
    auto lock = lockRegistries();
    forgetModelMemory(model);
    // Relocation reports no cause; memory that ran out there is most of them.
    status = hostMemoryOut() ? StatusCode::BadAlloc : StatusCode::InternalError;
    return nullptr;
  }
  return finishPlacement(model, status);
}

StatusCode AcceleratorImpl::allocateBlocksContiguous(ModelImpl* model, const std::map<uint64_t, uint64_t>& blocks,
                                                     CoreId core, std::map<uint64_t, uint64_t>& relocation) {
  uint64_t total = 0;
  for (const auto& [start, size] : blocks) {
    uint64_t rounded = 0;
    roundUp4K(size, rounded);
    total += rounded;  // checked by the caller
  }
  // Room for the block's record before the block: memory that runs out leaves no block unrecorded.
  std::vector<ModelMemoryBlock>& memory = modelMemory[model];
  memory.reserve(memory.size() + 1);
  uint64_t base = 0;
  const StatusCode status = driver->allocateModelMemory(total, &base, 0);
  if (status != StatusCode::OK) return status;
  memory.push_back({core, base, total});
  uint64_t offset = 0;
  for (const auto& [start, size] : blocks) {
    relocation.emplace(start, base + offset);
    uint64_t rounded = 0;
    roundUp4K(size, rounded);
    offset += rounded;
  }
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::allocateBlocksSeparately(ModelImpl* model, const std::map<uint64_t, uint64_t>& blocks,
                                                     CoreId core, std::map<uint64_t, uint64_t>& relocation) {
  std::vector<ModelMemoryBlock>& memory = modelMemory[model];
  memory.reserve(memory.size() + blocks.size());
  for (const auto& [start, size] : blocks) {
    uint64_t address = 0;
    const StatusCode status = driver->allocateModelMemory(size, &address, 0);
    if (status != StatusCode::OK) return status;
    memory.push_back({core, address, size});
    relocation.emplace(start, address);
  }
  return StatusCode::OK;
}

NPUTaskQueue* AcceleratorImpl::setFixedAddressModel(ModelImpl* model, StatusCode& status) {
  const BundleConfig& first = model->mBundleConfigs.front();
  const bool automatic = first.policy == CoreAllocationPolicy::Auto;
  if (automatic && first.coreMode != CoreMode::Single) {
    SPDLOG_ERROR("Auto core allocation not supported for coremode {}", static_cast<int>(first.coreMode));
    status = StatusCode::Model_ZFTAndModelConfigNotMatch;
    return nullptr;
  }
  // The USB host service writes a core's on-chip memory but reads back DDR alone.
  if (config.family == DeviceFamily::Quendal) {
    if (const StatusCode readable = checkOutputsReadBack(*model, config.name); readable != StatusCode::OK) {
      status = readable;
      return nullptr;
    }
  }
  std::map<CoreId, uint64_t> bases;
  std::map<CoreId, uint64_t> sizes;
  if (!collectCoreBaseAddresses(*model, bases) || !collectCoreAreaSizes(*model, bases, sizes)) {
    status = StatusCode::Model_BrokenZFT;
    return nullptr;
  }
  // Wanted address 0 means "anywhere": an area based there would not stay
  // where the model's addresses point, except on devices that move the model.
  const bool keepsFileAddresses = config.family != DeviceFamily::Quendal;
  if (!keepsFileAddresses && !hasMemoryArea(*model, bases, sizes, config.name)) {
    status = StatusCode::InternalError;
    return nullptr;
  }
  if (!coverRequestAddresses(*model, bases, sizes) ||
      (!keepsFileAddresses && !coverSectionsAlone(*model, bases, sizes))) {
    status = StatusCode::Model_BrokenZFT;
    return nullptr;
  }
  for (const CoreId& core : model->mTargetCoreIds) {
    const uint64_t size = sizes[core];
    if (size == 0) continue;
    uint64_t end = 0;
    if (!addChecked(bases[core], size, end) || (keepsFileAddresses && bases[core] == 0)) {
      SPDLOG_ERROR("Broken model file: the memory area of core [{:x}] (0x{:x} bytes at 0x{:x}) cannot be placed.",
                   coreWord(core), size, bases[core]);
      status = StatusCode::Model_BrokenZFT;
      return nullptr;
    }
  }

  // Allocates the area of one core in windows, appending to `granted`; on a
  // refused window the core's windows are freed and their entries dropped,
  // and `refused` keeps the window (wanted address, size).
  std::map<uint64_t, uint64_t> relocation;
  std::pair<uint64_t, uint64_t> refused{0, 0};
  const auto allocateArea = [&](CoreId core, std::vector<ModelMemoryBlock>& granted) {
    uint64_t wanted = bases[core];
    uint64_t remaining = sizes[core];
    const size_t firstWindow = granted.size();
    std::vector<uint64_t> keys;
    while (remaining > 0) {
      const uint64_t n = std::min(remaining, kWindow);
      // Room for the window's records before the window: memory that runs
      // out leaves no window unrecorded, and the launch's roll-back frees it.
      keys.reserve(keys.size() + 1);
      granted.reserve(granted.size() + 1);
      uint64_t got = 0;
      if (driver->allocateModelMemory(n, &got, wanted) != StatusCode::OK) {
        for (size_t i = firstWindow; i < granted.size(); ++i) driver->freeModelMemory(granted[i].address);
        granted.resize(firstWindow);
        for (const uint64_t key : keys) relocation.erase(key);
        refused = {wanted, n};
        return false;
      }
      keys.push_back(wanted);
      granted.push_back({core, got, n});
      relocation.emplace(wanted, got);
      wanted += kWindow;
      remaining -= n;
    }
    return true;
  };

  std::vector<CoreId> chosen;
  {
    auto lock = lockRegistries();
    std::vector<ModelMemoryBlock>& memory = modelMemory[model];
    if (!automatic) {
      for (const CoreId& core : model->mTargetCoreIds) {
        if (sizes[core] == 0) continue;
        if (!allocateArea(core, memory)) {
          const bool held = keepsFileAddresses && heldByAnotherModel(modelMemory, model, refused.first, refused.second);
          if (!held && hostMemoryOut()) {
            SPDLOG_ERROR("core [{:x}] memory area could not be had: no host memory to record it.", coreWord(core));
            forgetModelMemory(model);
            status = StatusCode::BadAlloc;
            return nullptr;
          }
          if (held) {
            SPDLOG_ERROR(
                "core [{:x}] memory area is already in use. Recommend to use latest compiler to utilize memory "
                "flexible. Or use other core please.",
                coreWord(core));
          } else if (keepsFileAddresses) {
            // No model of this accelerator holds it: the device has it held elsewhere or not at all.
            SPDLOG_ERROR("core [{:x}] memory area of {} bytes at 0x{:x} could not be had: the device gave no {} bytes "
                         "at 0x{:x}.",
                         coreWord(core), sizes[core], bases[core], refused.second, refused.first);
          } else {
            SPDLOG_ERROR("core [{:x}] memory area of {} bytes could not be had: the device gave no {} bytes.",
                         coreWord(core), sizes[core], refused.second);
          }
          forgetModelMemory(model);
          status = StatusCode::Acc_CoreAlreadyInUse;
          return nullptr;
        }
      }
    } else {
      const size_t wantedCores = static_cast<size_t>(std::max<int32_t>(first.numCores, 0));
      for (const CoreId& core : model->mTargetCoreIds) {
        if (chosen.size() >= wantedCores) break;
        if (allocateArea(core, memory)) chosen.push_back(core);
      }
      if (chosen.size() < wantedCores) {
        SPDLOG_ERROR("Core allocation failed - available cores : {} vs requested cores : {}", chosen.size(),
                     wantedCores);
        forgetModelMemory(model);
        status = hostMemoryOut() ? StatusCode::BadAlloc : StatusCode::Acc_CoreAlreadyInUse;
        return nullptr;
      }
    }
    // No window: nothing of the model lies in DDR, and what it has on the
    // chip stays where the file put it.
    if (config.family == DeviceFamily::Quendal && !relocation.empty() && !model->relocateOldModel(relocation)) {
      forgetModelMemory(model);
      status = hostMemoryOut() ? StatusCode::BadAlloc : StatusCode::InternalError;
      return nullptr;
    }
  }
  if (automatic) model->setTargetCoreIds(chosen);
  return finishPlacement(model, status);
}

NPUTaskQueue* AcceleratorImpl::finishPlacement(ModelImpl* model, StatusCode& status) {
  // Read by the requests and the scheduler, which start after this.
  model->mBundleInputsOnChip = bundlesWithInputsOnChip(*model);
  const StatusCode upload = uploadSectionImages(model);
  auto lock = lockRegistries();
  if (upload != StatusCode::OK) {
    forgetModelMemory(model);
    status = upload;
    return nullptr;
  }
  if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
  // A scheduler left from before would run on the queue about to be replaced.
  if (const auto old = schedulers.find(model); old != schedulers.end()) {
    std::unique_ptr<NPUTaskScheduler> stopped = std::move(old->second);
    schedulers.erase(old);
    stopped.reset();
  }
  // Made before its entry: memory that runs out leaves no empty entry behind.
  std::unique_ptr<NPUTaskQueue> made = makeTaskQueue();
  made->reopen();
  std::unique_ptr<NPUTaskQueue>& queue = taskQueues[model];
  queue = std::move(made);
  // A failure here is rolled back by the launch like any other.
  if (const StatusCode scheduled = createScheduler(model); scheduled != StatusCode::OK) {
    status = scheduled;
    return nullptr;
  }
  status = StatusCode::OK;
  return queue.get();
}

StatusCode AcceleratorImpl::createScheduler(ModelImpl* model) {
  auto lock = lockRegistries();
  if (const auto old = schedulers.find(model); old != schedulers.end()) {
    // Its destructor closes the queue it runs on to end its dispatcher.
    std::unique_ptr<NPUTaskScheduler> stopped = std::move(old->second);
    schedulers.erase(old);
    stopped.reset();
    if (const auto queue = taskQueues.find(model); queue != taskQueues.end()) queue->second->reopen();
  }
  // Built before it is registered: a constructor that throws leaves no entry.
  auto scheduler = std::make_unique<NPUTaskScheduler>(model, this);
  const StatusCode status = scheduler->setupStatus();
  schedulers[model] = std::move(scheduler);
  if (status != StatusCode::OK) SPDLOG_ERROR("Failed to set up the NPU watchdogs of the model.");
  return status;
}

void AcceleratorImpl::releaseModelBlocks(ModelImpl* model) {
  auto lock = lockRegistries();
  std::vector<ModelMemoryBlock>& memory = modelMemory[model];
  for (const ModelMemoryBlock& block : memory) driver->freeModelMemory(block.address);
  memory.clear();
}

void AcceleratorImpl::forgetModelMemory(ModelImpl* model) {
  auto lock = lockRegistries();
  const auto it = modelMemory.find(model);
  if (it == modelMemory.end()) return;
  for (const ModelMemoryBlock& block : it->second) driver->freeModelMemory(block.address);
  modelMemory.erase(it);
}

StatusCode AcceleratorImpl::uploadSectionImages(ModelImpl* model) {
  BounceBuffer bounce(*driver);
  if (const StatusCode status = bounce.allocate(kBounceSize); status != StatusCode::OK) return status;
  const std::vector<zft::Bundle>& bundles = model->mZFT.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    for (const zft::SectionBinary& section : bundles[b].getSectionBinaryList()) {
      // Types 0 to 5 and 7 reach the device with each run, not here.
      if (section.type < 8 && section.type != 6) continue;
      for (const zft::Placement& placement : section.placements) {
        if (!model->isTarget(effectiveCoreId(placement))) continue;
        std::ifstream file(section.path, std::ios::binary);
        if (!file) {
          SPDLOG_ERROR("Could not find {}, Abort.", section.path);
          return StatusCode::Model_FailedToOpenSectionBinary;
        }
        if (section.in_place != 0) file.seekg(static_cast<std::streamoff>(section.offset));
        const uint64_t base = placement.address;

        if (model->mRelocatable && section.type == 16) {
          // The program is patched whole before it is written.
          file.seekg(0, std::ios::end);
          const uint64_t fileSize = static_cast<uint64_t>(std::max<std::streamoff>(file.tellg(), 0));
          const uint64_t start = section.in_place != 0 ? section.offset : 0;
          const uint64_t available = fileSize > start ? fileSize - start : 0;
          if (available < section.size) {
            SPDLOG_ERROR("Failed to read IMEM - {} vs {}", available, section.size);
            return StatusCode::Model_BrokenZFT;
          }
          file.seekg(static_cast<std::streamoff>(start));
          std::vector<uint8_t> program(section.size, 0);
          if (!readExactly(file, program.data(), section.size)) {
            SPDLOG_ERROR("Failed to read IMEM - {} vs {}", file.gcount(), section.size);
            return StatusCode::Model_BrokenZFT;
          }
          if (const StatusCode status = patchProgram(*model, b, placement.address, program);
              status != StatusCode::OK) {
            return status;
          }
          for (uint64_t i = 0; i < program.size(); i += kBounceSize) {
            const uint64_t n = std::min<uint64_t>(program.size() - i, kBounceSize);
            std::memcpy(bounce.data(), program.data() + i, n);
            if (driver->writeMemoryBuffer(base, i, n, bounce.data()) != n) {
              return StatusCode::Driver_FailedToWriteMemoryBuffer;
            }
          }
          continue;
        }

        for (uint64_t i = 0; i < section.size; i += kBounceSize) {
          const uint64_t n = std::min(section.size - i, kBounceSize);
          if (!readExactly(file, bounce.data(), n)) return StatusCode::Model_BrokenZFT;
          if (driver->writeMemoryBuffer(base, i, n, bounce.data()) != n) {
            return StatusCode::Driver_FailedToWriteMemoryBuffer;
          }
        }
      }
    }
  }
  return StatusCode::OK;
}

}  // namespace vantorel
