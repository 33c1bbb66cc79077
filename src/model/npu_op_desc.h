#pragma once

// The runtime description of one NPU bundle of a model file, and the checks
// that turn one request against the bundle into an InferInfo.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "convert/designation.h"
#include "convert/index_tables.h"
#include "core/type.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "tessar/tensor.h"
#include "zft/zft.h"

namespace vantorel {

namespace hwprof {
class HardwareDescription;
}

// Register and DDR base addresses of one core, from the hardware description.
struct CoreRegisters {
  uint64_t statusRegister = 0;
  uint64_t controlRegister = 0;
  // Base of the core's DDR window: relative designation addresses are offsets from it.
  uint64_t ddrBase = 0;
};

// One RMEM word of one core that an RMEM entry of the bundle occupies.
struct RmemSlot {
  uint8_t type = 0;
  uint32_t index = 0;
  // RMEM base of the core + 4 x index.
  uint64_t address = 0;
};

// What the NPU task path needs to drive one group of cores.
struct CoreAddressTables {
  std::vector<uint64_t> controlRegisters;
  std::vector<uint64_t> statusRegisters;
  // Per input (output), the effective address on every core of the group.
  std::vector<std::vector<uint64_t>> inputAddresses;
  std::vector<std::vector<uint64_t>> outputAddresses;
};

// One request checked against one bundle. A plain value; only valid when the
// call that made it returned OK.
struct InferInfo {
  // Per input: the factors {height, width, channel} by which the request's
  // input exceeds the record's original dimensions.
  std::vector<std::vector<int32_t>> inputSeqlens;
  // Per output: the factors of the output; {1, 1, 1} unless a sequence length sets them.
  std::vector<std::vector<int32_t>> outputSeqlens;
  // Per batch (one row in the cache-size form): one value per RMEM entry of the bundle.
  std::vector<std::vector<int32_t>> rmemValues;
  // A MemoryFormat value; 0x7F in the record returned for a duplicated cache id.
  uint8_t memoryFormat = static_cast<uint8_t>(MemoryFormat::HWC);
  // Set by the run paths, never by the checks here.
  uint8_t inputDataType = static_cast<uint8_t>(DataType::Error);
  uint8_t outputDataType = static_cast<uint8_t>(DataType::Error);
  uint8_t mapped = 0;
  uint8_t ioInDevice = 0;
  std::vector<uint64_t> deviceAddresses;

  friend bool operator==(const InferInfo&, const InferInfo&) = default;
};

// The runtime description of one NPU bundle. Built once when a model is
// created and afterwards only read, by any number of threads, except that
// relocation at launch points it at the relocated bundle (setBundle). Tensor
// names and source shapes belong to the variants (ModelDesc), which may name
// one bundle's tensors differently.
class NPUOpDesc {
 public:
  // An empty description without a bundle.
  NPUOpDesc() = default;
  // Validates the bundle against the hardware and builds every designation,
  // the per-core address tables, the RMEM slots and the KV-cache areas.
  // `status` is OK or the code of the first failed step (one error line); the
  // object is complete only on OK. The bundle must outlive the object.
  NPUOpDesc(const zft::Bundle& bundle, const hwprof::HardwareDescription& hardware, StatusCode& status);

  // Points the description at another record (the relocated copy made at
  // launch) and rebuilds the cache areas from it; nothing else changes.
  StatusCode setBundle(const zft::Bundle& bundle);

  // The register and per-tensor addresses of one group of cores: `coreIds` in
  // the bundle's core mode, expanded over `candidates` of the same cluster in
  // Multi mode, or `globalCore` in the global modes. A core the bundle has no
  // configuration for gives InternalError.
  StatusCode getCoreAddressTables(CoreMode mode, const std::vector<CoreId>& coreIds,
                                  const std::vector<CoreId>& candidates, CoreId globalCore,
                                  CoreAddressTables& tables) const;

  // The user shapes of the outputs, with and without the batch, scaled by the
  // per-output factors (none, or three per output).
  StatusCode calcUserOutputShapes(int batch, MemoryFormat format, const std::vector<std::vector<int32_t>>& seqlens,
                                  std::vector<std::vector<int64_t>>& shapes,
                                  std::vector<std::vector<int64_t>>& batchedShapes) const;

  // One new tensor per entry of `outputSrcShapes`, the output source shapes
  // of the variant's NPU layer that runs this bundle (OpDesc). The factors
  // are none or three per output; other lists give no tensors (one error line).
  std::vector<tessar::Tensor> createOutputTensors(const std::vector<std::vector<int64_t>>& outputSrcShapes, int batch,
                                                  const std::vector<std::vector<int32_t>>& seqlens, tessar::DType dtype,
                                                  MemoryFormat format) const;
  std::vector<tessar::Tensor> createOutputTensors(const std::vector<std::vector<int64_t>>& outputSrcShapes, int batch,
                                                  tessar::DType dtype, MemoryFormat format) const;

  // Request checks. One shape per input record, of three entries or with a
  // leading batch entry. The batch form takes one BatchParam per batch, the
  // cache-size form one cache size. On any status but OK the record must not be used.
  InferInfo acquireInferInfo(const std::vector<std::vector<int64_t>>& shapes, bool isCHW,
                             const std::vector<BatchParam>& batchParams, StatusCode& status) const;
  InferInfo acquireInferInfo(const std::vector<std::vector<int64_t>>& shapes, bool isCHW, uint32_t cacheSize,
                             StatusCode& status) const;
  InferInfo acquireInferInfo(const std::vector<tessar::Tensor>& inputs, bool isCHW,
                             const std::vector<BatchParam>& batchParams, StatusCode& status) const;
  InferInfo acquireInferInfo(const std::vector<tessar::Tensor>& inputs, bool isCHW, uint32_t cacheSize,
                             StatusCode& status) const;

  // Not owned: the bundle lives in the model file object of the same model.
  const zft::Bundle* mBundle = nullptr;
  // One per input (output) record of the bundle, in record order.
  std::vector<Designation> mInputDesignations;
  std::vector<Designation> mOutputDesignations;
  // Per input: the element types it accepts; per output: the types it can be read as.
  std::vector<std::set<DataType>> mInputDataTypes;
  std::vector<std::set<DataType>> mOutputDataTypes;
  // One entry per core configuration of the bundle.
  std::map<CoreId, CoreRegisters> mCoreRegisters;
  std::map<CoreId, std::vector<RmemSlot>> mRmemSlots;
  // The bundle's KV-cache areas, from the file or synthesised between its inputs and outputs.
  std::vector<zft::CacheDesignation> mCacheDesignations;
  // The input channel block, kept for bundles without inputs: the request
  // checks round cache sizes by it.
  uint32_t mInputChannelBlock = 0;
};

// Checks every sequence-length record of a bundle against its tensors and RMEM entries.
StatusCode checkSequenceLengthValid(const zft::Bundle& bundle);

// The quantisation scale of one record: for inputs the reciprocals of the file
// values (real to NPU units), for outputs the values (NPU to real units).
// `channels` is the record's original channel count, which a per-channel list must match.
Scale readScale(const std::vector<float>& scales, bool perChannel, bool isInput, const std::vector<int8_t>& zeroPoints,
                bool hasZeroPoints, uint32_t channels, StatusCode& status);

// Copies the bundle's cache records, or synthesises one cache between the end
// of the inputs and the start of the outputs on every core. Addresses are
// effective: the core's DDR base (from `registers`) is added to relative ones.
StatusCode updateCacheDesignations(std::vector<zft::CacheDesignation>& designations, const zft::Bundle& bundle,
                                   const std::map<CoreId, CoreRegisters>& registers);

// Every factor of every input, then output, must be at least 1.
StatusCode validateInferInfoSeqlens(const InferInfo& info);

}  // namespace vantorel
