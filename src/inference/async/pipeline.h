#pragma once

// The asynchronous pipeline of one launched model: six elements in a fixed
// chain over two worker threads, and the job manager that the pipeline and
// the futures of its jobs share.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/memory_pool.h"
#include "inference/async/elements.h"
#include "inference/async/job_manager.h"
#include "model/npu_op_desc.h"
#include "nqruntime/future.h"
#include "nqruntime/ndarray.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "tessar/tensor.h"

namespace vantorel {

class AcceleratorImpl;
class NPUTaskQueue;

class AsyncPipeline {
 public:
  // Builds, links and checks the six elements; both worker threads run on
  // return. `endRequest` is told each request id once its task has ended
  // (may be empty). Null with Model_AsyncPipelineCheckFailed (threads joined,
  // nothing left) when an element is placed wrongly.
  static std::unique_ptr<AsyncPipeline> create(const std::vector<NPUOpDesc>* npuOpDescs, NPUTaskQueue* taskQueue,
                                               MemoryPool<AcceleratorImpl>* memoryPool, CoreMode coreMode,
                                               const std::vector<CoreId>& targetCoreIds,
                                               std::function<void(uint64_t)> endRequest, StatusCode& status);
  ~AsyncPipeline();
  AsyncPipeline(const AsyncPipeline&) = delete;
  AsyncPipeline& operator=(const AsyncPipeline&) = delete;

  // Bounds both queues (0: no bound).
  void setQueueCapacity(size_t capacity);
  // The capacity of each queue, in chain order.
  std::vector<size_t> queueCapacities() const;
  // Settles every pending job and cancels the tasks queued for them, then
  // drains and joins the queues in chain order.
  void close();

  // Registers one job and pushes it into the first queue, blocking while
  // that queue is full. `In` is the input element type, `Out` the future's.
  template <typename In, typename Out>
  Future<Out> inferAsync(std::vector<NDArray<In>> inputs, std::vector<tessar::Tensor> tensors, MemoryFormat format,
                         bool hasBatchDim, int32_t npuOpIndex, uint64_t requestId, std::vector<int32_t> rmemValues,
                         const OpDesc* layer, StatusCode& status);

  const std::shared_ptr<AsyncInferJobManager>& jobManager() const { return mJobManager; }

  // A test's hook: reorders or replaces the elements between their creation
  // and their linking. Empty in the runtime.
  using ElementHook = std::function<void(std::vector<std::unique_ptr<PipelineElement>>&)>;
  static void setElementHookForTesting(ElementHook hook);

 private:
  AsyncPipeline();

  std::shared_ptr<AsyncInferJobManager> mJobManager;
  std::vector<std::unique_ptr<PipelineElement>> mElements;
};

}  // namespace vantorel
