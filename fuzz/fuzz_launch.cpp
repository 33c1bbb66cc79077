// Model files through the whole life of a model: creation, launch on a
// device without hardware, one synchronous request and dispose. Files for
// orvix-rb launch on an emulated PCIe card plugged for the input, files for
// the other kinds on the simulated device of their kind. Every launched
// model gets one request, on a variant chosen by the input's bytes, as are
// the configuration (one input in four asks for two activation slots) and
// the scheduling (every other input launches with GlobalCore scheduling, so
// a model with a GC executor runs its batched requests there). Every input
// must end in statuses; once the model is gone its accelerator and the
// device's driver hold nothing of it, and the card no allocation, mapping,
// core, pending request or transfer past a mapping.
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "api/model_access.h"
#include "cpuops/op_dispatch.h"
#include "device/device_kinds.h"
#include "device/sleep_device.h"
#include "model/model_impl.h"
#include "model_file_input.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/counting_driver.h"
#include "nqruntime/model.h"
#include "platform/emulated/emulated_pcie.h"

namespace {

using namespace vantorel;

// Input elements of the request at most: the presets take 48 per input.
constexpr int64_t kMaxInputElements = int64_t{1} << 16;
// A file may describe tensors of gigabytes, whose index tables are as large.
// One allocation above this fails as when memory runs out, and must end in
// BadAlloc; the presets' largest allocations stay well below it. Host layers
// are held to it too: at the runtime's own bound (2^31 bytes a tensor) one
// layer over an expanded view reads for most of a minute here.
constexpr size_t kMemoryToGive = size_t{4} << 20;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

uint32_t hashOf(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

// The device's driver as a host that gives one allocation at most
// kMemoryToGive bytes: a request's buffers sized from the file fail to
// allocate beyond it, as when memory runs out. It counts what it hands out.
class GivingDriver : public nq_test::CountingDriver {
 public:
  using CountingDriver::CountingDriver;

  StatusCode allocateHostMemory(void** out, uint64_t size) override {
    if (size <= kMemoryToGive) return CountingDriver::allocateHostMemory(out, size);
    *out = nullptr;
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
};

// The accelerator a model of these device kinds launches on, and the card
// behind it for orvix-rb. Declared in this order, the accelerator goes
// before the card.
struct Device {
  platform::PluggedCard card;
  std::shared_ptr<nq_test::CountingDriver::Tally> tally;
  std::unique_ptr<AcceleratorImpl> accelerator;
  // What the card and the driver hold with the accelerator open and no model.
  size_t idleAllocations = 0;
  size_t idleMappings = 0;
  size_t idleHostBuffers = 0;
  size_t idleModelBlocks = 0;

  explicit Device(const std::vector<std::string>& names) {
    if (names.empty()) return;
    StatusCode status = StatusCode::InternalError;
    DeviceConfig config = resolveDeviceConfig(names.front(), status);
    if (status != StatusCode::OK) return;
    std::unique_ptr<Driver> driver;
    if (names.front() == "orvix-rb") {
      card = platform::plug(0);
      check(static_cast<bool>(card));
      card->setRequestLog(false);
      driver = openDevice(config, 0, status);
      check(driver != nullptr);
    } else {
      config = simulatedDeviceConfig(config.kind);
      driver = std::make_unique<SleepDevice>(0);
    }
    auto giving = std::make_unique<GivingDriver>(std::move(driver));
    tally = giving->tally();
    accelerator = AcceleratorImpl::createWith(config, std::move(giving), 0, status);
    check(accelerator != nullptr);
    idleHostBuffers = tally->liveHostBuffers();
    idleModelBlocks = tally->liveModelBlocks();
    if (!card) return;
    idleAllocations = card->allocations();
    idleMappings = card->mappings();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Nothing of a model that is gone stays behind.
  void checkIdle() {
    check(accelerator->placedModelCount() == 0);
    check(accelerator->pinnedBufferCount() == 0);
    check(tally->liveHostBuffers() == idleHostBuffers);
    check(tally->liveModelBlocks() == idleModelBlocks);
    if (!card) return;
    check(card->allocations() == idleAllocations);
    check(card->mappings() == idleMappings);
    check(card->grants().empty());
    check(card->pendingRequests() == 0);
    check(card->violations() == 0);
  }
};

// The request's shapes: the variant's, every open extent taken as 1. When
// they hold more than kMaxInputElements together, every extent is 1: the
// model then refuses the request, which still passes its front end.
std::vector<std::vector<int64_t>> requestShapes(std::vector<std::vector<int64_t>> shapes) {
  int64_t total = 0;
  bool bounded = true;
  for (std::vector<int64_t>& shape : shapes) {
    for (int64_t& extent : shape) {
      if (extent < 0) extent = 1;
    }
    int64_t count = 0;
    bounded = bounded && internal::elementCountOf(shape, count) && !__builtin_add_overflow(total, count, &total) &&
              total <= kMaxInputElements;
  }
  if (!bounded) {
    for (std::vector<int64_t>& shape : shapes) shape.assign(shape.size(), 1);
  }
  return shapes;
}

// Arrays of the shapes, values stepping through -128 to 127.
template <typename T>
std::vector<NDArray<T>> inputArrays(const std::vector<std::vector<int64_t>>& shapes) {
  std::vector<NDArray<T>> arrays;
  for (const std::vector<int64_t>& shape : shapes) {
    StatusCode status = StatusCode::InternalError;
    NDArray<T> array(shape, status);
    check(status == StatusCode::OK);
    T* values = array.data();
    for (int64_t i = 0; i < array.size(); ++i) values[i] = static_cast<T>(static_cast<int>((i * 37) % 256) - 128);
    arrays.push_back(std::move(array));
  }
  return arrays;
}

// One request with the variant's input shapes and type. A request that
// succeeds gives one output per output of the variant.
template <typename T>
void inferOnce(Model& model, const ModelVariantHandle& variant, const std::vector<BatchParam>& batchParams) {
  const std::vector<NDArray<T>> inputs = inputArrays<T>(requestShapes(variant.getModelInputShape()));
  StatusCode status = StatusCode::InternalError;
  const auto outputs = model.infer(inputs, batchParams, status);
  if (status == StatusCode::OK) check(outputs.size() == variant.getModelOutputShape().size());
}

// A variant of a batched language model takes one sequence of length 1 for
// each of the cache ids 0 to 2, as nq_gc_check sends them; others none.
std::vector<BatchParam> batchParamsOf(Model& model, int variant) {
  if (!ModelAccess::impl(model)->mModelDescs[static_cast<size_t>(variant)].mSupportBatchLLM) return {};
  return {{1, 0, 0}, {1, 0, 1}, {1, 0, 2}};
}

void run(const std::string& path, uint32_t hash) {
  ModelConfig config;
  if (hash % 4 == 0) config.setActivationSlots(2);
  // Read at creation and at launch, so it holds for this model alone.
  if (hash & 4) {
    ::setenv("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", "1", 1);
  } else {
    ::unsetenv("NQRUNTIME_DEV_GLOBAL_CORE_SCHEDULING");
  }
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(path, config, status);
  if (model == nullptr) return;

  Device device(model->getDeviceNames());
  if (device.accelerator == nullptr) return;
  if (ModelAccess::impl(*model)->launch(*device.accelerator) == StatusCode::OK) {
    const int variants = model->getNumModelVariants();
    if (variants > 0) {
      const int index = static_cast<int>((hash >> 8) % static_cast<uint32_t>(variants));
      const std::unique_ptr<ModelVariantHandle> variant = model->getModelVariantHandle(index, status);
      check(variant != nullptr);
      const std::vector<BatchParam> batchParams = batchParamsOf(*model, index);
      switch (variant->getModelInputDataType()) {
        case DataType::Int8:
          inferOnce<int8_t>(*model, *variant, batchParams);
          break;
        case DataType::Uint8:
          inferOnce<uint8_t>(*model, *variant, batchParams);
          break;
        default:
          inferOnce<float>(*model, *variant, batchParams);
          break;
      }
    }
  }
  model->dispose();
  model.reset();
  device.checkIdle();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::initModelFileFuzzing("fuzz_launch");
  // A run that never completes is a refusal like any other: waited for briefly.
  ::setenv("NQRUNTIME_NPU_TIMEOUT_MS", "100", 1);
  setHostLayerByteLimit(static_cast<int64_t>(kMemoryToGive));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<std::vector<uint8_t>> bytes = fuzz_support::modelFileBytes(data, size, 1u << 14);
  if (!bytes) return 0;
  const fuzz_support::MemoryFile file(*bytes);
  const fuzz_support::QuietStdout quiet;
  const nq_test::AllocationCap memory(kMemoryToGive);
  run(file.path(), hashOf(data, size));
  return 0;
}
