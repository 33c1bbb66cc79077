// nq_launch_check [--core-mode MODE] [--device NAME[:N]] MODEL.zft
// Creates the model, opens the accelerator (default "auto") and launches and
// disposes the model twice, printing "<step>: <status name>" for each step.
// Exit 0 when every step reports OK, 1 at the first that does not.

#include <cstdio>
#include <string>

#include "nqruntime/status_code.h"
#include "tool_model.h"

namespace {

const std::string kUsage = std::string(
    "usage: nq_launch_check [--core-mode MODE] [--device NAME[:N]] FILE\n"
    "Creates a model from the model file FILE, opens the accelerator --device names, then launches and\n"
    "disposes the model twice, printing \"<step>: <status name>\" for each step (create, open, launch,\n"
    "dispose). Exit status 0 when every step is OK, 1 at the first that is not.\n") +
    vantorel::kCoreModeUsage + vantorel::kDeviceUsage +
    "  -h, --help        print this text\n"
    "Environment: NQRUNTIME_DEV_EMULATED_PCIE (emulated cards, e.g. 1), NQRUNTIME_DEV_EMULATED_PCIE_RUN_US,\n"
    "NQRUNTIME_DEV_PLATFORM_PREFIX (the USB host service), NQRUNTIME_VISIBLE_DEVICES, NQRUNTIME_LOG_LEVEL,\n"
    "and what creation and launch read (see the README's Environment section).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel;
  CheckSubject subject;
  if (const auto stop = openCheckSubject(argc, argv, kUsage.c_str(), subject)) return *stop;
  for (int round = 0; round < 2; ++round) {
    if (!report("launch", subject.model->launch(*subject.accelerator))) return 1;
    if (!report("dispose", subject.model->dispose())) return 1;
  }
  return 0;
}
