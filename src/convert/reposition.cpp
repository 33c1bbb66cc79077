#include "convert/reposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "convert/index_tables.h"
#include "convert/simd/dequantize.h"
#include "convert/simd/kernel_table.h"
#include "convert/simd/quantize.h"
#include "convert/simd/transpose.h"
#include "core/trace.h"
#include "core/type.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

using Wide = __int128;

}  // namespace

StatusCode userElementCount(const Designation& designation, const std::vector<int>& seqlens, uint64_t& count) {
  if (seqlens.size() != 3) {
    SPDLOG_ERROR("Sequence lengths must hold 3 factors (actual: {}).", seqlens.size());
    return StatusCode::Model_ShapeMismatched;
  }
  if (seqlens[0] < 1 || seqlens[1] < 1 || seqlens[2] < 1) {
    SPDLOG_ERROR("Sequence length factors ({}, {}, {}) must each be at least 1.", seqlens[0], seqlens[1], seqlens[2]);
    return StatusCode::Model_ShapeMismatched;
  }
  const BufferInfo& b = designation.bufferInfo;
  // Checked after every step: each step stays far inside 128 bits.
  Wide n = Wide{b.original_height} * b.original_width * b.original_channel;
  for (const int factor : seqlens) n = n > kMaxIndexTableEntry ? n : n * factor;
  if (n > kMaxIndexTableEntry) {
    SPDLOG_ERROR("Tensor of ({}, {}, {}) x ({}, {}, {}) elements exceeds 2^31 - 1 elements.", b.original_height,
                 b.original_width, b.original_channel, seqlens[0], seqlens[1], seqlens[2]);
    return StatusCode::Model_ShapeMismatched;
  }
  count = static_cast<uint64_t>(n);
  return StatusCode::OK;
}

namespace {

constexpr uint64_t kMaxKernelCount = std::numeric_limits<int32_t>::max();

// Extents of one call, all in elements, checked against the buffer before
// anything is written.
struct Layout {
  const Designation* designation = nullptr;
  uint64_t rows = 0, cols = 0, chans = 0, count = 0;
  uint64_t pieces = 0, pieceUser = 0, pieceNpu = 0;
  uint64_t npuCount = 0;
  uint64_t esize = 1;
  // Layout kind 4: channels per block, blocks and the NPU row length.
  uint64_t block = 1, blocks = 0, pitch = 0;
  bool needs = false;
  bool transpose = false;
  bool channelMajor = false;
  // Inputs by run table: zero the gaps between runs.
  bool pad = false;
  RunTableExtents runs;

  bool layoutPass() const { return needs || transpose; }
};

bool multiplyChecked(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

StatusCode planLayout(const uint8_t* npu, uint64_t npuBytes, const Designation& d, bool channelMajor,
                      const std::vector<int>& seqlens, bool isInput, Layout& L) {
  const StatusCode counted = userElementCount(d, seqlens, L.count);
  if (counted != StatusCode::OK) return counted;
  const BufferInfo& b = d.bufferInfo;
  L.designation = &d;
  L.channelMajor = channelMajor;
  L.esize = dataTypeSize(static_cast<DataType>(d.dataType));
  L.rows = uint64_t{b.original_height} * static_cast<uint64_t>(seqlens[0]);
  L.cols = uint64_t{b.original_width} * static_cast<uint64_t>(seqlens[1]);
  L.chans = uint64_t{b.original_channel} * static_cast<uint64_t>(seqlens[2]);
  L.pieces = pieceCount(seqlens);
  L.pieceUser = uint64_t{b.original_height} * b.original_width * b.original_channel;
  L.pieceNpu = uint64_t{b.height} * b.width * b.channel;
  uint64_t bytes = 0;
  if (computeNpuBufferSize(d, d.dataType, seqlens[0], seqlens[1], seqlens[2], bytes) != StatusCode::OK) {
    SPDLOG_ERROR("NPU buffer size for factors ({}, {}, {}) exceeds 64 bits.", seqlens[0], seqlens[1], seqlens[2]);
    return StatusCode::Model_ShapeMismatched;
  }
  L.npuCount = bytes / L.esize;
  if (npu == nullptr) {
    SPDLOG_ERROR("NPU buffer of {} bytes has no memory.", npuBytes);
    return StatusCode::Model_BufferSizeMismatched;
  }
  if (npuBytes < bytes) {
    SPDLOG_ERROR("NPU buffer of {} bytes is too small: the tensor takes {} bytes.", npuBytes, bytes);
    return StatusCode::Model_BufferSizeMismatched;
  }
  if (static_cast<DataType>(d.dataType) == DataType::BInt16 && L.npuCount > kMaxKernelCount) {
    SPDLOG_ERROR("BInt16 NPU buffer of {} elements: the low-byte plane lies beyond 2^31 - 1.", L.npuCount);
    return StatusCode::Model_ShapeMismatched;
  }
  L.needs = d.needsReposition(isInput, seqlens);
  L.transpose = channelMajor && L.chans != 1 && L.chans != L.count;

  if (!L.needs) {
    if (L.count > L.npuCount) {
      SPDLOG_ERROR("Layout writes {} elements straight into an NPU buffer of {}.", L.count, L.npuCount);
      return StatusCode::Model_BrokenZFT;
    }
    return StatusCode::OK;
  }
  if (d.layoutKind == 4) {
    L.block = d.channelBlock == 0 ? 1 : d.channelBlock;
    L.blocks = (L.chans + L.block - 1) / L.block;
    if (d.rowPitch != 0 && d.rowPitch < L.cols) {
      SPDLOG_ERROR("Channel-block layout with row pitch {} below the tensor's {} columns.", d.rowPitch, L.cols);
      return StatusCode::Model_BrokenZFT;
    }
    L.pitch = d.rowPitch != 0 ? d.rowPitch : L.cols;
    uint64_t extent = 0;
    if (!multiplyChecked(L.blocks, L.block, extent) || !multiplyChecked(extent, L.rows, extent) ||
        !multiplyChecked(extent, L.pitch, extent) || extent > L.npuCount) {
      SPDLOG_ERROR("Channel-block layout of {} blocks of {} x {} rows x {} columns exceeds the {}-element NPU buffer.",
                   L.blocks, L.block, L.rows, L.pitch, L.npuCount);
      return StatusCode::Model_BrokenZFT;
    }
    return StatusCode::OK;
  }
  L.runs = runTableExtentsOf(d);
  const uint64_t userEnd = static_cast<uint64_t>(isInput ? L.runs.srcEnd : L.runs.dstEnd);
  const uint64_t npuEnd = static_cast<uint64_t>(isInput ? L.runs.dstEnd : L.runs.srcEnd);
  uint64_t piecesExtent = 0;
  const char* fault = nullptr;
  if (L.runs.runs == 0) {
    fault = "has no run";
  } else if (!L.runs.nonNegative) {
    fault = "has a negative offset or length";
  } else if (userEnd > L.pieceUser) {
    fault = "reaches past the user piece";
  } else if (npuEnd > L.pieceNpu) {
    fault = "reaches past the NPU piece";
  } else if (!multiplyChecked(L.pieces, L.pieceNpu, piecesExtent) || piecesExtent > L.npuCount) {
    fault = "has more pieces than the NPU buffer holds";
  }
  L.pad = isInput && padsBetweenRuns(b);
  if (fault == nullptr && L.pad && !L.runs.dstAscending) fault = "pads between runs that overlap or descend";
  if (fault != nullptr) {
    SPDLOG_ERROR("Run table of {} runs {} (user piece {}, NPU piece {}, {} pieces, NPU buffer {} elements).",
                 L.runs.runs, fault, L.pieceUser, L.pieceNpu, L.pieces, L.npuCount);
    return StatusCode::Model_BrokenZFT;
  }
  return StatusCode::OK;
}

// Calls f.template operator()<N>() when `bytes` is one of the short fixed
// sizes that a few channels per pixel give, so those copies compile to a few
// moves instead of a library call; false for any other size.
template <typename F>
bool withShortSize(size_t bytes, F&& f) {
  switch (bytes) {
    case 1: f.template operator()<1>(); return true;
    case 2: f.template operator()<2>(); return true;
    case 3: f.template operator()<3>(); return true;
    case 4: f.template operator()<4>(); return true;
    case 6: f.template operator()<6>(); return true;
    case 8: f.template operator()<8>(); return true;
    case 12: f.template operator()<12>(); return true;
    case 16: f.template operator()<16>(); return true;
    default: return false;
  }
}

// Pixels of three bytes between back-to-back order and slots of four go
// through the level's kernel, just as exact. False for any other copy.
bool copyPixelSlots(uint8_t* out, size_t outStride, const uint8_t* in, size_t inStride, size_t n, size_t bytes) {
  if (bytes != 3) return false;
  const PixelSlotKernels& slots = activeKernelRow().pixelSlots;
  if (inStride == 3 && outStride == 4) {
    slots.spread(out, in, n);
    return true;
  }
  if (inStride == 4 && outStride == 3) {
    slots.gather(out, in, n);
    return true;
  }
  return false;
}

// Copies `n` pieces of `bytes` bytes, the k-th from in + k·inStride to out + k·outStride.
void copyStrided(uint8_t* out, size_t outStride, const uint8_t* in, size_t inStride, size_t n, size_t bytes) {
  // Exact copies on the reading side: the bytes between pieces may belong to
  // another request that the device is writing at the same time.
  if (copyPixelSlots(out, outStride, in, inStride, n, bytes)) return;
  const bool fixed = withShortSize(bytes, [&]<size_t kBytes>() {
#pragma GCC unroll 4
    for (size_t k = 0; k < n; ++k) std::memcpy(out + k * outStride, in + k * inStride, kBytes);
  });
  if (!fixed) {
    for (size_t k = 0; k < n; ++k) std::memcpy(out + k * outStride, in + k * inStride, bytes);
  }
}

// A pixel of at most eight bytes as one word: the pixel's bytes, zeros above.
inline uint64_t pixelWord(const uint8_t* in, uint64_t mask) {
  uint64_t v;
  std::memcpy(&v, in, sizeof v);
  return v & mask;
}

inline uint64_t lowBytesMask(size_t bytes) { return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1; }

// How many of `n` pixels of `pixelBytes` bytes, lying back to back, can be
// read or written as `wordBytes`-byte words without reaching past the last one.
inline size_t pixelsWithWholeWords(size_t n, size_t pixelBytes, size_t wordBytes = 8) {
  const size_t bytes = n * pixelBytes;
  return bytes < wordBytes ? 0 : (bytes - wordBytes) / pixelBytes + 1;
}

// Sixteen bytes the compiler keeps in one vector register, so that a block's
// first sixteen bytes take one load and one store.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

// One row of pixels of `pixelBytes` <= 8 bytes, back to back at `in`, into
// blocks of kBlock >= 8 bytes at `out`, each block whole: the pixel then zeros.
// Each destination byte is written once.
template <size_t kBlock>
void spreadPixels(uint8_t* out, const uint8_t* in, size_t pixelBytes, size_t n) {
  static_assert(kBlock >= 8);
  size_t p = 0;
  if constexpr (kBlock >= 16) {
    // The loop is bound by its stores: one of sixteen bytes per pixel instead
    // of two of eight.
    Bytes16 keep{};
    for (size_t i = 0; i < pixelBytes; ++i) keep[i] = 0xFF;
    const size_t whole = pixelsWithWholeWords(n, pixelBytes, sizeof(Bytes16));
#pragma GCC unroll 4
    for (; p < whole; ++p) {
      Bytes16 v;
      std::memcpy(&v, in + p * pixelBytes, sizeof v);
      v &= keep;
      std::memcpy(out + p * kBlock, &v, sizeof v);
      if constexpr (kBlock > 16) std::memset(out + p * kBlock + 16, 0, kBlock - 16);
    }
  }
  const uint64_t mask = lowBytesMask(pixelBytes);
  const size_t words = pixelsWithWholeWords(n, pixelBytes);
#pragma GCC unroll 4
  for (; p < words; ++p) {
    const uint64_t v = pixelWord(in + p * pixelBytes, mask);
    std::memcpy(out + p * kBlock, &v, 8);
    std::memset(out + p * kBlock + 8, 0, kBlock - 8);
  }
  for (; p < n; ++p) {
    std::memset(out + p * kBlock, 0, kBlock);
    std::memcpy(out + p * kBlock, in + p * pixelBytes, pixelBytes);
  }
}

// The inverse: the first `pixelBytes` <= 8 bytes of each block of kBlock >= 8
// bytes into pixels back to back. A word written past its pixel lands on the
// pixels after it, which are written next.
template <size_t kBlock>
void collectPixels(uint8_t* out, const uint8_t* in, size_t pixelBytes, size_t n) {
  static_assert(kBlock >= 8);
  const size_t words = pixelsWithWholeWords(n, pixelBytes);
  size_t p = 0;
#pragma GCC unroll 4
  for (; p < words; ++p) std::memcpy(out + p * pixelBytes, in + p * kBlock, 8);
  for (; p < n; ++p) std::memcpy(out + p * pixelBytes, in + p * kBlock, pixelBytes);
}

// Calls f.template operator()<N>() for the block sizes the pixel routines
// above serve; false for any other.
template <typename F>
bool withWordBlock(size_t bytes, F&& f) {
  switch (bytes) {
    case 8: f.template operator()<8>(); return true;
    case 16: f.template operator()<16>(); return true;
    case 32: f.template operator()<32>(); return true;
    case 64: f.template operator()<64>(); return true;
    default: return false;
  }
}

// Zeros `n` <= 8 bytes with two fixed-size stores that may overlap.
inline void zeroFewBytes(uint8_t* p, size_t n) {
  const uint32_t zero = 0;
  if (n >= 4) {
    std::memcpy(p, &zero, 4);
    std::memcpy(p + n - 4, &zero, 4);
  } else if (n >= 2) {
    std::memcpy(p, &zero, 2);
    std::memcpy(p + n - 2, &zero, 2);
  } else if (n == 1) {
    *p = 0;
  }
}

// The pad rule's zeros in one NPU piece: from the end of each run to the start
// of the next, and after the last run up to the end of the piece.
void zeroGaps(uint8_t* piece, const Layout& L, size_t width) {
  const Designation& d = *L.designation;
  const size_t n = d.runLengths.size();
  if (L.runs.evenSteps && L.runs.uniformLength >= 0 && n > 0) {
    // Runs at equal steps, ascending (the pad rule requires it): gaps of one size, no table to read.
    const size_t length = size_t(L.runs.uniformLength) * width, step = size_t(L.runs.dstStep) * width;
    const size_t gap = step - length;
    uint8_t* end = piece + size_t(d.dstOffsets[0]) * width + length;
    for (size_t j = 0; j + 1 < n; ++j, end += step) {
      if (gap <= 8) {
        zeroFewBytes(end, gap);
      } else {
        std::memset(end, 0, gap);
      }
    }
    std::memset(end, 0, size_t(piece + L.pieceNpu * width - end));
    return;
  }
  for (size_t j = 0; j < n; ++j) {
    const size_t end = (size_t(d.dstOffsets[j]) + size_t(d.runLengths[j])) * width;
    const size_t next = j + 1 < n ? size_t(d.dstOffsets[j + 1]) * width : L.pieceNpu * width;
    // Gaps of a few bytes between short runs: a call per gap would cost more than the bytes.
    if (next - end <= 8) {
      zeroFewBytes(piece + end, next - end);
    } else {
      std::memset(piece + end, 0, next - end);
    }
  }
}

// Copies the runs of one piece, `width` bytes per element, and with the pad
// rule (inputs only) zeroes what lies between and after them.
void copyRuns(uint8_t* dst, const uint8_t* src, const Layout& L, size_t width) {
  const Designation& d = *L.designation;
  const size_t n = d.runLengths.size();
  const int32_t* from = d.srcOffsets.data();
  const int32_t* to = d.dstOffsets.data();
  const int32_t* lengths = d.runLengths.data();
  if (!L.pad) {
    if (L.runs.evenSteps && L.runs.uniformLength > 0 && L.runs.srcStep >= 0 && L.runs.dstStep >= 0) {
      // Runs at equal steps: no table to read.
      copyStrided(dst + size_t(to[0]) * width, size_t(L.runs.dstStep) * width, src + size_t(from[0]) * width,
                  size_t(L.runs.srcStep) * width, n, size_t(L.runs.uniformLength) * width);
      return;
    }
    const bool fixed =
        L.runs.uniformLength > 0 && withShortSize(size_t(L.runs.uniformLength) * width, [&]<size_t kBytes>() {
          for (size_t j = 0; j < n; ++j) std::memcpy(dst + size_t(to[j]) * width, src + size_t(from[j]) * width, kBytes);
        });
    if (!fixed) {
      for (size_t j = 0; j < n; ++j) {
        std::memcpy(dst + size_t(to[j]) * width, src + size_t(from[j]) * width, size_t(lengths[j]) * width);
      }
    }
    return;
  }
  Layout plain = L;
  plain.pad = false;
  copyRuns(dst, src, plain, width);
  zeroGaps(dst, L, width);
}

// One plane of the layout pass: user-order data (height-width-channel) at
// `user` into the NPU buffer at `npu`. `firstPiece` numbers the pieces of the
// run-table grid this plane starts at.
void layOut(uint8_t* npu, const uint8_t* user, const Layout& L, size_t width, uint64_t firstPiece) {
  if (L.designation->layoutKind == 4) {
    const size_t A = L.block, rows = L.rows, cols = L.cols, chans = L.chans, pitch = L.pitch;
    const size_t blockBytes = A * width;
    const size_t pixelBytes = chans * width;
    for (size_t b = 0; b < L.blocks; ++b) {
      const size_t copyBytes = std::min(A, chans - b * A) * width;
      for (size_t r = 0; r < rows; ++r) {
        uint8_t* out = npu + ((b * rows + r) * pitch) * blockBytes;
        const uint8_t* in = user + (r * cols * chans + b * A) * width;
        if (pixelBytes == blockBytes) {
          // One block holds every channel: the row is already in NPU order.
          std::memcpy(out, in, cols * blockBytes);
        } else if (L.blocks != 1 || pixelBytes > 8 ||
                   !withWordBlock(blockBytes,
                                  [&]<size_t kBlock>() { spreadPixels<kBlock>(out, in, pixelBytes, cols); })) {
          if (copyBytes != blockBytes) std::memset(out, 0, cols * blockBytes);
          copyStrided(out, blockBytes, in, pixelBytes, cols, copyBytes);
        }
        if (L.designation->rowPitch != 0) std::memset(out + cols * blockBytes, 0, (pitch - cols) * blockBytes);
      }
    }
    return;
  }
  for (uint64_t p = 0; p < L.pieces; ++p) {
    copyRuns(npu + (firstPiece + p) * L.pieceNpu * width, user + (firstPiece + p) * L.pieceUser * width, L, width);
  }
}

// The inverse of layOut: NPU buffer at `npu` into user order at `user`.
void gather(uint8_t* user, const uint8_t* npu, const Layout& L, size_t width, uint64_t firstPiece) {
  if (L.designation->layoutKind == 4) {
    const size_t A = L.block, rows = L.rows, cols = L.cols, chans = L.chans, pitch = L.pitch;
    const size_t blockBytes = A * width;
    const size_t pixelBytes = chans * width;
    for (size_t b = 0; b < L.blocks; ++b) {
      const size_t copyBytes = std::min(A, chans - b * A) * width;
      for (size_t r = 0; r < rows; ++r) {
        const uint8_t* in = npu + ((b * rows + r) * pitch) * blockBytes;
        uint8_t* out = user + (r * cols * chans + b * A) * width;
        if (pixelBytes == blockBytes) {
          std::memcpy(out, in, cols * blockBytes);
        } else if (L.blocks != 1 || pixelBytes > 8 ||
                   !withWordBlock(blockBytes,
                                  [&]<size_t kBlock>() { collectPixels<kBlock>(out, in, pixelBytes, cols); })) {
          copyStrided(out, pixelBytes, in, blockBytes, cols, copyBytes);
        }
      }
    }
    return;
  }
  for (uint64_t p = 0; p < L.pieces; ++p) {
    copyRuns(user + (firstPiece + p) * L.pieceUser * width, npu + (firstPiece + p) * L.pieceNpu * width, L, width);
  }
}

bool transposePlane(uint8_t* dst, const uint8_t* src, const Layout& L, size_t width, bool toHWC) {
  const auto rows = static_cast<uint32_t>(L.rows), cols = static_cast<uint32_t>(L.cols),
             chans = static_cast<uint32_t>(L.chans);
  switch (width) {
    case 4:
      return toHWC ? transposeCHWToHWC(reinterpret_cast<uint32_t*>(dst), reinterpret_cast<const uint32_t*>(src), rows,
                                       cols, chans)
                   : transposeHWCToCHW(reinterpret_cast<uint32_t*>(dst), reinterpret_cast<const uint32_t*>(src), rows,
                                       cols, chans);
    case 2:
      return toHWC ? transposeCHWToHWC(reinterpret_cast<uint16_t*>(dst), reinterpret_cast<const uint16_t*>(src), rows,
                                       cols, chans)
                   : transposeHWCToCHW(reinterpret_cast<uint16_t*>(dst), reinterpret_cast<const uint16_t*>(src), rows,
                                       cols, chans);
    default:
      return toHWC ? transposeCHWToHWC(dst, src, rows, cols, chans) : transposeHWCToCHW(dst, src, rows, cols, chans);
  }
}

// Byte planes of one call: a single plane of `width`-byte elements, or the two
// one-byte planes of BInt16.
struct Planes {
  size_t width;
  int count;
};

Planes planesOf(uint8_t dataType) {
  if (static_cast<DataType>(dataType) == DataType::BInt16) return {1, 2};
  return {static_cast<size_t>(dataTypeSize(static_cast<DataType>(dataType))), 1};
}

// User-order data of the NPU element type (channel-major when the call says
// so) into the NPU buffer. BInt16 planes lie at `count` on the user side and,
// written straight or by channel blocks, at npuCount on the NPU side; the run
// tables place them as a second grid of pieces.
StatusCode layOutInput(uint8_t* npu, const uint8_t* user, const Layout& L, Planes planes) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "reposition acc input");
  const size_t w = planes.width;
  const size_t userPlane = L.count * w;
  const size_t npuPlane = L.npuCount * w;
  ScratchBuffer scratch;
  if (L.transpose) {
    uint8_t* target = npu;
    if (L.needs) {
      const StatusCode sc = scratch.acquire(userPlane * planes.count);
      if (sc != StatusCode::OK) return sc;
      target = scratch.data();
    }
    for (int plane = 0; plane < planes.count; ++plane) {
      if (!transposePlane(target + plane * (L.needs ? userPlane : npuPlane), user + plane * userPlane, L, w, true)) {
        return StatusCode::Model_ShapeMismatched;
      }
    }
    if (!L.needs) return StatusCode::OK;
    user = scratch.data();
  }
  for (int plane = 0; plane < planes.count; ++plane) {
    if (!L.needs) {
      std::memcpy(npu + plane * npuPlane, user + plane * userPlane, userPlane);
    } else if (L.designation->layoutKind == 4) {
      layOut(npu + plane * npuPlane, user + plane * userPlane, L, w, 0);
    } else {
      layOut(npu, user, L, w, plane * L.pieces);
    }
  }
  return StatusCode::OK;
}

// The inverse: the NPU buffer into user-order data of the NPU element type.
StatusCode gatherOutput(uint8_t* user, const uint8_t* npu, const Layout& L, Planes planes) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "reposition acc output");
  const size_t w = planes.width;
  const size_t userPlane = L.count * w;
  const size_t npuPlane = L.npuCount * w;
  ScratchBuffer scratch;
  uint8_t* target = user;
  if (L.transpose) {
    if (!L.needs) {
      for (int plane = 0; plane < planes.count; ++plane) {
        if (!transposePlane(user + plane * userPlane, npu + plane * npuPlane, L, w, false)) {
          return StatusCode::Model_ShapeMismatched;
        }
      }
      return StatusCode::OK;
    }
    const StatusCode sc = scratch.acquire(userPlane * planes.count);
    if (sc != StatusCode::OK) return sc;
    target = scratch.data();
  }
  for (int plane = 0; plane < planes.count; ++plane) {
    if (!L.needs) {
      std::memcpy(target + plane * userPlane, npu + plane * npuPlane, userPlane);
    } else if (L.designation->layoutKind == 4) {
      gather(target + plane * userPlane, npu + plane * npuPlane, L, w, 0);
    } else {
      gather(target, npu, L, w, plane * L.pieces);
    }
  }
  if (L.transpose) {
    for (int plane = 0; plane < planes.count; ++plane) {
      if (!transposePlane(user + plane * userPlane, target + plane * userPlane, L, w, false)) {
        return StatusCode::Model_ShapeMismatched;
      }
    }
  }
  return StatusCode::OK;
}

// Elements a window of quantised user data holds: small enough to stay in
// the first-level cache between quantising and laying out.
constexpr uint64_t kWindowElements = 4096;

// The kernels stream stores to 64-byte aligned destinations past the caches.
// Scratch data that is read back at once starts off that alignment.
constexpr uint64_t kCachedSkew = 16;

StatusCode acquireReadBack(ScratchBuffer& scratch, uint64_t bytes, uint8_t*& data) {
  const StatusCode sc = scratch.acquire(bytes + kCachedSkew);
  if (sc != StatusCode::OK) return sc;
  data = scratch.data() + kCachedSkew;
  return StatusCode::OK;
}

// Whether float input can be quantised window by window straight into its
// run-table layout: data in height-width-channel order, runs in user order,
// one byte plane. (Outputs gain nothing from windows: their gather is a plain
// copy that the dequantiser then reads in one pass.)
bool quantizesByWindows(const Layout& L, DataType type) {
  return L.needs && !L.transpose && L.designation->layoutKind != 4 && type != DataType::BInt16 &&
         L.runs.srcAscending;
}

// Elements per window: a multiple of the kernels' block size (and of the
// channels for a per-channel scale), so that every element is converted
// exactly as one call over the whole tensor would convert it.
uint64_t windowElements(const Layout& L) {
  const uint64_t unit =
      uint64_t(activeKernelRow().blockSize) * (L.designation->scale.is_uniform ? 1 : L.chans);
  return std::min(L.count, unit * std::max<uint64_t>(1, kWindowElements / unit));
}

// Where the walk over the runs of every piece, in user order, has got to.
struct RunCursor {
  size_t run = 0;
  uint64_t piece = 0;
};

// Copies the part of every run that falls into the user elements [w0, w1)
// from the window (user element w0 at `window`) into the NPU buffer. Runs are
// in ascending user order.
void copyWindowRuns(uint8_t* npu, const uint8_t* window, const Layout& L, RunCursor& at, uint64_t w0, uint64_t w1) {
  const Designation& d = *L.designation;
  const size_t w = L.esize;
  const size_t runs = d.runLengths.size();
  const int32_t* user = d.srcOffsets.data();
  const int32_t* placed = d.dstOffsets.data();
  // Short runs of one length that lie whole in the window copy with a fixed size.
  const uint64_t length = L.runs.uniformLength > 0 ? uint64_t(L.runs.uniformLength) : 0;
  // Runs at equal steps (ascending in user order here) need no table reads.
  const bool even = L.runs.evenSteps && L.runs.dstStep >= 0;
  // The walk keeps its state in locals: the byte copies may alias anything a
  // pointer or reference reaches, which would reload and store the cursor on
  // every run and chain each run behind the one before.
  const auto wholeRunsOf = [&]<size_t kBytes, bool kEven>() {
    const size_t runCount = runs;
    const uint64_t pieces = L.pieces, pieceUser = L.pieceUser, pieceBytes = L.pieceNpu * w;
    const uint64_t user0 = uint64_t(user[0]), placed0 = uint64_t(placed[0]);
    const uint64_t srcStep = kEven ? uint64_t(L.runs.srcStep) : 0, dstStep = kEven ? uint64_t(L.runs.dstStep) : 0;
    size_t run = at.run;
    uint64_t pieceIndex = at.piece;
    while (pieceIndex < pieces) {
      const uint64_t base = pieceIndex * pieceUser;
      const uint64_t first = kEven ? user0 + run * srcStep : uint64_t(user[run]);
      if (base + first < w0 || base + length > w1) break;
      uint8_t* piece = npu + pieceIndex * pieceBytes;
      const uint64_t last = w1 - base - length;
      if constexpr (kEven) {
        // The runs from `run` on that start at or before `last`.
        size_t end = run;
        if (first <= last) end = srcStep == 0 ? runCount : std::min<uint64_t>(runCount, (last - user0) / srcStep + 1);
        const uint8_t* from = window + (base + first - w0) * w;
        uint8_t* to = piece + (placed0 + run * dstStep) * w;
        const size_t srcBytes = srcStep * w, dstBytes = dstStep * w;
        // Unrolled: with runs of a few bytes, the loop's own count and
        // branch cost as much as the copy.
        const auto copyAll = [&](size_t step) {
#pragma GCC unroll 4
          for (size_t k = 0; k < end - run; ++k) std::memcpy(to + k * dstBytes, from + k * step, kBytes);
        };
        // Runs back to back on the user side (pixels) step by a size the compiler knows.
        if (!copyPixelSlots(to, dstBytes, from, srcBytes, end - run, kBytes)) {
          if (srcBytes == kBytes) {
            copyAll(kBytes);
          } else {
            copyAll(srcBytes);
          }
        }
        run = end;
      } else {
        for (; run < runCount && uint64_t(user[run]) <= last; ++run) {
          std::memcpy(piece + uint64_t(placed[run]) * w, window + (base + uint64_t(user[run]) - w0) * w, kBytes);
        }
      }
      if (run < runCount) break;
      run = 0;
      ++pieceIndex;
    }
    at.run = run;
    at.piece = pieceIndex;
  };
  const auto wholeRuns = [&]<size_t kBytes>() {
    if (even) {
      wholeRunsOf.template operator()<kBytes, true>();
    } else {
      wholeRunsOf.template operator()<kBytes, false>();
    }
  };
  while (at.piece < L.pieces) {
    if (length != 0) {
      withShortSize(length * w, wholeRuns);
      if (at.piece == L.pieces) break;
    }
    // One run at a time: a run that starts before the window or ends after it.
    const uint64_t start = at.piece * L.pieceUser + uint64_t(user[at.run]);
    const uint64_t end = start + uint64_t(d.runLengths[at.run]);
    if (start >= w1) break;
    const uint64_t lo = std::max(start, w0), hi = std::min(end, w1);
    if (lo < hi) {
      std::memcpy(npu + (at.piece * L.pieceNpu + uint64_t(placed[at.run]) + (lo - start)) * w,
                  window + (lo - w0) * w, (hi - lo) * w);
    }
    if (end > w1) break;
    if (++at.run == runs) {
      at.run = 0;
      ++at.piece;
    }
  }
}

// Quantises the user data a window at a time and copies each window's share
// of every run into the NPU buffer while it is still in cache.
StatusCode quantizeByWindows(uint8_t* npu, const float* src, const Layout& L, DataType type) {
  const Designation& d = *L.designation;
  const uint64_t window = windowElements(L);
  ScratchBuffer scratch;
  uint8_t* quantized = nullptr;
  const StatusCode sc = acquireReadBack(scratch, window * L.esize, quantized);
  if (sc != StatusCode::OK) return sc;
  RunCursor at;
  for (uint64_t w0 = 0; w0 < L.count; w0 += window) {
    const uint64_t w1 = std::min(L.count, w0 + window);
    if (!quantizeToDevice(quantized, src + w0, d.scale, static_cast<int32_t>(L.chans), static_cast<int32_t>(w1 - w0),
                          false, type, w1 - w0)) {
      return StatusCode::Model_InvalidScaleValue;
    }
    copyWindowRuns(npu, quantized, L, at, w0, w1);
  }
  if (L.pad) {
    for (uint64_t p = 0; p < L.pieces; ++p) zeroGaps(npu + p * L.pieceNpu * L.esize, L, L.esize);
  }
  return StatusCode::OK;
}

// Outputs that need a layout pass or a transpose are gathered into user order
// in scratch memory first; `from` is then the scratch data.
StatusCode gatherIntoScratch(ScratchBuffer& scratch, const Buffer& src, const Layout& L, const uint8_t*& from) {
  if (!L.layoutPass()) return StatusCode::OK;
  StatusCode sc = scratch.acquire(L.esize * L.count);
  if (sc != StatusCode::OK) return sc;
  sc = gatherOutput(scratch.data(), src.data, L, planesOf(L.designation->dataType));
  if (sc == StatusCode::OK) from = scratch.data();
  return sc;
}

bool isOneOf(uint8_t type, std::initializer_list<DataType> types) {
  return std::find(types.begin(), types.end(), static_cast<DataType>(type)) != types.end();
}

bool acceptsFloat(uint8_t type) {
  return isOneOf(type, {DataType::Float32, DataType::Float16, DataType::Int8, DataType::BInt16});
}

bool acceptsByte(uint8_t type) { return isOneOf(type, {DataType::Int8, DataType::Uint8}); }

// One conversion path: the NPU element types it writes or reads, and its line
// for any other ("{}" takes the type's number).
struct Path {
  bool (*accepts)(uint8_t type);
  const char* refusal;
  bool isInput;
};

constexpr Path kFloatIn{acceptsFloat,
                        "FLOAT32 input is supported only for FLOAT32, FLOAT16, INT8 or BINT16 NPU data types (NPU "
                        "data type {}).",
                        true};
constexpr Path kFloatOut{acceptsFloat,
                         "FLOAT32 output is supported only for FLOAT32, FLOAT16, INT8 or BINT16 NPU data types (NPU "
                         "data type {}).",
                         false};
constexpr Path kUintIn{acceptsByte, "UINT8 input is supported only for INT8 or UINT8 NPU data types.", true};
constexpr Path kUintOut{acceptsByte, "UINT8 output is supported only for INT8 or UINT8 NPU data types (NPU data type {}).",
                        false};
constexpr Path kInt8In{acceptsByte, "INT8 input is supported only for INT8 or UINT8 NPU data types (NPU data type {}).",
                       true};
constexpr Path kInt8Out{acceptsByte, "INT8 output is supported only for INT8 or UINT8 NPU data types (NPU data type {}).",
                        false};

// What every conversion checks before it writes: the NPU type of its path,
// then the request's extents against the buffer and the layout.
StatusCode startConversion(const Path& path, const Buffer& npu, const Designation& d, bool channelMajor,
                           const std::vector<int>& seqlens, Layout& L) {
  if (!path.accepts(d.dataType)) {
    SPDLOG_ERROR("{}", fmt::format(fmt::runtime(path.refusal), d.dataType));
    return StatusCode::Model_InvalidNPUDtype;
  }
  return planLayout(npu.data, npu.size, d, channelMajor, seqlens, path.isInput, L);
}

}  // namespace

StatusCode repositionInput(const Buffer& dst, const float* src, const Designation& designation, bool channelMajor,
                           const std::vector<int>& seqlens) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "reposition input");
  Layout L;
  StatusCode sc = startConversion(kFloatIn, dst, designation, channelMajor, seqlens, L);
  if (sc != StatusCode::OK) return sc;
  const auto type = static_cast<DataType>(designation.dataType);
  if (quantizesByWindows(L, type)) {
    TraceScope scale(traceEventRecorder(), TraceCategory{}, "scale input");
    return quantizeByWindows(dst.data, src, L, type);
  }
  ScratchBuffer scratch;
  uint8_t* target = dst.data;
  uint64_t planeOffset = L.npuCount;
  if (L.layoutPass()) {
    sc = acquireReadBack(scratch, L.esize * L.count, target);
    if (sc != StatusCode::OK) return sc;
    planeOffset = L.count;
  }
  {
    TraceScope scale(traceEventRecorder(), TraceCategory{}, "scale input");
    if (!quantizeToDevice(target, src, designation.scale, static_cast<int32_t>(L.chans),
                          static_cast<int32_t>(L.count), channelMajor, type, planeOffset)) {
      return StatusCode::Model_InvalidScaleValue;
    }
  }
  if (!L.layoutPass()) return StatusCode::OK;
  return layOutInput(dst.data, target, L, planesOf(designation.dataType));
}

StatusCode repositionOutput(float* dst, const Buffer& src, const Designation& designation, bool channelMajor,
                            const std::vector<int>& seqlens) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "reposition output");
  Layout L;
  StatusCode sc = startConversion(kFloatOut, src, designation, channelMajor, seqlens, L);
  if (sc != StatusCode::OK) return sc;
  const auto type = static_cast<DataType>(designation.dataType);
  ScratchBuffer scratch;
  const uint8_t* from = src.data;
  sc = gatherIntoScratch(scratch, src, L, from);
  if (sc != StatusCode::OK) return sc;
  const uint64_t planeOffset = L.layoutPass() ? L.count : L.npuCount;
  TraceScope scale(traceEventRecorder(), TraceCategory{}, "scale output");
  if (!dequantizeFromDevice(dst, from, designation.scale, static_cast<int32_t>(L.chans), static_cast<int32_t>(L.count),
                            channelMajor, type, planeOffset)) {
    return StatusCode::Model_InvalidScaleValue;
  }
  return StatusCode::OK;
}

StatusCode repositionUintInput(const Buffer& dst, const uint8_t* src, const Designation& designation,
                               bool channelMajor, const std::vector<int>& seqlens) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "reposition input");
  Layout L;
  StatusCode sc = startConversion(kUintIn, dst, designation, channelMajor, seqlens, L);
  if (sc != StatusCode::OK) return sc;
  if (static_cast<DataType>(designation.dataType) == DataType::Uint8) {
    if (L.layoutPass()) return layOutInput(dst.data, src, L, planesOf(designation.dataType));
    std::memcpy(dst.data, src, L.count);
    return StatusCode::OK;
  }
  ScratchBuffer scratch;
  uint8_t* target = dst.data;
  if (L.layoutPass()) {
    sc = acquireReadBack(scratch, L.count, target);
    if (sc != StatusCode::OK) return sc;
  }
  {
    TraceScope scale(traceEventRecorder(), TraceCategory{}, "scale input");
    flipSignToDevice(target, src, static_cast<int32_t>(L.count));
  }
  if (!L.layoutPass()) return StatusCode::OK;
  return layOutInput(dst.data, target, L, planesOf(designation.dataType));
}

StatusCode repositionUintOutput(uint8_t* dst, const Buffer& src, const Designation& designation, bool channelMajor,
                                const std::vector<int>& seqlens) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "reposition output");
  Layout L;
  StatusCode sc = startConversion(kUintOut, src, designation, channelMajor, seqlens, L);
  if (sc != StatusCode::OK) return sc;
  const auto type = static_cast<DataType>(designation.dataType);
  if (type == DataType::Uint8) {
    if (L.layoutPass()) return gatherOutput(dst, src.data, L, planesOf(designation.dataType));
    std::memcpy(dst, src.data, L.count);
    return StatusCode::OK;
  }
  ScratchBuffer scratch;
  const uint8_t* from = src.data;
  sc = gatherIntoScratch(scratch, src, L, from);
  if (sc != StatusCode::OK) return sc;
  TraceScope scale(traceEventRecorder(), TraceCategory{}, "scale output");
  flipSignFromDevice(dst, from, static_cast<int32_t>(L.count), type);
  return StatusCode::OK;
}

StatusCode repositionInt8Input(const Buffer& dst, const int8_t* src, const Designation& designation, bool channelMajor,
                               const std::vector<int>& seqlens) {
  Layout L;
  const StatusCode sc = startConversion(kInt8In, dst, designation, channelMajor, seqlens, L);
  if (sc != StatusCode::OK) return sc;
  return layOutInput(dst.data, reinterpret_cast<const uint8_t*>(src), L, planesOf(designation.dataType));
}

StatusCode repositionInt8Output(int8_t* dst, const Buffer& src, const Designation& designation, bool channelMajor,
                                const std::vector<int>& seqlens) {
  Layout L;
  const StatusCode sc = startConversion(kInt8Out, src, designation, channelMajor, seqlens, L);
  if (sc != StatusCode::OK) return sc;
  return gatherOutput(reinterpret_cast<uint8_t*>(dst), src.data, L, planesOf(designation.dataType));
}

}  // namespace vantorel
