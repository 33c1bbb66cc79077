// Creates a model from a model file and prints what creation made of it.
//   nq_model_info [--core-mode MODE] FILE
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
#include "tool_arguments.h"
#include "tool_model.h"

namespace {

using namespace vantorel;

const std::string kUsage = std::string(
    "usage: nq_model_info [--core-mode MODE] FILE\n"
    "       nq_model_info --summary FILE\n"
    "Creates a model from the model file FILE and prints the status name; when it is OK, per variant its\n"
    "kind, its inputs and outputs (name, shape, element type), then the target cores. Exit status 1 when\n"
    "creation fails.\n"
    "  --summary         print the model summary instead (devices, core modes, per variant its shapes,\n"
    "                    data types and layers); exit status 1 when there is none\n") +
    kCoreModeUsage +
    "  -h, --help        print this text\n"
    "Environment: NQRUNTIME_LOG_LEVEL; NQRUNTIME_DEV_DUMP_GRAPH (a file that receives the layer graph);\n"
    "NQRUNTIME_RELOCATION_NO_SHARING and NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING, as creation reads them.\n";

void printTensors(const char* kind, const std::vector<std::string>& names,
                  const std::vector<std::vector<int64_t>>& shapes, DataType type) {
  for (size_t i = 0; i < names.size() && i < shapes.size(); ++i) {
    std::printf("%s %s %s %s\n", kind, names[i].c_str(), shapeText(shapes[i]).c_str(),
                toString(static_cast<zft::DataType>(type)).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  tools::ToolArguments arguments;
  if (const auto stop = tools::parseToolArguments(
          argc, argv, {kUsage.c_str(), {"--summary"}, {"--core-mode"}, 1, 1, {{"--core-mode", kCoreModes}}},
          arguments)) {
    return *stop;
  }
  const std::string& path = arguments.positional.front();
  if (arguments.switches.count("--summary") != 0) {
    if (!arguments.options.empty()) return tools::refuseCommandLine(kUsage.c_str(), "--summary takes no --core-mode");
    const std::string summary = getModelSummary(path);
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    return summary.empty() ? 1 : 0;
  }
  StatusCode status = StatusCode::OK;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(path, toolModelConfig(arguments), status);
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
