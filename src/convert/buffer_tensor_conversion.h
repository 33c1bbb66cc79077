#pragma once

// Whole-tensor conversions: one tensor into the NPU-layout buffers of its
// batch items and back, with the hand-over through each buffer's status, and
// the raw forms behind the public reposition calls.

#include <cstdint>
#include <string>
#include <vector>

#include "convert/designation.h"
#include "core/buffer_status.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "tessar/tensor.h"

namespace vantorel {

// Converts batch item `batch` of `tensor` (kU8, kI8 or kF32; contiguous, at
// least (batch + 1) times one item's elements) into `buffer` and marks the
// buffer ready. On failure the status stays as it was.
StatusCode tensorToBuffer(const BufferWithStatus& buffer, const tessar::Tensor& tensor, const std::string& name,
                          const Designation& designation, bool channelMajor, int batch,
                          const std::vector<int>& seqlens);

// Raw form: user data of `type` (Float32, Int8, Uint8) into an NPU buffer of
// `dstBytes` bytes. Touches no status.
StatusCode tensorToBuffer(uint8_t* dst, uint64_t dstBytes, const void* src, const Designation& designation,
                          bool channelMajor, const std::vector<int>& seqlens, DataType type);

// Every batch item in order, one buffer each; the first failure ends the loop,
// earlier buffers stay ready and later ones pending.
StatusCode tensorToBuffers(const std::vector<BufferWithStatus>& buffers, const tessar::Tensor& tensor,
                           const std::string& name, const Designation& designation, bool channelMajor,
                           const std::vector<int>& seqlens);

// Waits until `buffer` is no longer pending, then converts it into batch item
// `batch` of `tensor` (kU8, kI8 or kF32). A failed buffer gives
// Driver_FailedToReadMemoryBuffer and converts nothing.
StatusCode bufferToTensor(const tessar::Tensor& tensor, const BufferWithStatus& buffer, const std::string& name,
                          const Designation& designation, bool channelMajor, int batch,
                          const std::vector<int>& seqlens);

// Raw form: an NPU buffer of `srcBytes` bytes into user data of `type`.
StatusCode bufferToTensor(void* dst, const uint8_t* src, uint64_t srcBytes, const Designation& designation,
                          bool channelMajor, const std::vector<int>& seqlens, DataType type);

// One buffer per batch item into a kI8 or kF32 tensor, each as soon as it is ready.
StatusCode buffersToTensor(const tessar::Tensor& tensor, const std::vector<BufferWithStatus>& buffers,
                           const std::string& name, const Designation& designation, bool channelMajor,
                           const std::vector<int>& seqlens);

}  // namespace vantorel
