#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "conversion_sweep.h"
#include "convert/simd/half_precision.h"
#include "portable_kernels.h"
#include "reference/convert_reference.h"

namespace nq_convert_test {
namespace {

uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float floatOf(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(HalfPrecision, EveryHalfWidensExactlyAndKeepsNaNPayloads) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const uint16_t half = static_cast<uint16_t>(h);
    float got;
    vantorel::halfToFloat(&got, &half, 1);
    ASSERT_EQ(bitsOf(got), bitsOf(nq_ref::halfToFloat(half))) << std::hex << h;
  }
  const uint16_t named[] = {0x0001, 0x7BFF, 0x7C00, 0x8000};
  const float want[] = {std::ldexp(1.0f, -24), 65504.0f, std::numeric_limits<float>::infinity(), -0.0f};
  float got[4];
  vantorel::halfToFloat(got, named, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bitsOf(got[i]), bitsOf(want[i])) << i;
}

TEST(HalfPrecision, FloatsRoundToNearestEvenAroundEveryHalf) {
  // Every half's value, the midpoints to its neighbours and the floats within
  // two ulps of each: where rounding to nearest even decides.
  std::vector<float> probes;
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const float v = nq_ref::halfToFloat(static_cast<uint16_t>(h));
    const float next = nq_ref::halfToFloat(static_cast<uint16_t>(h + 1));
    const float mid = static_cast<float>((static_cast<double>(v) + next) / 2);
    for (float centre : {v, mid}) {
      for (int d = -2; d <= 2; ++d) {
        const float p = floatOf(bitsOf(centre) + d);
        probes.push_back(p);
        probes.push_back(-p);
      }
    }
  }
  for (uint32_t bits : {0x7F800000u, 0x7F800001u, 0x7FC00000u, 0x7FFFFFFFu, 0x7F802000u, 0x477FE000u, 0x477FEFFFu,
                        0x477FF000u, 0x33000000u, 0x33000001u, 0x00000001u, 0x7F7FFFFFu}) {
    probes.push_back(floatOf(bits));
    probes.push_back(floatOf(bits | 0x80000000u));
  }
  std::vector<uint16_t> got(probes.size());
  vantorel::floatToHalf(got.data(), probes.data(), static_cast<int>(probes.size()));
  for (size_t i = 0; i < probes.size(); ++i) {
    ASSERT_EQ(got[i], nq_ref::floatToHalf(probes[i])) << std::hex << bitsOf(probes[i]);
  }
}

TEST(PortableBlockLogic, B64KernelsMatchTheReferenceAndStreamOnlyWhenAlignedAndLarge) {
  {
    ScopedStreamingThreshold everything(0);
    const long before = streamingBlocks();
    sweepConversionFamilies(portableKernelRow());
    EXPECT_GT(streamingBlocks(), before);
  }
  // The sweep's destinations are far below any machine's threshold.
  const long before = streamingBlocks();
  sweepConversionFamilies(portableKernelRow());
  EXPECT_EQ(streamingBlocks(), before) << "a destination below the threshold streamed";
  EXPECT_EQ(misalignedStreamingBlocks(), 0);
}

// Each family that streams at all: not one element below the threshold (source and destination bytes
// together), from it on.
TEST(PortableBlockLogic, StreamingStartsAtTheThreshold) {
  const vantorel::KernelTableRow& row = portableKernelRow();
  const int n = 2 * row.blockSize + 3;
  const auto streamsAt = [&](vantorel::ConversionFamily family, int count) {
    const long before = streamingBlocks();
    sweepConversionFamily(row, family, count, count);
    return streamingBlocks() > before;
  };
  for (vantorel::ConversionFamily family : vantorel::kConversionFamilies) {
    const char* name = vantorel::conversionFamilyName(family);
    bool streams = false;
    {
      ScopedStreamingThreshold everything(0);
      streams = streamsAt(family, n);
    }
    if (!streams) continue;  // no streaming stores in this family
    ScopedStreamingThreshold at(static_cast<size_t>(n) * movedBytesPerElement(family));
    EXPECT_FALSE(streamsAt(family, n - 1)) << name << ": one element below";
    EXPECT_TRUE(streamsAt(family, n)) << name << ": at the threshold";
    EXPECT_TRUE(streamsAt(family, n + 1)) << name << ": one element above";
  }
  EXPECT_EQ(misalignedStreamingBlocks(), 0);
}

// Dequantisation destinations that start inside a line stream from the first
// line boundary on: a destination one float past a line, and the channels of
// channel-major data after the first, which start wherever the previous one
// ended (150 floats per channel: 24 and 48 bytes into a line).
TEST(PortableBlockLogic, DequantisationOffALineStreamsFromTheNextLine) {
  using vantorel::ConversionFamily;
  struct Row {
    ConversionFamily family;
    int dstOffset;  // floats past a line boundary
    int channels;
    int count;
    long streamingBlocks;
  };
  static const Row kRows[] = {
      {ConversionFamily::DequantizeInt8PerTensor, 1, 1, 212, 3},        // 15 floats to the line, then 3·64 + 5
      {ConversionFamily::DequantizeBInt16PerTensor, 1, 1, 212, 3},
      {ConversionFamily::DequantizeInt8PerChannel, 1, 3, 212, 3},
      {ConversionFamily::DequantizeBInt16PerChannel, 1, 3, 212, 3},
      {ConversionFamily::DequantizeInt8ChannelMajor, 0, 3, 450, 6},     // two blocks in each channel
      {ConversionFamily::DequantizeBInt16ChannelMajor, 0, 3, 450, 6},
  };
  ScopedStreamingThreshold everything(0);
  const float scales[3] = {0.5f, 1.25f, 2.0f};
  const int8_t zeroPoints[3] = {0, 0, 0};
  for (const Row& row : kRows) {
    AlignedBytes dst = allocateAligned((static_cast<size_t>(row.dstOffset) + row.count) * sizeof(float));
    AlignedBytes src = allocateAligned(2 * static_cast<size_t>(row.count));
    std::memset(src.get(), 3, 2 * static_cast<size_t>(row.count));
    vantorel::ConversionCall call;
    call.dst = reinterpret_cast<float*>(dst.get()) + row.dstOffset;
    call.src = src.get();
    call.count = row.count;
    call.scale = 0.5f;
    call.scaleList = scales;
    call.zeroPoints = zeroPoints;
    call.channels = row.channels;
    call.planeOffset = row.count;
    const long before = streamingBlocks();
    vantorel::invokeConversion(portableKernelRow(), row.family, call);
    EXPECT_EQ(streamingBlocks() - before, row.streamingBlocks) << vantorel::conversionFamilyName(row.family);
  }
  EXPECT_EQ(misalignedStreamingBlocks(), 0);
}

}  // namespace
}  // namespace nq_convert_test
