// Runs on data that already lies in device memory (NPU-resident NPUData,
// pinned buffers): the bundle's programs are relocated once per list of I/O
// addresses, kept by the model, and the relocated INITSTART is loaded into the
// core when it does not hold it yet.

#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "accelerator/acc_impl.h"
#include "core/trace.h"
#include "inference/task/npu_watchdog.h"
#include "inference/task/npu_watchdog_internal.h"
#include "model/internal_utils.h"
#include "model/io_buffers.h"
#include "model/model_impl.h"
#include "model/npu_instructions.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Every relocation address of the tables and the size of every block they name.
struct BundleAddresses {
  // Relocation addresses in the order the tables are walked; duplicates are kept.
  std::vector<uint64_t> addresses;
  // Keyed by block start; emplace keeps the first size seen, so a block listed in an earlier table
  // keeps that table's size.
  std::map<uint64_t, uint64_t> blockSizes;
};

// Null entries are skipped, which lets callers pass a null pointer when the bundle has no table
// list.
BundleAddresses collectAddresses(const std::vector<const BundleRelocationTables*>& lists) {
  BundleAddresses out;
  for (const BundleRelocationTables* tables : lists) {
    if (tables == nullptr) continue;
    for (const auto& [image, table] : *tables) {
      for (const auto& entry : table.addresses) out.addresses.push_back(entry.first);
      for (const auto& [start, block] : table.blocks) out.blockSizes.emplace(start, block.size);
    }
  }
  return out;
}

// Maps `base` and every address inside [base, base + size) to the same offset from `target`.
void mapArea(std::map<uint64_t, uint64_t>& substitutes, const std::vector<uint64_t>& addresses, uint64_t base,
             uint64_t size, uint64_t target) {
  // The base is mapped even if no listed address equals it. operator[] overwrites, so an area
  // mapped later wins for any address it shares with an earlier one. With base 0x1000, size 0x100
  // and target 0x8000, address 0x1040 becomes 0x8040, while 0x1100 falls outside and is left
  // unmapped.
  substitutes[base] = target;
  for (const uint64_t address : addresses) {
    if (address >= base && address - base < size) substitutes[address] = target + (address - base);
  }
}

// The image's 64-bit words with the substitutes written in; false when one needs 40 bits or more.
bool relocateWords(const RelocationTable& table, const std::vector<uint8_t>& image,
                   const std::map<uint64_t, uint64_t>& substitutes, std::vector<uint8_t>& out) {
  // Starting from a full copy keeps any trailing bytes past the last whole 8-byte word unchanged;
  // only whole words are patched. The memcpy calls move the bytes in and out of word form without
  // assuming the byte buffer is aligned.
  out = image;
  std::vector<uint64_t> words(image.size() / sizeof(uint64_t));
  std::memcpy(words.data(), image.data(), words.size() * sizeof(uint64_t));
  if (!patchImemAddresses(table.addresses, std::span<uint64_t>(words), substitutes)) return false;
  std::memcpy(out.data(), words.data(), words.size() * sizeof(uint64_t));
  return true;
}

// Null when the bundle index is past the list or no table starts at that address; callers treat
// either case as a broken model.
const RelocationTable* tableAt(const std::vector<BundleRelocationTables>& lists, size_t bundle, uint64_t address) {
  if (bundle >= lists.size()) return nullptr;
  const auto it = lists[bundle].find(address);
  return it != lists[bundle].end() ? &it->second : nullptr;
}

}  // namespace

// Looks up this core's preparation for the bundle and reuses the relocation set whose data
// addresses equal the request's. Otherwise it builds one: it allocates device memory for every
// program section, relocates and writes the sections there, and keeps relocated INITSTART images
// in host buffers. The INITSTART buffers are then written to the core unless the core is already
// known to hold this set.
StatusCode NPUWatchdog::setInitStartForPinnedMemory(const NPUTask& task) {
  const int32_t b = task.bundleIndex;
  const size_t bundle = static_cast<size_t>(b);
  const std::vector<uint64_t>& addresses = task.inferInfo->deviceAddresses;
  // The preparations and their relocation sets are shared by every watchdog of the model.
  std::lock_guard lock(model_.mMutex);
  // Pointers into the model's maps stay usable only while the lock is held.
  PinnedInferencePrep* prep = nullptr;
  if (bundle < model_.mPinnedPrepMaps.size()) {
    const auto found = model_.mPinnedPrepMaps[bundle].find(coreId_);
    if (found != model_.mPinnedPrepMaps[bundle].end()) prep = &found->second;
  }
  if (prep == nullptr) {
    SPDLOG_ERROR("Bundle {} has no program prepared for runs on device-resident data on core 0x{:x}.", b,
                 coreWord(coreId_));
    return StatusCode::Model_BrokenZFT;
  }
  // addresses[k] becomes the target of ioBlocks[k], so the two lists must pair one to one.
  if (prep->ioBlocks.size() != addresses.size()) {
    SPDLOG_ERROR("Bundle {} has {} inputs and outputs, but the request gives {} device addresses.", b,
                 prep->ioBlocks.size(), addresses.size());
    return StatusCode::InternalError;
  }

  RelocationSet* set = nullptr;
  for (RelocationSet& candidate : prep->relocationSets) {
    // Vector equality, so the same addresses in a different order build and cache a separate set.
    if (candidate.dataAddresses == addresses) {
      set = &candidate;
      break;
    }
  }
  if (set == nullptr) {
    TraceScope span(traceEventRecorder(), TraceCategory{}, "relocation on infer");
    RelocationSet built;
    // Whatever the attempt drew goes back on every failure: nothing is cached.
    bool kept = false;
    // Its destructor runs on every early return from this block; kept turns true only once the set
    // is stored, so stored memory is not freed.
    struct Undo {
      NPUWatchdog& watchdog;
      RelocationSet& set;
      const bool& kept;
      ~Undo() {
        if (kept) return;
        for (const uint64_t address : set.modelMemory) watchdog.driver_.freeModelMemory(address);
        for (const auto& entry : set.hostBuffers) {
          if (entry.second.data != nullptr) watchdog.model_.mMemoryPool.freeHostMemory(entry.second.data);
        }
      }
    } undo{*this, built, kept};
    // Room for every record first: nothing drawn is ever left out of the set the Undo walks.
    built.modelMemory.reserve(prep->sectionImages.size());

    // The derived maps come first, so their block sizes take precedence over the block maps' at
    // the same start.
    const BundleAddresses all = collectAddresses(
        {bundle < model_.mRelocDerivedMaps.size() ? &model_.mRelocDerivedMaps[bundle] : nullptr,
         bundle < model_.mRelocBlockMaps.size() ? &model_.mRelocBlockMaps[bundle] : nullptr});
    std::map<uint64_t, uint64_t> substitutes;
    // A block whose size is unknown is mapped at its base only (size 1).
    for (size_t k = 0; k < prep->ioBlocks.size(); ++k) {
      for (const uint64_t base : prep->ioBlocks[k]) {
        const auto size = all.blockSizes.find(base);
        mapArea(substitutes, all.addresses, base, size != all.blockSizes.end() ? size->second : 1, addresses[k]);
      }
    }
    {
      TraceScope allocate(traceEventRecorder(), TraceCategory{}, "allocate ddr imem");
      for (const auto& [address, image] : prep->sectionImages) {
        uint64_t moved = 0;
        // Every allocation is pushed into built at once so the Undo frees it if a later step
        // fails.
        const StatusCode status = driver_.allocateModelMemory(image.size(), &moved, 0);
        if (status != StatusCode::OK) {
          SPDLOG_ERROR("Failed to allocate model memory for IMEM relocation");
          return status;
        }
        built.modelMemory.push_back(moved);
        // Section areas are mapped after the I/O areas, so where the two overlap the section
        // mapping wins.
        mapArea(substitutes, all.addresses, address, image.size(), moved);
      }
    }
    // Patching starts only after every section has its new address, because one image may refer to
    // another section. chunk walks modelMemory in the same map order that the allocation loop
    // used.
    size_t chunk = 0;
    for (const auto& [address, image] : prep->sectionImages) {
      TraceScope relocate(traceEventRecorder(), TraceCategory{}, "relocate ddr imem");
      const uint64_t moved = built.modelMemory[chunk++];
      // Program sections are patched from the derived tables, and INITSTART images from the block
      // tables.
      const RelocationTable* table = tableAt(model_.mRelocDerivedMaps, bundle, address);
      std::vector<uint8_t> words;
      if (table == nullptr || !relocateWords(*table, image, substitutes, words)) {
        SPDLOG_ERROR("Bundle {} on core 0x{:x}: the program image at 0x{:x} {}.", b, coreWord(coreId_), address,
                     table == nullptr ? "has no relocation table" : "needs an address of 40 bits or more");
        return StatusCode::Model_BrokenZFT;
      }
      // Staging buffer for the device write; if it cannot be made, its status is returned and the
      // Undo frees the model memory.
      DriverHostBuffer host(driver_, words.size());
      if (host.status() != StatusCode::OK) return host.status();
      std::memcpy(host.data(), words.data(), words.size());
      if (driver_.writeMemoryBuffer(moved, 0, words.size(), host.data()) != words.size()) {
        SPDLOG_ERROR("Failed to write IMEM chunk to model memory (addr: 0x{:x}, size: {})", moved, words.size());
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
    for (const auto& [address, image] : prep->initStartImages) {
      const RelocationTable* table = tableAt(model_.mRelocBlockMaps, bundle, address);
      std::vector<uint8_t> words;
      if (table == nullptr || !relocateWords(*table, image, substitutes, words)) {
        SPDLOG_ERROR("Bundle {} on core 0x{:x}: the INITSTART image at 0x{:x} {}.", b, coreWord(coreId_), address,
                     table == nullptr ? "has no relocation table" : "needs an address of 40 bits or more");
        return StatusCode::Model_BrokenZFT;
      }
      // operator[] inserts an entry with null data before the allocation, and the Undo skips null
      // data if the allocation fails.
      Buffer& host = built.hostBuffers[address];
      void* buffer = nullptr;
      const StatusCode status = model_.mMemoryPool.allocateHostMemory(&buffer, words.size());
      if (status != StatusCode::OK) {
        SPDLOG_ERROR("Failed to allocate host memory for INIT_START relocation");
        return status;
      }
      std::memcpy(buffer, words.data(), words.size());
      host = Buffer{static_cast<uint8_t*>(buffer), words.size()};
    }
    // A fresh id lets the load check below tell this set apart from the one the core last
    // received.
    built.id = nextAllocationId();
    built.dataAddresses = addresses;
    // The set is copied into the preparation, and the copy's memory is then owned by the cache.
    prep->relocationSets.push_back(built);
    kept = true;
    set = &prep->relocationSets.back();
  }

  TraceScope copy(traceEventRecorder(), TraceCategory{}, "copy npu binary");
  // A reload happens when the bundle differs from lastBundle_, the core state is unknown, nothing
  // pinned is loaded, or another set was loaded last. Each image is written back at its original
  // INITSTART address.
  if (b != lastBundle_ || coreStateUnknown_ || !pinnedImageLoaded_ || set->id != pinnedImageId_) {
    for (const auto& [address, buffer] : set->hostBuffers) {
      if (driver_.writeMemoryBuffer(address, 0, buffer.size, buffer.data) != buffer.size) {
        SPDLOG_ERROR("Failed to write IMEM chunk to model memory (addr: 0x{:x}, size: {})", address, buffer.size);
        // The core holds part of some image now.
        coreStateUnknown_ = true;
        pinnedImageLoaded_ = false;
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
    // Reached only if every image was written in full.
    coreStateUnknown_ = false;
    pinnedImageId_ = set->id;
    pinnedImageLoaded_ = true;
  }
  return StatusCode::OK;
}

}  // namespace vantorel
