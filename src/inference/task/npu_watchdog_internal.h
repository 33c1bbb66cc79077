#pragma once

// What the I/O and the debug dump of the per-core runner share.

#include <cstdint>

#include "device/driver.h"
#include "nqruntime/status_code.h"

namespace vantorel {

// A host buffer from the driver's allocator, given back when it goes.
class DriverHostBuffer {
 public:
  DriverHostBuffer(Driver& driver, uint64_t size) : driver_(driver) { status_ = driver.allocateHostMemory(&data_, size); }
  ~DriverHostBuffer() {
    if (data_ != nullptr) driver_.freeHostMemory(data_);
  }
  DriverHostBuffer(const DriverHostBuffer&) = delete;
  DriverHostBuffer& operator=(const DriverHostBuffer&) = delete;
  StatusCode status() const { return status_; }
  uint8_t* data() const { return static_cast<uint8_t*>(data_); }

 private:
  Driver& driver_;
  void* data_ = nullptr;
  StatusCode status_ = StatusCode::OK;
};

}  // namespace vantorel
