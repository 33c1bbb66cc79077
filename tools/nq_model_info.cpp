// Creates a model from a model file with the default configuration and prints
// what creation made of it.
//   nq_model_info FILE
//   nq_model_info --summary FILE
// Prints the status name; on OK, per variant its kind, inputs and outputs
// (name, shape, element type), then the target cores. Exits 1 when creation
// fails. With --summary it prints the model summary as it stands and exits 1
// when there is none.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/type.h"
#include "nqruntime/accelerator.h"
#include "model/core_mode_table.h"
#include "model/model_impl.h"
#include "model/model_summary.h"
#include "nqruntime/status_code.h"

namespace {

using namespace vantorel;

void printTensors(const char* kind, const std::vector<std::string>& names,
                  const std::vector<std::vector<int64_t>>& shapes, DataType type) {
  for (size_t i = 0; i < names.size() && i < shapes.size(); ++i) {
    std::printf("%s %s %s %s\n", kind, names[i].c_str(), shapeText(shapes[i]).c_str(),
                toString(static_cast<zft::DataType>(type)).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--summary") {
    const std::string summary = getModelSummary(argv[2]);
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    return summary.empty() ? 1 : 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: nq_model_info [--summary] FILE\n");
    return 2;
  }
  StatusCode status = StatusCode::OK;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(argv[1], ModelConfig(), status);
  std::printf("%s\n", statusCodeToString(status).c_str());
  if (!model) return 1;
  for (size_t v = 0; v < model->mModelDescs.size(); ++v) {
    const ModelDesc& desc = model->mModelDescs[v];
    std::printf("variant %zu %s\n", v, desc.mNPUOnly ? "NPU-only" : "CPU offload");
    printTensors("input", desc.mModelInputNames, desc.mInputShapes, model->mInputDataTypes[v]);
    printTensors("output", desc.mModelOutputNames, desc.mOutputShapes, model->mOutputDataTypes[v]);
  }
  for (const CoreId& id : model->mTargetCoreIds) {
    std::printf("target %s %s\n", toString(id.cluster).c_str(), toString(id.core).c_str());
  }
  return 0;
}
