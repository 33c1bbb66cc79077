/*
 * Measures run tables and sizes NPU buffers for a designation. measureRunTable walks the three
 * parallel run lists once and records what repositioning's bounds checks need: the largest end in
 * each space, whether runs ascend without overlap, whether all lengths are equal, and whether
 * offsets advance by fixed steps. runTableExtentsOf reuses a stored measurement only while its run
 * count still matches all three lists. needsReposition decides whether data can be copied
 * straight. npuElementCount and computeNpuBufferSize turn sequence factors into an element count
 * and a byte size, and report a 64-bit overflow instead of wrapping.
 */
#include "convert/designation.h"

#include <algorithm>
#include <limits>

#include "core/checked_math.h"
#include "core/type.h"

namespace vantorel {

RunTableExtents measureRunTable(std::span<const int32_t> srcOffsets, std::span<const int32_t> runLengths,
                                std::span<const int32_t> dstOffsets) {
  RunTableExtents extents;
  extents.measured = true;
  extents.runs = runLengths.size();
  // Returns at once with the remaining fields at their defaults, so no list is read past its end.
  if (srcOffsets.size() != runLengths.size() || dstOffsets.size() != runLengths.size()) {
    // Unequal lists cannot be walked run by run.
    extents.nonNegative = false;
    return extents;
  }
  // Starting at the int64 minimum lets the first run pass both ascending checks whatever its
  // offsets.
  int64_t previousEnd = std::numeric_limits<int64_t>::min();
  int64_t previousSrcEnd = std::numeric_limits<int64_t>::min();
  bool evenSoFar = true;
  for (size_t j = 0; j < runLengths.size(); ++j) {
    const int64_t length = runLengths[j];
    if (length < 0 || srcOffsets[j] < 0 || dstOffsets[j] < 0) extents.nonNegative = false;
    // Widening to int64 keeps offset plus length from overflowing int32; runs at 0 and 10 with
    // lengths 4 and 6 give an end of 16.
    extents.srcEnd = std::max(extents.srcEnd, int64_t{srcOffsets[j]} + length);
    extents.dstEnd = std::max(extents.dstEnd, int64_t{dstOffsets[j]} + length);
    // A run may start exactly where the one before it ended; overlap clears the flag, as with (0,
    // 4) followed by (3, 2), since 3 < 4.
    if (dstOffsets[j] < previousEnd) extents.dstAscending = false;
    if (srcOffsets[j] < previousSrcEnd) extents.srcAscending = false;
    previousEnd = int64_t{dstOffsets[j]} + length;
    previousSrcEnd = int64_t{srcOffsets[j]} + length;
    if (j == 0) {
      extents.uniformLength = length;
    } else if (extents.uniformLength != length) {
      extents.uniformLength = -1;
    }
    // The first two runs fix the step and every later gap must match it; offsets 0, 8 and 16 give
    // a step of 8.
    if (j == 1) {
      extents.srcStep = int64_t{srcOffsets[1]} - srcOffsets[0];
      extents.dstStep = int64_t{dstOffsets[1]} - dstOffsets[0];
    } else if (j > 1 && (int64_t{srcOffsets[j]} - srcOffsets[j - 1] != extents.srcStep ||
                         int64_t{dstOffsets[j]} - dstOffsets[j - 1] != extents.dstStep)) {
      evenSoFar = false;
    }
  }
  // A single run counts as evenly stepped with steps 0, while an empty table never does.
  extents.evenSteps = evenSoFar && !runLengths.empty();
  return extents;
}

RunTableExtents runTableExtentsOf(const Designation& designation) {
  const RunTableExtents& kept = designation.runExtents;
  if (kept.measured && kept.runs == designation.runLengths.size() &&
      designation.srcOffsets.size() == kept.runs && designation.dstOffsets.size() == kept.runs) {
    return kept;
  }
  return measureRunTable(designation.srcOffsets, designation.runLengths, designation.dstOffsets);
}

bool padsBetweenRuns(const BufferInfo& b) {
  // 3 channels × 10 wide reshaped to 6 × 5 gives 30 = 30, so this pads only when the NPU piece has
  // one channel.
  return b.channel == 1 || uint64_t{b.original_channel} * b.original_width !=
                               uint64_t{b.reshaped_channel} * b.reshaped_width;
}

uint64_t pieceCount(const std::vector<int>& factors) {
  // Each factor is widened before multiplying, so the product cannot overflow int; needsReposition
  // calls this only when seqlens has exactly three entries.
  return static_cast<uint64_t>(factors[0]) * static_cast<uint64_t>(factors[1]) * static_cast<uint64_t>(factors[2]);
}

bool Designation::needsReposition(bool isInput, const std::vector<int>& seqlens) const {
  // Kind 5 never needs repositioning and kinds other than 0 and 1 always do; only kinds 0 and 1 go
  // on to the run-table test.
  if (layoutKind == 5) return false;
  if (layoutKind != 0 && layoutKind != 1) return true;
  if (runLengths.empty() || srcOffsets.empty() || dstOffsets.empty()) return true;
  const BufferInfo& b = bufferInfo;
  const uint64_t pieceUser = uint64_t{b.original_height} * b.original_width * b.original_channel;
  const uint64_t pieceNpu = uint64_t{b.height} * b.width * b.channel;
  // The first run must be the whole piece where it already lies.
  if (runLengths[0] < 0 || static_cast<uint64_t>(runLengths[0]) != pieceUser || srcOffsets[0] != 0 ||
      dstOffsets[0] != 0) {
    return true;
  }
  // Fewer than three factors, or a product below 2, means one piece per item; several pieces copy
  // straight only when the user and NPU pieces hold equally many elements.
  const bool onePiece = seqlens.size() != 3 || pieceCount(seqlens) < 2;
  if (!onePiece && pieceUser != pieceNpu) return true;
  // For outputs a matching first run is enough; inputs are still repositioned when the gaps
  // between runs must be zeroed.
  return isInput && padsBetweenRuns(b);
}

bool Designation::npuElementCount(uint64_t fh, uint64_t fw, uint64_t fc, uint64_t& count) const {
  uint64_t rows = 0, columns = 0, depth = 0, result = 0;
  bool overflow = __builtin_mul_overflow(uint64_t{bufferInfo.height}, fh, &rows);
  // A nonzero rowPitch replaces width·fw outright and is not scaled by fw.
  if (rowPitch != 0) {
    columns = rowPitch;
  } else {
    overflow |= __builtin_mul_overflow(uint64_t{bufferInfo.width}, fw, &columns);
  }
  overflow |= __builtin_mul_overflow(uint64_t{bufferInfo.channel}, fc, &depth);
  // With max_channel set, depth rounds up to a multiple of the channel block, so 5 channels with a
  // block of 4 give 8; a false result from roundUpTo counts as overflow.
  if (bufferInfo.max_channel != 0) {
    // A channel block of 0 comes from a broken file; it means no alignment.
    overflow |= !roundUpTo(depth, channelBlock == 0 ? 1 : channelBlock, depth);
  }
  // Height 4, width 6 and 3 unaligned channels with all factors 1 give 4 × 6 × 3 = 72 elements.
  overflow |= __builtin_mul_overflow(rows, columns, &result);
  overflow |= __builtin_mul_overflow(result, depth, &result);
  if (overflow) return false;
  count = result;
  return true;
}

StatusCode computeNpuBufferSize(const Designation& designation, uint8_t npuDataType, int64_t fh, int64_t fw, int64_t fc,
                                uint64_t& size) {
  // Negative factors are refused before the casts below, where they would become huge unsigned
  // values.
  if (fh < 0 || fw < 0 || fc < 0) return StatusCode::Model_ShapeMismatched;
  // 64-bit arithmetic throughout: the factors come from the caller and must not
  // wrap into an undersized buffer.
  uint64_t elements = 0, result = 0;
  if (!designation.npuElementCount(static_cast<uint64_t>(fh), static_cast<uint64_t>(fw), static_cast<uint64_t>(fc),
                                   elements) ||
      __builtin_mul_overflow(dataTypeSize(static_cast<DataType>(npuDataType)), elements, &result)) {
    return StatusCode::Model_ShapeMismatched;
  }
  size = result;
  return StatusCode::OK;
}

}  // namespace vantorel
