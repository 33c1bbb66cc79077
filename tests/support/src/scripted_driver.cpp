/*
 * A driver stub whose register reads return a scripted sequence of values, counting the reads and
 * remembering the last address. Model allocation hands back the wanted address, and core locking
 * picks the first candidate.
 */
#include "nq_test/scripted_driver.h"

#include <utility>

namespace nq_test {

using vantorel::StatusCode;

ScriptedDriver::ScriptedDriver(std::vector<uint32_t> registerValues) : values_(std::move(registerValues)) {
  // An empty script becomes a single 0, so readRegister always has a last value to fall back on.
  if (values_.empty()) values_.push_back(0);
}

int ScriptedDriver::registerReads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

uint64_t ScriptedDriver::lastRegisterAddress() const {
  std::lock_guard lock(mutex_);
  return last_address_;
}

uint32_t ScriptedDriver::readRegister(uint64_t address) {
  std::lock_guard lock(mutex_);
  // Past the end, the last value repeats: the script {1, 2} gives 1, 2, 2, 2 and so on.
  const size_t index = static_cast<size_t>(reads_) < values_.size() ? reads_ : values_.size() - 1;
  ++reads_;
  last_address_ = address;
  return values_[index];
}

// Nothing is reserved, and a wanted address of 0 comes back as 0.
StatusCode ScriptedDriver::allocateModelMemory(uint64_t, uint64_t* address, uint64_t wanted) {
  *address = wanted;
  return StatusCode::OK;
}

StatusCode ScriptedDriver::lockCore(const std::vector<vantorel::CoreId>& candidates, vantorel::CoreId* locked,
                                    vantorel::CoreMode, uint64_t*, uint64_t*) {
  // An empty candidate list fails, and a null locked is allowed.
  if (candidates.empty()) return StatusCode::Driver_FailedToLockCore;
  if (locked != nullptr) *locked = candidates.front();
  return StatusCode::OK;
}

}  // namespace nq_test
