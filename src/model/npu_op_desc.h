#pragma once

#include <cstdint>
#include <vector>

#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel {

// One model input or output of an NPU bundle, as buffer acquisition and the
// device-resident data read it.
struct Designation {
  BufferInfo bufferInfo;
  Scale scale;
  // Element type in the NPU buffer (a DataType value).
  uint8_t dataType = static_cast<uint8_t>(DataType::Error);
  // The three HWC index tables: a run table of source offsets, run lengths and destination offsets.
  std::vector<int32_t> srcOffsets;
  std::vector<int32_t> runLengths;
  std::vector<int32_t> dstOffsets;
  // Channel alignment unit: channels per NPU channel block.
  uint32_t channelBlock = 0;
  // Fixed NPU row width in elements; 0 means the tensor's own width.
  uint32_t rowPitch = 0;
};

// The runtime description of one NPU bundle.
class NPUOpDesc {
 public:
  // Not owned: the bundle lives in the model file object of the same model.
  const zft::Bundle* mBundle = nullptr;
  // One per input (output) record of the bundle, in record order.
  std::vector<Designation> mInputDesignations;
  std::vector<Designation> mOutputDesignations;
};

}  // namespace vantorel
