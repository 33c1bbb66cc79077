// nq_launch_check MODEL.zft
// Creates the model, opens the "auto" accelerator and launches and disposes
// the model twice, printing "<step>: <status name>" for each step. Exit 0
// when every step reports OK, 1 at the first that does not.

#include <cstdio>
#include <memory>
#include <string>

#include "accelerator/acc_impl.h"
#include "model/model_impl.h"
#include "nqruntime/status_code.h"
#include "tool_step.h"

int main(int argc, char** argv) {
  using namespace vantorel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: nq_launch_check MODEL.zft\n");
    return 2;
  }
  StatusCode status = StatusCode::OK;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(argv[1], ModelConfig(), status);
  if (!report("create", status)) return 1;
  std::unique_ptr<AcceleratorImpl> accelerator = AcceleratorImpl::create("auto", 0, status);
  if (!report("open", status)) return 1;
  for (int round = 0; round < 2; ++round) {
    if (!report("launch", model->launch(*accelerator))) return 1;
    if (!report("dispose", model->dispose())) return 1;
  }
  return 0;
}
