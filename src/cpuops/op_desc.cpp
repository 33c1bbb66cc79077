#include "cpuops/op_desc.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "vcommon/log.h"

namespace vantorel {

namespace {

// Types the host has no implementation of; they are refused before any of their keys is read.
bool isRefused(OpDescType type) {
  switch (type) {
    case OpDescType::Floor:
    case OpDescType::Minimum:
    case OpDescType::Rsqrt:
    case OpDescType::Erf:
    case OpDescType::HardSwish:
    case OpDescType::AddPartial:
    case OpDescType::DeviceBridge:
    case OpDescType::GemmConstant:
    case OpDescType::NonMaxSuppression:
    case OpDescType::StridedSlice:
    case OpDescType::Unpack:
    case OpDescType::Unknown:
      return true;
    default:
      return false;
  }
}

template <typename Integer>
Integer saturatingInteger(const nlohmann::json& value) {
  if (!value.is_number_float()) return value.get<Integer>();
  const double number = value.get<double>();
  constexpr double kLowest = static_cast<double>(std::numeric_limits<Integer>::min());
  // 2^31 and 2^63 are exact in a double; the largest integers are not.
  constexpr double kPastHighest = -kLowest;
  if (!(number >= kLowest)) return std::numeric_limits<Integer>::min();
  if (number >= kPastHighest) return std::numeric_limits<Integer>::max();
  return static_cast<Integer>(number);
}

}  // namespace

int32_t jsonToInt32(const nlohmann::json& value) { return saturatingInteger<int32_t>(value); }

int64_t jsonToInt64(const nlohmann::json& value) { return saturatingInteger<int64_t>(value); }

std::vector<int64_t> jsonToInt64List(const nlohmann::json& value) {
  if (!value.is_array()) return value.get<std::vector<int64_t>>();
  std::vector<int64_t> list;
  list.reserve(value.size());
  for (const nlohmann::json& element : value) list.push_back(jsonToInt64(element));
  return list;
}

OpDescType OpDescTypeMapper::fromString(const std::string& text) {
  static const std::unordered_map<std::string, OpDescType> kTypes = [] {
    static constexpr const char* kTexts[] = {"adding",
                                             "abs",
                                             "and",
                                             "div",
                                             "exp",
                                             "floor",
                                             "input",
                                             "matmul",
                                             "minimum",
                                             "multiply",
                                             "nonzero",
                                             "not",
                                             "relu",
                                             "rsqrt",
                                             "sqrt",
                                             "sigmoid",
                                             "softplus",
                                             "sub",
                                             "tanh",
                                             "erf",
                                             "hardswish",
                                             "addpartial",
                                             "addingconstant",
                                             "gridsample",
                                             "argmax",
                                             "cast",
                                             "concatenate",
                                             "clip",
                                             "devicebridge",
                                             "divconstant",
                                             "equal",
                                             "flatten",
                                             "gathernd",
                                             "gather",
                                             "gatherconstant",
                                             "gatherelements",
                                             "gemmconstant",
                                             "instancenormalization",
                                             "greater",
                                             "groupnormalization",
                                             "layernormalization",
                                             "less",
                                             "mod",
                                             "multiplyconstant",
                                             "nonmaxsuppression",
                                             "or",
                                             "pow",
                                             "pooling",
                                             "reducemax",
                                             "reducemean",
                                             "reduceprod",
                                             "reducesum",
                                             "reshape",
                                             "resize",
                                             "scatternd",
                                             "slice",
                                             "softmax",
                                             "squeeze",
                                             "stridedslice",
                                             "subconstant",
                                             "tile",
                                             "topkindices",
                                             "topkvalues",
                                             "transpose",
                                             "unpack",
                                             "unsqueeze",
                                             "where",
                                             "xor",
                                             "log",
                                             "split",
                                             "expand",
                                             "range",
                                             "inputconstant",
                                             "reducemin",
                                             "nms",
                                             "shape",
                                             "constantofshape",
                                             "bridge",
                                             "reverse",
                                             "headerview",
                                             "flip",
                                             "melottspiecewiserationalquadratictransform",
                                             "deeplearning"};
    static_assert(std::size(kTexts) == static_cast<size_t>(OpDescType::Unknown));
    std::unordered_map<std::string, OpDescType> table;
    for (size_t i = 0; i < std::size(kTexts); ++i) table.emplace(kTexts[i], static_cast<OpDescType>(i));
    return table;
  }();
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = kTypes.find(lower);
  if (it != kTypes.end()) return it->second;
  SPDLOG_ERROR("Unknown string representation of OpDescType: {}", text);
  return OpDescType::Unknown;
}

OpDesc::OpDesc(const nlohmann::json& desc, int defaultBundleIndex, StatusCode* status)
    : castTypes{{"float64", tessar::DType::kF64}, {"float32", tessar::DType::kF32}, {"int64", tessar::DType::kI64},
                {"int32", tessar::DType::kI32},   {"int8", tessar::DType::kI8},     {"uint8", tessar::DType::kU8},
                {"bool", tessar::DType::kBool}} {
  desc.at("layerName").get_to(layerName);
  desc.at("layerType").get_to(layerType);
  desc.at("inputList").get_to(inputList);
  desc.at("outputList").get_to(outputList);
  desc.at("isUnsupported").get_to(isUnsupported);
  if (isUnsupported) {
    srcShape = jsonToInt64List(desc.at("srcShape"));
    if (desc.contains("dataformats")) {
      desc.at("dataformats").get_to(dataformats);
    } else {
      dataformats = {"NCHW"};
    }
  } else {
    bundleIndex = desc.contains("bundleIndex") ? jsonToInt32(desc.at("bundleIndex")) : defaultBundleIndex;
  }
  if (desc.contains("removeActList")) {
    desc.at("removeActList").get_to(removeActList);
  } else {
    SPDLOG_WARN("No removeActList on \"{}\"", layerName);
  }
  *status = StatusCode::OK;

  if (isRefused(OpDescTypeMapper::fromString(layerType))) {
    SPDLOG_ERROR("Layer {} is not implemented yet in cpp.", layerType);
    *status = StatusCode::NotImplemented;
  }
}

}  // namespace vantorel
