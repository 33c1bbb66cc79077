// Dispose joins the task threads while it holds the accelerator's mutex, so
// a task thread that takes that mutex could deadlock it. Debug builds check
// on every take; here a device call made on a worker reaches the accelerator.

#include <gtest/gtest.h>

#include <cstdlib>

#include "npu_only_fixture.h"

namespace sched_test {
namespace {

TEST(TaskThreadDeathTest, TakingTheAcceleratorMutexOnAWorkerEndsTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child dies with its fixture's scratch directory in place: it makes it
  // inside this one (TMPDIR), which the parent removes.
  const ScratchDirectory parentScratch;
  EXPECT_DEATH(
      {
        LaunchedModel fixture(writer::MulticoreOptions{}, singleOnLocalCores());
        if (fixture.status != StatusCode::OK) std::_Exit(0);
        AcceleratorImpl& accelerator = fixture.accelerator();
        fixture.device().setRunHook([&accelerator](const nq_test::SmallDevice::Run&, nq_test::SmallDevice&) {
          accelerator.pinnedBufferCount();
        });
        infer(fixture.model(), 1, 1);
      },
      "task threads must not take the accelerator's mutex");
#endif
}

}  // namespace
}  // namespace sched_test
