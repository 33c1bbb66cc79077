// Repositioning of one batch item: every layout kind, NPU element type, user
// order and sequence-factor set against a reference built element by element
// from the layout rules, and every refusal with its status, its one line and
// an untouched destination.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "convert/reposition.h"
#include "convert/simd/dequantize.h"
#include "convert/simd/kernel_table.h"
#include "convert/simd/quantize.h"
#include "core/type.h"
#include "model/io_buffers.h"
#include "npu_test_buffers.h"
#include "nq_test/designation_builder.h"
#include "nq_test/huge_pages.h"
#include "nq_test/log_capture.h"
#include "reference/convert_reference.h"

namespace {

using namespace vantorel;
using nq_convert_test::kFill;
using nq_convert_test::NpuBuffer;
using nq_convert_test::UserBuffer;
using nq_test::DesignationBuilder;

// Request sizes in elements. rows, cols and chans are the user dimensions times the sequence
// factors. A piece is one unscaled user tensor (pieceUser) or its NPU image (pieceNpu), and pieces
// counts them. npuCount is the whole NPU buffer in elements.
struct Extent {
  uint64_t rows, cols, chans, count, pieces, pieceUser, pieceNpu, npuCount;
};

Extent extentOf(const Designation& d, const std::vector<int>& s) {
  const BufferInfo& b = d.bufferInfo;
  Extent e{};
  e.rows = uint64_t{b.original_height} * s[0];
  e.cols = uint64_t{b.original_width} * s[1];
  e.chans = uint64_t{b.original_channel} * s[2];
  e.count = e.rows * e.cols * e.chans;
  e.pieces = uint64_t(s[0]) * s[1] * s[2];
  e.pieceUser = uint64_t{b.original_height} * b.original_width * b.original_channel;
  e.pieceNpu = uint64_t{b.height} * b.width * b.channel;
  e.npuCount = NpuBuffer::bytesOf(d, s) / dataTypeSize(static_cast<DataType>(d.dataType));
  return e;
}

// The reference layout of one input, element by element from the layout
// rules: where each user element (height-width-channel index) lies in the NPU
// buffer, per byte plane, and which NPU elements the pad rules zero.
struct ReferenceLayout {
  std::vector<int64_t> position;  // per user element: NPU element of the first plane
  int64_t secondPlane = 0;        // BInt16: element offset of the low-byte plane's positions
  std::vector<int64_t> zeros;     // NPU elements set to 0 (first plane; the second adds secondPlane)
};

// Positions by layout kind: kind 5 maps every element to itself, kind 4 places channels in blocks
// of A, and the rest follow the run tables; -1 marks a user element no run covers.
ReferenceLayout referenceLayout(const Designation& d, const std::vector<int>& s) {
  const Extent e = extentOf(d, s);
  ReferenceLayout ref;
  ref.position.resize(e.count);
  // direct matters only for run-table layouts, where it decides the pad rule and where the second
  // plane starts.
  const bool direct = d.layoutKind == 5 || !d.needsReposition(true, s);
  if (d.layoutKind == 5) {
    for (uint64_t i = 0; i < e.count; ++i) ref.position[i] = int64_t(i);
    ref.secondPlane = int64_t(e.npuCount);
    return ref;
  }
  if (d.layoutKind == 4) {
    // channelBlock 0 counts as blocks of one channel; row pitch 0 means rows as wide as the
    // columns.
    const uint64_t A = d.channelBlock == 0 ? 1 : d.channelBlock;
    const uint64_t P = d.rowPitch, Pw = P != 0 ? P : e.cols;
    const uint64_t blocks = (e.chans + A - 1) / A;
    for (uint64_t r = 0; r < e.rows; ++r) {
      for (uint64_t c = 0; c < e.cols; ++c) {
        for (uint64_t k = 0; k < e.chans; ++k) {
          const uint64_t b = k / A;
          // Blocks of A channels follow one another, each rows × pitch × A: with rows 2, cols 3,
          // chans 3, A 4 and no pitch, channel 2 of pixel (1, 2) lands at ((0·2 + 1)·3 + 2)·4 + 2
          // = 22.
          ref.position[(r * e.cols + c) * e.chans + k] = int64_t(((b * e.rows + r) * Pw + c) * A + (k - b * A));
        }
        // Only the last block can be partial; its slots from chans - b·A up to A are zeroed,
        // element 23 in the example, and none when chans is a multiple of A.
        const uint64_t b = blocks - 1;
        for (uint64_t k = e.chans - b * A; k < A; ++k)
          ref.zeros.push_back(int64_t(((b * e.rows + r) * Pw + c) * A + k));
      }
      // With a pitch, each block's row is padded from column cols to Pw, (Pw - cols)·A elements
      // per block and row.
      if (P != 0) {
        for (uint64_t b = 0; b < blocks; ++b) {
          for (uint64_t x = ((b * e.rows + r) * Pw + e.cols) * A; x < ((b * e.rows + r) * Pw + Pw) * A; ++x) {
            ref.zeros.push_back(int64_t(x));
          }
        }
      }
    }
    // The low-byte plane of a channel-block BInt16 tensor follows the whole buffer's first plane.
    ref.secondPlane = int64_t(e.npuCount);
    return ref;
  }
  // Run tables: each user element by the run that covers it, piece by piece.
  const BufferInfo& b = d.bufferInfo;
  // Pad zeros are expected only for repositioned layouts with one NPU channel, or whose original
  // channel-width product differs from the reshaped one.
  const bool pad = !direct && (b.channel == 1 || uint64_t{b.original_channel} * b.original_width !=
                                                     uint64_t{b.reshaped_channel} * b.reshaped_width);
  // Maps each element of one user piece to its NPU offset within a piece; where runs overlap, the
  // later run's offset wins.
  std::vector<int64_t> inPiece(e.pieceUser, -1);
  for (size_t run = 0; run < d.runLengths.size(); ++run) {
    for (int32_t t = 0; t < d.runLengths[run]; ++t) inPiece[size_t(d.srcOffsets[run] + t)] = d.dstOffsets[run] + t;
  }
  for (uint64_t i = 0; i < e.count; ++i) {
    const int64_t at = inPiece[i % e.pieceUser];
    // Every piece uses the same map, shifted by the piece number times pieceNpu.
    ref.position[i] = at < 0 ? -1 : int64_t(i / e.pieceUser * e.pieceNpu) + at;
  }
  if (pad) {
    for (uint64_t p = 0; p < e.pieces; ++p) {
      for (size_t run = 0; run < d.runLengths.size(); ++run) {
        const int64_t end = d.dstOffsets[run] + d.runLengths[run];
        // The gap runs from each run's end to the next run's start, or to the piece's end after
        // the last run; a next start below the end leaves no gap.
        const int64_t next = run + 1 < d.runLengths.size() ? d.dstOffsets[run + 1] : int64_t(e.pieceNpu);
        for (int64_t x = end; x < next; ++x) ref.zeros.push_back(int64_t(p * e.pieceNpu) + x);
      }
    }
  }
  // The second plane starts after npuCount elements for direct layouts, else after
  // pieces·pieceNpu.
  ref.secondPlane = direct ? int64_t(e.npuCount) : int64_t(e.pieces * e.pieceNpu);
  return ref;
}

enum class Source { Float, Uint8, Int8 };

const char* sourceName(Source s) { return s == Source::Float ? "float" : s == Source::Uint8 ? "uint8" : "int8"; }

// The user data of one case and what the NPU holds of it: per user element
// in source order, the bytes of its NPU element (BInt16: high byte then low
// byte), and what an output conversion gives back.
struct Values {
  std::vector<float> floats;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> npu;       // esize bytes per element, source order
  std::vector<float> floatsBack;  // float outputs
};

// Random user data with its expected NPU image and what an output gives back. Byte sources need no
// quantisation: the NPU holds the same bytes, flipped by 0x80 only for uint8 data going to an Int8
// tensor.
Values makeValues(const Designation& d, Source source, uint64_t count, std::mt19937& rng) {
  Values v;
  const auto type = static_cast<DataType>(d.dataType);
  // The active kernel's block size decides which elements the reference rounds fused, so the
  // expectation follows the level in use.
  const int block = activeKernelRow().blockSize;
  const int n = int(count);
  if (source != Source::Float) {
    std::uniform_int_distribution<int> byte(0, 255);
    v.bytes.resize(count);
    for (auto& x : v.bytes) x = uint8_t(byte(rng));
    v.npu = v.bytes;
    if (source == Source::Uint8 && type == DataType::Int8) nq_ref::flipSign(v.npu.data(), v.bytes.data(), n);
    return v;
  }
  // Values in [-4, 4) stay inside the codes at the scales used: 4·25 = 100 for int8 and 4·3000 =
  // 12000 for BInt16.
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  v.floats.resize(count);
  for (auto& x : v.floats) x = value(rng);
  v.floatsBack.resize(count);
  const float s = d.scale.scale;
  switch (type) {
    case DataType::Float32:
      v.npu.resize(4 * count);
      std::memcpy(v.npu.data(), v.floats.data(), 4 * count);
      v.floatsBack = v.floats;
      break;
    case DataType::Float16: {
      std::vector<uint16_t> h(count);
      nq_ref::quantizeFloat16(h.data(), v.floats.data(), n);
      v.npu.resize(2 * count);
      std::memcpy(v.npu.data(), h.data(), 2 * count);
      nq_ref::dequantizeFloat16(v.floatsBack.data(), h.data(), n);
      break;
    }
    case DataType::Int8: {
      std::vector<int8_t> q(count);
      nq_ref::quantizeInt8PerTensor(q.data(), v.floats.data(), s, n, d.scale.zero_point, d.scale.is_asymmetric, block);
      v.npu.assign(reinterpret_cast<uint8_t*>(q.data()), reinterpret_cast<uint8_t*>(q.data()) + count);
      // Output designations carry 1/s, so the return trip dequantises with 1/s.
      nq_ref::dequantizeInt8PerTensor(v.floatsBack.data(), q.data(), 1.0f / s, n, d.scale.zero_point,
                                      d.scale.is_asymmetric);
      break;
    }
    case DataType::BInt16: {
      std::vector<int8_t> planes(2 * count);
      // Planes of n elements, highs in [0, n) and lows in [n, 2n); the loop then interleaves them
      // per element, high byte first.
      nq_ref::quantizeBInt16PerTensor(planes.data(), v.floats.data(), s, n, n, block);
      v.npu.resize(2 * count);
      for (uint64_t i = 0; i < count; ++i) {
        v.npu[2 * i] = uint8_t(planes[i]);
        v.npu[2 * i + 1] = uint8_t(planes[count + i]);
      }
      nq_ref::dequantizeBInt16PerTensor(v.floatsBack.data(), planes.data(), 1.0f / s, n, n);
      break;
    }
    default:
      // Only the four types a float source writes are reached; any other aborts.
      std::abort();
  }
  return v;
}

// The expected NPU buffer after an input conversion.
std::vector<uint8_t> expectedBuffer(const Designation& d, const std::vector<int>& s, bool channelMajor,
                                    const Values& v) {
  const Extent e = extentOf(d, s);
  const ReferenceLayout ref = referenceLayout(d, s);
  const uint64_t esize = dataTypeSize(static_cast<DataType>(d.dataType));
  // Starting from the 0xCD fill makes any byte the conversion must leave alone keep it; zeros are
  // written first and values after, so a value position overrides a zero.
  std::vector<uint8_t> buffer(esize * e.npuCount, kFill);
  const bool bint16 = static_cast<DataType>(d.dataType) == DataType::BInt16;
  for (const int64_t z : ref.zeros) {
    if (bint16) {
      buffer[size_t(z)] = 0;
      buffer[size_t(z + ref.secondPlane)] = 0;
    } else {
      std::memset(&buffer[size_t(z) * esize], 0, esize);
    }
  }
  // Channel-major data is reordered only with several channels and several pixels; with one
  // channel or one pixel both orders read the same.
  const bool transposed = channelMajor && e.chans != 1 && e.chans != e.count;
  for (uint64_t r = 0; r < e.rows; ++r) {
    for (uint64_t c = 0; c < e.cols; ++c) {
      for (uint64_t k = 0; k < e.chans; ++k) {
        const uint64_t hwc = (r * e.cols + c) * e.chans + k;
        // Channel-major source index: channel k's plane of rows·cols, then row, then column.
        const uint64_t source = transposed ? (k * e.rows + r) * e.cols + c : hwc;
        const int64_t at = ref.position[hwc];
        if (at < 0) continue;
        if (bint16) {
          buffer[size_t(at)] = v.npu[2 * source];
          buffer[size_t(at + ref.secondPlane)] = v.npu[2 * source + 1];
        } else {
          std::memcpy(&buffer[size_t(at) * esize], &v.npu[source * esize], esize);
        }
      }
    }
  }
  return buffer;
}

::testing::AssertionResult sameBytes(const uint8_t* actual, const std::vector<uint8_t>& expected) {
  // Stops at the first differing byte and names it; actual must hold at least expected.size()
  // bytes.
  for (size_t i = 0; i < expected.size(); ++i) {
    if (actual[i] != expected[i]) {
      return ::testing::AssertionFailure() << "byte " << i << " of " << expected.size() << " is " << int(actual[i])
                                           << ", expected " << int(expected[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

struct LayoutRow {
  std::string name;
  DesignationBuilder builder;
};

// Channel-block layouts: A in {0 (counts as 1), 4, 16, 64}, chans in {3, 64,
// 70}, row pitch 0 or cols + 3; the NPU depth is rounded to the block.
std::vector<LayoutRow> channelBlockRows() {
  std::vector<LayoutRow> rows;
  for (const uint32_t a : {0u, 4u, 16u, 64u}) {
    for (const uint32_t chans : {3u, 64u, 70u}) {
      for (const uint32_t pitch : {0u, 6u}) {
        const uint32_t unit = a == 0 ? 1 : a;
        // The NPU depth is rounded up to the block: chans 70 with A 64 gives 128, chans 3 with A 0
        // stays 3.
        const uint32_t depth = (chans + unit - 1) / unit * unit;
        rows.push_back(
            {"kind4 A=" + std::to_string(a) + " chans=" + std::to_string(chans) + " P=" + std::to_string(pitch),
             DesignationBuilder(2, 3, chans)
                 .kind(4)
                 .npu(2, 3, depth)
                 .maxChannel(2 * chans)
                 .channelBlock(a)
                 .rowPitch(pitch)});
      }
    }
  }
  return rows;
}

std::vector<LayoutRow> layoutRows() {
  std::vector<LayoutRow> rows = {
      {"kind5", DesignationBuilder(3, 5, 3)},
      {"kind0 identity", DesignationBuilder(3, 5, 64).kind(0).channelBlock(64)},
      // Small-channel form: two channels per pixel in three, one pixel a run;
      // the reshape makes the pad rule hold.
      {"kind0 pixels pad", DesignationBuilder(3, 5, 2).kind(0).npu(3, 6, 3).reshaped(5, 3, 2).channelBlock(64)},
      // One channel: the pad rule holds by C = 1; every row a run, two zeros after each.
      {"kind0 C=1", DesignationBuilder(3, 5, 1).kind(0).npu(3, 7, 1).channelBlock(64)},
      {"kind1 gaps", DesignationBuilder(2, 4, 3).kind(1).npu(2, 4, 4).runs({0, 12}, {12, 12}, {0, 16})},
      {"kind1 gaps pad",
       DesignationBuilder(2, 4, 3).kind(1).npu(2, 4, 4).reshaped(2, 2, 4).runs({0, 12}, {12, 12}, {2, 16})},
  };
  // Tensors of several conversion windows: runs cross window boundaries.
  std::vector<int32_t> rowSrc, rowLen, rowDst;
  // 40 rows of 150 user elements (50 pixels of 3) go into NPU rows of 160, 10 elements apart,
  // 6,000 elements in all and above the 4,096-element window.
  for (int32_t r = 0; r < 40; ++r) {
    rowSrc.push_back(r * 150);
    rowLen.push_back(150);
    rowDst.push_back(r * 160);
  }
  rows.push_back({"kind1 long rows", DesignationBuilder(40, 50, 3).kind(1).npu(40, 40, 4).runs(rowSrc, rowLen, rowDst)});
  rows.push_back({"kind1 long rows pad",
                  DesignationBuilder(40, 50, 3).kind(1).npu(40, 40, 4).reshaped(40, 25, 4).runs(rowSrc, rowLen, rowDst)});
  rows.push_back({"kind0 long pixels", DesignationBuilder(40, 50, 2).kind(0).npu(40, 50, 3).channelBlock(64)});
  rows.push_back(
      {"kind0 long pixels pad", DesignationBuilder(40, 50, 2).kind(0).npu(40, 52, 3).reshaped(50, 40, 2).channelBlock(64)});
  for (LayoutRow& row : channelBlockRows()) rows.push_back(std::move(row));
  // Pixels of up to eight bytes move between rows and blocks as words of
  // eight or sixteen bytes: rows too short for one word, one word long, and
  // longer; blocks of one word, and longer ones that end in zeros.
  for (const uint32_t chans : {1u, 3u, 8u}) {
    for (const uint32_t a : {8u, 16u, 64u}) {
      for (const uint32_t cols : {1u, 2u, 3u, 5u, 6u, 15u, 16u, 17u, 40u}) {
        rows.push_back(
            {"kind4 words A=" + std::to_string(a) + " chans=" + std::to_string(chans) + " cols=" + std::to_string(cols),
             DesignationBuilder(3, cols, chans).kind(4).npu(3, cols, a).maxChannel(2 * chans).channelBlock(a)});
      }
    }
  }
  // Pixels of three channels in four at equal steps: copied without the tables.
  std::vector<int32_t> pixelSrc, pixelLen, pixelDst;
  // Eight pixels of 3 channels placed 4 elements apart.
  for (int32_t p = 0; p < 8; ++p) {
    pixelSrc.push_back(3 * p);
    pixelLen.push_back(3);
    pixelDst.push_back(4 * p);
  }
  rows.push_back({"kind1 pixels", DesignationBuilder(2, 4, 3).kind(1).npu(2, 4, 4).runs(pixelSrc, pixelLen, pixelDst)});
  rows.push_back({"kind1 pixels pad",
                  DesignationBuilder(2, 4, 3).kind(1).npu(2, 4, 4).reshaped(2, 2, 4).runs(pixelSrc, pixelLen, pixelDst)});
  // Pixels at equal steps: too few bytes for one word and a few words, and
  // tensors one element below, at and above the 4,096-element conversion
  // window (or its nearest multiple of the pixel), so that runs end at a
  // window's edge or cross it.
  const struct {
    uint32_t chans, step;
    std::vector<uint32_t> pixels;
  } pixelSets[] = {{3, 4, {1, 2, 3, 1365, 1366}}, {2, 3, {2047, 2048, 2049}}};
  // Around the window: 3·1365 = 4,095 and 3·1366 = 4,098 straddle it in multiples of 3, while
  // 2·2047, 2·2048 and 2·2049 give 4,094, 4,096 and 4,098.
  for (const auto& set : pixelSets) {
    for (const uint32_t n : set.pixels) {
      std::vector<int32_t> from, length, to;
      for (uint32_t p = 0; p < n; ++p) {
        from.push_back(int32_t(set.chans * p));
        length.push_back(int32_t(set.chans));
        to.push_back(int32_t(set.step * p));
      }
      const std::string name = "kind1 " + std::to_string(n) + " pixels of " + std::to_string(set.chans) + " in " +
                               std::to_string(set.step);
      // The pad variant only adds a reshape, so the same runs are checked with and without pad
      // zeros.
      const DesignationBuilder base = DesignationBuilder(1, n, set.chans).kind(1).npu(1, n, set.step);
      rows.push_back({name, DesignationBuilder(base).runs(from, length, to)});
      rows.push_back({name + " pad", DesignationBuilder(base).reshaped(1, 1, set.step).runs(from, length, to)});
    }
  }
  // One-element runs with gaps of 0 to 8 elements and a longer one at the end, all zeroed.
  rows.push_back({"kind1 gaps of every short length pad",
                  DesignationBuilder(1, 10, 1)
                      .kind(1)
                      .npu(1, 56, 1)
                      .runs({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                            {0, 1, 3, 6, 10, 15, 21, 28, 36, 45})});
  return rows;
}

struct TypeRow {
  DataType npu;
  Source source;
};

// Every NPU type a float source writes, plus the four byte-source pairs of Int8 and Uint8.
const TypeRow kTypeRows[] = {
    {DataType::Float32, Source::Float}, {DataType::Float16, Source::Float}, {DataType::Int8, Source::Float},
    {DataType::BInt16, Source::Float},  {DataType::Int8, Source::Uint8},    {DataType::Uint8, Source::Uint8},
    {DataType::Int8, Source::Int8},     {DataType::Uint8, Source::Int8},
};

StatusCode convertIn(const Designation& d, Source source, const Buffer& npu, const Values& v, bool chw,
                     const std::vector<int>& s) {
  switch (source) {
    case Source::Float:
      return repositionInput(npu, v.floats.data(), d, chw, s);
    case Source::Uint8:
      return repositionUintInput(npu, v.bytes.data(), d, chw, s);
    case Source::Int8:
      return repositionInt8Input(npu, reinterpret_cast<const int8_t*>(v.bytes.data()), d, chw, s);
  }
  // Reached only for a Source value outside the enum.
  return StatusCode::InternalError;
}

// A fixed seed draws the same data on every run. For each layout, type pair, user order and factor
// set, the input is converted and the whole NPU buffer compared with the reference. The data is
// then converted back and compared with the expected user values.
TEST(RepositionRoundTrip, EveryLayoutTypeOrderAndFactorsMatchesTheReference) {
  std::mt19937 rng(7);
  const std::vector<std::vector<int>> factorSets = {{1, 1, 1}, {2, 1, 1}, {1, 1, 2}};
  for (const LayoutRow& layout : layoutRows()) {
    for (const TypeRow& types : kTypeRows) {
      DesignationBuilder builder = layout.builder;
      builder.type(types.npu).scale(types.npu == DataType::BInt16 ? 3000.0f : 25.0f);
      const Designation in = builder.input();
      Designation out = builder.output();
      // Output scales turn NPU units back into real ones.
      out.scale.scale = 1.0f / in.scale.scale;
      for (const bool chw : {false, true}) {
        for (const std::vector<int>& s : factorSets) {
          SCOPED_TRACE(layout.name + ", " + sourceName(types.source) + " to NPU type " +
                       std::to_string(int(types.npu)) + (chw ? ", CHW" : ", HWC") + ", seqlens {" +
                       std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]) + "}");
          const Extent e = extentOf(in, s);
          const Values v = makeValues(in, types.source, e.count, rng);
          NpuBuffer npu(in, s);
          // Direct input means no repositioning and no real transposition; such a call must take
          // no scratch memory.
          const bool direct = !in.needsReposition(true, s) && !(chw && e.chans != 1 && e.chans != e.count);
          const uint64_t scratchBefore = scratchAcquisitionCount();
          ASSERT_EQ(convertIn(in, types.source, npu.buffer(), v, chw, s), StatusCode::OK);
          if (direct) {
            EXPECT_EQ(scratchAcquisitionCount(), scratchBefore) << "a direct input took scratch memory";
          }
          // Every byte of the buffer is compared, so stray writes into pad or untouched bytes fail
          // too.
          ASSERT_TRUE(sameBytes(npu.data, expectedBuffer(in, s, chw, v)));

          const bool directOut = !out.needsReposition(false, s) && !(chw && e.chans != 1 && e.chans != e.count);
          const uint64_t scratchBeforeOut = scratchAcquisitionCount();
          if (types.source == Source::Float) {
            UserBuffer<float> back(e.count);
            ASSERT_EQ(repositionOutput(back.data(), npu.buffer(), out, chw, s), StatusCode::OK);
            EXPECT_TRUE(back.canariesIntact());
            // Bitwise: the output must reproduce the reference dequantisation exactly.
            ASSERT_EQ(0, std::memcmp(back.data(), v.floatsBack.data(), e.count * sizeof(float)));
          } else {
            UserBuffer<uint8_t> back(e.count);
            const StatusCode sc =
                types.source == Source::Uint8
                    ? repositionUintOutput(back.data(), npu.buffer(), out, chw, s)
                    : repositionInt8Output(reinterpret_cast<int8_t*>(back.data()), npu.buffer(), out, chw, s);
            ASSERT_EQ(sc, StatusCode::OK);
            EXPECT_TRUE(back.canariesIntact());
            // Byte sources must return exactly the bytes that went in.
            ASSERT_EQ(0, std::memcmp(back.data(), v.bytes.data(), e.count));
          }
          // The scratch check for direct outputs is not made for int8 sources.
          if (directOut && types.source != Source::Int8) {
            EXPECT_EQ(scratchAcquisitionCount(), scratchBeforeOut) << "a direct output took scratch memory";
          }
        }
      }
    }
  }
}

// Direct paths: the quantiser or sign flip works on the NPU buffer itself.
// Scratch buffers of a huge page and more are faulted in huge pages where the kernel offers them.
TEST(ScratchBuffer, LargeBuffersLieInHintedHugePages) {
  if (!nq_test::hugePagesOffered()) {
    GTEST_SKIP() << "the kernel offers no transparent huge pages (setting never or absent)";
  }
  // 2 MiB, and just over 9 MiB, a size that ends partway into a page.
  for (const uint64_t bytes : {uint64_t{2} << 20, (uint64_t{9} << 20) + 100}) {
    SCOPED_TRACE(bytes);
    ScratchBuffer scratch;
    ASSERT_EQ(scratch.acquire(bytes), StatusCode::OK);
    // Writing every byte faults the pages in before asking how they are backed.
    std::memset(scratch.data(), 0x77, bytes);
    // The buffer starts on a huge-page boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(scratch.data()) % vcommon::kHugePageBytes, 0u);
    EXPECT_TRUE(nq_test::hintedForHugePages(scratch.data(), bytes));
  }
}

// Layouts whose NPU order is the user order both ways. The four calls share one buffer, and the
// scratch acquisition count must not move across them.
TEST(RepositionDirect, TakesNoScratchBuffer) {
  const struct {
    const char* name;
    Designation d;
    bool channelMajor;
  } rows[] = {
      {"kind5", DesignationBuilder(4, 4, 3).type(DataType::Int8).scale(10).input(), false},
      {"kind0 identity", DesignationBuilder(4, 4, 64).kind(0).channelBlock(64).type(DataType::Int8).input(), false},
      {"one channel, channel-major", DesignationBuilder(4, 4, 1).type(DataType::Int8).input(), true},
      {"one pixel, channel-major", DesignationBuilder(1, 1, 8).type(DataType::Int8).input(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<int> s = {1, 1, 1};
    const Extent e = extentOf(row.d, s);
    std::vector<float> x(e.count, 1.5f);
    std::vector<uint8_t> bytes(e.count, 7);
    std::vector<float> back(e.count);
    NpuBuffer npu(row.d, s);
    const uint64_t before = scratchAcquisitionCount();
    const bool chw = row.channelMajor;
    EXPECT_EQ(repositionInput(npu.buffer(), x.data(), row.d, chw, s), StatusCode::OK);
    EXPECT_EQ(repositionUintInput(npu.buffer(), bytes.data(), row.d, chw, s), StatusCode::OK);
    EXPECT_EQ(repositionOutput(back.data(), npu.buffer(), row.d, chw, s), StatusCode::OK);
    EXPECT_EQ(repositionUintOutput(bytes.data(), npu.buffer(), row.d, chw, s), StatusCode::OK);
    EXPECT_EQ(scratchAcquisitionCount(), before);
  }
}

// A per-channel scale with one value per channel of the request converts each
// channel with its own value.
TEST(RepositionScale, PerChannelListCoveringTheRequestsChannels) {
  // Factor 2 on channels turns 2 channels into 4, covered by the four scales: pixel 0 (all 1)
  // gives 1, 2, 4, 8 and pixel 1 (all 2) gives 2, 4, 8, 16.
  const std::vector<int> s = {1, 1, 2};
  const Designation d = DesignationBuilder(1, 2, 2).type(DataType::Int8).scales({1, 2, 4, 8}).input();
  const std::vector<float> x = {1, 1, 1, 1, 2, 2, 2, 2};
  NpuBuffer npu(d, s);
  ASSERT_EQ(repositionInput(npu.buffer(), x.data(), d, false, s), StatusCode::OK);
  EXPECT_TRUE(sameBytes(npu.data, {1, 2, 4, 8, 2, 4, 8, 16}));
}

// A per-channel scale over a tensor of several conversion windows: each
// element takes its own channel's value, as one whole-tensor call gives it.
TEST(RepositionScale, PerChannelAcrossConversionWindows) {
  std::vector<int32_t> src, lengths, dst;
  for (int32_t r = 0; r < 40; ++r) {
    src.push_back(r * 150);
    lengths.push_back(150);
    dst.push_back(r * 160 + 3);
  }
  // User rows of 150 go to NPU offsets r·160 + 3, and the gaps around them are not zeroed, so
  // expected keeps 0xCD there.
  const DesignationBuilder builder =
      DesignationBuilder(40, 50, 3).kind(1).npu(40, 41, 4).type(DataType::Int8).scales({3, 17, 40}).runs(src, lengths, dst);
  const Designation in = builder.input();
  const Designation out = builder.output();
  const std::vector<int> s = {1, 1, 1};
  std::vector<float> x(6000);
  // Multiples of 1/16 between -50/16 and 50/16, varied so neighbouring elements differ.
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 37 % 101) - 50) * 0.0625f;
  std::vector<int8_t> whole(6000);
  // One whole-tensor conversion gives the codes every element must get, whichever window it falls
  // in.
  ASSERT_TRUE(quantizeToDevice(whole.data(), x.data(), in.scale, 3, 6000, false, DataType::Int8, 6000));
  std::vector<uint8_t> expected(NpuBuffer::bytesOf(in, s), nq_convert_test::kFill);
  for (size_t r = 0; r < 40; ++r) std::memcpy(&expected[r * 160 + 3], &whole[r * 150], 150);
  NpuBuffer npu(in, s);
  ASSERT_EQ(repositionInput(npu.buffer(), x.data(), in, false, s), StatusCode::OK);
  EXPECT_TRUE(sameBytes(npu.data, expected));
  std::vector<float> wholeBack(6000), back(6000);
  ASSERT_TRUE(dequantizeFromDevice(wholeBack.data(), whole.data(), out.scale, 3, 6000, false, DataType::Int8, 6000));
  ASSERT_EQ(repositionOutput(back.data(), npu.buffer(), out, false, s), StatusCode::OK);
  // The return trip must equal one whole-tensor dequantisation exactly.
  EXPECT_EQ(back, wholeBack);
}

// ---------------------------------------------------------------------------
// Refusals

bool failScratch(uint64_t) { return true; }

// One refusal: the request, its expected status and exact error line, and how the setup is
// spoiled. The NPU buffer can be shrink bytes short, lack memory, or be sized for other factors,
// and failScratch makes scratch allocation fail through the hook.
struct RefusalRow {
  std::string name;
  Designation d;
  std::vector<int> seqlens;
  Source source;
  bool output;
  StatusCode status;
  std::string line;
  int64_t shrink = 0;  // bytes the NPU buffer lacks
  bool nullBuffer = false;
  bool failScratch = false;
  // The factors the NPU buffer was sized for, when not the request's.
  std::vector<int> sizedFor = {};
};

// A (2, 3, 4) Int8 tensor takes 24 bytes, so shrink 1 leaves 23, and factors {2, 1, 1} need 48.
std::vector<RefusalRow> refusalRows() {
  const std::vector<int> one = {1, 1, 1};
  const DataType i8 = DataType::Int8;
  std::vector<RefusalRow> rows;
  const auto add = [&](RefusalRow row) { rows.push_back(std::move(row)); };
  // Sizes and factors.
  add({"buffer one byte short", DesignationBuilder(2, 3, 4).type(i8).input(), one, Source::Float, false,
       StatusCode::Model_BufferSizeMismatched, "NPU buffer of 23 bytes is too small: the tensor takes 24 bytes.", 1});
  add({"output buffer one byte short", DesignationBuilder(2, 3, 4).type(i8).output(), one, Source::Float, true,
       StatusCode::Model_BufferSizeMismatched, "NPU buffer of 23 bytes is too small: the tensor takes 24 bytes.", 1});
  add({"buffer without memory", DesignationBuilder(2, 3, 4).type(i8).input(), one, Source::Uint8, false,
       StatusCode::Model_BufferSizeMismatched, "NPU buffer of 24 bytes has no memory.", 0, true});
  add({"buffer sized for a shorter sequence", DesignationBuilder(2, 3, 4).type(i8).input(), {2, 1, 1}, Source::Float,
       false, StatusCode::Model_BufferSizeMismatched, "NPU buffer of 24 bytes is too small: the tensor takes 48 bytes.",
       0, false, false, {1, 1, 1}});
  add({"factor 0",
       DesignationBuilder(2, 3, 4).type(i8).input(),
       {1, 0, 1},
       Source::Float,
       false,
       StatusCode::Model_ShapeMismatched,
       "Sequence length factors (1, 0, 1) must each be at least 1."});
  add({"negative factor",
       DesignationBuilder(2, 3, 4).type(i8).output(),
       {-2, 1, 1},
       Source::Int8,
       true,
       StatusCode::Model_ShapeMismatched,
       "Sequence length factors (-2, 1, 1) must each be at least 1."});
  add({"two factors",
       DesignationBuilder(2, 3, 4).type(i8).input(),
       {1, 1},
       Source::Int8,
       false,
       StatusCode::Model_ShapeMismatched,
       "Sequence lengths must hold 3 factors (actual: 2)."});
  // 65536·65536·24 elements is far beyond 2^31 - 1; the buffer itself is sized for {1, 1, 1}.
  add({"factors past 2^31 elements",
       DesignationBuilder(2, 3, 4).type(i8).input(),
       {65536, 65536, 1},
       Source::Float,
       false,
       StatusCode::Model_ShapeMismatched,
       "Tensor of (2, 3, 4) x (65536, 65536, 1) elements exceeds 2^31 - 1 elements."});
  // NPU element types a path does not write.
  add({"float into Uint8", DesignationBuilder(2, 3, 4).type(DataType::Uint8).input(), one, Source::Float, false,
       StatusCode::Model_InvalidNPUDtype,
       "FLOAT32 input is supported only for FLOAT32, FLOAT16, INT8 or BINT16 NPU data types (NPU data type 3)."});
  add({"float from Uint8", DesignationBuilder(2, 3, 4).kind(4).channelBlock(4).type(DataType::Uint8).output(), one,
       Source::Float, true, StatusCode::Model_InvalidNPUDtype,
       "FLOAT32 output is supported only for FLOAT32, FLOAT16, INT8 or BINT16 NPU data types (NPU data type 3)."});
  add({"uint8 into Float32", DesignationBuilder(2, 3, 4).input(), one, Source::Uint8, false,
       StatusCode::Model_InvalidNPUDtype, "UINT8 input is supported only for INT8 or UINT8 NPU data types."});
  add({"uint8 from Float16", DesignationBuilder(2, 3, 4).type(DataType::Float16).output(), one, Source::Uint8, true,
       StatusCode::Model_InvalidNPUDtype,
       "UINT8 output is supported only for INT8 or UINT8 NPU data types (NPU data type 1)."});
  add({"int8 into BInt16", DesignationBuilder(2, 3, 4).type(DataType::BInt16).input(), one, Source::Int8, false,
       StatusCode::Model_InvalidNPUDtype,
       "INT8 input is supported only for INT8 or UINT8 NPU data types (NPU data type 4)."});
  add({"int8 from Float32", DesignationBuilder(2, 3, 4).output(), one, Source::Int8, true,
       StatusCode::Model_InvalidNPUDtype,
       "INT8 output is supported only for INT8 or UINT8 NPU data types (NPU data type 0)."});
  // Scales: one value per original channel, asked for twice the channels.
  add({"per-channel scale short of the channels",
       DesignationBuilder(2, 3, 2).type(i8).scales({1, 2}).input(),
       {1, 1, 2},
       Source::Float,
       false,
       StatusCode::Model_InvalidScaleValue,
       "quantizeToDevice: per-channel scale holds 2 values for 4 channels"});
  add({"per-channel output scale short of the channels",
       DesignationBuilder(2, 3, 2).type(DataType::BInt16).scales({1, 2}).output(),
       {1, 1, 2},
       Source::Float,
       true,
       StatusCode::Model_InvalidScaleValue,
       "dequantizeFromDevice: per-channel scale holds 2 values for 4 channels"});
  // Layouts that do not fit their buffer.
  add({"as-is layout larger than the NPU tensor", DesignationBuilder(3, 5, 3).npu(3, 4, 3).type(i8).input(), one,
       Source::Float, false, StatusCode::Model_BrokenZFT,
       "Layout writes 45 elements straight into an NPU buffer of 36."});
  add({"row pitch below the columns", DesignationBuilder(2, 8, 4).kind(4).channelBlock(4).rowPitch(6).type(i8).input(),
       one, Source::Float, false, StatusCode::Model_BrokenZFT,
       "Channel-block layout with row pitch 6 below the tensor's 8 columns."});
  // 70 channels in blocks of 64 need 2 blocks for each of 6 pixels, 768 elements, against 2·3·70 =
  // 420 in the unrounded buffer.
  add({"channel blocks beyond an unrounded depth",
       DesignationBuilder(2, 3, 70).kind(4).channelBlock(64).type(i8).input(), one, Source::Uint8, false,
       StatusCode::Model_BrokenZFT,
       "Channel-block layout of 2 blocks of 64 x 2 rows x 3 columns exceeds the 420-element NPU buffer."});
  // The channel factor doubles 3 channels to 6, two blocks of 4: 2·4·2·3 = 48 elements against the
  // buffer's 36.
  add({"channel blocks beyond the depth for a channel factor",
       DesignationBuilder(2, 3, 3).kind(4).channelBlock(4).type(i8).output(),
       {1, 1, 2},
       Source::Int8,
       true,
       StatusCode::Model_BrokenZFT,
       "Channel-block layout of 2 blocks of 4 x 2 rows x 3 columns exceeds the 36-element NPU buffer."});
  add({"no run", DesignationBuilder(2, 3, 4).kind(1).type(i8).input(), one, Source::Float, false,
       StatusCode::Model_BrokenZFT,
       "Run table of 0 runs has no run (user piece 24, NPU piece 24, 1 pieces, NPU buffer 24 elements)."});
  add({"negative run length", DesignationBuilder(2, 3, 4).kind(1).type(i8).runs({0, 4}, {4, -1}, {0, 8}).input(), one,
       Source::Float, false, StatusCode::Model_BrokenZFT,
       "Run table of 2 runs has a negative offset or length (user piece 24, NPU piece 24, 1 pieces, NPU buffer 24 "
       "elements)."});
  add({"run past the user piece", DesignationBuilder(2, 3, 4).kind(1).type(i8).runs({20}, {8}, {0}).input(), one,
       Source::Uint8, false, StatusCode::Model_BrokenZFT,
       "Run table of 1 runs reaches past the user piece (user piece 24, NPU piece 24, 1 pieces, NPU buffer 24 "
       "elements)."});
  add({"output run past the NPU piece", DesignationBuilder(2, 3, 4).kind(1).type(i8).runs({0}, {8}, {20}).output(), one,
       Source::Float, true, StatusCode::Model_BrokenZFT,
       "Run table of 1 runs reaches past the NPU piece (user piece 24, NPU piece 24, 1 pieces, NPU buffer 24 "
       "elements)."});
  add({"pieces beyond a narrow row pitch",
       DesignationBuilder(2, 3, 4).kind(1).rowPitch(2).type(i8).runs({0}, {16}, {0}).input(), one, Source::Int8, false,
       StatusCode::Model_BrokenZFT,
       "Run table of 1 runs has more pieces than the NPU buffer holds (user piece 24, NPU piece 24, 1 pieces, NPU "
       "buffer 16 elements)."});
  // The second run lands before the first, and padding between such runs is refused.
  add({"padding between descending runs",
       DesignationBuilder(2, 3, 4).kind(1).npu(2, 3, 1).type(i8).runs({0, 2}, {2, 2}, {3, 0}).input(), one,
       Source::Float, false, StatusCode::Model_BrokenZFT,
       "Run table of 2 runs pads between runs that overlap or descend (user piece 24, NPU piece 6, 1 pieces, NPU "
       "buffer 6 elements)."});
  // Scratch memory.
  add({"scratch allocation fails", DesignationBuilder(2, 3, 4).kind(4).channelBlock(4).type(i8).input(), one,
       Source::Float, false, StatusCode::Driver_FailedToAllocateHostMemory,
       "Failed to allocate 40 bytes of host memory (errno 12: Cannot allocate memory).", 0, false, true});
  add({"output scratch allocation fails", DesignationBuilder(2, 3, 4).kind(4).channelBlock(4).type(i8).output(), one,
       Source::Uint8, true, StatusCode::Driver_FailedToAllocateHostMemory,
       "Failed to allocate 24 bytes of host memory (errno 12: Cannot allocate memory).", 0, false, true});
  return rows;
}

// Each row runs one conversion in HWC order. Whatever the cause, it must give exactly the row's
// error line and status. It must also leave the NPU buffer and both output buffers untouched.
TEST(RepositionRefusal, EachFaultGivesItsStatusOneLineAndAnUntouchedDestination) {
  for (const RefusalRow& row : refusalRows()) {
    SCOPED_TRACE(row.name);
    // Factors that cannot size a buffer (wrong count, below 1, or the huge row caught by
    // seqlens[0] < 1000) fall back to {1, 1, 1} for sizing only; the call still gets row.seqlens.
    const std::vector<int> sizing = row.seqlens.size() == 3 && row.seqlens[0] > 0 && row.seqlens[1] > 0 &&
                                            row.seqlens[2] > 0 && row.seqlens[0] < 1000
                                        ? row.seqlens
                                        : std::vector<int>{1, 1, 1};
    // sizedFor, when given, sizes the buffer for other factors than the request's.
    NpuBuffer npu(row.d, row.sizedFor.empty() ? sizing : row.sizedFor, row.shrink);
    Buffer buffer = npu.buffer();
    // Keeps the size but drops the memory for the no-memory row.
    if (row.nullBuffer) buffer.data = nullptr;
    const Extent e = extentOf(row.d, sizing);
    // The user side is sized for the request where it is valid.
    const size_t count = e.count;
    UserBuffer<float> floats(count);
    UserBuffer<uint8_t> bytes(count);
    // Inputs get defined contents, 0 floats and 0x11 bytes; only the output buffers must stay at
    // the 0xA5 pattern.
    std::memset(floats.data(), 0, count * sizeof(float));
    std::memset(bytes.data(), 0x11, count);
    UserBuffer<float> floatsOut(count);
    UserBuffer<uint8_t> bytesOut(count);
    if (row.failScratch) {
      // Nothing free to reuse: the allocation has to reach the allocator.
      getScratchPool().releaseFreeBuffersBeyond(0);
      // Scratch allocations fail while the hook is set; it is cleared after the call.
      setScratchFailureHook(failScratch);
    }
    StatusCode sc = StatusCode::OK;
    {
      // Scoped so capture ends before the status checks; only error-level lines are compared.
      nq_test::LogCapture log;
      if (!row.output) {
        switch (row.source) {
          case Source::Float:
            sc = repositionInput(buffer, floats.data(), row.d, false, row.seqlens);
            break;
          case Source::Uint8:
            sc = repositionUintInput(buffer, bytes.data(), row.d, false, row.seqlens);
            break;
          case Source::Int8:
            sc = repositionInt8Input(buffer, reinterpret_cast<const int8_t*>(bytes.data()), row.d, false, row.seqlens);
            break;
        }
      } else {
        switch (row.source) {
          case Source::Float:
            sc = repositionOutput(floatsOut.data(), buffer, row.d, false, row.seqlens);
            break;
          case Source::Uint8:
            sc = repositionUintOutput(bytesOut.data(), buffer, row.d, false, row.seqlens);
            break;
          case Source::Int8:
            sc = repositionInt8Output(reinterpret_cast<int8_t*>(bytesOut.data()), buffer, row.d, false, row.seqlens);
            break;
        }
      }
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{row.line});
    }
    // Cleared after every row so later rows and tests allocate normally.
    setScratchFailureHook(nullptr);
    EXPECT_EQ(sc, row.status);
    // Still all 0xCD: no refusal, input or output, writes the NPU buffer.
    EXPECT_TRUE(npu.untouched());
    EXPECT_TRUE(floatsOut.untouched());
    EXPECT_TRUE(bytesOut.untouched());
  }
}

// needsReposition answers false only where the NPU order is the user's order.
// Runs at equal steps are copied without reading the tables.
TEST(RunTableSteps, EvenOnlyWhenEveryStepOnBothSidesIsEqual) {
  // evenSteps holds when all source offsets and all destination offsets each advance by one fixed
  // step. A single run is even with steps 0, and descending runs give negative steps. An empty
  // table is not even.
  const struct {
    const char* what;
    std::vector<int32_t> src, lengths, dst;
    bool even;
    int64_t srcStep, dstStep;
  } rows[] = {
      {"no run", {}, {}, {}, false, 0, 0},
      {"one run", {5}, {3}, {7}, true, 0, 0},
      {"pixels", {0, 3, 6, 9}, {3, 3, 3, 3}, {0, 4, 8, 12}, true, 3, 4},
      {"a source step differs", {0, 3, 7, 10}, {3, 3, 3, 3}, {0, 4, 8, 12}, false, 3, 4},
      {"the last destination step differs", {0, 3, 6, 9}, {3, 3, 3, 3}, {0, 4, 8, 13}, false, 3, 4},
      {"descending", {9, 6, 3, 0}, {3, 3, 3, 3}, {12, 8, 4, 0}, true, -3, -4},
  };
  for (const auto& row : rows) {
    const RunTableExtents e = measureRunTable(row.src, row.lengths, row.dst);
    EXPECT_EQ(e.evenSteps, row.even) << row.what;
    if (row.even) {
      EXPECT_EQ(e.srcStep, row.srcStep) << row.what;
      EXPECT_EQ(e.dstStep, row.dstStep) << row.what;
    }
  }
}

// A larger NPU piece still goes straight with one piece; with factor 2 the second user piece would
// not begin where the second NPU piece does.
TEST(RepositionNeeds, OnlyWholePiecesInPlaceGoStraight) {
  const std::vector<int> one = {1, 1, 1}, two = {2, 1, 1};
  EXPECT_FALSE(DesignationBuilder(2, 3, 4).input().needsReposition(true, two));
  EXPECT_FALSE(DesignationBuilder(2, 3, 64).kind(0).channelBlock(64).input().needsReposition(true, two));
  // Pieces of another size than the NPU piece.
  EXPECT_TRUE(DesignationBuilder(2, 3, 64).kind(0).npu(3, 3, 64).channelBlock(64).input().needsReposition(true, two));
  EXPECT_FALSE(DesignationBuilder(2, 3, 64).kind(0).npu(3, 3, 64).channelBlock(64).input().needsReposition(true, one));
  // One channel: inputs are padded, outputs are not.
  EXPECT_TRUE(DesignationBuilder(2, 3, 1).kind(1).runs({0}, {6}, {0}).input().needsReposition(true, one));
  EXPECT_FALSE(DesignationBuilder(2, 3, 1).kind(1).runs({0}, {6}, {0}).output().needsReposition(false, one));
  // A single run that does not start where the piece starts is no identity.
  EXPECT_TRUE(DesignationBuilder(2, 3, 4).kind(1).npu(2, 3, 5).runs({0}, {24}, {4}).input().needsReposition(true, one));
  // A run table without runs and a channel-block layout both need repositioning.
  EXPECT_TRUE(DesignationBuilder(2, 3, 4).kind(1).input().needsReposition(true, one));
  EXPECT_TRUE(DesignationBuilder(2, 3, 4).kind(4).channelBlock(4).input().needsReposition(true, one));
}

}  // namespace
