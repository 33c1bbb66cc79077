#pragma once

// Fixtures of the pipeline tests: a task queue that a test thread serves
// (echoing each input buffer into the output buffer of the same index), and
// a pipeline over it for a model created from a writer preset, drawing its
// buffers from an accelerator over the simulated device.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "../task/sched_fixture.h"
#include "accelerator/acc_impl.h"
#include "device/device_kinds.h"
#include "device/sleep_device.h"
#include "inference/async/pipeline.h"
#include "inference/task/npu_task.h"
#include "model/model_impl.h"

namespace async_test {

using namespace vantorel;
namespace writer = zft::writer;

// What a hostless input gives the output in its place.
constexpr uint8_t kHostlessFill = 0x11;

struct ServedOptions {
  // Each task is served this long after it was taken, at random in [0, max].
  std::chrono::microseconds maxDelay{0};
  // Tasks whose request id ends in 9 fail.
  bool failOneInTen = false;
};

class ServedQueue {
 public:
  explicit ServedQueue(ServedOptions options = {}) : options_(options), thread_([this] { serve(); }) {}
  ~ServedQueue() { close(); }

  NPUTaskQueue& queue() { return queue_; }

  // Tasks wait at the gate until it opens.
  void holdAtGate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void openGate() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    queue_.close();
    openGate();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<uint64_t> served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }
  // The RMEM values of every served task, in serving order.
  std::vector<std::vector<int32_t>> rmemValues() const {
    std::lock_guard lock(mutex_);
    return rmemValues_;
  }
  size_t taken() const { return taken_.load(); }

 private:
  void serve() {
    std::mt19937 random(7);
    NPUTaskChunk chunk;
    while (queue_.pop(chunk)) {
      for (NPUTask& task : chunk) serveTask(task, random);
    }
  }

  void serveTask(NPUTask& task, std::mt19937& random) {
    ++taken_;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return open_; });
    }
    if (options_.maxDelay.count() > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (options_.maxDelay.count() + 1)));
    }
    for (const auto& list : task.inputs) {
      for (const TrackedBuffer& buffer : list) buffer.status->wait();
    }
    {
      std::lock_guard lock(mutex_);
      served_.push_back(task.requestId);
      rmemValues_.push_back(task.rmemValues);
    }
    if (options_.failOneInTen && task.requestId % 10 == 9) {
      failNPUTask(task);
      return;
    }
    for (size_t i = 0; i < task.outputs.size(); ++i) {
      for (size_t n = 0; n < task.outputs[i].size(); ++n) {
        const TrackedBuffer& out = task.outputs[i][n];
        if (out.data == nullptr) continue;
        const TrackedBuffer* in = i < task.inputs.size() && n < task.inputs[i].size() ? &task.inputs[i][n] : nullptr;
        if (in != nullptr && in->data != nullptr && in->size == out.size) {
          std::memcpy(out.data, in->data, out.size);
        } else {
          std::memset(out.data, kHostlessFill, out.size);
        }
      }
    }
    for (const auto& list : task.outputs) {
      for (const TrackedBuffer& buffer : list) buffer.status->complete(true);
    }
    task.done.set_value(true);
  }

  ServedOptions options_;
  NPUTaskQueue queue_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<uint64_t> served_;
  std::vector<std::vector<int32_t>> rmemValues_;
  std::atomic<size_t> taken_{0};
  std::thread thread_;
};

// Views of float inputs as the front-end makes them: a leading 1 for (H, W, C).
inline std::vector<tessar::Tensor> viewsOf(const std::vector<NDArray<float>>& inputs) {
  std::vector<tessar::Tensor> views;
  for (const NDArray<float>& input : inputs) {
    std::vector<int64_t> shape = input.shape();
    if (shape.size() == 3) shape.insert(shape.begin(), 1);
    views.emplace_back(static_cast<void*>(input.data()), shape, tessar::DType::kF32);
  }
  return views;
}

class PipelineFixture {
 public:
  explicit PipelineFixture(const writer::ModelSpec& spec, ServedOptions options = {}, size_t capacity = 1)
      : served_(options) {
    StatusCode status = StatusCode::InternalError;
    model_ = ModelImpl::create(dir_.write(spec), ModelConfig(), status);
    if (status != StatusCode::OK) throw std::runtime_error("the model does not create");
    accelerator_ = AcceleratorImpl::createWith(simulatedDeviceConfig(DeviceKind::OrvixRb),
                                               SleepDevice::create(0, status), 0, status);
    if (status != StatusCode::OK) throw std::runtime_error("the accelerator does not open");
    model_->mMemoryPool.reset(accelerator_.get());
    pipeline_ = AsyncPipeline::create(&model_->mNPUOpDescs, &served_.queue(), &model_->mMemoryPool,
                                      CoreMode::Single, model_->mTargetCoreIds, {}, status);
    if (status != StatusCode::OK) throw std::runtime_error("the pipeline does not start");
    pipeline_->setQueueCapacity(capacity);
  }
  ~PipelineFixture() {
    served_.openGate();
    pipeline_.reset();
    served_.close();
    model_->mMemoryPool.reset(nullptr);
  }

  Future<float> submit(const std::vector<NDArray<float>>& inputs, uint64_t requestId, StatusCode& status,
                       MemoryFormat format = MemoryFormat::HWC, std::vector<int32_t> rmemValues = {}) {
    const bool batchDim = !inputs.empty() && inputs[0].shape().size() == 4;
    return pipeline_->inferAsync<float, float>(inputs, viewsOf(inputs), format, batchDim, 0, requestId,
                                               std::move(rmemValues), model_->mModelDescs[0].getFirstNPUOpDesc(),
                                               status);
  }

  ModelImpl& model() { return *model_; }
  AsyncPipeline& pipeline() { return *pipeline_; }
  ServedQueue& served() { return served_; }
  size_t buffersInUse() { return model_->mMemoryPool.buffersInUse(); }

 private:
  sched_test::ScratchDirectory dir_;
  std::unique_ptr<ModelImpl> model_;
  std::unique_ptr<AcceleratorImpl> accelerator_;
  ServedQueue served_;
  std::unique_ptr<AsyncPipeline> pipeline_;
};

// What the echo model hands back of a float with scale 1: int8, rounded half up.
inline float echoed(float x) { return std::fmin(std::fmax(std::floor(x + 0.5f), -128.0f), 127.0f); }

}  // namespace async_test
