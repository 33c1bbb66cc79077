/*
 * Supplies the Driver defaults that backends may keep: page-aligned host memory from the host
 * block allocator, no mapped host addresses, and a poll of a status register's done bit.
 */
#include "device/driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/clock.h"
#include "vcommon/host_block.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {
// Also the rounding unit: every block is a whole number of 4096-byte pages.
constexpr uint64_t kHostAlignment = 4096;
}  // namespace

Driver::~Driver() = default;

StatusCode Driver::allocateHostMemory(void** out, uint64_t size) {
  *out = nullptr;
  // aligned_alloc wants a multiple of the alignment; an empty request still gets one page.
  if (size > std::numeric_limits<uint64_t>::max() - (kHostAlignment - 1)) {
    SPDLOG_ERROR("Failed to allocate {} bytes of host memory (errno {}: {})", size, ENOMEM, std::strerror(ENOMEM));
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  // Example: 5000 bytes rounds to 8192; 0 rounds to 0 and becomes one page on the next line.
  uint64_t rounded = (size + kHostAlignment - 1) / kHostAlignment * kHostAlignment;
  if (rounded == 0) rounded = kHostAlignment;
  // Cleared so that the errno logged on failure is not left over from an earlier call.
  errno = 0;
  void* memory = vcommon::allocateHostBlock(rounded, kHostAlignment);
  if (memory == nullptr) {
    const int error = errno;
    SPDLOG_ERROR("Failed to allocate {} bytes of host memory (errno {}: {})", size, error, std::strerror(error));
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  *out = memory;
  return StatusCode::OK;
}

StatusCode Driver::freeHostMemory(void* pointer) {
  vcommon::freeHostBlock(pointer);
  return StatusCode::OK;
}

void* Driver::getMappedHostAddress(uint64_t, uint64_t, StatusCode* status) {
  if (status != nullptr) *status = StatusCode::Driver_WrongBaseAddress;
  return nullptr;
}

bool Driver::waitCore(CoreId, uint64_t timeoutNs, uint64_t statusRegister) {
  const int64_t start = platform::monotonicNowNs();
  if (readRegister(statusRegister) & kDoneBit) return true;
  // No sleep between reads: the device's register read paces the loop.
  for (;;) {
    const uint64_t elapsed = static_cast<uint64_t>(platform::monotonicNowNs() - start);
    if (elapsed >= timeoutNs) return false;
    if (readRegister(statusRegister) & kDoneBit) return true;
  }
}

}  // namespace vantorel
