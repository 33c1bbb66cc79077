/*
 * Wraps another Driver and keeps a tally of the host buffers and model-memory blocks that are
 * allocated and not yet freed; every other call shown is forwarded unchanged. Only the four
 * allocate and free methods touch the tally, and only after the inner driver returns OK, so a
 * failed call leaves the counts as they were. One mutex guards the tally and is taken both when
 * recording and by the live-count queries, so a test can read the counts while other threads use
 * the wrapper.
 */
#include "nq_test/counting_driver.h"

namespace nq_test {

using vantorel::CoreId;
using vantorel::CoreMode;
using vantorel::StatusCode;

// Counts the addresses that allocateModelMemory returned and freeModelMemory has not yet taken
// back.
size_t CountingDriver::Tally::liveModelBlocks() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

size_t CountingDriver::Tally::liveHostBuffers() const {
  std::lock_guard lock(mutex_);
  return host_buffers_.size();
}

// Sums the sizes recorded at allocation: blocks of 4096 and 512 bytes give 4608, and freeing the
// first leaves 512.
uint64_t CountingDriver::Tally::liveModelBytes() const {
  std::lock_guard lock(mutex_);
  uint64_t bytes = 0;
  for (const auto& entry : blocks_) bytes += entry.second;
  return bytes;
}

CountingDriver::CountingDriver(std::unique_ptr<vantorel::Driver> inner) : inner_(std::move(inner)) {}

CountingDriver::~CountingDriver() = default;

unsigned int CountingDriver::getPageSize() { return inner_->getPageSize(); }

uint64_t CountingDriver::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) {
  return inner_->writeMemoryBuffer(base, offset, length, source);
}

uint64_t CountingDriver::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) {
  return inner_->readMemoryBuffer(base, offset, length, destination);
}

int CountingDriver::writeRegister(uint64_t address, uint32_t value) { return inner_->writeRegister(address, value); }

uint32_t CountingDriver::readRegister(uint64_t address) { return inner_->readRegister(address); }

StatusCode CountingDriver::allocateHostMemory(void** out, uint64_t size) {
  // The inner call runs outside the lock, so a slow inner allocator does not hold up the count
  // queries.
  const StatusCode status = inner_->allocateHostMemory(out, size);
  if (status == StatusCode::OK) {
    std::lock_guard lock(tally_->mutex_);
    tally_->host_buffers_.insert(*out);
  }
  return status;
}

StatusCode CountingDriver::freeHostMemory(void* pointer) {
  const StatusCode status = inner_->freeHostMemory(pointer);
  if (status == StatusCode::OK) {
    std::lock_guard lock(tally_->mutex_);
    // The buffer is removed only after the inner free succeeded, so a failed free keeps it counted
    // as live.
    tally_->host_buffers_.erase(pointer);
  }
  return status;
}

StatusCode CountingDriver::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) {
  const StatusCode status = inner_->allocateModelMemory(size, address, wanted);
  if (status == StatusCode::OK) {
    std::lock_guard lock(tally_->mutex_);
    // Sizes are keyed by the returned address; if an address already recorded comes back again,
    // the newer size replaces the older one.
    tally_->blocks_[*address] = size;
  }
  return status;
}

StatusCode CountingDriver::freeModelMemory(uint64_t address) {
  const StatusCode status = inner_->freeModelMemory(address);
  if (status == StatusCode::OK) {
    std::lock_guard lock(tally_->mutex_);
    tally_->blocks_.erase(address);
  }
  return status;
}

StatusCode CountingDriver::postInfer(const std::vector<CoreId>& cores) { return inner_->postInfer(cores); }

StatusCode CountingDriver::postInferWithStart(const std::vector<CoreId>& cores, uint32_t start) {
  return inner_->postInferWithStart(cores, start);
}

StatusCode CountingDriver::lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode mode,
                                    uint64_t* previousSequence, uint64_t* sequence) {
  return inner_->lockCore(candidates, locked, mode, previousSequence, sequence);
}

StatusCode CountingDriver::unlockCore(CoreId core, CoreMode mode) { return inner_->unlockCore(core, mode); }

void* CountingDriver::getMappedHostAddress(uint64_t address, uint64_t length, StatusCode* status) {
  return inner_->getMappedHostAddress(address, length, status);
}

StatusCode CountingDriver::syncMappedMemory(uint64_t address, uint64_t offset, uint64_t length, bool toDevice) {
  return inner_->syncMappedMemory(address, offset, length, toDevice);
}

bool CountingDriver::waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegister) {
  return inner_->waitCore(core, timeoutNs, statusRegister);
}

bool CountingDriver::isHardwareDevice() { return inner_->isHardwareDevice(); }

}  // namespace nq_test
