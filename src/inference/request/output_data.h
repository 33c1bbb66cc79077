#pragma once

// The output containers of one synchronous request: the caller's arrays or
// vectors sized for it, and one tensor view over each through which the run
// writes the results into them.

#include <cstdint>
#include <vector>

#include "model/npu_op_desc.h"
#include "nqruntime/ndarray.h"
#include "nqruntime/pinned_memory.h"
#include "nqruntime/status_code.h"
#include "tessar/tensor.h"

namespace vantorel {

class AcceleratorImpl;

// Arrays: the list gets one array per output of `desc`. An array that already
// has the output's shape (batched when `fourDimensional`) and memory for all
// of it is written in place; any other is replaced by a new one. When memory
// cannot be had, that array becomes the empty array and the result is
// BadAlloc, with the later arrays untouched. Views carry the batched shapes.
StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, bool fourDimensional, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<NDArray<int8_t>>& outputs,
                             std::vector<tessar::Tensor>& views);
StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, bool fourDimensional, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<NDArray<float>>& outputs,
                             std::vector<tessar::Tensor>& views);

// Vectors: one per output, each resized to the batched shape's count.
StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens,
                             std::vector<std::vector<int8_t>>& outputs, std::vector<tessar::Tensor>& views);
StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, MemoryFormat format,
                             const std::vector<std::vector<int32_t>>& seqlens, std::vector<std::vector<float>>& outputs,
                             std::vector<tessar::Tensor>& views);

// Pinned buffers: one new float buffer per output of `desc` appended to the
// list, (height, width, channel) times the output's factors, batched when
// `fourDimensional`. The first allocation that fails ends the call with its
// status; the buffers appended before it stay.
StatusCode acquireOutputData(const NPUOpDesc& desc, int batch, bool fourDimensional,
                             const std::vector<std::vector<int32_t>>& seqlens, AcceleratorImpl& accelerator,
                             std::vector<PinnedMemory<float>>& outputs);

}  // namespace vantorel
