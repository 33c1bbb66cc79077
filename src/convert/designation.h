#pragma once

// The NPU layout of one model input or output: where each of its elements
// lies in the NPU buffer, by the run table repositioning copies with, and
// what one NPU buffer of it holds.

#include <cstdint>
#include <span>
#include <vector>

#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

// Run j copies runLengths[j] elements from srcOffsets[j] to dstOffsets[j] of one
// piece. Inputs copy from the user piece to the NPU piece, outputs the reverse.
struct RunTable {
  std::vector<int32_t> srcOffsets;
  std::vector<int32_t> runLengths;
  std::vector<int32_t> dstOffsets;
};

// What the bounds checks of repositioning need of a run table, measured once
// per designation so that every conversion checks in constant time.
struct RunTableExtents {
  bool measured = false;
  // The number of runs measured, so a table changed afterwards is noticed.
  size_t runs = 0;
  // Every offset and length is at least 0.
  bool nonNegative = true;
  // The largest srcOffsets[j] + runLengths[j] and dstOffsets[j] + runLengths[j].
  int64_t srcEnd = 0;
  int64_t dstEnd = 0;
  // Every run starts at or after the end of the one before it in the destination.
  bool dstAscending = true;
  // The same in the source.
  bool srcAscending = true;
  // The length of every run when all are equal, else -1.
  int64_t uniformLength = -1;
  // Runs at equal steps: srcOffsets[j] = srcOffsets[0] + j·srcStep and
  // dstOffsets[j] = dstOffsets[0] + j·dstStep (a single run too).
  bool evenSteps = false;
  int64_t srcStep = 0;
  int64_t dstStep = 0;
};

// One model input or output of an NPU bundle: its extents, quantisation and
// where each of its elements lies in the NPU buffer.
struct Designation {
  BufferInfo bufferInfo;
  Scale scale;
  // 0: index and run tables computed from the extents; 4: channel blocks with a
  // row pitch; 5: copied as is; 1 to 3: run tables carried by the model file.
  uint8_t layoutKind = 0;
  // Element type in the NPU buffer (a DataType value).
  uint8_t dataType = static_cast<uint8_t>(DataType::Error);
  // Layout kind 0 only: the NPU position of every user element, counted in
  // height-width-channel and in channel-height-width order.
  std::vector<int32_t> hwcIndexTable;
  std::vector<int32_t> chwIndexTable;
  // The run table repositioning copies one piece by: source offsets, run
  // lengths, destination offsets (user to NPU for inputs, NPU to user for outputs).
  std::vector<int32_t> srcOffsets;
  std::vector<int32_t> runLengths;
  std::vector<int32_t> dstOffsets;
  // Channel alignment unit: channels per NPU channel block.
  uint32_t channelBlock = 0;
  // Fixed NPU row width in elements; 0 means the tensor's own width.
  uint32_t rowPitch = 0;
  // Measured from the run table when the designation is built.
  RunTableExtents runExtents;

  // False when the NPU layout of this tensor with these sequence factors is
  // the user's height-width-channel order, so data goes straight into (or out
  // of) the NPU buffer.
  bool needsReposition(bool isInput, const std::vector<int>& seqlens) const;

  // Elements of one NPU buffer (one batch item) with the sequence factors fh,
  // fw, fc: rows x columns x depth, the depth rounded up to the channel block
  // when the channel axis carries a sequence length. False when the count does
  // not fit 64 bits.
  bool npuElementCount(uint64_t fh, uint64_t fw, uint64_t fc, uint64_t& count) const;
};

RunTableExtents measureRunTable(std::span<const int32_t> srcOffsets, std::span<const int32_t> runLengths,
                                std::span<const int32_t> dstOffsets);

// The run-table extents of a designation: the measured ones, or a fresh
// measurement when they are missing or stale.
RunTableExtents runTableExtentsOf(const Designation& designation);

// The pad rule of input run tables: zero what lies between and after the
// runs when the NPU piece has one channel or the reshape regroups rows.
bool padsBetweenRuns(const BufferInfo& b);

// The NPU pieces of one batch item: the product of its three sequence factors.
uint64_t pieceCount(const std::vector<int>& factors);

// Size in bytes of one NPU-layout buffer of a designation with the sequence
// factors fh, fw, fc. A negative factor or a size past 64 bits gives
// Model_ShapeMismatched and leaves `size` alone.
StatusCode computeNpuBufferSize(const Designation& designation, uint8_t npuDataType, int64_t fh, int64_t fw, int64_t fc,
                                uint64_t& size);

}  // namespace vantorel
