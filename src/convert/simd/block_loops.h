// The block structure that every level of the conversion kernels shares:
// which elements of a run form whole blocks of B and which fall into the
// remainder, where a block's multipliers start in a per-channel pattern, and
// when the bulk may use streaming stores.
//
// The including file defines NQ_KERNEL_NAMESPACE to its level's namespace
// first. Everything here then has internal linkage inside that level, so a
// copy compiled with one level's instruction set can never be linked into
// another level's caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "convert/simd/store_threshold.h"

#ifndef NQ_KERNEL_NAMESPACE
#error "define NQ_KERNEL_NAMESPACE before including block_loops.h"
#endif

namespace vantorel::NQ_KERNEL_NAMESPACE {
namespace {

inline bool isAlignedTo(const void* p, size_t bytes) {
  return (reinterpret_cast<uintptr_t>(p) & (bytes - 1)) == 0;
}

// [start, end): block(i) for each whole block of B from start, then
// afterBulk(), then tail(i) for each element left.
template <int B, class Block, class AfterBulk, class Tail>
inline void forRange(int start, int end, Block&& block, AfterBulk&& afterBulk, Tail&& tail) {
  int i = start;
  // Two blocks per iteration: the loop's own instructions are a noticeable
  // share of a block's at cache sizes.
#pragma GCC unroll 2
  for (; end - i >= B; i += B) block(i);
  afterBulk();
  for (; i < end; ++i) tail(i);
}

// Patterns whose aligned period would exceed this many entries keep the
// channel count as their period: a table that leaves the first-level cache
// costs more than the unaligned loads it saves.
constexpr int kMaxAlignedPatternPeriod = 2048;

inline int greatestCommonDivisor(int a, int b) {
  while (b != 0) {
    const int r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// A per-call array with entry k = values[(first + k) mod channels], 64-byte
// aligned, so that a block whose first element lies at offset o of the period
// from element `first` finds its B multipliers at entries o .. o + B - 1. The
// period is lcm(channels, lanes) where that stays small: every block then
// starts at a multiple of `lanes` and its vector loads are aligned and never
// split across cache lines. Otherwise the period is the channel count.
// Entries past what the `count` - `first` elements can reach are left out.
// Small patterns live inside the object: a call on a small tensor would
// otherwise spend more on the allocator than on its elements.
template <class T>
class Pattern {
 public:
  template <class Source>
  Pattern(const Source* values, int channels, int blockSize, int lanes, int count, int first = 0)
      : period_(alignedPeriod(channels, lanes)) {
    const int reach = count - first;
    const size_t n = static_cast<size_t>(period_ < reach ? period_ : reach) + static_cast<size_t>(blockSize) - 1;
    data_ =
        n <= kInlineEntries ? inline_ : static_cast<T*>(::operator new[](n * sizeof(T), std::align_val_t{kAlignment}));
    // One round of the channels, then copies of what is already written: the
    // entries repeat every `channels`, and each copy doubles them.
    const size_t round = n < static_cast<size_t>(channels) ? n : static_cast<size_t>(channels);
    for (size_t k = 0, c = static_cast<size_t>(first % channels); k < round; ++k) {
      data_[k] = static_cast<T>(values[c]);
      if (++c == static_cast<size_t>(channels)) c = 0;
    }
    for (size_t done = round; done < n;) {
      const size_t chunk = done < n - done ? done : n - done;
      std::memcpy(data_ + done, data_, chunk * sizeof(T));
      done += chunk;
    }
  }
  ~Pattern() {
    if (data_ != inline_) ::operator delete[](data_, std::align_val_t{kAlignment});
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  const T* at(int offset) const { return data_ + offset; }
  int period() const { return period_; }

 private:
  static constexpr size_t kAlignment = 64;
  static constexpr size_t kInlineEntries = 512;

  static int alignedPeriod(int channels, int lanes) {
    const int multiple = lanes / greatestCommonDivisor(channels, lanes);
    return channels <= kMaxAlignedPatternPeriod / multiple ? channels * multiple : channels;
  }

  int period_;
  T* data_;
  alignas(kAlignment) T inline_[kInlineEntries];
};

// The multipliers and zero points of one block as four vectors each.
// `Vectors` is the level's float vector: Vector, kLanes, all(x), load(p), zero().
template <class Vectors>
struct BlockMultipliers {
  static constexpr int kLanes = Vectors::kLanes;
  typename Vectors::Vector scale[4];
  typename Vectors::Vector zero[4];

  static BlockMultipliers broadcast(float s, float zeroPoint) {
    BlockMultipliers m;
    for (int v = 0; v < 4; ++v) {
      m.scale[v] = Vectors::all(s);
      m.zero[v] = Vectors::all(zeroPoint);
    }
    return m;
  }

  // zeroPoints may be null: zeros then.
  static BlockMultipliers load(const float* scales, const float* zeroPoints) {
    BlockMultipliers m;
    for (int v = 0; v < 4; ++v) {
      m.scale[v] = Vectors::load(scales + Vectors::kLanes * v);
      m.zero[v] = zeroPoints != nullptr ? Vectors::load(zeroPoints + Vectors::kLanes * v) : Vectors::zero();
    }
    return m;
  }

  // Where the pattern repeats every three vectors, this block holding its
  // vectors a, b, c, a: the next block's, b, c, a, b.
  BlockMultipliers nextOfThree() const {
    return {{scale[1], scale[2], scale[0], scale[1]}, {zero[1], zero[2], zero[0], zero[1]}};
  }
};

// Whether blocks of B elements with `Multipliers` (four vectors to a block)
// can take their multipliers in turn from three vectors read once.
template <int B, class Multipliers>
constexpr bool rotatesInThree(int period) {
  if constexpr (B == 4 * Multipliers::kLanes) {
    return period == 3 * Multipliers::kLanes;
  } else {
    return false;
  }
}

// Channel-last per-channel data over [0, count): element i belongs to channel
// i mod channels. tail(i, channel) for the `first` elements; then block(i, m)
// for each whole block from `first`, m its Multipliers from `scales` and, where
// not null, `zeros` (Patterns built from `first`); then afterBulk(); then
// tail(i, channel) for the remainder. The multipliers are read as seldom as
// the period allows: once where it divides B (1, 2, 4, 8, 16 or 32 channels,
// as the lanes allow), once where it spans three of a block's four vectors
// (3, 6, 12 or 24 channels), the blocks then taking them in turn; otherwise
// per block, at the block's offset in the period. Measured, reading them per
// block cost a quarter of a cache-resident block's time.
template <int B, class Multipliers, class Block, class AfterBulk, class Tail>
inline void forChannelBlocks(int channels, const Pattern<float>& scales, const Pattern<float>* zeros, int first,
                             int count, Block&& block, AfterBulk&& afterBulk, Tail&& tail) {
  const auto at = [&](int o) { return Multipliers::load(scales.at(o), zeros != nullptr ? zeros->at(o) : nullptr); };
  const int period = scales.period();
  int i = 0;
  for (; i < first; ++i) tail(i, i % channels);
  if (B % period == 0) {
    const Multipliers m = at(0);
#pragma GCC unroll 2
    for (; count - i >= B; i += B) block(i, m);
  } else if (rotatesInThree<B, Multipliers>(period)) {
    if constexpr (rotatesInThree<B, Multipliers>(3 * Multipliers::kLanes)) {
      const Multipliers m0 = at(0);
      const Multipliers m1 = m0.nextOfThree();
      const Multipliers m2 = m1.nextOfThree();
      for (; count - i >= 3 * B; i += 3 * B) {
        block(i, m0);
        block(i + B, m1);
        block(i + 2 * B, m2);
      }
      if (count - i >= B) {
        block(i, m0);
        i += B;
      }
      if (count - i >= B) {
        block(i, m1);
        i += B;
      }
    }
  } else {
    const int step = B % period;
    int o = 0;
#pragma GCC unroll 2
    for (; count - i >= B; i += B) {
      block(i, at(o));
      o += step;
      if (o >= period) o -= period;
    }
  }
  afterBulk();
  for (; i < count; ++i) tail(i, i % channels);
}

// Channel-major data: channel j covers [j·L, (j+1)·L) with L = count / channels.
template <class Range>
inline void forChannelRanges(int channels, int count, Range&& range) {
  if (channels <= 0) return;
  const int perChannel = count / channels;
  for (int j = 0; j < channels; ++j) range(j, j * perChannel, (j + 1) * perChannel);
}

}  // namespace
}  // namespace vantorel::NQ_KERNEL_NAMESPACE
