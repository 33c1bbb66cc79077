#pragma once

// Where every user element of a model input or output lies in its NPU piece,
// and the conversions of one batch item between the user's order and element
// type and that NPU layout. Index tables are built once per tensor when a
// model is created; repositioning copies by the run table derived from them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "convert/designation.h"
#include "core/memory_pool.h"
#include "core/type.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

// Host memory for conversion scratch buffers: 32-byte aligned, exactly the
// size asked for (rounded up to the alignment).
class DummyAllocator {
 public:
  StatusCode allocateHostMemory(void** out, uint64_t size);
  StatusCode freeHostMemory(void* buffer);
};

// The process-wide pool of conversion scratch buffers, made on first use.
MemoryPool<DummyAllocator>& getScratchPool();

// Free scratch buffers beyond this many bytes together go back to the system
// after each give-back, so varying tensor sizes do not grow the pool for ever.
inline constexpr uint64_t kScratchPoolKeepBytes = uint64_t{64} << 20;

// One scratch buffer of a conversion, given back when the scope ends.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  // Takes `bytes` from the scratch pool; on failure (after the pool's error
  // line) holds nothing and returns the pool's status.
  StatusCode acquire(uint64_t bytes);
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Scratch buffers taken since the process started, for checks that a
// conversion made none.
uint64_t scratchAcquisitionCount();

// Test seam: while set, a scratch allocation of `bytes` for which the hook
// answers true fails as if the system had no memory.
using ScratchFailureHook = bool (*)(uint64_t bytes);
void setScratchFailureHook(ScratchFailureHook hook);

// Conversions of one batch item of one tensor between user data and its NPU
// buffer, in the layout the designation describes. `channelMajor`: the user
// data is in channel-height-width order (else height-width-channel).
// `seqlens`: the tensor's sequence factors {height, width, channel}, each at
// least 1. The user side holds oH·oW·oC·sH·sW·sC elements; the NPU buffer must
// hold the designation's size for these factors.
//
// Everything is checked before anything is written: factors
// (Model_ShapeMismatched), the NPU buffer's size (Model_BufferSizeMismatched),
// the layout against the buffer (Model_BrokenZFT), the NPU element type the
// path supports (Model_InvalidNPUDtype), the scale (Model_InvalidScaleValue)
// and scratch memory (Driver_FailedToAllocateHostMemory); a refusal logs one
// error line and leaves the destination untouched.

// Elements of one batch item on the user side, oH·oW·oC·sH·sW·sC. Factors
// other than three values of at least 1, and counts beyond 2^31 - 1, are
// refused with one error line and Model_ShapeMismatched.
StatusCode userElementCount(const Designation& designation, const std::vector<int>& seqlens, uint64_t& count);

// float32 user data, quantised to the NPU type (Float32, Float16, Int8, BInt16).
StatusCode repositionInput(const Buffer& dst, const float* src, const Designation& designation, bool channelMajor,
                           const std::vector<int>& seqlens);
// NPU data gathered into user order and dequantised to float32.
StatusCode repositionOutput(float* dst, const Buffer& src, const Designation& designation, bool channelMajor,
                            const std::vector<int>& seqlens);
// uint8 user data: sign-flipped for an Int8 NPU type, copied for Uint8.
StatusCode repositionUintInput(const Buffer& dst, const uint8_t* src, const Designation& designation,
                               bool channelMajor, const std::vector<int>& seqlens);
StatusCode repositionUintOutput(uint8_t* dst, const Buffer& src, const Designation& designation, bool channelMajor,
                                const std::vector<int>& seqlens);
// int8 user data taken as already in the NPU's one-byte type (Int8, Uint8): layout only.
StatusCode repositionInt8Input(const Buffer& dst, const int8_t* src, const Designation& designation, bool channelMajor,
                               const std::vector<int>& seqlens);
StatusCode repositionInt8Output(int8_t* dst, const Buffer& src, const Designation& designation, bool channelMajor,
                                const std::vector<int>& seqlens);

}  // namespace vantorel
