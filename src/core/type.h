#pragma once

#include <cstdint>
#include <string>

#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel {

// Name of a model-file element type for messages: "Float32" ... "Error";
// "Unreachable" (and one error line) for a value without a name.
std::string toString(zft::DataType type);

// Bytes of one element: 4 for Float32, 2 for Float16 and BInt16, 1 for every
// other type.
uint64_t dataTypeSize(DataType type);

}  // namespace vantorel
