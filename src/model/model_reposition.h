#pragma once

// Repositioning of whole buffer lists over the designations of one NPU
// bundle: the work behind the model's public reposition calls.

#include <cstdint>
#include <vector>

#include "model/npu_op_desc.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

// The work of the model's public reposition calls on the bundle `desc`: per
// input (output) of the bundle one user array, one list of buffers (one per
// request) and, unless `seqlens` is empty, three factors. Inputs and outputs
// without host memory (I/O type 5) are skipped. Inputs stop at the first
// failure; outputs convert every buffer and return the first failure.
StatusCode repositionInputBuffers(const NPUOpDesc& desc, const std::vector<float*>& inputs,
                                  const std::vector<std::vector<Buffer>>& buffers,
                                  const std::vector<std::vector<int>>& seqlens);
StatusCode repositionInputBuffers(const NPUOpDesc& desc, const std::vector<uint8_t*>& inputs,
                                  const std::vector<std::vector<Buffer>>& buffers,
                                  const std::vector<std::vector<int>>& seqlens);
StatusCode repositionOutputBuffers(const NPUOpDesc& desc, const std::vector<std::vector<Buffer>>& buffers,
                                   const std::vector<float*>& outputs, const std::vector<std::vector<int>>& seqlens);
// The same into vectors, one per output of the bundle, each sized first to
// hold every request of its output (new elements 0).
StatusCode repositionOutputBuffers(const NPUOpDesc& desc, const std::vector<std::vector<Buffer>>& buffers,
                                   std::vector<std::vector<float>>& outputs,
                                   const std::vector<std::vector<int>>& seqlens);

}  // namespace vantorel
