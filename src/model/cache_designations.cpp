// The KV-cache areas of a bundle: copied from the file or synthesised between the
// inputs and outputs of every core, and the tensor area sizes they are measured by.
#include <algorithm>
#include <limits>

#include "model/internal_utils.h"
#include "model/npu_op_desc.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Rounding step, passed to roundUpTo, for the channel extent of a sequence-typed input when
// updateCacheDesignations sizes the input areas of a core.
constexpr uint64_t kCacheChannelRound = 64;
// Written as the index of every placement that updateCacheDesignations synthesises.
constexpr uint8_t kCacheRegionCode = 6;

// The size rule is picked in a fixed order: a nonzero sequence_limit wins, then io_type 4, then
// the plain NPU extents. On overflow or a negative maximum, one error line is logged and
// Model_BrokenZFT is returned. Example for io_type 4: a height maximum of 8 with original height 2
// gives 16, and an NPU height of 12 leaves it at 16; an NPU height of 20 would win instead.
template <typename Record>
StatusCode areaSizeOf(const Record& record, int position, const std::vector<zft::SequenceLength>& sequenceLengths,
                      uint64_t channelRound, bool isInput, uint64_t& size) {
  // Assigns size only when the whole product fits in 64 bits. A zero factor gives a size of 0,
  // which is accepted.
  const auto product = [&](std::initializer_list<uint64_t> factors) {
    uint64_t result = 1;
    for (const uint64_t factor : factors) {
      if (__builtin_mul_overflow(result, factor, &result)) return false;
    }
    size = result;
    return true;
  };
  const auto outOfRange = [&] {
    // The message shows the NPU extents even when a sequence rule is what failed.
    SPDLOG_ERROR("Model file value out of range: the area of ({}, {}, {}) in {}[{}]", record.height, record.width,
                 record.channel, tensorListName(isInput), position);
    return StatusCode::Model_BrokenZFT;
  };
  if (record.sequence_limit != 0) {
    if (!product({record.sequence_limit, record.original_channel, record.original_width, record.original_height})) {
      return outOfRange();
    }
    return StatusCode::OK;
  }
  constexpr uint8_t kSequenceIoType = 4;
  if (record.io_type == kSequenceIoType) {
    const std::vector<int32_t> ids = sequenceIds(record);
    const uint32_t originals[3] = {record.original_height, record.original_width, record.original_channel};
    const uint32_t npu[3] = {record.height, record.width, record.channel};
    uint64_t extents[3] = {};
    for (int axis = 0; axis < 3; ++axis) {
      StatusCode status = StatusCode::OK;
      // getMaxSequenceSize reports its own failures through status, which is returned unchanged.
      const int maximum = getMaxSequenceSize(isInput, position, axis, sequenceLengths, ids[axis], status);
      if (status != StatusCode::OK) return status;
      if (maximum < 0) return outOfRange();
      // Cannot overflow: a non-negative int times a uint32 stays below 2^63.
      uint64_t extent = static_cast<uint64_t>(maximum) * originals[axis];
      if (axis == 2 && !roundUpTo(extent, channelRound, extent)) return outOfRange();
      // The NPU extent is a floor for each axis.
      extents[axis] = std::max<uint64_t>(extent, npu[axis]);
    }
    if (!product({extents[0], extents[1], extents[2]})) return outOfRange();
    return StatusCode::OK;
  }
  if (!product({record.channel, record.width, record.height})) return outOfRange();
  return StatusCode::OK;
}

}  // namespace

StatusCode tensorAreaSize(const zft::Input& record, int position, const std::vector<zft::SequenceLength>& sequenceLengths,
                          uint64_t channelRound, uint64_t& size) {
  return areaSizeOf(record, position, sequenceLengths, channelRound, true, size);
}

StatusCode tensorAreaSize(const zft::Output& record, int position,
                          const std::vector<zft::SequenceLength>& sequenceLengths, uint64_t channelRound,
                          uint64_t& size) {
  return areaSizeOf(record, position, sequenceLengths, channelRound, false, size);
}

// Clears the output first, so a failed call leaves no designations from an earlier bundle.
// Designations in the file are copied as they are. With none, and no cached sequence-length
// record, the result stays empty. Otherwise one designation, cache_0 with one batch, gets one
// placement per core. It starts at the highest end of the core's input areas and spans up to the
// lowest output address. Example: an input at 0x800 of 0x800 bytes and an output at 0x3000 give a
// placement at 0x1000 of 0x2000 bytes.
StatusCode updateCacheDesignations(std::vector<zft::CacheDesignation>& designations, const zft::Bundle& bundle,
                                   const std::map<CoreId, CoreRegisters>& registers) {
  designations.clear();
  if (!bundle.getCacheDesignations().empty()) {
    designations = bundle.getCacheDesignations();
    return StatusCode::OK;
  }
  const std::vector<zft::SequenceLength>& sequenceLengths = bundle.getSequenceLengths();
  if (std::none_of(sequenceLengths.begin(), sequenceLengths.end(),
                   [](const zft::SequenceLength& s) { return s.cached != 0; })) {
    return StatusCode::OK;
  }
  zft::CacheDesignation cache;
  cache.cache_type = static_cast<uint8_t>(CacheType::Default);
  cache.name = "cache_0";
  cache.size = 0;
  cache.batches.push_back(zft::CacheBatch{0, {}});
  bool sized = false;
  for (const zft::CoreConfig& core : bundle.getCores()) {
    // Global-mode configurations are taken only for the global core itself.
    if (core.core_mode == static_cast<uint32_t>(CoreMode::Global) && core.core_id.core != Core::GlobalCore) continue;
    // Finds the first placement of a record on this core. Records without one count neither toward
    // the input end nor toward the output start.
    const auto onCore = [&](const auto& record) -> const zft::Placement* {
      for (const zft::Placement& placement : record.placements) {
        if (placement.core_config.core_id == core.core_id) return &placement;
      }
      return nullptr;
    };
    const auto unplaced = [&](const zft::Placement& placement) {
      SPDLOG_ERROR("[0x{:x}] Failed to initialize CacheDesignation - core 0x{:x} of a designation has no registers",
                   coreWord(core.core_id), coreWord(effectiveCoreId(placement)));
      return StatusCode::Model_BrokenZFT;
    };
    uint64_t inputEnd = 0;
    for (size_t i = 0; i < bundle.getInputs().size(); ++i) {
      const zft::Placement* placement = onCore(bundle.getInputs()[i]);
      if (placement == nullptr) continue;
      uint64_t size = 0, address = 0, end = 0;
      const StatusCode status =
          tensorAreaSize(bundle.getInputs()[i], static_cast<int>(i), sequenceLengths, kCacheChannelRound, size);
      if (status != StatusCode::OK) return status;
      // A flag-0 placement needs its core in registers; a missing core or an overflowing sum fails
      // the whole call.
      if (!effectiveAddress(*placement, registers, address)) return unplaced(*placement);
      if (__builtin_add_overflow(address, size, &end)) {
        SPDLOG_ERROR("Model file value out of range: 0x{:x} + {} in inputs[{}]", address, size, i);
        return StatusCode::Model_BrokenZFT;
      }
      inputEnd = std::max(inputEnd, end);
    }
    bool hasOutput = false;
    uint64_t outputStart = std::numeric_limits<uint64_t>::max();
    for (const zft::Output& output : bundle.getOutputs()) {
      const zft::Placement* placement = onCore(output);
      if (placement == nullptr) continue;
      uint64_t address = 0;
      if (!effectiveAddress(*placement, registers, address)) return unplaced(*placement);
      outputStart = std::min(outputStart, address);
      hasOutput = true;
    }
    // An empty area (outputs starting where the inputs end) holds no cache.
    if (inputEnd == 0 || !hasOutput || outputStart <= inputEnd) {
      SPDLOG_ERROR("[0x{:x}] Failed to initialize CacheDesignation -Invalid cache area (0x{:x} ~ 0x{:x})",
                   coreWord(core.core_id), inputEnd, outputStart);
      return StatusCode::Model_BrokenZFT;
    }
    zft::Placement area;
    area.address = inputEnd;
    // A nonzero flag makes effectiveAddress take the address as it stands, so this already-rebased
    // start is not rebased again.
    area.flag = 1;
    area.core_config = core;
    area.index = kCacheRegionCode;
    cache.batches.front().placements.push_back(area);
    const uint64_t size = outputStart - inputEnd;
    // The first core fixes the size, and every later core must leave exactly the same gap.
    if (!sized) {
      cache.size = size;
      sized = true;
    } else if (cache.size != size) {
      SPDLOG_ERROR("Failed to initialize CacheDesignation - Different size");
      return StatusCode::Model_BrokenZFT;
    }
  }
  // When the loop takes no core, the designation is still added, with size 0 and no placements.
  designations.push_back(std::move(cache));
  return StatusCode::OK;
}

// Only the pointer is kept, so the bundle must outlive this description; its request and
// address-table methods read it. mCoreRegisters must already hold the cores of the bundle's flag-0
// placements when a cache area is synthesised.
StatusCode NPUOpDesc::setBundle(const zft::Bundle& bundle) {
  mBundle = &bundle;
  return updateCacheDesignations(mCacheDesignations, bundle, mCoreRegisters);
}

}  // namespace vantorel
