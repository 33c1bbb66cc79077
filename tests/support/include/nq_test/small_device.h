#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "hwprof/hardware_description.h"
#include "nq_test/recording_driver.h"
#include "platform/emulated/sparse_memory.h"

namespace nq_test {

// A RecordingDriver that behaves like a small NPU device, for the task-path
// tests that adopt it under a real device row:
// - memory: transfers inside a model-memory block go to the block (and so to
//   its mapped windows); any other address goes to a sparse memory that reads
//   0 where nothing was written (IMEM, RMEM, registers of the cores);
// - locks by mode: Single mode locks a local core among the candidates, the
//   other modes the cluster of a candidate, reported as its GlobalCore. A
//   local core is free when neither it nor its cluster's GlobalCore is held;
//   a GlobalCore when neither it nor a local core of its cluster is held.
//   lockCore blocks until a candidate is free. Every grant
//   takes the next stamp and reports the stamp of the grant before it on
//   that core. An outside holder (another process) can take and give back cores;
// - reads: the read hook, when set, is called before each read moves anything;
// - runs: a post calls the run hook with the started cores and, for
//   postInferWithStart, the start value, then marks the cores done; waitCore
//   waits for done up to its time-out and consumes it;
// - failures: failNth of Write and Read (transfers), LockCore, UnlockCore,
//   AllocateHost, and PostInfer / PostInferWithStart (the run is started but
//   never completes, so the waits time out). A failing unlock still frees
//   the core, as closing a real device would;
// - counters of what a correct runtime never does.
class SmallDevice : public RecordingDriver {
 public:
  struct Run {
    std::vector<vantorel::CoreId> cores;
    std::optional<uint32_t> start;
  };
  // Called on the posting thread without any lock of the device; reads and
  // writes device memory through readDevice and writeDevice.
  using RunHook = std::function<void(const Run&, SmallDevice&)>;
  // Called on the reading thread without any lock of the device, before a
  // read of device memory moves anything: the time a transfer takes.
  using ReadHook = std::function<void(uint64_t address, uint64_t length)>;

  struct Counters {
    uint64_t postOnUnlockedCore = 0;  // a started core the runtime did not hold
    uint64_t overlappingRuns = 0;     // a core started again before its last run was waited for
    uint64_t strayUnlocks = 0;        // an unlock of a core the runtime did not hold
    uint64_t imemWrites = 0;          // transfers into some core's IMEM
    uint64_t rmemWrites = 0;          // transfers into some core's RMEM
    uint64_t freedBlockTransfers = 0; // transfers and run accesses into model memory already freed
  };

  // The cores, their IMEM and RMEM regions come from the description.
  explicit SmallDevice(const vantorel::hwprof::HardwareDescription& hardware);

  void setRunHook(RunHook hook);
  void setReadHook(ReadHook hook);
  // Device memory without recording or failures: blocks first, else the sparse memory.
  void readDevice(uint64_t address, void* destination, uint64_t length);
  void writeDevice(uint64_t address, const void* source, uint64_t length);
  uint32_t readWord(uint64_t address);

  // Another process takes `core` (blocking while it is held) or gives it back.
  void holdOutside(vantorel::CoreId core);
  void releaseOutside(vantorel::CoreId core);

  Counters counters() const;
  // Cores the runtime holds now.
  size_t lockedCores() const;

  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) override;
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) override;
  vantorel::StatusCode freeModelMemory(uint64_t address) override;
  vantorel::StatusCode postInfer(const std::vector<vantorel::CoreId>& cores) override;
  vantorel::StatusCode postInferWithStart(const std::vector<vantorel::CoreId>& cores, uint32_t start) override;
  vantorel::StatusCode lockCore(const std::vector<vantorel::CoreId>& candidates, vantorel::CoreId* locked,
                                vantorel::CoreMode mode, uint64_t* previousSequence, uint64_t* sequence) override;
  vantorel::StatusCode unlockCore(vantorel::CoreId core, vantorel::CoreMode mode) override;
  bool waitCore(vantorel::CoreId core, uint64_t timeoutNs, uint64_t statusRegister) override;

 private:
  enum class Holder : uint8_t { None, Runtime, Outside };
  enum class RunState : uint8_t { Idle, Running, Done };

  // Needs state_mutex_.
  bool isFree(vantorel::CoreId core) const;
  bool heldByRuntime(vantorel::CoreId core) const;
  uint64_t grant(vantorel::CoreId core, Holder holder, uint64_t* previous);
  vantorel::StatusCode start(const std::vector<vantorel::CoreId>& cores, std::optional<uint32_t> value, Op op);
  void countRegionWrite(uint64_t address);
  // Counts an access that touches a freed block (addresses are never reused).
  void countFreedAccess(uint64_t address, uint64_t length);

  vantorel::platform::SparseMemory sparse_;
  std::vector<std::pair<uint64_t, uint64_t>> imem_;  // [start, end)
  std::vector<std::pair<uint64_t, uint64_t>> rmem_;
  std::vector<std::pair<uint64_t, uint64_t>> freed_;  // [start, end), under state_mutex_

  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::map<vantorel::CoreId, Holder> holders_;
  std::map<vantorel::CoreId, uint64_t> last_stamp_;
  std::map<vantorel::CoreId, RunState> runs_;
  uint64_t stamp_ = 0;
  Counters counters_;
  RunHook hook_;
  ReadHook readHook_;
};

}  // namespace nq_test
