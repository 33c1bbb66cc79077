/*
 * Builds the six-element chain of one model's asynchronous pipeline, feeds jobs into its front,
 * and shuts it down. create makes the elements, lets an optional test hook rearrange them, links
 * each one to the next and checks them all. inferAsync first makes the job's future, then takes a
 * job id from the shared job manager, fills a PipelineJob by moving its arguments in, and chains
 * it into the first element. close works in a fixed order: it settles jobs in the manager, then
 * cancels the NPU tasks, then closes the queues. The destructor runs close and then frees the
 * elements.
 */
#include "inference/async/pipeline.h"

#include <mutex>
#include <new>
#include <type_traits>

#include "inference/async/future_impl.h"
#include "platform/process_fork.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Guards the single hook that all pipelines share: create reads it under this mutex and
// setElementHookForTesting replaces it under the same mutex.
constinit platform::ForkSafeMutex gHookMutex;
// A function-local static, built on first use, so it exists before any pipeline calls it.
AsyncPipeline::ElementHook& elementHook() {
  static AsyncPipeline::ElementHook hook;
  return hook;
}

}  // namespace

// Futures made by inferAsync copy this shared pointer, so the manager lives on after the pipeline.
AsyncPipeline::AsyncPipeline() : mJobManager(std::make_shared<AsyncInferJobManager>()) {}

AsyncPipeline::~AsyncPipeline() {
  // Closing first settles the jobs and closes the queues, so that their threads can run out before
  // the elements are freed below.
  close();
  // In chain order: each queue's thread has ended before the elements after it go.
  for (std::unique_ptr<PipelineElement>& element : mElements) element.reset();
}

void AsyncPipeline::setElementHookForTesting(ElementHook hook) {
  std::lock_guard lock(gHookMutex);
  elementHook() = std::move(hook);
}

std::unique_ptr<AsyncPipeline> AsyncPipeline::create(const std::vector<NPUOpDesc>* npuOpDescs,
                                                     NPUTaskQueue* taskQueue,
                                                     MemoryPool<AcceleratorImpl>* memoryPool, CoreMode coreMode,
                                                     const std::vector<CoreId>& targetCoreIds,
                                                     std::function<void(uint64_t)> endRequest, StatusCode& status) {
  // Plain new is needed here because the constructor is private.
  std::unique_ptr<AsyncPipeline> pipeline(new AsyncPipeline());
  AsyncInferJobManager* manager = pipeline->mJobManager.get();
  std::vector<std::unique_ptr<PipelineElement>>& elements = pipeline->mElements;
  // The chain order. Only the two queues, the input reposition element and the last element are
  // given the manager.
  elements.push_back(std::make_unique<QueueElement>("queue_elem_0", manager));
  elements.push_back(std::make_unique<InputRepositionElement>("input_repos_elem", manager));
  elements.push_back(std::make_unique<NPUOpElement>("npu_op_elem", npuOpDescs, taskQueue, memoryPool, coreMode,
                                                    targetCoreIds, std::move(endRequest)));
  elements.push_back(std::make_unique<QueueElement>("queue_elem_1", manager));
  elements.push_back(std::make_unique<OutputRepositionElement>("output_repos_elem"));
  elements.push_back(std::make_unique<LastElement>("last_elem", manager));
  {
    std::lock_guard lock(gHookMutex);
    // The hook runs before linking, so any reordering or replacement it makes shows up in the
    // links.
    if (elementHook()) elementHook()(elements);
  }
  // Written as i + 1 < size so that a vector a hook leaves empty runs no iterations; an unsigned
  // size() - 1 would wrap instead. Six elements give five links.
  for (size_t i = 0; i + 1 < elements.size(); ++i) PipelineElement::link(elements[i].get(), elements[i + 1].get());
  for (const std::unique_ptr<PipelineElement>& element : elements) {
    // Stops at the first element whose check fails.
    if (!element->check()) {
      SPDLOG_ERROR("Check for AsyncPipeline failed.");
      status = StatusCode::Model_AsyncPipelineCheckFailed;
      // The destructor closes the queues and joins their threads.
      return nullptr;
    }
  }
  status = StatusCode::OK;
  return pipeline;
}

void AsyncPipeline::setQueueCapacity(size_t capacity) {
  // Only QueueElement entries are touched; the other elements have no capacity.
  for (const std::unique_ptr<PipelineElement>& element : mElements) {
    if (auto* queue = dynamic_cast<QueueElement*>(element.get())) queue->setCapacity(capacity);
  }
}

std::vector<size_t> AsyncPipeline::queueCapacities() const {
  std::vector<size_t> capacities;
  for (const std::unique_ptr<PipelineElement>& element : mElements) {
    if (auto* queue = dynamic_cast<QueueElement*>(element.get())) capacities.push_back(queue->capacity());
  }
  return capacities;
}

void AsyncPipeline::close() {
  // The manager is closed first, so every pending job is settled before its tasks are cancelled
  // and the queues are shut.
  mJobManager->close();
  // The jobs are settled: their tasks that have not reached a core yet never run.
  for (const std::unique_ptr<PipelineElement>& element : mElements) {
    // Applies to each NPUOpElement in the chain.
    if (auto* npu = dynamic_cast<NPUOpElement*>(element.get())) npu->cancelTasks();
  }
  // Queues are closed last and in chain order.
  for (const std::unique_ptr<PipelineElement>& element : mElements) {
    if (auto* queue = dynamic_cast<QueueElement*>(element.get())) queue->close();
  }
}

template <typename In, typename Out>
Future<Out> AsyncPipeline::inferAsync(std::vector<NDArray<In>> inputs, std::vector<tessar::Tensor> tensors,
                                      MemoryFormat format, bool hasBatchDim, int32_t npuOpIndex, uint64_t requestId,
                                      std::vector<int32_t> rmemValues, const OpDesc* layer, StatusCode& status) {
  // The future is made before the job is submitted, and filling the job
  // only moves what it is given: once submitted, the job needs no memory
  // before it is queued, so a submission that cannot be made leaves nothing behind.
  std::unique_ptr<FutureImpl<Out>> impl;
  // The future is built with -1, because the real id only exists after submit; setJobId below
  // replaces it.
  int jobId = -1;
  // The try covers both the allocation of the future and the submission, so a bad_alloc thrown by
  // either one becomes BadAlloc.
  try {
    impl = std::make_unique<FutureImpl<Out>>(jobId, mJobManager);
    status = mJobManager->submit(jobId);
  } catch (const std::bad_alloc&) {
    status = StatusCode::BadAlloc;
  }
  // BadAlloc comes from two places: a throw, which leaves impl null, or submit's own result.
  if (status == StatusCode::BadAlloc) {
    SPDLOG_ERROR("Out of memory while an asynchronous request was submitted.");
    return Future<Out>();
  }
  // For example Model_AsyncPipelineNotAlive, once the manager has been closed.
  if (status != StatusCode::OK) {
    SPDLOG_ERROR("Failed to generate a future and an invalid future is returned. Maybe Model was disposed prematurely.");
    return Future<Out>();
  }
  impl->setJobId(jobId);
  PipelineJob job;
  job.job_id = jobId;
  job.status = StatusCode::OK;
  job.is_chw = format;
  job.has_batch_dim = hasBatchDim;
  // An int8_t Out gives kI8; any other Out, which here is float, gives kF32.
  job.output_dtype = std::is_same_v<Out, int8_t> ? tessar::DType::kI8 : tessar::DType::kF32;
  job.request_id = requestId;
  job.npu_op_index = npuOpIndex;
  job.tensors = std::move(tensors);
  job.rmem_values = std::move(rmemValues);
  job.layer = layer;
  // The input field is chosen by In at compile time. Any In that is neither float nor int8_t,
  // which here is uint8_t, goes to uint8_inputs.
  if constexpr (std::is_same_v<In, float>) {
    job.float_inputs = std::move(inputs);
  } else if constexpr (std::is_same_v<In, int8_t>) {
    job.int8_inputs = std::move(inputs);
  } else {
    job.uint8_inputs = std::move(inputs);
  }
  // A job the queue has no room for is settled there: its future yields BadAlloc.
  mElements.front()->chain(job);
  return FutureAccess::make(std::move(impl));
}

// The template is defined in this file, so only these four In/Out pairs can be called from
// elsewhere.
template Future<int8_t> AsyncPipeline::inferAsync<int8_t, int8_t>(std::vector<NDArray<int8_t>>,
                                                                  std::vector<tessar::Tensor>, MemoryFormat, bool,
                                                                  int32_t, uint64_t, std::vector<int32_t>,
                                                                  const OpDesc*, StatusCode&);
template Future<float> AsyncPipeline::inferAsync<int8_t, float>(std::vector<NDArray<int8_t>>,
                                                                std::vector<tessar::Tensor>, MemoryFormat, bool,
                                                                int32_t, uint64_t, std::vector<int32_t>, const OpDesc*,
                                                                StatusCode&);
template Future<float> AsyncPipeline::inferAsync<uint8_t, float>(std::vector<NDArray<uint8_t>>,
                                                                 std::vector<tessar::Tensor>, MemoryFormat, bool,
                                                                 int32_t, uint64_t, std::vector<int32_t>,
                                                                 const OpDesc*, StatusCode&);
template Future<float> AsyncPipeline::inferAsync<float, float>(std::vector<NDArray<float>>,
                                                               std::vector<tessar::Tensor>, MemoryFormat, bool,
                                                               int32_t, uint64_t, std::vector<int32_t>, const OpDesc*,
                                                               StatusCode&);

}  // namespace vantorel
