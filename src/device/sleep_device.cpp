/*
 * Simulates a device in host memory: each memory and register call first sleeps a latency drawn
 * from its own normal distribution, then acts on maps under state_mutex_. Writes are kept per
 * exact address, while model memory is a separate map of zero-filled blocks handed out directly as
 * mapped pointers. A run starts when command 0 or 16 is written, and a register read then blocks
 * until run start plus a sampled inference time. Core locks are a set under core_mutex_, with
 * waiters woken through core_cv_.
 */
#include "device/sleep_device.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "platform/clock.h"
#include "core/trace.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// The constructor sets the spread to a tenth of the mean, so 1000 µs gives a standard deviation of
// 100 µs.
constexpr uint32_t kDefaultMeanLatencyUs = 1000;
constexpr uint64_t kCommandRegister = 0xdeadc0de;

// start + us microseconds in nanoseconds, clamped to the int64 range.
int64_t deadlineAfter(int64_t startNs, int64_t us) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ns = 0;
  // Saturates instead of overflowing: us = 10^16 times 1000 exceeds int64, giving the maximum;
  // 5,000,000 ns plus 1200 µs gives 6,200,000 ns.
  if (__builtin_mul_overflow(us, int64_t{1000}, &ns)) return us > 0 ? kMax : kMin;
  int64_t deadline = 0;
  if (__builtin_add_overflow(startNs, ns, &deadline)) return ns > 0 ? kMax : kMin;
  return deadline;
}

// A sample truncated toward zero to whole microseconds; out-of-range samples clamp.
int64_t wholeMicroseconds(double sample) {
  if (std::isnan(sample)) return 0;
  // These bounds keep the cast below in range, where converting a larger double is undefined;
  // 1234.9 gives 1234 and -0.7 gives 0.
  if (sample <= -9.0e18) return std::numeric_limits<int64_t>::min();
  if (sample >= 9.0e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(sample);
}

}  // namespace

std::unique_ptr<Driver> SleepDevice::create(int, StatusCode& sc) {
  sc = StatusCode::OK;
  return std::make_unique<SleepDevice>(kDefaultMeanLatencyUs);
}

SleepDevice::SleepDevice(uint32_t meanInferenceLatencyUs)
    : inference_latency_(static_cast<double>(meanInferenceLatencyUs), meanInferenceLatencyUs * 0.1) {}

SleepDevice::~SleepDevice() = default;

void SleepDevice::sampledSleep(std::normal_distribution<double>& distribution) {
  int64_t us = 0;
  {
    std::lock_guard lock(state_mutex_);
    // The engine and distributions are shared by all callers, so drawing happens under the mutex
    // while the sleep runs unlocked.
    us = wholeMicroseconds(distribution(engine_));
  }
  const int64_t now = platform::monotonicNowNs();
  platform::sleepUntilNs(us > 0 ? deadlineAfter(now, us) : now);
}

unsigned int SleepDevice::getPageSize() { return 0; }

uint64_t SleepDevice::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "write device");
  sampledSleep(write_latency_);
  const auto* bytes = static_cast<const uint8_t*>(source);
  // The bytes are copied before the lock is taken; a later write at the same address replaces the
  // entry whole, and nearby entries are never merged.
  std::vector<uint8_t> data(bytes, bytes + length);
  std::lock_guard lock(state_mutex_);
  written_data_[base + offset] = std::move(data);
  return length;
}

uint64_t SleepDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "read device");
  sampledSleep(read_latency_);
  std::lock_guard lock(state_mutex_);
  // Data reads back only at the exact address of its write, and at most as much as was written.
  const std::vector<uint8_t>& stored = written_data_[base + offset];
  // operator[] above adds an empty entry for an unknown address, so nothing is copied and the
  // destination stays untouched, yet length is still returned.
  const uint64_t count = std::min<uint64_t>(length, stored.size());
  if (count > 0) std::memcpy(destination, stored.data(), count);
  return length;
}

int SleepDevice::writeRegister(uint64_t, uint32_t value) {
  sampledSleep(register_write_latency_);
  std::lock_guard lock(state_mutex_);
  // One command word for the whole device; 0 and 16 start a run.
  command_ = value;
  status_ = 0;
  if (value == 0 || value == 16) run_start_ns_ = platform::monotonicNowNs();
  return 4;
}

uint32_t SleepDevice::readRegister(uint64_t) {
  sampledSleep(register_read_latency_);
  int64_t deadline = 0;
  {
    std::lock_guard lock(state_mutex_);
    // Only commands 0 and 16 mean a run is in flight; any other returns the stored status at once,
    // e.g. 0 before the first write.
    if ((command_ & ~0x10u) != 0) return status_;
    deadline = deadlineAfter(run_start_ns_, wholeMicroseconds(inference_latency_(engine_)));
  }
  platform::sleepUntilNs(deadline);
  std::lock_guard lock(state_mutex_);
  status_ = kDoneBit;
  command_ = 0;
  return kDoneBit;
}

StatusCode SleepDevice::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) {
  std::lock_guard lock(state_mutex_);
  uint64_t start = wanted;
  if (wanted == 0) {
    // Never land on a live block: its mapped pointers would dangle if its backing were replaced.
    start = next_model_address_;
    // Example: a block keyed 0x800000000 of size 0x100 moves start to 0x800000100; only blocks
    // keyed exactly at start are stepped over.
    for (auto it = model_memory_.find(start); it != model_memory_.end(); it = model_memory_.find(start)) {
      start = it->first + std::max<uint64_t>(it->second.size, 1);
    }
  } else if (model_memory_.count(wanted) != 0) {
    return StatusCode::BadAlloc;
  }
  if (start > std::numeric_limits<uint64_t>::max() - size) {
    SPDLOG_ERROR("Failed to allocate {} bytes of model memory at {:#x}: the range passes the address space", size,
                 start);
    return StatusCode::Driver_FailedToAllocateModelMemory;
  }
  constexpr uint64_t kMaxBlock = std::numeric_limits<std::ptrdiff_t>::max();
  // Sizes above PTRDIFF_MAX are refused up front; nothrow new yields null instead of throwing, and
  // () zero-fills the block.
  Block backing{std::unique_ptr<uint8_t[]>(size <= kMaxBlock ? new (std::nothrow) uint8_t[size]() : nullptr), size};
  if (backing.data == nullptr) {
    SPDLOG_ERROR("Failed to allocate {} bytes of model memory: out of host memory", size);
    return StatusCode::Driver_FailedToAllocateModelMemory;
  }
  model_memory_.emplace(start, std::move(backing));
  // A block of size 0 still moves the next address on, so the next block gets a key of its own.
  if (wanted == 0) next_model_address_ = start + std::max<uint64_t>(size, 1);
  *address = start;
  return StatusCode::OK;
}

StatusCode SleepDevice::freeModelMemory(uint64_t address) {
  std::lock_guard lock(state_mutex_);
  // Only an exact block start frees; its backing is destroyed, so pointers from
  // getMappedHostAddress into it dangle.
  if (model_memory_.erase(address) == 0) return StatusCode::Driver_FailedToFreeModelMemory;
  return StatusCode::OK;
}

StatusCode SleepDevice::postInfer(const std::vector<CoreId>&) {
  // The last write (0) marks the start of the run.
  writeRegister(kCommandRegister, 8);
  writeRegister(kCommandRegister, 1);
  writeRegister(kCommandRegister, 0);
  return StatusCode::OK;
}

StatusCode SleepDevice::postInferWithStart(const std::vector<CoreId>&, uint32_t) { return StatusCode::OK; }

StatusCode SleepDevice::lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode, uint64_t*,
                                 uint64_t*) {
  if (candidates.empty()) {
    SPDLOG_ERROR("Failed to lock a core: the candidate list is empty");
    return StatusCode::Driver_FailedToLockCore;
  }
  std::unique_lock lock(core_mutex_);
  for (;;) {
    for (const CoreId& candidate : candidates) {
      if (locked_cores_.insert(candidate).second) {
        if (locked != nullptr) *locked = candidate;
        return StatusCode::OK;
      }
    }
    core_cv_.wait(lock);
  }
}

StatusCode SleepDevice::unlockCore(CoreId core, CoreMode) {
  {
    std::lock_guard lock(core_mutex_);
    locked_cores_.erase(core);
  }
  // All waiters wake, as each may wait on a different candidate set; unlocking an unlocked core
  // still notifies.
  core_cv_.notify_all();
  return StatusCode::OK;
}

void* SleepDevice::getMappedHostAddress(uint64_t address, uint64_t length, StatusCode* status) {
  std::lock_guard lock(state_mutex_);
  for (auto& [start, backing] : model_memory_) {
    if (start > address) break;
    // start <= address + length <= start + size, written so that nothing wraps.
    const uint64_t size = backing.size;
    // Example: a block at 0x800000000 of size 0x1000 with address 0x800000ff0 and length 0x20
    // gives 0xff0 > 0xfe0, so the range overruns and is skipped.
    if (size == 0 || length > size || address - start > size - length) continue;
    if (status != nullptr) *status = StatusCode::OK;
    return backing.data.get() + (address - start);
  }
  if (status != nullptr) *status = StatusCode::Driver_WrongBaseAddress;
  return nullptr;
}

// Mapped pointers are the blocks' own bytes, which the buffer reads and writes never touch (they
// use written_data_), so nothing moves either way.
StatusCode SleepDevice::syncMappedMemory(uint64_t, uint64_t, uint64_t, bool) { return StatusCode::OK; }

bool SleepDevice::isHardwareDevice() { return false; }

}  // namespace vantorel
