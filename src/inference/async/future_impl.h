#pragma once

// What a Future holds: its job's id and the job manager it shares with the
// pipeline that runs the job.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "inference/async/job_manager.h"
#include "inference/request/move_to_ndarray.h"
#include "nqruntime/future.h"
#include "platform/process_fork.h"

namespace vantorel {

// A forked child's copy is inherited(): it is never used or destroyed there.
template <typename T>
class FutureImpl : public platform::ProcessBound {
 public:
  FutureImpl(int jobId, std::shared_ptr<AsyncInferJobManager> manager)
      : mJobId(jobId), mJobManager(std::move(manager)) {}

  // The job's outputs as host arrays. Outputs taken from the manager stay
  // here until their arrays are whole: a get that finds no memory for them
  // throws std::bad_alloc, and the next get hands them over.
  std::vector<NDArray<T>> get(int64_t timeoutMs, StatusCode& status) {
    if (!mTaken.has_value()) {
      std::vector<tessar::Tensor> tensors;
      status = mJobManager->getOutput(mJobId, tensors, timeoutMs);
      if (status != StatusCode::OK) return {};
      mTaken.emplace(std::move(tensors));
    }
    std::vector<NDArray<T>> outputs;
    outputs.reserve(mTaken->size());
    // Copies share each tensor's storage: what is kept stays whole.
    for (const tessar::Tensor& tensor : *mTaken) outputs.push_back(moveToNDArray<T>(tessar::Tensor(tensor)));
    mTaken.reset();
    status = StatusCode::OK;
    return outputs;
  }
  // Whether the job's outputs were taken from the manager by a get that could not hand them over.
  bool holdsTakenOutputs() const { return mTaken.has_value(); }
  bool waitFor(int64_t timeoutMs) { return mJobManager->waitFor(mJobId, timeoutMs); }
  // The caller no longer wants the result.
  void abandon() { mJobManager->abandon(mJobId); }

  int jobId() const { return mJobId; }
  // The job's id, for a future made before its job was submitted.
  void setJobId(int jobId) { mJobId = jobId; }

 private:
  int mJobId;
  std::shared_ptr<AsyncInferJobManager> mJobManager;
  std::optional<std::vector<tessar::Tensor>> mTaken;
};

struct FutureAccess {
  template <typename T>
  static Future<T> make(std::unique_ptr<FutureImpl<T>> impl) {
    return Future<T>(std::move(impl));
  }
};

// A valid future of job `jobId` of `manager`.
template <typename T>
Future<T> makeFuture(int jobId, std::shared_ptr<AsyncInferJobManager> manager) {
  return FutureAccess::make(std::make_unique<FutureImpl<T>>(jobId, std::move(manager)));
}

}  // namespace vantorel
