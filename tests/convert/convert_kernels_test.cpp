// The kernels of one SIMD level, called through its row of the kernel table:
// `convert_kernels --level=<baseline|avx2|avx512>`. Exits with kSkipExitCode
// when the level is not built in or the processor lacks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "conversion_sweep.h"
#include "convert/simd/kernel_table.h"
#include "convert/simd/simd_dispatch.h"
#include "convert/simd/transpose.h"
#include "guarded_buffer.h"
#include "reference/convert_reference.h"
#include "skip_exit_code.h"

namespace nq_convert_test {
namespace {

using vantorel::ConversionCall;
using vantorel::ConversionFamily;
using vantorel::KernelTableRow;
using vantorel::TransposeKernel;

const KernelTableRow* gRow = nullptr;

TEST(ConversionKernels, MatchTheReferenceAtEveryLengthOffsetAndChannelCount) { sweepConversionFamilies(*gRow); }

// The sweep above stays below the machine's threshold: here every aligned
// destination streams.
TEST(ConversionKernels, MatchTheReferenceWhenEveryAlignedDestinationStreams) {
  ScopedStreamingThreshold everything(0);
  sweepConversionFamilies(*gRow);
}

// Calls that move one element fewer than the threshold, as many and one more, with whole blocks and a
// remainder.
TEST(ConversionKernels, MatchTheReferenceOnEitherSideOfTheStreamingThreshold) {
  const int n = 2 * gRow->blockSize + 3;
  for (ConversionFamily family : vantorel::kConversionFamilies) {
    ScopedStreamingThreshold at(static_cast<size_t>(n) * movedBytesPerElement(family));
    sweepConversionFamily(*gRow, family, n - 1, n + 1);
    if (HasFailure()) return;
  }
}

// Streaming destinations that start off a line boundary: quantisation goes
// through a staging buffer that empties every kilobyte, dequantisation writes
// the elements before the first line boundary apart. Counts here fill the
// stage several times, and the sweep's offsets and plane gaps put either
// plane off the boundary.
TEST(ConversionKernels, StreamingRangesOffALineBoundaryMatchTheReference) {
  ScopedStreamingThreshold everything(0);
  for (ConversionFamily family : vantorel::kConversionFamilies) {
    const FamilyShape shape = familyShape(family);
    if (shape.input == Element::Half || shape.output == Element::Half || shape.input == Element::Byte) continue;
    sweepConversionFamily(*gRow, family, 4 * 1024 + 37, 4 * 1024 + 38);
    if (HasFailure()) return;
  }
}

// Channel counts on either side of the largest whose multipliers repeat in an
// aligned table at each level's vector width (4, 8 and 16 floats), with
// counts long enough to wrap that table twice and leave a remainder.
TEST(ConversionKernels, PerChannelFamiliesMatchTheReferenceAroundTheAlignedTableLimit) {
  static const int kChannels[] = {127, 128, 129, 255, 257, 511, 513};
  for (ConversionFamily family : vantorel::kConversionFamilies) {
    if (familyShape(family).scale != ScaleKind::PerChannel) continue;
    sweepConversionFamily(*gRow, family, 4101, 4102, kChannels);
    if (HasFailure()) return;
  }
}

// One value through a family, once inside a whole block (count B) and once
// as the remainder (count 1).
struct EdgeRow {
  const char* what;
  ConversionFamily family;
  float scale;
  int8_t zeroPoint;
  bool asymmetric;
  float x;
  int wantBulk;   // Int8 code, 256·hi + lo for BInt16, half bits for Float16
  int wantTail;
};

int runEdge(const EdgeRow& row, int count) {
  std::vector<float> src(static_cast<size_t>(count), row.x);
  std::vector<uint8_t> dst(2 * static_cast<size_t>(count) + 2, 0);
  ConversionCall call;
  call.dst = dst.data();
  call.src = src.data();
  call.count = count;
  call.scale = row.scale;
  call.zeroPoint = row.zeroPoint;
  call.asymmetric = row.asymmetric;
  call.planeOffset = count;
  vantorel::invokeConversion(*gRow, row.family, call);
  switch (row.family) {
    case ConversionFamily::QuantizeBInt16PerTensor:
      return 256 * static_cast<int8_t>(dst[0]) + static_cast<int8_t>(dst[count]);
    case ConversionFamily::QuantizeFloat16: {
      uint16_t h;
      std::memcpy(&h, dst.data(), 2);
      return h;
    }
    default:
      return static_cast<int8_t>(dst[0]);
  }
}

TEST(ConversionKernels, RoundHalfUpSaturateAndConvertHalvesAsSpecified) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const auto i8 = ConversionFamily::QuantizeInt8PerTensor;
  const auto b16 = ConversionFamily::QuantizeBInt16PerTensor;
  const auto f16 = ConversionFamily::QuantizeFloat16;
  const EdgeRow rows[] = {
      {"2.5 rounds up", i8, 1.0f, 0, false, 2.5f, 3, 3},
      {"-2.5 rounds up", i8, 1.0f, 0, false, -2.5f, -2, -2},
      {"-0.5 rounds up to 0", i8, 1.0f, 0, false, -0.5f, 0, 0},
      {"0.5 rounds up to 1", i8, 1.0f, 0, false, 0.5f, 1, 1},
      {"127.4", i8, 1.0f, 0, false, 127.4f, 127, 127},
      {"127.5 saturates", i8, 1.0f, 0, false, 127.5f, 127, 127},
      {"-128.5 stays -128", i8, 1.0f, 0, false, -128.5f, -128, -128},
      {"-129 saturates", i8, 1.0f, 0, false, -129.0f, -128, -128},
      {"+inf", i8, 1.0f, 0, false, kInf, 127, 127},
      {"-inf", i8, 1.0f, 0, false, -kInf, -128, -128},
      {"symmetric ignores the zero point", i8, 1.0f, 10, false, 2.5f, 3, 3},
      {"asymmetric 120 + 10 saturates", i8, 1.0f, 10, true, 120.0f, 127, 127},
      {"asymmetric 0.4 + 10", i8, 1.0f, 10, true, 0.4f, 10, 10},
      {"asymmetric -140 + 10 saturates", i8, 1.0f, 10, true, -140.0f, -128, -128},
      {"asymmetric zero point 0 is symmetric", i8, 1.0f, 0, true, -2.5f, -2, -2},
      {"fused in a block, two roundings in the remainder", i8, 0.99999994f, 0, false, -0.50000006f, -1, 0},
      {"BInt16 300", b16, 1.0f, 0, false, 300.0f, 300, 300},
      {"BInt16 -300", b16, 1.0f, 0, false, -300.0f, -300, -300},
      {"BInt16 32639", b16, 1.0f, 0, false, 32639.0f, 32639, 32639},
      {"BInt16 32700 saturates at 32639", b16, 1.0f, 0, false, 32700.0f, 32639, 32639},
      {"BInt16 1e10", b16, 1.0f, 0, false, 1e10f, 32639, 32639},
      {"BInt16 +inf", b16, 1.0f, 0, false, kInf, 32639, 32639},
      {"BInt16 -inf", b16, 1.0f, 0, false, -kInf, -32768, -32768},
      {"half 65504", f16, 0, 0, false, 65504.0f, 0x7BFF, 0x7BFF},
      {"half 65519.99", f16, 0, 0, false, 65519.99f, 0x7BFF, 0x7BFF},
      {"half 65520 overflows", f16, 0, 0, false, 65520.0f, 0x7C00, 0x7C00},
      {"half 2^-25 ties to 0", f16, 0, 0, false, std::ldexp(1.0f, -25), 0x0000, 0x0000},
      {"half above 2^-25", f16, 0, 0, false, std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001, 0x0001},
      {"half 3·2^-25 ties to even", f16, 0, 0, false, 3 * std::ldexp(1.0f, -25), 0x0002, 0x0002},
      {"half -0", f16, 0, 0, false, -0.0f, 0x8000, 0x8000},
      {"half 1 + 2^-11 ties to even", f16, 0, 0, false, 1.0f + std::ldexp(1.0f, -11), 0x3C00, 0x3C00},
      {"half 1 + 3·2^-11 ties to even", f16, 0, 0, false, 1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02, 0x3C02},
  };
  // Float16 blocks are 8 or 16 elements; every level's conversion block is at most B.
  for (const EdgeRow& row : rows) {
    EXPECT_EQ(runEdge(row, gRow->blockSize), row.wantBulk) << gRow->name << ": " << row.what << " (block)";
    EXPECT_EQ(runEdge(row, 1), row.wantTail) << gRow->name << ": " << row.what << " (remainder)";
  }
}

TEST(ConversionKernels, PerChannelElementsUseTheirChannelsMultiplier) {
  // 3 channels: element i uses scale_list[i mod 3], also after the first block.
  const float scales[] = {2.0f, 3.0f, 5.0f};
  for (int count : {7, 37, gRow->blockSize + 5}) {
    std::vector<float> src(static_cast<size_t>(count), 1.0f);
    std::vector<int8_t> dst(static_cast<size_t>(count));
    ConversionCall call;
    call.dst = dst.data();
    call.src = src.data();
    call.count = count;
    call.channels = 3;
    call.scaleList = scales;
    vantorel::invokeConversion(*gRow, ConversionFamily::QuantizeInt8PerChannel, call);
    for (int i = 0; i < count; ++i) EXPECT_EQ(dst[i], scales[i % 3]) << gRow->name << " count " << count << " element " << i;
  }
}

TEST(ConversionKernels, DequantisationIsExactForEveryCode) {
  // 256 Int8 codes under every zero point, symmetric and asymmetric.
  std::vector<int8_t> codes(256);
  for (int q = 0; q < 256; ++q) codes[q] = static_cast<int8_t>(q - 128);
  for (int8_t z : {int8_t(-128), int8_t(-1), int8_t(0), int8_t(10), int8_t(127)}) {
    for (bool asym : {false, true}) {
      std::vector<float> got(256), want(256);
      gRow->convert.dequantizeInt8PerTensor(got.data(), codes.data(), 0.37f, 256, z, asym);
      nq_ref::dequantizeInt8PerTensor(want.data(), codes.data(), 0.37f, 256, z, asym);
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), 256 * sizeof(float))) << "zero point " << int(z);
    }
  }
  // All 65,536 BInt16 pairs, below -32768 included: the plain sum 256·hi + lo.
  constexpr int kPairs = 65536;
  std::vector<int8_t> planes(2 * kPairs);
  for (int p = 0; p < kPairs; ++p) {
    planes[p] = static_cast<int8_t>(p >> 8);
    planes[kPairs + p] = static_cast<int8_t>(p & 0xFF);
  }
  std::vector<float> got(kPairs), want(kPairs);
  gRow->convert.dequantizeBInt16PerTensor(got.data(), planes.data(), 1.0f, kPairs, kPairs);
  for (int p = 0; p < kPairs; ++p) {
    ASSERT_EQ(got[p], 256.0f * planes[p] + planes[kPairs + p]) << "pair " << p;
  }
  // All 65,536 halves; NaN stays NaN; every non-NaN half survives the way back.
  std::vector<uint16_t> halves(kPairs), back(kPairs);
  for (int h = 0; h < kPairs; ++h) halves[h] = static_cast<uint16_t>(h);
  gRow->convert.dequantizeFloat16(got.data(), halves.data(), kPairs);
  nq_ref::dequantizeFloat16(want.data(), halves.data(), kPairs);
  gRow->convert.quantizeFloat16(back.data(), got.data(), kPairs);
  for (int h = 0; h < kPairs; ++h) {
    if (nq_ref::isHalfNaN(halves[h])) {
      ASSERT_TRUE(std::isnan(got[h])) << std::hex << h;
      ASSERT_TRUE(nq_ref::isHalfNaN(back[h])) << std::hex << h;
      continue;
    }
    ASSERT_EQ(0, std::memcmp(&got[h], &want[h], sizeof(float))) << std::hex << h;
    ASSERT_EQ(back[h], halves[h]) << std::hex << h;
  }
}

// ---- transposes ----

template <class T>
const char* widthName() {
  return sizeof(T) == 1 ? "8-bit" : sizeof(T) == 2 ? "16-bit" : "32-bit";
}

constexpr int kMostPixels = 1100;

// Every kernel the row has, and the one the dispatcher chooses, over one
// matrix flush against the guard pages on either side of source and destination.
template <class T>
void checkTransposeShape(const vantorel::TransposeKernels<T>& kernels, int srcRows, int srcCols,
                         const std::vector<TransposeKernel>& candidates, const std::string& what) {
  static GuardedBuffer srcArea(sizeof(uint32_t) * 70 * kMostPixels);
  static GuardedBuffer dstArea(sizeof(uint32_t) * 70 * kMostPixels);
  const size_t bytes = sizeof(T) * static_cast<size_t>(srcRows) * srcCols;
  std::vector<uint8_t> source(bytes);
  std::mt19937 rng(static_cast<unsigned>(srcRows * 1000 + srcCols));
  for (auto& b : source) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> want(bytes);
  nq_ref::transpose(want.data(), source.data(), srcRows, srcCols, sizeof(T));
  using Flush = GuardedBuffer::Flush;
  for (auto flush : {Flush::Low, Flush::High}) {
    uint8_t* src = srcArea.place(bytes, flush);
    uint8_t* dst = dstArea.place(bytes, flush == Flush::Low ? Flush::High : Flush::Low);
    if (bytes != 0) std::memcpy(src, source.data(), bytes);
    for (TransposeKernel kernel : candidates) {
      if (bytes != 0) std::memset(dst, 0xEE, bytes);
      const bool ran = vantorel::runTranspose(kernels, kernel, reinterpret_cast<T*>(dst),
                                              reinterpret_cast<const T*>(src), srcRows, srcCols);
      if (!ran) continue;  // the level has no such member
      ASSERT_TRUE(bytes == 0 || std::memcmp(dst, want.data(), bytes) == 0)
          << what << " " << vantorel::transposeKernelName(kernel) << " " << srcRows << " x " << srcCols;
    }
  }
}

// 1100 pixels: lines long enough that the tiled kernels stage one side on
// the stack, in whole and partial blocks.
constexpr int kAllPixels[] = {0, 1, 3, 5, 7, 9, 15, 17, 31, 33, 63, 65, 100, 129, kMostPixels};

template <class T>
void checkTransposes(std::span<const int> pixelCounts = kAllPixels, int mostChans = 70) {
  const auto& kernels = gRow->transposes<T>();
  for (auto direction : {vantorel::TransposeDirection::CHWToHWC, vantorel::TransposeDirection::HWCToCHW}) {
    const bool toHWC = direction == vantorel::TransposeDirection::CHWToHWC;
    for (int chans = 0; chans <= mostChans; ++chans) {
      const TransposeKernel chosen = vantorel::chooseTransposeKernel(gRow->level, sizeof(T), direction, chans);
      for (int pixels : pixelCounts) {
        std::vector<TransposeKernel> candidates = {chosen, TransposeKernel::DstOrder, TransposeKernel::SrcOrder,
                                                   TransposeKernel::Tiles4, TransposeKernel::Tiles8,
                                                   TransposeKernel::Tiles16, TransposeKernel::Channels3};
        const std::string what = std::string(gRow->name) + " " + widthName<T>() + (toHWC ? " CHW->HWC" : " HWC->CHW") +
                                 " chans " + std::to_string(chans) + " pixels " + std::to_string(pixels);
        // The chosen kernel exists at this level.
        if (chans > 0 && pixels > 0) {
          std::vector<T> probe(static_cast<size_t>(chans) * pixels), out(probe.size());
          ASSERT_TRUE(vantorel::runTranspose(kernels, chosen, out.data(), probe.data(), toHWC ? chans : pixels,
                                             toHWC ? pixels : chans))
              << what << " chose " << vantorel::transposeKernelName(chosen);
        }
        checkTransposeShape<T>(kernels, toHWC ? chans : pixels, toHWC ? pixels : chans, candidates, what);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(Transposes, EveryKernelMatchesTheReferenceBetweenGuardPages) {
  checkTransposes<uint8_t>();
  checkTransposes<uint16_t>();
  checkTransposes<uint32_t>();
}

// Three 8-bit channels go through byte shuffles 32 or 64 pixels at a time:
// every remainder, over three whole steps of either.
TEST(Transposes, ThreeByteChannelsMatchTheReferenceAtEveryPixelCount) {
  std::vector<int> pixels(201);
  for (int p = 0; p <= 200; ++p) pixels[static_cast<size_t>(p)] = p;
  checkTransposes<uint8_t>(pixels, 3);
}

// Three 8-bit channels with the destination at every offset from a 64-byte
// boundary, in the cache and beyond it. Streamed, pixels go out from the first
// boundary on, and planes through a stage of 2048 pixels that hands the unit
// each block leaves unfinished to the next: counts around one and several
// blocks. The bytes around the destination keep their canary.
TEST(Transposes, ThreeByteChannelsMatchTheReferenceAtEveryDestinationOffset) {
  const auto& kernels = gRow->transposes<uint8_t>();
  static const int kPixels[] = {1, 100, 2047, 2048, 2049, 3 * 2048 + 77};
  constexpr size_t kMargin = 64;
  for (size_t threshold : {~size_t{0}, size_t{0}}) {
    ScopedStreamingThreshold at(threshold);
    for (int pixels : kPixels) {
      const size_t bytes = 3 * static_cast<size_t>(pixels);
      std::vector<uint8_t> src(bytes + 64);
      std::mt19937 rng(static_cast<unsigned>(pixels));
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      for (bool toHWC : {true, false}) {
        const int srcRows = toHWC ? 3 : pixels;
        const int srcCols = toHWC ? pixels : 3;
        const auto direction =
            toHWC ? vantorel::TransposeDirection::CHWToHWC : vantorel::TransposeDirection::HWCToCHW;
        const TransposeKernel chosen = vantorel::chooseTransposeKernel(gRow->level, 1, direction, 3);
        std::vector<uint8_t> area(bytes + 2 * kMargin + 64);
        const size_t boundary = (64 - reinterpret_cast<uintptr_t>(area.data() + kMargin) % 64) % 64;
        for (size_t offset = 0; offset < 64; ++offset) {
          const uint8_t* from = src.data() + (7 * offset) % 64;  // the source off its boundary too
          std::vector<uint8_t> want(bytes);
          nq_ref::transpose(want.data(), from, srcRows, srcCols, 1);
          uint8_t* dst = area.data() + kMargin + boundary + offset;
          for (TransposeKernel kernel : {chosen, TransposeKernel::Channels3}) {
            std::fill(area.begin(), area.end(), uint8_t{0xEE});
            if (!vantorel::runTranspose(kernels, kernel, dst, from, srcRows, srcCols)) continue;
            const std::string what = std::string(gRow->name) + " " + vantorel::transposeKernelName(kernel) +
                                     (toHWC ? " CHW->HWC" : " HWC->CHW") + " pixels " + std::to_string(pixels) +
                                     " offset " + std::to_string(offset) + (threshold == 0 ? " streamed" : "");
            ASSERT_TRUE(std::equal(want.begin(), want.end(), dst)) << what;
            ASSERT_TRUE(std::all_of(area.data(), dst, [](uint8_t b) { return b == 0xEE; })) << what;
            ASSERT_TRUE(std::all_of(dst + bytes, area.data() + area.size(), [](uint8_t b) { return b == 0xEE; }))
                << what;
          }
        }
      }
    }
  }
}

// Every destination streams: a tall matrix's destination lines longer than
// the staged runs go out in streaming runs where they start on 64-byte
// boundaries (640 and 1024 pixels, from the aligned placement), in ordinary
// stores elsewhere (600 and 1100 pixels, and the unaligned placement). Every
// staged block also asks for the next one's source: 1024 pixels end on a
// whole band and a whole source run, 1100 in partial ones.
TEST(Transposes, EveryKernelMatchesTheReferenceWhenTheDestinationStreams) {
  ScopedStreamingThreshold everything(0);
  static const int kLongLines[] = {600, 640, 1024, kMostPixels};
  checkTransposes<uint8_t>(kLongLines);
  checkTransposes<uint16_t>(kLongLines);
  checkTransposes<uint32_t>(kLongLines);
}

// Transposes that move one byte fewer than the threshold, as many and one more
// (source and destination together).
TEST(Transposes, MatchTheReferenceOnEitherSideOfTheStreamingThreshold) {
  constexpr int kAlignedLines = 1088;  // destination lines of whole 64-byte units
  static const int kPixels[] = {kAlignedLines};
  for (int chans : {3, 16, 64}) {
    const size_t bytes = 2 * static_cast<size_t>(kAlignedLines) * chans;
    for (size_t threshold : {bytes - 1, bytes, bytes + 1}) {
      ScopedStreamingThreshold at(threshold);
      checkTransposes<uint8_t>(kPixels, chans);
      if (HasFatalFailure()) return;
    }
  }
  // Sixteen 32-bit channels: each pixel one 64-byte destination line.
  static const int kPixelLines[] = {1090};
  const size_t bytes = 2 * sizeof(uint32_t) * 16 * kPixelLines[0];
  for (size_t threshold : {bytes - 1, bytes, bytes + 1}) {
    ScopedStreamingThreshold at(threshold);
    checkTransposes<uint32_t>(kPixelLines, 16);
    if (HasFatalFailure()) return;
  }
}

// Destination lines of whole 64-byte units that start off a 64-byte boundary
// take ordinary stores (a streaming store there faults), with every kernel.
TEST(Transposes, DestinationsOffALineBoundaryMatchTheReferenceWhenStreaming) {
  ScopedStreamingThreshold everything(0);
  const auto& kernels = gRow->transposes<uint32_t>();
  const TransposeKernel all[] = {TransposeKernel::DstOrder, TransposeKernel::SrcOrder, TransposeKernel::Tiles4,
                                 TransposeKernel::Tiles8, TransposeKernel::Tiles16};
  for (int chans : {16, 32}) {
    for (int pixels : {640, 1090}) {
      for (bool toHWC : {true, false}) {
        const int srcRows = toHWC ? chans : pixels;
        const int srcCols = toHWC ? pixels : chans;
        const size_t count = static_cast<size_t>(chans) * pixels;
        std::vector<uint32_t> src(count);
        std::mt19937 rng(static_cast<unsigned>(count));
        for (auto& v : src) v = static_cast<uint32_t>(rng());
        std::vector<uint32_t> want(count);
        nq_ref::transpose(reinterpret_cast<uint8_t*>(want.data()), reinterpret_cast<const uint8_t*>(src.data()),
                          srcRows, srcCols, sizeof(uint32_t));
        std::vector<uint32_t> area(count + 32);
        const size_t lineStart = (64 - reinterpret_cast<uintptr_t>(area.data()) % 64) % 64 / sizeof(uint32_t);
        for (size_t offset : {size_t{1}, size_t{8}}) {  // 4 and 32 bytes past a line boundary
          uint32_t* dst = area.data() + lineStart + offset;
          for (TransposeKernel kernel : all) {
            std::fill(area.begin(), area.end(), 0xEEEEEEEEu);
            if (!vantorel::runTranspose(kernels, kernel, dst, src.data(), srcRows, srcCols)) continue;
            ASSERT_TRUE(std::equal(want.begin(), want.end(), dst))
                << gRow->name << " " << vantorel::transposeKernelName(kernel) << " " << srcRows << " x " << srcCols
                << " offset " << offset;
          }
        }
      }
    }
  }
}

// A region kernel writes exactly the destination elements of its region.
template <class T>
void checkRegions(vantorel::TransposeRegionFn<T> kernel, const char* name) {
  if (kernel == nullptr) return;
  std::mt19937 rng(7);
  // The last two stage the destination and the source on the stack.
  const int shapes[][2] = {{37, 70}, {70, 37}, {16, 64}, {129, 33}, {5, 100}, {64, 129}, {1100, 100}, {100, 1100}};
  constexpr T kUnwritten = static_cast<T>(~T(0));
  for (const auto& shape : shapes) {
    const int rows = shape[0];
    const int cols = shape[1];
    std::vector<T> src(static_cast<size_t>(rows) * cols);
    for (auto& v : src) v = static_cast<T>(rng() % kUnwritten);
    for (int trial = 0; trial < 12; ++trial) {
      int r0 = static_cast<int>(rng() % (rows + 1)), r1 = static_cast<int>(rng() % (rows + 1));
      int c0 = static_cast<int>(rng() % (cols + 1)), c1 = static_cast<int>(rng() % (cols + 1));
      if (r0 > r1) std::swap(r0, r1);
      if (c0 > c1) std::swap(c0, c1);
      std::vector<T> dst(src.size(), kUnwritten);
      kernel(dst.data(), src.data(), rows, cols, r0, c0, r1, c1);
      for (int x = 0; x < cols; ++x) {
        for (int y = 0; y < rows; ++y) {
          const bool inside = y >= r0 && y < r1 && x >= c0 && x < c1;
          const T want = inside ? src[static_cast<size_t>(y) * cols + x] : kUnwritten;
          ASSERT_EQ(dst[static_cast<size_t>(x) * rows + y], want)
              << gRow->name << " " << name << " " << widthName<T>() << " " << rows << " x " << cols << " region ["
              << r0 << ", " << r1 << ") x [" << c0 << ", " << c1 << ") at line " << y << " column " << x;
        }
      }
    }
  }
}

template <class T>
void checkRegionKernels() {
  const auto& k = gRow->transposes<T>();
  checkRegions<T>(k.tiles4, "transposeTiles4");
  checkRegions<T>(k.tiles8Region, "transposeTiles8");
  checkRegions<T>(k.tiles16, "transposeTiles16");
}

TEST(Transposes, RegionKernelsWriteExactlyTheirRegion) {
  checkRegionKernels<uint8_t>();
  checkRegionKernels<uint16_t>();
  checkRegionKernels<uint32_t>();
}

// Pixel slots, both ways, at every pixel count over two registers of sixteen
// and a long run: each slot's fourth byte keeps its canary, and the last one
// lies beyond a guard page, so that a kernel touching it faults.
TEST(PixelSlots, EachPixelMovesExactlyAtEveryPixelCount) {
  constexpr size_t kMost = 1000;
  static GuardedBuffer packedArea(3 * kMost);
  static GuardedBuffer slotArea(4 * kMost);
  constexpr uint8_t kCanary = 0xA5;
  std::vector<size_t> counts(34);
  for (size_t n = 0; n < counts.size(); ++n) counts[n] = n;
  counts.push_back(kMost);
  std::mt19937 rng(5);
  for (const size_t n : counts) {
    SCOPED_TRACE(std::string(gRow->name) + ", " + std::to_string(n) + " pixels");
    std::vector<uint8_t> pixels(3 * n);
    for (auto& b : pixels) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> slotted(n == 0 ? 0 : 4 * n - 1, kCanary);
    for (size_t p = 0; p < n; ++p) std::memcpy(&slotted[4 * p], &pixels[3 * p], 3);
    using Flush = GuardedBuffer::Flush;
    for (auto flush : {Flush::Low, Flush::High}) {
      uint8_t* packed = packedArea.place(pixels.size(), flush);
      uint8_t* slots = slotArea.place(slotted.size(), Flush::High);
      if (n != 0) std::memcpy(packed, pixels.data(), pixels.size());
      if (n != 0) std::memset(slots, kCanary, slotted.size());
      gRow->pixelSlots.spread(slots, packed, n);
      ASSERT_TRUE(n == 0 || std::memcmp(slots, slotted.data(), slotted.size()) == 0) << "spread";

      if (n != 0) std::memset(packed, 0, pixels.size());
      gRow->pixelSlots.gather(packed, slots, n);
      ASSERT_TRUE(n == 0 || std::memcmp(packed, pixels.data(), pixels.size()) == 0) << "gather";
    }
  }
}

}  // namespace
}  // namespace nq_convert_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string level;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--level=", 0) == 0) level = arg.substr(8);
  }
  for (const vantorel::KernelTableRow& row : vantorel::kernelTable()) {
    if (level == row.name) nq_convert_test::gRow = &row;
  }
  if (nq_convert_test::gRow == nullptr) {
    std::printf("level '%s' is not built into this binary: skipped\n", level.c_str());
    return nq_convert_test::kSkipExitCode;
  }
  if (!vantorel::kernelRowRunsOn(*nq_convert_test::gRow, vantorel::detectCpuFeatures())) {
    std::printf("this processor lacks level '%s': skipped\n", level.c_str());
    return nq_convert_test::kSkipExitCode;
  }
  return RUN_ALL_TESTS();
}
