#pragma once

// A stand-in for the QUENDAL USB host service: it owns simulated devices and
// serves the runtime's client over the platform's message pipes and shared
// sections, like the real service would. Tests, benchmarks and the program
// nq_usb_service_sim drive it through this header: the configuration, the
// knobs that make it misbehave, and what it lets one observe.
//
// Like a kernel driver with the files of a process, it keeps what each client
// process holds (the core lock, device memory, transfer slots) and releases
// it when the last connection of that process to the device closes, however
// the process ended; a request that waits for a lock, a run or a slot gives up
// once its own connection has closed. A client, of whatever user, frees,
// reads and writes only the blocks it allocated, and unlocks, runs and waits
// for a run only on the core it holds: a request on another client's
// holding is refused as one on nothing held is (kRefused), with a line saying
// who asked for what. Freed device memory goes back to the system.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::usb_sim {

// Target words of the driver information: bit 0 set, chip revision in bits 1-4.
inline constexpr uint32_t kTargetRa = 0x1;
inline constexpr uint32_t kTargetRb = 0x3;

inline constexpr uint64_t kCmaBase = 0x800000000;
inline constexpr uint64_t kSlotSize = 0x200000;
inline constexpr uint32_t kMaxSlots = 32;
// Acknowledgements other than 0xBEEF: a refused request, a wait that timed out.
inline constexpr uint32_t kRefused = 0xBAD0;
inline constexpr uint32_t kTimedOut = 0xBAD1;
// From 0x00010003 on: a reader gives its slot back by a release request, and a
// refused allocation carries the most that could be handed out at once.
inline constexpr uint32_t kServiceVersion = 0x00010003;
// The device id of requests on the main pipe in the request log.
inline constexpr uint32_t kMainPipe = 0xffffffff;

// A request kind: the low 16 bits of its code (type letter and number).
using RequestId = uint16_t;
constexpr RequestId deviceRequest(uint8_t number) { return static_cast<RequestId>(0x5200 | number); }
constexpr RequestId hostRequest(uint8_t number) { return static_cast<RequestId>(0x4800 | number); }
inline constexpr RequestId kSlotRequest = hostRequest(1);
inline constexpr RequestId kSlotReleaseRequest = hostRequest(2);
// The device listing of the main pipe (its request word); its knobs delay or
// drop the listing, a delay of hours makes a service that never answers.
inline constexpr RequestId kListingRequest = 1;

// What the driver information reports: a USB device, or a PCIe card that the
// runtime opens as quendal-ra or quendal-rb.
enum class Attachment : uint8_t { Usb, Pcie };

struct DeviceSpec {
  uint32_t id = 0;
  std::string name;
  uint32_t targetWord = kTargetRa;
  Attachment attachment = Attachment::Usb;
  uint16_t npuDriverRevision = 1;
  uint16_t hostDriverRevision = 0;
  uint16_t requiredNpuDriverRevision = 1;
};

struct ServiceConfig {
  // Put before every pipe and section name (the platform's name prefix).
  std::string prefix;
  std::vector<DeviceSpec> devices;
  // Size of each device's shared section; the slots are the whole 2 MiB pieces of it, at most 32.
  uint64_t sectionSize = kMaxSlots * kSlotSize;
  // DDR handed out by ALLOC_CMA, from kCmaBase.
  uint64_t cmaSize = uint64_t{16} << 30;
  // Time from POST_INFER to the end of the run.
  std::chrono::microseconds inferLatency{200};
  // How long a slot request waits for a slot to come free before it is
  // answered with none.
  std::chrono::milliseconds slotWait{5000};
};

// How the service answers one request kind. Everything off by default.
struct RequestKnobs {
  // Sent instead of 0xBEEF by requests answered with an acknowledgement.
  std::optional<uint32_t> acknowledgement;
  // Bytes taken from (negative) or added to (positive) the reply.
  int replyLengthDelta = 0;
  // Waited between the request's arrival and its service; for transfers, the
  // slot stays granted meanwhile. A stop cuts it short.
  std::chrono::milliseconds delay{0};
  // The connection is closed instead of answered.
  bool dropConnection = false;
};

enum class AllocAnswer {
  Normal,
  RepeatLast,   // the address of the newest block again
  OverlapLast,  // an address 4 KiB inside the newest block
  Zero,         // address 0, as when out of space (with the room there is)
};

// The main pipe's listing as sent, in place of the one made from the devices.
struct Listing {
  uint32_t count = 0;
  std::vector<std::pair<uint32_t, std::string>> entries;  // names are cut to 64 bytes, unterminated when 64+
};

struct LoggedRequest {
  uint32_t deviceId;  // kMainPipe for the listing
  uint32_t code;
  std::vector<uint8_t> payload;  // its first 128 bytes: every record of the protocol whole
};

// What a posted run does: called with the device's id before POST_INFER is
// answered; it may read and write the device's memory through the service's
// peek and poke functions.
using RunHook = std::function<void(uint32_t deviceId)>;

struct LockState {
  bool locked = false;
  uint64_t token = 0;  // of the newest lock
  bool running = false;
  size_t runWaits = 0;  // waits for a run that have seen the lock they wait under
};

class SimulatedUsbService {
 public:
  explicit SimulatedUsbService(ServiceConfig config);
  // Stops and unlinks the sections.
  ~SimulatedUsbService();
  SimulatedUsbService(const SimulatedUsbService&) = delete;
  SimulatedUsbService& operator=(const SimulatedUsbService&) = delete;

  // Creates the sections (first time only) and listens on the pipes. False with
  // `error` when a name is taken or a section cannot be made.
  bool start(std::string* error = nullptr);
  // Closes the listeners and every connection; requests still waiting end
  // unanswered. Sections and device state stay, and start() serves again.
  void stop();
  // Removes the sections' names (the program does this on SIGTERM).
  void unlinkSections();
  // A service process that restarted: stops, removes the sections, forgets
  // every device's memory, blocks, slots and locks, and starts again with new
  // sections of the same names.
  bool restart(std::string* error = nullptr);

  const ServiceConfig& config() const;

  // Knobs.
  void setKnobs(RequestId request, RequestKnobs knobs);
  void clearKnobs();
  void setAllocAnswer(AllocAnswer answer);
  void setListing(std::optional<Listing> listing);
  // Connections each device pipe accepts at once; -1 for no limit, 0 for none.
  void setInstanceLimit(int limit);
  // Sent as every slot number (nothing is granted); nullopt for normal service.
  void setSlotAnswer(std::optional<uint32_t> slot);
  // std::chrono::microseconds::max() for runs that never finish.
  void setInferLatency(std::chrono::microseconds latency);
  // Forgets every lock of the device (cores free, no run).
  void dropLocks(uint32_t deviceId);
  // Runs change no memory unless a hook is set; an empty hook removes it.
  void setRunHook(RunHook hook);
  // The thread of each new connection fails to start, as when the system has
  // no thread left (std::system_error): the connection is answered busy.
  void setThreadStartFailure(bool fail);

  // Observation.
  // The newest requests, oldest first: as many as fit in 8 MiB with their
  // payloads' first 128 bytes, so a flood of long requests costs no more.
  std::vector<LoggedRequest> requests() const;
  size_t countRequests(RequestId request) const;
  void clearRequests();
  std::vector<uint8_t> peekDdr(uint32_t deviceId, uint64_t address, uint64_t size) const;
  void pokeDdr(uint32_t deviceId, uint64_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> peekOnChip(uint32_t deviceId, uint32_t tag, uint64_t offset, uint64_t size) const;
  // Start → size of the device's blocks.
  std::map<uint64_t, uint64_t> allocations(uint32_t deviceId) const;
  LockState lockState(uint32_t deviceId) const;
  // Open connections of every pipe, and every connection accepted so far.
  size_t connectionCount() const;
  uint64_t acceptedConnections() const;
  // Requests received and not yet answered (or dropped).
  size_t pendingRequests() const;
  // Sections created and not unlinked.
  size_t sectionCount() const;
  // Slots granted to a client again for one address before the transfer of
  // the earlier grant arrived. Grants are per client process and address.
  uint64_t slotCollisions() const;
  // Connections turned away because a pipe had no free instance.
  uint64_t busyRefusals() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::usb_sim
