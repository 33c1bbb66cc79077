/*
 * Gives element types a display name and a width in bytes: toString takes the model-file enum, and
 * dataTypeSize takes the runtime's enum.
 */
#include "core/type.h"

#include "vcommon/log.h"

namespace vantorel {

std::string toString(zft::DataType type) {
  switch (type) {
    case zft::DataType::Float32:
      return "Float32";
    case zft::DataType::Float16:
      return "Float16";
    case zft::DataType::Int8:
      return "Int8";
    case zft::DataType::Uint8:
      return "Uint8";
    case zft::DataType::BInt16:
      return "BInt16";
    case zft::DataType::Error:
      return "Error";
  }
  // Reached only by a value that matches no case above.
  SPDLOG_ERROR(
      "Unhandled zft::DataType value (raw = {:x}): reached unreachable code path. zft::DataType enum may be "
      "incomplete or corrupted.",
      static_cast<unsigned>(type));
  return "Unreachable";
}

uint64_t dataTypeSize(DataType type) {
  switch (type) {
    case DataType::Float32:
      return 4;
    case DataType::Float16:
    case DataType::BInt16:
      return 2;
    // Any type not listed above, known or not, counts as one byte.
    default:
      return 1;
  }
}

}  // namespace vantorel
