#pragma once

// The pieces of a variant run layer by layer (ModelImpl::runModel) that do
// not need the model: the tensors by name, one host layer's step, and what a
// request holds.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
// after one error line when the layer runs out of memory. Within a
// HostWork::Scope the layer's work and memory are metered against its request's bounds.
StatusCode runHostLayer(const OpDesc& layer, TensorMap& tensors, bool dump);

// The bytes of storage the tensors of `tensors` keep alive, each block once,
// counted up to the furthest element its tensors reach; tensors over caller
// memory are not counted.
int64_t heldBytes(const TensorMap& tensors);

}  // namespace vantorel
