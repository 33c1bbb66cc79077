// nq_gc_check MODEL.zft
// Creates the model, opens the "auto" accelerator, launches the model, runs
// one request of ones with the BatchParams {1, 0, i} for i = 0, 1, 2 and
// disposes it, printing "<step>: <status name>" for each step. Meant for a
// model with a GC executor launched with NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING
// set. Exit 0 when every step reports OK, 1 at the first that does not.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "model/model_impl.h"
#include "nqruntime/status_code.h"
#include "tool_step.h"

int main(int argc, char** argv) {
  using namespace vantorel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: nq_gc_check MODEL.zft\n");
    return 2;
  }
  StatusCode status = StatusCode::OK;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(argv[1], ModelConfig(), status);
  if (!report("create", status)) return 1;
  std::unique_ptr<AcceleratorImpl> accelerator = AcceleratorImpl::create("auto", 0, status);
  if (!report("open", status)) return 1;
  if (!report("launch", model->launch(*accelerator))) return 1;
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
