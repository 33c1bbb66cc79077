#pragma once

// Helpers shared by the NPU op description and the activation manager:
// sequence-length maxima, core words, effective addresses and the checked
// arithmetic that every value read from a model file or a request goes through.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/checked_math.h"
#include "model/npu_op_desc.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel {

// RMEM entry kinds that the model lifecycle tells apart.
namespace rmem_type {
inline constexpr uint8_t kSequenceLength = 1;
inline constexpr uint8_t kCacheSize = 2;
inline constexpr uint8_t kWindowedCacheSize = 11;
inline constexpr uint8_t kCacheId = 15;
inline constexpr uint8_t kBatchCount = 18;
// Receives the batch count or the total length; its presence in a bundle also
// sets every row pitch of the bundle to 0.
inline constexpr uint8_t kTotalLength = 19;
inline constexpr uint8_t kSequenceStart = 20;
inline constexpr uint8_t kBatchStart = 21;
inline bool isCacheRelated(uint8_t type) { return type >= 2 && type <= 11; }
// The task path writes these from the request's row of RMEM values: a
// request that brings no row cannot run on a bundle that has one of them.
inline bool takesRequestValue(uint8_t type) {
  return type == kSequenceLength || type == kCacheSize || type == kWindowedCacheSize || type == kCacheId ||
         (type >= kBatchCount && type <= kBatchStart);
}
}  // namespace rmem_type

// Sequence-length record types.
namespace seqlen_type {
inline constexpr uint8_t kFromShape = 0;
inline constexpr uint8_t kFixed = 1;
inline constexpr uint8_t kProduct = 2;
inline constexpr uint8_t kBatch = 3;
inline constexpr uint8_t kInvalid = 255;
}  // namespace seqlen_type

// Sequence-length axis kinds.
namespace axis_kind {
inline constexpr uint8_t kIncludesCache = 1;
inline constexpr uint8_t kBatch = 3;
inline constexpr uint8_t kInvalid = 255;
}  // namespace axis_kind

// 0, 1, 2 for the height, width and channel axes; -1 for any other value.
int toAxisIndex(uint8_t axis);

// The largest extent of one axis of one tensor that sequence-length record
// `sequenceId` allows: round(base x scale + bias), base being the record's
// maximum cache size for an axis that includes the cache, else its maximum
// length. Id -1: 0. An id outside the records: "Failed to find target
// SequenceLength" and Model_BrokenZFT; an axis the record does not list:
// Model_BrokenZFT and -1; a result that is no int32: Model_BrokenZFT.
int getMaxSequenceSize(bool isInput, int tensorIndex, int axis, const std::vector<zft::SequenceLength>& sequenceLengths,
                       int sequenceId, StatusCode& status);

// The three sequence-length ids of a record: height, width, channel.
template <typename Record>
std::vector<int32_t> sequenceIds(const Record& record) {
  return {record.sequence_index_height, record.sequence_index_width, record.sequence_index_channel};
}

// The 32-bit word cluster | core.
inline uint32_t coreWord(CoreId id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }

inline bool isUnassigned(CoreId id) { return id.cluster == Cluster::Error && id.core == Core::Error; }

// The core a designation is on: its explicit core id once one is assigned, else its file core id.
inline CoreId effectiveCoreId(const zft::Placement& placement) {
  return isUnassigned(placement.core_id) ? placement.core_config.core_id : placement.core_id;
}

// The address a designation names: absolute as it stands, else an offset from
// its core's DDR base. False when the core has no registers or the sum wraps.
bool effectiveAddress(const zft::Placement& placement, const std::map<CoreId, CoreRegisters>& registers,
                      uint64_t& address);

// Registers of one core from the hardware description. A core the hardware
// lacks logs "Core 0x{:x} is not on the {} device." and gives Model_BrokenZFT.
StatusCode readCoreRegisters(CoreId id, const hwprof::HardwareDescription& hardware, CoreRegisters& registers);

// The device addresses of the cores' own on-chip memories (their SRAM, IMEM,
// buffers and the like): from the lowest such region of the description up
// to the start of its DDR. Device memory is allocated in DDR only; what lies
// here each core keeps apart itself, by running one task at a time. Empty for
// a description without DDR or without such regions.
struct OnChipMemory {
  uint64_t start = 0;
  uint64_t end = 0;
  bool contains(uint64_t address) const { return address >= start && address < end; }
};
OnChipMemory onChipMemory(const hwprof::HardwareDescription& hardware);

// The input and output channel blocks of a bundle: its first core
// configuration's words, or the hardware's defaults for values below 2.
// Model_BrokenZFT (one line) when a block is outside 1 .. 2^31 - 1.
StatusCode readChannelBlocks(const zft::Bundle& bundle, const hwprof::HardwareDescription& hardware,
                             uint32_t& inputBlock, uint32_t& outputBlock);

// Extent of the NPU area of input or output `position`, as the cache and the
// activation layout count it: maxSeqlen x original channel x width x height
// when maxSeqlen is set; for IOType 4 the largest sequence extents (channels
// rounded up to `channelRound`) or the NPU piece, whichever is larger per axis;
// else the NPU piece. Model_BrokenZFT when a maximum fails or a product wraps.
StatusCode tensorAreaSize(const zft::Input& record, int position, const std::vector<zft::SequenceLength>& sequenceLengths,
                          uint64_t channelRound, uint64_t& size);
StatusCode tensorAreaSize(const zft::Output& record, int position,
                          const std::vector<zft::SequenceLength>& sequenceLengths, uint64_t channelRound,
                          uint64_t& size);

// The reported element type of a model input or output: the NPU data type,
// except that an NPU-only variant reports the first other type the record accepts.
template <typename Record>
DataType reportedDataType(const Record& record, bool npuOnly) {
  if (npuOnly) {
    for (const uint8_t code : record.byte_list) {
      if (code != record.npu_data_type) return static_cast<DataType>(code);
    }
  }
  return static_cast<DataType>(record.npu_data_type);
}

// "inputs" or "outputs": the list names of the request messages.
inline const char* tensorListName(bool isInput) { return isInput ? "inputs" : "outputs"; }

}  // namespace vantorel
