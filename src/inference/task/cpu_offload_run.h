#pragma once

// The pieces of a variant run layer by layer (ModelImpl::runModel) that do
// not need the model: the tensors by name and one host layer's step.

#include <map>
#include <string>

#include "cpuops/op_desc.h"
#include "nqruntime/status_code.h"
#include "tessar/tensor.h"

namespace vantorel {

// The tensors of one request by name; entries share storage with the layers' results.
using TensorMap = std::map<std::string, tessar::Tensor>;

// A copy of `name` with every '/' replaced by '_', for file names.
std::string replaceSlashes(std::string name);

// The layer's inputs by the names of its inputList, in order. Model_BrokenZFT
// with one error line for a name no earlier layer or model input made.
StatusCode lookUpInputs(const OpDesc& layer, const TensorMap& tensors, std::vector<tessar::Tensor>& inputs);

// Runs one host layer on its inputs from `tensors` and stores its result
// under its name; with `dump` also writes it to "layer/" + its name as
// float32. Returns the status of the lookup or of the layer, or BadAlloc
// after one error line when the layer runs out of memory.
StatusCode runHostLayer(const OpDesc& layer, TensorMap& tensors, bool dump);

}  // namespace vantorel
