// The NPU op description of one bundle and the building of its input and output
// designations: sequence-length checks, channel blocks, scales, index and run tables.
#include "model/npu_op_desc.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "hwprof/hardware_description.h"
#include "model/internal_utils.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Layout kinds whose run tables the model file carries.
bool carriesRunTables(uint8_t layoutKind) { return layoutKind >= 1 && layoutKind <= 3; }

// Names a tensor for log messages: its list name, its index, and the record's name in parentheses.
template <typename Record>
std::string tensorName(bool isInput, size_t index, const Record& record) {
  return fmt::format("{}[{}] ({})", tensorListName(isInput), index, record.name);
}

// Turns an index-table status into the reason text of a refusal message. The channel block and the
// element counts appear only in their matching cases.
std::string describe(IndexTableStatus status, int64_t channelBlock, uint64_t userElements, uint64_t pieceElements) {
  switch (status) {
    case IndexTableStatus::Ok:
      return "no fault";
    case IndexTableStatus::TooLarge:
      return "an element count or a position exceeds 2^31 - 1";
    case IndexTableStatus::ZeroDimension:
      return "a reshaped dimension it divides by is 0";
    case IndexTableStatus::BadChannelBlock:
      return fmt::format("channel block {} is below 1", channelBlock);
    case IndexTableStatus::BadFormat:
      return "unknown memory format";
    case IndexTableStatus::OutsidePiece:
      return fmt::format("the layout of its {} elements passes the end of the {}-element NPU piece", userElements,
                         pieceElements);
  }
  // Reached only for a status value outside the listed cases.
  return "unknown fault";
}

// The axis check of checkSequenceLengthValid for one axis map of record k.
bool checkAxes(size_t k, const zft::SequenceLength& record, const std::map<int, std::vector<zft::SequenceLengthAxis>>& axes,
               const std::vector<std::vector<int32_t>>& ids) {
  // One flag per height, width and channel axis of each tensor, set when record k claims that
  // axis, so that duplicates are caught.
  std::vector<std::array<bool, 3>> seen(ids.size(), {false, false, false});
  for (const auto& [tensor, list] : axes) {
    // Tensor keys come from the file and may be negative or past the end of the bundle's list.
    if (tensor < 0 || static_cast<size_t>(tensor) >= ids.size()) {
      SPDLOG_ERROR("Index {} out of range [0, {}).", tensor, ids.size());
      return false;
    }
    if (list.empty() && (record.type == seqlen_type::kFromShape || record.type == seqlen_type::kProduct)) {
      // The request checks read the first axis of such an entry.
      SPDLOG_ERROR("SequenceLength[{}] lists tensor {} without axes.", k, tensor);
      return false;
    }
    for (const zft::SequenceLengthAxis& axis : list) {
      // Only height, width and channel exist: any other axis indexes past a tensor's three factors.
      if (axis.source == axis_kind::kInvalid || toAxisIndex(axis.axis) < 0) {
        SPDLOG_ERROR("SequenceLength has an invalid axis.");
        return false;
      }
      if (!std::isfinite(axis.factor) || axis.factor == 0.0f || !std::isfinite(axis.offset)) {
        // Requests divide by the scale.
        SPDLOG_ERROR("SequenceLength[{}] has an axis with scale {} and bias {}.", k, axis.factor, axis.offset);
        return false;
      }
      // A batch record may list only axes whose source is batch.
      if (record.type == seqlen_type::kBatch) {
        if (axis.source != axis_kind::kBatch) {
          SPDLOG_ERROR("Batch SequenceLength should have only Batch axis.");
          return false;
        }
      }
      // Product records skip the ownership and duplicate checks, so one axis may appear in more
      // than one product record.
      if (record.type == seqlen_type::kProduct) continue;
      // The tensor's sequence id for this axis must point back at record k. For example, an id of
      // 4 passes only while record 4 is being checked.
      const int32_t expected = ids[tensor][axis.axis];
      if (expected != static_cast<int32_t>(k)) {
        SPDLOG_ERROR("SequenceLengthAxis is mismatched (expected: {}, actual: {}).", expected, k);
        return false;
      }
      if (seen[tensor][axis.axis]) {
        SPDLOG_ERROR("Duplicated axes are detected.");
        return false;
      }
      seen[tensor][axis.axis] = true;
    }
  }
  return true;
}

// Checks that every RmemId position of record k indexes rmemIds and has the right type: the
// sequence-length type for the sequence list, a cache-related type for the cache list. An empty
// list passes.
StatusCode checkRmemPositions(size_t k, const std::vector<int>& positions, const std::vector<zft::RmemId>& rmemIds,
                              bool cacheRelated) {
  for (const int m : positions) {
    if (m < 0 || static_cast<size_t>(m) >= rmemIds.size()) {
      SPDLOG_ERROR("SequenceLength[{}] RmemId index {} out of range [0, {}).", k, m, rmemIds.size());
      return StatusCode::Model_BrokenZFT;
    }
    const uint8_t type = rmemIds[m].type;
    if (!cacheRelated && type != rmem_type::kSequenceLength) {
      SPDLOG_ERROR("Invalid RmemType - {} th RmemId should be SequenceLength.", m);
      return StatusCode::Model_BrokenZFT;
    }
    if (cacheRelated && !rmem_type::isCacheRelated(type)) {
      SPDLOG_ERROR("Invalid RmemType - {} th RmemId should be related to Cache.", m);
      return StatusCode::Model_BrokenZFT;
    }
  }
  return StatusCode::OK;
}

template <typename Record>
bool copyRunTable(const Record& record, Designation& designation) {
  // Only the first tail entry is read; a record without tail entries leaves the tables empty and
  // succeeds.
  if (record.tail_entries.empty()) return true;
  const zft::TailEntry& entry = record.tail_entries.front();
  const auto copy = [](const std::vector<uint32_t>& from, std::vector<int32_t>& to) {
    to.reserve(from.size());
    for (const uint32_t value : from) {
      // A value above INT32_MAX refuses the entry. The table being filled stays partly filled, and
      // && keeps the later tables from being copied.
      if (value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
      to.push_back(static_cast<int32_t>(value));
    }
    return true;
  };
  return copy(entry.first, designation.srcOffsets) && copy(entry.second, designation.runLengths) &&
         copy(entry.third, designation.dstOffsets);
}

// The index and run tables of a designation whose other fields are set.
template <typename Record>
StatusCode buildTables(const Record& record, const std::string& name, bool isInput, uint64_t pieceElements,
                       uint64_t userElements, Designation& designation) {
  const BufferInfo& info = designation.bufferInfo;
  const uint32_t channelBlock = designation.channelBlock;
  // Layout kind 0 builds both index tables from the buffer geometry and derives the run tables
  // from the HWC table. Other kinds take their run tables from the file.
  if (designation.layoutKind == 0) {
    IndexTableStatus built = buildHWCIndexTable(info, channelBlock, MemoryFormat::HWC, isInput,
                                                designation.hwcIndexTable, pieceElements);
    // The CHW table is built only when the HWC one succeeded.
    if (built == IndexTableStatus::Ok) {
      built = buildHWCIndexTable(info, channelBlock, MemoryFormat::CHW, isInput, designation.chwIndexTable,
                                 pieceElements);
    }
    if (built != IndexTableStatus::Ok) {
      SPDLOG_ERROR("Index table of {} refused: {}.", name, describe(built, channelBlock, userElements, pieceElements));
      return StatusCode::Model_BrokenZFT;
    }
    // The CHW table holds the same positions in another order.
    const std::string fault = findIndexTableFault(designation.hwcIndexTable, pieceElements);
    if (!fault.empty()) {
      SPDLOG_ERROR("Index table of {} refused: {}.", name, fault);
      return StatusCode::Model_BrokenZFT;
    }
    RunTable runs = buildHWCIndexTables(designation.hwcIndexTable, isInput);
    designation.srcOffsets = std::move(runs.srcOffsets);
    designation.runLengths = std::move(runs.runLengths);
    designation.dstOffsets = std::move(runs.dstOffsets);
  } else {
    if (!copyRunTable(record, designation)) {
      SPDLOG_ERROR("Run table of {} refused: a value exceeds 2^31 - 1.", name);
      return StatusCode::Model_BrokenZFT;
    }
    // Only kinds 1 to 3 have their copied tables checked against the element counts.
    if (carriesRunTables(designation.layoutKind)) {
      const RunTable runs{designation.srcOffsets, designation.runLengths, designation.dstOffsets};
      const std::string fault = findRunTableFault(runs, isInput, userElements, pieceElements);
      if (!fault.empty()) {
        SPDLOG_ERROR("Run table of {} refused: {}.", name, fault);
        return StatusCode::Model_BrokenZFT;
      }
    }
  }
  // Extents are measured for every layout kind, including one whose tables are empty.
  designation.runExtents = measureRunTable(designation.srcOffsets, designation.runLengths, designation.dstOffsets);
  return StatusCode::OK;
}

// Everything of one input or output record except its position in the bundle's lists.
template <typename Record>
StatusCode buildDesignation(const Record& record, size_t index, bool isInput, const zft::Bundle& bundle,
                            uint32_t channelBlock, bool rowPitchOff, Designation& designation,
                            std::set<DataType>& dataTypes) {
  const std::string name = tensorName(isInput, index, record);
  // A zero in any original dimension refuses the record before any other field is read.
  if (record.original_height == 0 || record.original_width == 0 || record.original_channel == 0) {
    // Requests divide by the original dimensions.
    SPDLOG_ERROR("Original shape of {} is ({}, {}, {}): every dimension must be positive.", name,
                 record.original_height, record.original_width, record.original_channel);
    return StatusCode::Model_BrokenZFT;
  }
  const std::vector<zft::SequenceLength>& sequenceLengths = bundle.getSequenceLengths();
  const std::vector<int32_t> ids = sequenceIds(record);
  const uint32_t originals[3] = {record.original_height, record.original_width, record.original_channel};
  uint32_t maxima[3] = {};
  // Each axis's maximum sequence size times its original dimension bounds the buffer. For example,
  // maximum 128 with original height 4 gives max_height 512. An id of -1 gives a maximum of 0, and
  // so a bound of 0.
  for (int axis = 0; axis < 3; ++axis) {
    StatusCode status = StatusCode::OK;
    const int maximum = getMaxSequenceSize(isInput, static_cast<int>(index), axis, sequenceLengths, ids[axis], status);
    if (status != StatusCode::OK) return status;
    const int64_t extent = static_cast<int64_t>(maximum) * originals[axis];
    // The product is taken in 64 bits, and a negative maximum or a result above UINT32_MAX is
    // refused.
    if (extent < 0 || extent > std::numeric_limits<uint32_t>::max()) {
      SPDLOG_ERROR("Model file value out of range: {} in {}[{}]", extent, tensorListName(isInput), index);
      return StatusCode::Model_BrokenZFT;
    }
    maxima[axis] = static_cast<uint32_t>(extent);
  }

  BufferInfo& info = designation.bufferInfo;
  info.original_height = record.original_height;
  info.original_width = record.original_width;
  info.original_channel = record.original_channel;
  info.reshaped_height = record.reshaped_height;
  info.reshaped_width = record.reshaped_width;
  info.reshaped_channel = record.reshaped_channel;
  info.height = record.height;
  info.width = record.width;
  info.channel = record.channel;
  info.max_height = maxima[0];
  info.max_width = maxima[1];
  info.max_channel = maxima[2];
  info.max_cache_size = 0;
  // Only inputs get a cache size: the largest max_cache_size among the records their in-range ids
  // name. Outputs keep 0.
  if (isInput) {
    for (const int32_t id : ids) {
      if (id >= 0 && static_cast<size_t>(id) < sequenceLengths.size()) {
        info.max_cache_size = std::max(info.max_cache_size, sequenceLengths[id].max_cache_size);
      }
    }
  }

  StatusCode status = StatusCode::OK;
  designation.scale = readScale(record.scales, record.per_channel_scale != 0, isInput, record.zero_points,
                                record.has_zero_points != 0, record.original_channel, status);
  if (status != StatusCode::OK) return status;

  designation.layoutKind = record.data_type;
  designation.dataType = record.npu_data_type;
  designation.channelBlock = channelBlock;
  // When the bundle has a total-length RmemId, row pitch is 0 for every designation; otherwise it
  // is the record's sequence_limit.
  designation.rowPitch = rowPitchOff ? 0 : record.sequence_limit;

  uint64_t pieceElements = 0;
  // The piece size is the element count for factors 1, 1, 1. A false return is reported as the
  // record's height, width and channel being out of range.
  if (!designation.npuElementCount(1, 1, 1, pieceElements)) {
    SPDLOG_ERROR("Model file value out of range: {} x {} x {} in {}[{}]", record.height, record.width,
                 record.channel, tensorListName(isInput), index);
    return StatusCode::Model_BrokenZFT;
  }
  // The three 32-bit original dimensions are multiplied in 64 bits.
  const uint64_t userElements = uint64_t{record.original_height} * record.original_width * record.original_channel;
  // The tables are sized from file values checked against the piece; one the
  // piece allows may still be more than the process can have.
  try {
    if (const StatusCode tables = buildTables(record, name, isInput, pieceElements, userElements, designation);
        tables != StatusCode::OK) {
      return tables;
    }
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Index tables of {} refused: no memory for tables of {} elements.", name, userElements);
    return StatusCode::BadAlloc;
  }

  // The record's byte list and its NPU data type together form its data-type set, which is filled
  // only after the tables succeed.
  for (const uint8_t type : record.byte_list) dataTypes.insert(static_cast<DataType>(type));
  dataTypes.insert(static_cast<DataType>(record.npu_data_type));
  return StatusCode::OK;
}

}  // namespace

// Values 0 to 2 map to themselves; any other value gives -1.
int toAxisIndex(uint8_t axis) { return axis <= 2 ? axis : -1; }

// The result is the record's max sequence length, or its max cache size for an includes-cache
// axis, times the axis factor plus the offset, rounded to int32. For example, length 256, factor
// 0.5 and offset 1 give 129.
int getMaxSequenceSize(bool isInput, int tensorIndex, int axis, const std::vector<zft::SequenceLength>& sequenceLengths,
                       int sequenceId, StatusCode& status) {
  // Ids below -1 or past the last record fail; -1 means the axis has no sequence record and gives
  // 0 with OK.
  if (sequenceId < -1 || (sequenceId >= 0 && static_cast<size_t>(sequenceId) >= sequenceLengths.size())) {
    SPDLOG_ERROR("Failed to find target SequenceLength");
    status = StatusCode::Model_BrokenZFT;
    return 0;
  }
  status = StatusCode::OK;
  if (sequenceId == -1) return 0;
  const zft::SequenceLength& record = sequenceLengths[sequenceId];
  const auto& axes = isInput ? record.inputs : record.outputs;
  const auto entry = axes.find(tensorIndex);
  if (entry != axes.end()) {
    // The first listed entry for the requested axis wins.
    for (const zft::SequenceLengthAxis& candidate : entry->second) {
      if (toAxisIndex(candidate.axis) != axis) continue;
      const uint32_t base =
          candidate.source == axis_kind::kIncludesCache ? record.max_cache_size : record.max_sequence_length;
      int32_t result = 0;
      if (!roundToInt32(static_cast<float>(base) * candidate.factor + candidate.offset, result)) {
        SPDLOG_ERROR("Model file value out of range: {} in SequenceLengths[{}]",
                     static_cast<float>(base) * candidate.factor + candidate.offset, sequenceId);
        status = StatusCode::Model_BrokenZFT;
        return 0;
      }
      return result;
    }
  }
  // A record that the tensor's id names but that has no entry for this axis makes the file broken;
  // -1 comes back with the failure status.
  SPDLOG_ERROR("SequenceLengths[{}] has no axis {} for {}[{}].", sequenceId, axis, tensorListName(isInput),
               tensorIndex);
  status = StatusCode::Model_BrokenZFT;
  return -1;
}

// Channel blocks come from the first core's factor0 and factor1. A value below 2, or a bundle
// without cores, falls back to the hardware's general params 9 and 10. For example, factor0 16
// keeps 16, while factor0 1 takes the hardware value.
StatusCode readChannelBlocks(const zft::Bundle& bundle, const hwprof::HardwareDescription& hardware,
                             uint32_t& inputBlock, uint32_t& outputBlock) {
  uint64_t input = bundle.getCores().empty() ? 0 : bundle.getCores().front().factor0;
  uint64_t output = bundle.getCores().empty() ? 0 : bundle.getCores().front().factor1;
  if (input < 2) input = hardware.getGeneralParam9();
  if (output < 2) output = hardware.getGeneralParam10();
  constexpr uint64_t kLargest = std::numeric_limits<int32_t>::max();
  // Fallback values are checked too, so a hardware value of 0 refuses the bundle.
  if (input < 1 || input > kLargest || output < 1 || output > kLargest) {
    SPDLOG_ERROR("Model file value out of range: channel blocks {} and {} in cores[0]", input, output);
    return StatusCode::Model_BrokenZFT;
  }
  inputBlock = static_cast<uint32_t>(input);
  outputBlock = static_cast<uint32_t>(output);
  return StatusCode::OK;
}

// Validates every sequence-length record against the sequence ids of the bundle's inputs and
// outputs and against its RmemIds. It stops at the first bad record.
StatusCode checkSequenceLengthValid(const zft::Bundle& bundle) {
  std::vector<std::vector<int32_t>> inputIds, outputIds;
  for (const zft::Input& input : bundle.getInputs()) inputIds.push_back(sequenceIds(input));
  for (const zft::Output& output : bundle.getOutputs()) outputIds.push_back(sequenceIds(output));
  const std::vector<zft::SequenceLength>& records = bundle.getSequenceLengths();
  for (size_t k = 0; k < records.size(); ++k) {
    const zft::SequenceLength& record = records[k];
    if (record.type == seqlen_type::kInvalid) {
      SPDLOG_ERROR("SequenceLengths[{}] has Invalid SequenceLengthType.", k);
      return StatusCode::Model_BrokenZFT;
    }
    // Only batch records may have no input axes.
    if (record.type != seqlen_type::kBatch && record.inputs.empty()) {
      SPDLOG_ERROR("SequenceLength[{}] has no input axes.", k);
      return StatusCode::Model_BrokenZFT;
    }
    if (!checkAxes(k, record, record.inputs, inputIds)) {
      SPDLOG_ERROR("SequenceLengths[{}] has invalid input axes.", k);
      return StatusCode::Model_BrokenZFT;
    }
    if (!checkAxes(k, record, record.outputs, outputIds)) {
      SPDLOG_ERROR("SequenceLengths[{}] has invalid output axes.", k);
      return StatusCode::Model_BrokenZFT;
    }
    StatusCode status = checkRmemPositions(k, record.sequence_rmem_indexes, bundle.getRmemIds(), false);
    if (status != StatusCode::OK) return status;
    // A cached record needs at least one cache RmemId; an uncached one may list none.
    if (record.cached != 0 && record.cache_rmem_indexes.empty()) {
      SPDLOG_ERROR("SequenceLength[{}] is cached but has no cache Rmem ID.", k);
      return StatusCode::Model_BrokenZFT;
    }
    status = checkRmemPositions(k, record.cache_rmem_indexes, bundle.getRmemIds(), true);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

Scale readScale(const std::vector<float>& scales, bool perChannel, bool isInput, const std::vector<int8_t>& zeroPoints,
                bool hasZeroPoints, uint32_t channels, StatusCode& status) {
  // Failure is set first and OK only at the end, so every early return gives an empty Scale with
  // Model_InvalidScaleValue.
  status = StatusCode::Model_InvalidScaleValue;
  // A uniform scale must have exactly one value; this check and the next refuse more than one and
  // none.
  if (!perChannel && scales.size() > 1) {
    SPDLOG_ERROR("Input Property implies uniform scale, but the real data has more than one element.");
    return {};
  }
  if (!perChannel && scales.empty()) {
    SPDLOG_ERROR("Uniform scale has no value.");
    return {};
  }
  if (perChannel && scales.size() != channels) {
    // Repositioning reads one scale per original channel.
    SPDLOG_ERROR("Channel-wise scale has {} values for {} channels.", scales.size(), channels);
    return {};
  }
  Scale scale;
  scale.scale_list.reserve(scales.size());
  for (const float value : scales) {
    if (isInput && (value == 0.0f || !std::isfinite(value))) {
      // Inputs are multiplied by the reciprocal.
      SPDLOG_ERROR("Input scale {} is not a finite non-zero value.", value);
      return {};
    }
    // For example, an input scale of 0.25 is stored as 4; output scales are stored as given and
    // are not checked for zero.
    scale.scale_list.push_back(isInput ? 1.0f / value : value);
  }
  // Zero points make the scale asymmetric only when the flag is set and the list is non-empty.
  if (hasZeroPoints && !zeroPoints.empty()) {
    scale.is_asymmetric = true;
    if (perChannel && zeroPoints.size() != scales.size()) {
      SPDLOG_ERROR("Asymmetric channel-wise zero_points size ({}) does not match scales size ({}).",
                   zeroPoints.size(), scales.size());
      return {};
    }
    scale.zero_points = zeroPoints;
  }
  // A uniform scale moves its single value to scale and, when asymmetric, the first zero point to
  // zero_point, emptying both lists.
  if (!perChannel) {
    scale.scale = scale.scale_list.front();
    scale.scale_list.clear();
    scale.is_uniform = true;
    if (scale.is_asymmetric) {
      scale.zero_point = scale.zero_points.front();
      scale.zero_points.clear();
    }
  }
  status = StatusCode::OK;
  return scale;
}

// Builds the description in steps: core registers and RMEM bases, the sequence-length check,
// channel blocks, input then output designations, RMEM slots, then cache designations. Each step
// sets status, and the first failure returns with the members built so far. mBundle keeps the
// address of `bundle`, so the bundle must outlive this object.
NPUOpDesc::NPUOpDesc(const zft::Bundle& bundle, const hwprof::HardwareDescription& hardware, StatusCode& status)
    : mBundle(&bundle) {
  std::map<CoreId, uint64_t> rmemBases;
  for (const zft::CoreConfig& core : bundle.getCores()) {
    CoreRegisters registers;
    status = readCoreRegisters(core.core_id, hardware, registers);
    if (status != StatusCode::OK) return;
    mCoreRegisters[core.core_id] = registers;
    rmemBases[core.core_id] = hardware.getCluster(static_cast<int>(core.core_id.cluster))
                                  .getCore(static_cast<int>(core.core_id.core))
                                  .getRegionAddress(hwprof::RMEM);
  }

  status = checkSequenceLengthValid(bundle);
  if (status != StatusCode::OK) return;

  const std::vector<zft::RmemId>& rmemIds = bundle.getRmemIds();
  // Any total-length RmemId in the bundle turns row pitch off for all of its inputs and outputs.
  const bool rowPitchOff = std::any_of(rmemIds.begin(), rmemIds.end(),
                                       [](const zft::RmemId& r) { return r.type == rmem_type::kTotalLength; });
  uint32_t inputBlock = 0, outputBlock = 0;
  status = readChannelBlocks(bundle, hardware, inputBlock, outputBlock);
  if (status != StatusCode::OK) return;
  // Only the input block is kept as a member; the output block is used just while the outputs are
  // built.
  mInputChannelBlock = inputBlock;

  // Builds designations in record order, appending each one and its data-type set only on success,
  // so position i always matches record i.
  const auto build = [&](const auto& records, bool isInput, uint32_t block, std::vector<Designation>& designations,
                         std::vector<std::set<DataType>>& dataTypes) {
    for (size_t i = 0; i < records.size(); ++i) {
      Designation designation;
      std::set<DataType> types;
      const StatusCode built =
          buildDesignation(records[i], i, isInput, bundle, block, rowPitchOff, designation, types);
      if (built != StatusCode::OK) return built;
      designations.push_back(std::move(designation));
      dataTypes.push_back(std::move(types));
    }
    return StatusCode::OK;
  };
  status = build(bundle.getInputs(), true, inputBlock, mInputDesignations, mInputDataTypes);
  if (status != StatusCode::OK) return;
  status = build(bundle.getOutputs(), false, outputBlock, mOutputDesignations, mOutputDataTypes);
  if (status != StatusCode::OK) return;

  // Every core gets a slot list, even when the hardware has no RMEM.
  for (const zft::CoreConfig& core : bundle.getCores()) mRmemSlots[core.core_id];
  if (hardware.supportsRmem()) {
    // Slots are appended per RmemId and then per core, so each core's list follows the RmemId
    // order.
    for (size_t r = 0; r < rmemIds.size(); ++r) {
      for (const zft::CoreConfig& core : bundle.getCores()) {
        uint64_t address = 0;
        // A slot's address is the core's RMEM base plus the id in 4-byte words; for example, base
        // 0x1000 and id 3 give 0x100C. Overflow refuses the file.
        if (__builtin_add_overflow(rmemBases[core.core_id], uint64_t{rmemIds[r].id} * 4, &address)) {
          SPDLOG_ERROR("Model file value out of range: {} in RmemId[{}]", rmemIds[r].id, r);
          status = StatusCode::Model_BrokenZFT;
          return;
        }
        mRmemSlots[core.core_id].push_back(RmemSlot{rmemIds[r].type, rmemIds[r].id, address});
      }
    }
    // Every core received a slot for each RmemId, so the lists are empty here only when the bundle
    // has no RmemIds. Each such core then gets one type-0, id-0 slot at its RMEM base.
    if (hardware.getHwName() == "quendal-ra" && bundle.getRelocationInfo().empty()) {
      for (auto& [core, slots] : mRmemSlots) {
        if (slots.empty()) slots.push_back(RmemSlot{0, 0, rmemBases[core]});
      }
    }
  }

  // Cache designations are built last, from the registers read above, and their status becomes the
  // constructor's result.
  status = updateCacheDesignations(mCacheDesignations, bundle, mCoreRegisters);
}

}  // namespace vantorel
