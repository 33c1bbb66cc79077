#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/quendal_client.h"
#include "device/quendal_device.h"
#include "usb_service_sim/simulated_usb_service.h"

namespace vantorel::usb_test {

using namespace std::chrono_literals;

// Raises the client's verbosity and captures standard error while it lives,
// so the client's reports can be read back.
class ClientReports {
 public:
  ClientReports() : previous_(setClientVerbosity(1)) { testing::internal::CaptureStderr(); }
  ~ClientReports() {
    if (!taken_) testing::internal::GetCapturedStderr();
    setClientVerbosity(previous_);
  }
  ClientReports(const ClientReports&) = delete;
  ClientReports& operator=(const ClientReports&) = delete;
  // Ends the capture and returns what was written.
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  int previous_;
  bool taken_ = false;
};

// Polls until `condition` holds or the bound passes; returns the last answer.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 2000ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits for a future with a bound; a hang is a failure, reported without
// waiting for the stuck thread.
template <typename T>
T getBounded(std::future<T>& future, std::chrono::seconds bound = std::chrono::seconds(60)) {
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "a thread did not finish within the bound";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return future.get();
}

// Opens device `id` while the service accepts only `limit` connections of a
// pipe; the opening stops trying for more at once.
inline QuendalClient* openWithInstanceLimit(usb_sim::SimulatedUsbService& service, int id, int limit) {
  service.setInstanceLimit(limit);
  const PipeOpenTimings timings = setPipeOpenTimings({0, 0});
  QuendalClient* client = quendal_open(id);
  setPipeOpenTimings(timings);
  return client;
}

// A device of the service that must open.
inline std::unique_ptr<QuendalDevice> openDevice(int id = 0) {
  auto device = std::make_unique<QuendalDevice>(id, true);
  EXPECT_NE(device->client(), nullptr) << "device " << id << " did not open";
  return device;
}

// Threads that keep the cores busy while they live: `perCore` of them for
// each core this process may run on (a test pinned to two cores loads those two).
class BusyLoops {
 public:
  explicit BusyLoops(unsigned perCore) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = ::sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 1;
    const unsigned count = perCore * static_cast<unsigned>(std::max(usable, 1));
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        while (!stopping_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyLoops() {
    stopping_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// One call of a device, and the function its lines name.
struct DeviceCall {
  std::string name;
  std::string function;
  // `block`: 8 KiB of model memory the device allocated.
  std::function<bool(QuendalDevice&, uint64_t block)> succeeded;
};

// A call of each kind a device makes of its service: transfers, memory, the core.
inline std::vector<DeviceCall> everyDeviceCall() {
  static constexpr uint64_t kOnChip = 0x100b00000;  // WMEM of core 0
  static constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};
  static const std::vector<uint8_t> data(8192, 0x5a);
  return {
      {"DDR write", "writeMemoryBuffer",
       [](QuendalDevice& d, uint64_t b) { return d.writeMemoryBuffer(b, 0, data.size(), data.data()) == data.size(); }},
      {"on-chip write", "writeMemoryBuffer",
       [](QuendalDevice& d, uint64_t) { return d.writeMemoryBuffer(kOnChip, 0, 64, data.data()) == 64; }},
      {"read", "readMemoryBuffer",
       [](QuendalDevice& d, uint64_t b) {
         std::vector<uint8_t> back(4096);
         return d.readMemoryBuffer(b, 0, back.size(), back.data()) == back.size();
       }},
      {"allocation", "allocateModelMemory",
       [](QuendalDevice& d, uint64_t) {
         uint64_t address = 0;
         return d.allocateModelMemory(4096, &address, 0) == StatusCode::OK;
       }},
      {"free", "freeModelMemory", [](QuendalDevice& d, uint64_t b) { return d.freeModelMemory(b) == StatusCode::OK; }},
      {"lock", "lockCore",
       [](QuendalDevice& d, uint64_t) {
         CoreId core;
         return d.lockCore({kCore0}, &core, CoreMode::Single, nullptr, nullptr) == StatusCode::OK;
       }},
      {"start", "postInfer", [](QuendalDevice& d, uint64_t) { return d.postInfer({kCore0}) == StatusCode::OK; }},
      {"wait", "waitCore", [](QuendalDevice& d, uint64_t) { return d.waitCore(kCore0, 1'000'000, 0); }},
      {"unlock", "unlockCore",
       [](QuendalDevice& d, uint64_t) { return d.unlockCore(kCore0, CoreMode::Single) == StatusCode::OK; }},
  };
}

}  // namespace vantorel::usb_test
