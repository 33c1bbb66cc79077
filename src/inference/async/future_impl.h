#pragma once

// What a Future holds: its job's id and the job manager it shares with the
// pipeline that runs the job.

#include <cstdint>
#include <memory>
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

  std::vector<NDArray<T>> get(int64_t timeoutMs, StatusCode& status) {
    std::vector<tessar::Tensor> tensors;
    status = mJobManager->getOutput(mJobId, tensors, timeoutMs);
    std::vector<NDArray<T>> outputs;
    if (status != StatusCode::OK) return outputs;
    outputs.reserve(tensors.size());
    for (tessar::Tensor& tensor : tensors) outputs.push_back(moveToNDArray<T>(std::move(tensor)));
    return outputs;
  }
  bool waitFor(int64_t timeoutMs) { return mJobManager->waitFor(mJobId, timeoutMs); }
  // The caller no longer wants the result.
  void abandon() { mJobManager->abandon(mJobId); }

  int jobId() const { return mJobId; }
  // The job's id, for a future made before its job was submitted.
  void setJobId(int jobId) { mJobId = jobId; }

 private:
  int mJobId;
  std::shared_ptr<AsyncInferJobManager> mJobManager;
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
