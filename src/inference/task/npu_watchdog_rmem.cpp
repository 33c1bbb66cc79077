// RMEM of a watchdog's cores: the images built when the watchdog is made and
// their set-up before each run.

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "accelerator/acc_impl.h"
#include "core/trace.h"
#include "inference/task/npu_watchdog.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "model/npu_instructions.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// How the value of an RMEM word is obtained for one record type.
enum class RmemValue : uint8_t { DdrOffset, InputSlot, OutputSlot, None, Request, Invalid };

// The request check comes first, so a type that takes a request value is never ignored or rejected
// by the switch. Type 12 and types outside 0–17 that take no request value are Invalid; for
// example, type 14 is None unless takesRequestValue accepts it.
RmemValue valueOf(uint8_t type) {
  if (rmem_type::takesRequestValue(type)) return RmemValue::Request;
  switch (type) {
    case 0:
      return RmemValue::DdrOffset;
    case 13:
    case 16:
      return RmemValue::InputSlot;
    case 17:
      return RmemValue::OutputSlot;
    default:
      return type >= 3 && type <= 14 && type != 12 ? RmemValue::None : RmemValue::Invalid;
  }
}

// RMEM that does not change from request to request.
bool isFixedType(uint8_t type) { return type == 0 || type == 13 || type == 16 || type == 17; }

}  // namespace

// Sizes the per-bundle vectors, reserves one 4-byte staging word, and expands each global core
// into the target cores of its cluster. It then records every core's RMEM base and builds a zeroed
// RMEM image per bundle for coreId_. Problems are stored as text in the broken fields instead of
// being returned, and initRmem reports them when the bundle runs.
void NPUWatchdog::buildRmemState() {
  const size_t bundles = opDescs_.size();
  type14Bundles_.assign(bundles, false);
  rmemImages_.assign(bundles, RmemImage{});
  // A null word makes supplementary runs fail later with an allocation error.
  if (driver_.allocateHostMemory(&rmemWord_, 4) != StatusCode::OK) {
    rmemWord_ = nullptr;
    hostMemoryRefused_ = true;
  }

  for (const CoreId& core : cores_) {
    // A global core is replaced by every target core of the same cluster; other cores are kept as
    // they are.
    if (core.core != Core::GlobalCore) {
      expandedCores_.push_back(core);
      continue;
    }
    for (const CoreId& target : model_.mTargetCoreIds) {
      if (target.cluster == core.cluster) expandedCores_.push_back(target);
    }
  }
  // Bases are needed for both lists, because initRmem writes to cores_ for INITSTART RMEM and to
  // expandedCores_ otherwise.
  std::vector<CoreId> withRegions = expandedCores_;
  withRegions.insert(withRegions.end(), cores_.begin(), cores_.end());
  for (const CoreId& core : withRegions) {
    if (rmemBases_.count(core) != 0) continue;
    uint64_t base = 0;
    try {
      // Without a hardware description, or with an unknown cluster or core, the base stays 0 and
      // the core counts as having no region.
      if (accelerator_.hwDesc) base = accelerator_.hwDesc->getCluster(static_cast<int>(core.cluster))
                 .getCore(static_cast<int>(core.core))
                 .getRegionAddress(hwprof::RMEM);
    } catch (const std::out_of_range&) {
      base = 0;
    }
    if (base == 0) {
      // Only the first core without a region is described.
      if (rmemBasesBroken_.empty()) rmemBasesBroken_ = fmt::format("core 0x{:x} has no RMEM region", coreWord(core));
      continue;
    }
    rmemBases_[core] = base;
  }

  for (size_t b = 0; b < bundles; ++b) {
    // Bundles of another core mode keep an empty image whose null buffer makes initRmem return
    // early.
    if (b >= model_.mBundleConfigs.size() || model_.mBundleConfigs[b].coreMode != coreMode_) continue;
    RmemImage& image = rmemImages_[b];
    const auto entry = opDescs_[b].mRmemSlots.find(coreId_);
    // Missing slots are an error only when the bundle actually lists RMEM ids.
    if (entry == opDescs_[b].mRmemSlots.end()) {
      if (!opDescs_[b].mBundle->getRmemIds().empty()) {
        image.broken = fmt::format("bundle {} has no RMEM entry for core 0x{:x}", b, coreWord(coreId_));
      }
      continue;
    }
    const std::vector<RmemSlot>& records = entry->second;
    for (const RmemSlot& record : records) {
      if (record.type == 14) type14Bundles_[b] = true;
      // A single non-fixed record in any bundle makes initRmem refill the image on every call.
      if (!isFixedType(record.type)) hasRequestRmem_ = true;
    }
    if (records.empty()) continue;
    // The image spans from the lowest to the highest record address, plus the last 4-byte word.
    const auto [low, high] = std::minmax_element(records.begin(), records.end(),
                                                 [](const RmemSlot& a, const RmemSlot& c) { return a.address < c.address; });
    const auto base = rmemBases_.find(coreId_);
    if (base == rmemBases_.end() || low->address < base->second) {
      image.broken = fmt::format("bundle {}: core 0x{:x} has no RMEM region below its RMEM ids", b, coreWord(coreId_));
      continue;
    }
    // For example, addresses 0x2000 to 0x2010 with base 0x1000 give a word offset of 0x400 and a
    // size of 20 bytes, which is 5 words.
    const uint64_t wordOffset = (low->address - base->second) / 4;
    const uint64_t size = high->address - low->address + 4;
    // The offset is stored as int32_t, so anything larger is refused.
    if (wordOffset > static_cast<uint64_t>(INT32_MAX)) {
      image.broken = fmt::format("bundle {}: RMEM id at 0x{:x} lies past the RMEM of core 0x{:x}", b, low->address,
                                 coreWord(coreId_));
      continue;
    }
    for (size_t k = 0; k < records.size(); ++k) {
      const uint64_t word = records[k].index;
      // The word index is checked separately from the address and must lie in [wordOffset,
      // wordOffset + size/4); in the example above, that is 0x400 to 0x404.
      if (word < wordOffset || word - wordOffset >= size / 4) {
        image.broken = fmt::format("bundle {}: RMEM record {} of core 0x{:x} (word {}) lies outside its image", b, k,
                                   coreWord(coreId_), word);
        break;
      }
    }
    if (!image.broken.empty()) continue;
    if (driver_.allocateHostMemory(&image.buffer, size) != StatusCode::OK) {
      image.buffer = nullptr;
      image.broken = fmt::format("bundle {}: no host memory for the RMEM image of core 0x{:x}", b, coreWord(coreId_));
      hostMemoryRefused_ = true;
      continue;
    }
    // Words no record writes are sent as zero.
    std::memset(image.buffer, 0, size);
    image.size = size;
    image.wordOffset = static_cast<int32_t>(wordOffset);
  }
}

// A supplementary task writes its arguments one word at a time straight to record addresses on
// cores_. Other tasks fill the bundle's RMEM image for this slot and request. The image is then
// either patched into the INITSTART binaries or written to the RMEM region of each target core.
StatusCode NPUWatchdog::initRmem(const NPUTask& task, int32_t slot, bool bundleChanged, bool reloadBinary,
                                 bool initstartRmem) {
  TraceScope span(traceEventRecorder(), TraceCategory{}, "init rmem");
  const int32_t b = task.bundleIndex;
  const NPUOpDesc& desc = opDescs_[b];

  if (task.supplementary) {
    const auto& programs = static_cast<size_t>(b) < model_.mSectionBuffers.size()
                               ? model_.mSectionBuffers[b].supplementaryPrograms
                               : std::vector<SupplementaryProgram>{};
    if (task.supplementaryIndex < 0 || static_cast<size_t>(task.supplementaryIndex) >= programs.size()) {
      SPDLOG_ERROR("Bundle {} has no supplementary program {}.", b, task.supplementaryIndex);
      return StatusCode::Model_BrokenZFT;
    }
    // The position of a record's type in this list selects the argument; with duplicate types, the
    // first position wins.
    const std::vector<uint8_t>& argumentTypes = programs[task.supplementaryIndex].argumentSlots;
    if (rmemWord_ == nullptr) {
      SPDLOG_ERROR("No host memory for RMEM words.");
      return StatusCode::Driver_FailedToAllocateHostMemory;
    }
    for (const CoreId& core : cores_) {
      const auto entry = desc.mRmemSlots.find(core);
      if (entry == desc.mRmemSlots.end()) continue;
      for (const RmemSlot& record : entry->second) {
        const auto listed = std::find(argumentTypes.begin(), argumentTypes.end(), record.type);
        if (listed == argumentTypes.end()) continue;
        const size_t argument = static_cast<size_t>(listed - argumentTypes.begin());
        if (argument >= task.supplementaryArgs.size()) {
          SPDLOG_ERROR("Supplementary program {} of bundle {} takes an argument of RMEM type {}, the task has {}.",
                       task.supplementaryIndex, b, record.type, task.supplementaryArgs.size());
          return StatusCode::InternalError;
        }
        // The low 4 bytes of the argument go through the shared staging word, one write per
        // record.
        std::memcpy(rmemWord_, &task.supplementaryArgs[argument], 4);
        const uint64_t written = driver_.writeMemoryBuffer(record.address, 0, 4, rmemWord_);
        if (written != 4) {
          SPDLOG_ERROR("Short RMEM write to core 0x{:x}: {} of {} bytes.", coreWord(core), written, 4);
          return StatusCode::Driver_FailedToWriteMemoryBuffer;
        }
      }
    }
    return StatusCode::OK;
  }

  const RmemImage& image = rmemImages_[b];
  if (!image.broken.empty()) {
    SPDLOG_ERROR("Cannot set up RMEM: {}.", image.broken);
    return StatusCode::Model_BrokenZFT;
  }
  // Nothing can have changed when no record takes request values and the bundle and slot are as
  // before.
  if (!hasRequestRmem_ && !bundleChanged && slot == lastSlot_) return StatusCode::OK;
  const auto entry = desc.mRmemSlots.find(coreId_);
  // No records, or no image for this core, means there is nothing to write.
  if (entry == desc.mRmemSlots.end() || entry->second.empty() || image.buffer == nullptr) return StatusCode::OK;
  const std::vector<RmemSlot>& records = entry->second;

  auto* words = static_cast<uint32_t*>(image.buffer);
  int64_t largest = -1;
  for (size_t k = 0; k < records.size(); ++k) {
    const RmemSlot& record = records[k];
    // buildRmemState checked that every index lies inside the image, so w is in range.
    const int64_t w = static_cast<int64_t>(record.index) - image.wordOffset;
    uint32_t value = 0;
    switch (valueOf(record.type)) {
      case RmemValue::DdrOffset:
        value = static_cast<uint32_t>(model_.mOldModelRegionOffset);
        break;
      case RmemValue::InputSlot:
        value = static_cast<uint32_t>(model_.mActivationManager.getActivationOffset(b, slot, true));
        break;
      case RmemValue::OutputSlot:
        value = static_cast<uint32_t>(model_.mActivationManager.getActivationOffset(b, slot, false));
        break;
      case RmemValue::None:
        // The word is left as it is and does not count toward the number of bytes sent.
        continue;
      case RmemValue::Request:
        // Request values are indexed by the record's position in the list, not by its word.
        if (k >= task.rmemValues.size()) {
          SPDLOG_ERROR("Cannot set up RMEM: bundle {}: RMEM record {} of core 0x{:x} needs a request value, the "
                       "request has {}.",
                       b, k, coreWord(coreId_), task.rmemValues.size());
          // The request's own values fall short; the bundle is sound.
          return StatusCode::Model_InvalidBatchParam;
        }
        value = static_cast<uint32_t>(task.rmemValues[k]);
        break;
      case RmemValue::Invalid:
        SPDLOG_ERROR("Failed to write RMEM: Invalid RmemType, 0x{:x}", record.type);
        return StatusCode::Model_InvalidRmemType;
    }
    words[w] = value;
    largest = std::max(largest, w);
  }

  // In this mode nothing is written to RMEM; the values are placed into the INITSTART binaries of
  // the bundle's core images that belong to cores_.
  if (reloadBinary && initstartRmem) {
    TraceScope patch(traceEventRecorder(), TraceCategory{}, "update initstart rmem");
    std::map<uint32_t, uint32_t> values;
    // Keyed by word index and read back from the image, so words of ignored records give whatever
    // the image holds.
    for (const RmemSlot& record : records) values[record.index] = words[record.index - image.wordOffset];
    const std::string chip(accelerator_.config.chipName);
    if (static_cast<size_t>(b) < model_.mNPUBinBuffers.size()) {
      for (const CoreImage& segment : model_.mNPUBinBuffers[b].coreImages) {
        if (std::find(cores_.begin(), cores_.end(), segment.core) == cores_.end()) continue;
        const int rc = patchInstructionValues(segment.buffer.data, segment.buffer.size, values, chip);
        if (rc != 0) {
          SPDLOG_ERROR("[{:x}] Failed to update RMEM into initstart (rc={})", coreWord(segment.core), rc);
          return StatusCode::Driver_FailedToWriteMemoryBuffer;
        }
      }
    }
    return StatusCode::OK;
  }

  // No word was filled, so there is nothing to send.
  if (largest < 0) return StatusCode::OK;
  // Only the words up to the highest one written are sent.
  const uint64_t bytes = std::min<uint64_t>(static_cast<uint64_t>(largest + 1) * 4, image.size);
  const std::vector<CoreId>& targets = initstartRmem ? cores_ : expandedCores_;
  for (const CoreId& core : targets) {
    const auto base = rmemBases_.find(core);
    if (base == rmemBases_.end()) {
      SPDLOG_ERROR("Cannot set up RMEM: bundle {}: {}.", b,
                   rmemBasesBroken_.empty() ? fmt::format("core 0x{:x} has no RMEM region", coreWord(core))
                                            : rmemBasesBroken_);
      return StatusCode::Model_BrokenZFT;
    }
    const uint64_t written =
        driver_.writeMemoryBuffer(base->second + static_cast<uint64_t>(image.wordOffset) * 4, 0, bytes, image.buffer);
    if (written != bytes) {
      SPDLOG_ERROR("Short RMEM write to core 0x{:x}: {} of {} bytes.", coreWord(core), written, bytes);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
  }
  return StatusCode::OK;
}

}  // namespace vantorel
