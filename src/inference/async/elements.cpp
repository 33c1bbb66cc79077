#include "inference/async/elements.h"

#include <new>

#include "accelerator/acc_impl.h"
#include "convert/buffer_tensor_conversion.h"
#include "core/runtime_thread.h"
#include "core/spin_wait.h"
#include "inference/async/job_manager.h"
#include "inference/task/npu_task.h"
#include "inference/task/request_exit_guard.h"
#include "model/io_buffers.h"
#include "platform/clock.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Inputs and outputs that live only in NPU memory: no host buffer, nothing converted.
constexpr uint8_t kNoHostBufferIOType = 5;

const std::vector<int>& kOneItemFactors = *new std::vector<int>{1, 1, 1};

template <typename Records>
bool hostless(const Records& records, size_t i) {
  return i < records.size() && records[i].io_type == kNoHostBufferIOType;
}

std::string nameOf(const std::vector<std::string>& names, size_t i) { return i < names.size() ? names[i] : ""; }

TrackedBufferList trackedOf(const BufferLists& lists) {
  TrackedBufferList tracked(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    for (const BufferWithStatus& buffer : lists[i]) tracked[i].push_back({buffer.data, buffer.size, buffer.status});
  }
  return tracked;
}

// The end of a job's request, on every way out once the job's task (queued
// when this is made) has ended: declared before the RequestExitGuard that
// waits for the task.
class TaskEnd {
 public:
  TaskEnd(const NPUOpElement& npu, const PipelineJob& job)
      : npu_(npu), requestId_(job.request_id), queued_(job.done_future.valid()) {}
  ~TaskEnd() { now(); }
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;
  // Once the task has ended: the request gives back its share of an activation slot at once.
  void now() {
    if (queued_) npu_.endRequest(requestId_);
    queued_ = false;
  }

 private:
  const NPUOpElement& npu_;
  const uint64_t requestId_;
  bool queued_;
};

// The step of an element on one job; a job it cannot carry for want of
// memory, or for any other exception, becomes a failure job after its
// buffers went back. No exception leaves a pipeline thread.
template <typename Step>
PipelineJob guarded(PipelineJob& job, const NPUOpElement* npu, Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory while job {} passed the asynchronous pipeline.", job.job_id);
    if (npu != nullptr) npu->releaseBuffers(job);
    return PipelineJob(job.job_id, StatusCode::BadAlloc);
  } catch (const std::exception& error) {
    SPDLOG_ERROR("Job {} failed in the asynchronous pipeline: {}", job.job_id, error.what());
    if (npu != nullptr) npu->releaseBuffers(job);
    return PipelineJob(job.job_id, StatusCode::InternalError);
  }
}

}  // namespace

PipelineJob PipelineJob::carried() const {
  PipelineJob next(job_id, status);
  next.is_chw = is_chw;
  next.has_batch_dim = has_batch_dim;
  next.output_dtype = output_dtype;
  next.request_id = request_id;
  next.npu_op_index = npu_op_index;
  next.layer = layer;
  return next;
}

QueueElement::QueueElement(std::string name, AsyncInferJobManager* manager)
    : PipelineElement(std::move(name)), mJobManager(manager), mThread(startRuntimeThread([this] { workerLoop(); })) {}

QueueElement::~QueueElement() { close(); }

void QueueElement::chain(PipelineJob& job) {
  const size_t bound = capacity();
  // While this queue is full, the worker of the queue before it readies the
  // jobs waiting there, so that their tasks are queued ahead and every core
  // finds its next task when it ends one.
  QueueElement* upstream = bound != 0 ? upstreamOfCaller() : nullptr;
  const auto canPrepare = [&] { return upstream != nullptr && upstream->hasUnprepared(); };
  std::unique_lock lock(mMutex, std::defer_lock);
  for (;;) {
    // A full queue usually frees a place within a hand-over: spin before blocking.
    if (bound != 0) {
      spinUntil([&] {
        return mLength.load() < bound || !mOpen.load(std::memory_order_acquire) || canPrepare();
      });
    }
    lock.lock();
    if (upstream != nullptr) upstream->mAheadWaiter.store(this);
    mNotFull.wait(lock, [&] { return mCapacity == 0 || mQueue.size() < mCapacity || !mIsOpen || canPrepare(); });
    if (upstream != nullptr) upstream->mAheadWaiter.store(nullptr);
    if (mCapacity == 0 || mQueue.size() < mCapacity || !mIsOpen) break;
    lock.unlock();
    if (!upstream->prepareWaiting()) upstream = nullptr;
  }
  if (!mIsOpen) {
    lock.unlock();
    // Its result is settled already: the job manager closes first.
    SPDLOG_ERROR("{}: mQueue is closed but tried to push to it.", mName);
    settleLost(job, StatusCode::Model_AsyncPipelineNotAlive);
    return;
  }
  try {
    mQueue.push_back(std::move(job));
    mLength.store(mQueue.size());
  } catch (const std::bad_alloc&) {
    lock.unlock();
    SPDLOG_ERROR("{}: no memory to queue job {}.", mName, job.job_id);
    settleLost(job, StatusCode::BadAlloc);
    return;
  }
  lock.unlock();
  mNotEmpty.notify_one();
  // Our worker may wait in the next queue with nothing left to prepare.
  if (QueueElement* waiter = mAheadWaiter.load()) {
    { std::lock_guard waiterLock(waiter->mMutex); }
    waiter->mNotFull.notify_all();
  }
}

void QueueElement::setCapacity(size_t capacity) {
  {
    std::lock_guard lock(mMutex);
    mCapacity = capacity;
  }
  mNotFull.notify_all();
}

size_t QueueElement::capacity() {
  std::lock_guard lock(mMutex);
  return mCapacity;
}

void QueueElement::close() {
  {
    std::lock_guard lock(mMutex);
    mIsOpen = false;
    mOpen.store(false, std::memory_order_release);
  }
  mNotEmpty.notify_all();
  mNotFull.notify_all();
  if (!mThread.runsOnCallingThread()) mThread.join();
}

void QueueElement::workerLoop() {
  // The thread that hands a job over (a caller of inferAsync, the worker
  // before) goes on with its own work instead of waiting while this one
  // converts; a failure leaves the usual scheduling.
  const platform::BatchScheduling batch;
  for (;;) {
    PipelineJob job;
    spinUntil([this] { return mLength.load(std::memory_order_acquire) != 0 || !mOpen.load(std::memory_order_acquire); });
    {
      std::unique_lock lock(mMutex);
      mNotEmpty.wait(lock, [this] { return !mQueue.empty() || !mIsOpen; });
      if (mQueue.empty()) return;
      job = std::move(mQueue.front());
      mQueue.pop_front();
      mLength.store(mQueue.size(), std::memory_order_release);
      if (mPrepared.load(std::memory_order_relaxed) != 0) mPrepared.fetch_sub(1, std::memory_order_release);
    }
    mNotFull.notify_one();
    try {
      passOn(job);
    } catch (const std::bad_alloc& error) {
      SPDLOG_ERROR("{}: job {} was lost: {}", mName, job.job_id, error.what());
      settleLost(job, StatusCode::BadAlloc);
    } catch (const std::exception& error) {
      SPDLOG_ERROR("{}: job {} was lost: {}", mName, job.job_id, error.what());
      settleLost(job, StatusCode::InternalError);
    }
  }
}

void QueueElement::settleLost(PipelineJob& job, StatusCode status) {
  if (const NPUOpElement* npu = npuOfChain()) npu->releaseBuffers(job);
  // A job settled already (the manager closed, say) keeps its result.
  if (mJobManager != nullptr) mJobManager->setError(job.job_id, status);
}

NPUOpElement* QueueElement::npuOfChain() const {
  for (PipelineElement* element = mPrev; element != nullptr; element = element->prev()) {
    if (auto* npu = dynamic_cast<NPUOpElement*>(element)) return npu;
  }
  for (PipelineElement* element = mNext; element != nullptr; element = element->next()) {
    if (auto* npu = dynamic_cast<NPUOpElement*>(element)) return npu;
  }
  return nullptr;
}

bool QueueElement::prepareWaiting() {
  PipelineJob* job = nullptr;
  {
    std::lock_guard lock(mMutex);
    const size_t prepared = mPrepared.load(std::memory_order_relaxed);
    if (mNext == nullptr || prepared >= mQueue.size()) return false;
    // Stays in place: only this thread pops, and a push keeps references to
    // the jobs already queued.
    job = &mQueue[prepared];
  }
  mNext->prepare(*job);
  std::lock_guard lock(mMutex);
  mPrepared.fetch_add(1, std::memory_order_release);
  return true;
}

bool QueueElement::hasUnprepared() const {
  // Sequentially consistent with the length stored by a push and with
  // mAheadWaiter: either the waiter sees the new job or the pusher sees the waiter.
  return mPrepared.load() < mLength.load();
}

QueueElement* QueueElement::upstreamOfCaller() const {
  for (PipelineElement* element = mPrev; element != nullptr; element = element->prev()) {
    if (auto* queue = dynamic_cast<QueueElement*>(element)) {
      return queue->mThread.runsOnCallingThread() ? queue : nullptr;
    }
  }
  return nullptr;
}

bool InputRepositionElement::check() {
  if (dynamic_cast<NPUOpElement*>(mNext) != nullptr) return true;
  SPDLOG_ERROR("Next element of input reposition element must be NPUOpElement type. But it is not.");
  return false;
}

void InputRepositionElement::chain(PipelineJob& job) {
  prepare(job);
  passOn(job);
}

void InputRepositionElement::prepare(PipelineJob& job) {
  // A job whose task is queued has passed this element already.
  if (job.status != StatusCode::OK || job.done_future.valid()) return;
  auto& npu = static_cast<NPUOpElement&>(*mNext);
  const int32_t id = job.job_id;
  // Only while the job manager grants it are the caller's inputs read: a
  // future that gave up, and close, wait for a conversion in progress and
  // refuse later ones.
  if (!mJobManager->claimInputs(id)) {
    job = PipelineJob(id, StatusCode::Model_AsyncPipelineNotAlive);
    return;
  }
  PipelineJob next = guarded(job, &npu, [&] { return convert(job, npu); });
  mJobManager->releaseInputs(id);
  // The caller's arrays go with the job.
  job = std::move(next);
  npu.prepare(job);
}

PipelineJob InputRepositionElement::convert(PipelineJob& job, NPUOpElement& npu) {
  const NPUOpDesc& desc = npu.descs()[static_cast<size_t>(job.npu_op_index)];
  StatusCode status = StatusCode::OK;
  job.input_buffers = acquireBufferss<BufferWithStatus>(npu.pool(), desc, 1, {}, true, status);
  if (status != StatusCode::OK) return PipelineJob(job.job_id, status);
  if (job.tensors.size() != job.input_buffers.size()) {
    SPDLOG_ERROR("Job {} has {} inputs for {} inputs of the bundle.", job.job_id, job.tensors.size(),
                 job.input_buffers.size());
    npu.releaseBuffers(job);
    return PipelineJob(job.job_id, StatusCode::Model_ShapeMismatched);
  }
  const auto& records = desc.mBundle->getInputs();
  const bool channelMajor = job.is_chw == MemoryFormat::CHW;
  for (size_t i = 0; i < job.input_buffers.size(); ++i) {
    if (hostless(records, i)) {
      for (const BufferWithStatus& buffer : job.input_buffers[i]) buffer.status->complete(true);
      continue;
    }
    status = tensorToBuffers(job.input_buffers[i], job.tensors[i],
                             job.layer != nullptr ? nameOf(job.layer->inputList, i) : "", desc.mInputDesignations[i],
                             channelMajor, kOneItemFactors);
    if (status != StatusCode::OK) {
      npu.releaseBuffers(job);
      return PipelineJob(job.job_id, status);
    }
  }
  PipelineJob next = job.carried();
  next.input_buffers = std::move(job.input_buffers);
  next.rmem_values = std::move(job.rmem_values);
  return next;
}

NPUOpElement::NPUOpElement(std::string name, const std::vector<NPUOpDesc>* npuOpDescs, NPUTaskQueue* taskQueue,
                           MemoryPool<AcceleratorImpl>* memoryPool, CoreMode coreMode,
                           std::vector<CoreId> targetCoreIds, std::function<void(uint64_t)> endRequest)
    : PipelineElement(std::move(name)),
      mNPUOpDescs(npuOpDescs),
      mTaskQueue(taskQueue),
      mMemoryPool(memoryPool),
      mCoreMode(coreMode),
      mTargetCoreIds(std::move(targetCoreIds)),
      mEndRequest(std::move(endRequest)) {}

void NPUOpElement::releaseBuffers(PipelineJob& job) const {
  TaskEnd end(*this, job);
  RequestExitGuard exit(mMemoryPool);
  exit.own(job.input_buffers);
  exit.own(job.output_buffers);
  if (!job.done_future.valid()) return;
  try {
    exit.add(std::move(job.done_future));
  } catch (const std::bad_alloc&) {
    // Not kept, but waited for: the buffers may go.
  }
}

void NPUOpElement::chain(PipelineJob& job) {
  prepare(job);
  passOn(job);
}

void NPUOpElement::prepare(PipelineJob& job) {
  if (job.status != StatusCode::OK || job.done_future.valid()) return;
  PipelineJob next = guarded(job, this, [&] { return submit(job); });
  job = std::move(next);
}

PipelineJob NPUOpElement::submit(PipelineJob& job) {
  const NPUOpDesc& desc = (*mNPUOpDescs)[static_cast<size_t>(job.npu_op_index)];
  StatusCode status = StatusCode::OK;
  job.output_buffers = acquireBufferss<BufferWithStatus>(*mMemoryPool, desc, 1, {}, false, status);
  if (status != StatusCode::OK) {
    releaseBuffers(job);
    return PipelineJob(job.job_id, status);
  }
  auto group = std::make_shared<DmaSyncManager>();
  NPUTask task;
  task.requestId = job.request_id;
  task.inputs = trackedOf(job.input_buffers);
  task.outputs = trackedOf(job.output_buffers);
  task.bundleIndex = job.npu_op_index;
  task.lastBundleIndex = job.npu_op_index;
  task.runCount = 1;
  task.rmemValues = job.rmem_values;
  task.coreMode = mCoreMode;
  task.candidateCores = mTargetCoreIds;
  task.group = std::move(group);
  task.cancelled = mCancelled;
  std::future<bool> done = task.done.get_future();
  if (mTaskQueue == nullptr || mTaskQueue->push(std::move(task)) != NPUTaskQueue::kPushed) {
    releaseBuffers(job);
    return PipelineJob(job.job_id, StatusCode::Model_NotLaunched);
  }
  // From here on the job's buffers go back only after its task.
  job.done_future = std::move(done);
  runChunkQueuedHook();
  PipelineJob next = job.carried();
  next.input_buffers = std::move(job.input_buffers);
  next.output_buffers = std::move(job.output_buffers);
  next.done_future = std::move(job.done_future);
  return next;
}

bool OutputRepositionElement::check() {
  if (mPrev != nullptr && dynamic_cast<NPUOpElement*>(mPrev->prev()) != nullptr) return true;
  SPDLOG_ERROR(
      "Previous element of previous element of output reposition element must be NPUOpElement type. But it is not.");
  return false;
}

void OutputRepositionElement::chain(PipelineJob& job) {
  if (job.status != StatusCode::OK) {
    passOn(job);
    return;
  }
  auto& npu = static_cast<NPUOpElement&>(*mPrev->prev());
  PipelineJob next = guarded(job, &npu, [&] { return collect(job, npu); });
  passOn(next);
}

PipelineJob OutputRepositionElement::collect(PipelineJob& job, NPUOpElement& npu) {
  if (!job.done_future.valid()) {
    npu.releaseBuffers(job);
    return PipelineJob(job.job_id, StatusCode::InternalError);
  }
  // The job's buffers go back on every way out, after its task, and then its request ends.
  TaskEnd end(npu, job);
  RequestExitGuard exit(&npu.pool());
  exit.own(job.input_buffers);
  exit.own(job.output_buffers);
  // Tasks of a busy model end close together: the next one is often done within a hand-over.
  spinUntil([&] { return job.done_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  exit.add(std::move(job.done_future));
  const StatusCode ran = exit.awaitTasks(StatusCode::OK);
  end.now();
  releaseBufferLists(npu.pool(), job.input_buffers);
  // A task that ran out of memory says so; any other failure is the task path's.
  if (ran == StatusCode::BadAlloc) return PipelineJob(job.job_id, ran);
  if (ran != StatusCode::OK) return PipelineJob(job.job_id, StatusCode::Model_AsyncPipelineNotAlive);
  const NPUOpDesc& desc = npu.descs()[static_cast<size_t>(job.npu_op_index)];
  static const auto& kNoShapes = *new std::vector<std::vector<int64_t>>;
  std::vector<tessar::Tensor> outputs = desc.createOutputTensors(
      job.layer != nullptr ? job.layer->outputSrcShapes : kNoShapes, 1, job.output_dtype, job.is_chw);
  if (outputs.size() != job.output_buffers.size()) {
    SPDLOG_ERROR("Job {} has {} output tensors for {} outputs of the bundle.", job.job_id, outputs.size(),
                 job.output_buffers.size());
    return PipelineJob(job.job_id, StatusCode::Model_ShapeMismatched);
  }
  const auto& records = desc.mBundle->getOutputs();
  const bool channelMajor = job.is_chw == MemoryFormat::CHW;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!outputs[i].defined()) return PipelineJob(job.job_id, StatusCode::BadAlloc);
    if (hostless(records, i)) {
      // Nothing of it reaches the host.
      outputs[i].fill_(0.0);
      continue;
    }
    const StatusCode status =
        buffersToTensor(outputs[i], job.output_buffers[i], job.layer != nullptr ? nameOf(job.layer->outputList, i) : "",
                        desc.mOutputDesignations[i], channelMajor, kOneItemFactors);
    if (status != StatusCode::OK) return PipelineJob(job.job_id, status);
  }
  PipelineJob next = job.carried();
  next.npu_op_index = -1;
  next.tensors = std::move(outputs);
  return next;
}

void LastElement::chain(PipelineJob& job) {
  if (job.status != StatusCode::OK) {
    if (mJobManager->setError(job.job_id, job.status) != StatusCode::OK) {
      SPDLOG_ERROR("Failed to set error for job_id {}. Maybe Model was disposed prematurely.", job.job_id);
    }
    return;
  }
  StatusCode stored = StatusCode::OK;
  try {
    if (!job.has_batch_dim) {
      for (tessar::Tensor& tensor : job.tensors) {
        std::vector<int64_t> shape = tensor.shape;
        if (!shape.empty()) shape.erase(shape.begin());
        tensor = tensor.reshape(shape);
      }
    }
    stored = mJobManager->setOutputs(job.job_id, std::move(job.tensors));
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory while job {} passed the asynchronous pipeline.", job.job_id);
    stored = mJobManager->setError(job.job_id, StatusCode::BadAlloc);
  }
  if (stored != StatusCode::OK) {
    SPDLOG_ERROR("Failed to set outputs for job_id {}. Maybe Model was disposed prematurely.", job.job_id);
  }
}

}  // namespace vantorel
