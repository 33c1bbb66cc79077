#pragma once

// The pieces of a variant run layer by layer (ModelImpl::runModel) that do
// not need the model: the tensors by name, one host layer's step, and what a
// request holds.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpuops/op_desc.h"
#include "nqruntime/status_code.h"
#include "tessar/tensor.h"
#include "tessar/work_meter.h"

namespace vantorel {

// The tensors of one request by name; entries share storage with the layers' results.
using TensorMap = std::map<std::string, tessar::Tensor>;

// The storage the tensors of one request keep alive, kept as its entries come
// and go, so that the check after each layer costs nothing however many are
// held: each block once, counted up to the furthest element a tensor that
// held it reached, until no tensor holds it; tensors over caller memory are
// not counted.
class HeldStorage {
 public:
  void add(const tessar::Tensor& tensor);
  // Undoes one add of a tensor over the same block.
  void remove(const tessar::Tensor& tensor);
  int64_t bytes() const { return bytes_; }

 private:
  struct Block {
    const void* storage;
    int64_t reach;
    int64_t holders;
  };
  // A request holds few blocks: a list is searched until it holds more than
  // this many, and an index besides it from then on.
  static constexpr size_t kListedBlocks = 32;

  Block* find(const void* storage);
  void reindex();

  std::vector<Block> blocks_;
  std::unordered_map<const void*, size_t> index_;
  int64_t bytes_ = 0;
};

// Stores `tensor` under `name`, replacing an entry of that name, and keeps
// `held`, if any, in step.
void putTensor(TensorMap& tensors, HeldStorage* held, const std::string& name, tessar::Tensor tensor);
// Erases the entry of `name`, if any, and keeps `held`, if any, in step.
void eraseTensor(TensorMap& tensors, HeldStorage* held, const std::string& name);

// A copy of `name` with every '/' replaced by '_', for file names.
std::string replaceSlashes(std::string name);

// The layer's inputs by the names of its inputList, in order. Model_BrokenZFT
// with one error line for a name no earlier layer or model input made. Within
// a meter's scope (tessar/work_meter.h) each lookup is charged as work, and,
// with `records`, the copies' records as bytes it holds; when the meter ends
// them, Model_PredictError without a line of their own.
StatusCode lookUpInputs(const OpDesc& layer, const TensorMap& tensors, std::vector<tessar::Tensor>& inputs,
                        tessar::ChargedBytes* records = nullptr);

// Runs one host layer on its inputs from `tensors` and stores its result
// under its name (keeping `held`, if any, in step); with `dump` also writes
// it to "layer/" + its name as float32. Returns the status of the lookup or
// of the layer, or BadAlloc after one error line when the layer runs out of
// memory. Within a HostWork::Scope the lookups, the layer's work and its
// memory are metered against its request's bounds.
StatusCode runHostLayer(const OpDesc& layer, TensorMap& tensors, bool dump, HeldStorage* held = nullptr);

// The bytes of storage the tensors of `tensors` keep alive, as HeldStorage
// counts them.
int64_t heldBytes(const TensorMap& tensors);

}  // namespace vantorel
