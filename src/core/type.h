#pragma once

#include <cstdint>
#include <string>

#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel {

// Element order of the caller's tensors.
enum class MemoryFormat : uint8_t { HWC = 0, CHW = 1 };

// Name of a model-file element type for messages: "Float32" ... "Error";
// "Unreachable" (and one error line) for a value without a name.
std::string toString(zft::DataType type);

// Bytes of one element: 4 for Float32, 2 for Float16 and BInt16, 1 for every
// other type.
uint64_t dataTypeSize(DataType type);

}  // namespace vantorel
