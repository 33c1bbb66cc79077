#pragma once

#include <string>

#include "zft/zft.h"

namespace vantorel {

// Name of a model-file element type for messages: "Float32" ... "Error";
// "Unreachable" (and one error line) for a value without a name.
std::string toString(zft::DataType type);

}  // namespace vantorel
