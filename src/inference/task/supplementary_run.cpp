// One run of a bundle's supplementary program through the model's task queue.

#include <future>
#include <new>

#include "inference/task/npu_task.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

// Runs one supplementary program of one bundle and blocks until a worker answers: OK when the task
// reports true, Model_NotAlive when it reports false or is dropped, BadAlloc when it ran out of
// memory, Model_NotLaunched when the gate, the queue or its push refuses.
StatusCode ModelImpl::runSupplementaryInfer(int npuOpIndex, int supplementaryIndex,
                                            const std::vector<uint32_t>& rmemArgs) {
  // The pass lives until the method returns, so it spans the wait for the task below.
  const GatePass pass = passRequestGate();
  if (!pass) return StatusCode::Model_NotLaunched;
  const size_t bundle = static_cast<size_t>(npuOpIndex);
  const size_t program = static_cast<size_t>(supplementaryIndex);
  // Both tables are indexed by the bundle below, so both sizes bound it; a negative index cast to
  // size_t, such as -1 becoming SIZE_MAX, fails here too.
  if (bundle >= mSectionBuffers.size() || bundle >= mBundleConfigs.size() ||
      program >= mSectionBuffers[bundle].supplementaryPrograms.size()) {
    SPDLOG_ERROR("Failed to run supplementary infer - invalid `npu_op_idx` ({}) or `supplementary_idx` ({})",
                 npuOpIndex, supplementaryIndex);
    return StatusCode::Model_InvalidSupplementary;
  }
  const size_t wanted = mSectionBuffers[bundle].supplementaryPrograms[program].argumentSlots.size();
  if (rmemArgs.size() != wanted) {
    SPDLOG_ERROR("Failed to run supplementary infer - The size of `rmem_args` ({}) does not match the desired size ({}).",
                 rmemArgs.size(), wanted);
    return StatusCode::Model_InvalidSupplementary;
  }

  NPUTask task;
  task.requestId = 0;
  task.bundleIndex = npuOpIndex;
  // First and last bundle are the same, so the task covers this one bundle, run once.
  task.lastBundleIndex = npuOpIndex;
  task.runCount = 1;
  task.coreMode = mBundleConfigs[bundle].coreMode;
  task.candidateCores = getBundleTargetCores(npuOpIndex);
  task.supplementary = true;
  task.supplementaryIndex = supplementaryIndex;
  task.supplementaryArgs = rmemArgs;
  // The future is taken before the task is moved into the queue.
  std::future<bool> done = task.done.get_future();
  if (mTaskQueue == nullptr || mTaskQueue->push(std::move(task)) != NPUTaskQueue::kPushed) {
    return StatusCode::Model_NotLaunched;
  }
  if (!done.valid()) return StatusCode::Model_NotLaunched;
  try {
    return done.get() ? StatusCode::OK : StatusCode::Model_NotAlive;
  } catch (const std::bad_alloc&) {
    // The task ran out of memory before its run.
    return StatusCode::BadAlloc;
  } catch (const std::future_error&) {
    // The task was dropped without an answer: it did not run.
    return StatusCode::Model_NotAlive;
  }
}

}  // namespace vantorel
