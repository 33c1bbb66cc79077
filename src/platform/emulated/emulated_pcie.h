#pragma once

// The emulated ORVIX PCIe card: the device provider behind the driver's device
// paths. It serves every control code of the driver interface
// (platform/pcie_records.h) over sparse device memory, core locks and runs
// that complete through a hook, and lets tests plug cards, turn knobs and
// observe what reached the card.
//
// What the card does with a request:
// - transfers and small writes move bytes between a mapped host buffer and
//   device memory; a transfer past the mapped length or with another file's
//   or an unknown handle fails and counts a violation;
// - a lock grants a free core among the named ones (mode 0, the reply names
//   it), a free named cluster (mode 1) or both clusters (mode 2), else waits
//   behind earlier locks; the reply carries the grant's sequence number and
//   the previous grant of that core (a group counts as its global core);
// - an unlock gives back the file's grant that holds every named core;
// - a post starts held, idle cores; after the run latency the run hook is
//   called and the cores are done; a wait completes once its core's last run
//   is done;
// - an allocation takes the wanted range when it is free and inside the
//   memory, or the first 4 KiB-aligned fit for wanted 0;
// - closing a file gives back its mappings, allocations and locks and aborts
//   its pending requests.
// Refused locks, unlocks, posts and waits come back with bit 1 clear, a
// refused allocation with a first word of 0; other refusals complete the
// request as failed.
//
// NQRUNTIME_DEV_EMULATED_PCIE=<n> makes cards present at path numbers 0 to
// n - 1 (at most 64) with the default CardSpec, for the life of the process
// (a forked child finds none of its parent's cards and plugs its own);
// NQRUNTIME_DEV_EMULATED_PCIE_RUN_US=<us> gives them that run latency.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime_thread.h"
#include "platform/device_io.h"
#include "platform/emulated/sparse_memory.h"
#include "platform/pcie_records.h"
#include "platform/process_fork.h"

namespace vantorel::platform {

// Device memory that allocations are placed in.
constexpr uint64_t kCardMemoryBase = 0x800000000;
constexpr uint64_t kCardAllocationAlignment = 4096;

// What the card answers and how it behaves. The defaults are a card the
// runtime accepts: chip revision 1, firmware equal to the required one,
// driver interface revision 2, runs that complete at once.
struct CardSpec {
  uint16_t vendorId = 0x1f6a;
  uint16_t deviceId = 0x0010;
  uint16_t subsystemVendorId = 0x1f6a;
  uint8_t subsystemDeviceLow = 0x01;  // bits 0 to 7 of the sub-system device id
  uint8_t revision = 1;               // chip revision (bits 12 to 15)
  uint8_t firmware = 2;               // the card's firmware revision (bits 8 to 11)
  uint8_t pcieGeneration = 4;
  uint8_t pcieLanes = 8;
  uint16_t driverMajor = 1;
  uint16_t driverMinor = 3;
  uint16_t driverPatch = 0;
  uint16_t interfaceRevision = 2;
  uint8_t requiredFirmware = 2;
  // Allocations lie in [kCardMemoryBase, kCardMemoryBase + memorySize).
  uint64_t memorySize = uint64_t{16} << 30;
  // Time from a post until the run hook is called and the cores are done.
  std::chrono::nanoseconds runLatency{0};
};

// The requests knobs apply to: the control codes, with register access and
// the run request split by what they do.
enum class CardRequest : uint8_t {
  GetInfo,
  DmaMap,
  DmaUnmap,
  RegisterRead,
  RegisterWrite,
  SmallWrite,
  DmaTransfer,
  Lock,
  Unlock,
  Post,
  Wait,
  Alloc,
  Free,
};

struct CardKnobs {
  std::chrono::nanoseconds delay{0};  // handled this much later
  bool neverComplete = false;         // pending until cancelled, closed or unplugged
  bool fail = false;                  // completes Failed with 0 bytes; nothing is done
  // Completes Ok with this byte count; nothing is done.
  std::optional<uint64_t> shortCount = std::nullopt;
};

// Where an allocation goes: at the wanted address when free, always somewhere
// else, or at device address 0.
enum class AllocPlacement : uint8_t { Honour, Elsewhere, AtZero };

// A started run as the hook sees it.
struct CardRun {
  std::array<uint8_t, 2> masks{};
  bool start = false;
  uint32_t startValue = 0;
};

// The card's device memory.
using CardMemory = SparseMemory;

// Called on the card's thread, without the card's lock, before the run's
// cores are marked done: it supplies the run's results in device memory.
using RunHook = std::function<void(const CardRun&, CardMemory&)>;

struct LoggedRequest {
  uint32_t code = 0;
  std::vector<uint8_t> input;
};

struct RegisterAccess {
  bool write = false;
  uint32_t offset = 0;
  uint32_t value = 0;
};

struct CardGrant {
  std::array<uint8_t, 2> masks{};
  uint64_t sequence = 0;
};

// A forked child's copy of a card is never taken apart or unplugged (its
// worker did not come along, and a thread of the parent may have held its
// lock): PluggedCard leaves it for good.
class EmulatedPcieCard final : public DeviceNode, public ProcessBound {
 public:
  EmulatedPcieCard(std::string path, const CardSpec& spec);
  ~EmulatedPcieCard() override;

  // DeviceNode.
  int open(ShareMode mode, uint64_t& fileId) override;
  void close(uint64_t fileId) override;
  void submit(uint64_t fileId, const std::shared_ptr<IoRequest>& request) override;
  void cancel(uint64_t fileId, const std::shared_ptr<IoRequest>& request) override;

  const std::string& path() const { return path_; }

  // Knobs.
  void setKnobs(CardRequest request, const CardKnobs& knobs);
  void clearKnobs();
  void setAllocPlacement(AllocPlacement placement);
  void setRunHook(RunHook hook);
  // A card reset: every lock and every core's previous grant is forgotten.
  void dropLocks();
  // The card leaves its path; pending and later requests fail. Not from the
  // run hook. Nothing in a forked child.
  void unplug();

  // Observation.
  void setRequestLog(bool on);
  std::vector<LoggedRequest> requestLog() const;
  void clearRequestLog();
  std::vector<RegisterAccess> registerLog() const;
  std::vector<CardGrant> grants() const;
  size_t mappings() const;
  size_t allocations() const;
  size_t pendingRequests() const;
  size_t openFiles() const;
  uint64_t violations() const;
  CardMemory& memory() { return memory_; }
  std::vector<uint8_t> peek(uint64_t address, uint64_t length) const;
  void poke(uint64_t address, std::span<const uint8_t> bytes);

 private:
  enum class Parked : uint8_t { Knob, Delayed, Lock, Wait };
  enum class RunState : uint8_t { Idle, Running, Done };
  struct Pending {
    std::shared_ptr<IoRequest> request;
    uint64_t file = 0;
    Parked where = Parked::Knob;
    int core = -1;  // the core a wait waits for
  };
  struct Mapping {
    uint64_t file = 0;
    uint64_t hostAddress = 0;
    uint32_t length = 0;
  };
  struct Allocation {
    uint64_t file = 0;
    uint64_t size = 0;
  };
  struct Grant {
    uint64_t file = 0;
    std::array<uint8_t, 2> masks{};
    uint64_t sequence = 0;
  };
  using Lock = std::unique_lock<std::mutex>;
  static constexpr int kCores = 10;  // two clusters of four cores and a global core

  void execute(Lock& lock, uint64_t file, const std::shared_ptr<IoRequest>& request, CardRequest kind);
  void park(uint64_t file, const std::shared_ptr<IoRequest>& request, Parked where, int core = -1);
  // Ends every wait parked in a core's places for which `ends` holds, with `finish`.
  template <typename Ends, typename Finish>
  void endPlacedWaits(const Ends& ends, const Finish& finish) {
    for (auto& places : wait_places_) {
      for (Pending& place : places) {
        if (place.request == nullptr || !ends(place)) continue;
        const std::shared_ptr<IoRequest> request = std::move(place.request);
        place = Pending{};
        finish(*request);
      }
    }
  }
  void schedule(std::chrono::nanoseconds after, std::function<void()> event);
  void workerLoop();

  void getInfo(IoRequest& request);
  void dmaMap(uint64_t file, IoRequest& request);
  void dmaUnmap(uint64_t file, IoRequest& request);
  void registerAccess(IoRequest& request, bool write);
  void smallWrite(Lock& lock, IoRequest& request);
  void dmaTransfer(Lock& lock, uint64_t file, IoRequest& request);
  void lockCores(uint64_t file, const std::shared_ptr<IoRequest>& request);
  void unlockCores(uint64_t file, IoRequest& request);
  void post(uint64_t file, IoRequest& request);
  void wait(uint64_t file, const std::shared_ptr<IoRequest>& request);
  void allocate(uint64_t file, IoRequest& request);
  void freeMemory(uint64_t file, IoRequest& request);

  enum class GrantResult : uint8_t { Granted, Busy, Refused };
  GrantResult tryGrant(uint64_t file, PCIeRunRequest& record);
  void serveLockQueue();
  bool heldBy(int core, uint64_t file) const;
  void finishRun(const CardRun& run);
  std::optional<uint64_t> firstFit(uint64_t from, uint64_t size) const;
  bool rangeFree(uint64_t address, uint64_t size) const;

  const std::string path_;
  const CardSpec spec_;
  CardMemory memory_;

  mutable std::mutex mutex_;
  bool plugged_ = true;
  std::map<uint64_t, ShareMode> files_;
  uint64_t next_file_ = 1;
  std::map<CardRequest, CardKnobs> knobs_;
  AllocPlacement placement_ = AllocPlacement::Honour;
  std::shared_ptr<const RunHook> hook_;
  bool log_requests_ = true;
  std::vector<LoggedRequest> request_log_;
  std::vector<RegisterAccess> register_log_;
  std::map<uint32_t, uint32_t> registers_;
  std::map<uint64_t, Mapping> mappings_;
  uint64_t next_handle_ = 1;
  std::map<uint64_t, Allocation> allocations_;
  std::vector<Grant> grants_;
  std::array<uint64_t, kCores> last_grant_{};
  uint64_t sequence_ = 0;
  std::array<RunState, kCores> run_state_{};
  std::unordered_map<const IoRequest*, Pending> pending_;
  // Waits for a core's run park in the core's own places first, which take no
  // memory: a driver waits for a run it started without allocating, so it
  // never gives a core back that still runs. Further waits park in pending_.
  static constexpr size_t kWaitPlaces = 4;
  std::array<std::array<Pending, kWaitPlaces>, kCores> wait_places_{};
  std::vector<const IoRequest*> lock_queue_;  // waiting locks, oldest first
  uint64_t violations_ = 0;

  // Timed work (delayed requests, run completions) for the card's thread.
  std::condition_variable events_cv_;
  std::multimap<int64_t, std::function<void()>> events_;
  std::mutex join_mutex_;
  RuntimeThread worker_;
};

// Keeps a card present at its path; unplugs it when destroyed.
class PluggedCard {
 public:
  PluggedCard() = default;
  explicit PluggedCard(std::shared_ptr<EmulatedPcieCard> card) : card_(std::move(card)) {}
  PluggedCard(PluggedCard&&) noexcept = default;
  PluggedCard& operator=(PluggedCard&& other) noexcept;
  ~PluggedCard();

  explicit operator bool() const { return card_ != nullptr; }
  EmulatedPcieCard* operator->() const { return card_.get(); }
  EmulatedPcieCard& operator*() const { return *card_; }

 private:
  void release();

  std::shared_ptr<EmulatedPcieCard> card_;
};

// Makes a card present at path number 0 to 63; empty (with an error line)
// when the number is out of range or a card is already there.
PluggedCard plug(int pathNumber, const CardSpec& spec = {});
// The card present at `pathNumber`, or null.
std::shared_ptr<EmulatedPcieCard> card(int pathNumber);
// Plugs the cards NQRUNTIME_DEV_EMULATED_PCIE asks for, once per process;
// reads it once.
void plugEnvironmentCards();

}  // namespace vantorel::platform
