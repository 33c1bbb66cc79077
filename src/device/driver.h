#pragma once

#include <cstdint>
#include <vector>

#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

// The one interface through which the runtime touches an NPU device. The slot
// order of the virtual operations is part of the interface: every backend keeps it.
class Driver {
 public:
  // Bit of the status register that a core sets when its run is done.
  static constexpr uint32_t kDoneBit = 0x8000;

  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  virtual ~Driver();

  virtual unsigned int getPageSize() = 0;
  // Both transfers act on device address base + offset and succeed exactly when
  // they return `length`.
  virtual uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) = 0;
  virtual uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) = 0;
  // Returns the number of bytes written, 4 on success.
  virtual int writeRegister(uint64_t address, uint32_t value) = 0;
  virtual uint32_t readRegister(uint64_t address) = 0;
  // Host memory the device can transfer from and to: 4096-aligned by default.
  virtual StatusCode allocateHostMemory(void** out, uint64_t size);
  virtual StatusCode freeHostMemory(void* pointer);
  // A wanted address of 0 lets the device choose.
  virtual StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) = 0;
  virtual StatusCode freeModelMemory(uint64_t address) = 0;
  virtual StatusCode postInfer(const std::vector<CoreId>& cores) = 0;
  virtual StatusCode postInferWithStart(const std::vector<CoreId>& cores, uint32_t start) = 0;
  // Locks one of the candidates (or a core group, by mode) and reports it through
  // `locked`. `previousSequence` receives the sequence value of the lock that came
  // before on that core, `sequence` the value of this lock; a backend without
  // sequence values leaves both untouched, so callers set them to 0 first.
  virtual StatusCode lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode mode,
                              uint64_t* previousSequence, uint64_t* sequence) = 0;
  virtual StatusCode unlockCore(CoreId core, CoreMode mode) = 0;
  // A host pointer aliasing the device range; none exists by default.
  virtual void* getMappedHostAddress(uint64_t address, uint64_t length, StatusCode* status);
  virtual StatusCode syncMappedMemory(uint64_t address, uint64_t offset, uint64_t length, bool toDevice) = 0;
  // Polls the status register until the done bit shows (true) or the time-out
  // passes (false). A register that already reads done wins even at time-out 0.
  virtual bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegister);
  virtual bool isHardwareDevice() = 0;
};

}  // namespace vantorel
