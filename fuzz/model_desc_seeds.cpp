// Writes model-description documents into a folder: the seeds of the
// model-description fuzz target.
//   model_desc_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zft/writer/model_desc_doc.h"

namespace {

using vantorel::zft::writer::ModelDescDoc;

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
    return 2;
  }
  std::vector<std::pair<std::string, ModelDescDoc>> docs;

  ModelDescDoc npuOnly = base();
  npuOnly.addInputLayer("image");
  npuOnly.addNPULayer("npu_0", {"image"}, {"scores"});
  docs.emplace_back("npu-only", npuOnly);

  ModelDescDoc indexed = base();
  indexed.supportBatchLLM = true;
  indexed.addNPULayer("npu_0", {"image"}, {"scores"}, 0);
  docs.emplace_back("bundle-index", indexed);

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

  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const auto& [name, doc] : docs) {
    const std::vector<uint8_t> bytes = doc.toMessagePack();
    std::ofstream file(dir / (name + ".msgpack"), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) return 1;
  }
  return 0;
}
