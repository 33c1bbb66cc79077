// The operands of a host layer that takes two or three: the runtime inputs,
// in inputList order, merged with the layer's constants in the positions its
// flags name. Operands share storage with where they come from.

#include <array>
#include <cstddef>

#include "cpuops/op_desc.h"
#include "vcommon/log.h"

namespace vantorel {

std::pair<tessar::Tensor, tessar::Tensor> OpDesc::prepareInputs2(const std::vector<tessar::Tensor>& inputs) const {
  tessar::Tensor first;
  tessar::Tensor second;
  if (inputs.size() == 1) {
    if (!constant.defined()) {
      SPDLOG_ERROR(
          "Layer {} of type {} is expected to have two inputs, but only one input is provided from the previous "
          "layer. A constant value is required, but it cannot be found.",
          layerName, layerType);
    }
    if (isConstFirst) {
      first = constant;
      second = inputs[0];
    } else {
      first = inputs[0];
      second = constant;
    }
  } else if (inputs.size() == 2) {
    first = inputs[0];
    second = inputs[1];
  } else {
    SPDLOG_ERROR("The size of inputTensors is not 1 or 2, but {}", inputs.size());
  }
  return {first, second};
}

std::tuple<tessar::Tensor, tessar::Tensor, tessar::Tensor> OpDesc::prepareInputs3(
    const std::vector<tessar::Tensor>& inputs) const {
  const size_t n = inputs.size();
  if (n < 1 || n > 3) {
    SPDLOG_ERROR("inputTensor is expected to have 1, 2, or 3 elements, but it has {} elements.", n);
  }
  std::vector<tessar::Tensor> constants;
  if (constant.defined()) constants.push_back(constant);
  if (constant2.defined()) constants.push_back(constant2);
  if (n + constants.size() != 3) {
    SPDLOG_ERROR("Total number of constant and nonconstant inputs is expected to be 3, but it is {}.",
                 n + constants.size());
  }
  const std::array<bool, 3> flags{isConstFirst, isConstSecond, isConstThird};
  const size_t flagged = static_cast<size_t>(flags[0]) + flags[1] + flags[2];
  if (flagged != constants.size()) {
    SPDLOG_ERROR("Number of constant inputs is expected to be {}, but it is {}.", constants.size(), flagged);
  }
  // Each list is taken from its start; a list that runs out leaves its
  // positions undefined.
  std::array<tessar::Tensor, 3> operands;
  size_t nextInput = 0;
  size_t nextConstant = 0;
  for (size_t position = 0; position < operands.size(); ++position) {
    if (flags[position]) {
      if (nextConstant < constants.size()) operands[position] = constants[nextConstant++];
    } else if (nextInput < n) {
      operands[position] = inputs[nextInput++];
    }
  }
  return {operands[0], operands[1], operands[2]};
}

std::vector<double> asDoubleVector(const tessar::Tensor& tensor) {
  const tessar::Tensor values = tensor.to(tessar::DType::kF64).contiguous();
  if (!values.defined()) return {};
  const double* first = reinterpret_cast<const double*>(values.firstElement());
  return std::vector<double>(first, first + values.numel());
}

}  // namespace vantorel
