// The model's reposition calls: pick the NPU bundle that reads the variant's
// inputs (or writes its outputs) and convert over its designations.

#include "model/model_reposition.h"

#include <algorithm>
#include <type_traits>

#include "convert/reposition.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// io_type value that marks a tensor with no memory to convert; both directions skip such tensors.
constexpr uint8_t kIoTypeWithoutMemory = 5;
// Three unit factors used when the caller passes no seqlens. It is allocated once and never freed,
// so the reference stays valid even during static destruction.
const std::vector<int>& kUnitFactors = *new std::vector<int>{1, 1, 1};

// Falls back to an empty name when the bundle has fewer records than tensors, so the error line
// can still be printed.
template <typename Record>
std::string recordName(const std::vector<Record>& records, size_t i) {
  return i < records.size() ? records[i].name : std::string();
}

// A tensor past the end of the record list counts as having memory and is converted.
template <typename Record>
bool withoutMemory(const std::vector<Record>& records, size_t i) {
  return i < records.size() && records[i].io_type == kIoTypeWithoutMemory;
}

// The checks both directions share: one list of buffers and, when given,
// three factors per tensor of the bundle.
StatusCode checkCounts(const char* what, size_t arrays, size_t lists, size_t designations, size_t factorLists,
                       const NPUOpDesc& desc) {
  // arrays is the count of user pointers or vectors and lists the count of buffer lists; one
  // buffer list is needed per tensor.
  if (arrays != lists) {
    SPDLOG_ERROR("Size of {0}s and {0}_bufss is mismatched ({0}s.size(): {1}, {0}_bufss.size(): {2}", what, arrays,
                 lists);
    return StatusCode::Model_ShapeMismatched;
  }
  if (arrays != designations) {
    SPDLOG_ERROR("Number of {0}s ({1}) does not match the {2} {0}s of the NPU bundle.", what, arrays, designations);
    return StatusCode::Model_ShapeMismatched;
  }
  // The bundle is checked here because the reposition loops read its records without checking it,
  // so every caller must pass this check first.
  if (desc.mBundle == nullptr) {
    SPDLOG_ERROR("The NPU op description has no bundle.");
    return StatusCode::InternalError;
  }
  // Zero factor lists means no seqlens were given and kUnitFactors is used per tensor; otherwise
  // there must be one list per tensor, so 2 inputs with 1 seqlens list fails.
  if (factorLists != 0 && factorLists != arrays) {
    SPDLOG_ERROR("Size of {0}s and seqlens is mismatched ({0}s.size(): {1}, seqlens.size(): {2}", what, arrays,
                 factorLists);
    return StatusCode::Model_ShapeMismatched;
  }
  return StatusCode::OK;
}

// Copies each user input array into every buffer of that input's list, after checking counts and
// that the bundle accepts userType. The first failing input stops the loop, and inputs before it
// stay converted.
template <typename T>
StatusCode repositionInputsOf(const NPUOpDesc& desc, const std::vector<T*>& inputs,
                              const std::vector<std::vector<Buffer>>& buffers,
                              const std::vector<std::vector<int>>& seqlens, DataType userType) {
  StatusCode sc =
      checkCounts("input", inputs.size(), buffers.size(), desc.mInputDesignations.size(), seqlens.size(), desc);
  if (sc != StatusCode::OK) return sc;
  const std::vector<zft::Input>& records = desc.mBundle->getInputs();
  // With no inputs, the checks above also mean the bundle has no input designations, so there is
  // nothing to convert.
  if (inputs.empty()) return StatusCode::OK;
  // Accepted data types come from the first input record's byte list only and apply to all inputs;
  // a bundle with no input records accepts none.
  const std::vector<uint8_t>& accepted = records.empty() ? std::vector<uint8_t>{} : records.front().byte_list;
  if (std::find(accepted.begin(), accepted.end(), static_cast<uint8_t>(userType)) == accepted.end()) {
    return StatusCode::Model_DtypeMismatched;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Inputs of the memoryless io_type are skipped and no buffer is written.
    if (withoutMemory(records, i)) continue;
    const Designation& designation = desc.mInputDesignations[i];
    const std::vector<int>& factors = seqlens.empty() ? kUnitFactors : seqlens[i];
    uint64_t count = 0;
    // count is the number of user elements one buffer takes, and buffer u starts at element u *
    // count of the user array: count 1000 with two buffers reads elements 0 to 999, then 1000 to
    // 1999.
    sc = userElementCount(designation, factors, count);
    for (size_t u = 0; sc == StatusCode::OK && u < buffers[i].size(); ++u) {
      if constexpr (std::is_same_v<T, float>) {
        sc = repositionInput(buffers[i][u], inputs[i] + u * count, designation, false, factors);
      } else {
        sc = repositionUintInput(buffers[i][u], inputs[i] + u * count, designation, false, factors);
      }
    }
    if (sc != StatusCode::OK) {
      SPDLOG_ERROR("Failed to reposition input \"{}\".", recordName(records, i));
      return sc;
    }
  }
  return StatusCode::OK;
}

// Converts every buffer of every output into `destination(i, count)`, the
// start of output i's user elements; the first failure is returned.
template <typename Destination>
StatusCode repositionOutputsOf(const NPUOpDesc& desc, const std::vector<std::vector<Buffer>>& buffers,
                               const std::vector<std::vector<int>>& seqlens, Destination destination) {
  // Unlike the input path, counts and the bundle are not checked here; both public overloads run
  // checkCounts before calling in.
  const std::vector<zft::Output>& records = desc.mBundle->getOutputs();
  StatusCode first = StatusCode::OK;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const Designation& designation = desc.mOutputDesignations[i];
    const std::vector<int>& factors = seqlens.empty() ? kUnitFactors : seqlens[i];
    uint64_t count = 0;
    StatusCode sc = userElementCount(designation, factors, count);
    // destination runs before the memoryless check, so the vector overload still sizes such
    // outputs even though nothing is written to them.
    float* user = sc == StatusCode::OK ? destination(i, count) : nullptr;
    if (withoutMemory(records, i)) continue;
    for (size_t k = 0; sc == StatusCode::OK && k < buffers[i].size(); ++k) {
      sc = repositionOutput(user + k * count, buffers[i][k], designation, false, factors);
    }
    // A failing output is logged and the loop goes on, so the other outputs are still converted
    // and only the first error is returned.
    if (sc != StatusCode::OK) {
      SPDLOG_ERROR("Failed to reposition output \"{}\".", recordName(records, i));
      if (first == StatusCode::OK) first = sc;
    }
  }
  return first;
}

}  // namespace

StatusCode repositionInputBuffers(const NPUOpDesc& desc, const std::vector<float*>& inputs,
                                  const std::vector<std::vector<Buffer>>& buffers,
                                  const std::vector<std::vector<int>>& seqlens) {
  return repositionInputsOf(desc, inputs, buffers, seqlens, DataType::Float32);
}

StatusCode repositionInputBuffers(const NPUOpDesc& desc, const std::vector<uint8_t*>& inputs,
                                  const std::vector<std::vector<Buffer>>& buffers,
                                  const std::vector<std::vector<int>>& seqlens) {
  return repositionInputsOf(desc, inputs, buffers, seqlens, DataType::Uint8);
}

StatusCode repositionOutputBuffers(const NPUOpDesc& desc, const std::vector<std::vector<Buffer>>& buffers,
                                   const std::vector<float*>& outputs, const std::vector<std::vector<int>>& seqlens) {
  const StatusCode sc =
      checkCounts("output", outputs.size(), buffers.size(), desc.mOutputDesignations.size(), seqlens.size(), desc);
  if (sc != StatusCode::OK) return sc;
  // count is ignored, so each caller array must already hold count times its buffer count floats.
  return repositionOutputsOf(desc, buffers, seqlens, [&](size_t i, uint64_t) { return outputs[i]; });
}

StatusCode repositionOutputBuffers(const NPUOpDesc& desc, const std::vector<std::vector<Buffer>>& buffers,
                                   std::vector<std::vector<float>>& outputs,
                                   const std::vector<std::vector<int>>& seqlens) {
  // outputs is sized from the designations before checkCounts, so its own size check always passes
  // and only the buffer lists, seqlens and bundle can fail.
  outputs.resize(desc.mOutputDesignations.size());
  const StatusCode sc =
      checkCounts("output", outputs.size(), buffers.size(), desc.mOutputDesignations.size(), seqlens.size(), desc);
  if (sc != StatusCode::OK) return sc;
  return repositionOutputsOf(desc, buffers, seqlens, [&](size_t i, uint64_t count) {
    // Each output holds all its buffers back to back, so count 500 with three buffers gives 1500
    // floats; elements already present are kept and new ones are zero.
    outputs[i].resize(count * buffers[i].size(), 0.0f);
    return outputs[i].data();
  });
}

namespace {

// The NPU op description of the variant's first (or last) NPU layer, or null
// after its error line: the index comes from the caller and the layer's
// bundle index from the model file.
const NPUOpDesc* npuOpDescOf(const std::vector<ModelDesc>& variants, const std::vector<NPUOpDesc>& descs,
                             int variant, bool first, StatusCode& status) {
  if (variant < 0 || static_cast<size_t>(variant) >= variants.size()) {
    SPDLOG_ERROR(
        "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
        variant, static_cast<int64_t>(variants.size()) - 1);
    status = StatusCode::Model_InvalidVariantIdx;
    return nullptr;
  }
  const ModelDesc& desc = variants[static_cast<size_t>(variant)];
  const OpDesc* layer = first ? desc.getFirstNPUOpDesc() : desc.getLastNPUOpDesc();
  // A missing layer or a bundle index outside descs is treated as an internal error rather than a
  // caller error.
  if (layer == nullptr || layer->bundleIndex < 0 || static_cast<size_t>(layer->bundleIndex) >= descs.size()) {
    SPDLOG_ERROR("Model variant {} has no {} NPU layer with a bundle.", variant, first ? "first" : "last");
    status = StatusCode::InternalError;
    return nullptr;
  }
  status = StatusCode::OK;
  // The pointer goes into descs, so it stays valid only while that vector is not resized.
  return &descs[static_cast<size_t>(layer->bundleIndex)];
}

}  // namespace

StatusCode ModelImpl::repositionInputs(int variant, const std::vector<float*>& inputs,
                                       const std::vector<std::vector<Buffer>>& input_bufss,
                                       const std::vector<std::vector<int>>& seqlens) const {
  StatusCode status = StatusCode::OK;
  // Inputs always go to the variant's first NPU layer, and outputs to its last.
  const NPUOpDesc* desc = npuOpDescOf(mModelDescs, mNPUOpDescs, variant, true, status);
  return desc == nullptr ? status : repositionInputBuffers(*desc, inputs, input_bufss, seqlens);
}

StatusCode ModelImpl::repositionInputs(int variant, const std::vector<uint8_t*>& inputs,
                                       const std::vector<std::vector<Buffer>>& input_bufss,
                                       const std::vector<std::vector<int>>& seqlens) const {
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* desc = npuOpDescOf(mModelDescs, mNPUOpDescs, variant, true, status);
  return desc == nullptr ? status : repositionInputBuffers(*desc, inputs, input_bufss, seqlens);
}

StatusCode ModelImpl::repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& output_bufss,
                                        const std::vector<float*>& outputs,
                                        const std::vector<std::vector<int>>& seqlens) const {
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* desc = npuOpDescOf(mModelDescs, mNPUOpDescs, variant, false, status);
  return desc == nullptr ? status : repositionOutputBuffers(*desc, output_bufss, outputs, seqlens);
}

StatusCode ModelImpl::repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& output_bufss,
                                        std::vector<std::vector<float>>& outputs,
                                        const std::vector<std::vector<int>>& seqlens) const {
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* desc = npuOpDescOf(mModelDescs, mNPUOpDescs, variant, false, status);
  if (desc == nullptr) return status;
  // repositionOutputBuffers resizes outputs again to the bundle's output designation count, and
  // that is the size the caller gets back.
  outputs.resize(mModelDescs[static_cast<size_t>(variant)].mModelOutputNames.size());
  return repositionOutputBuffers(*desc, output_bufss, outputs, seqlens);
}

}  // namespace vantorel
