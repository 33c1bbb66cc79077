// Presets whose variant runs host layers after its NPU layer.

#include <nlohmann/json.hpp>

#include "zft/writer/model_desc_doc.h"
#include "zft/writer/presets.h"

namespace vantorel::zft::writer {

namespace {

// The echo model with its NPU layer "npu" from "image" to "feat".
ModelSpec echoWithHostLayers(uint32_t version, uint32_t target_device, ModelDescDoc& doc) {
  // The ModelSpec comes from echoModel, but the description is built in the caller's doc. The
  // shapes, the input layer and the NPU layer are added here so that each preset can append its
  // host layers after them and then pack the doc itself.
  ModelSpec d = echoModel(version, target_device);
  doc.inputs = {"image"};
  doc.shapes["image"] = {1, 4, 4, 3};
  doc.shapes["feat"] = {1, 4, 4, 3};
  doc.addInputLayer("image");
  doc.addNPULayer("npu", {"image"}, {"feat"});
  return d;
}

}  // namespace

ModelSpec cpuOffloadModel(uint32_t version, uint32_t target_device) {
  ModelDescDoc doc;
  ModelSpec d = echoWithHostLayers(version, target_device, doc);
  doc.outputs = {"probs", "classes"};
  doc.shapes["centered"] = {1, 4, 4, 3};
  doc.shapes["w"] = {3, 8};
  doc.shapes["mm"] = {1, 4, 4, 8};
  doc.shapes["logits"] = {1, 4, 4, 8};
  doc.shapes["probs"] = {1, 4, 4, 8};
  doc.shapes["classes"] = {1, 4, 4};
  // The weights are the 3 by 8 matrix in row-major order, entry (i, j) being ((5i + 3j) mod 7 - 3)
  // / 8, so values run from -0.375 to 0.375; for example i = 1, j = 2 gives 11 mod 7 = 4 and so
  // 0.125.
  nlohmann::json weights = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 8; ++j) weights.push_back(((5 * i + 3 * j) % 7 - 3) / 8.0);
  }
  nlohmann::json bias = nlohmann::json::array();
  // The bias for output channel j is j / 64, running from 0 up to 7/64.
  for (int j = 0; j < 8; ++j) bias.push_back(j / 64.0);
  doc.addCPULayer("centered", "SubConstant", {"feat"}, {1, 4, 4, 3},
                  {{"constant", {1, 2, 3}}, {"is_const_first", false}}, {"feat"});
  doc.addCPULayer("w", "InputConstant", {}, {3, 8}, {{"constant", weights}, {"constant_shape", {3, 8}}});
  // MatMul of "centered" (last axis 3) by "w" (3 by 8) widens the last axis from 3 to 8, matching
  // the {1, 4, 4, 8} shapes of "mm" and everything after it.
  doc.addCPULayer("mm", "MatMul", {"centered", "w"}, {1, 4, 4, 8}, nlohmann::json::object(), {"centered", "w"});
  doc.addCPULayer("logits", "AddingConstant", {"mm"}, {1, 4, 4, 8}, {{"constant", bias}}, {"mm"});
  doc.addCPULayer("probs", "Softmax", {"logits"}, {1, 4, 4, 8}, {{"axis", -1}});
  // "probs" and "classes" both read "logits"; the ArgMax over the last axis with keepdims false
  // drops that axis, leaving {1, 4, 4}.
  doc.addCPULayer("classes", "ArgMax", {"logits"}, {1, 4, 4}, {{"axis", -1}, {"keepdims", false}}, {"logits"});
  // The metadatum holds the document's bytes as packed here, so every layer must be added before
  // this line.
  d.metadata = {metadatumOf(doc)};
  return d;
}

ModelSpec cpuAliasModel(uint32_t version, uint32_t target_device) {
  ModelDescDoc doc;
  ModelSpec d = echoWithHostLayers(version, target_device, doc);
  // "feat", the NPU layer's output, is itself a model output next to the host layers built on it
  // and on "image".
  doc.outputs = {"table", "same", "feat", "copy"};
  doc.shapes["table"] = {4};
  doc.shapes["same"] = {1, 4, 4, 3};
  doc.shapes["copy"] = {1, 4, 4, 3};
  doc.addCPULayer("table", "InputConstant", {}, {4}, {{"constant", {1, 2, 3, 4}}});
  doc.addCPULayer("same", "Input", {"image"}, {1, 4, 4, 3});
  doc.addCPULayer("copy", "Cast", {"feat"}, {1, 4, 4, 3}, {{"data_type", "float32"}});
  d.metadata = {metadatumOf(doc)};
  return d;
}

ModelSpec cpuIndexRefusalModel(uint32_t version, uint32_t target_device) {
  ModelDescDoc doc;
  ModelSpec d = echoWithHostLayers(version, target_device, doc);
  doc.outputs = {"picked"};
  doc.shapes["picked"] = {1, 1, 4, 3};
  // The constant index 7 lies past the four entries of axis 1 of "feat".
  doc.addCPULayer("picked", "GatherConstant", {"feat"}, {1, 1, 4, 3}, {{"axis", 1}, {"constant", {7}}});
  d.metadata = {metadatumOf(doc)};
  return d;
}

ModelSpec cpuNnModel(uint32_t version, uint32_t target_device) {
  ModelDescDoc doc;
  ModelSpec d = echoWithHostLayers(version, target_device, doc);
  doc.outputs = {"resized", "mean"};
  doc.shapes["resized"] = {1, 6, 6, 3};
  doc.shapes["pooled"] = {1, 3, 4, 3};
  doc.shapes["mean"] = {1, 3};
  // Resize takes "feat" from 4 by 4 to 6 by 6.
  doc.addCPULayer("resized", "Resize", {"feat"}, {1, 6, 6, 3}, {{"resize_mode", "linear"}}, {"feat"});
  // One column of padding on each side makes the 6 by 6 map 6 by 8; a 2 by 2 kernel at stride 2
  // then gives 3 rows and 4 columns, the {1, 3, 4, 3} of "pooled".
  doc.addCPULayer("pooled", "Pooling", {"resized"}, {1, 3, 4, 3},
                  {{"dataformats", {"NHWC"}},
                   {"pad_mode", "constant"},
                   {"pool_mode", "avgpool"},
                   {"kernel_height", 2},
                   {"kernel_width", 2},
                   {"stride_height", 2},
                   {"stride_width", 2},
                   {"pad_west", 1},
                   {"pad_east", 1},
                   {"pad_north", 0},
                   {"pad_south", 0},
                   {"is_include_pad", true}});
  // Averaging over axes 2 and 1 without keeping them leaves batch and channel, {1, 3}.
  doc.addCPULayer("mean", "ReduceMean", {"pooled"}, {1, 3},
                  {{"reduce_axes", {2, 1}}, {"keep_dims", false}, {"noop_with_empty_axes", false}}, {"pooled"});
  d.metadata = {metadatumOf(doc)};
  return d;
}

}  // namespace vantorel::zft::writer
