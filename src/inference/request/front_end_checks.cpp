/*
 * Checks caller-supplied buffer lists against a bundle's input and output designations before any
 * task is queued. checkRequestBuffers first checks the number and length of the lists, then the
 * byte size of every input buffer and, if outputs are given, of every output buffer.
 * checkRunOutputBuffers puts each single buffer into a one-element list so it can reuse the same
 * size test. Every check stops at the first failure, logs one line and returns its status code.
 */
#include "inference/request/front_end_checks.h"

#include <string>

#include "model/io_buffers.h"
#include "vcommon/log.h"
#include "zft/zft.h"

namespace vantorel {

namespace {

// An io_type with this value has no host buffer, so its buffers may come with null data.
constexpr uint8_t kNoHostBufferIOType = 5;

// Every buffer of one side against its designations; `label` is "Input" or "Output".
template <typename Record>
StatusCode checkBufferSizes(const char* label, const std::vector<Designation>& designations,
                            const std::vector<Record>& records, const std::vector<std::vector<Buffer>>& lists,
                            const std::vector<std::vector<int32_t>>& factors) {
  // `designations[i]` is indexed without a bound check: both callers first make sure the number of
  // lists equals the number of designations.
  for (size_t i = 0; i < lists.size(); ++i) {
    int64_t fh = 1;
    int64_t fw = 1;
    int64_t fc = 1;
    // Factors are used only when exactly three are given; any other count leaves 1, 1, 1. For
    // example, {2, 1, 1} makes fh 2, while {2, 1} is ignored.
    if (i < factors.size() && factors[i].size() == 3) {
      fh = factors[i][0];
      fw = factors[i][1];
      fc = factors[i][2];
    }
    const Designation& designation = designations[i];
    uint64_t size = 0;
    // A designation whose size cannot be worked out for these factors is reported as a shape
    // mismatch, not a size mismatch.
    if (const StatusCode sc = computeNpuBufferSize(designation, designation.dataType, fh, fw, fc, size);
        sc != StatusCode::OK) {
      SPDLOG_ERROR("{}[{}] has no buffer size for the factors ({}, {}, {}).", label, i, fh, fw, fc);
      return StatusCode::Model_ShapeMismatched;
    }
    const bool hostless = i < records.size() && records[i].io_type == kNoHostBufferIOType;
    for (size_t n = 0; n < lists[i].size(); ++n) {
      const Buffer& buffer = lists[i][n];
      // The size must match exactly, so a larger buffer is refused as well as a smaller one.
      if (buffer.size != size) {
        SPDLOG_ERROR("{}[{}] buffer {} holds {} bytes; its layout takes {}.", label, i, n, buffer.size, size);
        return StatusCode::Model_BufferSizeMismatched;
      }
      // Null data passes when the layout takes no bytes or the record keeps no host buffer.
      if (buffer.data == nullptr && size > 0 && !hostless) {
        SPDLOG_ERROR("{}[{}] buffer {} has no memory.", label, i, n);
        return StatusCode::Model_BufferSizeMismatched;
      }
    }
  }
  return StatusCode::OK;
}

const std::vector<zft::Output>& outputRecordsOf(const NPUOpDesc& desc) {
  // The empty vector is allocated once and never destroyed, so the returned reference stays valid
  // even during static destruction.
  static const auto& kNoOutputs = *new std::vector<zft::Output>;
  return desc.mBundle != nullptr ? desc.mBundle->getOutputs() : kNoOutputs;
}

}  // namespace

StatusCode checkPointerCount(size_t pointers, size_t shapes) {
  if (pointers == shapes) return StatusCode::OK;
  SPDLOG_ERROR("Got {} input pointers for {} input shapes.", pointers, shapes);
  return StatusCode::Model_ShapeMismatched;
}

// Every designation must be Int8, so a bundle with no outputs passes.
StatusCode checkInt8Outputs(const NPUOpDesc& desc) {
  for (const Designation& output : desc.mOutputDesignations) {
    if (output.dataType != static_cast<uint8_t>(DataType::Int8)) {
      SPDLOG_ERROR("Int8 Output is not supported for a model with non-Int8 NPU DataType.");
      return StatusCode::Model_DtypeMismatched;
    }
  }
  return StatusCode::OK;
}

StatusCode checkRequestBuffers(const NPUOpDesc& first, const NPUOpDesc& last,
                               const std::vector<std::vector<Buffer>>& inputs,
                               const std::vector<std::vector<Buffer>>* outputs, const InferInfo& info) {
  // Refusing an empty input list here also makes the `inputs.front()` below valid.
  if (inputs.empty() || inputs.size() != first.mInputDesignations.size()) {
    SPDLOG_ERROR("Got {} input buffer lists for {} inputs.", inputs.size(), first.mInputDesignations.size());
    return StatusCode::Model_ShapeMismatched;
  }
  // The length of the first input list sets the batch: every other input list and every output
  // list must have this length.
  const size_t batch = inputs.front().size();
  if (batch == 0) {
    SPDLOG_ERROR("Input[0] has no buffers.");
    return StatusCode::Model_ShapeMismatched;
  }
  for (size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i].size() != batch) {
      SPDLOG_ERROR("Input[{}] has {} buffers, input[0] has {}.", i, inputs[i].size(), batch);
      return StatusCode::Model_ShapeMismatched;
    }
  }
  if (outputs != nullptr) {
    if (outputs->size() != last.mOutputDesignations.size()) {
      SPDLOG_ERROR("Got {} output buffer lists for {} outputs.", outputs->size(), last.mOutputDesignations.size());
      return StatusCode::Model_ShapeMismatched;
    }
    for (size_t j = 0; j < outputs->size(); ++j) {
      if ((*outputs)[j].size() != batch) {
        SPDLOG_ERROR("Output[{}] has {} buffers for a batch of {}.", j, (*outputs)[j].size(), batch);
        return StatusCode::Model_ShapeMismatched;
      }
    }
  }
  // A bundle with no `mBundle` has no input records, so no input counts as hostless.
  static const auto& kNoInputs = *new std::vector<zft::Input>;
  const std::vector<zft::Input>& inputRecords = first.mBundle != nullptr ? first.mBundle->getInputs() : kNoInputs;
  if (const StatusCode sc =
          checkBufferSizes("Input", first.mInputDesignations, inputRecords, inputs, info.inputSeqlens);
      sc != StatusCode::OK) {
    return sc;
  }
  // With no outputs given, the caller converts the outputs itself and only the inputs are sized.
  if (outputs == nullptr) return StatusCode::OK;
  return checkBufferSizes("Output", last.mOutputDesignations, outputRecordsOf(last), *outputs, info.outputSeqlens);
}

StatusCode checkRunOutputBuffers(const NPUOpDesc& last, const std::vector<Buffer>& outputs) {
  // An empty list is accepted: the run then copies no outputs to host memory.
  if (outputs.empty()) return StatusCode::OK;
  if (outputs.size() != last.mOutputDesignations.size()) {
    SPDLOG_ERROR("Got {} output buffers for {} outputs.", outputs.size(), last.mOutputDesignations.size());
    return StatusCode::Model_ShapeMismatched;
  }
  std::vector<std::vector<Buffer>> lists;
  for (const Buffer& buffer : outputs) lists.push_back({buffer});
  // Empty factors make every size the designation's size with factors 1, 1, 1.
  return checkBufferSizes("Output", last.mOutputDesignations, outputRecordsOf(last), lists, {});
}

void logNotRelocatable(const char* request, const zft::ZFT& zft, const std::vector<BundleConfig>& configs) {
  // Older formats get only the version line; notRelocatableCause is called only for formats from
  // 0x70000 on.
  if (zft.getFormatVersion() < 0x70000) {
    SPDLOG_ERROR("{} is not supported for model whose version is lower than ZFTv7.", request);
    return;
  }
  SPDLOG_ERROR("{} needs a relocatable model: the file is of format 0x{:x}, but {}.", request, zft.getFormatVersion(),
               notRelocatableCause(zft, configs));
}

}  // namespace vantorel
