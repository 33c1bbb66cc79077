#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "device/driver.h"

namespace nq_test {

// A Driver whose readRegister plays back a list of values (the last one repeats)
// and counts the reads. Everything else answers trivially, so the base class's
// own behaviour can be tested over it.
class ScriptedDriver : public vantorel::Driver {
 public:
  explicit ScriptedDriver(std::vector<uint32_t> registerValues = {0});

  int registerReads() const;
  uint64_t lastRegisterAddress() const;

  unsigned int getPageSize() override { return 4096; }
  uint64_t writeMemoryBuffer(uint64_t, uint64_t, uint64_t length, const void*) override { return length; }
  uint64_t readMemoryBuffer(uint64_t, uint64_t, uint64_t length, void*) override { return length; }
  int writeRegister(uint64_t, uint32_t) override { return 4; }
  uint32_t readRegister(uint64_t address) override;
  vantorel::StatusCode allocateModelMemory(uint64_t, uint64_t* address, uint64_t wanted) override;
  vantorel::StatusCode freeModelMemory(uint64_t) override { return vantorel::StatusCode::OK; }
  vantorel::StatusCode postInfer(const std::vector<vantorel::CoreId>&) override { return vantorel::StatusCode::OK; }
  vantorel::StatusCode postInferWithStart(const std::vector<vantorel::CoreId>&, uint32_t) override {
    return vantorel::StatusCode::OK;
  }
  vantorel::StatusCode lockCore(const std::vector<vantorel::CoreId>& candidates, vantorel::CoreId* locked,
                                vantorel::CoreMode, uint64_t*, uint64_t*) override;
  vantorel::StatusCode unlockCore(vantorel::CoreId, vantorel::CoreMode) override { return vantorel::StatusCode::OK; }
  vantorel::StatusCode syncMappedMemory(uint64_t, uint64_t, uint64_t, bool) override {
    return vantorel::StatusCode::OK;
  }
  bool isHardwareDevice() override { return false; }

 private:
  mutable std::mutex mutex_;
  std::vector<uint32_t> values_;
  int reads_ = 0;
  uint64_t last_address_ = 0;
};

}  // namespace nq_test
