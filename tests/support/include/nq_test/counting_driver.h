#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "device/driver.h"

namespace nq_test {

// Passes every call to an inner Driver and keeps which model blocks and host
// buffers it handed out are still live. The tally is shared, so it stays
// readable after the driver (owned by an accelerator) is gone.
class CountingDriver : public vantorel::Driver {
 public:
  class Tally {
   public:
    size_t liveModelBlocks() const;
    size_t liveHostBuffers() const;
    // Model memory allocated and not freed, in bytes.
    uint64_t liveModelBytes() const;

   private:
    friend class CountingDriver;
    mutable std::mutex mutex_;
    std::map<uint64_t, uint64_t> blocks_;
    std::set<void*> host_buffers_;
  };

  explicit CountingDriver(std::unique_ptr<vantorel::Driver> inner);
  ~CountingDriver() override;

  const std::shared_ptr<Tally>& tally() const { return tally_; }
  vantorel::Driver& inner() { return *inner_; }

  unsigned int getPageSize() override;
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) override;
  int writeRegister(uint64_t address, uint32_t value) override;
  uint32_t readRegister(uint64_t address) override;
  vantorel::StatusCode allocateHostMemory(void** out, uint64_t size) override;
  vantorel::StatusCode freeHostMemory(void* pointer) override;
  vantorel::StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override;
  vantorel::StatusCode freeModelMemory(uint64_t address) override;
  vantorel::StatusCode postInfer(const std::vector<vantorel::CoreId>& cores) override;
  vantorel::StatusCode postInferWithStart(const std::vector<vantorel::CoreId>& cores, uint32_t start) override;
  vantorel::StatusCode lockCore(const std::vector<vantorel::CoreId>& candidates, vantorel::CoreId* locked,
                                vantorel::CoreMode mode, uint64_t* previousSequence, uint64_t* sequence) override;
  vantorel::StatusCode unlockCore(vantorel::CoreId core, vantorel::CoreMode mode) override;
  void* getMappedHostAddress(uint64_t address, uint64_t length, vantorel::StatusCode* status) override;
  vantorel::StatusCode syncMappedMemory(uint64_t address, uint64_t offset, uint64_t length, bool toDevice) override;
  bool waitCore(vantorel::CoreId core, uint64_t timeoutNs, uint64_t statusRegister) override;
  bool isHardwareDevice() override;

 private:
  std::unique_ptr<vantorel::Driver> inner_;
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
};

}  // namespace nq_test
