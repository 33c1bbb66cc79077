// Requests through the NPU-only road on the simulated device (1000 us mean
// run), adopted through a decorator that sums the time spent inside the
// device's transfer, register, start and wait calls: the device's own time.
//
// BM_NpuOnlySync: one caller, one core; counters request_us, device_us and
// overhead_us (their difference: what the runtime adds to a request).
// BM_NpuOnlyThroughput/N: N cores, 2N callers for 3 s; counter efficiency =
// summed device time / (N x elapsed), 1 when every core is always busy.
// BM_HandOverFloor: the hand-overs of BM_NpuOnlySync alone, without the
// runtime's work: how low overhead_us can go on this machine.
// BM_ResidentHostArrays, BM_ResidentNPUData, BM_ResidentPinned: the resident
// preset at 512 x 512 x 3 on a quendal-rb simulated device whose runs take no
// time, one caller: Model::infer on uint8 arrays, on NPUData in device memory
// and on pinned buffers; counter images = relocated programs built.
// BM_AsyncThroughput/N: the model of BM_NpuOnlyThroughput/N with the
// asynchronous pipeline, one thread keeping 4N futures outstanding for 3 s;
// efficiency as there.
// BM_AsyncCaller: the echo model widened to 224 x 224 x 3 float32. caller_us:
// the caller's time in inferAsync plus get of a finished job; sync_overhead_us:
// overhead_us of Model::infer's path on the same model, in alternating
// blocks; ratio = caller_us / sync_overhead_us.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accelerator/acc_impl.h"
#include "api/model_access.h"
#include "core/closable_queue.h"
#include "device/device_kinds.h"
#include "device/sleep_device.h"
#include "inference/task/npu_task.h"
#include "model/io_buffers.h"
#include "model/model_impl.h"
#include "platform/clock.h"
#include "zft/writer/model_writer.h"
#include "zft/writer/presets.h"

namespace {

using namespace vantorel;
namespace writer = zft::writer;
using Clock = std::chrono::steady_clock;

// Forwards every call to the simulated device and sums the time spent in the
// calls where the device itself works.
class TimingDriver : public Driver {
 private:
  template <typename Call>
  auto timed(Call&& call) {
    const auto start = Clock::now();
    auto result = call();
    device_ns_.fetch_add(static_cast<uint64_t>((Clock::now() - start).count()), std::memory_order_relaxed);
    return result;
  }

 public:
  explicit TimingDriver(std::unique_ptr<Driver> inner) : inner_(std::move(inner)) {}

  uint64_t deviceNs() const { return device_ns_.load(std::memory_order_relaxed); }

  unsigned int getPageSize() override { return inner_->getPageSize(); }
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) override {
    return timed([&] { return inner_->writeMemoryBuffer(base, offset, length, source); });
  }
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) override {
    return timed([&] { return inner_->readMemoryBuffer(base, offset, length, destination); });
  }
  int writeRegister(uint64_t address, uint32_t value) override {
    return timed([&] { return inner_->writeRegister(address, value); });
  }
  uint32_t readRegister(uint64_t address) override { return timed([&] { return inner_->readRegister(address); }); }
  StatusCode allocateHostMemory(void** out, uint64_t size) override { return inner_->allocateHostMemory(out, size); }
  StatusCode freeHostMemory(void* pointer) override { return inner_->freeHostMemory(pointer); }
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override {
    return inner_->allocateModelMemory(size, address, wanted);
  }
  StatusCode freeModelMemory(uint64_t address) override { return inner_->freeModelMemory(address); }
  StatusCode postInfer(const std::vector<CoreId>& cores) override {
    return timed([&] { return inner_->postInfer(cores); });
  }
  StatusCode postInferWithStart(const std::vector<CoreId>& cores, uint32_t start) override {
    return timed([&] { return inner_->postInferWithStart(cores, start); });
  }
  StatusCode lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode mode, uint64_t* previous,
                      uint64_t* sequence) override {
    return inner_->lockCore(candidates, locked, mode, previous, sequence);
  }
  StatusCode unlockCore(CoreId core, CoreMode mode) override { return inner_->unlockCore(core, mode); }
  void* getMappedHostAddress(uint64_t address, uint64_t length, StatusCode* status) override {
    return inner_->getMappedHostAddress(address, length, status);
  }
  StatusCode syncMappedMemory(uint64_t address, uint64_t offset, uint64_t length, bool toDevice) override {
    return inner_->syncMappedMemory(address, offset, length, toDevice);
  }
  bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegister) override {
    return timed([&] { return inner_->waitCore(core, timeoutNs, statusRegister); });
  }
  bool isHardwareDevice() override { return inner_->isHardwareDevice(); }

 private:
  std::unique_ptr<Driver> inner_;
  std::atomic<uint64_t> device_ns_{0};
};

// A model file in a scratch directory of its own, removed with it; the path
// is empty when it could not be written.
class ScratchModel {
 public:
  explicit ScratchModel(const writer::ModelSpec& spec) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nq_bench_infer_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const std::string path = (dir_ / "model.zft").string();
    const writer::FileImage image = writer::ModelWriter().write(spec);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.bytes.data()),
                                                 static_cast<std::streamsize>(image.bytes.size()));
    path_ = path;
  }
  ~ScratchModel() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ScratchModel(const ScratchModel&) = delete;
  ScratchModel& operator=(const ScratchModel&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// An orvix-rb simulated device adopted through the timing decorator.
std::unique_ptr<AcceleratorImpl> timedAccelerator(TimingDriver*& driver, StatusCode& status) {
  auto timing = std::make_unique<TimingDriver>(SleepDevice::create(0, status));
  if (status != StatusCode::OK) return nullptr;
  driver = timing.get();
  return AcceleratorImpl::createWith(simulatedDeviceConfig(DeviceKind::OrvixRb), std::move(timing), 0, status);
}

// Times one caller's requests after a warm one (buffers in the pool, the
// program on the core): request_us, device_us and their difference.
template <typename Bench>
void measureSyncRequests(benchmark::State& state, Bench& bench) {
  if (!bench.ready()) {
    state.SkipWithError("the model does not launch");
    return;
  }
  bench.infer();
  const uint64_t deviceStart = bench.deviceNs();
  const auto start = Clock::now();
  int64_t failed = 0;
  for (auto _ : state) failed += bench.infer() ? 0 : 1;
  const double elapsedUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const double requests = static_cast<double>(state.iterations());
  const double requestUs = elapsedUs / requests;
  const double deviceUs = static_cast<double>(bench.deviceNs() - deviceStart) / 1000.0 / requests;
  state.counters["request_us"] = requestUs;
  state.counters["device_us"] = deviceUs;
  state.counters["overhead_us"] = requestUs - deviceUs;
  if (failed != 0) state.SkipWithError("requests failed");
}

// The multicore model on its first `cores` local cores, one activation slot,
// launched on the simulated device through the timing decorator.
class Bench {
 public:
  explicit Bench(int cores, bool asyncPipeline = false) : file_(oneSlotMulticoreModel()) {
    if (file_.path().empty()) return;
    std::vector<CoreId> targets;
    for (int i = 0; i < cores; ++i) {
      targets.push_back({i < 4 ? Cluster::Cluster0 : Cluster::Cluster1, static_cast<Core>(i % 4 + 1)});
    }
    ModelConfig config;
    config.setSingleCoreMode(targets);
    config.setAsyncPipelineEnabled(asyncPipeline);
    StatusCode status = StatusCode::InternalError;
    model_ = ModelImpl::create(file_.path(), config, status);
    if (status != StatusCode::OK) return;
    accelerator_ = timedAccelerator(driver_, status);
    if (status != StatusCode::OK) return;
    ready_ = model_->launch(*accelerator_) == StatusCode::OK;
  }
  ~Bench() {
    if (model_ && model_->isLaunched()) model_->dispose();
  }

  bool ready() const { return ready_; }
  uint64_t deviceNs() const { return driver_->deviceNs(); }

  // One float32 [1, 4, 4, 3] request; false when it did not succeed.
  bool infer() {
    tessar::Tensor input(std::vector<int64_t>{1, 4, 4, 3}, tessar::DType::kF32);
    input.fill_(1.0);
    const NPUOpDesc& desc = model_->mNPUOpDescs[0];
    const OpDesc& layer = *model_->mModelDescs[0].getFirstNPUOpDesc();
    StatusCode status = StatusCode::InternalError;
    InferInfo info = desc.acquireInferInfo({input.shape}, false, 0u, status);
    if (status != StatusCode::OK) return false;
    const auto outputs =
        desc.createOutputTensors(layer.outputSrcShapes, 1, info.outputSeqlens, tessar::DType::kF32, MemoryFormat::HWC);
    return model_->runNPUOnlyVariant({input}, outputs, 0, static_cast<uint8_t>(MemoryFormat::HWC), info, 0,
                                     model_->mNextInferId++, layer) == StatusCode::OK;
  }

  // One float32 [4, 4, 3] request through the pipeline; an invalid future when refused.
  Future<float> inferAsync() {
    StatusCode status = StatusCode::InternalError;
    return model_->inferAsync<float>(std::vector<NDArray<float>>{NDArray<float>(input_.data(), {4, 4, 3})},
                                     MemoryFormat::HWC, status);
  }

 private:
  static writer::ModelSpec oneSlotMulticoreModel() {
    writer::ModelSpec spec = writer::multicoreModel(0x70000);
    // Without the slot-offset RMEM id the model has one activation slot.
    spec.bundles[0].rmem_ids.clear();
    return spec;
  }

  // Declared in the order they go last to first: the file outlives the
  // accelerator, which outlives the model.
  ScratchModel file_;
  std::unique_ptr<AcceleratorImpl> accelerator_;
  std::unique_ptr<ModelImpl> model_;
  TimingDriver* driver_ = nullptr;
  bool ready_ = false;
  std::vector<float> input_ = std::vector<float>(48, 1.0f);
};

void BM_NpuOnlySync(benchmark::State& state) {
  Bench bench(1);
  measureSyncRequests(state, bench);
}
BENCHMARK(BM_NpuOnlySync)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NpuOnlyThroughput(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  Bench bench(cores);
  if (!bench.ready()) {
    state.SkipWithError("the model does not launch");
    return;
  }
  for (int i = 0; i < cores; ++i) bench.infer();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> requests{0}, failed{0};
    const uint64_t deviceStart = bench.deviceNs();
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < 2 * cores; ++c) {
      callers.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          (bench.infer() ? requests : failed).fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (std::thread& caller : callers) caller.join();
    const double elapsedNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const double deviceNs = static_cast<double>(bench.deviceNs() - deviceStart);
    state.counters["efficiency"] = deviceNs / (cores * elapsedNs);
    state.counters["requests_per_s"] = static_cast<double>(requests) * 1e9 / elapsedNs;
    if (failed != 0) state.SkipWithError("requests failed");
  }
}
BENCHMARK(BM_NpuOnlyThroughput)->Arg(2)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AsyncThroughput(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  Bench bench(cores, true);
  if (!bench.ready()) {
    state.SkipWithError("the model does not launch");
    return;
  }
  const size_t outstanding = static_cast<size_t>(4 * cores);
  int64_t failed = 0;
  const auto collect = [&failed](Future<float>& future) {
    StatusCode status = StatusCode::InternalError;
    future.get(status);
    if (status != StatusCode::OK) ++failed;
  };
  for (int i = 0; i < cores; ++i) {
    Future<float> warm = bench.inferAsync();
    collect(warm);
  }
  for (auto _ : state) {
    std::deque<Future<float>> futures;
    int64_t requests = 0;
    const uint64_t deviceStart = bench.deviceNs();
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(3)) {
      if (futures.size() == outstanding) {
        collect(futures.front());
        futures.pop_front();
        ++requests;
      }
      futures.push_back(bench.inferAsync());
    }
    const double elapsedNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const double deviceNs = static_cast<double>(bench.deviceNs() - deviceStart);
    for (Future<float>& future : futures) collect(future);
    state.counters["efficiency"] = deviceNs / (cores * elapsedNs);
    state.counters["requests_per_s"] = static_cast<double>(requests) * 1e9 / elapsedNs;
  }
  if (failed != 0) state.SkipWithError("requests failed");
}
BENCHMARK(BM_AsyncThroughput)->Arg(2)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The echo model widened to 224 x 224 x 3, with the pipeline, on the timed
// simulated device: asynchronous and synchronous requests on one model.
class WideEchoBench {
 public:
  static constexpr int64_t kSide = 224;

  WideEchoBench() : file_(wideEcho()) {
    if (file_.path().empty()) return;
    ModelConfig config;
    config.setAsyncPipelineEnabled(true);
    StatusCode status = StatusCode::InternalError;
    model_ = ModelImpl::create(file_.path(), config, status);
    if (status != StatusCode::OK) return;
    accelerator_ = timedAccelerator(driver_, status);
    if (status != StatusCode::OK) return;
    ready_ = model_->launch(*accelerator_) == StatusCode::OK;
    input_.assign(static_cast<size_t>(kSide * kSide * 3), 1.0f);
    inputs_ = {NDArray<float>(input_.data(), {kSide, kSide, 3})};
  }
  ~WideEchoBench() {
    if (model_ && model_->isLaunched()) model_->dispose();
  }

  bool ready() const { return ready_; }
  uint64_t deviceNs() const { return driver_->deviceNs(); }

  // Microseconds the caller spends in inferAsync and in get of the finished
  // job; negative when the request failed.
  double asyncCallerUs() {
    StatusCode status = StatusCode::InternalError;
    const auto start = Clock::now();
    Future<float> future = model_->inferAsync<float>(inputs_, MemoryFormat::HWC, status);
    const auto submitted = Clock::now();
    if (status != StatusCode::OK || !future.waitFor(10000)) return -1.0;
    const auto finished = Clock::now();
    const std::vector<NDArray<float>> outputs = future.get(status);
    const auto taken = Clock::now();
    if (status != StatusCode::OK || outputs.size() != 1) return -1.0;
    return std::chrono::duration<double, std::micro>((submitted - start) + (taken - finished)).count();
  }

  bool infer() {
    std::vector<NDArray<float>> outputs;
    return model_->infer(inputs_, outputs, MemoryFormat::HWC, 0, {}) == StatusCode::OK && outputs.size() == 1;
  }

 private:
  static writer::ModelSpec wideEcho() {
    writer::ModelSpec spec = writer::echoModel(0x70000);
    auto widen = [](auto& record) {
      record.original_height = record.height = record.reshaped_height = kSide;
      record.original_width = record.width = record.reshaped_width = kSide;
    };
    widen(spec.bundles[0].inputs[0]);
    widen(spec.bundles[0].outputs[0]);
    return spec;
  }

  ScratchModel file_;
  std::unique_ptr<AcceleratorImpl> accelerator_;
  std::unique_ptr<ModelImpl> model_;
  TimingDriver* driver_ = nullptr;
  bool ready_ = false;
  std::vector<float> input_;
  std::vector<NDArray<float>> inputs_;
};

void BM_AsyncCaller(benchmark::State& state) {
  WideEchoBench bench;
  if (!bench.ready()) {
    state.SkipWithError("the model does not launch");
    return;
  }
  constexpr int kBlocks = 10;
  constexpr int kPerBlock = 20;
  bench.infer();
  bench.asyncCallerUs();
  double callerUs = 0.0;
  double requestUs = 0.0;
  double deviceUs = 0.0;
  int64_t failed = 0;
  for (auto _ : state) {
    for (int block = 0; block < kBlocks; ++block) {
      for (int i = 0; i < kPerBlock; ++i) {
        const double us = bench.asyncCallerUs();
        if (us < 0) ++failed;
        callerUs += us;
      }
      const uint64_t deviceStart = bench.deviceNs();
      const auto start = Clock::now();
      for (int i = 0; i < kPerBlock; ++i) failed += bench.infer() ? 0 : 1;
      requestUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      deviceUs += static_cast<double>(bench.deviceNs() - deviceStart) / 1000.0;
    }
  }
  const double requests = static_cast<double>(kBlocks * kPerBlock) * static_cast<double>(state.iterations());
  const double caller = callerUs / requests;
  const double overhead = (requestUs - deviceUs) / requests;
  state.counters["caller_us"] = caller;
  state.counters["sync_overhead_us"] = overhead;
  state.counters["ratio"] = caller / overhead;
  if (failed != 0) state.SkipWithError("requests failed");
}
BENCHMARK(BM_AsyncCaller)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A synchronous request's three hand-overs, with the scheduler's own queues
// and buffer status: the caller pushes to the dispatcher, the dispatcher to
// a worker, and the worker, after a 1000 us sleep standing for the device,
// completes the caller's output status and expects the next push, as the
// scheduler's worker does.
class HandOverChain {
 public:
  HandOverChain()
      : dispatcher_([this] {
          std::shared_ptr<BufferStatus> output;
          while (requests_.pop(output)) work_.push(std::move(output));
          work_.close();
        }),
        worker_([this] {
          std::shared_ptr<BufferStatus> output;
          while (work_.pop(output)) {
            const int64_t start = platform::monotonicNowNs();
            platform::sleepUntilNs(start + 1000000);
            device_ns_ += static_cast<uint64_t>(platform::monotonicNowNs() - start);
            output->complete(true);
            requests_.expectPush();
          }
        }) {}
  ~HandOverChain() {
    requests_.close();
    dispatcher_.join();
    worker_.join();
  }
  HandOverChain(const HandOverChain&) = delete;
  HandOverChain& operator=(const HandOverChain&) = delete;

  bool ready() const { return true; }
  uint64_t deviceNs() const { return device_ns_.load(); }

  bool infer() {
    auto output = std::make_shared<BufferStatus>();
    return requests_.push(output) == ClosableQueue<std::shared_ptr<BufferStatus>>::kPushed && output->wait();
  }

 private:
  ClosableQueue<std::shared_ptr<BufferStatus>> requests_;
  ClosableQueue<std::shared_ptr<BufferStatus>> work_;
  std::atomic<uint64_t> device_ns_{0};
  std::thread dispatcher_;
  std::thread worker_;
};

void BM_HandOverFloor(benchmark::State& state) {
  HandOverChain chain;
  measureSyncRequests(state, chain);
}
BENCHMARK(BM_HandOverFloor)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// BM_InferSync: Model::infer (arrays returned) of float32 [1, 4, 4, 3] on the
// minimal model, one caller, on the same simulated device and decorator as
// BM_NpuOnlySync; overhead_us is what the facade, the request checks, the
// conversions, the scheduling and the copy-out add to the device's time.
class FacadeBench {
 public:
  FacadeBench() : file_(writer::minimalModel(0x70000)) {
    if (file_.path().empty()) return;
    StatusCode status = StatusCode::InternalError;
    model_ = Model::create(file_.path(), status);
    if (status != StatusCode::OK) return;
    accelerator_ = timedAccelerator(driver_, status);
    if (status != StatusCode::OK) return;
    ready_ = ModelAccess::impl(*model_)->launch(*accelerator_) == StatusCode::OK;
    input_.assign(48, 1.0f);
  }
  ~FacadeBench() {
    if (model_) model_->dispose();
  }

  bool ready() const { return ready_; }
  uint64_t deviceNs() const { return driver_->deviceNs(); }

  bool infer() {
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = model_->infer({NDArray<float>(input_.data(), {1, 4, 4, 3})}, status);
    return status == StatusCode::OK && outputs.size() == 1;
  }

 private:
  // Declared in the order they go last to first, as in Bench.
  ScratchModel file_;
  std::unique_ptr<AcceleratorImpl> accelerator_;
  std::unique_ptr<Model> model_;
  std::vector<float> input_;
  TimingDriver* driver_ = nullptr;
  bool ready_ = false;
};

void BM_InferSync(benchmark::State& state) {
  FacadeBench bench;
  measureSyncRequests(state, bench);
}
BENCHMARK(BM_InferSync)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The resident preset at 512 x 512 x 3 launched on a quendal-rb simulated
// device with runs of no time, through the timing decorator; everything a
// request needs is made once.
class ResidentBench {
 public:
  ResidentBench() : file_(writer::residentModel(0x70000, 4, residentExtents())) {
    if (file_.path().empty()) return;
    StatusCode status = StatusCode::InternalError;
    model_ = Model::create(file_.path(), status);
    if (status != StatusCode::OK) return;
    auto timing = std::make_unique<TimingDriver>(std::make_unique<SleepDevice>(0));
    driver_ = timing.get();
    accelerator_ = AcceleratorImpl::createWith(simulatedDeviceConfig(DeviceKind::QuendalRb), std::move(timing), 0,
                                               status);
    if (status != StatusCode::OK) return;
    ModelImpl& impl = *ModelAccess::impl(*model_);
    if (impl.launch(*accelerator_) != StatusCode::OK) return;
    input_.assign(kElements, 7);
    arrays_ = {NDArray<uint8_t>(input_.data(), {1, kSide, kSide, 3})};
    NPUData input = impl.acquireInputNPUData(0, {1, kSide, kSide, 3}, 0, true, DataType::Uint8, status);
    if (status != StatusCode::OK) return;
    NPUData output = impl.acquireOutputNPUData(0, {1, kSide, kSide, 3}, 0, true, DataType::Float32, status);
    if (status != StatusCode::OK) return;
    dataIn_ = {input};
    dataOut_ = {output};
    pinnedIn_ = {accelerator_->allocatePinnedMemory<uint8_t>({kSide, kSide, 3}, status)};
    if (status != StatusCode::OK) return;
    pinnedOut_ = {accelerator_->allocatePinnedMemory<float>({kSide, kSide, 3}, status)};
    ready_ = status == StatusCode::OK;
  }
  ~ResidentBench() {
    dataIn_.clear();
    dataOut_.clear();
    pinnedIn_.clear();
    pinnedOut_.clear();
    if (model_) model_->dispose();
  }

  bool ready() const { return ready_; }
  uint64_t deviceNs() const { return driver_->deviceNs(); }

  bool inferArrays() {
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> outputs = model_->infer(arrays_, status);
    return status == StatusCode::OK && outputs.size() == 1;
  }
  bool inferData() { return model_->infer(dataIn_, dataOut_, 0) == StatusCode::OK; }
  bool inferPinned() { return model_->inferPinnedMemory(pinnedIn_, pinnedOut_, 0) == StatusCode::OK; }

  // Relocated programs the model keeps.
  double images() {
    ModelImpl& impl = *ModelAccess::impl(*model_);
    std::lock_guard lock(impl.mMutex);
    size_t sets = 0;
    for (const auto& preps : impl.mPinnedPrepMaps) {
      for (const auto& entry : preps) sets += entry.second.relocationSets.size();
    }
    return static_cast<double>(sets);
  }

 private:
  static constexpr int64_t kSide = 512;
  static constexpr size_t kElements = kSide * kSide * 3;
  static writer::ResidentOptions residentExtents() {
    writer::ResidentOptions options;
    options.height = options.width = kSide;
    options.channel = 3;
    return options;
  }

  // Declared in the order they go last to first, as in Bench.
  ScratchModel file_;
  std::unique_ptr<AcceleratorImpl> accelerator_;
  std::unique_ptr<Model> model_;
  std::vector<uint8_t> input_;
  std::vector<NDArray<uint8_t>> arrays_;
  std::vector<NPUData> dataIn_, dataOut_;
  std::vector<PinnedMemory<uint8_t>> pinnedIn_;
  std::vector<PinnedMemory<float>> pinnedOut_;
  TimingDriver* driver_ = nullptr;
  bool ready_ = false;
};

// One request kind of the resident bench, for measureSyncRequests.
template <bool (ResidentBench::*Request)()>
struct ResidentRequests {
  ResidentBench& bench;
  bool ready() const { return bench.ready(); }
  uint64_t deviceNs() const { return bench.deviceNs(); }
  bool infer() { return (bench.*Request)(); }
};

template <bool (ResidentBench::*Request)()>
void measureResident(benchmark::State& state) {
  ResidentBench bench;
  ResidentRequests<Request> requests{bench};
  measureSyncRequests(state, requests);
  if (bench.ready()) state.counters["images"] = bench.images();
}

void BM_ResidentHostArrays(benchmark::State& state) { measureResident<&ResidentBench::inferArrays>(state); }
BENCHMARK(BM_ResidentHostArrays)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ResidentNPUData(benchmark::State& state) { measureResident<&ResidentBench::inferData>(state); }
BENCHMARK(BM_ResidentNPUData)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ResidentPinned(benchmark::State& state) { measureResident<&ResidentBench::inferPinned>(state); }
BENCHMARK(BM_ResidentPinned)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
