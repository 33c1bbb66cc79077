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

// A per-call array of channels + B - 1 entries, entry k = values[k mod
// channels], so that a block starting at channel c finds its B multipliers at
// entries c .. c + B - 1.
template <class T>
class Pattern {
 public:
  template <class Source>
  Pattern(const Source* values, int channels, int blockSize)
      : data_(new T[static_cast<size_t>(channels) + static_cast<size_t>(blockSize) - 1]()) {
    const size_t n = static_cast<size_t>(channels) + static_cast<size_t>(blockSize) - 1;
    for (size_t k = 0, c = 0; k < n; ++k) {
      data_[k] = static_cast<T>(values[c]);
      if (++c == static_cast<size_t>(channels)) c = 0;
    }
  }
  ~Pattern() { delete[] data_; }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  const T* at(int offset) const { return data_ + offset; }

 private:
  T* data_;
};

// The multipliers and zero points of one block as four vectors each.
// `Vectors` is the level's float vector: Vector, kLanes, all(x), load(p), zero().
template <class Vectors>
struct BlockMultipliers {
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
};

// Channel-last per-channel data over [0, count): element i belongs to channel
// i mod channels. block(i, c) for each whole block, c = i mod channels kept by
// one addition and one comparison per block; then afterBulk(); then
// tail(i, channel) for the remainder.
template <int B, class Block, class AfterBulk, class Tail>
inline void forChannelBlocks(int channels, int count, Block&& block, AfterBulk&& afterBulk, Tail&& tail) {
  const int step = B % channels;
  int c = 0;
  int i = 0;
#pragma GCC unroll 2
  for (; count - i >= B; i += B) {
    block(i, c);
    c += step;
    if (c >= channels) c -= channels;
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
