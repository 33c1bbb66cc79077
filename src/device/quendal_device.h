#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "device/driver.h"
#include "device/quendal_client.h"

namespace vantorel {

// The service's device list: at most 64 entries, none with an empty name. A
// service that stalls gives an empty list and a warning.
std::vector<QuendalDeviceEntry> getDeviceList();

// The service's devices by chip revision (0 ra, 1 rb) → their ids: the USB
// devices, and the PCIe cards the service serves alike.
struct QuendalScan {
  std::map<uint32_t, std::vector<int>> usb;
  std::map<uint32_t, std::vector<int>> cards;
};

// The Driver of the QUENDAL accelerators reached through the USB host service:
// every operation becomes one or more service requests, bulk data moves
// through the shared-memory slots. The service serves PCIe cards as well; on
// those, model memory can be mapped into the host (pinned memory).
class QuendalDevice : public Driver {
 public:
  // Device addresses at or above it are DDR (model memory); below it lie the
  // cores' on-chip memories.
  static constexpr uint64_t kDdrBase = 0x800000000;

  // Both kinds of devices in one pass over the service's list, in its order.
  // The devices are asked side by side, each within waits of its own: one
  // that does not answer is left out with a warning and costs the scan one
  // bound, whatever its place.
  static QuendalScan scanServiceDevices();
  // The USB devices, or without `usb` the cards.
  static std::map<uint32_t, std::vector<int>> scanByDeviceType(bool usb);
  // 0 .. n-1 for the n devices of that revision.
  static std::vector<int> getDeviceNumbers(bool usb, uint32_t revision);
  // Opens the index-th device of the revision, with waits of its own after
  // the scan's; null with Driver_NotInitialized on failure.
  static std::unique_ptr<Driver> create(uint32_t revision, int index, bool usb, StatusCode& status);

  // A failed open or check logs its reason and leaves client() null; a device
  // whose attachment is not the one asked for (`usb`) is refused.
  QuendalDevice(int deviceId, bool usb);
  ~QuendalDevice() override;

  unsigned int getPageSize() override;
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) override;
  int writeRegister(uint64_t address, uint32_t value) override;
  uint32_t readRegister(uint64_t address) override;
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override;
  StatusCode freeModelMemory(uint64_t address) override;
  StatusCode postInfer(const std::vector<CoreId>& cores) override;
  StatusCode postInferWithStart(const std::vector<CoreId>& cores, uint32_t start) override;
  // `sequence` receives the service's lock token, `previousSequence` the token minus 1.
  StatusCode lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode mode, uint64_t* previousSequence,
                      uint64_t* sequence) override;
  StatusCode unlockCore(CoreId core, CoreMode mode) override;
  // On a card: a host window over the whole block holding the range, zeroed
  // when first asked for; syncMappedMemory moves its bytes to or from the
  // device. A USB device maps nothing and has nothing to synchronise.
  void* getMappedHostAddress(uint64_t address, uint64_t length, StatusCode* status) override;
  StatusCode syncMappedMemory(uint64_t address, uint64_t offset, uint64_t length, bool toDevice) override;
  bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegister) override;
  bool isHardwareDevice() override;

  QuendalClient* client() const { return client_.get(); }
  uint32_t serviceVersion() const { return service_version_; }

 private:
  struct Region {
    uint32_t tag;
    uint32_t cluster;
    uint32_t core;
  };
  struct Allocation {
    uint64_t size;
    uint64_t reserved;
  };
  struct ClientCloser {
    void operator()(QuendalClient* client) const { quendal_close(client); }
  };

  bool open(int deviceId, bool usb, ServiceWait& wait);
  // Whether the service reported at least `version` at open (a failed query reports none).
  bool serviceAtLeast(uint32_t version) const {
    return static_cast<int32_t>(service_version_) > 0 && service_version_ >= version;
  }
  // Logs that every slot stayed busy; returns `noSlotStatus`.
  int slotsBusy(int noSlotStatus) const;
  // True, after one error line naming `operation` and the reason, once the
  // service restarted under the device or did not answer a request within its
  // bound: its memory and locks there are gone or unknown, so its recorded
  // allocations are forgotten, the device is gone and every call fails.
  bool lost(const char* operation);
  void buildRegions(const std::string& hwName);
  // The start of the allocation holding [address, address + length); false when none does.
  bool findAllocation(uint64_t address, uint64_t length, uint64_t& start);
  // As findAllocation, with allocations_mutex_ held by the caller; the block or null.
  Allocation* findBlock(uint64_t address, uint64_t length, uint64_t& start);
  // Moves `length` bytes through slots of at most 2 MiB; 0 or the first failing status.
  int writeThroughSlots(uint32_t code, uint64_t slotAddress, uint64_t offset, uint64_t lastWord, uint64_t length,
                        const uint8_t* source, int noSlotStatus);
  int readThroughSlots(uint64_t start, uint64_t offset, uint64_t length, uint8_t* destination);

  std::unique_ptr<QuendalClient, ClientCloser> client_;
  uint32_t service_version_ = 0;
  uint64_t ddr_base_ = kDdrBase;
  std::map<uint64_t, Region> regions_;  // written only while constructing
  std::map<uint64_t, Allocation> allocations_;
  // A card's host windows by block start, guarded by allocations_mutex_. Freed
  // with their blocks; a lost device keeps them, as pinned buffers may still
  // point into them.
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> windows_;
  std::shared_mutex allocations_mutex_;
  // Held from a slot request to the end of the copy out of the slot: the
  // service keys slots by address, so two transfers into one allocation (or
  // any two on-chip writes, all for address 0) would otherwise be handed one
  // slot. Shared by every device object of this process on the same device;
  // other processes get slots of their own from the service.
  std::shared_ptr<std::mutex> transfer_mutex_ = std::make_shared<std::mutex>();
  bool opened_ = false;
  bool usb_ = true;
};

// Whether `driver` is a QUENDAL device whose service restarted or stopped
// answering: the device has said so, and every later call fails.
bool serviceGone(Driver& driver);

}  // namespace vantorel
