// The dispatchers in a process whose NQRUNTIME_SIMD_LEVEL forces a level:
// `convert_forced_level --expect=<sse2|avx2|avx512>` with the variable set to
// the same name. Exits with kSkipExitCode when the processor lacks the level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "conversion_sweep.h"
#include "convert/simd/dequantize.h"
#include "convert/simd/kernel_table.h"
#include "convert/simd/quantize.h"
#include "convert/simd/simd_dispatch.h"
#include "convert/simd/transpose.h"
#include "reference/convert_reference.h"
#include "skip_exit_code.h"

namespace nq_convert_test {
namespace {

using vantorel::ConversionCall;
using vantorel::ConversionFamily;
using vantorel::DataType;
using vantorel::Scale;
using vantorel::SimdLevel;

// Set by main from --expect before RUN_ALL_TESTS. It stays SSE2 when the argument is "sse2".
SimdLevel gExpected = SimdLevel::SSE2;

// The reference runs with this block size so that its block boundaries, and so its near-tie
// results, match the forced level's kernels.
int blockSize() { return vantorel::findKernelRow(gExpected)->blockSize; }

// For SSE2 both isAVX512 and isAVX2 must be false. For AVX512, isAVX2 must be false as well, since
// each level reports only itself.
TEST(ForcedLevel, IsTheLevelOfTheProcess) {
  EXPECT_EQ(vantorel::getSimdLevel(), gExpected);
  EXPECT_EQ(vantorel::isAVX512(), gExpected == SimdLevel::AVX512);
  EXPECT_EQ(vantorel::isAVX2(), gExpected == SimdLevel::AVX2);
  EXPECT_EQ(vantorel::activeKernelRow().level, gExpected);
}

// Uniform is one scale. PerChannel cycles channels element by element (i % channels). ChannelMajor
// gives each channel a contiguous run of count / channels elements.
enum class Kind { Uniform, PerChannel, ChannelMajor };

// The family the dispatchers run for a scale and layout, as the text says.
ConversionFamily familyFor(bool quantize, DataType type, Kind kind) {
  using F = ConversionFamily;
  // Float16 has one family per direction whatever the scale kind.
  if (type == DataType::Float16) return quantize ? F::QuantizeFloat16 : F::DequantizeFloat16;
  const bool int8 = type == DataType::Int8;
  switch (kind) {
    case Kind::Uniform:
      return quantize ? (int8 ? F::QuantizeInt8PerTensor : F::QuantizeBInt16PerTensor)
                      : (int8 ? F::DequantizeInt8PerTensor : F::DequantizeBInt16PerTensor);
    case Kind::PerChannel:
      return quantize ? (int8 ? F::QuantizeInt8PerChannel : F::QuantizeBInt16PerChannel)
                      : (int8 ? F::DequantizeInt8PerChannel : F::DequantizeBInt16PerChannel);
    // Falls out of the switch to the channel-major return below.
    case Kind::ChannelMajor:
      break;
  }
  return quantize ? (int8 ? F::QuantizeInt8ChannelMajor : F::QuantizeBInt16ChannelMajor)
                  : (int8 ? F::DequantizeInt8ChannelMajor : F::DequantizeBInt16ChannelMajor);
}

// Int8, Uint8 and BInt16 all count one byte per element here. BInt16's real extent comes from
// planeOffset in checkCase.
size_t elementBytes(DataType type) {
  switch (type) {
    case DataType::Float32:
      return 4;
    case DataType::Float16:
      return 2;
    default:
      return 1;
  }
}

// Both directions of one case through the dispatchers, against the reference
// with the forced level's block size. Near-ties make the levels' results differ.
void checkCase(DataType type, Kind kind, bool asymmetric, int channels, int count, int offset) {
  // The seed is derived from the case, so each case's inputs are the same on every run and at
  // every level.
  std::mt19937 rng(static_cast<unsigned>(count * 31 + channels * 7 + offset));
  Scale scale;
  scale.is_uniform = kind == Kind::Uniform;
  scale.is_asymmetric = asymmetric;
  // This is the largest float below 1.0. Channel 0 uses it too.
  scale.scale = 0.99999994f;
  scale.zero_point = asymmetric ? -7 : 0;
  for (int c = 0; c < channels; ++c) {
    // The other channels get 0.25 + 0.5·c, e.g. 0.75 for c=1 and 1.25 for c=2. Zero points beyond
    // int8 wrap modulo 256, e.g. c=15 gives 495, stored as -17.
    scale.scale_list.push_back(c == 0 ? 0.99999994f : 0.25f + 0.5f * c);
    if (asymmetric) scale.zero_points.push_back(static_cast<int8_t>(c * 37 - 60));
  }
  // A uniform scale hands the dispatchers an empty list; only scale.scale applies.
  if (kind == Kind::Uniform) scale.scale_list.clear();
  const bool channelMajor = kind == Kind::ChannelMajor;
  // The loop only runs channel-major cases where count divides evenly by channels.
  const int perChannel = count / channels;
  // The BInt16 output's second region starts 64 bytes past the end of the first count bytes.
  const uint64_t planeOffset = static_cast<uint64_t>(count) + 64;
  const std::string what = std::string("type ") + std::to_string(static_cast<int>(type)) + " kind " +
                           std::to_string(static_cast<int>(kind)) + (asymmetric ? " asym" : "") + " channels " +
                           std::to_string(channels) + " count " + std::to_string(count) + " offset " +
                           std::to_string(offset);

  std::vector<float> src(count);
  for (int i = 0; i < count; ++i) {
    // This is the scale that governs element i. The channel-major index is clamped, and perChannel
    // is floored at 1, so a count below channels cannot divide by zero or index past the list.
    const float s = kind == Kind::Uniform ? scale.scale
                    : channelMajor       ? scale.scale_list[std::min(i / std::max(perChannel, 1), channels - 1)]
                                         : scale.scale_list[i % channels];
    src[i] = probeValue(rng, s, type == DataType::BInt16 ? 33000.0f : 150.0f);
    if (std::isnan(src[i])) src[i] = 1.0f;  // NaN codes are free; keep the comparison exact
  }
  const size_t esize = elementBytes(type);
  const size_t bytes = type == DataType::BInt16 ? planeOffset + count : esize * count;
  // The extra leading offset elements and one trailing byte are all 0xA5. Any write outside the
  // expected range shows up in the whole-vector comparison.
  std::vector<uint8_t> npu(bytes + esize * offset + 1, 0xA5), want(npu.size(), 0xA5);
  // An offset of 1 starts the destination off its natural alignment.
  uint8_t* dst = npu.data() + esize * offset;
  ASSERT_TRUE(vantorel::quantizeToDevice(dst, src.data(), scale, channels, count, channelMajor, type, planeOffset))
      << what;

  ConversionCall call;
  call.dst = want.data() + esize * offset;
  call.src = src.data();
  call.count = count;
  call.scale = scale.scale;
  call.zeroPoint = scale.zero_point;
  call.asymmetric = asymmetric;
  call.scaleList = scale.scale_list.data();
  call.zeroPoints = asymmetric ? scale.zero_points.data() : nullptr;
  call.channels = channels;
  call.planeOffset = static_cast<int>(planeOffset);
  // Channel-major data with one element per channel, e.g. channels 3 and count 3, is expected to
  // run as per-channel.
  const bool kernelChannelMajor = channelMajor && channels != count;
  const Kind kernelKind = kernelChannelMajor ? Kind::ChannelMajor : kind == Kind::Uniform ? Kind::Uniform : Kind::PerChannel;
  switch (type) {
    case DataType::Float32:
      // Float32 quantisation is expected to be a plain copy.
      if (count > 0) std::memcpy(call.dst, src.data(), 4 * static_cast<size_t>(count));
      break;
    case DataType::Uint8:
      // Uint8 leaves want all 0xA5, so quantizeToDevice must write nothing for it.
      break;
    default:
      runReference(familyFor(true, type, kernelKind), call, blockSize());
  }
  ASSERT_EQ(npu, want) << "quantizeToDevice " << what;

  // And back.
  std::vector<float> out(count + 1, -1.0f), wantOut(count + 1, -1.0f);
  ASSERT_TRUE(vantorel::dequantizeFromDevice(out.data(), dst, scale, channels, count, channelMajor, type, planeOffset))
      << what;
  call.dst = wantOut.data();
  // The reference dequantises the dispatcher's own output, already shown equal to the reference's.
  call.src = dst;
  switch (type) {
    case DataType::Float32:
      if (count > 0) std::memcpy(wantOut.data(), dst, 4 * static_cast<size_t>(count));
      break;
    case DataType::Uint8:
      // Uint8 leaves wantOut at -1, so dequantizeFromDevice must leave out untouched.
      break;
    default:
      runReference(familyFor(false, type, kernelKind), call, blockSize());
  }
  // memcmp compares bit patterns, so 0.0 and -0.0 differ. This is why NaN inputs were replaced
  // above.
  ASSERT_EQ(0, std::memcmp(out.data(), wantOut.data(), sizeof(float) * out.size())) << "dequantizeFromDevice " << what;
}

TEST(ForcedLevel, ConversionDispatchersRunTheLevelsKernels) {
  // Three full blocks plus seven covers whole blocks and every short tail length up to seven.
  const int maxCount = 3 * blockSize() + 7;
  for (DataType type : {DataType::Int8, DataType::BInt16, DataType::Float16, DataType::Float32, DataType::Uint8}) {
    for (Kind kind : {Kind::Uniform, Kind::PerChannel, Kind::ChannelMajor}) {
      for (bool asym : {false, true}) {
        if (asym && type != DataType::Int8) continue;
        for (int channels : {1, 3, 16}) {
          if (kind == Kind::Uniform && channels != 1) continue;
          for (int count = 0; count <= maxCount; ++count) {
            if (kind == Kind::ChannelMajor && count % channels != 0) continue;
            for (int offset : {0, 1}) {
              checkCase(type, kind, asym, channels, count, offset);
              // An ASSERT inside checkCase only leaves that helper. This stops the sweep at its
              // first fatal failure.
              if (::testing::Test::HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

TEST(ForcedLevel, TransposeDispatchersMatchTheReference) {
  std::mt19937 rng(3);
  for (uint32_t chans : {1u, 2u, 3u, 4u, 6u, 8u, 13u, 16u, 20u, 64u, 70u}) {
    for (uint32_t rows : {1u, 5u, 10u}) {
      // 13 columns make rows·cols a number that is not a multiple of the vector widths.
      const uint32_t cols = 13;
      const size_t n = static_cast<size_t>(rows) * cols * chans;
      std::vector<uint8_t> chw(n), hwc(n), back(n), want(n);
      for (auto& b : chw) b = static_cast<uint8_t>(rng());
      ASSERT_TRUE(vantorel::transposeCHWToHWC(hwc.data(), chw.data(), rows, cols, chans));
      // The last argument matches the element width: 1 for bytes here, 2 for the 16-bit pass.
      nq_ref::transpose(want.data(), chw.data(), static_cast<int>(chans), static_cast<int>(rows * cols), 1);
      EXPECT_EQ(hwc, want) << chans << " " << rows;
      ASSERT_TRUE(vantorel::transposeHWCToCHW(back.data(), hwc.data(), rows, cols, chans));
      EXPECT_EQ(back, chw) << chans << " " << rows;
      // The 16-bit pass checks only the CHW to HWC direction.
      std::vector<uint16_t> chw16(n), hwc16(n), want16(n);
      for (auto& v : chw16) v = static_cast<uint16_t>(rng());
      ASSERT_TRUE(vantorel::transposeCHWToHWC(hwc16.data(), chw16.data(), rows, cols, chans));
      nq_ref::transpose(want16.data(), chw16.data(), static_cast<int>(chans), static_cast<int>(rows * cols), 2);
      EXPECT_EQ(hwc16, want16) << chans << " " << rows;
    }
  }
}

}  // namespace
}  // namespace nq_convert_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string expect;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // This is a prefix test; 9 is the length of "--expect=". A later --expect overrides an earlier
    // one.
    if (arg.rfind("--expect=", 0) == 0) expect = arg.substr(9);
  }
  const vantorel::CpuFeatures& features = vantorel::detectCpuFeatures();
  bool available = true;
  if (expect == "avx512") {
    nq_convert_test::gExpected = vantorel::SimdLevel::AVX512;
    available = features.avx512;
  } else if (expect == "avx2") {
    nq_convert_test::gExpected = vantorel::SimdLevel::AVX2;
    available = features.avx2;
  } else if (expect != "sse2") {
    std::printf("usage: %s --expect=<sse2|avx2|avx512>\n", argv[0]);
    return 2;
  }
  // Only avx2 and avx512 can be unavailable, because SSE2 is always taken as present.
  if (!available) {
    std::printf("this processor or build lacks level '%s': skipped\n", expect.c_str());
    return nq_convert_test::kSkipExitCode;
  }
  return RUN_ALL_TESTS();
}
