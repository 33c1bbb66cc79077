// HWC index tables: golden tables, and a seeded sweep of shapes through the
// NPU op description against a per-element reference of the placement rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <set>

#include "convert/reposition.h"
#include "nq_test/allocation_failure.h"
#include "opdesc_fixture.h"

namespace opdesc_test {
namespace {

// Fills a BufferInfo from nine extents taken in three groups of height, width and channel: the
// original tensor, its reshaped form, and the NPU piece the tables index into.
BufferInfo dims(uint32_t oH, uint32_t oW, uint32_t oC, uint32_t rH, uint32_t rW, uint32_t rC, uint32_t H, uint32_t W,
                uint32_t C) {
  BufferInfo info;
  info.original_height = oH;
  info.original_width = oW;
  info.original_channel = oC;
  info.reshaped_height = rH;
  info.reshaped_width = rW;
  info.reshaped_channel = rC;
  info.height = H;
  info.width = W;
  info.channel = C;
  return info;
}

// The status check does not stop the test, so a refused build still returns whatever `out` holds
// and the caller's own comparison fails as well.
std::vector<int32_t> table(const BufferInfo& info, int64_t A, MemoryFormat format, bool isInput) {
  std::vector<int32_t> out;
  EXPECT_EQ(buildHWCIndexTable(info, A, format, isInput, out), IndexTableStatus::Ok);
  return out;
}

// Gives `count` consecutive values starting at `first`, the form of every table that places each
// element at its own index.
std::vector<int32_t> iota(int32_t first, int32_t count) {
  std::vector<int32_t> v(static_cast<size_t>(count));
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Expands a run table back into the index table it came from.
std::vector<int32_t> expand(const RunTable& runs, bool isInput, size_t count) {
  // Slots that no run covers keep -1, so a gap in the runs makes the expanded table differ from
  // the index table it is compared with.
  std::vector<int32_t> out(count, -1);
  for (size_t j = 0; j < runs.runLengths.size(); ++j) {
    // An input copies from the user tensor into the NPU piece, so its user offsets are the
    // sources; an output copies the other way, so the roles of the two offset lists swap.
    const int32_t user = isInput ? runs.srcOffsets[j] : runs.dstOffsets[j];
    const int32_t npu = isInput ? runs.dstOffsets[j] : runs.srcOffsets[j];
    // `at` throws on a user offset past `count` instead of writing outside the vector.
    for (int32_t e = 0; e < runs.runLengths[j]; ++e) out.at(static_cast<size_t>(user + e)) = npu + e;
  }
  return out;
}

// With a block of 64 equal to the pixel's 64 channels and NPU extents equal to the originals, each
// element stays at its own index, so the whole 5 x 7 x 64 = 2240 table collapses into a single run
// from 0 to 0, in both directions.
TEST(IndexTableGolden, SingleChannelBlockPerPixelIsTheIdentityWithOneRun) {
  const BufferInfo info = dims(5, 7, 64, 5, 7, 64, 5, 7, 64);
  for (const bool isInput : {true, false}) {
    const std::vector<int32_t> hwc = table(info, 64, MemoryFormat::HWC, isInput);
    EXPECT_EQ(hwc, iota(0, 5 * 7 * 64));
    const RunTable runs = buildHWCIndexTables(hwc, isInput);
    EXPECT_EQ(runs.runLengths, std::vector<int32_t>{5 * 7 * 64});
    EXPECT_EQ(runs.srcOffsets, std::vector<int32_t>{0});
    EXPECT_EQ(runs.dstOffsets, std::vector<int32_t>{0});
  }
}

// An input of 2 channels placed into NPU pixels of 3 channels: element (r, c, k) goes to (r * 4 +
// c) * 3 + k, so row 1 column 1 channel 1 lands at 5 * 3 + 1 = 16 and the third channel of each
// NPU pixel is skipped.
TEST(IndexTableGolden, SmallChannelInputsUsePlainPixelsOfTheNpuWidth) {
  const BufferInfo two = dims(3, 4, 2, 3, 4, 2, 3, 4, 3);
  const std::vector<int32_t> hwc = table(two, 64, MemoryFormat::HWC, true);
  ASSERT_EQ(hwc.size(), 3u * 4 * 2);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 2; ++k) EXPECT_EQ(hwc[(r * 4 + c) * 2 + k], (r * 4 + c) * 3 + k);
    }
  }
  // Each pixel is one run of 2: user offsets step by 2 (the sources, for an input) and NPU offsets
  // by 3, giving 12 runs for the 12 pixels.
  const RunTable runs = buildHWCIndexTables(hwc, true);
  ASSERT_EQ(runs.runLengths.size(), 12u);
  for (size_t j = 0; j < 12; ++j) {
    EXPECT_EQ(runs.runLengths[j], 2);
    EXPECT_EQ(runs.srcOffsets[j], static_cast<int32_t>(2 * j));
    EXPECT_EQ(runs.dstOffsets[j], static_cast<int32_t>(3 * j));
  }
  // When the NPU pixel also has 3 channels, the small-channel placement is the identity over all
  // 36 elements.
  EXPECT_EQ(table(dims(3, 4, 3, 3, 4, 3, 3, 4, 3), 64, MemoryFormat::HWC, true), iota(0, 36));
  // Outputs never take the small-channel form: A = 64 spreads the pixels.
  EXPECT_EQ(table(dims(1, 2, 3, 1, 2, 3, 1, 2, 64), 64, MemoryFormat::HWC, false),
            (std::vector<int32_t>{0, 1, 2, 64, 65, 66}));
}

// With 128 channels and a block of 64, channels 0 to 63 of all six pixels fill the first plane of
// 6 * 64 = 384 positions and channels 64 to 127 the second: pixel 2 channel 70 lands at 384 + 2 *
// 64 + 6 = 518.
TEST(IndexTableGolden, ChannelsBeyondTheBlockGoToTheNextPlane) {
  const BufferInfo info = dims(2, 3, 128, 2, 3, 128, 2, 3, 128);
  const std::vector<int32_t> hwc = table(info, 64, MemoryFormat::HWC, false);
  for (int p = 0; p < 6; ++p) {
    for (int k = 0; k < 128; ++k) {
      const int expected = (k < 64 ? 0 : 6 * 64) + p * 64 + k % 64;
      ASSERT_EQ(hwc[p * 128 + k], expected) << "pixel " << p << " channel " << k;
    }
  }
  // Each pixel's two halves land in different planes, so no run can span a whole pixel and 6
  // pixels give 12 runs.
  EXPECT_EQ(buildHWCIndexTables(hwc, false).runLengths.size(), 12u) << "two runs per pixel";
}

// Original 2 x 8 x 4 reshaped to 2 x 4 x 8: the CHW table lists the same positions as HWC, only
// ordered channel-major over the 16 original pixels and 4 original channels.
TEST(IndexTableGolden, ChwOfAReshapedTensorIsTheTransposeOfHwc) {
  const BufferInfo info = dims(2, 8, 4, 2, 4, 8, 2, 4, 8);
  const std::vector<int32_t> hwc = table(info, 8, MemoryFormat::HWC, false);
  const std::vector<int32_t> chw = table(info, 8, MemoryFormat::CHW, false);
  ASSERT_EQ(chw.size(), hwc.size());
  for (size_t k = 0; k < 4; ++k) {
    for (size_t p = 0; p < 16; ++p) EXPECT_EQ(chw[k * 16 + p], hwc[p * 4 + k]);
  }
}

// Golden rows for the fold rules. Width into channels (1 x 6 x 1 into 1 x 2 x 4, block 8): element
// 4 goes to NPU pixel 4 / 4 = 1 at offset 0, so 8, and element 5 to 9. Channels into width (1 x 2
// x 6 into 1 x 4 x 4, block 4): each pixel spreads over ceil(6 / 4) = 2 NPU pixels, so pixel 1
// starts at 2 * 4 = 8.
TEST(IndexTableGolden, ReshapesOfTheSpecification) {
  struct Row {
    const char* name;
    BufferInfo info;
    int64_t A;
    std::vector<int32_t> expected;
  };
  const Row rows[] = {
      {"regrouping keeps the identity", dims(1, 8, 1, 1, 2, 4, 1, 2, 4), 4, iota(0, 8)},
      {"width folded into channels", dims(1, 6, 1, 1, 2, 4, 1, 2, 8), 8, {0, 1, 2, 3, 8, 9}},
      {"channels folded into width", dims(1, 2, 6, 1, 4, 4, 1, 4, 4), 4, {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}},
  };
  for (const Row& row : rows) EXPECT_EQ(table(row.info, row.A, MemoryFormat::HWC, false), row.expected) << row.name;
}

TEST(IndexTableGolden, RefusalsOfTheBuilders) {
  std::vector<int32_t> out{1, 2, 3};
  // A count past int32.
  EXPECT_EQ(calcHWC(dims(65536, 65536, 1, 65536, 65536, 1, 65536, 65536, 1), 64, MemoryFormat::HWC, out),
            IndexTableStatus::TooLarge);
  EXPECT_TRUE(out.empty());
  // Positions past int32 with a small count: pixels 2^30 elements apart.
  EXPECT_EQ(calcHWC(dims(1, 2, 1, 1, 2, 1, 1, 2, 1), 1 << 30, MemoryFormat::HWC, out), IndexTableStatus::Ok);
  EXPECT_EQ(out, (std::vector<int32_t>{0, 1 << 30}));
  // A third pixel would start at 2 * 2^30 = 2^31, one past the largest int32.
  EXPECT_EQ(calcHWC(dims(1, 3, 1, 1, 3, 1, 1, 3, 1), 1 << 30, MemoryFormat::HWC, out), IndexTableStatus::TooLarge);
  // Folding 1 x 5 x 1 into pixels of 2 channels puts element 4 in NPU pixel 2, at 2 * 2^30, so the
  // fold's positions are checked one by one and not only its count.
  EXPECT_EQ(calcHWC(dims(1, 5, 1, 1, 3, 2, 1, 3, 2), 1 << 30, MemoryFormat::HWC, out), IndexTableStatus::TooLarge)
      << "a fold checks every position";
  // A block of 2^31 is refused outright as a channel block, with its own status.
  EXPECT_EQ(calcHWC(dims(1, 2, 1, 1, 2, 1, 1, 2, 1), int64_t{1} << 31, MemoryFormat::HWC, out),
            IndexTableStatus::BadChannelBlock);
  // 2 * 65536 * 2 = 262144 elements fit, but the last pixel starts at (65536 + 65535) * 2^15,
  // about 4.3e9, past int32.
  EXPECT_EQ(calcHWC(dims(2, 65536, 2, 2, 65536, 2, 2, 65536, 2), 1 << 15, MemoryFormat::HWC, out),
            IndexTableStatus::TooLarge);
  // Folding into a reshaped channel count of 0 would divide by it.
  EXPECT_EQ(calcHWC(dims(1, 2, 6, 1, 4, 0, 1, 4, 4), 4, MemoryFormat::HWC, out), IndexTableStatus::ZeroDimension);
  {
    // The capture collects the error-level messages the refusal logs; the bad format is printed in
    // hex.
    nq_test::LogCapture log;
    EXPECT_EQ(calcHWC(dims(1, 1, 1, 1, 1, 1, 1, 1, 1), 4, static_cast<MemoryFormat>(7), out),
              IndexTableStatus::BadFormat);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Invalid MemoryFormat: 0x7"});
  }
  // An empty index table turns into a run table with no runs.
  EXPECT_TRUE(buildHWCIndexTables({}, true).runLengths.empty());
}

TEST(IndexTableFaults, FindsPositionsOutsideThePieceAndRepeats) {
  // An empty string means no fault: each position lies inside the piece and none repeats, in any
  // order.
  EXPECT_EQ(findIndexTableFault(std::vector<int32_t>{0, 1, 2}, 3), "");
  EXPECT_EQ(findIndexTableFault(std::vector<int32_t>{2, 0, 1}, 3), "");
  EXPECT_EQ(findIndexTableFault(std::vector<int32_t>{0, 3}, 3), "element 1 lies at 3, outside the 3-element NPU piece");
  EXPECT_EQ(findIndexTableFault(std::vector<int32_t>{0, -1}, 3),
            "element 1 lies at -1, outside the 3-element NPU piece");
  EXPECT_EQ(findIndexTableFault(std::vector<int32_t>{1, 0, 1}, 3), "position 1 is taken by more than one element");
  // A piece far larger than the table takes the sorting path.
  EXPECT_EQ(findIndexTableFault(std::vector<int32_t>{2000000000, 5, 2000000000}, 2100000000),
            "position 2000000000 is taken by more than one element");
  EXPECT_EQ(findIndexTableFault(std::vector<int32_t>{2000000000, 5, 7}, 2100000000), "");
}

TEST(IndexTableFaults, FindsRunTableFaults) {
  // RunTable lists sources, lengths and destinations in that order. For an input, run 0 moves user
  // elements 0 to 3 to NPU positions 8 to 11 and run 1 user elements 4 and 5 to positions 0 and 1.
  const RunTable good{{0, 4}, {4, 2}, {8, 0}};
  EXPECT_EQ(findRunTableFault(good, true, 6, 12), "");
  // The same runs read as an output, where the NPU positions are the sources and the user elements
  // the destinations.
  EXPECT_EQ(findRunTableFault(RunTable{{8, 0}, {4, 2}, {0, 4}}, false, 6, 12), "");
  EXPECT_EQ(findRunTableFault(RunTable{{0}, {0}, {0}}, true, 6, 12), "run 0 has length 0");
  // A length of 3 from user element 4 reaches element 6, one past a 6-element tensor; the message
  // gives the last element covered.
  EXPECT_EQ(findRunTableFault(RunTable{{0, 4}, {4, 3}, {8, 0}}, true, 6, 12),
            "run 1 covers user elements 4 to 6, outside the 6-element tensor");
  // Destination 9 with length 4 covers 9 to 12, and 12 is one past the 12-element piece.
  EXPECT_EQ(findRunTableFault(RunTable{{0, 4}, {4, 2}, {9, 0}}, true, 6, 12),
            "run 0 covers positions 9 to 12, outside the 12-element NPU piece");
  // Run 0 now covers positions 1 to 4 and run 1 covers 0 and 1, so position 1 is claimed twice.
  EXPECT_EQ(findRunTableFault(RunTable{{0, 4}, {4, 2}, {1, 0}}, true, 6, 12),
            "position 1 is taken by more than one run");
  EXPECT_EQ(findRunTableFault(RunTable{{0}, {4, 2}, {1}}, true, 6, 12),
            "its source, length and destination lists hold 1, 2 and 1 entries");
}

// The placement rules written out per element, decomposition included.
struct Reference {
  std::vector<int64_t> positions;
  bool fits = true;
};

// Splits flat index `i` into row, column and channel. In HWC the channel runs fastest: with w = 4
// and ch = 3, i = 17 gives k = 2, c = (17 % 12) / 3 = 1, r = 1. In CHW the column runs fastest and
// the channel slowest.
void decompose(int64_t i, int64_t h, int64_t w, int64_t ch, MemoryFormat format, int64_t& r, int64_t& c, int64_t& k) {
  if (format == MemoryFormat::HWC) {
    k = i % ch;
    c = (i % (ch * w)) / ch;
    r = i / (ch * w);
  } else {
    c = i % w;
    k = i / (w * h);
    r = (i % (w * h)) / w;
  }
}

// Placement when the small-channel rule does not apply. Equal element counts mean a regrouping,
// decomposed in the reshaped extents; different counts mean a fold, decomposed in the original
// extents.
std::vector<int64_t> referenceGeneral(const BufferInfo& d, int64_t A, MemoryFormat format) {
  const int64_t oH = d.original_height, oW = d.original_width, oC = d.original_channel;
  const int64_t rH = d.reshaped_height, rW = d.reshaped_width, rC = d.reshaped_channel;
  std::vector<int64_t> out;
  if (oH * oW * oC == rH * rW * rC) {
    for (int64_t i = 0; i < rH * rW * rC; ++i) {
      int64_t r, c, k;
      decompose(i, rH, rW, rC, format, r, c, k);
      // Channels are split into planes of A: plane k / A starts at k / A * rH * rW * A, and within
      // it each pixel holds A positions, so channel 70 of pixel 2 with A = 64 over 6 pixels lands
      // at 384 + 128 + 6.
      out.push_back((k / A) * (rH * rW * A) + (r * rW + c) * A + k % A);
    }
    return out;
  }
  for (int64_t i = 0; i < oH * oW * oC; ++i) {
    int64_t r, c, k;
    decompose(i, oH, oW, oC, format, r, c, k);
    if (rC > oC) {
      // Width folded into channels: each NPU pixel takes rC / oC original pixels one after
      // another, so with oC = 1, rC = 4 and A = 8, column 5 goes to NPU pixel 5 / 4 = 1 at offset
      // 5 % 4 = 1, position 9.
      out.push_back((rW * r + (oC * c) / rC) * A + (c % (rC / oC)) * oC + k);
    } else {
      // Channels folded into width: each original pixel takes ceil(oC / rC) consecutive NPU pixels
      // of A positions and its channels run on through them, so oC = 6, rC = 4, A = 4 puts column
      // 1 channel 5 at 2 * 4 + 5 = 13.
      out.push_back(((oC + rC - 1) / rC * c + rW * r) * A + k);
    }
  }
  return out;
}

std::vector<int64_t> reference(const BufferInfo& d, int64_t A, MemoryFormat format, bool isInput) {
  const int64_t oH = d.original_height, oW = d.original_width, oC = d.original_channel;
  // The small-channel rule holds only for inputs with at most 3 channels on both sides: positions
  // are plain NPU pixels of `width` by `channel` with no block at all.
  if (isInput && d.original_channel <= 3 && d.channel <= 3) {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < oH * oW * oC; ++i) {
      int64_t r, c, k;
      decompose(i, oH, oW, oC, format, r, c, k);
      out.push_back((r * d.width + c) * d.channel + k);
    }
    return out;
  }
  // When a reshape changes the channel count, CHW is not decomposed on its own: it is the HWC
  // table of the original extents read channel-major.
  if (format == MemoryFormat::CHW && d.original_channel != d.reshaped_channel) {
    const std::vector<int64_t> hwc = referenceGeneral(d, A, MemoryFormat::HWC);
    std::vector<int64_t> out(hwc.size());
    for (int64_t k = 0; k < oC; ++k) {
      for (int64_t p = 0; p < oH * oW; ++p) out[k * oH * oW + p] = hwc[p * oC + k];
    }
    return out;
  }
  return referenceGeneral(d, A, format);
}

// True only if every position lies in [0, piece) and none repeats; the sweep uses it to predict
// whether the builder accepts the tensor.
bool distinctInside(const std::vector<int64_t>& positions, int64_t piece) {
  std::set<int64_t> seen;
  for (const int64_t p : positions) {
    if (p < 0 || p >= piece || !seen.insert(p).second) return false;
  }
  return true;
}

// One reshape of an (oH, oW, oC) tensor: regrouping (equal counts) or folding.
struct Shape {
  uint32_t oH, oW, oC, rH, rW, rC;
};

// Every tensor gets the unchanged shape and all rows regrouped into one; pairs of pixels are
// regrouped only when the width is even. The two folds take random sizes and may change the
// element count: a width of 3 folded by 2 gives 2 NPU pixels of twice the channels, 4 * oC
// elements for 3 * oC.
std::vector<Shape> reshapesOf(uint32_t oH, uint32_t oW, uint32_t oC, std::mt19937& random) {
  std::vector<Shape> shapes{{oH, oW, oC, oH, oW, oC}};
  if (oW % 2 == 0) shapes.push_back({oH, oW, oC, oH, oW / 2, oC * 2});  // regroup pairs of pixels
  shapes.push_back({oH, oW, oC, 1, oH * oW, oC});                       // regroup rows into one
  const uint32_t fold = 2 + random() % 3;
  shapes.push_back({oH, oW, oC, oH, (oW + fold - 1) / fold, oC * fold});  // width into channels
  // `split` lies in 1 to oC, and each original pixel then needs ceil(oC / split) NPU pixels of
  // `split` channels.
  const uint32_t split = 1 + random() % oC;
  shapes.push_back({oH, oW, oC, oH, oW * ((oC + split - 1) / split), split});  // channels into width
  return shapes;
}

TEST(IndexTableSweep, EveryDesignationIsRefusedOrPlacesDistinctElementsInsideItsPiece) {
  // A fixed seed makes every run draw the same shapes, so a failure message names a case that can
  // be reproduced.
  std::mt19937 random(20240617);
  int accepted = 0, refused = 0;
  for (const uint32_t A : {2u, 8u, 64u}) {
    // Channel counts up to 130 cross the block edges at 64 and 128 as well as the small-channel
    // limit of 3.
    for (uint32_t oC = 1; oC <= 130; ++oC) {
      const uint32_t oH = 1 + random() % 3, oW = 1 + random() % 4;
      for (const Shape& s : reshapesOf(oH, oW, oC, random)) {
        for (const bool isInput : {true, false}) {
          // The NPU piece: the reshaped extents, channels rounded up to the block or not.
          const uint32_t C = random() % 2 ? (s.rC + A - 1) / A * A : s.rC;
          writer::BundleSpec spec = minimalSpec();
          // The reference takes A as the block, so the test sets both core factors of the bundle
          // to it.
          spec.cores[0].factor0 = spec.cores[0].factor1 = A;
          const auto shape = [&](auto& io, uint32_t oh, uint32_t ow, uint32_t oc, uint32_t rh, uint32_t rw,
                                 uint32_t rc, uint32_t h, uint32_t w, uint32_t c) {
            io.original_height = oh, io.original_width = ow, io.original_channel = oc;
            io.reshaped_height = rh, io.reshaped_width = rw, io.reshaped_channel = rc;
            io.height = h, io.width = w, io.channel = c;
          };
          // The other side: one pixel of A channels, placed as is whatever A is.
          shape(spec.inputs[0], 1, 1, A, 1, 1, A, 1, 1, A);
          shape(spec.outputs[0], 1, 1, A, 1, 1, A, 1, 1, A);
          if (isInput) {
            // The NPU extents of the tested side are the reshaped height and width with channel
            // count C, the same values passed to the reference.
            shape(spec.inputs[0], s.oH, s.oW, s.oC, s.rH, s.rW, s.rC, s.rH, s.rW, C);
          } else {
            shape(spec.outputs[0], s.oH, s.oW, s.oC, s.rH, s.rW, s.rC, s.rH, s.rW, C);
          }
          const Built built = build(spec);
          const std::string name = isInput ? spec.inputs[0].name : spec.outputs[0].name;
          const BufferInfo info = dims(s.oH, s.oW, s.oC, s.rH, s.rW, s.rC, s.rH, s.rW, C);
          const std::vector<int64_t> hwc = reference(info, A, MemoryFormat::HWC, isInput);
          const std::vector<int64_t> chw = reference(info, A, MemoryFormat::CHW, isInput);
          const int64_t piece = int64_t{s.rH} * s.rW * C;
          const std::string where = fmt::format("A {} original ({}, {}, {}) reshaped ({}, {}, {}) C {} {}", A, s.oH,
                                                s.oW, s.oC, s.rH, s.rW, s.rC, C, isInput ? "input" : "output");
          // A predicted refusal must fail the build as a broken bundle with exactly one error,
          // prefixed with the tensor's slot and name; `rfind` at position 0 is a prefix test.
          if (!distinctInside(hwc, piece)) {
            ++refused;
            EXPECT_EQ(built.status, StatusCode::Model_BrokenZFT) << where;
            ASSERT_EQ(built.errors.size(), 1u) << where;
            EXPECT_EQ(built.errors[0].rfind(fmt::format("Index table of {}[0] ({}) refused: ",
                                                        isInput ? "inputs" : "outputs", name),
                                            0),
                      0u)
                << where << ": " << built.errors[0];
            continue;
          }
          ++accepted;
          // An accepted case must build and store both tables exactly as the reference computes
          // them.
          ASSERT_EQ(built.status, StatusCode::OK) << where << ": " << ::testing::PrintToString(built.errors);
          const Designation& d = isInput ? built.desc->mInputDesignations[0] : built.desc->mOutputDesignations[0];
          ASSERT_EQ(std::vector<int64_t>(d.hwcIndexTable.begin(), d.hwcIndexTable.end()), hwc) << where;
          ASSERT_EQ(std::vector<int64_t>(d.chwIndexTable.begin(), d.chwIndexTable.end()), chw) << where;
          // CHW holds the same positions, channel-major.
          const size_t pixels = size_t{s.oH} * s.oW;
          for (size_t k = 0; k < s.oC; ++k) {
            for (size_t p = 0; p < pixels; ++p) {
              ASSERT_EQ(d.chwIndexTable[k * pixels + p], d.hwcIndexTable[p * s.oC + k]) << where;
            }
          }
          const RunTable runs{d.srcOffsets, d.runLengths, d.dstOffsets};
          // Expanding the stored runs must give back the HWC table: any gap would leave -1 and any
          // wrong offset a different position.
          ASSERT_EQ(expand(runs, isInput, d.hwcIndexTable.size()), d.hwcIndexTable) << where;
        }
      }
    }
  }
  // The sweep must exercise both outcomes.
  EXPECT_GT(accepted, 1000);
  // Both counts depend on the seed and the shape rules; a change to either that stops the sweep
  // reaching one outcome fails here.
  EXPECT_GT(refused, 100);
}

// Three original pixels of 64 channels folded into two NPU pixels of 128: by the fold rule pixel 1
// starts at 64 in NPU pixel 0, and pixel 2 opens NPU pixel 1 at A, which the expected message
// shows to be the same position 64.
TEST(IndexTableSweep, AWidePixelThatRepeatsPositionsIsRefused) {
  writer::BundleSpec spec = minimalSpec();
  auto& out = spec.outputs[0];
  out.original_height = 1, out.original_width = 3, out.original_channel = 64;
  out.reshaped_height = 1, out.reshaped_width = 2, out.reshaped_channel = 128;
  out.height = 1, out.width = 2, out.channel = 128;
  const Built built = build(spec);
  EXPECT_EQ(built.status, StatusCode::Model_BrokenZFT);
  EXPECT_EQ(built.errors, std::vector<std::string>{
                              "Index table of outputs[0] (output_0) refused: position 64 is taken by more than one element."});
}

// The tables of a layout-kind-0 tensor are sized from file values. Before
// anything is allocated their count, and their largest position where the
// dimensions give it, are checked against the NPU piece the tables index; a
// size the piece allows but the process cannot have is BadAlloc.
TEST(IndexTableLimits, TablesAreBoundedByTheirPieceBeforeTheyAreAllocated) {
  // The largest int32 value, used so element counts reach the int32 limit without passing it.
  constexpr uint32_t kHuge = 0x7fffffff;
  struct Row {
    const char* name;
    bool isInput;
    BufferInfo info;
    StatusCode status;
    std::string fault;  // after "Index table of <tensor> refused: "
    bool allocationRefused = false;
  };
  // With a block of 64, one pixel of 130 channels takes positions 0 to 129 in planes of 64, so it
  // fills a piece of 130 exactly and overruns a piece of 129 by one. The last row's 2^22 int32
  // entries make a table of 16 MiB, twice the 8 MiB allowed below.
  const Row rows[] = {
      {"130 elements in a piece of 130", false, dims(1, 1, 130, 1, 1, 130, 1, 1, 130), StatusCode::OK, ""},
      {"130 elements in a piece of 129", false, dims(1, 1, 130, 1, 1, 130, 1, 1, 129), StatusCode::Model_BrokenZFT,
       "the layout of its 130 elements passes the end of the 129-element NPU piece."},
      // Two pixels of 65 channels: the 65th channels lie in the second plane, the last at 192.
      {"largest position the piece's last", false, dims(1, 2, 65, 1, 2, 65, 1, 1, 193), StatusCode::OK, ""},
      {"largest position one past the piece", false, dims(1, 2, 65, 1, 2, 65, 1, 1, 192),
       StatusCode::Model_BrokenZFT, "the layout of its 130 elements passes the end of the 192-element NPU piece."},
      {"2^31 - 1 channels in a piece of 64", false, dims(1, 1, kHuge, 1, 1, kHuge, 1, 1, 64),
       StatusCode::Model_BrokenZFT,
       "the layout of its 2147483647 elements passes the end of the 64-element NPU piece."},
      {"2^31 - 1 columns folded into a piece of 64", false, dims(1, kHuge, 1, 1, 1, 64, 1, 1, 64),
       StatusCode::Model_BrokenZFT,
       "the layout of its 2147483647 elements passes the end of the 64-element NPU piece."},
      {"2^31 - 1 rows of one small-channel pixel", true, dims(kHuge, 1, 1, kHuge, 1, 1, 1, 1, 1),
       StatusCode::Model_BrokenZFT, "the layout of its 2147483647 elements passes the end of the 1-element NPU piece."},
      {"a piece of 2^22 elements without the memory for its tables", false,
       dims(1, 1, 1 << 22, 1, 1, 1 << 22, 1, 1, 1 << 22), StatusCode::BadAlloc, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writer::BundleSpec spec = minimalSpec();
    // The row values assume a block of 64 on the core.
    spec.cores[0].factor0 = spec.cores[0].factor1 = 64;
    const auto shape = [&](auto& io) {
      io.original_height = row.info.original_height, io.original_width = row.info.original_width;
      io.original_channel = row.info.original_channel;
      io.reshaped_height = row.info.reshaped_height, io.reshaped_width = row.info.reshaped_width;
      io.reshaped_channel = row.info.reshaped_channel;
      io.height = row.info.height, io.width = row.info.width, io.channel = row.info.channel;
    };
    if (row.isInput) {
      shape(spec.inputs[0]);
    } else {
      shape(spec.outputs[0]);
    }
    const std::string tensor = row.isInput ? "inputs[0] (input_0)" : "outputs[0] (output_0)";
    // Any table of more than 8 MiB is more than there is.
    nq_test::AllocationFailure memory(8 << 20);
    const Built built = build(spec);
    // Only the last row may reach an allocation, so the refusals of the other rows must come from
    // the size checks before any table exists.
    EXPECT_EQ(memory.happened(), row.allocationRefused);
    EXPECT_EQ(built.status, row.status);
    std::vector<std::string> errors;
    // Refusals by layout name one table; a refused allocation names the tables of the tensor
    // together.
    if (row.status == StatusCode::Model_BrokenZFT) errors = {"Index table of " + tensor + " refused: " + row.fault};
    if (row.status == StatusCode::BadAlloc) {
      errors = {fmt::format("Index tables of {} refused: no memory for tables of {} elements.", tensor, 1 << 22)};
    }
    EXPECT_EQ(built.errors, errors);
  }
}

}  // namespace
}  // namespace opdesc_test
