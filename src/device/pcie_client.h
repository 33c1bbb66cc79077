#pragma once

// Client of the ORVIX PCIe driver: opens a card's device path, reads its
// information record, maps DMA-capable host buffers, allocates device memory,
// accesses registers, moves memory and sends the run request that locks,
// unlocks, starts and waits for NPU cores. It prints its own diagnostics on
// standard output, errors with the prefix "*E: [SystemDriver] ".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/device_io.h"
#include "platform/pcie_records.h"

namespace vantorel {

class SystemDriver;
class PCIeDriver;

// One DMA-capable host buffer, reference counted.
struct DDKMemory {
  virtual uint32_t addRef() = 0;
  // The new count. When the last reference goes the buffer is unmapped and
  // freed; -1 then says the device kept the mapping, so the memory stays
  // until the device is closed.
  virtual int64_t release() = 0;
  virtual void* getAddress() = 0;
  virtual uint64_t getSize() = 0;
  // Moves `length` bytes (0: up to the buffer's end) between the buffer at
  // `hostOffset` and device memory. False when the range leaves the buffer or
  // the device did not complete the move.
  virtual bool transfer(bool write, uint64_t deviceAddress, uint64_t hostOffset, uint64_t length) = 0;

 protected:
  virtual ~DDKMemory() = default;
};

// The driver as the device backend sees it.
struct DDK {
  // Null before a successful open.
  virtual const char* getName() = 0;
  virtual bool open(int index, bool verbose) = 0;
  // Destroys the object, closing the device.
  virtual void release() = 0;
  virtual platform::PCIeDriverInfo getInfo() = 0;
  virtual DDKMemory* allocateDMAMemory(uint64_t size, uint64_t alignment) = 0;
  // Succeeds when the reply's first word is non-zero.
  virtual bool allocateDeviceMemory(platform::PCIeDeviceMemoryRequest& record) = 0;
  virtual bool freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record) = 0;
  // A free of device memory made ahead, before the block is allocated, so
  // that giving the block back takes no memory; null when there is no room
  // for it. Sent once, by the second form of freeDeviceMemory, which with a
  // null one frees as the first form does (false without memory for that).
  virtual std::shared_ptr<platform::IoRequest> prepareFreeDeviceMemory() = 0;
  virtual bool freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record,
                                const std::shared_ptr<platform::IoRequest>& prepared) = 0;
  virtual std::optional<uint32_t> readRegister(uint32_t offset) = 0;
  virtual bool writeRegister(uint32_t offset, uint32_t value) = 0;
  // Sends the run request and waits up to `timeoutMs` (0: practically without
  // end) in 200 ms steps. Returns the reply's byte count (40), 0 when the
  // request failed, or kWaitTimeout when it ran out of time and was cancelled.
  virtual uint32_t run(platform::PCIeRunRequest& request, uint32_t timeoutMs) = 0;
  // A run request made ahead (throws bad_alloc), so that sending it later
  // takes no memory: an unlock's, made with its lock. Sent once, by the
  // second form of run, which with a null one runs as the first form does.
  virtual std::shared_ptr<platform::IoRequest> prepareRun() = 0;
  virtual uint32_t run(platform::PCIeRunRequest& request, uint32_t timeoutMs,
                       const std::shared_ptr<platform::IoRequest>& prepared) = 0;

 protected:
  virtual ~DDK() = default;
};

struct DDKReleaser {
  void operator()(DDK* ddk) const { ddk->release(); }
};
using DDKPtr = std::unique_ptr<DDK, DDKReleaser>;

constexpr uint32_t kWaitTimeout = 258;

// Every request but lock and wait is cancelled and fails after this long (10 s).
std::chrono::milliseconds pcieRequestTimeLimit();
void setPcieRequestTimeLimit(std::chrono::milliseconds limit);

// "1GB 3KB": a size broken into units for the out-of-heap message.
std::string heapSizeText(uint64_t size);

// Kept from the driver client's class tree; holds no system object.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
};

// Counts the client objects alive in the process. The system would be kept
// awake while any exists; this platform has nothing to keep awake.
class DriverCommon {
 public:
  DriverCommon();
  virtual ~DriverCommon();
  DriverCommon(const DriverCommon&) = delete;
  DriverCommon& operator=(const DriverCommon&) = delete;
  static int liveClients();
};

class NativeMemory;

// A device file and the driver's requests on it.
class SystemDriverInterface : public DriverCommon {
 public:
  ~SystemDriverInterface() override;
  // Opens the device path of card `index`, exclusively when `verbose`; a
  // verbose failure prints the system's text for the error.
  virtual bool open(int index, bool verbose);
  virtual void close();
  virtual platform::PCIeDriverInfo getInfo() = 0;
  virtual bool writeRegister(uint32_t offset, uint32_t value) = 0;
  virtual std::optional<uint32_t> readRegister(uint32_t offset) = 0;
  virtual bool MemoryWrite(NativeMemory& memory, uint64_t deviceAddress, uint64_t hostOffset, uint32_t length) = 0;
  virtual bool MemoryRead(NativeMemory& memory, uint64_t deviceAddress, uint64_t hostOffset, uint32_t length) = 0;
  virtual uint32_t run(platform::PCIeRunRequest& request, uint32_t timeoutMs) = 0;
  virtual bool mapDMAMemory(NativeMemory& memory, uint64_t size, uint64_t alignment) = 0;
  virtual bool unmapDMAMemory(NativeMemory& memory) = 0;
  virtual bool allocateDeviceMemory(platform::PCIeDeviceMemoryRequest& record) = 0;
  virtual bool freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record) = 0;
  virtual bool freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record,
                                const std::shared_ptr<platform::IoRequest>& prepared) = 0;

 protected:
  std::unique_ptr<platform::DeviceFile> handle;
};

class PCIeDriver final : public SystemDriverInterface {
 public:
  PCIeDriver() = default;
  ~PCIeDriver() override;

  // Also reads the information record; a verbose open prints the connection
  // details and checks the driver and firmware revisions.
  bool open(int index, bool verbose) override;
  platform::PCIeDriverInfo getInfo() override { return info; }
  bool writeRegister(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> readRegister(uint32_t offset) override;
  bool MemoryWrite(NativeMemory& memory, uint64_t deviceAddress, uint64_t hostOffset, uint32_t length) override;
  bool MemoryRead(NativeMemory& memory, uint64_t deviceAddress, uint64_t hostOffset, uint32_t length) override;
  uint32_t run(platform::PCIeRunRequest& request, uint32_t timeoutMs) override;
  uint32_t run(platform::PCIeRunRequest& request, uint32_t timeoutMs,
               const std::shared_ptr<platform::IoRequest>& prepared);
  bool mapDMAMemory(NativeMemory& memory, uint64_t size, uint64_t alignment) override;
  // Takes no memory. False when the device kept the mapping: the driver then
  // keeps `memory` with its buffer until the device is closed.
  bool unmapDMAMemory(NativeMemory& memory) override;
  bool allocateDeviceMemory(platform::PCIeDeviceMemoryRequest& record) override;
  bool freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record) override;
  bool freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record,
                        const std::shared_ptr<platform::IoRequest>& prepared) override;

  // A request of `code` with a Record's room for input and output, not
  // submitted: made ahead of the step that sends it (throws bad_alloc).
  template <typename Record>
  static std::shared_ptr<platform::IoRequest> prepare(uint32_t code) {
    const Record blank{};
    const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(&blank), sizeof(Record)};
    return std::make_shared<platform::IoRequest>(code, bytes, bytes);
  }

 private:
  struct Completion {
    platform::IoOutcome outcome = platform::IoOutcome::Failed;
    uint64_t bytes = 0;
    bool ok(uint64_t expected) const { return outcome == platform::IoOutcome::Ok && bytes == expected; }
  };
  // Sends one request with `output` as the output buffer's initial bytes and
  // waits for it at most the request time limit; one still pending then is
  // cancelled and awaited. On success up to the byte count is copied to `reply`.
  Completion transact(uint32_t code, std::span<const uint8_t> input, std::span<const uint8_t> output,
                      std::span<uint8_t> reply);
  // Sends a prepared request whose input becomes `record`: allocates nothing.
  template <typename Record>
  void submitPrepared(const std::shared_ptr<platform::IoRequest>& request, const Record& record);
  // transact with a prepared request, the reply into `record`.
  template <typename Record>
  Completion transactPrepared(const std::shared_ptr<platform::IoRequest>& request, Record& record);
  Completion await(const std::shared_ptr<platform::IoRequest>& request, std::span<uint8_t> reply);
  static Completion settle(platform::IoRequest& request, std::span<uint8_t> reply);
  uint32_t awaitRun(const std::shared_ptr<platform::IoRequest>& pending, platform::PCIeRunRequest& request,
                    uint32_t timeoutMs);

  platform::PCIeDriverInfo info;
  // Buffers the device did not unmap, with their memory objects (linked
  // through them, so keeping one takes no memory); freed once the device is closed.
  std::mutex kept_mutex_;
  NativeMemory* kept_ = nullptr;
};

class NativeMemory final : public DDKMemory {
 public:
  NativeMemory(SystemDriver& owner, uint64_t size, uint64_t alignment);
  uint32_t addRef() override;
  int64_t release() override;
  void* getAddress() override { return address; }
  uint64_t getSize() override { return size; }
  bool transfer(bool write, uint64_t deviceAddress, uint64_t hostOffset, uint64_t length) override;

 private:
  friend class PCIeDriver;
  ~NativeMemory() override;

  void* address = nullptr;
  std::unique_ptr<platform::PCIeDmaMapping> mapping;
  // The unmap, made with the mapping: unmapping takes no memory.
  std::shared_ptr<platform::IoRequest> unmapRequest;
  // The next buffer the driver keeps, while this one is kept.
  NativeMemory* nextKept = nullptr;
  SystemDriver& owner;
  std::atomic<uint32_t> refCount{1};
  uint64_t size = 0;
};

class SystemDriver final : public DDK, public Semaphore {
 public:
  SystemDriver() = default;
  const char* getName() override;
  bool open(int index, bool verbose) override;
  void release() override;
  platform::PCIeDriverInfo getInfo() override;
  DDKMemory* allocateDMAMemory(uint64_t size, uint64_t alignment) override;
  bool allocateDeviceMemory(platform::PCIeDeviceMemoryRequest& record) override;
  bool freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record) override;
  std::shared_ptr<platform::IoRequest> prepareFreeDeviceMemory() override;
  bool freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record,
                        const std::shared_ptr<platform::IoRequest>& prepared) override;
  std::optional<uint32_t> readRegister(uint32_t offset) override;
  bool writeRegister(uint32_t offset, uint32_t value) override;
  uint32_t run(platform::PCIeRunRequest& request, uint32_t timeoutMs) override;
  std::shared_ptr<platform::IoRequest> prepareRun() override;
  uint32_t run(platform::PCIeRunRequest& request, uint32_t timeoutMs,
               const std::shared_ptr<platform::IoRequest>& prepared) override;

  PCIeDriver* driver() { return pcie.get(); }

 private:
  ~SystemDriver() override = default;

  std::unique_ptr<PCIeDriver> pcie;
};

// A client open on card `index`, or null: |index| >= 64, or the open failed.
// Verbose opens are exclusive and checked; quiet ones (scans) are shared.
std::unique_ptr<SystemDriver, DDKReleaser> createSystemDriver(int index, bool verbose);

}  // namespace vantorel
