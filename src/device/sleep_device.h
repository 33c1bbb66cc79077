/*
 * Declares the simulated Driver: the public overrides follow the driver interface, while private
 * state holds the random engine and latency distributions, the stored writes, the single command
 * and status pair, the core-lock set and the model-memory blocks. kFirstModelAddress is where
 * automatic model allocations begin.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "device/driver.h"

namespace vantorel {

// The simulated device: device memory lives in host containers, latencies are
// random sleeps, and every run completes after a sampled inference time.
class SleepDevice : public Driver {
 public:
  static std::unique_ptr<Driver> create(int devNo, StatusCode& sc);

  explicit SleepDevice(uint32_t meanInferenceLatencyUs);
  ~SleepDevice() override;

  unsigned int getPageSize() override;
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) override;
  int writeRegister(uint64_t address, uint32_t value) override;
  uint32_t readRegister(uint64_t address) override;
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override;
  StatusCode freeModelMemory(uint64_t address) override;
  StatusCode postInfer(const std::vector<CoreId>& cores) override;
  StatusCode postInferWithStart(const std::vector<CoreId>& cores, uint32_t start) override;
  StatusCode lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode mode, uint64_t* previousSequence,
                      uint64_t* sequence) override;
  StatusCode unlockCore(CoreId core, CoreMode mode) override;
  void* getMappedHostAddress(uint64_t address, uint64_t length, StatusCode* status) override;
  StatusCode syncMappedMemory(uint64_t address, uint64_t offset, uint64_t length, bool toDevice) override;
  bool isHardwareDevice() override;

  static constexpr uint64_t kFirstModelAddress = 0x800000000;

 private:
  // Draws one latency in whole microseconds and sleeps that long, without the state mutex.
  void sampledSleep(std::normal_distribution<double>& distribution);

  // Guards every field below except the three core-lock members, including the engine and
  // distributions that sampledSleep draws from.
  std::mutex state_mutex_;
  // Guards locked_cores_; core_cv_ waits on it in lockCore and is notified after each unlock.
  std::mutex core_mutex_;
  std::condition_variable core_cv_;
  std::set<CoreId> locked_cores_;
  std::map<uint64_t, std::vector<uint8_t>> written_data_;
  // All bits set, so until the first writeRegister a readRegister returns status_ at once instead
  // of waiting on a run.
  uint32_t command_ = 0xffffffff;
  uint32_t status_ = 0;
  // Default-constructed, hence the same seed and latency sequence in every device and every
  // process.
  std::mt19937 engine_;
  std::normal_distribution<double> inference_latency_;
  // Means and spreads in microseconds: bulk transfers around 100 µs, register accesses around 10
  // µs.
  std::normal_distribution<double> read_latency_{100.0, 10.0};
  std::normal_distribution<double> write_latency_{100.0, 10.0};
  std::normal_distribution<double> register_read_latency_{10.0, 1.0};
  std::normal_distribution<double> register_write_latency_{10.0, 1.0};
  // Host backing of one model-memory block, zero-filled.
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
  };
  std::map<uint64_t, Block> model_memory_;
  int64_t run_start_ns_ = 0;
  uint64_t next_model_address_ = kFirstModelAddress;
};

}  // namespace vantorel
