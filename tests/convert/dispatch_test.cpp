// The dispatchers at the process's level: argument checks, the cases that
// write nothing, zero points of symmetric scales, the transpose kernel choice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "convert/simd/dequantize.h"
#include "convert/simd/quantize.h"
#include "convert/simd/store_threshold.h"
#include "convert/simd/transpose.h"
#include "nq_test/log_capture.h"
#include "reference/convert_reference.h"

namespace vantorel {
namespace {

// Fill byte for outputs: a call that refuses, or has nothing to write, must leave every byte at
// this value, checked against a fresh vector filled with it.
constexpr uint8_t kUntouched = 0x5A;

// Builds a Scale with one multiplier per channel in scale_list and is_uniform not set; zero points
// stay empty unless given, so tests can make the list shorter than the channel count.
Scale perChannel(std::vector<float> scales, std::vector<int8_t> zeroPoints = {}, bool asymmetric = false) {
  Scale s;
  s.scale_list = std::move(scales);
  s.zero_points = std::move(zeroPoints);
  s.is_asymmetric = asymmetric;
  return s;
}

// Builds a Scale with one multiplier for all elements; scale_list stays empty.
Scale uniform(float value) {
  Scale s;
  s.is_uniform = true;
  s.scale = value;
  return s;
}

// One argument set that both quantizeToDevice and dequantizeFromDevice must refuse; each field
// feeds the parameter of the same name, and in these rows planeOffset is nonzero only for BInt16
// rows.
struct Refusal {
  const char* what;
  Scale scale;
  int32_t channels;
  int32_t count;
  bool channelMajor;
  DataType type;
  uint64_t planeOffset;
};

std::vector<Refusal> refusals() {
  // 2^31 is the first offset past the signed 32-bit range; the last row uses 2 · 2^31 + 4 = 2^32 +
  // 4, which would read as 4 if cut to 32 bits, an offset below the count of 16.
  const uint64_t kTooFar = uint64_t{1} << 31;
  return {
      {"negative count, Float32", uniform(1), 1, -1, false, DataType::Float32, 0},
      {"negative count, Int8", uniform(1), 1, -5, false, DataType::Int8, 0},
      {"zero channels", perChannel({1, 2}), 0, 8, false, DataType::Int8, 0},
      {"negative channels", perChannel({1, 2}), -3, 8, false, DataType::BInt16, 8},
      {"scale list shorter than channels", perChannel({1, 2}), 3, 9, false, DataType::Int8, 0},
      {"scale list shorter than channels, BInt16", perChannel({1, 2}), 3, 9, true, DataType::BInt16, 9},
      {"zero points shorter than channels", perChannel({1, 2, 3}, {0, 1}, true), 3, 9, false, DataType::Int8, 0},
      {"channel-major count not a multiple of channels", perChannel({1, 2, 3}), 3, 10, true, DataType::Int8, 0},
      {"channel-major count not a multiple, BInt16", perChannel({1, 2, 3}), 3, 8, true, DataType::BInt16, 8},
      {"BInt16 planes overlap", uniform(1), 1, 16, false, DataType::BInt16, 15},
      {"BInt16 plane offset past 2^31 - 1", uniform(1), 1, 16, false, DataType::BInt16, kTooFar},
      {"BInt16 plane offset past 2^32", uniform(1), 1, 16, false, DataType::BInt16, kTooFar * 2 + 4},
  };
}

// For each refusal, both directions must return false, log exactly one line, an error naming the
// function, and leave the 256 output bytes or 64 output floats at their fill values.
TEST(ConversionDispatch, RefusesArgumentsThatReachOutsideTheBuffersWithOneErrorLine) {
  for (const Refusal& r : refusals()) {
    std::vector<float> floats(64, 1.5f);
    std::vector<uint8_t> bytes(256, kUntouched);
    {
      // The capture is scoped in braces so the quantize call's log lines are counted apart from
      // the dequantize call's.
      nq_test::LogCapture log;
      EXPECT_FALSE(quantizeToDevice(bytes.data(), floats.data(), r.scale, r.channels, r.count, r.channelMajor, r.type,
                                    r.planeOffset))
          << r.what;
      EXPECT_EQ(log.errors(), 1u) << r.what;
      EXPECT_EQ(log.total(), 1u) << r.what;
      EXPECT_TRUE(log.contains("quantizeToDevice")) << r.what;
    }
    // bytes is checked here because it is reused next as the dequantize source; a stray write
    // would change that input.
    EXPECT_EQ(std::vector<uint8_t>(256, kUntouched), bytes) << r.what << ": quantizeToDevice wrote";
    std::vector<float> out(64, 7.0f);
    {
      nq_test::LogCapture log;
      EXPECT_FALSE(dequantizeFromDevice(out.data(), bytes.data(), r.scale, r.channels, r.count, r.channelMajor,
                                        r.type, r.planeOffset))
          << r.what;
      EXPECT_EQ(log.errors(), 1u) << r.what;
      EXPECT_EQ(log.total(), 1u) << r.what;
      EXPECT_TRUE(log.contains("dequantizeFromDevice")) << r.what;
    }
    EXPECT_EQ(std::vector<float>(64, 7.0f), out) << r.what << ": dequantizeFromDevice wrote";
  }
  // The unary + turns each captureless lambda into a plain function pointer, so both share one
  // type in the initializer list; each is given a count of -1 and must refuse with one error.
  std::vector<uint8_t> bytes(16, kUntouched);
  for (auto call : {+[](void* d) { return flipSignToDevice(d, d, -1); },
                    +[](void* d) { return flipSignFromDevice(d, d, -1, DataType::Int8); }}) {
    nq_test::LogCapture log;
    EXPECT_FALSE(call(bytes.data()));
    EXPECT_EQ(log.errors(), 1u);
  }
  EXPECT_EQ(std::vector<uint8_t>(16, kUntouched), bytes);
}

// Each call sits exactly on the edge of a check and must succeed with no log line at all, warnings
// included.
TEST(ConversionDispatch, AcceptsTheLimitsOfTheChecks) {
  std::vector<float> src(12, 2.0f);
  std::vector<uint8_t> dst(64, kUntouched);
  nq_test::LogCapture log;
  // A plane offset equal to the count: adjacent planes.
  EXPECT_TRUE(quantizeToDevice(dst.data(), src.data(), uniform(1), 1, 12, false, DataType::BInt16, 12));
  // Channel-major with one element per channel is the channel-last case.
  EXPECT_TRUE(quantizeToDevice(dst.data(), src.data(), perChannel(std::vector<float>(12, 1.0f)), 12, 12, true,
                               DataType::Int8, 0));
  // Channel-last data need not hold whole pixels.
  EXPECT_TRUE(quantizeToDevice(dst.data(), src.data(), perChannel({1, 2, 3, 4, 5}), 5, 12, false, DataType::Int8, 0));
  EXPECT_EQ(log.total(), 0u);
}

// Symmetric scales may carry no zero points, or stale ones; neither is read.
TEST(ConversionDispatch, SymmetricScalesNeverReadZeroPoints) {
  // Zero points are either absent or all 100; if either set were read, the codes would move away
  // from the zero-point-free expectation computed below.
  const std::vector<float> scales = {0.5f, 2.0f, 4.0f};
  for (std::vector<int8_t> zeroPoints : {std::vector<int8_t>{}, std::vector<int8_t>{100, 100, 100}}) {
    for (int channels : {1, 3}) {
      for (bool channelMajor : {false, true}) {
        // 111 = 3 · 37, a multiple of every channel count used, so channel-major data splits into
        // whole runs of 37 per channel.
        const int count = 3 * 37;
        std::vector<float> src(count);
        // Inputs cycle through -5.25 to 4.75 in steps of 1, so every channel sees negative,
        // zero-crossing and positive values.
        for (int i = 0; i < count; ++i) src[i] = static_cast<float>(i % 11) - 5.25f;
        const Scale scale = perChannel(std::vector<float>(scales.begin(), scales.begin() + channels), zeroPoints);
        std::vector<int8_t> got(count, 0), want(count, 0);
        ASSERT_TRUE(quantizeToDevice(got.data(), src.data(), scale, channels, count, channelMajor, DataType::Int8, 0));
        for (int i = 0; i < count; ++i) {
          // Channel of element i: channel-major data holds runs of count/channels elements,
          // channel-last data cycles; for i = 5 with 3 channels that is 5 / 37 = 0 versus 5 % 3 =
          // 2, and with one channel both give 0.
          const int c = channelMajor && channels > 1 ? i / (count / channels) : i % channels;
          // No value here lies near a rounding boundary: fused or not gives the same code.
          want[i] = nq_ref::quantizeInt8(src[i], scales[c], 0, true);
        }
        EXPECT_EQ(got, want) << "channels " << channels << " zero points " << zeroPoints.size();
        std::vector<float> back(count), wantBack(count);
        ASSERT_TRUE(
            dequantizeFromDevice(back.data(), got.data(), scale, channels, count, channelMajor, DataType::Int8, 0));
        for (int i = 0; i < count; ++i) {
          const int c = channelMajor && channels > 1 ? i / (count / channels) : i % channels;
          // Dequantization is expected to be the code times its channel's multiplier, with no zero
          // point subtracted.
          wantBack[i] = static_cast<float>(got[i]) * scales[c];
        }
        EXPECT_EQ(back, wantBack) << "channels " << channels << " zero points " << zeroPoints.size();
      }
    }
  }
}

TEST(ConversionDispatch, OneChannelUsesItsListEntryNotTheUniformValue) {
  // The per-channel Scale also carries a uniform value of 100; the expected codes are the inputs
  // times 3, while times 100 they would be 100, -200 and 1000, the last two outside Int8.
  Scale scale = perChannel({3.0f});
  scale.scale = 100.0f;
  const std::vector<float> src = {1.0f, -2.0f, 10.0f};
  std::vector<int8_t> got(3);
  ASSERT_TRUE(quantizeToDevice(got.data(), src.data(), scale, 1, 3, false, DataType::Int8, 0));
  EXPECT_EQ(got, (std::vector<int8_t>{3, -6, 30}));
}

// Uint8 conversions and Float32 sign flips return true but leave the buffers alone, and count 0
// does the same for every converted type; no log line is allowed for any of these calls.
TEST(ConversionDispatch, TypesLeftToTheCallerWriteNothing) {
  std::vector<float> src(40, 1.0f);
  std::vector<uint8_t> bytes(160, kUntouched);
  std::vector<float> floats(40, 7.0f);
  nq_test::LogCapture log;
  EXPECT_TRUE(quantizeToDevice(bytes.data(), src.data(), uniform(1), 1, 40, false, DataType::Uint8, 0));
  EXPECT_TRUE(dequantizeFromDevice(floats.data(), bytes.data(), uniform(1), 1, 40, false, DataType::Uint8, 0));
  EXPECT_TRUE(flipSignFromDevice(floats.data(), bytes.data(), 40, DataType::Float32));
  // Count 0 writes nothing, whatever the type.
  for (DataType type : {DataType::Float32, DataType::Float16, DataType::Int8, DataType::BInt16}) {
    EXPECT_TRUE(quantizeToDevice(bytes.data(), src.data(), uniform(1), 1, 0, false, type, 0));
    EXPECT_TRUE(dequantizeFromDevice(floats.data(), bytes.data(), uniform(1), 1, 0, false, type, 0));
  }
  EXPECT_EQ(bytes, std::vector<uint8_t>(160, kUntouched));
  EXPECT_EQ(floats, std::vector<float>(40, 7.0f));
  EXPECT_EQ(log.total(), 0u);
}

// Float32 both ways is a bit-exact copy: the uniform multiplier 9 is not applied, so -0, infinity
// and 3e38 (which times 9 would overflow) come back unchanged; memcmp distinguishes -0 from +0.
TEST(ConversionDispatch, CopiesAndSignFlips) {
  const std::vector<float> src = {1.5f, -0.0f, std::numeric_limits<float>::infinity(), 3e38f, -7.25f};
  std::vector<float> copy(5);
  ASSERT_TRUE(quantizeToDevice(copy.data(), src.data(), uniform(9), 1, 5, false, DataType::Float32, 0));
  EXPECT_EQ(0, std::memcmp(copy.data(), src.data(), sizeof(float) * 5));
  std::vector<float> back(5);
  ASSERT_TRUE(dequantizeFromDevice(back.data(), copy.data(), uniform(9), 1, 5, false, DataType::Float32, 0));
  EXPECT_EQ(0, std::memcmp(back.data(), src.data(), sizeof(float) * 5));

  // The flip toggles the top bit of each byte, e.g. 7 becomes 0x87; flipping back as Int8 restores
  // the user bytes, while Uint8 copies the device bytes unchanged.
  std::vector<uint8_t> user(100), npu(100), again(100);
  for (int i = 0; i < 100; ++i) user[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(flipSignToDevice(npu.data(), user.data(), 100));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(npu[i], static_cast<uint8_t>(user[i] ^ 0x80)) << i;
  ASSERT_TRUE(flipSignFromDevice(again.data(), npu.data(), 100, DataType::Int8));
  EXPECT_EQ(again, user);
  ASSERT_TRUE(flipSignFromDevice(again.data(), npu.data(), 100, DataType::Uint8));
  EXPECT_EQ(again, npu);
}

// Each row's element count reaches 2^31 or more, so the dispatch must form rows · cols · chans
// without 32-bit wrap: 65536 · 65536 wraps to 0, and 1000 · 1000 · 2148 = 2,148,000,000 exceeds
// 2,147,483,647. The 8-byte buffer serves as source and destination and must stay untouched.
TEST(TransposeDispatch, RefusesSizesOf2To31ElementsOrMoreWithOneErrorLine) {
  const struct {
    uint32_t rows, cols, chans;
  } tooLarge[] = {
      {65536, 65536, 1},          // rows·cols wraps to 0 in 32 bits
      {65536, 65537, 3},          // rows·cols wraps to 65536 in 32 bits
      {1u << 16, 1u << 15, 1},    // exactly 2^31 elements
      {1000, 1000, 2148},         // pixels·chans past 2^31 - 1
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  uint8_t bytes[8] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
  for (const auto& t : tooLarge) {
    nq_test::LogCapture log;
    EXPECT_FALSE(transposeCHWToHWC(bytes, bytes, t.rows, t.cols, t.chans));
    EXPECT_FALSE(transposeHWCToCHW(reinterpret_cast<uint16_t*>(bytes), reinterpret_cast<uint16_t*>(bytes), t.rows,
                                   t.cols, t.chans));
    EXPECT_FALSE(transposeHWCToCHW(reinterpret_cast<uint32_t*>(bytes), reinterpret_cast<uint32_t*>(bytes), t.rows,
                                   t.cols, t.chans));
    // Three errors per row: one from each of the three calls.
    EXPECT_EQ(log.errors(), 3u) << t.rows << " x " << t.cols << " x " << t.chans;
  }
  for (uint8_t b : bytes) EXPECT_EQ(b, kUntouched);
  // Nothing to move: no error, nothing touched, even for huge other sizes.
  nq_test::LogCapture log;
  // A zero channel or row count means no elements, accepted silently even though the other two
  // sizes multiply far past 2^31.
  EXPECT_TRUE(transposeCHWToHWC(bytes, bytes, 0xFFFFFFFFu, 0xFFFFFFFFu, 0));
  EXPECT_TRUE(transposeHWCToCHW(bytes, bytes, 0, 0xFFFFFFFFu, 70));
  EXPECT_EQ(log.total(), 0u);
}

// The expected kernel starts from the level's large-tile kernel and is overridden rule by rule,
// later rules winning; e.g. AVX2, width 4, 16 channels: Tiles8, then DstOrder for 16 channels,
// then back to Tiles8 toward HWC, while HWC to CHW stays Tiles8.
TEST(TransposeDispatch, ChoosesTheKernelByLevelWidthDirectionAndChannels) {
  using K = TransposeKernel;
  using D = TransposeDirection;
  for (SimdLevel level : {SimdLevel::SSE2, SimdLevel::AVX2, SimdLevel::AVX512}) {
    for (int width : {1, 2, 4}) {
      for (uint32_t chans = 0; chans <= 70; ++chans) {
        // The large-tile kernel of the level.
        K large = K::Tiles8;
        if (level == SimdLevel::AVX512 && chans >= 16) large = K::Tiles16;
        if (level == SimdLevel::SSE2 && width == 4) large = K::Tiles4;
        K toHWC = large;
        K toCHW = large;
        if (level == SimdLevel::AVX512 && width == 4 && chans < 32) toCHW = K::Tiles8;
        if (chans == 1) toHWC = toCHW = K::Copy;
        if (chans >= 2 && chans <= 4) {
          toHWC = K::DstOrder;
          toCHW = K::SrcOrder;
        }
        if (chans >= 5 && chans <= 7) toHWC = toCHW = K::Tiles4;
        if (chans == 8 || chans == 16) toHWC = K::DstOrder;
        if (level != SimdLevel::SSE2 && width == 4 && chans == 16) toHWC = K::Tiles8;
        if (level != SimdLevel::SSE2 && width == 1 && chans == 3) toHWC = toCHW = K::Channels3;
        const std::string what = std::string(simdLevelName(level)) + " width " + std::to_string(width) +
                                 " chans " + std::to_string(chans);
        EXPECT_EQ(chooseTransposeKernel(level, width, D::CHWToHWC, chans), toHWC) << what;
        EXPECT_EQ(chooseTransposeKernel(level, width, D::HWCToCHW, chans), toCHW) << what;
      }
    }
  }
  // The cases the text names.
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX512, 1, D::HWCToCHW, 16), K::Tiles16);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX512, 1, D::HWCToCHW, 15), K::Tiles8);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX512, 4, D::HWCToCHW, 16), K::Tiles8);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX512, 4, D::HWCToCHW, 32), K::Tiles16);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX512, 4, D::CHWToHWC, 17), K::Tiles16);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX2, 4, D::CHWToHWC, 16), K::Tiles8);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX512, 4, D::CHWToHWC, 16), K::Tiles8);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX512, 2, D::CHWToHWC, 16), K::DstOrder);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::SSE2, 4, D::CHWToHWC, 9), K::Tiles4);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX2, 1, D::CHWToHWC, 8), K::DstOrder);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX2, 1, D::HWCToCHW, 8), K::Tiles8);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX2, 1, D::HWCToCHW, 3), K::Channels3);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX512, 1, D::CHWToHWC, 3), K::Channels3);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::SSE2, 1, D::CHWToHWC, 3), K::DstOrder);
  EXPECT_EQ(chooseTransposeKernel(SimdLevel::AVX512, 2, D::HWCToCHW, 3), K::SrcOrder);
}

TEST(TransposeDispatch, MovesEveryElementBothWays) {
  // 21 pixels with channel counts that reach the Copy, order, Tiles4, Tiles8, Tiles16 and
  // three-channel choices; the multiplier is odd, so i times it is distinct for every i below 2^32
  // and any misplaced element shows.
  const uint32_t rows = 3, cols = 7;
  for (uint32_t chans : {1u, 2u, 3u, 5u, 8u, 16u, 17u, 40u}) {
    const size_t n = static_cast<size_t>(rows) * cols * chans;
    std::vector<uint32_t> chw(n), hwc(n), back(n), want(n);
    for (size_t i = 0; i < n; ++i) chw[i] = static_cast<uint32_t>(i * 2654435761u);
    ASSERT_TRUE(transposeCHWToHWC(hwc.data(), chw.data(), rows, cols, chans));
    // The reference treats CHW as chans rows of rows · cols pixels, 4 bytes each.
    nq_ref::transpose(want.data(), chw.data(), static_cast<int>(chans), static_cast<int>(rows * cols), 4);
    EXPECT_EQ(hwc, want) << chans;
    ASSERT_TRUE(transposeHWCToCHW(back.data(), hwc.data(), rows, cols, chans));
    EXPECT_EQ(back, chw) << chans;
  }
}

// Threshold = cache bytes / cores, e.g. 508 MiB over 8 cores is 63.5 MiB; a cache or core count of
// 0 or below, or a quotient of 0 (3 / 8), gives the fallback.
TEST(StreamingStoreThreshold, IsTheLastLevelCachePerCoreOrTheFallback) {
  constexpr long kMiB = 1 << 20;
  const struct {
    const char* what;
    long cacheBytes;
    long cores;
    size_t want;
  } rows[] = {
      {"shared cache over the cores", 508 * kMiB, 8, size_t{508} * kMiB / 8},
      {"one core", 32 * kMiB, 1, size_t{32} * kMiB},
      {"cache size unknown", 0, 8, kFallbackStreamingStoreThreshold},
      {"cache size not reported", -1, 8, kFallbackStreamingStoreThreshold},
      {"cores unknown", 32 * kMiB, -1, kFallbackStreamingStoreThreshold},
      {"less than a byte per core", 3, 8, kFallbackStreamingStoreThreshold},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(streamingStoreThresholdFrom(row.cacheBytes, row.cores), row.want) << row.what;
  }
}

// The threshold is inclusive: a size equal to it streams. The setter returns the value it
// replaces, so the last call both restores the previous setting and reports 4096.
TEST(StreamingStoreThreshold, DestinationsFromTheThresholdOnStream) {
  const size_t previous = setStreamingStoreThreshold(4096);
  EXPECT_FALSE(wantsStreamingStores(4095));
  EXPECT_TRUE(wantsStreamingStores(4096));
  EXPECT_TRUE(wantsStreamingStores(4097));
  EXPECT_EQ(setStreamingStoreThreshold(previous), size_t{4096});
}

}  // namespace
}  // namespace vantorel
