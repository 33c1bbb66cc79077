#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "device/driver.h"
#include "device/pcie_client.h"

namespace vantorel {

// The Driver of the ORVIX PCIe cards. Every operation becomes requests of the
// driver client; the device keeps which host buffers are DMA-capable and
// which device-memory blocks it allocated.
class OrvixDevice final : public Driver {
 public:
  // The one chip revision accepted (orvix-rb); revision 0 (orvix-ra) is refused.
  static constexpr uint32_t kSupportedRevision = 1;
  // The driver's register window starts here; registers go by their offset in it.
  static constexpr uint64_t kRegisterWindow = 0x6f0000;
  static constexpr uint64_t kDmaAlignment = 256;
  // A DMA buffer's length travels in 32 bits.
  static constexpr uint64_t kMaxDmaBuffer = uint64_t{1} << 32;

  // Probes the device paths quietly: chip revision -> path numbers found.
  static std::map<uint32_t, std::vector<int>> scanByDeviceType();
  // 0 to n - 1 for the n devices of `revision` a scan finds.
  static std::vector<int> getDeviceNumbers(uint32_t revision);
  // The device numbered `index` among those of `revision`, opened exclusively.
  static std::unique_ptr<Driver> create(uint32_t revision, int index, StatusCode& status);

  // Opens path number `pathNumber`; isOpen() tells whether the open and its checks passed.
  explicit OrvixDevice(int pathNumber);
  ~OrvixDevice() override;
  bool isOpen() const { return ddk_ != nullptr; }

  unsigned int getPageSize() override;
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) override;
  int writeRegister(uint64_t address, uint32_t value) override;
  uint32_t readRegister(uint64_t address) override;
  StatusCode allocateHostMemory(void** out, uint64_t size) override;
  StatusCode freeHostMemory(void* pointer) override;
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override;
  StatusCode freeModelMemory(uint64_t address) override;
  StatusCode postInfer(const std::vector<CoreId>& cores) override;
  StatusCode postInferWithStart(const std::vector<CoreId>& cores, uint32_t start) override;
  StatusCode lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode mode, uint64_t* previousSequence,
                      uint64_t* sequence) override;
  StatusCode unlockCore(CoreId core, CoreMode mode) override;
  StatusCode syncMappedMemory(uint64_t address, uint64_t offset, uint64_t length, bool toDevice) override;
  // Asks the driver to wait for the core's run; the status-register address is not used.
  bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegister) override;
  bool isHardwareDevice() override;

 private:
  uint64_t transfer(bool write, uint64_t base, uint64_t offset, uint64_t length, const void* host);
  StatusCode post(const std::vector<CoreId>& cores, const uint32_t* start);

  // The entry of a core in unlock_requests_ and wait_requests_.
  static std::optional<size_t> coreSlot(CoreId core);

  DDKPtr ddk_;
  // Per core of two clusters (four cores and the global one each), reached
  // only by the core's holder: the unlock made with its lock, sent by
  // unlockCore, and the wait made with a run's start, sent by waitCore. So
  // neither giving the core back nor waiting for a run that has started
  // takes memory: a core is never given back while it still runs.
  std::array<std::shared_ptr<platform::IoRequest>, 10> unlock_requests_;
  std::array<std::shared_ptr<platform::IoRequest>, 10> wait_requests_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, DDKMemory*> host_buffers_;
  // A device-memory block with the free made for it when it was allocated:
  // freeing it takes no memory (nor does putting its entry back).
  struct DeviceBlock {
    platform::PCIeDeviceMemoryRequest record;
    std::shared_ptr<platform::IoRequest> free;
  };
  using DeviceBlocks = std::map<uint64_t, DeviceBlock>;
  DeviceBlocks device_allocations_;
};

// The milliseconds a wait of `timeoutNs` asks the driver for: rounded up, 1 for
// 0 ns (0 would mean no limit), saturating at 0xfffffffe instead of wrapping.
uint32_t waitMilliseconds(uint64_t timeoutNs);

}  // namespace vantorel
