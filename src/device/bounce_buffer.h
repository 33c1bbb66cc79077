#pragma once

#include <cstdint>

#include "device/driver.h"

namespace vantorel {

// One host buffer of the driver for device transfers, freed on every way out.
class BounceBuffer {
 public:
  explicit BounceBuffer(Driver& driver) : driver_(driver) {}
  ~BounceBuffer() {
    if (data_ != nullptr) driver_.freeHostMemory(data_);
  }
  BounceBuffer(const BounceBuffer&) = delete;
  BounceBuffer& operator=(const BounceBuffer&) = delete;

  StatusCode allocate(uint64_t size) {
    void* data = nullptr;
    const StatusCode status = driver_.allocateHostMemory(&data, size);
    if (status == StatusCode::OK) data_ = static_cast<uint8_t*>(data);
    return status;
  }
  uint8_t* data() const { return data_; }

 private:
  Driver& driver_;
  uint8_t* data_ = nullptr;
};

}  // namespace vantorel
