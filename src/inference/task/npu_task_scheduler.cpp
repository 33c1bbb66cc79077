#include "inference/task/npu_task_scheduler.h"

#include <algorithm>

#include "accelerator/acc_impl.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

thread_local bool tOnTaskThread = false;

template <typename Body>
std::thread taskThread(Body body) {
  return std::thread([body] {
    tOnTaskThread = true;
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
    watchdog->setIoSlotFreedHandler([this, freedOn = watchdog.get()] { ioSlotFreed(freedOn); });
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

  const int workers = workerCount(model);
  for (int i = 0; i < workers; ++i) workers_.push_back(taskThread([this] { workerLoop(); }));
  dispatcher_ = taskThread([this] { run(); });
  slotThread_ = taskThread([this] { slotAssignLoop(); });
}

NPUTaskScheduler::~NPUTaskScheduler() {
  // The owner normally joined it already; a queue that is still open would
  // keep it waiting, so it is closed first.
  if (dispatcher_.joinable()) {
    closeModelQueue();
    dispatcher_.join();
  }
  SlottedTask left;
  workerQueue_.close();
  while (workerQueue_.tryPop(left)) failNPUTask(left.task);
  for (std::thread& worker : workers_) worker.join();
  // Ended outside the mutex: a task that goes may free a slot, which takes it.
  std::unordered_map<NPUWatchdog*, std::vector<SlottedTask>> awaiting;
  {
    std::lock_guard lock(mutex_);
    awaiting.swap(awaitingIoSlot_);
  }
  for (auto& [watchdog, tasks] : awaiting) {
    for (SlottedTask& task : tasks) failNPUTask(task.task);
  }
  awaiting.clear();
  // A slot thread waiting for a slot wakes with none.
  model_->mActivationManager.close();
  slotQueue_.close();
  while (slotQueue_.tryPop(left)) failNPUTask(left.task);
  slotThread_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& [request, followers] : awaitingSlot_) {
      for (NPUTask& follower : followers) failNPUTask(follower);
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

bool NPUTaskScheduler::pushOrFail(ClosableQueue<SlottedTask>& queue, SlottedTask&& task) {
  if (queue.pushOrKeep(task) == ClosableQueue<SlottedTask>::kPushed) return true;
  failNPUTask(task.task);
  return false;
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
  for (const CoreMode mode : model->getDistinctCoreModes()) {
    switch (mode) {
      case CoreMode::Single:
        for (const CoreId& id : targets) {
          if (id.core == Core::GlobalCore) continue;
          watchdogs_.push_back(std::make_unique<NPUWatchdog>(*model, *accelerator_, mode, std::vector<CoreId>{id}, 0));
        }
        break;
      case CoreMode::Multi:
      case CoreMode::Global4:
        for (const CoreId& id : targets) {
          if (id.core != Core::GlobalCore) continue;
          watchdogs_.push_back(std::make_unique<NPUWatchdog>(*model, *accelerator_, mode, std::vector<CoreId>{id}, 0));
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
          watchdogs_.push_back(std::make_unique<NPUWatchdog>(*model, *accelerator_, mode, std::move(globals), 0));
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
  NPUTask task;
  while (taskQueue_->pop(task)) {
    if (isCancelled(task)) {
      failNPUTask(task);
      continue;
    }
    if (ioInDevice(task)) {
      if (!pushOrFail(workerQueue_, SlottedTask{std::move(task), 0, nullptr})) return;
      continue;
    }
    if (!usesActivationSlots_ || task.supplementary) {
      if (!pushOrFail(workerQueue_, SlottedTask{std::move(task), -1, nullptr})) return;
      continue;
    }
    if (model_->mConfig.getActivationSlots() == 0) {
      SPDLOG_ERROR(
          "This model was created with ModelConfig::setActivationSlots(0) (empty I/O): its input/output activations "
          "are not allocated in NPU DDR. Only NPUData and PinnedMemory inference are supported. Use the NPUData "
          "infer overloads or Model::inferPinnedMemory().");
      failNPUTask(task);
      continue;
    }
    if (keepsOffsetGroups()) {
      std::shared_ptr<ActivationSlotGuard> lease;
      {
        std::lock_guard lock(mutex_);
        const auto found = requestSlots_.find(task.requestId);
        if (found != requestSlots_.end()) {
          lease = found->second;
        } else if (const auto waiting = awaitingSlot_.find(task.requestId); waiting != awaitingSlot_.end()) {
          waiting->second.push_back(std::move(task));
          continue;
        } else {
          awaitingSlot_[task.requestId];
        }
      }
      if (lease) {
        const int32_t slot = lease->slot();
        if (!pushOrFail(workerQueue_, SlottedTask{std::move(task), slot, std::move(lease)})) return;
        continue;
      }
    }
    if (!pushOrFail(slotQueue_, SlottedTask{std::move(task), -1, nullptr})) return;
  }
}

void NPUTaskScheduler::slotAssignLoop() {
  ActivationManager& activations = model_->mActivationManager;
  const bool groups = keepsOffsetGroups();
  SlottedTask slotted;
  while (slotQueue_.pop(slotted)) {
    std::shared_ptr<ActivationSlotGuard> lease;
    if (groups) {
      // Looked up and recorded by this thread alone: every task of a request
      // finds the slot the first one took.
      std::lock_guard lock(mutex_);
      const auto found = requestSlots_.find(slotted.task.requestId);
      if (found != requestSlots_.end()) lease = found->second;
    }
    std::vector<NPUTask> followers;
    if (!lease) {
      const int32_t slot = activations.acquire();
      if (slot < 0) {
        // The manager is closed: the scheduler is going away.
        failNPUTask(slotted.task);
        if (groups) failFollowers(slotted.task.requestId);
        continue;
      }
      lease = std::make_shared<ActivationSlotGuard>(activations, slot);
      if (groups) {
        std::lock_guard lock(mutex_);
        requestSlots_[slotted.task.requestId] = lease;
        const auto waiting = awaitingSlot_.find(slotted.task.requestId);
        if (waiting != awaitingSlot_.end()) {
          followers = std::move(waiting->second);
          awaitingSlot_.erase(waiting);
        }
      }
    }
    slotted.slot = lease->slot();
    slotted.lease = lease;
    if (!pushOrFail(workerQueue_, std::move(slotted))) {
      for (NPUTask& follower : followers) failNPUTask(follower);
      return;
    }
    for (size_t i = 0; i < followers.size(); ++i) {
      if (!pushOrFail(workerQueue_, SlottedTask{std::move(followers[i]), lease->slot(), lease})) {
        for (size_t rest = i + 1; rest < followers.size(); ++rest) failNPUTask(followers[rest]);
        return;
      }
    }
  }
}

void NPUTaskScheduler::failFollowers(uint64_t requestId) {
  std::vector<NPUTask> followers;
  {
    std::lock_guard lock(mutex_);
    const auto waiting = awaitingSlot_.find(requestId);
    if (waiting == awaitingSlot_.end()) return;
    followers = std::move(waiting->second);
    awaitingSlot_.erase(waiting);
  }
  for (NPUTask& follower : followers) failNPUTask(follower);
}

void NPUTaskScheduler::awaitIoSlot(SlottedTask&& slotted, NPUWatchdog* watchdog, uint64_t freedBefore) {
  {
    std::lock_guard lock(mutex_);
    if (watchdog->ioSlotsFreed() == freedBefore) {
      awaitingIoSlot_[watchdog].push_back(std::move(slotted));
      return;
    }
  }
  pushOrFail(workerQueue_, std::move(slotted));
}

void NPUTaskScheduler::ioSlotFreed(NPUWatchdog* watchdog) {
  std::vector<SlottedTask> woken;
  {
    std::lock_guard lock(mutex_);
    const auto waiting = awaitingIoSlot_.find(watchdog);
    if (waiting == awaitingIoSlot_.end()) return;
    woken = std::move(waiting->second);
    awaitingIoSlot_.erase(waiting);
  }
  for (SlottedTask& task : woken) pushOrFail(workerQueue_, std::move(task));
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
  NPUTask& task = slotted.task;
  const int32_t slot = slotted.slot;
  if (isCancelled(task)) {
    failNPUTask(task);
    return;
  }
  const bool preUpload = usesActivationSlots_ && !task.supplementary;
  // On every fatal path the queue closes before the request learns of the failure.
  if (preUpload && slot == -1) {
    closeModelQueue();
    SPDLOG_ERROR("Relocation support model requires predetermined activation index.");
    failNPUTask(task);
    return;
  }
  // The cores a watchdog serves in the task's mode: local cores in Single
  // mode, GlobalCores (whole clusters) in the others.
  std::vector<CoreId> candidates;
  for (const CoreId& id : task.candidateCores) {
    if ((id.core == Core::GlobalCore) != (task.coreMode == CoreMode::Single)) candidates.push_back(id);
  }
  if (candidates.empty()) candidates = task.candidateCores;
  // A chunk's later tasks go to the core its first task ran on.
  if (task.group) {
    std::lock_guard lock(task.group->mutex);
    if (task.group->core) candidates = {*task.group->core};
  }
  // Pre-uploads; on failure gives the locked core (if any) back before the task fails.
  const auto upload = [&](const CoreId* locked) {
    const StatusCode status = preUploadInputs(task, slot);
    if (status == StatusCode::OK) {
      task.inputsPreUploaded = true;
      return true;
    }
    if (locked != nullptr) accelerator_->driver->unlockCore(*locked, task.coreMode);
    // The request's own inputs failed or did not go up: only the request fails.
    if (status != StatusCode::Driver_FailedToWriteMemoryBuffer) {
      closeModelQueue();
      SPDLOG_ERROR("Failed to preupload inputs for relocatable model");
    }
    failNPUTask(task);
    return false;
  };
  const bool uploadFirst = preUpload && (candidates.size() == 1 || inputsPlacedAlike(task.bundleIndex));
  if (uploadFirst) {
    task.candidateCores = candidates;
    if (!upload(nullptr)) return;
  }

  CoreId core{Cluster::Error, Core::Error};
  uint64_t previousStamp = 0, stamp = 0;
  for (;;) {
    if (accelerator_->driver->lockCore(candidates, &core, task.coreMode, &previousStamp, &stamp) != StatusCode::OK) {
      closeModelQueue();
      failNPUTask(task);
      return;
    }
    if (!task.group) break;
    CoreId pinned;
    {
      std::lock_guard lock(task.group->mutex);
      if (!task.group->core) task.group->core = core;
      pinned = *task.group->core;
    }
    if (pinned == core) break;
    // Another task of the chunk locked its core first: the chunk's device
    // area and I/O slot lie there.
    if (accelerator_->driver->unlockCore(core, task.coreMode) != StatusCode::OK) {
      closeModelQueue();
      failNPUTask(task);
      return;
    }
    candidates = {pinned};
  }
  NPUWatchdog* watchdog = findWatchdog(core, task.coreMode);
  if (watchdog == nullptr) {
    SPDLOG_ERROR(
        "No NPUWatchdog is in charge of core 0x{:x} with core mode 0x{:x}. The target cores of bundle {} do not "
        "match the created watchdogs.",
        coreWord(core), static_cast<int>(task.coreMode), task.bundleIndex);
    accelerator_->driver->unlockCore(core, task.coreMode);
    closeModelQueue();
    failNPUTask(task);
    return;
  }
  // Cancelled while the worker waited for the core: no run starts for it.
  if (isCancelled(task)) {
    if (watchdog->unlockCores() != StatusCode::OK) closeModelQueue();
    failNPUTask(task);
    return;
  }
  if (preUpload && !uploadFirst) {
    task.candidateCores = {core};
    if (!upload(&core)) return;
  }
  std::shared_ptr<IoSlotLease> ioSlot;
  if (NPUWatchdog::needsIoSlot(task)) {
    const uint64_t freedBefore = watchdog->ioSlotsFreed();
    ioSlot = watchdog->takeIoSlot(task);
    if (!ioSlot) {
      // The chunks that hold the slots may need this core and a worker for
      // their next tasks: the task waits for a slot with neither.
      if (watchdog->unlockCores() != StatusCode::OK) {
        closeModelQueue();
        failNPUTask(task);
        return;
      }
      awaitIoSlot(std::move(slotted), watchdog, freedBefore);
      return;
    }
  }
  // A fatal error has closed the queue through the watchdog's handler.
  watchdog->runTask(task, slot, previousStamp, stamp, std::move(ioSlot));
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
