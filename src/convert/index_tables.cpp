/*
 * Turns a tensor's dimensions into an index table that gives, for each user element in HWC or CHW
 * order, its element position in the NPU piece. It also compresses such tables into runs of
 * consecutive positions and checks tables and run tables read from a model file. Every builder
 * clears its output vector first. Each builder then checks the format, the channel block and the
 * 128-bit counts and positions against the int32 entry limit and the piece size before it
 * allocates. buildHWCIndexTable picks the small-channel or the general calcHWC, and
 * buildHWCIndexTables turns any finished table into a RunTable.
 */
#include "convert/index_tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vcommon/log.h"

namespace vantorel {

namespace {

using Wide = __int128;

bool validFormat(MemoryFormat format) {
  if (format == MemoryFormat::HWC || format == MemoryFormat::CHW) return true;
  SPDLOG_ERROR("Invalid MemoryFormat: 0x{:x}", static_cast<unsigned>(format));
  return false;
}

// Element count h * w * ch, or -1 when it does not fit an index table.
int64_t tableCount(uint64_t h, uint64_t w, uint64_t ch) {
  // Multiplied in 128 bits so the dimensions cannot wrap; for example, 65536 x 65536 x 1 gives
  // 2^32, which is above the limit, so the result is -1.
  const Wide n = Wide{h} * w * ch;
  return n > kMaxIndexTableEntry ? -1 : static_cast<int64_t>(n);
}

// Whether `n` elements, or a position `largest`, fit a piece of `pieceElements`.
bool countFits(int64_t n, uint64_t pieceElements) { return static_cast<uint64_t>(n) <= pieceElements; }
// The comparison is strict because a position indexes a slot: a piece of 10 elements holds
// positions 0 to 9.
bool positionFits(Wide largest, uint64_t pieceElements) { return largest < Wide{pieceElements}; }

// Visits every element of an (h, w, ch) tensor in `format` order and stores
// place(r, c, k) at the element's index. Loops instead of a per-element
// decomposition keep the common tables close to the cost of a plain fill.
template <typename Place>
void fillInOrder(int64_t h, int64_t w, int64_t ch, MemoryFormat format, Place place, int32_t* out) {
  // HWC varies the channel fastest. CHW puts the channel outermost and varies the column fastest.
  // Either way there is one entry per (r, c, k), so `out` must hold h * w * ch entries.
  if (format == MemoryFormat::HWC) {
    for (int64_t r = 0; r < h; ++r) {
      for (int64_t c = 0; c < w; ++c) {
        for (int64_t k = 0; k < ch; ++k) *out++ = static_cast<int32_t>(place(r, c, k));
      }
    }
  } else {
    for (int64_t k = 0; k < ch; ++k) {
      for (int64_t r = 0; r < h; ++r) {
        for (int64_t c = 0; c < w; ++c) *out++ = static_cast<int32_t>(place(r, c, k));
      }
    }
  }
}

// Several original pixels share one reshaped pixel (rC > oC): the original
// columns are packed side by side into the reshaped channels.
struct FoldWidthIntoChannels {
  const int64_t& oC;
  const int64_t& rW;
  const int64_t& rC;
  const int64_t& A;
  Wide operator()(int64_t r, int64_t c, int64_t k) const {
    // The pixel index is r * rW plus the oC * c / rC reshaped pixels already filled, and the slot
    // is c modulo rC / oC. Example: with oC = 2, rC = 4, A = 4 and r = 0, c = 3 gives pixel 1 and
    // slot 1, so the positions are 4 + 2 + k, that is 6 and 7.
    return (Wide{rW} * r + (oC * c) / rC) * A + (c % (rC / oC)) * oC + k;
  }
};

// One original pixel spans several reshaped pixels (rC <= oC): its channels
// continue over ceil(oC / rC) consecutive reshaped pixels of one row.
struct FoldChannelsIntoWidth {
  const int64_t& oC;
  const int64_t& rW;
  const int64_t& rC;
  const int64_t& A;
  Wide operator()(int64_t r, int64_t c, int64_t k) const {
    // Each original pixel advances ceil(oC / rC) reshaped pixels. Example: with oC = 6, rC = 4 and
    // A = 4, column 1 of row 0 starts at 2 * 4 = 8, and its channels land at 8 to 13.
    return (Wide{(oC + rC - 1) / rC} * c + Wide{rW} * r) * A + k;
  }
};

// A fold places elements by a formula whose maximum is not at one corner of
// the tensor, so every position is checked as it is made.
template <typename Place>
IndexTableStatus fillFold(int64_t h, int64_t w, int64_t ch, MemoryFormat format, Place place,
                          std::vector<int32_t>& table) {
  bool fits = true;
  // A position over the limit stores 0 and clears `fits` instead of stopping, so the fill runs to
  // its end and the table is dropped as a whole.
  const auto checked = [&](int64_t r, int64_t c, int64_t k) -> int64_t {
    const Wide position = place(r, c, k);
    if (position > kMaxIndexTableEntry) {
      fits = false;
      return 0;
    }
    return static_cast<int64_t>(position);
  };
  fillInOrder(h, w, ch, format, checked, table.data());
  if (!fits) {
    table.clear();
    return IndexTableStatus::TooLarge;
  }
  return IndexTableStatus::Ok;
}

}  // namespace

IndexTableStatus calcHWC(const BufferInfo& dims, int64_t channelBlock, MemoryFormat format,
                         std::vector<int32_t>& table, uint64_t pieceElements) {
  // Cleared first so that every early return leaves an empty table, as the header promises.
  table.clear();
  if (!validFormat(format)) return IndexTableStatus::BadFormat;
  if (channelBlock < 1 || channelBlock > kMaxIndexTableEntry) return IndexTableStatus::BadChannelBlock;
  const int64_t A = channelBlock;
  const int64_t oH = dims.original_height, oW = dims.original_width, oC = dims.original_channel;
  const int64_t rH = dims.reshaped_height, rW = dims.reshaped_width, rC = dims.reshaped_channel;
  const Wide originalCount = Wide{oH} * oW * oC;
  const Wide reshapedCount = Wide{rH} * rW * rC;

  if (originalCount == reshapedCount) {
    // The reshape only regroups: place by reshaped coordinates.
    const int64_t n = tableCount(rH, rW, rC);
    if (n < 0) return IndexTableStatus::TooLarge;
    if (n == 0) return IndexTableStatus::Ok;
    if (!countFits(n, pieceElements)) return IndexTableStatus::OutsidePiece;
    const int64_t pixels = rH * rW;
    const int64_t lastPlane = (rC - 1) / A;
    // The largest position is the last channel of the last pixel in the last plane. Example: rH =
    // rW = 2, rC = 5 and A = 4 give pixels 4, lastPlane 1 and largest 16 + 12 + 0 = 28. No entry
    // written below exceeds it, so the int32 casts keep every value.
    const Wide largest = Wide{lastPlane} * pixels * A + Wide{pixels - 1} * A + (rC - 1) % A;
    if (largest > kMaxIndexTableEntry) return IndexTableStatus::TooLarge;
    if (!positionFits(largest, pieceElements)) return IndexTableStatus::OutsidePiece;
    const int64_t plane = pixels * A;
    table.resize(static_cast<size_t>(n));
    int32_t* out = table.data();
    if (format == MemoryFormat::HWC) {
      for (int64_t p = 0; p < pixels; ++p) {
        // Each pixel writes its channels block by block. In the example, pixel 0 gets 0 to 3 and
        // then 16; positions 17 to 19 of the partial last plane stay unused.
        for (int64_t block = 0; block * A < rC; ++block) {
          const int32_t base = static_cast<int32_t>(block * plane + p * A);
          const int64_t length = std::min(A, rC - block * A);
          for (int64_t i = 0; i < length; ++i) *out++ = base + static_cast<int32_t>(i);
        }
      }
    } else {
      for (int64_t k = 0; k < rC; ++k) {
        // Each channel steps by A through its plane's pixels; in the example, channel 4 gets 16,
        // 20, 24 and 28.
        const int32_t base = static_cast<int32_t>((k / A) * plane + k % A);
        const int32_t step = static_cast<int32_t>(A);
        for (int64_t p = 0; p < pixels; ++p) *out++ = base + static_cast<int32_t>(p) * step;
      }
    }
    return IndexTableStatus::Ok;
  }

  const int64_t n = tableCount(oH, oW, oC);
  if (n < 0) return IndexTableStatus::TooLarge;
  if (n == 0) return IndexTableStatus::Ok;
  if (!countFits(n, pieceElements)) return IndexTableStatus::OutsidePiece;
  // The table is resized before the fold is chosen, so the ZeroDimension branch must clear it
  // again.
  table.resize(static_cast<size_t>(n));
  if (rC > oC) return fillFold(oH, oW, oC, format, FoldWidthIntoChannels{oC, rW, rC, A}, table);
  if (rC == 0) {
    table.clear();
    return IndexTableStatus::ZeroDimension;
  }
  return fillFold(oH, oW, oC, format, FoldChannelsIntoWidth{oC, rW, rC, A}, table);
}

IndexTableStatus calcHWC(const BufferInfo& dims, MemoryFormat format, std::vector<int32_t>& table,
                         uint64_t pieceElements) {
  table.clear();
  if (!validFormat(format)) return IndexTableStatus::BadFormat;
  const int64_t oH = dims.original_height, oW = dims.original_width, oC = dims.original_channel;
  const int64_t W = dims.width, C = dims.channel;
  const int64_t n = tableCount(oH, oW, oC);
  if (n < 0) return IndexTableStatus::TooLarge;
  if (n == 0) return IndexTableStatus::Ok;
  if (!countFits(n, pieceElements)) return IndexTableStatus::OutsidePiece;
  // The position grows with every coordinate, so the last element has the largest.
  const Wide largest = (Wide{oH - 1} * W + (oW - 1)) * C + (oC - 1);
  if (largest > kMaxIndexTableEntry) return IndexTableStatus::TooLarge;
  if (!positionFits(largest, pieceElements)) return IndexTableStatus::OutsidePiece;
  table.resize(static_cast<size_t>(n));
  // Positions are computed in int64 and never exceed `largest`, so the int32 cast keeps them.
  // Example: oH = 2, oW = 3, oC = 3 with W = 4 and C = 4 gives largest (4 + 2) * 4 + 2 = 26.
  fillInOrder(
      oH, oW, oC, format, [&](int64_t r, int64_t c, int64_t k) { return (r * W + c) * C + k; }, table.data());
  return IndexTableStatus::Ok;
}

IndexTableStatus buildHWCIndexTable(const BufferInfo& dims, int64_t channelBlock, MemoryFormat format, bool isInput,
                                    std::vector<int32_t>& table, uint64_t pieceElements) {
  if (isInput && dims.original_channel <= 3 && dims.channel <= 3) return calcHWC(dims, format, table, pieceElements);
  if (format == MemoryFormat::CHW && dims.original_channel != dims.reshaped_channel) {
    std::vector<int32_t> hwc;
    // The table is built in HWC order and transposed below; when the status is not Ok, `table` is
    // already empty.
    const IndexTableStatus status = calcHWC(dims, channelBlock, MemoryFormat::HWC, hwc, pieceElements);
    table.clear();
    if (status != IndexTableStatus::Ok) return status;
    // The HWC table holds oH * oW * oC entries in this branch.
    const size_t channels = dims.original_channel;
    const size_t pixels = channels == 0 ? 0 : hwc.size() / channels;
    table.resize(hwc.size());
    for (size_t k = 0; k < channels; ++k) {
      // HWC entry p * channels + k moves to k * pixels + p. Example: 2 channels over 3 pixels turn
      // a0 b0 a1 b1 a2 b2 into a0 a1 a2 b0 b1 b2.
      for (size_t p = 0; p < pixels; ++p) table[k * pixels + p] = hwc[p * channels + k];
    }
    return IndexTableStatus::Ok;
  }
  return calcHWC(dims, channelBlock, format, table, pieceElements);
}

RunTable buildHWCIndexTables(std::span<const int32_t> table, bool isInput) {
  RunTable runs;
  if (table.empty()) return runs;
  // The user offset is the element's index. Inputs copy from the user side to the NPU and outputs
  // the other way, so the two offsets swap lists.
  const auto add = [&](size_t start, size_t length) {
    const int32_t user = static_cast<int32_t>(start);
    const int32_t npu = table[start];
    runs.srcOffsets.push_back(isInput ? user : npu);
    runs.dstOffsets.push_back(isInput ? npu : user);
    runs.runLengths.push_back(static_cast<int32_t>(length));
  };
  size_t start = 0;
  for (size_t i = 1; i < table.size(); ++i) {
    // The difference is taken in 64 bits so it cannot overflow. Example: the table 4 5 6 10 11
    // gives the runs (user 0, NPU 4, length 3) and (user 3, NPU 10, length 2).
    if (static_cast<int64_t>(table[i]) - table[i - 1] != 1) {
      add(start, i - start);
      start = i;
    }
  }
  add(start, table.size() - start);
  return runs;
}

std::string findIndexTableFault(std::span<const int32_t> table, uint64_t pieceElements) {
  bool increasing = true;
  for (size_t i = 0; i < table.size(); ++i) {
    const int32_t position = table[i];
    // Negative positions are rejected here; the bitmap indexing below relies on this.
    if (position < 0 || static_cast<uint64_t>(position) >= pieceElements) {
      return fmt::format("element {} lies at {}, outside the {}-element NPU piece", i, position, pieceElements);
    }
    if (i > 0 && position <= table[i - 1]) increasing = false;
  }
  // Strictly increasing positions cannot repeat, so no search for duplicates is needed.
  if (increasing) return {};
  // Every position is below pieceElements here. A bitmap of the piece costs at
  // most a few times the table; beyond that a sorted copy is cheaper.
  const uint64_t bitmapWords = (pieceElements + 63) / 64;
  // A bitmap is used while it has no more words than the table has entries, or at most 2^17 words
  // (1 MiB). A piece of 10^9 elements needs about 15.6 million words, so a table of 10^6 entries
  // is sorted instead.
  if (bitmapWords <= std::max<uint64_t>(table.size(), uint64_t{1} << 17)) {
    std::vector<uint64_t> seen(static_cast<size_t>(bitmapWords), 0);
    for (const int32_t position : table) {
      uint64_t& word = seen[static_cast<size_t>(position) / 64];
      const uint64_t bit = uint64_t{1} << (position % 64);
      if (word & bit) return fmt::format("position {} is taken by more than one element", position);
      word |= bit;
    }
    return {};
  }
  std::vector<int32_t> sorted(table.begin(), table.end());
  std::sort(sorted.begin(), sorted.end());
  const auto repeat = std::adjacent_find(sorted.begin(), sorted.end());
  if (repeat != sorted.end()) return fmt::format("position {} is taken by more than one element", *repeat);
  return {};
}

std::string findRunTableFault(const RunTable& runs, bool isInput, uint64_t userElements, uint64_t pieceElements) {
  const size_t count = runs.runLengths.size();
  if (runs.srcOffsets.size() != count || runs.dstOffsets.size() != count) {
    return fmt::format("its source, length and destination lists hold {}, {} and {} entries",
                       runs.srcOffsets.size(), count, runs.dstOffsets.size());
  }
  std::vector<std::pair<int64_t, int64_t>> npuRuns;
  npuRuns.reserve(count);
  for (size_t j = 0; j < count; ++j) {
    const int64_t length = runs.runLengths[j];
    const int64_t user = isInput ? runs.srcOffsets[j] : runs.dstOffsets[j];
    const int64_t npu = isInput ? runs.dstOffsets[j] : runs.srcOffsets[j];
    if (length < 1) return fmt::format("run {} has length {}", j, length);
    // The sums are computed in int64 from int32 values, so they cannot wrap. Ends are exclusive,
    // so user + length may equal userElements.
    if (user < 0 || static_cast<uint64_t>(user + length) > userElements) {
      return fmt::format("run {} covers user elements {} to {}, outside the {}-element tensor", j, user,
                         user + length - 1, userElements);
    }
    if (npu < 0 || static_cast<uint64_t>(npu + length) > pieceElements) {
      return fmt::format("run {} covers positions {} to {}, outside the {}-element NPU piece", j, npu,
                         npu + length - 1, pieceElements);
    }
    npuRuns.emplace_back(npu, length);
  }
  std::sort(npuRuns.begin(), npuRuns.end());
  for (size_t j = 1; j < npuRuns.size(); ++j) {
    // With runs sorted by start, comparing neighbours finds every overlap, because a run that
    // overlaps a later one also overlaps any run that starts between them. Example: (10, 4) ends
    // at 14, which is past the start of (12, 3), so 12 is reported.
    if (npuRuns[j - 1].first + npuRuns[j - 1].second > npuRuns[j].first) {
      return fmt::format("position {} is taken by more than one run", npuRuns[j].first);
    }
  }
  return {};
}

}  // namespace vantorel
