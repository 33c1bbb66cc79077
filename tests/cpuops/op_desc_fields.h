#pragma once

// Every field of a layer record as text, so that a test states the fields a
// description sets and checks that all others keep their defaults; and the
// layer descriptions the tests start from; and the check of logged lines.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "cpuops/op_desc.h"
#include "tessar/tensor.h"

namespace cpuops_test {

using vantorel::OpDesc;
using vantorel::StatusCode;
namespace tessar = vantorel::tessar;

inline std::string tensorText(const tessar::Tensor& tensor) {
  if (!tensor.defined()) return "undefined";
  const tessar::Tensor values = tensor.to(tessar::DType::kF64).contiguous();
  const double* first = reinterpret_cast<const double*>(values.firstElement());
  return fmt::format("{} {} {}", tessar::dtypeName(tensor.dtype), tessar::formatShape(tensor.shape),
                     std::vector<double>(first, first + values.numel()));
}

inline std::map<std::string, std::string> fieldsOf(const OpDesc& d) {
  const auto view = [](const vantorel::ListView& v) { return fmt::format("{}+{}", v.start, v.length); };
  return {
      {"layerName", d.layerName},
      {"inputList", fmt::format("{}", d.inputList)},
      {"outputList", fmt::format("{}", d.outputList)},
      {"srcShape", fmt::format("{}", d.srcShape)},
      {"removeActList", fmt::format("{}", d.removeActList)},
      {"isUnsupported", fmt::format("{}", d.isUnsupported)},
      {"bundleIndex", fmt::format("{}", d.bundleIndex)},
      {"constantDType", tessar::dtypeName(d.constantDType)},
      {"perm", fmt::format("{}", d.perm)},
      {"permView", view(d.permView)},
      {"split", fmt::format("{}", d.split)},
      {"splitView", view(d.splitView)},
      {"repeats", fmt::format("{}", d.repeats)},
      {"repeatsView", view(d.repeatsView)},
      {"allowzero", fmt::format("{}", d.allowzero)},
      {"axis", fmt::format("{}", d.axis)},
      {"batchDims", fmt::format("{}", d.batchDims)},
      {"keepDims", fmt::format("{}", d.keepDims)},
      {"axes", fmt::format("{}", d.axes)},
      {"unsqueezeAxes", fmt::format("{}", d.unsqueezeAxes)},
      {"starts", fmt::format("{}", d.starts)},
      {"ends", fmt::format("{}", d.ends)},
      {"steps", fmt::format("{}", d.steps)},
      {"reverseAxes", fmt::format("{}", d.reverseAxes)},
      {"noopWithEmptyAxes", fmt::format("{}", d.noopWithEmptyAxes)},
      {"splitIndex", fmt::format("{}", d.splitIndex)},
      {"powExponent", tensorText(d.powExponent)},
      {"constant", tensorText(d.constant)},
      {"constant2", tensorText(d.constant2)},
      {"scale", tensorText(d.scale)},
      {"bias", tensorText(d.bias)},
      {"isConstFirst", fmt::format("{}", d.isConstFirst)},
      {"isConstSecond", fmt::format("{}", d.isConstSecond)},
      {"isConstThird", fmt::format("{}", d.isConstThird)},
      {"maxOutput", fmt::format("{}", d.maxOutput)},
      {"iouThreshold", fmt::format("{}", d.iouThreshold)},
      {"scoreThreshold", fmt::format("{}", d.scoreThreshold)},
      {"isCenter", fmt::format("{}", d.isCenter)},
      {"epsilon", fmt::format("{}", d.epsilon)},
      {"numGroup", fmt::format("{}", d.numGroup)},
      {"normalizedShape", fmt::format("{}", d.normalizedShape)},
      {"largest", fmt::format("{}", d.largest)},
      {"sorted", fmt::format("{}", d.sorted)},
      {"reduction", d.reduction},
      {"fmod", fmt::format("{}", d.fmod)},
      {"start", fmt::format("{}", d.start)},
      {"end", fmt::format("{}", d.end)},
      {"value", fmt::format("{}", d.value)},
      {"castType", tessar::dtypeName(d.castType)},
      {"resizeMode", d.resizeMode},
      {"dataformats", fmt::format("{}", d.dataformats)},
      {"clipMin", fmt::format("{}", d.clipMin)},
      {"clipMax", fmt::format("{}", d.clipMax)},
      {"alignCorner", fmt::format("{}", d.alignCorner)},
      {"gridMode", d.gridMode},
      {"gridPaddingMode", d.gridPaddingMode},
      {"poolMode", d.poolMode},
      {"kernelWidth", fmt::format("{}", d.kernelWidth)},
      {"kernelHeight", fmt::format("{}", d.kernelHeight)},
      {"strideWidth", fmt::format("{}", d.strideWidth)},
      {"strideHeight", fmt::format("{}", d.strideHeight)},
      {"padMode", d.padMode},
      {"padWest", fmt::format("{}", d.padWest)},
      {"padEast", fmt::format("{}", d.padEast)},
      {"padNorth", fmt::format("{}", d.padNorth)},
      {"padSouth", fmt::format("{}", d.padSouth)},
      {"isIncludePad", fmt::format("{}", d.isIncludePad)},
      {"newShape", fmt::format("{}", d.newShape)},
      {"filterChannels", fmt::format("{}", d.filterChannels)},
      {"numBins", fmt::format("{}", d.numBins)},
      {"tailBound", fmt::format("{}", d.tailBound)},
      {"castTypes", fmt::format("{}", d.castTypes.size())},
  };
}

// A host layer "l" of `type` reading the first `inputs` of "x", "y", "z", with `keys` added.
inline const std::string kInputNames[] = {"x", "y", "z"};

inline nlohmann::json hostLayer(const std::string& type, const nlohmann::json& keys = nlohmann::json::object(),
                                int inputs = 1) {
  nlohmann::json desc = {{"layerName", "l"},
                         {"layerType", type},
                         {"inputList", std::vector<std::string>(kInputNames, kInputNames + inputs)},
                         {"outputList", {"l"}},
                         {"isUnsupported", true},
                         {"srcShape", {1, 4}},
                         {"removeActList", nlohmann::json::array()}};
  desc.update(keys);
  return desc;
}

// The record of hostLayer(type, keys, inputs), which constructs with OK.
inline OpDesc layerOf(const std::string& type, const nlohmann::json& keys = nlohmann::json::object(),
                      int inputs = 1) {
  StatusCode status = StatusCode::InternalError;
  OpDesc desc(hostLayer(type, keys, inputs), 0, &status);
  EXPECT_EQ(status, StatusCode::OK) << type;
  return desc;
}

// `a` with the keys of `b` set over it.
inline nlohmann::json merged(nlohmann::json a, const nlohmann::json& b) {
  a.update(b);
  return a;
}

// Error lines as logged against the lines a test expects, in order; an
// expected line ending in '*' matches any line with that start.
inline void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i].back() == '*') {
      EXPECT_EQ(got[i].rfind(want[i].substr(0, want[i].size() - 1), 0), 0u) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

}  // namespace cpuops_test
