// nq_gc_check [--core-mode MODE] [--device NAME[:N]] MODEL.zft
// Creates the model, opens the accelerator (default "auto"), launches the
// model, runs one request of ones with the BatchParams {1, 0, i} for
// i = 0, 1, 2 and disposes it, printing "<step>: <status name>" for each
// step. Meant for a model with a GC executor launched with
// NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING set. Exit 0 when every step reports
// OK, 1 at the first that does not.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nqruntime/status_code.h"
#include "tool_model.h"

namespace {

const std::string kUsage = std::string(
    "usage: nq_gc_check [--core-mode MODE] [--device NAME[:N]] FILE\n"
    "Creates a model from the model file FILE (meant for one with a GC executor), opens the accelerator\n"
    "--device names, launches the model, runs one request of ones with the BatchParams {1, 0, i}, i < 3, and\n"
    "disposes it, printing \"<step>: <status name>\" for each step (create, open, launch, infer, dispose).\n"
    "Exit status 0 when every step is OK, 1 at the first that is not.\n") +
    vantorel::kCoreModeUsage + vantorel::kDeviceUsage +
    "  -h, --help        print this text\n"
    "Environment: NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING (set: the GC executor runs the request),\n"
    "NQRUNTIME_DEV_DUMP_GC_SCENARIO (a directory that receives each GlobalCore's scenario as gc<i>.bin),\n"
    "NQRUNTIME_NPU_TIMEOUT_MS, NQRUNTIME_DEV_EMULATED_PCIE, NQRUNTIME_LOG_LEVEL, and what creation, launch\n"
    "and a request read (see the README's Environment section).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel;
  CheckSubject subject;
  if (const auto stop = openCheckSubject(argc, argv, kUsage.c_str(), subject)) return *stop;
  const std::unique_ptr<ModelImpl>& model = subject.model;
  if (!report("launch", model->launch(*subject.accelerator))) return 1;
  if (model->mModelDescs.empty() || model->mModelDescs[0].mInputShapes.empty()) {
    std::fprintf(stderr, "nq_gc_check: the model has no input\n");
    return 1;
  }
  std::vector<int64_t> shape = model->mModelDescs[0].mInputShapes[0];
  shape.insert(shape.begin(), 1);
  int64_t count = 1;
  for (const int64_t extent : shape) count *= extent;
  std::vector<float> ones(static_cast<size_t>(count), 1.0f);
  std::vector<NDArray<float>> outputs;
  const std::vector<BatchParam> params = {{1, 0, 0}, {1, 0, 1}, {1, 0, 2}};
  const bool ran = report("infer", model->infer({NDArray<float>(ones.data(), shape)}, outputs, MemoryFormat::HWC, 0,
                                                params));
  const bool disposed = report("dispose", model->dispose());
  return ran && disposed ? 0 : 1;
}
