// The loop structure of the three-channel 8-bit transposes (an RGB image
// between planes and pixels), shared by the vector levels: the byte patterns
// of one 128-bit lane, the walk in whole steps with element-by-element ends,
// and the streaming form for destinations larger than the cache.
//
// Interleaved bytes come in 16-byte units; 16 pixels fill three of them.
// Byte t of unit j holds channel (j + t) % 3, since 16 leaves 1 over 3. So
// the bytes of one channel sit at different positions in each of the three
// units: one blend per further unit gathers the channel's 16 bytes, one byte
// shuffle puts them in pixel order. Interleaving runs the same way back.
//
// The including file defines NQ_KERNEL_NAMESPACE first and a step type:
//   static constexpr size_t kPixels;  pixels per step, the bytes of one Vector
//   template <bool kStream> void interleave(uint8_t* out, const uint8_t* const planes[3], size_t x) const;
//     writes the 3·kPixels bytes of pixels x .. x + kPixels - 1 at out; kStream: with
//     streaming stores, out on a 64-byte boundary
//   void deinterleave(Vector planes[3], const uint8_t* in) const;
//     reads those bytes at in; each plane's bytes of the pixels into a Vector
//   template <bool kStream> static void put(uint8_t* to, Vector v);
//     kStream: with a streaming store, `to` on a boundary of kPixels bytes
//   Shift(size_t s), s in 1 .. kPixels; Vector operator()(Vector before, Vector v) const:
//     bytes s .. s + kPixels - 1 of `before` and `v` side by side
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "convert/simd/store_threshold.h"

#ifndef NQ_KERNEL_NAMESPACE
#error "define NQ_KERNEL_NAMESPACE before including transpose_channels3_loops.h"
#endif

namespace vantorel::NQ_KERNEL_NAMESPACE {
namespace {

// The unit whose byte t holds channel ch.
constexpr int unitHolding(int ch, int t) { return ((ch - t) % 3 + 3) % 3; }

struct Channels3Lane {
  // Towards planes: byte t of channel ch's blend comes from unit
  // unitHolding(ch, t): [channel][unit], a bit per byte and a byte per byte
  // (its top bit), for the mask blends and the variable blends.
  uint16_t fromUnitBits[3][3];
  int8_t fromUnitBytes[3][3][16];
  // Then byte i of the lane is pixel i: it sits at byte (3i + ch) % 16.
  int8_t gather[3][16];
  // Towards pixels: channel ch's 16 bytes shuffled so that each sits at its
  // byte in its unit ...
  int8_t spread[3][16];
  // ... and unit j takes byte t from channel (j + t) % 3: [unit][channel].
  uint16_t toUnitBits[3][3];
  int8_t toUnitBytes[3][3][16];
};

constexpr Channels3Lane channels3Lane() {
  Channels3Lane p{};
  for (int ch = 0; ch < 3; ++ch) {
    for (int t = 0; t < 16; ++t) {
      const int unit = unitHolding(ch, t);
      p.fromUnitBits[ch][unit] = static_cast<uint16_t>(p.fromUnitBits[ch][unit] | (1u << t));
      p.fromUnitBytes[ch][unit][t] = static_cast<int8_t>(-128);
      p.gather[ch][t] = static_cast<int8_t>((3 * t + ch) % 16);
      p.spread[ch][t] = static_cast<int8_t>((16 * unit + t) / 3);
    }
  }
  for (int unit = 0; unit < 3; ++unit) {
    for (int t = 0; t < 16; ++t) {
      const int ch = (unit + t) % 3;
      p.toUnitBits[unit][ch] = static_cast<uint16_t>(p.toUnitBits[unit][ch] | (1u << t));
      p.toUnitBytes[unit][ch][t] = static_cast<int8_t>(-128);
    }
  }
  return p;
}

inline constexpr Channels3Lane kChannels3Lane = channels3Lane();

// Byte i of a lane is i: the start of the levels' in-lane rotations.
constexpr int8_t kLaneBytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

inline void interleaveBytes(uint8_t* dst, const uint8_t* const planes[3], size_t begin, size_t end) {
  for (size_t x = begin; x < end; ++x) {
    for (int ch = 0; ch < 3; ++ch) dst[3 * x + ch] = planes[ch][x];
  }
}

inline void deinterleaveBytes(uint8_t* const planes[3], const uint8_t* src, size_t begin, size_t end) {
  for (size_t x = begin; x < end; ++x) {
    for (int ch = 0; ch < 3; ++ch) planes[ch][x] = src[3 * x + ch];
  }
}

// The step's constants and the plane pointers live in locals here: stores of
// bytes may alias anything the loop reaches through a pointer, which would
// load them again at every step.
template <class Step, bool kStream>
void interleaveRun(uint8_t* dst, const uint8_t* const planes[3], size_t begin, size_t end) {
  const Step step;
  const uint8_t* const from[3] = {planes[0], planes[1], planes[2]};
  size_t x = begin;
  for (; x + Step::kPixels <= end; x += Step::kPixels) step.template interleave<kStream>(dst + 3 * x, from, x);
  interleaveBytes(dst, from, x, end);
}

template <class Step>
void deinterleaveRun(uint8_t* const planes[3], const uint8_t* src, size_t pixels) {
  const Step step;
  uint8_t* const to[3] = {planes[0], planes[1], planes[2]};
  size_t x = 0;
  for (; x + Step::kPixels <= pixels; x += Step::kPixels) {
    typename Step::Vector v[3];
    step.deinterleave(v, src + 3 * x);
#pragma GCC unroll 3
    for (int ch = 0; ch < 3; ++ch) Step::template put<false>(to[ch] + x, v[ch]);
  }
  deinterleaveBytes(to, src, x, pixels);
}

// Planes (src: three lines of `pixels` bytes) to pixels (dst: 3·pixels bytes).
// Beyond the cache, whole steps go out with streaming stores once dst + 3x is
// on a 64-byte boundary: 3 is invertible modulo 64 (3 · 43 = 129), so the
// first such x is 43 times the bytes missing to the boundary, modulo 64.
template <class Step>
void interleaveChannels3(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t pixels) {
  const uint8_t* const planes[3] = {src, src + pixels, src + 2 * pixels};
  if (!wantsStreamingStores(6 * pixels)) {
    interleaveRun<Step, false>(dst, planes, 0, pixels);
    return;
  }
  const size_t missing = (64 - reinterpret_cast<uintptr_t>(dst) % 64) % 64;
  const size_t head = 43 * missing % 64 < pixels ? 43 * missing % 64 : pixels;
  interleaveBytes(dst, planes, 0, head);
  interleaveRun<Step, true>(dst, planes, head, pixels);
  _mm_sfence();
}

// Bytes from .. from + count - 1 of v to `to`, with ordinary stores.
template <class Step>
inline void putBytes(uint8_t* to, typename Step::Vector v, size_t from, size_t count) {
  alignas(64) uint8_t bytes[Step::kPixels];
  Step::template put<false>(bytes, v);
  std::memcpy(to, bytes + from, count);
}

// Towards planes beyond the cache, each plane streams whole vectors from a
// boundary of the vector's width. The planes lie at different offsets from
// such a boundary, so each plane's vectors are shifted on the way: the first
// `lead` bytes of the first step go out with ordinary stores, then each
// streaming store joins the rest of the step before with the start of the
// current one, and the last step's rest goes out with ordinary stores.
template <class Step>
void deinterleaveStreamed(uint8_t* const planes[3], const uint8_t* src, size_t pixels) {
  constexpr size_t kStep = Step::kPixels;
  using Vector = typename Step::Vector;
  uint8_t* const to[3] = {planes[0], planes[1], planes[2]};
  if (pixels < kStep) {
    deinterleaveBytes(to, src, 0, pixels);
    return;
  }
  const Step step;
  size_t lead[3];
  for (int ch = 0; ch < 3; ++ch) lead[ch] = kStep - reinterpret_cast<uintptr_t>(to[ch]) % kStep;
  const typename Step::Shift shift[3] = {typename Step::Shift(lead[0]), typename Step::Shift(lead[1]),
                                         typename Step::Shift(lead[2])};
  Vector cur[3];
  step.deinterleave(cur, src);
  for (int ch = 0; ch < 3; ++ch) putBytes<Step>(to[ch], cur[ch], 0, lead[ch]);
  size_t x = kStep;
  for (; x + kStep <= pixels; x += kStep) {
    const Vector prev[3] = {cur[0], cur[1], cur[2]};
    step.deinterleave(cur, src + 3 * x);
#pragma GCC unroll 3
    for (int ch = 0; ch < 3; ++ch)
      Step::template put<true>(to[ch] + (x - kStep + lead[ch]), shift[ch](prev[ch], cur[ch]));
  }
  for (int ch = 0; ch < 3; ++ch) putBytes<Step>(to[ch] + (x - kStep + lead[ch]), cur[ch], lead[ch], kStep - lead[ch]);
  deinterleaveBytes(to, src, x, pixels);
  _mm_sfence();
}

// Pixels (src: 3·pixels bytes) to planes (dst: three lines of `pixels` bytes).
template <class Step>
void deinterleaveChannels3(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t pixels) {
  uint8_t* const planes[3] = {dst, dst + pixels, dst + 2 * pixels};
  if (wantsStreamingStores(6 * pixels)) {
    deinterleaveStreamed<Step>(planes, src, pixels);
  } else {
    deinterleaveRun<Step>(planes, src, pixels);
  }
}

// The level's kernel over the matrix view: three source lines are planes,
// three source columns pixels (a 3 x 3 matrix is either).
template <class Step>
void transposeChannels3With(uint8_t* dst, const uint8_t* src, int srcRows, int srcCols) {
  if (srcRows == 3) {
    interleaveChannels3<Step>(dst, src, static_cast<size_t>(srcCols));
  } else {
    deinterleaveChannels3<Step>(dst, src, static_cast<size_t>(srcRows));
  }
}

}  // namespace
}  // namespace vantorel::NQ_KERNEL_NAMESPACE
