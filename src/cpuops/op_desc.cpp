/*
 * Reads one layer's JSON description into an OpDesc. Typed accessors such as int32At find a key in
 * a map and convert its value, with numbers saturating at the ends of the target type; a missing
 * key throws the library's out_of_range, and a value of the wrong kind throws a type_error that
 * names the key, what it should hold and what it holds. The constructor reads the keys every layer
 * has, maps layerType to an OpDescType through a case-blind table, stops with NotImplemented for
 * types the host refuses, and otherwise hands over to readTypeKeys for the type's own keys, with
 * parseConstants reading any constant tensors.
 */
#include "cpuops/op_desc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/tensor_utils.h"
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
    // Unknown is refused as well, so a layerType missing from the text table stops the constructor
    // here.
    case OpDescType::Unknown:
      return true;
    default:
      return false;
  }
}

// Converts a JSON value to Integer, clamping what does not fit to the type's ends instead of
// wrapping: as int32, 3000000000 gives 2147483647 and -1e20 gives -2147483648. Values that are not
// numbers go to get<Integer>, which throws a type_error for kinds it cannot take.
template <typename Integer>
Integer saturatingInteger(const nlohmann::json& value) {
  constexpr Integer kLowestInteger = std::numeric_limits<Integer>::min();
  constexpr Integer kHighestInteger = std::numeric_limits<Integer>::max();
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    // Compared as uint64, so a value past int64's range, such as 2^64 - 1, still saturates to the
    // highest Integer.
    return number > static_cast<uint64_t>(kHighestInteger) ? kHighestInteger : static_cast<Integer>(number);
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    // Clamped in int64 before the narrowing cast, so the cast never sees a value outside Integer.
    return static_cast<Integer>(std::clamp<int64_t>(number, kLowestInteger, kHighestInteger));
  }
  if (!value.is_number_float()) return value.get<Integer>();
  const double number = value.get<double>();
  constexpr double kLowest = static_cast<double>(kLowestInteger);
  // 2^31 and 2^63 are exact in a double; the largest integers are not.
  constexpr double kPastHighest = -kLowest;
  // Written as a negated >= so that NaN, for which every comparison is false, also yields the
  // lowest value.
  if (!(number >= kLowest)) return kLowestInteger;
  // Anything below the cutoff truncates into range: as int32, 2147483647.9 gives 2147483647, while
  // 2147483648.0 saturates.
  if (number >= kPastHighest) return kHighestInteger;
  // The cast truncates toward zero, so -2.7 gives -2.
  return static_cast<Integer>(number);
}

template <typename Element, typename Convert>
std::vector<Element> convertList(const nlohmann::json& value, Convert convert) {
  // A non-list goes to the library's own vector conversion, which throws a type_error for it.
  if (!value.is_array()) return value.get<std::vector<Element>>();
  std::vector<Element> list;
  list.reserve(value.size());
  // Each element is converted on its own, so one out-of-range number saturates without affecting
  // its neighbours.
  for (const nlohmann::json& element : value) list.push_back(convert(element));
  return list;
}

}  // namespace

int32_t jsonToInt32(const nlohmann::json& value) { return saturatingInteger<int32_t>(value); }

int64_t jsonToInt64(const nlohmann::json& value) { return saturatingInteger<int64_t>(value); }

float jsonToFloat(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
  // Strings, lists, maps and null throw a type_error here.
  const double number = value.get<double>();
  // Halfway between the largest float and the next power of two: from there on
  // the nearest float is infinity.
  constexpr double kOverflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
  // Example: 3.5e38 lies past FLT_MAX (about 3.40282e38) plus half a step, so it becomes infinity;
  // no value outside float's range reaches the cast below, where such a conversion is undefined in
  // C++.
  if (number >= kOverflow) return std::numeric_limits<float>::infinity();
  if (number <= -kOverflow) return -std::numeric_limits<float>::infinity();
  // Finite values in range round to the nearest float.
  return static_cast<float>(number);
}

double jsonToDouble(const nlohmann::json& value) {
  // Checked first so that a boolean, like any other non-number, is refused with the library's code
  // 302, which convertAt then rewords.
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                             &value);
  }
  return value.get<double>();
}

std::vector<int32_t> jsonToInt32List(const nlohmann::json& value) {
  return convertList<int32_t>(value, jsonToInt32);
}

std::vector<int64_t> jsonToInt64List(const nlohmann::json& value) {
  return convertList<int64_t>(value, jsonToInt64);
}

std::vector<double> jsonToNumberList(const nlohmann::json& value) {
  // Elements are taken as doubles with no clamping; a string or map element throws a type_error.
  return convertList<double>(value, [](const nlohmann::json& element) { return element.get<double>(); });
}

namespace {

// What a value is, in the words of the error texts.
const char* kindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::object:
      return "a map";
    case nlohmann::json::value_t::array:
      // An empty list is named apart, since kindOf can list no element kinds for it.
      return value.empty() ? "an empty list" : "a list";
    case nlohmann::json::value_t::binary:
      return "binary data";
    default:
      // Every remaining kind, the integer, unsigned and floating numbers among them, is named a
      // number.
      return "a number";
  }
}

// The same, a list by the kinds it holds.
std::string kindOf(const nlohmann::json& value) {
  // Example: [1, "a", 2.5] gives "a list holding a number, a string", with each kind once, in
  // order of first appearance.
  if (!value.is_array() || value.empty()) return kindName(value);
  std::vector<std::string_view> kinds;
  for (const nlohmann::json& element : value) {
    const std::string_view kind = kindName(element);
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  return fmt::format("a list holding {}", fmt::join(kinds, ", "));
}

const nlohmann::json& valueAt(const nlohmann::json& desc, const std::string& key) {
  if (!desc.is_object()) {
    // A description that is not a map fails before any key is looked up, with the same code 302 as
    // a kind error.
    throw nlohmann::json::type_error::create(302, fmt::format("expected a map, found {}", kindOf(desc)), &desc);
  }
  const auto found = desc.find(key);
  if (found == desc.end()) {
    // A missing key throws out_of_range, which convertAt does not catch, so its message stays as
    // written here.
    throw nlohmann::json::out_of_range::create(403, fmt::format("key \"{}\" is missing", key), &desc);
  }
  return *found;
}

// The error for `value` under `key`, which holds `expected`.
nlohmann::json::type_error kindError(const std::string& key, const char* expected, const nlohmann::json& value) {
  return nlohmann::json::type_error::create(
      302, fmt::format("key \"{}\": expected {}, found {}", key, expected, kindOf(value)), &value);
}

// The value under `key` converted by `convert`; a value it refuses raises kindError.
template <typename Convert>
auto convertAt(const nlohmann::json& desc, const std::string& key, const char* expected, Convert convert) {
  // Looked up outside the try, so errors from valueAt pass through unchanged.
  const nlohmann::json& value = valueAt(desc, key);
  try {
    return convert(value);
  } catch (const nlohmann::json::type_error&) {
    // Only kind errors are reworded; e.g. "axis" holding "two" gives: key "axis": expected a
    // number, found a string.
    throw kindError(key, expected, value);
  }
}

constexpr const char* kNumber = "a number";
constexpr const char* kNumberList = "a list of numbers";

// The text of every type in a description, lower case; the lookup ignores case.
struct OpDescTypeText {
  OpDescType type;
  std::string_view text;
};
// Rows may stand in any order: the check below counts and compares them, and the lookup hashes the
// texts.
constexpr OpDescTypeText kOpDescTypeTexts[] = {
    {OpDescType::Adding, "adding"},
    {OpDescType::Abs, "abs"},
    {OpDescType::And, "and"},
    {OpDescType::Div, "div"},
    {OpDescType::Exp, "exp"},
    {OpDescType::Floor, "floor"},
    {OpDescType::Input, "input"},
    {OpDescType::MatMul, "matmul"},
    {OpDescType::Minimum, "minimum"},
    {OpDescType::Multiply, "multiply"},
    {OpDescType::NonZero, "nonzero"},
    {OpDescType::Not, "not"},
    {OpDescType::Relu, "relu"},
    {OpDescType::Rsqrt, "rsqrt"},
    {OpDescType::Sqrt, "sqrt"},
    {OpDescType::Sigmoid, "sigmoid"},
    {OpDescType::Softplus, "softplus"},
    {OpDescType::Sub, "sub"},
    {OpDescType::Tanh, "tanh"},
    {OpDescType::Erf, "erf"},
    {OpDescType::HardSwish, "hardswish"},
    {OpDescType::AddPartial, "addpartial"},
    {OpDescType::AddingConstant, "addingconstant"},
    {OpDescType::GridSample, "gridsample"},
    {OpDescType::ArgMax, "argmax"},
    {OpDescType::Cast, "cast"},
    {OpDescType::Concatenate, "concatenate"},
    {OpDescType::Clip, "clip"},
    {OpDescType::DeviceBridge, "devicebridge"},
    {OpDescType::DivConstant, "divconstant"},
    {OpDescType::Equal, "equal"},
    {OpDescType::Flatten, "flatten"},
    {OpDescType::GatherND, "gathernd"},
    {OpDescType::Gather, "gather"},
    {OpDescType::GatherConstant, "gatherconstant"},
    {OpDescType::GatherElements, "gatherelements"},
    {OpDescType::GemmConstant, "gemmconstant"},
    {OpDescType::InstanceNormalization, "instancenormalization"},
    {OpDescType::Greater, "greater"},
    {OpDescType::GroupNormalization, "groupnormalization"},
    {OpDescType::LayerNormalization, "layernormalization"},
    {OpDescType::Less, "less"},
    {OpDescType::Mod, "mod"},
    {OpDescType::MultiplyConstant, "multiplyconstant"},
    {OpDescType::NonMaxSuppression, "nonmaxsuppression"},
    {OpDescType::Or, "or"},
    {OpDescType::Pow, "pow"},
    {OpDescType::Pooling, "pooling"},
    {OpDescType::ReduceMax, "reducemax"},
    {OpDescType::ReduceMean, "reducemean"},
    {OpDescType::ReduceProd, "reduceprod"},
    {OpDescType::ReduceSum, "reducesum"},
    {OpDescType::Reshape, "reshape"},
    {OpDescType::Resize, "resize"},
    {OpDescType::ScatterND, "scatternd"},
    {OpDescType::Slice, "slice"},
    {OpDescType::Softmax, "softmax"},
    {OpDescType::Squeeze, "squeeze"},
    {OpDescType::StridedSlice, "stridedslice"},
    {OpDescType::SubConstant, "subconstant"},
    {OpDescType::Tile, "tile"},
    {OpDescType::TopKIndices, "topkindices"},
    {OpDescType::TopKValues, "topkvalues"},
    {OpDescType::Transpose, "transpose"},
    {OpDescType::Unpack, "unpack"},
    {OpDescType::Unsqueeze, "unsqueeze"},
    {OpDescType::Where, "where"},
    {OpDescType::Xor, "xor"},
    {OpDescType::Log, "log"},
    {OpDescType::Split, "split"},
    {OpDescType::Expand, "expand"},
    {OpDescType::Range, "range"},
    {OpDescType::InputConstant, "inputconstant"},
    {OpDescType::ReduceMin, "reducemin"},
    {OpDescType::Nms, "nms"},
    {OpDescType::Shape, "shape"},
    {OpDescType::ConstantOfShape, "constantofshape"},
    {OpDescType::Bridge, "bridge"},
    {OpDescType::Reverse, "reverse"},
    {OpDescType::HeaderView, "headerview"},
    {OpDescType::Flip, "flip"},
    {OpDescType::MelottsPiecewiseRationalQuadraticTransform, "melottspiecewiserationalquadratictransform"},
    {OpDescType::DeepLearning, "deeplearning"},
};

// Each type but Unknown has one text, and no text names two types: a type
// added to the enum without its text, or a row given the wrong type, fails
// the build instead of remapping the texts.
constexpr bool opDescTypeTextsComplete() {
  // Takes Unknown's value as the count of types, which holds while the enumerators run from 0 with
  // Unknown last.
  constexpr size_t kTypes = static_cast<size_t>(OpDescType::Unknown);
  if (std::size(kOpDescTypeTexts) != kTypes) return false;
  bool seen[kTypes] = {};
  for (const OpDescTypeText& row : kOpDescTypeTexts) {
    const size_t value = static_cast<size_t>(row.type);
    // A row for Unknown or beyond, or a second row for one type, fails the check.
    if (value >= kTypes || seen[value]) return false;
    seen[value] = true;
  }
  // The pairwise text check is quadratic but runs only at compile time.
  for (size_t i = 0; i < std::size(kOpDescTypeTexts); ++i) {
    for (size_t j = i + 1; j < std::size(kOpDescTypeTexts); ++j) {
      if (kOpDescTypeTexts[i].text == kOpDescTypeTexts[j].text) return false;
    }
  }
  return true;
}
static_assert(opDescTypeTextsComplete(), "every OpDescType but Unknown needs exactly one text of its own");

}  // namespace

std::string stringAt(const nlohmann::json& desc, const std::string& key) {
  // A number here is refused rather than turned into text.
  return convertAt(desc, key, "a string", [](const nlohmann::json& value) { return value.get<std::string>(); });
}

bool booleanAt(const nlohmann::json& desc, const std::string& key) {
  // Only true and false are read; 0 or 1 raises the kind error.
  return convertAt(desc, key, "true or false", [](const nlohmann::json& value) { return value.get<bool>(); });
}

int32_t int32At(const nlohmann::json& desc, const std::string& key) {
  // Clamps like jsonToInt32, so a bundleIndex of 5e9 reads as 2147483647.
  return convertAt(desc, key, kNumber, jsonToInt32);
}

// Unlike doubleAt, this accepts a boolean as 1 or 0 and caps overflow at infinity.
float floatAt(const nlohmann::json& desc, const std::string& key) { return convertAt(desc, key, kNumber, jsonToFloat); }

double doubleAt(const nlohmann::json& desc, const std::string& key) {
  return convertAt(desc, key, kNumber, jsonToDouble);
}

std::vector<int32_t> int32ListAt(const nlohmann::json& desc, const std::string& key) {
  return convertAt(desc, key, kNumberList, jsonToInt32List);
}

std::vector<int64_t> int64ListAt(const nlohmann::json& desc, const std::string& key) {
  return convertAt(desc, key, kNumberList, jsonToInt64List);
}

std::vector<double> numberListAt(const nlohmann::json& desc, const std::string& key) {
  return convertAt(desc, key, kNumberList, jsonToNumberList);
}

std::vector<std::string> stringListAt(const nlohmann::json& desc, const std::string& key) {
  // A list with a non-string element is reported by the kinds it holds, e.g. found a list holding
  // a string, a number.
  return convertAt(desc, key, "a list of strings",
                   [](const nlohmann::json& value) { return value.get<std::vector<std::string>>(); });
}

const nlohmann::json& mapAt(const nlohmann::json& desc, const std::string& key) {
  const nlohmann::json& value = valueAt(desc, key);
  // The result refers into desc and is valid only while desc lives.
  if (!value.is_object()) throw kindError(key, "a map", value);
  return value;
}

OpDescType OpDescTypeMapper::fromString(const std::string& text) {
  // Built once on the first call, under C++'s thread-safe initialisation of local statics, and
  // never freed, so it can still be used while the program exits.
  static const auto& kTypes = *new std::unordered_map<std::string, OpDescType>([] {
    std::unordered_map<std::string, OpDescType> table;
    for (const OpDescTypeText& row : kOpDescTypeTexts) table.emplace(row.text, row.type);
    return table;
  }());
  std::string lower = text;
  // Lowered through unsigned char, since tolower is undefined for negative char values; "MatMul"
  // becomes "matmul".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = kTypes.find(lower);
  if (it != kTypes.end()) return it->second;
  SPDLOG_ERROR("Unknown string representation of OpDescType: {}", text);
  // Unknown is refused by the constructor, so an unknown name ends with NotImplemented.
  return OpDescType::Unknown;
}

// Reads the common keys first, and the accessors throw when one is missing or ill-typed; status
// must point at a StatusCode and, when no exception escapes, holds OK or NotImplemented.
OpDesc::OpDesc(const nlohmann::json& desc, int defaultBundleIndex, StatusCode* status)
    : castTypes{{"float64", tessar::DType::kF64}, {"float32", tessar::DType::kF32}, {"int64", tessar::DType::kI64},
                {"int32", tessar::DType::kI32},   {"int8", tessar::DType::kI8},     {"uint8", tessar::DType::kU8},
                {"bool", tessar::DType::kBool}} {
  layerName = stringAt(desc, "layerName");
  layerType = stringAt(desc, "layerType");
  inputList = stringListAt(desc, "inputList");
  outputList = stringListAt(desc, "outputList");
  isUnsupported = booleanAt(desc, "isUnsupported");
  // Layers with isUnsupported set need srcShape and may name dataformats, which default to one
  // "NCHW" entry; the others take bundleIndex from the description or else defaultBundleIndex.
  if (isUnsupported) {
    srcShape = int64ListAt(desc, "srcShape");
    if (desc.contains("dataformats")) {
      dataformats = stringListAt(desc, "dataformats");
    } else {
      dataformats = {"NCHW"};
    }
  } else {
    bundleIndex = desc.contains("bundleIndex") ? int32At(desc, "bundleIndex") : defaultBundleIndex;
  }
  if (desc.contains("removeActList")) {
    removeActList = stringListAt(desc, "removeActList");
  } else {
    // Only warned about: the list keeps its initial value.
    SPDLOG_WARN("No removeActList on \"{}\"", layerName);
  }
  *status = StatusCode::OK;

  // The type is mapped only after the common keys are read, so a refused type still throws for a
  // missing common key.
  const OpDescType type = OpDescTypeMapper::fromString(layerType);
  if (isRefused(type)) {
    SPDLOG_ERROR("Layer {} is not implemented yet in cpp.", layerType);
    *status = StatusCode::NotImplemented;
    return;
  }
  // *status is OK here; readTypeKeys may change it to NotImplemented, and its accessors may throw.
  readTypeKeys(desc, type, status);
}

void OpDesc::readTypeKeys(const nlohmann::json& desc, OpDescType type, StatusCode* status) {
  using T = OpDescType;
  // Each helper reads one key with the shared kind errors, so every key below must be present
  // unless a check guards it.
  const auto integer = [&](const char* key) { return int32At(desc, key); };
  const auto boolean = [&](const char* key) { return booleanAt(desc, key); };
  const auto text = [&](const char* key) { return stringAt(desc, key); };
  const auto int32List = [&](const char* key) { return int32ListAt(desc, key); };
  const auto int64List = [&](const char* key) { return int64ListAt(desc, key); };
  // A view holds only offset 0 and the list's size, so it is taken of the member after the list is
  // stored.
  const auto viewOf = [](const std::vector<int64_t>& list) { return ListView{0, list.size()}; };
  // A value list with its shape list, read shape first.
  const auto shapedTensor = [&](const char* shapeKey, const char* valuesKey) {
    const std::vector<int64_t> shape = int64List(shapeKey);
    // Example: scale_shape [2, 3] with six values gives a 2 by 3 tensor of constantDType.
    const tessar::Tensor values = toTensor(numberListAt(desc, valuesKey));
    return values.reshape(shape).to(constantDType);
  };
  // Reads scale, bias and epsilon in that order for the three normalisation types; the first
  // missing key throws.
  const auto normalisation = [&] {
    scale = shapedTensor("scale_shape", "scale");
    bias = shapedTensor("bias_shape", "bias");
    epsilon = doubleAt(desc, "epsilon");
  };

  switch (type) {
    case T::And:
    case T::Or:
    case T::Xor:
    case T::Equal:
    case T::Greater:
    case T::Less:
    case T::Where:
    case T::AddingConstant:
    case T::SubConstant:
    case T::MultiplyConstant:
    case T::DivConstant:
    case T::Expand:
    case T::Range:
    case T::InputConstant:
      // These types take nothing but constants and their position flags.
      parseConstants(desc);
      break;
    case T::GridSample:
      // align_corner is read as a number, not as true or false.
      alignCorner = integer("align_corner");
      gridMode = text("grid_mode");
      gridPaddingMode = text("grid_padding_mode");
      parseConstants(desc);
      break;
    case T::ArgMax:
      axis = integer("axis");
      keepDims = boolean("keepdims");
      break;
    case T::Cast: {
      const std::string name = text("data_type");
      const auto found = castTypes.find(name);
      // Names match exactly: "Float32" is not found, since the cast table holds lower-case names
      // and the name is not lowered.
      if (found == castTypes.end()) {
        SPDLOG_ERROR("Unsupported cast: {}", name);
        *status = StatusCode::NotImplemented;
        // castType keeps its earlier value; only the status reports the refusal.
        break;
      }
      castType = found->second;
      break;
    }
    case T::Concatenate:
    case T::Flatten:
    case T::GatherElements:
    case T::Softmax:
      axis = integer("axis");
      break;
    case T::Clip:
      clipMin = floatAt(desc, "clip_min_value");
      clipMax = floatAt(desc, "clip_max_value");
      break;
    case T::GatherND:
      parseConstants(desc);
      batchDims = integer("batch_dims");
      break;
    case T::Gather:
    case T::GatherConstant:
      parseConstants(desc);
      axis = integer("axis");
      break;
    case T::InstanceNormalization:
      normalisation();
      break;
    case T::GroupNormalization:
      normalisation();
      numGroup = integer("num_group");
      break;
    case T::LayerNormalization:
      normalisation();
      normalizedShape = int64List("normalized_shape");
      break;
    case T::Mod:
      fmod = integer("fmod");
      parseConstants(desc);
      break;
    case T::Pow:
      powExponent = shapedTensor("pow_shape", "pow");
      break;
    case T::Pooling:
      padMode = text("pad_mode");
      poolMode = text("pool_mode");
      kernelHeight = integer("kernel_height");
      kernelWidth = integer("kernel_width");
      strideHeight = integer("stride_height");
      strideWidth = integer("stride_width");
      padWest = integer("pad_west");
      padEast = integer("pad_east");
      padNorth = integer("pad_north");
      padSouth = integer("pad_south");
      isIncludePad = boolean("is_include_pad");
      break;
    case T::ReduceMax:
    case T::ReduceMean:
    case T::ReduceProd:
    case T::ReduceSum:
    case T::ReduceMin:
      // Reduce types use keep_dims and reduce_axes, where ArgMax uses keepdims and Slice uses
      // axes.
      keepDims = boolean("keep_dims");
      noopWithEmptyAxes = boolean("noop_with_empty_axes");
      axes = int32List("reduce_axes");
      break;
    case T::Reshape:
      allowzero = boolean("allowzero");
      // An absent or null newShape falls back to srcShape as the constructor read it.
      if (desc.contains("newShape") && !desc.at("newShape").is_null()) {
        newShape = int64List("newShape");
      } else {
        newShape = srcShape;
      }
      parseConstants(desc);
      break;
    case T::Resize:
      resizeMode = text("resize_mode");
      // The comparison is exact; any other mode is kept in resizeMode but marks the layer
      // NotImplemented.
      if (resizeMode != "nearest" && resizeMode != "linear") {
        SPDLOG_ERROR("Unsupported Resize Mode: {}", resizeMode);
        *status = StatusCode::NotImplemented;
      }
      break;
    case T::ScatterND:
      parseConstants(desc);
      reduction = text("reduction");
      // Writes always replace: a reduction would be read as a replacement.
      if (!reduction.empty() && reduction != "none") {
        SPDLOG_ERROR("Unsupported ScatterND reduction: {}", reduction);
        *status = StatusCode::NotImplemented;
      }
      break;
    case T::Slice:
      // The four lists are read as given; their lengths are not compared here.
      axes = int32List("axes");
      starts = int32List("starts");
      ends = int32List("ends");
      steps = int32List("steps");
      break;
    case T::Squeeze:
    case T::Unsqueeze:
    case T::Flip:
      axes = int32List("axes");
      break;
    case T::Tile:
      repeats = int64List("repeats");
      repeatsView = viewOf(repeats);
      break;
    case T::TopKIndices:
    case T::TopKValues:
      parseConstants(desc);
      axis = integer("axis");
      largest = boolean("largest");
      sorted = boolean("sorted");
      break;
    case T::Transpose:
      perm = int64List("perm");
      permView = viewOf(perm);
      break;
    case T::Split:
      split = int64List("split");
      splitView = viewOf(split);
      axis = integer("axis");
      splitIndex = integer("split_index");
      break;
    case T::Nms:
      maxOutput = integer("max_output");
      iouThreshold = doubleAt(desc, "iou_thres");
      scoreThreshold = doubleAt(desc, "score_thres");
      isCenter = boolean("is_center");
      break;
    case T::Shape:
      start = integer("start");
      end = integer("end");
      break;
    case T::ConstantOfShape:
      value = floatAt(desc, "value");
      break;
    case T::Bridge:
      // Bridge stores its squeeze axes in axes and its permute axes in perm, with a view as
      // Transpose has.
      axes = int32List("squeeze_axes");
      unsqueezeAxes = int32List("unsqueeze_axes");
      perm = int64List("permute_axes");
      permView = viewOf(perm);
      break;
    case T::Reverse:
      reverseAxes = int64List("reverse_axes");
      break;
    case T::MelottsPiecewiseRationalQuadraticTransform:
      filterChannels = integer("filter_channels");
      numBins = integer("num_bins");
      tailBound = floatAt(desc, "tail_bound");
      break;
    default:
      // The types without keys of their own.
      break;
  }
}

void OpDesc::parseConstants(const nlohmann::json& desc) {
  // Kept only with at least one element, or without dimensions.
  const auto keep = [](tessar::Tensor tensor) {
    // Example: a tensor of shape [0] or [2, 0] is dropped, while one with no dimensions is kept
    // with its single value.
    return tensor.defined() && (tensor.numel() > 0 || tensor.dim() == 0) ? tensor : tessar::Tensor();
  };
  // An absent key gives an undefined tensor, which keep also turns into the empty Tensor.
  constant = keep(parseConstantTensor(desc, "constant"));
  constant2 = keep(parseConstantTensor(desc, "constant2"));
  // Each flag is set only when present; otherwise it keeps its earlier value.
  if (desc.contains("is_const_first")) isConstFirst = booleanAt(desc, "is_const_first");
  if (desc.contains("is_const_second")) isConstSecond = booleanAt(desc, "is_const_second");
  if (desc.contains("is_const_third")) isConstThird = booleanAt(desc, "is_const_third");
}

tessar::Tensor OpDesc::parseConstantTensor(const nlohmann::json& desc, const std::string& key) const {
  if (!desc.contains(key)) return tessar::Tensor();
  // Values are read as doubles and then converted to constantDType.
  tessar::Tensor tensor = toTensor(numberListAt(desc, key)).to(constantDType);
  const std::string shapeKey = key + "_shape";
  // The shape sits under the key plus "_shape", e.g. constant_shape, and may be absent.
  if (desc.is_object() && desc.contains(shapeKey)) {
    const std::vector<int32_t> shape = int32ListAt(desc, shapeKey);
    // An empty shape leaves the flat list: constant [1, 2, 3, 4] with constant_shape [2, 2]
    // becomes 2 by 2, while with [] it stays of shape [4].
    if (!shape.empty()) tensor = tensor.reshape(std::vector<int64_t>(shape.begin(), shape.end()));
  }
  return tensor;
}

}  // namespace vantorel
