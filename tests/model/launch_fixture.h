#pragma once

// Shared fixtures of the launch tests: model variants with device-resident
// sections, accelerators over test drivers, and checks of what an
// accelerator holds of a model.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "device/device_kinds.h"
#include "device/sleep_device.h"
#include "inference/task/npu_task.h"
#include "model/internal_utils.h"
#include "model_fixture.h"
#include "nq_test/counting_driver.h"
#include "nq_test/log_capture.h"
#include "nq_test/process_threads.h"
#include "nq_test/recording_driver.h"
#include "platform/emulated/emulated_pcie.h"

namespace launch_test {

using namespace model_test;
using nq_test::RecordingDriver;
using Op = RecordingDriver::Op;

constexpr uint64_t kInput = 0x800000000;
constexpr uint64_t kDdrSection = 0x800002000;
constexpr uint64_t kDdrSize = 0x10000;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};
constexpr CoreId kCore1{Cluster::Cluster0, Core::Core1};
constexpr CoreId kCore2{Cluster::Cluster0, Core::Core2};

// Bytes that differ from offset to offset and from seed to seed.
inline std::vector<uint8_t> pattern(uint64_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + (i >> 8) * 7 + seed) & 0xFF);
  return bytes;
}

inline writer::SectionBinarySpec section(uint32_t type, uint64_t address, uint64_t size, CoreId core,
                                         uint8_t seed = 1) {
  writer::SectionBinarySpec s;
  s.record.type = type;
  s.record.flags_high = 0;
  s.record.placements = {placementOn(core.cluster, core.core, CoreMode::Single, address)};
  s.payload = pattern(size, seed);
  s.record.size = size;
  return s;
}

// The minimal model with a 64 KiB type-8 section at 0x800002000 on Core0
// (in place of the small one of QUENDAL targets): its area runs from the
// input (0x800000000) to the section's end.
inline writer::ModelSpec ddrSpec(uint32_t target = 3, uint64_t size = kDdrSize) {
  writer::ModelSpec spec = minimalSpec(0x60000, target);
  spec.bundles[0].section_binaries.resize(1);
  spec.bundles[0].section_binaries.push_back(section(8, kDdrSection, size, kCore0));
  return spec;
}

// One bundle on `cores` of Cluster0, core k's input at 0x800000000 + k x
// `stride` with a type-8 section of `size` bytes 0x2000 above it.
inline writer::ModelSpec coresSpec(const std::vector<Core>& cores, uint64_t stride = 0x10000000,
                                   uint64_t size = kDdrSize) {
  writer::ModelSpec spec = minimalSpec();
  spec.bundles[0] = singleBundle(cores);
  writer::BundleSpec& bundle = spec.bundles[0];
  for (size_t k = 0; k < cores.size(); ++k) {
    const uint64_t base = kInput + k * stride;
    bundle.inputs[0].placements[k].address = base;
    bundle.outputs[0].placements[k].address = base + 0x1000;
    bundle.section_binaries.push_back(
        section(8, base + 0x2000, size, CoreId{Cluster::Cluster0, cores[k]}, static_cast<uint8_t>(k + 1)));
  }
  return spec;
}

inline DeviceConfig kindConfig(const std::string& name) {
  StatusCode status = StatusCode::InternalError;
  const DeviceConfig config = resolveDeviceConfig(name, status);
  EXPECT_EQ(status, StatusCode::OK) << name;
  return config;
}

inline std::unique_ptr<AcceleratorImpl> adopt(const DeviceConfig& config, std::unique_ptr<Driver> driver) {
  StatusCode status = StatusCode::InternalError;
  auto accelerator = AcceleratorImpl::createWith(config, std::move(driver), 0, status);
  EXPECT_EQ(status, StatusCode::OK);
  return accelerator;
}

// An accelerator of the given record over a RecordingDriver left in `driver`.
inline std::unique_ptr<AcceleratorImpl> recordingAccelerator(const DeviceConfig& config, RecordingDriver*& driver) {
  auto owned = std::make_unique<RecordingDriver>();
  driver = owned.get();
  return adopt(config, std::move(owned));
}

// The simulated device of the orvix-rb kind under a CountingDriver.
inline std::unique_ptr<AcceleratorImpl> countedSimulated(std::shared_ptr<nq_test::CountingDriver::Tally>& tally) {
  auto counting = std::make_unique<nq_test::CountingDriver>(std::make_unique<SleepDevice>(0));
  tally = counting->tally();
  return adopt(simulatedDeviceConfig(DeviceKind::OrvixRb), std::move(counting));
}

// A plugged emulated card and the orvix-rb accelerator on it, under a
// CountingDriver. The card goes after the accelerator.
struct CountedCard {
  platform::PluggedCard card;
  std::shared_ptr<nq_test::CountingDriver::Tally> tally;
  std::unique_ptr<AcceleratorImpl> accelerator;

  explicit CountedCard(int pathNumber = 0) : card(platform::plug(pathNumber)) {
    StatusCode status = StatusCode::InternalError;
    const DeviceConfig config = kindConfig("orvix-rb");
    testing::internal::CaptureStdout();
    std::unique_ptr<Driver> opened = openDevice(config, pathNumber, status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, StatusCode::OK);
    if (opened == nullptr) return;
    auto counting = std::make_unique<nq_test::CountingDriver>(std::move(opened));
    tally = counting->tally();
    accelerator = adopt(config, std::move(counting));
  }
  ~CountedCard() { accelerator.reset(); }
  CountedCard(const CountedCard&) = delete;
  CountedCard& operator=(const CountedCard&) = delete;
};

// Launch with its error and warning lines.
struct Launched {
  StatusCode status = StatusCode::InternalError;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

inline Launched launch(ModelImpl& model, AcceleratorImpl& accelerator) {
  Launched result;
  nq_test::LogCapture log;
  result.status = model.launch(accelerator);
  result.errors = log.messages(spdlog::level::err);
  result.warnings = log.messages(spdlog::level::warn);
  return result;
}

// A model is in the accelerator's model list exactly when it has a task
// queue and a scheduler, and its launched flag says the same.
inline void expectConsistent(AcceleratorImpl& accelerator, ModelImpl& model) {
  const AcceleratorImpl::Registration r = accelerator.registration(&model);
  EXPECT_EQ(r.placed, r.hasTaskQueue);
  EXPECT_EQ(r.placed, r.hasScheduler);
  EXPECT_EQ(r.placed, model.isLaunched());
  EXPECT_EQ(r.placed, r.memory.has_value());
}

// Nothing of the model is left on the accelerator and the model holds no
// host buffer and no binding.
inline void expectNothingLeft(AcceleratorImpl& accelerator, ModelImpl& model) {
  const AcceleratorImpl::Registration r = accelerator.registration(&model);
  EXPECT_FALSE(r.placed);
  EXPECT_FALSE(r.hasTaskQueue);
  EXPECT_FALSE(r.hasScheduler);
  EXPECT_FALSE(r.memory.has_value());
  EXPECT_FALSE(model.isLaunched());
  EXPECT_EQ(model.mTaskQueue, nullptr);
  EXPECT_TRUE(model.mNPUBinBuffers.empty());
  EXPECT_TRUE(model.mSectionBuffers.empty());
  EXPECT_TRUE(model.mPinnedPrepMaps.empty());
  EXPECT_TRUE(model.mBundleTargetCoreIds.empty());
  EXPECT_EQ(model.mMemoryPool.buffersInUse(), 0u);
  EXPECT_EQ(model.mMemoryPool.freeBytes(), 0u);
}

// Threads of this process once the runtime's parked ones have ended.
inline size_t threadCount() { return nq_test::threadsWithoutParked(); }

// The thread count once it reaches `expected`, or after a second: a joined
// thread may stay listed in /proc for a moment after the join returns.
inline size_t threadCountSettled(size_t expected) {
  size_t count = threadCount();
  for (int i = 0; i < 100 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threadCount();
  }
  return count;
}

inline size_t descriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Sets the default logger's level while it lives: the lines of many cycles
// would flood the report.
class LogLevel {
 public:
  explicit LogLevel(spdlog::level::level_enum level) : previous_(spdlog::default_logger()->level()) {
    spdlog::set_level(level);
  }
  ~LogLevel() { spdlog::set_level(previous_); }
  LogLevel(const LogLevel&) = delete;
  LogLevel& operator=(const LogLevel&) = delete;

 private:
  spdlog::level::level_enum previous_;
};


class LaunchTest : public ModelTest {
 protected:
  std::unique_ptr<ModelImpl> created(const writer::ModelSpec& spec, const ModelConfig& config = ModelConfig(),
                                     const std::string& name = "model.zft") {
    Created c = create(write(spec, name), config);
    EXPECT_EQ(c.status, StatusCode::OK) << (c.errors.empty() ? "" : c.errors.front());
    return std::move(c.model);
  }
};

// A test with an orvix-rb accelerator over a RecordingDriver.
class RecordingTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    accelerator_ = recordingAccelerator(simulatedDeviceConfig(DeviceKind::OrvixRb), driver_);
  }
  void TearDown() override {
    accelerator_.reset();
    LaunchTest::TearDown();
  }
  RecordingDriver* driver_ = nullptr;
  std::unique_ptr<AcceleratorImpl> accelerator_;
};

}  // namespace launch_test
