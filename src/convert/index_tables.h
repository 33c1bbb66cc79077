#pragma once

// Index tables, built once per tensor when a model is created: where every
// user element of a model input or output lies in its NPU piece, and the run
// tables derived from them; plus the checks of tables a model file carries.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "convert/designation.h"
#include "core/type.h"
#include "nqruntime/types.h"

namespace vantorel {

// Why an index table could not be built.
enum class IndexTableStatus : uint8_t {
  Ok,
  // An element count or a position does not fit a signed 32-bit entry.
  TooLarge,
  // A dimension that a placement divides by is 0.
  ZeroDimension,
  // The channel block is below 1.
  BadChannelBlock,
  // A MemoryFormat other than HWC and CHW.
  BadFormat,
  // More elements than the NPU piece holds, or a position past its end.
  OutsidePiece,
};

// The largest element count or position a table's int32 entries hold.
inline constexpr int64_t kMaxIndexTableEntry = std::numeric_limits<int32_t>::max();

// No NPU piece to check against: tables are bounded by int32 positions only.
inline constexpr uint64_t kAnyPiece = std::numeric_limits<uint64_t>::max();

// Entry i of an index table is the NPU position of user element i, where i
// counts in `format` order. Dimensions come from `dims`; A = channelBlock.
// Inputs with at most three original and NPU channels take the small-channel
// form; outputs never do. On any status but Ok the table is empty.
// The dimensions are file values: before anything is allocated the entry
// count, and the largest position where the dimensions alone give it, are
// checked against the `pieceElements` of the NPU piece the table indexes
// (OutsidePiece), so a table costs at most a few times its tensor.
IndexTableStatus buildHWCIndexTable(const BufferInfo& dims, int64_t channelBlock, MemoryFormat format, bool isInput,
                                    std::vector<int32_t>& table, uint64_t pieceElements = kAnyPiece);

// General form: ceil(rC / A) planes of rH x rW x A elements, or one of the two
// folds when the reshape changes the element count. A fold's largest position
// is not at a corner of the tensor: only its count is checked before the
// table is made.
IndexTableStatus calcHWC(const BufferInfo& dims, int64_t channelBlock, MemoryFormat format,
                         std::vector<int32_t>& table, uint64_t pieceElements = kAnyPiece);

// Small-channel form: plain height-width-channel order in a piece of width W
// with C channels per pixel.
IndexTableStatus calcHWC(const BufferInfo& dims, MemoryFormat format, std::vector<int32_t>& table,
                         uint64_t pieceElements = kAnyPiece);

// One run per maximal stretch of consecutive positions, in user-element order.
// An empty table gives an empty run table.
RunTable buildHWCIndexTables(std::span<const int32_t> table, bool isInput);

// What is wrong with a table, in words, or an empty string when nothing is:
// every position must lie inside the piece of `pieceElements` elements and no
// two elements may share one.
std::string findIndexTableFault(std::span<const int32_t> table, uint64_t pieceElements);

// The same for a run table carried by the model file: runs of at least one
// element, user offsets inside the `userElements` of one piece, NPU offsets
// inside the piece, and no two runs covering one NPU position.
std::string findRunTableFault(const RunTable& runs, bool isInput, uint64_t userElements, uint64_t pieceElements);

}  // namespace vantorel
