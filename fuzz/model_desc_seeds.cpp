// Writes model-description documents into a folder: the seeds of the
// model-description fuzz target.
//   model_desc_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "zft/writer/model_desc_doc.h"

namespace {

using vantorel::zft::writer::ModelDescDoc;

// Every seed starts from a copy of this document: one input "image" and one output "scores", each
// shaped 1x4x4x3, with shapes but no layers, so each seed adds its own layers and overrides
// outputs and shapes as it needs.
ModelDescDoc base() {
  ModelDescDoc doc;
  doc.inputs = {"image"};
  doc.outputs = {"scores"};
  doc.shapes = {{"image", {1, 4, 4, 3}}, {"scores", {1, 4, 4, 3}}};
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: model_desc_seeds DIR\n");
    // Status 2 marks a usage error, apart from the status 1 that a failed write returns below.
    return 2;
  }
  // Pairs of seed name and document; the name becomes the file name, so a repeated name would
  // truncate and overwrite the earlier seed's file.
  std::vector<std::pair<std::string, ModelDescDoc>> docs;

  ModelDescDoc npuOnly = base();
  npuOnly.addInputLayer("image");
  npuOnly.addNPULayer("npu_0", {"image"}, {"scores"});
  docs.emplace_back("npu-only", npuOnly);

  // Unlike npu-only, this seed adds no input layer; it sets supportBatchLLM and passes the extra
  // argument 0 to addNPULayer.
  ModelDescDoc indexed = base();
  indexed.supportBatchLLM = true;
  indexed.addNPULayer("npu_0", {"image"}, {"scores"}, 0);
  docs.emplace_back("bundle-index", indexed);

  // A host layer sits on each side of the NPU layer: image plus const gives sum, the NPU maps sum
  // to scores, and Flatten turns scores into out, shaped 1x48 because 4*4*3 = 48. Renaming the
  // output to out makes scores an intermediate tensor, and each new tensor gets its own shape
  // entry.
  ModelDescDoc offload = base();
  offload.outputs = {"out"};
  offload.shapes["const"] = {1};
  offload.shapes["sum"] = {1, 4, 4, 3};
  offload.shapes["out"] = {1, 48};
  offload.addInputConstantLayer("const", {1});
  offload.addCPULayer("sum", "adding", {"image", "const"}, {1, 4, 4, 3});
  offload.addNPULayer("npu_0", {"sum"}, {"scores"});
  offload.addCPULayer("out", "Flatten", {"scores"}, {1, 48});
  docs.emplace_back("cpu-offload", offload);

  // One seed per family of host layer, each with the keys of its type.
  const std::vector<std::tuple<std::string, std::string, int, nlohmann::json>> families = {
      {"unary", "Sigmoid", 1, nlohmann::json::object()},
      {"binary", "Adding", 2, nlohmann::json::object()},
      {"constant", "SubConstant", 1, {{"constant", {1, 2, 3}}, {"constant_shape", {1, 3}}, {"is_const_first", true}}},
      {"logic", "And", 1, {{"constant", {1}}, {"is_const_second", true}}},
      {"mod", "Mod", 1, {{"fmod", 1}, {"constant", {3}}}},
      {"where", "Where", 1,
       {{"constant", {1}}, {"constant2", {0}}, {"is_const_second", true}, {"is_const_third", true}}},
      {"cast", "Cast", 1, {{"data_type", "int64"}}},
      {"clip", "Clip", 1, {{"clip_min_value", -1}, {"clip_max_value", 1}}},
      {"softmax", "Softmax", 1, {{"axis", -1}}},
      {"argmax", "ArgMax", 1, {{"axis", -1}, {"keepdims", false}}},
      {"topk", "TopKValues", 1, {{"constant", {2}}, {"axis", -1}, {"largest", true}, {"sorted", true}}},
      {"range", "Range", 1, {{"constant", {0}}, {"constant2", {1}}, {"is_const_first", true}, {"is_const_third", true}}},
      {"nonzero", "NonZero", 1, nlohmann::json::object()},
      {"pow", "Pow", 1, {{"pow_shape", {1}}, {"pow", {2}}}},
      {"normalisation", "LayerNormalization", 1,
       {{"scale_shape", {3}}, {"scale", {1, 1, 1}}, {"bias_shape", {3}}, {"bias", {0, 0, 0}}, {"epsilon", 1e-5},
        {"normalized_shape", {3}}}},
      {"pooling", "Pooling", 1,
       {{"pad_mode", "valid"}, {"pool_mode", "avg"}, {"kernel_height", 2}, {"kernel_width", 2}, {"stride_height", 2},
        {"stride_width", 2}, {"pad_west", 0}, {"pad_east", 0}, {"pad_north", 0}, {"pad_south", 0},
        {"is_include_pad", false}}},
      {"reduce", "ReduceMean", 1, {{"keep_dims", true}, {"noop_with_empty_axes", false}, {"reduce_axes", {-1}}}},
      {"reshape", "Reshape", 1, {{"allowzero", false}, {"newShape", {1, 48}}}},
      {"resize", "Resize", 1, {{"resize_mode", "nearest"}}},
      {"slice", "Slice", 1, {{"axes", {1}}, {"starts", {0}}, {"ends", {2}}, {"steps", {1}}}},
      {"split", "Split", 1, {{"split", {1, 2}}, {"axis", -1}, {"split_index", 1}}},
      {"shape", "Transpose", 1, {{"perm", {0, 3, 1, 2}}}},
      {"bridge", "Bridge", 1, {{"squeeze_axes", {0}}, {"unsqueeze_axes", {0}}, {"permute_axes", {0, 1, 2, 3}}}},
      {"gather", "GatherND", 1, {{"constant", {0}}, {"batch_dims", 0}}},
      {"nms", "nms", 1, {{"max_output", 4}, {"iou_thres", 0.5}, {"score_thres", 0.1}, {"is_center", true}}},
      {"spline", "MeloTTSPiecewiseRationalQuadraticTransform", 1,
       {{"filter_channels", 3}, {"num_bins", 4}, {"tail_bound", 5}}},
  };
  // Each family yields a document named host-<family>, for example host-softmax. In it, the NPU
  // layer writes features, and a host layer of the family's type reads features and writes the
  // model output host. Both tensors are 1x4x4x3, and the family's keys go to addCPULayer.
  for (const auto& [family, type, inputs, keys] : families) {
    ModelDescDoc doc = base();
    doc.outputs = {"host"};
    doc.shapes["features"] = {1, 4, 4, 3};
    doc.shapes["host"] = {1, 4, 4, 3};
    doc.addInputLayer("image");
    doc.addNPULayer("npu_0", {"image"}, {"features"});
    std::vector<std::string> names = {"features"};
    // Only the binary family takes two inputs; its second is the model input image, whose shape
    // matches features.
    if (inputs == 2) names.push_back("image");
    doc.addCPULayer("host", type, names, {1, 4, 4, 3}, keys, {"features"});
    docs.emplace_back("host-" + family, doc);
  }

  // The folder is created only after every document is built; create_directories throws
  // std::filesystem::filesystem_error when it cannot be made.
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const auto& [name, doc] : docs) {
    const std::vector<uint8_t> bytes = doc.toMessagePack();
    std::ofstream file(dir / (name + ".msgpack"), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write stops the run with status 1, and any files written before it stay in
    // the folder.
    if (!file) return 1;
  }
  return 0;
}
