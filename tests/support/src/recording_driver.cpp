/*
 * A fake Driver that serves model memory from host blocks, keeps register values in a map and
 * records its calls in a CallLog a test can query. Model blocks sit in a map ordered by start
 * address. find locates the one block that holds a whole range, and reads, writes, peek, poke and
 * mapping all go through it. failNth arms a per-operation countdown so that the nth later call
 * fails, with an optional short transfer count. Driver state changes under mutex_, and record runs
 * after that lock is released; the log has its own lock.
 */
#include "nq_test/recording_driver.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

namespace nq_test {

using vantorel::CoreId;
using vantorel::CoreMode;
using vantorel::StatusCode;

namespace {
// Reported as the page size, and the granularity next_address_ is rounded up to.
constexpr uint64_t kAlignment = 4096;
}  // namespace

void RecordingDriver::CallLog::add(const Call& call) {
  std::lock_guard lock(mutex_);
  // Out of memory, the call goes unrecorded: the operation it records has happened.
  try {
    calls_.push_back(call);
  } catch (const std::bad_alloc&) {
  }
}

std::vector<RecordingDriver::Call> RecordingDriver::CallLog::all() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<RecordingDriver::Call> RecordingDriver::CallLog::of(Op op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> found;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(found), [op](const Call& c) { return c.op == op; });
  return found;
}

size_t RecordingDriver::CallLog::count(Op op) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

size_t RecordingDriver::CallLog::count(Op op, uint64_t address) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(
      calls_.begin(), calls_.end(), [op, address](const Call& c) { return c.op == op && c.address == address; }));
}

void RecordingDriver::CallLog::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

RecordingDriver::RecordingDriver() : log_(std::make_shared<CallLog>()) {}

RecordingDriver::~RecordingDriver() {
  // Buffers still live are released through the base class directly, so nothing is logged and no
  // injected failure applies.
  for (void* buffer : host_buffers_) Driver::freeHostMemory(buffer);
}

// Blocks larger than this limit are placed without bytes; find returns null for them, so transfers
// into them move nothing.
void RecordingDriver::setBackingLimit(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  backing_limit_ = bytes;
}

void RecordingDriver::setIgnoreWantedAddress(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_wanted_ = ignore;
}

// The countdown n = 1 fails the next call, and n = 3 lets two calls pass and fails the third. Once
// it fires it rests at 0, and later calls pass; n <= 0 never fires.
void RecordingDriver::failNth(Op op, int n, uint64_t shortCount) {
  std::lock_guard lock(mutex_);
  failures_[op] = Failure{n, shortCount};
}

// Callers hold mutex_. Tracing countdown 2: the first call drops it to 1 and passes, the second
// drops it to 0 and fails, writing shortCount into *shortCount.
bool RecordingDriver::failsNow(Op op, uint64_t* shortCount) {
  const auto it = failures_.find(op);
  if (it == failures_.end() || it->second.countdown <= 0) return false;
  if (--it->second.countdown > 0) return false;
  if (shortCount != nullptr) *shortCount = it->second.shortCount;
  return true;
}

// upper_bound yields the first block starting past address, so the block before it is the only one
// that can hold the range. For a block at 0x1000 of size 0x100, find(0x10F0, 0x10) succeeds, since
// 0xF0 <= 0xF0, while find(0x10F0, 0x11) returns null. Unbacked blocks also give null; callers
// hold mutex_.
uint8_t* RecordingDriver::find(uint64_t address, uint64_t length) {
  auto it = blocks_.upper_bound(address);
  if (it == blocks_.begin()) return nullptr;
  --it;
  const uint64_t start = it->first;
  const uint64_t size = it->second.size;
  // address + length <= start + size, written so that nothing wraps.
  if (length > size || address - start > size - length || it->second.bytes == nullptr) return nullptr;
  return it->second.bytes.get() + (address - start);
}

void RecordingDriver::record(Op op, uint64_t address, uint64_t offset, uint64_t length, uint64_t result) {
  // A call the log has no memory for is left out of it: the device's own
  // work (a free above all) never fails for the host's want of memory.
  try {
    log_->add(Call{op, address, offset, length, result});
  } catch (const std::bad_alloc&) {
  }
}

void RecordingDriver::record(Op op, uint64_t address, uint64_t offset, uint64_t length, StatusCode result) {
  // The code goes through int32_t, so its 32-bit value is sign-extended into the 64-bit result
  // field.
  record(op, address, offset, length, static_cast<uint64_t>(static_cast<int32_t>(result)));
}

size_t RecordingDriver::liveHostBuffers() const {
  std::lock_guard lock(mutex_);
  return host_buffers_.size();
}

size_t RecordingDriver::liveModelBlocks() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

std::vector<uint8_t> RecordingDriver::peek(uint64_t address, uint64_t length) const {
  std::lock_guard lock(mutex_);
  // find only reads the map, which lets this const method reuse it.
  const uint8_t* bytes = const_cast<RecordingDriver*>(this)->find(address, length);
  if (bytes == nullptr) return {};
  return std::vector<uint8_t>(bytes, bytes + length);
}

void RecordingDriver::poke(uint64_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  uint8_t* target = find(address, bytes.size());
  if (target != nullptr && !bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
}

unsigned int RecordingDriver::getPageSize() {
  record(Op::PageSize, 0, 0, 0, uint64_t{kAlignment});
  return kAlignment;
}

// The whole range must lie in one backed block, or moved stays 0. An armed failure copies nothing
// and reports its shortCount as the bytes moved.
uint64_t RecordingDriver::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) {
  uint64_t moved = 0;
  {
    std::lock_guard lock(mutex_);
    if (!failsNow(Op::Write, &moved)) {
      uint8_t* target = find(base + offset, length);
      if (target != nullptr) {
        // Skipped for zero length, so memcpy is never handed pointers when there is nothing to
        // copy.
        if (length > 0) std::memcpy(target, source, length);
        moved = length;
      }
    }
  }
  record(Op::Write, base, offset, length, moved);
  return moved;
}

uint64_t RecordingDriver::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) {
  uint64_t moved = 0;
  {
    std::lock_guard lock(mutex_);
    if (!failsNow(Op::Read, &moved)) {
      const uint8_t* source = find(base + offset, length);
      if (source != nullptr) {
        if (length > 0) std::memcpy(destination, source, length);
        moved = length;
      }
    }
  }
  record(Op::Read, base, offset, length, moved);
  return moved;
}

int RecordingDriver::writeRegister(uint64_t address, uint32_t value) {
  {
    std::lock_guard lock(mutex_);
    registers_[address] = value;
  }
  // The written value is logged in the length field, and the result is the 4 bytes written.
  record(Op::WriteRegister, address, 0, value, uint64_t{4});
  return 4;
}

// A register never written reads as 0.
uint32_t RecordingDriver::readRegister(uint64_t address) {
  uint32_t value = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = registers_.find(address);
    if (it != registers_.end()) value = it->second;
  }
  record(Op::ReadRegister, address, 0, 0, uint64_t{value});
  return value;
}

StatusCode RecordingDriver::allocateHostMemory(void** out, uint64_t size) {
  *out = nullptr;
  // Starts as the failure code, so an injected failure returns it with *out null.
  StatusCode status = StatusCode::Driver_FailedToAllocateHostMemory;
  {
    std::lock_guard lock(mutex_);
    if (!failsNow(Op::AllocateHost)) {
      status = Driver::allocateHostMemory(out, size);
      // No memory to record it: the allocation throws, and keeps nothing.
      try {
        if (status == StatusCode::OK) host_buffers_.insert(*out);
      } catch (...) {
        Driver::freeHostMemory(*out);
        *out = nullptr;
        throw;
      }
    }
  }
  record(Op::AllocateHost, reinterpret_cast<uint64_t>(*out), 0, size, status);
  return status;
}

StatusCode RecordingDriver::freeHostMemory(void* pointer) {
  StatusCode status = StatusCode::Driver_FailedToFreeHostMemory;
  {
    std::lock_guard lock(mutex_);
    // An injected failure is checked first and leaves the buffer live. Only a pointer this driver
    // allocated and has not yet freed reaches the base free; a repeat or foreign pointer reports
    // failure.
    if (!failsNow(Op::FreeHost) && host_buffers_.erase(pointer) == 1) {
      Driver::freeHostMemory(pointer);
      status = StatusCode::OK;
    }
  }
  record(Op::FreeHost, reinterpret_cast<uint64_t>(pointer), 0, 0, status);
  return status;
}

StatusCode RecordingDriver::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) {
  StatusCode status = StatusCode::Driver_FailedToAllocateModelMemory;
  uint64_t placed = 0;
  {
    std::lock_guard lock(mutex_);
    // A nonzero wanted address is honoured unless ignore_wanted_ is set; otherwise the block goes
    // at next_address_.
    const uint64_t start = wanted != 0 && !ignore_wanted_ ? wanted : next_address_;
    // A zero-size request still takes one byte, so every block has a nonzero size that find and
    // the overlap tests can use.
    const uint64_t extent = std::max<uint64_t>(size, 1);
    // Leaves room for start + extent and the rounding below without wrapping.
    const bool fits = start <= std::numeric_limits<uint64_t>::max() - extent - kAlignment;
    // A wanted range must not overlap a live block.
    const auto after = blocks_.lower_bound(start);
    // For a live block at 0x1000 of size 0x2000, a wanted start of 0x2000 overlaps the previous
    // block, because 0x3000 > 0x2000. An identical start is caught as overlapping the next block.
    const bool overlapsNext = after != blocks_.end() && fits && after->first < start + extent;
    const bool overlapsPrevious = after != blocks_.begin() && [&] {
      const auto before = std::prev(after);
      return before->first + before->second.size > start;
    }();
    if (!failsNow(Op::AllocateModel) && fits && !overlapsNext && !overlapsPrevious) {
      Block block;
      // A backed block whose calloc fails leaves the allocation failed; an unbacked block is
      // stored with null bytes.
      const bool backed = extent <= backing_limit_;
      if (backed) block.bytes.reset(static_cast<uint8_t*>(std::calloc(extent, 1)));
      if (block.bytes != nullptr || !backed) {
        block.size = extent;
        blocks_.emplace(start, std::move(block));
        // The end is rounded up to 4096: start 0x1000 with extent 0x1801 ends at 0x2801, so
        // next_address_ becomes 0x3000. It never moves back.
        next_address_ = std::max(next_address_, (start + extent + kAlignment - 1) / kAlignment * kAlignment);
        placed = start;
        *address = start;
        status = StatusCode::OK;
      }
    }
  }
  // The log holds the placed address, 0 on failure, with wanted in the offset field.
  record(Op::AllocateModel, placed, wanted, size, status);
  return status;
}

StatusCode RecordingDriver::freeModelMemory(uint64_t address) {
  StatusCode status = StatusCode::Driver_FailedToFreeModelMemory;
  {
    std::lock_guard lock(mutex_);
    // Only a block's exact start frees it; an address inside a block fails.
    if (!failsNow(Op::FreeModel) && blocks_.erase(address) == 1) status = StatusCode::OK;
  }
  record(Op::FreeModel, address, 0, 0, status);
  return status;
}

StatusCode RecordingDriver::postInfer(const std::vector<CoreId>& cores) {
  record(Op::PostInfer, 0, 0, cores.size(), StatusCode::OK);
  return StatusCode::OK;
}

StatusCode RecordingDriver::postInferWithStart(const std::vector<CoreId>& cores, uint32_t start) {
  record(Op::PostInferWithStart, start, 0, cores.size(), StatusCode::OK);
  return StatusCode::OK;
}

StatusCode RecordingDriver::lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode, uint64_t*,
                                     uint64_t*) {
  // Always succeeds, taking the first candidate; *locked is untouched when there are none.
  if (!candidates.empty()) *locked = candidates.front();
  record(Op::LockCore, 0, 0, candidates.size(), StatusCode::OK);
  return StatusCode::OK;
}

StatusCode RecordingDriver::unlockCore(CoreId, CoreMode) {
  record(Op::UnlockCore, 0, 0, 0, StatusCode::OK);
  return StatusCode::OK;
}

void* RecordingDriver::getMappedHostAddress(uint64_t address, uint64_t length, StatusCode* status) {
  uint8_t* host = nullptr;
  StatusCode result = StatusCode::Driver_WrongBaseAddress;
  {
    std::lock_guard lock(mutex_);
    // The returned pointer goes straight into the block's bytes, so writes through it show up in
    // peek and reads.
    if (!failsNow(Op::Map)) host = find(address, length);
    if (host != nullptr) result = StatusCode::OK;
  }
  if (status != nullptr) *status = result;
  record(Op::Map, address, 0, length, result);
  return host;
}

StatusCode RecordingDriver::syncMappedMemory(uint64_t address, uint64_t offset, uint64_t length, bool) {
  StatusCode status = StatusCode::OK;
  {
    std::lock_guard lock(mutex_);
    if (failsNow(Op::Sync)) status = StatusCode::Driver_FailedToSyncMappedMemory;
  }
  record(Op::Sync, address, offset, length, status);
  return status;
}

// Reports the core done at once, without looking at any state.
bool RecordingDriver::waitCore(CoreId, uint64_t, uint64_t statusRegister) {
  record(Op::WaitCore, statusRegister, 0, 0, uint64_t{1});
  return true;
}

bool RecordingDriver::isHardwareDevice() {
  record(Op::IsHardware, 0, 0, 0, uint64_t{0});
  return false;
}

}  // namespace nq_test
