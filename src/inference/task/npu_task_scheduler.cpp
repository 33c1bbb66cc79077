#include "inference/task/npu_task_scheduler.h"

#include <algorithm>

#include "accelerator/acc_impl.h"
#include "core/runtime_thread.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

thread_local bool tOnTaskThread = false;

// Marks the thread for the length of its body: the thread may run someone
// else's body next.
class TaskThreadMark {
 public:
  TaskThreadMark() noexcept { tOnTaskThread = true; }
  ~TaskThreadMark() { tOnTaskThread = false; }
  TaskThreadMark(const TaskThreadMark&) = delete;
  TaskThreadMark& operator=(const TaskThreadMark&) = delete;
};

template <typename Body>
RuntimeThread taskThread(Body body) {
  return startRuntimeThread([body] {
    const TaskThreadMark mark;
    body();
  });
}

}  // namespace

bool onTaskThread() { return tOnTaskThread; }

NPUTaskScheduler::NPUTaskScheduler(ModelImpl* model, AcceleratorImpl* accelerator)
    : accelerator_(accelerator),
      model_(model),
      taskQueue_(accelerator->findTaskQueue(model)),
      family_(accelerator->config.family) {
  ActivationManager& activations = model_->mActivationManager;
  usesActivationSlots_ =
      family_ == DeviceFamily::Quendal || (model_->mRelocatable && activations.getMode() != 0);
  // A manager closed by an earlier scheduler of this model lends slots again.
  activations.reopen();
  createWatchdogs(model);
  for (const auto& watchdog : watchdogs_) {
    watchdog->setFatalErrorHandler([this] {
      closeModelQueue();
      SPDLOG_ERROR("A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it");
    });
    watchdog->setIoSlotFreedHandler([this] { ioSlotFreed(); });
  }

  const size_t bundles = model_->mNPUOpDescs.size();
  inputsAlike_.assign(bundles, true);
  for (size_t b = 0; b < bundles; ++b) {
    const std::vector<CoreId>& candidates =
        model_->mBundleTargetCoreIds.empty() ? model_->mTargetCoreIds : model_->mBundleTargetCoreIds[b];
    const CoreMode mode = b < model_->mBundleConfigs.size() ? model_->mBundleConfigs[b].coreMode : CoreMode::Error;
    std::optional<std::vector<std::vector<uint64_t>>> first;
    for (const CoreId& candidate : candidates) {
      CoreAddressTables tables;
      if (model_->mNPUOpDescs[b].getCoreAddressTables(mode, {candidate}, model_->mTargetCoreIds, candidate, tables) !=
          StatusCode::OK) {
        continue;
      }
      if (!first) {
        first = tables.inputAddresses;
      } else if (*first != tables.inputAddresses) {
        inputsAlike_[b] = false;
      }
    }
  }

  // A thread that cannot start (no memory for it, or none to be had) fails
  // the construction; those started before it are stopped and joined first.
  const int workers = workerCount(model);
  workers_.reserve(static_cast<size_t>(workers));
  try {
    for (int i = 0; i < workers; ++i) workers_.push_back(taskThread([this] { workerLoop(); }));
    dispatcher_ = taskThread([this] { run(); });
    slotThread_ = taskThread([this] { slotAssignLoop(); });
  } catch (...) {
    stop();
    throw;
  }
}

NPUTaskScheduler::~NPUTaskScheduler() { stop(); }

void NPUTaskScheduler::stop() {
  // The owner normally joined it already; a queue that is still open would
  // keep it waiting, so it is closed first.
  if (dispatcher_.joinable()) {
    closeModelQueue();
    dispatcher_.join();
  }
  // Workers waiting for an I/O slot end their chunks without a run.
  {
    std::lock_guard lock(ioSlotMutex_);
    stopping_ = true;
  }
  ioSlotFreedCv_.notify_all();
  SlottedTask left;
  workerQueue_.close();
  while (workerQueue_.tryPop(left)) failNPUTasks(left.chunk);
  for (RuntimeThread& worker : workers_) worker.join();
  // A slot thread waiting for a slot wakes with none.
  model_->mActivationManager.close();
  slotQueue_.close();
  while (slotQueue_.tryPop(left)) failNPUTasks(left.chunk);
  if (slotThread_.joinable()) slotThread_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& [request, followers] : awaitingSlot_) {
      for (NPUTaskChunk& follower : followers) failNPUTasks(follower);
    }
    awaitingSlot_.clear();
    requestSlots_.clear();
  }
  left = SlottedTask{};
  watchdogs_.clear();
}

void NPUTaskScheduler::closeModelQueue() {
  if (taskQueue_ != nullptr) taskQueue_->close();
}

NPUTaskScheduler::HandOver NPUTaskScheduler::pushOrFail(ClosableQueue<SlottedTask>& queue, SlottedTask&& task) {
  try {
    if (queue.pushOrKeep(task) == ClosableQueue<SlottedTask>::kPushed) return HandOver::Pushed;
  } catch (const std::bad_alloc&) {
    // The queue could not grow; the task is still here.
    failNPUTasks(task.chunk, TaskFailure::OutOfMemory);
    return HandOver::OutOfMemory;
  }
  failNPUTasks(task.chunk);
  return HandOver::Closed;
}

bool NPUTaskScheduler::keepsOffsetGroups() const {
  return !model_->mActivationManager.getOffsetGroups().empty();
}

bool NPUTaskScheduler::inputsPlacedAlike(int32_t bundle) const {
  return bundle >= 0 && static_cast<size_t>(bundle) < inputsAlike_.size() && inputsAlike_[bundle];
}

StatusCode NPUTaskScheduler::setupStatus() const {
  for (const auto& watchdog : watchdogs_) {
    if (const StatusCode status = watchdog->setupStatus(); status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

int NPUTaskScheduler::createWatchdogs(ModelImpl* model) {
  const std::vector<CoreId>& targets = model->mTargetCoreIds;
  const NPUWatchdog::Settings settings = NPUWatchdog::readSettings();
  for (const CoreMode mode : model->getDistinctCoreModes()) {
    switch (mode) {
      case CoreMode::Single:
        for (const CoreId& id : targets) {
          if (id.core == Core::GlobalCore) continue;
          watchdogs_.push_back(
              std::make_unique<NPUWatchdog>(*model, *accelerator_, mode, std::vector<CoreId>{id}, 0, settings));
        }
        break;
      case CoreMode::Multi:
      case CoreMode::Global4:
        for (const CoreId& id : targets) {
          if (id.core != Core::GlobalCore) continue;
          watchdogs_.push_back(
              std::make_unique<NPUWatchdog>(*model, *accelerator_, mode, std::vector<CoreId>{id}, 0, settings));
        }
        break;
      case CoreMode::Global:
      case CoreMode::Global8: {
        std::vector<CoreId> globals;
        for (const CoreId& id : targets) {
          if (id.core == Core::GlobalCore) globals.push_back(id);
        }
        std::sort(globals.begin(), globals.end());
        if (!globals.empty()) {
          watchdogs_.push_back(
              std::make_unique<NPUWatchdog>(*model, *accelerator_, mode, std::move(globals), 0, settings));
        }
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

NPUWatchdog* NPUTaskScheduler::findWatchdog(CoreId coreId, CoreMode coreMode) {
  for (const auto& watchdog : watchdogs_) {
    if (watchdog->coreId() == coreId && watchdog->coreMode() == coreMode) return watchdog.get();
  }
  return nullptr;
}

int NPUTaskScheduler::workerCount(ModelImpl* model) {
  const int slots = model->mActivationManager.getNumSlots();
  const int targets = static_cast<int>(model->mTargetCoreIds.size());
  int count = 0;
  if (model->mRelocatable) {
    count = model->mSupportBatchLLM ? targets : slots;
  } else if (!model->mBundleConfigs.empty()) {
    switch (model->mBundleConfigs[0].coreMode) {
      case CoreMode::Single:
        count = targets * slots;
        break;
      case CoreMode::Multi:
      case CoreMode::Global4:
        count = targets == 10 ? 2 * slots : slots;
        break;
      case CoreMode::Global:
      case CoreMode::Global8:
        count = slots;
        break;
      default:
        break;
    }
  }
  return std::max(count, 1);
}

void NPUTaskScheduler::run() {
  if (taskQueue_ == nullptr) return;
  NPUTaskChunk chunk;
  while (taskQueue_->pop(chunk)) {
    if (chunk.empty()) continue;
    // The tasks of a chunk share their request, its kind and its cancellation.
    const NPUTask& first = chunk.front();
    const uint64_t requestId = first.requestId;
    if (isCancelled(first)) {
      failNPUTasks(chunk);
      continue;
    }
    if (ioInDevice(first)) {
      if (pushOrFail(workerQueue_, SlottedTask{std::move(chunk), 0, nullptr}) == HandOver::Closed) return;
      continue;
    }
    if (!usesActivationSlots_ || first.supplementary) {
      if (pushOrFail(workerQueue_, SlottedTask{std::move(chunk), -1, nullptr}) == HandOver::Closed) return;
      continue;
    }
    if (model_->mConfig.getActivationSlots() == 0) {
      SPDLOG_ERROR(
          "This model was created with ModelConfig::setActivationSlots(0) (empty I/O): its input/output activations "
          "are not allocated in NPU DDR. Only NPUData and PinnedMemory inference are supported. Use the NPUData "
          "infer overloads or Model::inferPinnedMemory().");
      failNPUTasks(chunk);
      continue;
    }
    const bool groups = keepsOffsetGroups();
    if (groups) {
      std::shared_ptr<ActivationSlotGuard> lease;
      bool follows = false;
      try {
        std::lock_guard lock(mutex_);
        const auto found = requestSlots_.find(requestId);
        if (found != requestSlots_.end()) {
          lease = found->second;
        } else if (const auto waiting = awaitingSlot_.find(requestId); waiting != awaitingSlot_.end()) {
          waiting->second.push_back(std::move(chunk));
          follows = true;
        } else {
          awaitingSlot_[requestId];
        }
      } catch (const std::bad_alloc&) {
        // No room to note the chunk: it was not moved, and only its request fails.
        failNPUTasks(chunk, TaskFailure::OutOfMemory);
        continue;
      }
      if (follows) continue;
      if (lease) {
        const int32_t slot = lease->slot();
        if (pushOrFail(workerQueue_, SlottedTask{std::move(chunk), slot, std::move(lease)}) == HandOver::Closed) return;
        continue;
      }
    }
    const HandOver handed = pushOrFail(slotQueue_, SlottedTask{std::move(chunk), -1, nullptr});
    if (handed == HandOver::Closed) return;
    // The request's later chunks would wait for a slot this one never gets.
    if (handed == HandOver::OutOfMemory && groups) failFollowers(requestId, TaskFailure::OutOfMemory);
  }
}

void NPUTaskScheduler::slotAssignLoop() {
  ActivationManager& activations = model_->mActivationManager;
  const bool groups = keepsOffsetGroups();
  SlottedTask slotted;
  while (slotQueue_.pop(slotted)) {
    if (slotted.chunk.empty()) continue;
    const uint64_t requestId = slotted.chunk.front().requestId;
    std::shared_ptr<ActivationSlotGuard> lease;
    if (groups) {
      // Looked up and recorded by this thread alone: every chunk of a request
      // finds the slot the first one took.
      std::lock_guard lock(mutex_);
      const auto found = requestSlots_.find(requestId);
      if (found != requestSlots_.end()) lease = found->second;
    }
    std::vector<NPUTaskChunk> followers;
    if (!lease) {
      const int32_t slot = activations.acquire();
      if (slot < 0) {
        // The manager is closed: the scheduler is going away.
        failNPUTasks(slotted.chunk);
        if (groups) failFollowers(requestId);
        continue;
      }
      // Given back on every way out until the lease holds it.
      ActivationSlotGuard taken(activations, slot);
      try {
        lease = std::make_shared<ActivationSlotGuard>(std::move(taken));
        if (groups) {
          std::lock_guard lock(mutex_);
          requestSlots_[requestId] = lease;
          const auto waiting = awaitingSlot_.find(requestId);
          if (waiting != awaitingSlot_.end()) {
            followers = std::move(waiting->second);
            awaitingSlot_.erase(waiting);
          }
        }
      } catch (const std::bad_alloc&) {
        // Only this request fails; its slot goes back with the lease.
        lease.reset();
        failNPUTasks(slotted.chunk, TaskFailure::OutOfMemory);
        if (groups) failFollowers(requestId, TaskFailure::OutOfMemory);
        continue;
      }
    }
    slotted.slot = lease->slot();
    slotted.lease = lease;
    if (pushOrFail(workerQueue_, std::move(slotted)) == HandOver::Closed) {
      for (NPUTaskChunk& follower : followers) failNPUTasks(follower);
      return;
    }
    for (size_t i = 0; i < followers.size(); ++i) {
      if (pushOrFail(workerQueue_, SlottedTask{std::move(followers[i]), lease->slot(), lease}) == HandOver::Closed) {
        for (size_t rest = i + 1; rest < followers.size(); ++rest) failNPUTasks(followers[rest]);
        return;
      }
    }
  }
}

void NPUTaskScheduler::failFollowers(uint64_t requestId, TaskFailure failure) {
  std::vector<NPUTaskChunk> followers;
  {
    std::lock_guard lock(mutex_);
    const auto waiting = awaitingSlot_.find(requestId);
    if (waiting == awaitingSlot_.end()) return;
    followers = std::move(waiting->second);
    awaitingSlot_.erase(waiting);
  }
  for (NPUTaskChunk& follower : followers) failNPUTasks(follower, failure);
}

void NPUTaskScheduler::ioSlotFreed() {
  {
    std::lock_guard lock(ioSlotMutex_);
    ++ioSlotsFreed_;
  }
  ioSlotFreedCv_.notify_all();
}

NPUTaskScheduler::LockResult NPUTaskScheduler::lockCoreWithIoSlot(const NPUTask& task,
                                                                  const std::vector<CoreId>& candidates,
                                                                  bool needsIoSlot, CoreLock& lock, IoSlot& ioSlot) {
  Driver& driver = *accelerator_->driver;
  std::vector<CoreId> ordered, withoutSlot;
  for (;;) {
    uint64_t freedBefore = 0;
    {
      std::lock_guard guard(ioSlotMutex_);
      if (stopping_) return LockResult::Stopping;
      freedBefore = ioSlotsFreed_;
    }
    // Every candidate is asked for, those with a slot free first (a driver
    // that grants the first free candidate then prefers them): a core whose
    // slots are all held now may be the first to have both a slot and no
    // holder, and a lock on a subset would not see it.
    ordered.clear();
    withoutSlot.clear();
    for (const CoreId& core : candidates) {
      const NPUWatchdog* watchdog = needsIoSlot ? findWatchdog(core, task.coreMode) : nullptr;
      (watchdog == nullptr || watchdog->hasFreeIoSlot() ? ordered : withoutSlot).push_back(core);
    }
    if (ordered.empty()) {
      std::unique_lock guard(ioSlotMutex_);
      ioSlotFreedCv_.wait(guard, [&] { return stopping_ || ioSlotsFreed_ != freedBefore; });
      continue;
    }
    ordered.insert(ordered.end(), withoutSlot.begin(), withoutSlot.end());
    if (driver.lockCore(ordered, &lock.core, task.coreMode, &lock.previousStamp, &lock.stamp) != StatusCode::OK) {
      return LockResult::DriverFailed;
    }
    if (!needsIoSlot) return LockResult::Locked;
    NPUWatchdog* watchdog = findWatchdog(lock.core, task.coreMode);
    if (watchdog == nullptr) return LockResult::Locked;
    ioSlot = watchdog->takeIoSlot();
    if (ioSlot) return LockResult::Locked;
    // Every slot of that core is held by a chunk that reads back or waits for
    // the core for its next task: the core goes back unused, and the worker
    // waits, holding nothing, for a slot to go free.
    watchdog->keepCoreState(lock.previousStamp, lock.stamp);
    if (driver.unlockCore(lock.core, task.coreMode) != StatusCode::OK) return LockResult::DriverFailed;
    std::unique_lock guard(ioSlotMutex_);
    ioSlotFreedCv_.wait(guard, [&] { return stopping_ || ioSlotsFreed_ != freedBefore; });
  }
}

void NPUTaskScheduler::workerLoop() {
  SlottedTask slotted;
  while (workerQueue_.pop(slotted)) {
    runTask(slotted);
    // The caller of a finished request often sends its next one at once.
    if (taskQueue_ != nullptr) taskQueue_->expectPush();
    // Drops the task and its share of the slot.
    slotted = SlottedTask{};
  }
}

void NPUTaskScheduler::endRequest(uint64_t requestId) {
  std::shared_ptr<ActivationSlotGuard> share;
  std::lock_guard lock(mutex_);
  const auto found = requestSlots_.find(requestId);
  if (found == requestSlots_.end()) return;
  share = std::move(found->second);
  requestSlots_.erase(found);
}

void NPUTaskScheduler::runTask(SlottedTask& slotted) {
  NPUTaskChunk& chunk = slotted.chunk;
  if (chunk.empty()) return;
  // The tasks before `next` have ended, each with its promise kept.
  size_t next = 0;
  std::optional<CoreId> held;
  try {
    runChunk(slotted, next, held);
  } catch (const std::exception& error) {
    const NPUTask& first = chunk.front();
    SPDLOG_ERROR("NPUTaskScheduler::runTask: request {} failed: {}", first.requestId, error.what());
    // A core that no run took over goes back here; a run gives its own back.
    if (held && accelerator_->driver->unlockCore(*held, first.coreMode) != StatusCode::OK) closeModelQueue();
    const TaskFailure failure = failureOf(error);
    for (; next < chunk.size(); ++next) failNPUTask(chunk[next], failure);
  }
}

void NPUTaskScheduler::runChunk(SlottedTask& slotted, size_t& next, std::optional<CoreId>& held) {
  NPUTaskChunk& chunk = slotted.chunk;
  const auto failRest = [&](TaskFailure failure = TaskFailure::Failed) {
    for (; next < chunk.size(); ++next) failNPUTask(chunk[next], failure);
  };
  const NPUTask& first = chunk.front();
  const int32_t slot = slotted.slot;
  if (isCancelled(first)) {
    failRest();
    return;
  }
  const bool preUpload = usesActivationSlots_ && !first.supplementary;
  // On every fatal path the queue closes before the request learns of the failure.
  if (preUpload && slot == -1) {
    closeModelQueue();
    SPDLOG_ERROR("Relocation support model requires predetermined activation index.");
    failRest();
    return;
  }
  // The cores a watchdog serves in the task's mode: local cores in Single
  // mode, GlobalCores (whole clusters) in the others.
  std::vector<CoreId> candidates;
  for (const CoreId& id : first.candidateCores) {
    if ((id.core == Core::GlobalCore) != (first.coreMode == CoreMode::Single)) candidates.push_back(id);
  }
  if (candidates.empty()) candidates = first.candidateCores;
  // Pre-uploads the chunk's inputs once, for all its tasks; on failure gives
  // the locked core (if any) back before the tasks fail.
  const auto upload = [&](const CoreId* locked) {
    for (NPUTask& task : chunk) task.candidateCores = locked != nullptr ? std::vector<CoreId>{*locked} : candidates;
    const StatusCode status = preUploadInputs(chunk.front(), slot);
    if (status == StatusCode::OK) {
      for (NPUTask& task : chunk) task.inputsPreUploaded = true;
      return true;
    }
    if (locked != nullptr) {
      held.reset();
      accelerator_->driver->unlockCore(*locked, first.coreMode);
    }
    // The request's own inputs failed, did not go up or found no host
    // memory: only the request fails.
    if (status != StatusCode::Driver_FailedToWriteMemoryBuffer && !outOfHostMemory(status)) {
      closeModelQueue();
      SPDLOG_ERROR("Failed to preupload inputs for relocatable model");
    }
    failRest(failureOf(status));
    return false;
  };
  // Inputs in a core's on-chip memory go up once the core is held: every
  // model on the core writes there.
  const std::vector<bool>& onChipInputs = model_->mBundleInputsOnChip;
  const bool inputsOnChip =
      static_cast<size_t>(first.bundleIndex) < onChipInputs.size() && onChipInputs[first.bundleIndex];
  const bool uploadFirst =
      preUpload && !inputsOnChip && (candidates.size() == 1 || inputsPlacedAlike(first.bundleIndex));
  if (uploadFirst && !upload(nullptr)) return;

  // Held from the chunk's first upload to its read-back, by the last task.
  IoSlot ioSlot;
  NPUWatchdog* watchdog = nullptr;
  Driver& driver = *accelerator_->driver;
  for (; next < chunk.size(); ++next) {
    NPUTask& task = chunk[next];
    CoreLock lock;
    if (watchdog == nullptr) {
      const bool needsIoSlot = !preUpload && NPUWatchdog::needsIoSlot(task);
      const LockResult result = lockCoreWithIoSlot(task, candidates, needsIoSlot, lock, ioSlot);
      if (result == LockResult::Stopping) return failRest();
      if (result == LockResult::DriverFailed) {
        closeModelQueue();
        return failRest();
      }
      watchdog = findWatchdog(lock.core, task.coreMode);
      if (watchdog == nullptr) {
        SPDLOG_ERROR(
            "No NPUWatchdog is in charge of core 0x{:x} with core mode 0x{:x}. The target cores of bundle {} do not "
            "match the created watchdogs.",
            coreWord(lock.core), static_cast<int>(task.coreMode), task.bundleIndex);
        driver.unlockCore(lock.core, task.coreMode);
        closeModelQueue();
        return failRest();
      }
    } else if (driver.lockCore({watchdog->coreId()}, &lock.core, task.coreMode, &lock.previousStamp, &lock.stamp) !=
               StatusCode::OK) {
      // The chunk's later tasks run where its device area lies: on its first core.
      closeModelQueue();
      return failRest();
    }
    held = lock.core;
    // Cancelled while the worker waited for the core: no run starts for it.
    if (isCancelled(task)) {
      held.reset();
      if (watchdog->unlockCores() != StatusCode::OK) closeModelQueue();
      return failRest();
    }
    if (preUpload && !uploadFirst && next == 0 && !upload(&lock.core)) return;
    // The run gives the core back on every way out.
    held.reset();
    // A fatal error has closed the queue through the watchdog's handler; the
    // chunk's other tasks cannot complete its read-back.
    if (watchdog->runTask(task, slot, lock.previousStamp, lock.stamp, &ioSlot) != StatusCode::OK) {
      ++next;
      return failRest();
    }
  }
}

StatusCode NPUTaskScheduler::preUploadInputs(NPUTask& task, int32_t slot) {
  // The first candidate's watchdog knows where that core places the inputs.
  if (task.candidateCores.empty()) return StatusCode::Model_NoTargetCores;
  NPUWatchdog* watchdog = findWatchdog(task.candidateCores.front(), task.coreMode);
  if (watchdog == nullptr) {
    SPDLOG_ERROR("No NPUWatchdog is in charge of core 0x{:x} with core mode 0x{:x}.",
                 coreWord(task.candidateCores.front()), static_cast<int>(task.coreMode));
    return StatusCode::InternalError;
  }
  return watchdog->dispatchInput(task, 0, slot);
}

void NPUTaskScheduler::joinDispatcher() {
  if (dispatcher_.joinable()) dispatcher_.join();
}

}  // namespace vantorel
