/*
 * Checks each conversion kernel against a reference implementation by running both on the same
 * seeded random input and comparing every byte of their outputs. `sweepConversionFamilies` walks
 * every family. `sweepConversionFamily` varies zero-point mode, channel count, element count,
 * destination offset and, for BInt16, the gap between the two planes. `runCase` builds one
 * `ConversionCall` and writes the kernel and reference results into separate canary-guarded
 * 64-byte-aligned regions. It then makes NaN-sourced elements agree and compares the two regions
 * whole, so writes outside the payload show up as canary differences.
 */
#include "conversion_sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "reference/convert_reference.h"

namespace nq_convert_test {

using vantorel::ConversionCall;
using vantorel::ConversionFamily;
using vantorel::KernelTableRow;

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr int kCanaryBytes = 64;

// BInt16 yields 1 because each plane stores one byte per element; `movedBytesPerElement` counts
// both planes instead.
size_t elementBytes(Element e) {
  switch (e) {
    case Element::Float:
      return 4;
    case Element::Half:
      return 2;
    case Element::Int8:
    case Element::BInt16:
    case Element::Byte:
      return 1;
  }
  return 1;
}

float uniformIn(std::mt19937& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

}  // namespace

// Four picks in ten draw uniformly from ±codeRange/s, and three in ten land near a rounding
// midpoint (k + 0.5)/s moved by up to four ulps either way. The rest take a fixed special value.
// For example, s = 1, k = 3 and steps = -2 start at 3.5 and step twice toward minus infinity.
float probeValue(std::mt19937& rng, float s, float codeRange) {
  static const float kSpecials[] = {0.0f,     -0.0f,  std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(),
                                    1e10f,    -1e10f, 1e-40f,
                                    -1e-40f,  std::numeric_limits<float>::quiet_NaN(),
                                    -0.50000006f, 0.5f, -0.5f, 2.5f, -2.5f, 127.5f, -128.5f, 32639.5f, -32768.5f};
  const unsigned pick = rng() % 10;
  if (pick < 4) return uniformIn(rng, -codeRange, codeRange) / s;
  if (pick < 7) {
    // k lies in [-codeRange, codeRange); with codeRange 150 that is -150 to 149.
    const int k = static_cast<int>(rng() % static_cast<unsigned>(2 * codeRange)) - static_cast<int>(codeRange);
    float x = static_cast<float>((k + 0.5) / s);
    const int steps = static_cast<int>(rng() % 9) - 4;
    for (int n = 0; n < std::abs(steps); ++n) {
      x = std::nextafter(x, steps > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
    }
    return x;
  }
  return kSpecials[rng() % (sizeof(kSpecials) / sizeof(kSpecials[0]))];
}

// One draw in four takes a fixed bit pattern; the rest are random 16-bit encodings, so any half
// value, NaNs included, can appear.
uint16_t probeHalf(std::mt19937& rng) {
  static const uint16_t kSpecials[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x7BFF, 0xFBFF,
                                       0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFFFF, 0x3C00};
  if (rng() % 4 == 0) return kSpecials[rng() % (sizeof(kSpecials) / sizeof(kSpecials[0]))];
  return static_cast<uint16_t>(rng());
}

namespace {

// One sweep point; `runCase` seeds its generator from these fields, so a failing case reproduces
// exactly.
struct Case {
  ConversionFamily family;
  FamilyShape shape;
  int channels;
  int count;
  int offset;          // destination offset in elements from 64-byte alignment
  int planeGap;        // BInt16: extra bytes between the planes beyond the canary
  bool asymmetric;
  // Handed to the reference quantizers and taken from the kernel table row.
  int blockSize;
};

// Label attached to every failure message so the failing case can be identified.
std::string describe(const Case& c, const KernelTableRow& row) {
  return std::string(row.name) + " " + vantorel::conversionFamilyName(c.family) + (c.asymmetric ? " asym" : "") +
         " channels " + std::to_string(c.channels) + " count " + std::to_string(c.count) + " offset " +
         std::to_string(c.offset) + " planeGap " + std::to_string(c.planeGap);
}

// A buffer region: canary, payload starting at `offset` bytes past 64-byte
// alignment, canary.
struct Region {
  // `kCanaryBytes` is 64 and the block is 64-byte aligned, so the payload starts exactly
  // offsetBytes past an alignment boundary. The payload is canary-filled too, so a byte that
  // neither writer touches still compares equal.
  Region(size_t payloadBytes, size_t offsetBytes)
      : size(kCanaryBytes + offsetBytes + payloadBytes + kCanaryBytes),
        bytes(allocateAligned(size)),
        payload(bytes.get() + kCanaryBytes + offsetBytes) {
    std::memset(bytes.get(), kCanary, size);
  }
  // Whole region length, leading canary, offset padding, payload and trailing canary, all of which
  // the final memcmp covers.
  size_t size;
  AlignedBytes bytes;
  uint8_t* payload;
};

// The planes' layout of BInt16 data: the low plane starts planeOffset bytes
// after the high plane, with at least 64 canary bytes between them.
int planeOffsetFor(int count, int gap) { return ((count + kCanaryBytes + 63) / 64) * 64 + gap; }

// The pair holds a word w = 256*hi + lo. It is valid only when w is in range and hi equals (w +
// 128) >> 8. For example, hi = 1 and lo = -56 give w = 200 and (328 >> 8) = 1, so the pair is
// valid. hi = 0 with lo = 127 gives 127 and (255 >> 8) = 0, also valid.
bool validBInt16Pair(int8_t hi, int8_t lo) {
  const int w = 256 * hi + lo;
  return w >= -32768 && w <= 32639 && ((w + 128) >> 8) == hi;
}

void runCase(const KernelTableRow& row, const Case& c) {
  const FamilyShape& shape = c.shape;
  std::mt19937 rng(static_cast<unsigned>(c.count * 7919 + c.channels * 131 + c.offset * 17 + c.planeGap +
                                         static_cast<int>(c.family) * 104729 + (c.asymmetric ? 1 : 0)));

  ConversionCall call;
  call.count = c.count;
  call.channels = c.channels;
  call.asymmetric = c.asymmetric;
  // Index count % 3 picks exactly one, just below one, or a random scale, so neighbouring counts
  // exercise different scale paths.
  const float uniformChoices[] = {1.0f, 0.99999994f, uniformIn(rng, 0.01f, 4.0f)};
  call.scale = uniformChoices[c.count % 3];
  // Every fifth count uses zero point 0 even in asymmetric mode.
  call.zeroPoint = c.asymmetric ? static_cast<int8_t>(c.count % 5 == 0 ? 0 : static_cast<int>(rng() % 256) - 128) : 0;
  std::vector<float> scales(static_cast<size_t>(c.channels));
  std::vector<int8_t> zeroPoints(static_cast<size_t>(c.channels));
  for (int k = 0; k < c.channels; ++k) {
    // Channels 0 to 2 get fixed scales and the extreme zero points 0, -128 and 127 before random
    // values take over.
    scales[k] = k == 0 ? 0.99999994f : k == 1 ? 1.0f : uniformIn(rng, 0.01f, 4.0f);
    const int8_t extremes[] = {0, -128, 127};
    zeroPoints[k] = k < 3 ? extremes[k] : static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
  }
  call.scaleList = scales.data();
  call.zeroPoints = c.asymmetric ? zeroPoints.data() : nullptr;

  // The multiplier each element uses.
  const int perChannel = c.channels > 0 ? c.count / c.channels : 0;
  // PerChannel interleaves channels by i % channels, and ChannelMajor gives each channel a
  // contiguous run of count / channels elements. Elements past channels * perChannel use 1.0, as
  // do all elements when perChannel is 0. For example, count 7 and 3 channels give runs of 2, so
  // element 6 yields 6 / 2 = 3, which is not below 3, and takes 1.0.
  auto scaleOf = [&](int i) {
    switch (shape.scale) {
      case ScaleKind::PerChannel:
        return scales[i % c.channels];
      case ScaleKind::ChannelMajor:
        return perChannel > 0 && i / perChannel < c.channels ? scales[i / perChannel] : 1.0f;
      default:
        return call.scale;
    }
  };

  // Source.
  std::vector<float> srcFloat;
  std::vector<uint16_t> srcHalf;
  std::vector<uint8_t> srcBytes;
  // Computed and stored for every family, though only BInt16 layouts read it.
  const int planeOffset = planeOffsetFor(c.count, c.planeGap);
  call.planeOffset = planeOffset;
  switch (shape.input) {
    case Element::Float:
      srcFloat.resize(c.count);
      for (int i = 0; i < c.count; ++i) {
        // The range is given in code units before division by the scale. 33000 passes the 16-bit
        // limits and 150 passes the int8 limits, so saturation is exercised.
        srcFloat[i] = probeValue(rng, scaleOf(i), shape.output == Element::BInt16 ? 33000.0f : 150.0f);
      }
      call.src = srcFloat.data();
      break;
    case Element::Half:
      srcHalf.resize(c.count);
      for (auto& h : srcHalf) h = probeHalf(rng);
      call.src = srcHalf.data();
      break;
    case Element::BInt16:
      // The BInt16 source spans high plane, gap and low plane, all random, so inconsistent plane
      // pairs are fed to dequantizers as well.
      srcBytes.resize(static_cast<size_t>(c.count) + planeOffset);
      for (auto& b : srcBytes) b = static_cast<uint8_t>(rng());
      call.src = srcBytes.data();
      break;
    case Element::Int8:
    case Element::Byte:
      srcBytes.resize(c.count);
      for (auto& b : srcBytes) b = static_cast<uint8_t>(rng());
      call.src = srcBytes.data();
      break;
  }

  // Destination, written by the kernel and by the reference.
  const size_t outBytes = elementBytes(shape.output);
  // For BInt16 output the payload covers the high plane, the gap and the low plane, so the gap
  // bytes must keep their canary value in both results.
  const size_t payload = shape.output == Element::BInt16 ? static_cast<size_t>(planeOffset) + c.count : outBytes * c.count;
  // The offset counts destination elements, so its byte size depends on the output width; BInt16
  // uses 1.
  Region actual(payload, outBytes * c.offset);
  Region expected(payload, outBytes * c.offset);

  // The same call is reused and only dst changes, so kernel and reference see identical parameters
  // and source.
  call.dst = actual.payload;
  vantorel::invokeConversion(row, c.family, call);
  call.dst = expected.payload;
  runReference(c.family, call, c.blockSize);

  // Elements whose source is NaN may take any valid code of the type.
  for (int i = 0; i < c.count; ++i) {
    // Int8 accepts any code, while BInt16 must form a valid pair, and half and float results must
    // be NaN of any payload. The kernel bytes are then overwritten with the reference bytes so the
    // final comparison ignores them.
    const bool nanInput = (shape.input == Element::Float && std::isnan(srcFloat[i])) ||
                          (shape.input == Element::Half && nq_ref::isHalfNaN(srcHalf[i]));
    if (!nanInput) continue;
    uint8_t* a = actual.payload;
    uint8_t* e = expected.payload;
    switch (shape.output) {
      case Element::Int8:
        a[i] = e[i];
        break;
      case Element::BInt16:
        EXPECT_TRUE(validBInt16Pair(static_cast<int8_t>(a[i]), static_cast<int8_t>(a[planeOffset + i])))
            << describe(c, row) << " element " << i;
        a[i] = e[i];
        a[planeOffset + i] = e[planeOffset + i];
        break;
      case Element::Half: {
        uint16_t h;
        std::memcpy(&h, a + 2 * i, 2);
        EXPECT_TRUE(nq_ref::isHalfNaN(h)) << describe(c, row) << " element " << i;
        std::memcpy(a + 2 * i, e + 2 * i, 2);
        break;
      }
      case Element::Float: {
        float f;
        std::memcpy(&f, a + 4 * i, 4);
        EXPECT_TRUE(std::isnan(f)) << describe(c, row) << " element " << i;
        std::memcpy(a + 4 * i, e + 4 * i, 4);
        break;
      }
      // Byte output comes only from FlipSign, whose input is Byte, so nanInput is never true here.
      case Element::Byte:
        break;
    }
  }

  // On a mismatch the first differing byte is reported relative to the payload start; a negative
  // position lies in the leading canary or offset padding.
  if (std::memcmp(actual.bytes.get(), expected.bytes.get(), actual.size) != 0) {
    for (size_t b = 0; b < actual.size; ++b) {
      if (actual.bytes[b] != expected.bytes[b]) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(b) - (actual.payload - actual.bytes.get());
        ADD_FAILURE() << describe(c, row) << ": first difference at payload byte " << at << " (element "
                      << (at >= 0 ? at / static_cast<ptrdiff_t>(outBytes) : -1) << "): got "
                      << int(actual.bytes[b]) << ", want " << int(expected.bytes[b]);
        return;
      }
    }
  }
}

}  // namespace

// The size is rounded up to a multiple of 64, as `std::aligned_alloc` requires, and a request for
// zero gets 64. For example, 130 bytes become 192.
AlignedBytes allocateAligned(size_t bytes) {
  const size_t rounded = (bytes + 63) / 64 * 64;
  return AlignedBytes(static_cast<uint8_t*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded)));
}

// The fourth field marks families that take zero points, which enables the asymmetric pass of the
// sweep. A family not listed yields a default shape.
FamilyShape familyShape(ConversionFamily family) {
  switch (family) {
    case ConversionFamily::QuantizeFloat16:
      return {Element::Float, Element::Half, ScaleKind::None, false};
    case ConversionFamily::QuantizeInt8PerTensor:
      return {Element::Float, Element::Int8, ScaleKind::Uniform, true};
    case ConversionFamily::QuantizeInt8PerChannel:
      return {Element::Float, Element::Int8, ScaleKind::PerChannel, true};
    case ConversionFamily::QuantizeInt8ChannelMajor:
      return {Element::Float, Element::Int8, ScaleKind::ChannelMajor, true};
    case ConversionFamily::QuantizeBInt16PerTensor:
      return {Element::Float, Element::BInt16, ScaleKind::Uniform, false};
    case ConversionFamily::QuantizeBInt16PerChannel:
      return {Element::Float, Element::BInt16, ScaleKind::PerChannel, false};
    case ConversionFamily::QuantizeBInt16ChannelMajor:
      return {Element::Float, Element::BInt16, ScaleKind::ChannelMajor, false};
    case ConversionFamily::DequantizeFloat16:
      return {Element::Half, Element::Float, ScaleKind::None, false};
    case ConversionFamily::DequantizeInt8PerTensor:
      return {Element::Int8, Element::Float, ScaleKind::Uniform, true};
    case ConversionFamily::DequantizeInt8PerChannel:
      return {Element::Int8, Element::Float, ScaleKind::PerChannel, true};
    case ConversionFamily::DequantizeInt8ChannelMajor:
      return {Element::Int8, Element::Float, ScaleKind::ChannelMajor, true};
    case ConversionFamily::DequantizeBInt16PerTensor:
      return {Element::BInt16, Element::Float, ScaleKind::Uniform, false};
    case ConversionFamily::DequantizeBInt16PerChannel:
      return {Element::BInt16, Element::Float, ScaleKind::PerChannel, false};
    case ConversionFamily::DequantizeBInt16ChannelMajor:
      return {Element::BInt16, Element::Float, ScaleKind::ChannelMajor, false};
    case ConversionFamily::FlipSign:
      return {Element::Byte, Element::Byte, ScaleKind::None, false};
  }
  return {};
}

// Reinterprets dst and src by family and forwards to the matching `nq_ref` routine. Only the
// quantizers with a scale receive blockSize.
void runReference(ConversionFamily family, const ConversionCall& c, int blockSize) {
  auto* i8 = static_cast<int8_t*>(c.dst);
  auto* f32 = static_cast<float*>(c.dst);
  const auto* srcF32 = static_cast<const float*>(c.src);
  const auto* srcI8 = static_cast<const int8_t*>(c.src);
  switch (family) {
    case ConversionFamily::QuantizeFloat16:
      return nq_ref::quantizeFloat16(static_cast<uint16_t*>(c.dst), srcF32, c.count);
    case ConversionFamily::QuantizeInt8PerTensor:
      return nq_ref::quantizeInt8PerTensor(i8, srcF32, c.scale, c.count, c.zeroPoint, c.asymmetric, blockSize);
    case ConversionFamily::QuantizeInt8PerChannel:
      return nq_ref::quantizeInt8PerChannel(i8, srcF32, c.scaleList, c.channels, c.count, c.zeroPoints, c.asymmetric,
                                            blockSize);
    case ConversionFamily::QuantizeInt8ChannelMajor:
      return nq_ref::quantizeInt8ChannelMajor(i8, srcF32, c.scaleList, c.channels, c.count, c.zeroPoints,
                                              c.asymmetric, blockSize);
    case ConversionFamily::QuantizeBInt16PerTensor:
      return nq_ref::quantizeBInt16PerTensor(i8, srcF32, c.scale, c.count, c.planeOffset, blockSize);
    case ConversionFamily::QuantizeBInt16PerChannel:
      return nq_ref::quantizeBInt16PerChannel(i8, srcF32, c.scaleList, c.channels, c.count, c.planeOffset, blockSize);
    case ConversionFamily::QuantizeBInt16ChannelMajor:
      return nq_ref::quantizeBInt16ChannelMajor(i8, srcF32, c.scaleList, c.channels, c.count, c.planeOffset,
                                                blockSize);
    case ConversionFamily::DequantizeFloat16:
      return nq_ref::dequantizeFloat16(f32, static_cast<const uint16_t*>(c.src), c.count);
    case ConversionFamily::DequantizeInt8PerTensor:
      return nq_ref::dequantizeInt8PerTensor(f32, srcI8, c.scale, c.count, c.zeroPoint, c.asymmetric);
    case ConversionFamily::DequantizeInt8PerChannel:
      return nq_ref::dequantizeInt8PerChannel(f32, srcI8, c.scaleList, c.channels, c.count, c.zeroPoints,
                                              c.asymmetric);
    case ConversionFamily::DequantizeInt8ChannelMajor:
      return nq_ref::dequantizeInt8ChannelMajor(f32, srcI8, c.scaleList, c.channels, c.count, c.zeroPoints,
                                                c.asymmetric);
    case ConversionFamily::DequantizeBInt16PerTensor:
      return nq_ref::dequantizeBInt16PerTensor(f32, srcI8, c.scale, c.count, c.planeOffset);
    case ConversionFamily::DequantizeBInt16PerChannel:
      return nq_ref::dequantizeBInt16PerChannel(f32, srcI8, c.scaleList, c.channels, c.count, c.planeOffset);
    case ConversionFamily::DequantizeBInt16ChannelMajor:
      return nq_ref::dequantizeBInt16ChannelMajor(f32, srcI8, c.scaleList, c.channels, c.count, c.planeOffset);
    case ConversionFamily::FlipSign:
      return nq_ref::flipSign(static_cast<uint8_t*>(c.dst), static_cast<const uint8_t*>(c.src), c.count);
  }
}

// Default channel counts include small values and values on both sides of 16, 32 and 64.
void sweepConversionFamily(const KernelTableRow& row, ConversionFamily family, int minCount, int maxCount) {
  static const int kChannels[] = {1, 2, 3, 5, 12, 16, 31, 32, 33, 64, 70};
  sweepConversionFamily(row, family, minCount, maxCount, kChannels);
}

// Families without per-channel scales run a single channel case with channels set to 1. The
// asymmetric pass runs only when the shape takes zero points. Plane gaps vary only for BInt16, and
// the sweep returns at the first case that records a failure.
void sweepConversionFamily(const KernelTableRow& row, ConversionFamily family, int minCount, int maxCount,
                           std::span<const int> channels) {
  static const int kOffsets[] = {0, 1, 31, 63};
  const FamilyShape shape = familyShape(family);
  const bool perChannel = shape.scale == ScaleKind::PerChannel || shape.scale == ScaleKind::ChannelMajor;
  const int channelCases = perChannel ? static_cast<int>(channels.size()) : 1;
  const bool bint16 = shape.input == Element::BInt16 || shape.output == Element::BInt16;
  for (int asym = 0; asym <= (shape.zeroPoints ? 1 : 0); ++asym) {
    for (int ci = 0; ci < channelCases; ++ci) {
      for (int count = minCount; count <= maxCount; ++count) {
        for (int offset : kOffsets) {
          // Plane gaps: both planes aligned alike, the low plane off by 32 bytes, off by one.
          for (int gap : bint16 ? std::vector<int>{0, 32, 1} : std::vector<int>{0}) {
            const Case c{family, shape, perChannel ? channels[ci] : 1, count, offset, gap, asym == 1, row.blockSize};
            runCase(row, c);
            if (::testing::Test::HasFailure()) return;
          }
        }
      }
    }
  }
}

void sweepConversionFamilies(const KernelTableRow& row) {
  for (ConversionFamily family : vantorel::kConversionFamilies) {
    // Counts run from 0 to three blocks plus 7; for blockSize 16 that is 0 to 55, covering whole
    // blocks and every tail length.
    sweepConversionFamily(row, family, 0, 3 * row.blockSize + 7);
    if (::testing::Test::HasFailure()) return;
  }
}

// BInt16 counts as 2 bytes since both planes move. For example, QuantizeBInt16PerTensor moves 4 +
// 2 = 6 bytes per element.
size_t movedBytesPerElement(ConversionFamily family) {
  const FamilyShape shape = familyShape(family);
  const auto bytes = [](Element e) { return e == Element::BInt16 ? size_t{2} : elementBytes(e); };
  return bytes(shape.input) + bytes(shape.output);
}

}  // namespace nq_convert_test
