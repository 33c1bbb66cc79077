#pragma once

// The stages of the asynchronous pipeline and the job they pass along. Each
// element takes a job in chain() and hands it (or the failure job that
// replaces it) to the next; a queue element hands over to its own thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/buffer_status.h"
#include "core/memory_pool.h"
#include "core/runtime_thread.h"
#include "core/type.h"
#include "cpuops/op_desc.h"
#include "model/npu_op_desc.h"
#include "nqruntime/ndarray.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "tessar/tensor.h"

namespace vantorel {

class AcceleratorImpl;
class AsyncInferJobManager;
class NPUTaskQueue;

using BufferLists = std::vector<std::vector<BufferWithStatus>>;

// One asynchronous request in flight; moved from element to element.
struct PipelineJob {
  PipelineJob() = default;
  // The failure job: an id and a code, nothing else.
  PipelineJob(int32_t id, StatusCode code) : job_id(id), status(code) {}
  PipelineJob(PipelineJob&&) noexcept = default;
  PipelineJob& operator=(PipelineJob&&) noexcept = default;
  PipelineJob(const PipelineJob&) = delete;
  PipelineJob& operator=(const PipelineJob&) = delete;

  int32_t job_id = -1;
  StatusCode status = StatusCode::OK;
  MemoryFormat is_chw = static_cast<MemoryFormat>(127);
  bool has_batch_dim = false;
  tessar::DType output_dtype = tessar::DType::kUndefined;
  uint64_t request_id = 0;
  int32_t npu_op_index = -1;
  std::vector<tessar::Tensor> tensors;
  BufferLists input_buffers;
  BufferLists output_buffers;
  std::future<bool> done_future;
  std::vector<NDArray<float>> float_inputs;
  std::vector<NDArray<int8_t>> int8_inputs;
  std::vector<NDArray<uint8_t>> uint8_inputs;
  // The request's RMEM values (the first row of its checks) for its task.
  std::vector<int32_t> rmem_values;
  // The variant's NPU layer: tensor names for the error lines and the
  // output source shapes.
  const OpDesc* layer = nullptr;

  // Everything of the job but its inputs, for the next stage.
  PipelineJob carried() const;
};

class PipelineElement {
 public:
  explicit PipelineElement(std::string name) : mName(std::move(name)) {}
  virtual ~PipelineElement() = default;
  PipelineElement(const PipelineElement&) = delete;
  PipelineElement& operator=(const PipelineElement&) = delete;

  // Takes over the job and passes it, or what replaces it, on.
  virtual void chain(PipelineJob& job) = 0;
  // Whether the element is placed rightly in its chain.
  virtual bool check() { return true; }
  // Does the element's work on a job that still waits in the queue before
  // it, without passing the job on; chain() then passes such a job through.
  // Elements whose work must wait for the job's turn do nothing.
  virtual void prepare(PipelineJob& job) { (void)job; }

  static void link(PipelineElement* a, PipelineElement* b) {
    a->mNext = b;
    b->mPrev = a;
  }
  const std::string& name() const { return mName; }
  PipelineElement* prev() const { return mPrev; }
  PipelineElement* next() const { return mNext; }

 protected:
  void passOn(PipelineJob& job) {
    if (mNext != nullptr) mNext->chain(job);
  }

  std::string mName;
  PipelineElement* mPrev = nullptr;
  PipelineElement* mNext = nullptr;
};

class NPUOpElement;

// A bounded hand-over to a thread of its own (capacity 0: no bound).
class QueueElement : public PipelineElement {
 public:
  // `manager` settles a job the queue cannot take or carry on: its future
  // fails, after the NPU op element of the chain, if any, has given back
  // what the job holds.
  QueueElement(std::string name, AsyncInferJobManager* manager);
  ~QueueElement() override;

  void chain(PipelineJob& job) override;
  void setCapacity(size_t capacity);
  size_t capacity();
  // Refuses further pushes; the thread passes on what is queued, then ends and is joined.
  void close();

  // On this queue's own thread: prepares the oldest waiting job not yet
  // prepared (see PipelineElement::prepare); false when there is none.
  bool prepareWaiting();

 private:
  void workerLoop();
  // A job that goes no further: what it holds goes back, its future fails with `status`.
  void settleLost(PipelineJob& job, StatusCode status);
  NPUOpElement* npuOfChain() const;
  // Whether a waiting job is not prepared yet (read without the mutex, to end a spin).
  bool hasUnprepared() const;
  // The queue before this one in the chain when the calling thread is its
  // worker, else null.
  QueueElement* upstreamOfCaller() const;

  std::deque<PipelineJob> mQueue;
  bool mIsOpen = true;
  size_t mCapacity = 0;
  // Copies of the queue's length and of the open flag, read without the
  // mutex by a thread that spins briefly before it blocks on a hand-over.
  std::atomic<size_t> mLength{0};
  std::atomic<bool> mOpen{true};
  // The waiting jobs at the front of mQueue that are prepared already;
  // changed under the mutex by the worker alone.
  std::atomic<size_t> mPrepared{0};
  // The queue in which our worker waits for a place while it could prepare
  // jobs pushed here; a push wakes it.
  std::atomic<QueueElement*> mAheadWaiter{nullptr};
  std::mutex mMutex;
  std::condition_variable mNotFull;
  std::condition_variable mNotEmpty;
  AsyncInferJobManager* mJobManager;
  RuntimeThread mThread;
};

// Converts the job's inputs into NPU-layout buffers (worker thread 0).
class InputRepositionElement : public PipelineElement {
 public:
  InputRepositionElement(std::string name, AsyncInferJobManager* manager)
      : PipelineElement(std::move(name)), mJobManager(manager) {}
  void chain(PipelineJob& job) override;
  bool check() override;
  // Converts the inputs, and has the NPU op element queue the task.
  void prepare(PipelineJob& job) override;

 private:
  PipelineJob convert(PipelineJob& job, NPUOpElement& npu);

  AsyncInferJobManager* mJobManager;
};

// Draws the output buffers and queues the job's NPU task (worker thread 0).
class NPUOpElement : public PipelineElement {
 public:
  // `endRequest` is told each request id once its task has ended (may be empty).
  NPUOpElement(std::string name, const std::vector<NPUOpDesc>* npuOpDescs, NPUTaskQueue* taskQueue,
               MemoryPool<AcceleratorImpl>* memoryPool, CoreMode coreMode, std::vector<CoreId> targetCoreIds,
               std::function<void(uint64_t)> endRequest);
  void chain(PipelineJob& job) override;
  // Queues the job's task.
  void prepare(PipelineJob& job) override;

  const std::vector<NPUOpDesc>& descs() const { return *mNPUOpDescs; }
  MemoryPool<AcceleratorImpl>& pool() const { return *mMemoryPool; }
  // Gives every buffer of the job back to the pool, once the job's task (if
  // it was queued) has ended, and then ends the job's request. Throws nothing.
  void releaseBuffers(PipelineJob& job) const;
  // The request of a task that has ended gives back its share of an activation slot.
  void endRequest(uint64_t requestId) const {
    if (mEndRequest) mEndRequest(requestId);
  }
  // Every task queued so far and later ends before it reaches a core: the
  // pipeline has closed and settled their jobs.
  void cancelTasks() { mCancelled->store(true); }

 private:
  PipelineJob submit(PipelineJob& job);

  const std::vector<NPUOpDesc>* mNPUOpDescs;
  NPUTaskQueue* mTaskQueue;
  MemoryPool<AcceleratorImpl>* mMemoryPool;
  CoreMode mCoreMode;
  std::vector<CoreId> mTargetCoreIds;
  std::function<void(uint64_t)> mEndRequest;
  // Shared with every task this element queues.
  std::shared_ptr<std::atomic<bool>> mCancelled = std::make_shared<std::atomic<bool>>(false);
};

// Waits for the job's task and converts its outputs (worker thread 1).
class OutputRepositionElement : public PipelineElement {
 public:
  explicit OutputRepositionElement(std::string name) : PipelineElement(std::move(name)) {}
  void chain(PipelineJob& job) override;
  bool check() override;

 private:
  PipelineJob collect(PipelineJob& job, NPUOpElement& npu);
};

// Stores the job's outputs or its failure code in the job manager.
class LastElement : public PipelineElement {
 public:
  LastElement(std::string name, AsyncInferJobManager* manager)
      : PipelineElement(std::move(name)), mJobManager(manager) {}
  void chain(PipelineJob& job) override;

 private:
  AsyncInferJobManager* mJobManager;
};

}  // namespace vantorel
