#pragma once

// Checks the synchronous and buffer front-ends make before a request reaches
// the NPU task path. Each refusal logs one error line.

#include <cstddef>
#include <vector>

#include "model/model_checks.h"
#include "model/npu_op_desc.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

// Raw-pointer requests: one shape per pointer, else Model_ShapeMismatched.
StatusCode checkPointerCount(size_t pointers, size_t shapes);

// Int8-to-int8 requests: every output of the bundle must be int8 on the NPU,
// else Model_DtypeMismatched.
StatusCode checkInt8Outputs(const NPUOpDesc& desc);

// Requests on NPU-layout buffers, [input][request] and [output][request]:
// one list per input of `first` (at least one input, each list as long as the
// first and not empty), and, when `outputs` is given, one per output of `last`
// of the same length, else Model_ShapeMismatched. Every buffer must hold
// exactly the bytes its designation takes with the request's factors (no
// memory only where the model keeps no host buffer), else
// Model_BufferSizeMismatched.
StatusCode checkRequestBuffers(const NPUOpDesc& first, const NPUOpDesc& last,
                               const std::vector<std::vector<Buffer>>& inputs,
                               const std::vector<std::vector<Buffer>>* outputs, const InferInfo& info);

// The output buffers of a run without inputs: none, or one per output of
// `last` holding exactly its designation's bytes (factors 1); else
// Model_ShapeMismatched or Model_BufferSizeMismatched.
StatusCode checkRunOutputBuffers(const NPUOpDesc& last, const std::vector<Buffer>& outputs);

// The refusal of a request that needs a relocatable model. A file of a format
// before 0x70000 cannot be one; a later file lacks the relocation records of
// the core modes it was resolved to, which the line names.
void logNotRelocatable(const char* request, const zft::ZFT& zft, const std::vector<BundleConfig>& configs);

}  // namespace vantorel
