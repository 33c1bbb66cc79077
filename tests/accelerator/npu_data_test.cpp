// Device-resident data on an accelerator over a recording driver: placement,
// transfers both ways, copies between residencies, the scales of the two
// directions, failures of each step (a driver that runs out of memory
// among them), moves at once, and what the accelerator's destruction leaves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "accelerator/acc_impl.h"
#include "accelerator/npu_data_impl.h"
#include "accelerator_test_util.h"
#include "convert/buffer_tensor_conversion.h"
#include "nq_test/designation_builder.h"
#include "nq_test/log_capture.h"
#include "nq_test/point_alarm.h"
#include "nq_test/recording_driver.h"

namespace vantorel::acc_test {
namespace {

using Op = nq_test::RecordingDriver::Op;

// A recording driver that runs a callback once, inside the next read, after
// the bytes have moved: a run that writes the device copy meanwhile.
class RacingDriver : public nq_test::RecordingDriver {
 public:
  std::function<void()> onRead;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) override {
    const uint64_t moved = RecordingDriver::readMemoryBuffer(base, offset, length, destination);
    if (onRead) {
      const std::function<void()> hook = std::move(onRead);
      onRead = nullptr;
      hook();
    }
    return moved;
  }
};

// A recording driver whose own bookkeeping runs out of memory at one call:
// that call throws std::bad_alloc before it does anything.
class ThrowingDriver : public nq_test::RecordingDriver {
 public:
  // The next call of `op` throws.
  void throwAt(Op op) { op_ = op; }

  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) override {
    maybeThrow(Op::Read);
    return RecordingDriver::readMemoryBuffer(base, offset, length, destination);
  }
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) override {
    maybeThrow(Op::Write);
    return RecordingDriver::writeMemoryBuffer(base, offset, length, source);
  }
  StatusCode allocateHostMemory(void** out, uint64_t size) override {
    maybeThrow(Op::AllocateHost);
    return RecordingDriver::allocateHostMemory(out, size);
  }

 private:
  void maybeThrow(Op op) {
    if (op_ != op) return;
    op_ = Op::PageSize;
    throw std::bad_alloc();
  }
  Op op_ = Op::PageSize;  // none of the above
};

struct Device {
  explicit Device(std::unique_ptr<nq_test::RecordingDriver> owned = std::make_unique<nq_test::RecordingDriver>()) {
    driver = owned.get();
    StatusCode status = StatusCode::InternalError;
    accelerator = AcceleratorImpl::createWith(simulatedDeviceConfig(DeviceKind::QuendalRb), std::move(owned), 0,
                                              status);
    EXPECT_EQ(status, StatusCode::OK);
  }
  nq_test::RecordingDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> accelerator;
};

// A (2, 2, c) tensor in Int8 on the NPU, laid out as is, with these scales
// (one: uniform).
nq_test::DesignationBuilder int8Tensor(uint32_t c, const std::vector<float>& scales) {
  nq_test::DesignationBuilder builder(2, 2, c);
  builder.type(DataType::Int8);
  if (scales.size() == 1) {
    builder.scale(scales[0]);
  } else {
    builder.scales(scales);
  }
  return builder;
}

std::shared_ptr<NPUDataImpl> make(const std::vector<int64_t>& shape, const Designation& designation, bool isInput,
                                  DataType type, AcceleratorImpl* accelerator, StatusCode expected = StatusCode::OK) {
  StatusCode status = StatusCode::InternalError;
  std::shared_ptr<NPUDataImpl> data = NPUDataImpl::create(shape, designation, isInput, type, accelerator, status);
  EXPECT_EQ(status, expected);
  return data;
}

std::vector<float> hostValues(const NPUDataImpl& data) {
  const auto* values = static_cast<const float*>(data.hostData());
  return std::vector<float>(values, values + data.hostSize() / sizeof(float));
}

void setHost(NPUDataImpl& data, const std::vector<float>& values) {
  ASSERT_EQ(values.size() * sizeof(float), data.hostSize());
  std::memcpy(data.hostData(), values.data(), data.hostSize());
}

std::vector<int8_t> deviceBytes(Device& device, NPUDataImpl& data) {
  const std::vector<uint8_t> bytes = device.driver->peek(data.deviceAddress(), data.npuSize());
  return std::vector<int8_t>(bytes.begin(), bytes.end());
}

struct ScaleCase {
  const char* name;
  std::vector<float> scales;
};

// Powers of two, so that every value below converts exactly both ways.
const ScaleCase kScales[] = {{"scale 4", {4.0f}}, {"scale 0.5", {0.5f}}, {"scale 1", {1.0f}},
                             {"per channel 0.5, 2", {0.5f, 2.0f}}};

// Data of the input direction holds host values v with NPU values v x s; of
// the output direction, host values q x s for NPU values q. Each direction
// equals the model's own conversion of that tensor, and the other direction
// is its inverse.
TEST(NPUDataScales, BothDirectionsMatchTheOrdinaryConversion) {
  const std::vector<int8_t> npuValues = {-3, -2, -1, 0, 1, 2, 3, 4};
  for (const ScaleCase& c : kScales) {
    for (const bool isInput : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (isInput ? ", input" : ", output"));
      Device device;
      const uint32_t channels = static_cast<uint32_t>(c.scales.size() == 1 ? 2 : c.scales.size());
      const nq_test::DesignationBuilder builder = int8Tensor(channels, c.scales);
      const Designation own = isInput ? builder.input() : builder.output();
      const std::vector<int64_t> shape{1, 2, 2, channels};
      const size_t n = 4 * channels;
      std::vector<int8_t> q(n);
      std::vector<float> host(n);
      for (size_t i = 0; i < n; ++i) {
        const float s = c.scales.size() == 1 ? c.scales[0] : c.scales[i % channels];
        q[i] = npuValues[i % npuValues.size()];
        host[i] = isInput ? static_cast<float>(q[i]) / s : static_cast<float>(q[i]) * s;
      }

      auto resident = make(shape, own, isInput, DataType::Float32, device.accelerator.get());
      auto source = make(shape, own, isInput, DataType::Float32, nullptr);
      auto readBack = make(shape, own, isInput, DataType::Float32, nullptr);
      ASSERT_TRUE(resident && source && readBack);
      setHost(*source, host);
      ASSERT_EQ(resident->copyFrom(*source), StatusCode::OK);
      EXPECT_EQ(deviceBytes(device, *resident), q);
      ASSERT_EQ(readBack->copyFrom(*resident), StatusCode::OK);
      EXPECT_EQ(hostValues(*readBack), host);

      // The model's own conversion of the data's direction agrees.
      if (isInput) {
        std::vector<int8_t> converted(n);
        ASSERT_EQ(tensorToBuffer(reinterpret_cast<uint8_t*>(converted.data()), n, host.data(), own, false, {1, 1, 1},
                                 DataType::Float32),
                  StatusCode::OK);
        EXPECT_EQ(converted, q);
      } else {
        std::vector<float> converted(n);
        ASSERT_EQ(bufferToTensor(converted.data(), reinterpret_cast<const uint8_t*>(q.data()), n, own, false,
                                 {1, 1, 1}, DataType::Float32),
                  StatusCode::OK);
        EXPECT_EQ(converted, host);
      }
    }
  }
}

// Every pair of residencies copies, a copy onto itself moves nothing, and
// each mismatch is refused before anything moves.
TEST(NPUDataCopy, FourResidencyPairsItselfAndRefusals) {
  Device device;
  const Designation d = nq_test::DesignationBuilder(2, 2, 3).input();
  const std::vector<int64_t> shape{1, 2, 2, 3};
  std::vector<float> values(12);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 1.5f;
  auto filled = make(shape, d, true, DataType::Float32, nullptr);
  setHost(*filled, values);

  struct Pair {
    const char* name;
    bool destinationOnDevice;
    bool sourceOnDevice;
  };
  for (const Pair& pair : {Pair{"host from host", false, false}, Pair{"host from device", false, true},
                           Pair{"device from device", true, true}, Pair{"device from host", true, false}}) {
    SCOPED_TRACE(pair.name);
    auto source = make(shape, d, true, DataType::Float32, pair.sourceOnDevice ? device.accelerator.get() : nullptr);
    ASSERT_EQ(source->copyFrom(*filled), StatusCode::OK);
    auto destination =
        make(shape, d, true, DataType::Float32, pair.destinationOnDevice ? device.accelerator.get() : nullptr);
    ASSERT_EQ(destination->copyFrom(*source), StatusCode::OK);
    auto check = make(shape, d, true, DataType::Float32, nullptr);
    ASSERT_EQ(check->copyFrom(*destination), StatusCode::OK);
    EXPECT_EQ(hostValues(*check), values);
    EXPECT_EQ(destination->residency(), pair.destinationOnDevice ? NPUDataImpl::kDevice : NPUDataImpl::kHost);
    EXPECT_EQ(source->residency(), pair.sourceOnDevice ? NPUDataImpl::kDevice : NPUDataImpl::kHost);
  }

  auto onDevice = make(shape, d, true, DataType::Float32, device.accelerator.get());
  const size_t transfers = device.driver->log()->count(Op::Read) + device.driver->log()->count(Op::Write);
  EXPECT_EQ(onDevice->copyFrom(*onDevice), StatusCode::OK);
  EXPECT_EQ(device.driver->log()->count(Op::Read) + device.driver->log()->count(Op::Write), transfers);

  struct Refusal {
    const char* name;
    std::shared_ptr<NPUDataImpl> other;
    StatusCode status;
    const char* line;
  };
  auto gone = std::make_unique<Device>();
  auto invalid = make(shape, d, true, DataType::Float32, gone->accelerator.get());
  {
    nq_test::LogCapture quiet;
    gone.reset();
  }
  const Refusal refusals[] = {
      {"dimensions", make({2, 2, 3}, d, true, DataType::Float32, nullptr), StatusCode::InternalError,
       "# of dimension is not matched - src: 3, dst: 4"},
      {"extent", make({1, 2, 3, 3}, nq_test::DesignationBuilder(2, 3, 3).input(), true, DataType::Float32, nullptr),
       StatusCode::InternalError, "shape[2] is not matched - src: 3, dst: 2"},
      {"element type", make(shape, d, true, DataType::Uint8, nullptr), StatusCode::Model_DtypeMismatched,
       "DataType is not matched - src: Uint8, dst: Float32"},
      {"NPU size", make(shape, nq_test::DesignationBuilder(2, 2, 3).npu(2, 2, 8).input(), true, DataType::Float32,
                        nullptr),
       StatusCode::InternalError, "NPU buffer size is not matched - src: 128, dst: 48"},
      {"unusable", invalid, StatusCode::InternalError, nullptr},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    nq_test::LogCapture log;
    const size_t before = device.driver->log()->all().size();
    EXPECT_EQ(onDevice->copyFrom(*refusal.other), refusal.status);
    EXPECT_EQ(device.driver->log()->all().size(), before);
    if (refusal.line != nullptr) {
      EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{refusal.line});
    }
  }
}

// A failing step leaves the data where it was, with nothing held; a failed
// read leaves the device copy marked newer, so the next read fetches it.
TEST(NPUDataFailures, EachStepFailsCleanly) {
  const Designation d = nq_test::DesignationBuilder(2, 2, 3).input();
  const std::vector<int64_t> shape{1, 2, 2, 3};
  const std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* name;
    Op op;
    bool onLaunch;
    StatusCode status;
  };
  for (const Case& c : {Case{"device memory", Op::AllocateModel, true, StatusCode::Driver_FailedToAllocateModelMemory},
                        Case{"transfer buffer", Op::AllocateHost, true, StatusCode::Driver_FailedToAllocateHostMemory},
                        Case{"upload", Op::Write, true, StatusCode::Driver_FailedToWriteMemoryBuffer},
                        Case{"download", Op::Read, false, StatusCode::Driver_FailedToReadMemoryBuffer}}) {
    SCOPED_TRACE(c.name);
    Device device;
    {
      auto data = make(shape, d, true, DataType::Float32, nullptr);
      setHost(*data, values);
      nq_test::LogCapture quiet;
      if (c.onLaunch) {
        device.driver->failNth(c.op, 1);
        EXPECT_EQ(data->launch(*device.accelerator), c.status);
        EXPECT_EQ(data->residency(), NPUDataImpl::kHost);
        EXPECT_EQ(device.accelerator->npuDataCount(), 0u);
        EXPECT_EQ(device.driver->liveModelBlocks(), 0u);
        EXPECT_EQ(hostValues(*data), values);
      } else {
        ASSERT_EQ(data->launch(*device.accelerator), StatusCode::OK);
        setHost(*data, std::vector<float>(12, 0.0f));
        // The device copy changed: a run wrote it.
        data->markDeviceNewer();
        device.driver->failNth(c.op, 1);
        EXPECT_EQ(data->cpu(), c.status);
        EXPECT_EQ(data->residency(), NPUDataImpl::kDevice);
        EXPECT_TRUE(data->deviceNewer());
        EXPECT_EQ(data->cpu(), StatusCode::OK);
        EXPECT_EQ(hostValues(*data), values);
      }
    }
    EXPECT_EQ(device.driver->liveModelBlocks(), 0u);
    EXPECT_EQ(device.driver->liveHostBuffers(), 0u);
  }
}

// A driver that runs out of memory in a step of a move or a copy fails that
// call alone, with BadAlloc: the data stay where they were, a launch keeps
// nothing of the device, a device copy that was not read or written whole is
// read anew, the same call succeeds afterwards, and the data still go.
TEST(NPUDataFailures, ADriverOutOfMemoryFailsOnlyTheCall) {
  const Designation d = nq_test::DesignationBuilder(2, 2, 3).input();
  const std::vector<int64_t> shape{1, 2, 2, 3};
  const std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<float> others(12, -3.0f);
  enum class Call { Launch, Cpu, HostFromDevice, DeviceFromHost, DeviceFromDevice };
  struct Case {
    const char* name;
    Call call;
    Op op;
  };
  const Case cases[] = {
      {"launch, transfer buffer", Call::Launch, Op::AllocateHost},
      {"launch, upload", Call::Launch, Op::Write},
      {"cpu, transfer buffer", Call::Cpu, Op::AllocateHost},
      {"cpu, download", Call::Cpu, Op::Read},
      {"host from device, download", Call::HostFromDevice, Op::Read},
      {"device from host, upload", Call::DeviceFromHost, Op::Write},
      {"device from device, download", Call::DeviceFromDevice, Op::Read},
      {"device from device, upload", Call::DeviceFromDevice, Op::Write},
  };
  nq_test::PointAlarm alarm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alarm.arm(c.name);
    auto owned = std::make_unique<ThrowingDriver>();
    ThrowingDriver* driver = owned.get();
    Device device(std::move(owned));
    AcceleratorImpl& acc = *device.accelerator;
    // The data the call changes, and the source of a copy; device data
    // hold `others` on the device, written there by a run.
    std::shared_ptr<NPUDataImpl> data, source;
    const auto onDevice = [&](const std::vector<float>& held) {
      auto made = make(shape, d, true, DataType::Float32, &acc);
      std::vector<uint8_t> bytes(held.size() * sizeof(float));
      std::memcpy(bytes.data(), held.data(), bytes.size());
      driver->poke(made->deviceAddress(), bytes);
      return made;
    };
    const auto onHost = [&](const std::vector<float>& held) {
      auto made = make(shape, d, true, DataType::Float32, nullptr);
      setHost(*made, held);
      return made;
    };
    std::function<StatusCode()> call;
    switch (c.call) {
      case Call::Launch:
        data = onHost(values);
        call = [&] { return data->launch(acc); };
        break;
      case Call::Cpu:
        data = onDevice(values);
        call = [&] { return data->cpu(); };
        break;
      case Call::HostFromDevice:
        data = onHost(others);
        source = onDevice(values);
        call = [&] { return data->copyFrom(*source); };
        break;
      case Call::DeviceFromHost:
        data = onDevice(others);
        source = onHost(values);
        call = [&] { return data->copyFrom(*source); };
        break;
      case Call::DeviceFromDevice:
        data = onDevice(others);
        source = onDevice(values);
        call = [&] { return data->copyFrom(*source); };
        break;
    }
    const uint8_t residency = data->residency();
    const size_t blocks = device.driver->liveModelBlocks();
    const size_t buffers = device.driver->liveHostBuffers();
    const auto before = [&] {
      return data->residency() == NPUDataImpl::kHost ? hostValues(*data) : std::vector<float>{};
    };
    const std::vector<float> hostBefore = before();
    driver->throwAt(c.op);
    StatusCode status = StatusCode::InternalError;
    {
      nq_test::LogCapture quiet;
      try {
        status = call();
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "std::bad_alloc left the call";
      }
    }
    EXPECT_EQ(status, StatusCode::BadAlloc);
    EXPECT_EQ(data->residency(), residency);
    EXPECT_EQ(before(), hostBefore);
    if (c.call == Call::Launch) {
      // Nothing of the device is kept: no block, no transfer buffer, no registration.
      EXPECT_EQ(device.driver->liveModelBlocks(), blocks);
      EXPECT_EQ(device.driver->liveHostBuffers(), buffers);
      EXPECT_EQ(acc.npuDataCount(), 0u);
    }
    // What the device holds is still to be read: a failed read or write
    // leaves the device copy newer than the transfer buffer.
    if (data->residency() == NPUDataImpl::kDevice) {
      EXPECT_TRUE(data->deviceNewer());
    }
    if (source != nullptr && c.op == Op::Read) {
      EXPECT_TRUE(source->deviceNewer());
    }
    if (c.call == Call::DeviceFromHost) {
      // The write did not happen: the device still holds what it held.
      auto readBack = onHost(values);
      ASSERT_EQ(readBack->copyFrom(*data), StatusCode::OK);
      EXPECT_EQ(hostValues(*readBack), others);
    }
    EXPECT_EQ(call(), StatusCode::OK);
    auto check = onHost(std::vector<float>(12, 0.0f));
    ASSERT_EQ(check->copyFrom(*data), StatusCode::OK);
    EXPECT_EQ(hostValues(*check), values);
    data.reset();
    source.reset();
    check.reset();
    EXPECT_EQ(device.driver->liveModelBlocks(), 0u);
    EXPECT_EQ(acc.npuDataCount(), 0u);
    alarm.disarm();
  }
}

// Two launches of the same data at once place it once: the one that waited
// for the other finds it on the device and keeps no second block.
TEST(NPUDataMoves, TwoLaunchesAtOncePlaceTheDataOnce) {
  class SlowAllocation : public nq_test::RecordingDriver {
   public:
    std::function<void()> during;
    StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override {
      if (during) {
        const std::function<void()> hook = std::move(during);
        during = nullptr;
        hook();
      }
      return RecordingDriver::allocateModelMemory(size, address, wanted);
    }
  };
  auto owned = std::make_unique<SlowAllocation>();
  SlowAllocation* driver = owned.get();
  Device device(std::move(owned));
  const Designation d = nq_test::DesignationBuilder(2, 2, 3).input();
  auto data = make({1, 2, 2, 3}, d, true, DataType::Float32, nullptr);
  std::thread second;
  StatusCode secondStatus = StatusCode::OK;
  driver->during = [&] {
    second = std::thread([&] { secondStatus = data->launch(*device.accelerator); });
    // Long enough for the second launch to wait for this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  nq_test::LogCapture log;
  EXPECT_EQ(data->launch(*device.accelerator), StatusCode::OK);
  second.join();
  EXPECT_EQ(secondStatus, StatusCode::InternalError);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"This NPUData is already on the NPU."});
  EXPECT_EQ(device.driver->liveModelBlocks(), 1u);
  EXPECT_EQ(data->cpu(), StatusCode::OK);
  EXPECT_EQ(device.driver->liveModelBlocks(), 0u);
  EXPECT_EQ(device.accelerator->npuDataCount(), 0u);
}

// A run that writes the device copy while a read of it is under way is not
// lost: the read leaves the copy marked newer, and the next read fetches it.
TEST(NPUDataFailures, ARunDuringADownloadIsNotLost) {
  auto owned = std::make_unique<RacingDriver>();
  RacingDriver* racing = owned.get();
  Device device(std::move(owned));
  const Designation d = nq_test::DesignationBuilder(2, 2, 3).input();
  const std::vector<int64_t> shape{1, 2, 2, 3};
  auto resident = make(shape, d, true, DataType::Float32, device.accelerator.get());
  auto host = make(shape, d, true, DataType::Float32, nullptr);
  std::vector<float> later(12, 7.0f);
  const uint64_t address = resident->deviceAddress();
  racing->onRead = [&] {
    std::vector<uint8_t> bytes(48);
    std::memcpy(bytes.data(), later.data(), bytes.size());
    racing->poke(address, bytes);
    resident->markDeviceNewer();
  };
  ASSERT_EQ(host->copyFrom(*resident), StatusCode::OK);
  EXPECT_TRUE(resident->deviceNewer());
  ASSERT_EQ(host->copyFrom(*resident), StatusCode::OK);
  EXPECT_EQ(hostValues(*host), later);
}

// A request's claim keeps the data on the device: cpu() waits for it.
TEST(NPUDataClaims, CpuWaitsForTheRequestThatClaimsTheData) {
  Device device;
  const Designation d = nq_test::DesignationBuilder(2, 2, 3).input();
  auto data = make({1, 2, 2, 3}, d, true, DataType::Float32, device.accelerator.get());
  ASSERT_TRUE(data->claim());
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    EXPECT_EQ(data->cpu(), StatusCode::OK);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  EXPECT_EQ(data->residency(), NPUDataImpl::kDevice);
  EXPECT_NE(data->deviceAddress(), 0u);
  data->unclaim();
  caller.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(data->residency(), NPUDataImpl::kHost);
  EXPECT_EQ(device.driver->liveModelBlocks(), 0u);
}

TEST(NPUDataLifetime, AcceleratorDestroyedFirstLeavesDataUnusable) {
  auto device = std::make_unique<Device>();
  nq_test::RecordingDriver* driver = device->driver;
  const auto blocks = [driver] { return driver->liveModelBlocks(); };
  const Designation d = nq_test::DesignationBuilder(2, 2, 3).input();
  auto data = make({1, 2, 2, 3}, d, true, DataType::Float32, device->accelerator.get());
  auto onHost = make({1, 2, 2, 3}, d, true, DataType::Float32, nullptr);
  EXPECT_EQ(blocks(), 1u);
  EXPECT_EQ(data->devNo(), 0);
  EXPECT_EQ(data->deviceName(), "quendal-rb");
  {
    nq_test::LogCapture log;
    device.reset();
    EXPECT_EQ(log.messages(spdlog::level::warn),
              std::vector<std::string>{
                  "Accelerator destroyed with 1 NPU-resident NPUData still alive; they are no longer usable."});
  }
  EXPECT_EQ(data->residency(), NPUDataImpl::kInvalid);
  EXPECT_EQ(data->cpu(), StatusCode::InternalError);
  EXPECT_FALSE(data->claim());
  nq_test::LogCapture log;
  EXPECT_EQ(data->devNo(), -1);
  EXPECT_EQ(data->deviceName(), "");
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"NPUData is no longer valid.", "NPUData is no longer valid."}));
  EXPECT_EQ(onHost->devNo(), -1);
  EXPECT_EQ(log.messages(spdlog::level::err).size(), 2u);
}

TEST(NPUDataShape, FormatDetection) {
  const Designation d = nq_test::DesignationBuilder(224, 224, 3).input();
  Designation tall = d;
  tall.bufferInfo.max_height = 448;
  struct Case {
    std::vector<int64_t> shape;
    const Designation* designation;
    uint8_t format;
    const char* line;
  };
  const Designation cube = nq_test::DesignationBuilder(3, 3, 3).input();
  const Case cases[] = {
      {{1, 224, 224, 3}, &d, 0, nullptr},
      {{1, 3, 224, 224}, &d, 1, nullptr},
      {{3, 3, 3}, &cube, 0, nullptr},
      {{2, 224, 224, 3}, &d, NPUDataImpl::kFormatError, "Batch Size > 1 is not supported"},
      {{224, 224}, &d, NPUDataImpl::kFormatError, "wrong shape. (ndim = 2)"},
      {{}, &d, NPUDataImpl::kFormatError, "shape is empty vector."},
      {{1, 448, 224, 3}, &tall, 0, nullptr},
      {{1, 336, 224, 3}, &tall, NPUDataImpl::kFormatError,
       "Invalid data shape (1, 336, 224, 3); expected HWC (224, 224, 3) or CHW (3, 224, 224), or multiples of them up "
       "to HWC (448, 224, 3)"},
      {{1, 672, 224, 3}, &tall, NPUDataImpl::kFormatError,
       "Invalid data shape (1, 672, 224, 3); expected HWC (224, 224, 3) or CHW (3, 224, 224), or multiples of them up "
       "to HWC (448, 224, 3)"},
      {{3, 3, 4}, &cube, NPUDataImpl::kFormatError, "Invalid data shape (3, 3, 4); expected HWC (3, 3, 3) or CHW (3, 3, 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    nq_test::LogCapture log;
    EXPECT_EQ(NPUDataImpl::detectMemoryFormat(c.shape, *c.designation), c.format);
    EXPECT_EQ(log.messages(spdlog::level::err),
              c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

// Sizes beyond what the arithmetic holds are refused, not wrapped.
TEST(NPUDataShape, OversizedFactorsAreRefused) {
  Designation d = nq_test::DesignationBuilder(1, 1, 1).input();
  d.bufferInfo.max_height = 0xffffffffu;
  nq_test::LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(NPUDataImpl::create({1, int64_t{0xffffffff}, 1, 1}, d, true, DataType::Float32, nullptr, status), nullptr);
  EXPECT_EQ(status, StatusCode::InternalError);
  EXPECT_EQ(log.messages(spdlog::level::err).size(), 1u);
}

}  // namespace
}  // namespace vantorel::acc_test
