/*
 * Builds the JSON model description that presets pack into a metadata record. Each add...Layer
 * call appends a (name, description) pair to layers_ in call order. toJson keys every description
 * by its layer name and adds an "info" object whose layerOrder lists the names in that order,
 * beside the model's inputs, outputs and shape map. metadatumOf turns the document's MessagePack
 * bytes into a metadatum of type 0, so anything added to the document afterwards is absent from
 * that record.
 */
#include "zft/writer/model_desc_doc.h"

namespace vantorel::zft::writer {

namespace {

nlohmann::json layer(const std::string& name, const std::string& type, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, bool unsupported) {
  // Every layer starts with an empty removeActList, which only CPU layers replace.
  return {{"layerName", name},
          {"layerType", type},
          {"inputList", inputs},
          {"outputList", outputs},
          {"isUnsupported", unsupported},
          {"removeActList", nlohmann::json::array()}};
}

}  // namespace

void ModelDescDoc::addNPULayer(const std::string& name, std::vector<std::string> layerInputs,
                               std::vector<std::string> layerOutputs, std::optional<int> bundleIndex) {
  nlohmann::json desc = layer(name, "DeepLearning", layerInputs, layerOutputs, false);
  desc["srcShape"] = nlohmann::json::array({-1});
  if (bundleIndex) desc["bundleIndex"] = *bundleIndex;
  layers_.emplace_back(name, std::move(desc));
}

void ModelDescDoc::addCPULayer(const std::string& name, const std::string& type, std::vector<std::string> layerInputs,
                               std::vector<int64_t> srcShape, const nlohmann::json& attributes,
                               std::vector<std::string> removeActList) {
  // A CPU layer's only output is a tensor named after the layer. Attributes are merged last, so
  // any key in them replaces the one set here, srcShape included.
  nlohmann::json desc = layer(name, type, layerInputs, {name}, true);
  desc["srcShape"] = srcShape;
  desc["removeActList"] = removeActList;
  desc.update(attributes);
  layers_.emplace_back(name, std::move(desc));
}

void ModelDescDoc::addInputLayer(const std::string& name) {
  nlohmann::json desc = layer(name, "input", {}, {name}, true);
  // The shape is taken from shapes at call time, so it must be set first; a name without a shape
  // gets an empty srcShape.
  desc["srcShape"] = shapes.count(name) != 0 ? shapes.at(name) : std::vector<int64_t>{};
  layers_.emplace_back(name, std::move(desc));
}

void ModelDescDoc::addInputConstantLayer(const std::string& name, std::vector<int64_t> srcShape) {
  nlohmann::json desc = layer(name, "inputConstant", {}, {name}, true);
  desc["srcShape"] = srcShape;
  desc["constant"] = nlohmann::json::array({0.0});
  layers_.emplace_back(name, std::move(desc));
}

nlohmann::json ModelDescDoc::toJson() const {
  nlohmann::json order = nlohmann::json::array();
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [name, desc] : layers_) {
    order.push_back(name);
    // A repeated layer name appears twice in layerOrder, while its later description replaces the
    // earlier one.
    document[name] = desc;
  }
  nlohmann::json info = {{"modelInputList", inputs},
                         {"modelOutputList", outputs},
                         {"srcShapeMap", shapes},
                         {"layerOrder", order},
                         {"source", "zftgen"}};
  // supportBatchLLM is written only when it has been set.
  if (supportBatchLLM) info["supportBatchLLM"] = *supportBatchLLM;
  document["info"] = std::move(info);
  return document;
}

MetadatumSpec metadatumOf(const ModelDescDoc& doc) { return metadatumOf(doc.toMessagePack()); }

MetadatumSpec metadatumOf(std::vector<uint8_t> bytes) {
  MetadatumSpec spec;
  spec.record.type = 0;
  spec.record.size = static_cast<uint32_t>(bytes.size());
  spec.payload = std::move(bytes);
  return spec;
}

nlohmann::json paddedPoolingAttributes() {
  return {{"dataformats", {"NCHW"}},
          {"pad_mode", "constant"},
          {"pool_mode", "avgpool"},
          {"kernel_height", 1},
          {"kernel_width", 1},
          {"stride_height", 1 << 30},
          {"stride_width", 1 << 30},
          {"pad_north", 8191},
          {"pad_south", 8192},
          {"pad_west", 16383},
          {"pad_east", 16383},
          {"is_include_pad", true}};
}

}  // namespace vantorel::zft::writer
