#pragma once

// Model-description documents for the file-level metadata ("@MMA") of model
// files: the variant's model inputs and outputs, tensor shapes and layers,
// encoded as MessagePack.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zft/writer/model_spec.h"

namespace vantorel::zft::writer {

class ModelDescDoc {
 public:
  std::vector<std::string> inputs;   // modelInputList
  std::vector<std::string> outputs;  // modelOutputList
  std::map<std::string, std::vector<int64_t>> shapes;  // srcShapeMap
  std::optional<bool> supportBatchLLM;

  // Layers are listed in layerOrder in the order they are added.
  // A layer the NPU runs; without an index the reader counts NPU layers.
  void addNPULayer(const std::string& name, std::vector<std::string> layerInputs, std::vector<std::string> layerOutputs,
                   std::optional<int> bundleIndex = std::nullopt);
  // A layer the host runs, of any type text, with the keys of its type
  // (`attributes`, a JSON object) and the tensors freed after it.
  void addCPULayer(const std::string& name, const std::string& type, std::vector<std::string> layerInputs,
                   std::vector<int64_t> srcShape, const nlohmann::json& attributes = nlohmann::json::object(),
                   std::vector<std::string> removeActList = {});
  // A model input's own layer, which the reader drops.
  void addInputLayer(const std::string& name);
  void addInputConstantLayer(const std::string& name, std::vector<int64_t> srcShape);

  // The document as a value, for changes no method makes.
  nlohmann::json toJson() const;
  std::vector<uint8_t> toMessagePack() const { return nlohmann::json::to_msgpack(toJson()); }

 private:
  std::vector<std::pair<std::string, nlohmann::json>> layers_;
};

// The keys of an average Pooling of a 1 x 1 window (NCHW) that pads a map of
// one element to 16,384 x 32,767 (2 GB of float) and strides past all but its
// first element: the largest map a host layer makes, for a result of one.
nlohmann::json paddedPoolingAttributes();

// A file-level metadata entry holding the document, or the given bytes as they stand.
MetadatumSpec metadatumOf(const ModelDescDoc& doc);
MetadatumSpec metadatumOf(std::vector<uint8_t> bytes);

}  // namespace vantorel::zft::writer
