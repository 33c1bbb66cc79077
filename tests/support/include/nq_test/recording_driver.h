#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "device/driver.h"

namespace nq_test {

// A small device in host memory that records every call made to it.
// - Model memory is zero-filled host memory at monotonically growing,
//   4 KiB-aligned addresses from kModelBase (an address is never handed out
//   twice), mappable with getMappedHostAddress.
// - Transfers copy between a host buffer and one model-memory block; a range
//   outside every block moves nothing and returns 0.
// - Host memory comes from the Driver's default allocator; the driver keeps
//   which buffers are live.
// - Registers are a map; locks grant the first candidate; runs and waits
//   succeed at once.
// Any kind of call can be made to fail at its n-th occurrence. The call log
// is shared, so it stays readable after the driver is gone. Everything is
// virtual and guarded by one mutex; subclasses extend single operations.
class RecordingDriver : public vantorel::Driver {
 public:
  enum class Op : uint8_t {
    PageSize,
    Write,
    Read,
    WriteRegister,
    ReadRegister,
    AllocateHost,
    FreeHost,
    AllocateModel,
    FreeModel,
    PostInfer,
    PostInferWithStart,
    LockCore,
    UnlockCore,
    Map,
    Sync,
    WaitCore,
    IsHardware,
  };

  // One call. Fields that an operation has no use for stay 0.
  struct Call {
    Op op = Op::PageSize;
    uint64_t address = 0;  // transfer base, register, model address, host pointer
    uint64_t offset = 0;   // transfer offset
    uint64_t length = 0;   // byte count or size; register value
    uint64_t result = 0;   // bytes moved, register value read, or the status code
  };

  class CallLog {
   public:
    void add(const Call& call);
    std::vector<Call> all() const;
    std::vector<Call> of(Op op) const;
    size_t count(Op op) const;
    // Calls of `op` at `address`.
    size_t count(Op op, uint64_t address) const;
    void clear();

   private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
  };

  static constexpr uint64_t kModelBase = 0x800000000;

  RecordingDriver();
  ~RecordingDriver() override;

  // The n-th call of `op` from now (1-based) fails; 0 disables. A failing
  // transfer moves nothing and returns `shortCount`; a failing allocation,
  // free or mapping returns its Driver_ status.
  void failNth(Op op, int n, uint64_t shortCount = 0);

  // Blocks larger than `bytes` get addresses but no memory: transfers into
  // them move nothing. For areas too large to hold in the host.
  void setBackingLimit(uint64_t bytes);

  // Model memory goes where the driver chooses, whatever address is wanted,
  // as the QUENDAL USB service places it.
  void setIgnoreWantedAddress(bool ignore);

  const std::shared_ptr<CallLog>& log() const { return log_; }
  size_t liveHostBuffers() const;
  size_t liveModelBlocks() const;
  // Bytes of model memory, all inside one block.
  std::vector<uint8_t> peek(uint64_t address, uint64_t length) const;
  void poke(uint64_t address, const std::vector<uint8_t>& bytes);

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

 protected:
  struct FreeBytes {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  struct Block {
    // Device memory, which stands for none of the host's: taken with calloc,
    // so that no allocation wall of a test refuses it.
    std::unique_ptr<uint8_t[], FreeBytes> bytes;
    uint64_t size = 0;
  };

  // Counts a call of `op`; true when it is the one to fail. Needs mutex_.
  bool failsNow(Op op, uint64_t* shortCount = nullptr);
  // The bytes of [address, address + length) when one block holds them all. Needs mutex_.
  uint8_t* find(uint64_t address, uint64_t length);
  // Records a call; a status result goes in as its number.
  void record(Op op, uint64_t address, uint64_t offset, uint64_t length, uint64_t result);
  void record(Op op, uint64_t address, uint64_t offset, uint64_t length, vantorel::StatusCode result);

  mutable std::mutex mutex_;
  std::map<uint64_t, Block> blocks_;
  std::set<void*> host_buffers_;
  std::map<uint64_t, uint32_t> registers_;
  uint64_t next_address_ = kModelBase;
  uint64_t backing_limit_ = UINT64_MAX;
  bool ignore_wanted_ = false;

 private:
  struct Failure {
    int countdown = 0;
    uint64_t shortCount = 0;
  };
  std::map<Op, Failure> failures_;
  std::shared_ptr<CallLog> log_;
};

}  // namespace nq_test
