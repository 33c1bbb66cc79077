#pragma once

// The simulated service's state and its parts, shared by the files that
// implement it: connections and their service (simulated_usb_service.cpp)
// and the device requests (service_requests.cpp).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "device/quendal_client.h"
#include "platform/emulated/sparse_memory.h"
#include "platform/message_pipe.h"
#include "platform/pipe_hangup_watch.h"
#include "platform/shared_section.h"
#include "slot_table.h"
#include "usb_service_sim/simulated_usb_service.h"

namespace vantorel::usb_sim {

using Clock = std::chrono::steady_clock;
using platform::MessagePipe;
using platform::PipeReceive;

constexpr uint64_t kPage = 4096;
constexpr uint32_t kRegionTags = 6;
// On-chip regions are 1 MiB apart in every description; a little room beyond that is harmless.
constexpr uint64_t kOnChipRegionLimit = uint64_t{16} << 20;
constexpr size_t kMaxRequest = 4 + 0x3fff;
constexpr uint32_t kSignalType = 1;
constexpr uint32_t kTemperature = 45;
constexpr uint32_t kNpuClockMhz = 800;
constexpr uint32_t kMonitorInfoSize = 2576;
constexpr size_t kNameBytes = 64;
// The request log keeps each request's code and record, not the bulk of a
// long payload, and the newest requests that fit in its bound.
constexpr size_t kLoggedPayloadBytes = 128;
constexpr size_t kRequestLogBytes = size_t{8} << 20;
// The pause of the watch of connections when the system cannot wait (no memory).
constexpr std::chrono::milliseconds kWatchRetry{100};

template <typename T>
T readRecord(const uint8_t* bytes) {
  T value{};
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <typename T>
std::vector<uint8_t> recordBytes(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

inline std::vector<uint8_t> wordReply(uint32_t word) { return recordBytes(word); }

// 0xBEEF for a request carried out, the refusal word for one that is not.
inline std::vector<uint8_t> acknowledgement(bool served) {
  return wordReply(served ? kQuendalAcknowledgement : kRefused);
}

// Payload size that each served request must carry; -1 for any.
inline int expectedPayload(uint8_t type, uint32_t number) {
  if (type == quendal::kHostType) {
    if (number == 0) return static_cast<int>(quendal::payloadSize(quendal::IOC_HOST_DRIVER_INFO));
    if (number == 1) return static_cast<int>(quendal::payloadSize(quendal::IOC_GET_SLOT_INDEX));
    if (number == 2) return static_cast<int>(quendal::payloadSize(quendal::IOC_RELEASE_SLOT_INDEX));
    return -1;
  }
  switch (number) {
    case 1:
      return 0;
    case 2:
      return sizeof(QuendalAllocRequest);
    case 3:
      return 8;
    case 4:
    case 5:
    case 6:
      return sizeof(QuendalTransferRequest);
    case 7:
    case 13:
      return sizeof(QuendalCoreRequest);
    case 8:
      return sizeof(QuendalWaitRequest);
    case 12:
      return sizeof(QuendalLockRequest);
    case 19:
      return sizeof(QuendalNpuDriverInfo);
    default:
      return -1;
  }
}

inline bool isAcknowledged(uint8_t type, uint32_t number) {
  return type == quendal::kDeviceType && quendal::replyKind(number) == quendal::ReplyKind::Acknowledgement;
}

struct Block {
  uint64_t size;      // as asked for; transfers must stay inside it
  uint64_t reserved;  // rounded to pages; placement keeps it free
  int owner;          // the client process that allocated it, the only one that may free, read or write it
};

struct Device {
  DeviceSpec spec;
  std::string pipeName;
  std::string sectionName;
  platform::SharedSection section;
  bool sectionLinked = false;
  uint32_t slotCount = 0;
  platform::MessagePipeListener listener;
  std::thread acceptThread;

  // Guards everything below. Each kind of wait has its condition, notified
  // when what it waits for changes; a stop and a client that goes notify all.
  mutable std::mutex mutex;
  std::condition_variable lockFreed;
  std::condition_variable runChanged;  // a run posted, or the lock it ran under gone
  std::condition_variable slotFreed;
  SlotTable slots{0};
  // Open connections by client process; what a client holds goes when its last one does.
  std::map<int, int> clientConnections;
  std::map<uint64_t, Block> blocks;
  std::optional<uint64_t> newestBlock;
  // Addresses handed out by the misbehaving allocation answers, with the
  // client each went to; that client's free of one consumes it and leaves the
  // real block alone.
  std::multiset<std::pair<uint64_t, int>> extraGrants;
  platform::SparseMemory ddr;
  platform::SparseMemory onChip[kRegionTags];
  bool locked = false;
  int lockHolder = 0;  // the client process of the lock
  uint64_t token = 0;
  bool runPosted = false;
  Clock::time_point runEnd{};
  size_t runWaits = 0;  // waits for a run past their look at the lock
  int connections = 0;  // guarded by the service's connection mutex

  void wakeAllWaits() {
    lockFreed.notify_all();
    runChanged.notify_all();
    slotFreed.notify_all();
  }
};

struct Connection {
  MessagePipe pipe;
  Device* device = nullptr;  // null for the main pipe
  int client = 0;            // the process at the other end; 0 when unknown
  uint64_t serial = 0;       // tells it from a later connection at the same address
  std::thread thread;
  // Set once the handshake is answered; its thread serves only from then on.
  std::atomic<bool> answered{false};
  bool finished = false;  // guarded by the service's connection mutex
  // While a request of it waits, the watch of connections looks after it
  // (its thread alone sets this), and marks it when its peer has gone.
  bool watched = false;
  std::atomic<bool> peerClosed{false};
};

class SimulatedUsbService::Impl {
 public:
  explicit Impl(ServiceConfig config) : config_(std::move(config)) {
    for (const DeviceSpec& spec : config_.devices) {
      auto device = std::make_unique<Device>();
      device->spec = spec;
      device->pipeName = platform::quendalDevicePipeName(config_.prefix, spec.name);
      device->sectionName = platform::quendalSectionName(config_.prefix, spec.name);
      device->slotCount = static_cast<uint32_t>(std::min<uint64_t>(kMaxSlots, config_.sectionSize / kSlotSize));
      device->slots = SlotTable(device->slotCount);
      devices_.push_back(std::move(device));
    }
    infer_latency_ = config_.inferLatency;
  }

  ~Impl() {
    stop();
    unlinkSections();
  }

  bool start(std::string* error);
  void stop();
  void unlinkSections();
  bool restart(std::string* error);

  const ServiceConfig& config() const { return config_; }
  Device* device(uint32_t id) const;

  mutable std::mutex knobs_mutex_;
  std::map<RequestId, RequestKnobs> knobs_;
  AllocAnswer alloc_answer_ = AllocAnswer::Normal;
  std::optional<Listing> listing_;
  int instance_limit_ = -1;
  std::optional<uint32_t> slot_answer_;
  std::chrono::microseconds infer_latency_;
  RunHook run_hook_;
  bool fail_threads_ = false;

  mutable std::mutex log_mutex_;
  std::deque<LoggedRequest> log_;
  size_t log_bytes_ = 0;  // what log_ holds, by loggedBytes()

  mutable std::mutex connections_mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  size_t open_connections_ = 0;
  uint64_t serials_ = 0;

  std::atomic<size_t> pending_{0};
  std::atomic<uint64_t> collisions_{0};
  std::atomic<uint64_t> busy_refusals_{0};
  std::atomic<uint64_t> accepted_{0};

  std::vector<std::unique_ptr<Device>> devices_;

 private:
  void acceptLoop(platform::MessagePipeListener& listener, Device* device);
  // Starts the thread that serves the connection; throws std::system_error
  // when the system has no thread for it (or a knob says so).
  void startConnectionThread(Connection& connection);
  // Keeps a connection whose handshake is answered, and joins the threads of
  // those that have finished.
  void keepConnection(std::unique_ptr<Connection> connection);
  // Counts the connection (`step` 1) or uncounts it (-1) among its client process's on its device.
  void countClientConnection(Connection& connection, int step);
  void serveConnection(Connection& connection);
  void serveListing(MessagePipe& pipe);
  void serveDevice(Connection& connection, Device& device);
  // False when the service stopped meanwhile and the request is abandoned.
  bool serveRequest(Device& device, Connection& connection, uint32_t code, const uint8_t* payload, size_t size,
                    const RequestKnobs& knobs, std::vector<uint8_t>& reply);
  // Releases what the client process held on the device (its last connection
  // there has closed) and wakes the waits. The device's lock is held.
  void releaseClient(Device& device, int client);
  // How a wait for the device ended: woken (or a spurious wake-up), its
  // deadline passed, or abandoned because the service stops or the
  // connection the request came on has closed (nobody reads the answer).
  enum class WaitEnd { Woken, TimedOut, Abandoned };
  // One wait on `condition` of the device, until `until` at the latest; the
  // connection is watched from the first wait of its request on.
  WaitEnd awaitChange(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Connection& connection,
                      Clock::time_point until);
  // The watch of connections: one thread waits for the peers of the
  // connections whose requests wait, and ends those waits when a peer goes.
  void watchConnections();
  void watch(Connection& connection);
  void unwatch(Connection& connection);
  bool waitDelay(std::chrono::milliseconds delay);
  RequestKnobs knobsFor(RequestId request) const;
  void logRequest(uint32_t deviceId, uint32_t code, const uint8_t* payload, size_t size);

  std::vector<uint8_t> allocate(Device& device, int client, const QuendalAllocRequest& request);
  bool freeBlock(Device& device, int client, uint64_t address);
  bool transfer(Device& device, int client, uint32_t number, const QuendalTransferRequest& request);
  // The slot for the client and address, waiting up to the configured bound
  // for one to come free (kQuendalNoFreeSlot when none did); nullopt when the
  // wait was abandoned.
  std::optional<uint32_t> grantSlot(Device& device, Connection& connection, uint64_t address);

  // One per request code, called once the request is known well formed. Each
  // sets `reply` and, like serveRequest, is false when the service stopped
  // meanwhile and the request is abandoned.
  bool reportHostDriverInfo(Device& device, std::vector<uint8_t>& reply);
  bool assignSlot(Device& device, Connection& connection, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool releaseSlot(Device& device, int client, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool reportVersion(std::vector<uint8_t>& reply);
  bool allocateBlock(Device& device, int client, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool releaseBlock(Device& device, int client, const uint8_t* payload, std::vector<uint8_t>& reply);
  // Writes to DDR, reads from it or writes on-chip memory, after `number`.
  bool transferThroughSlot(Device& device, int client, uint32_t number, const uint8_t* payload,
                           std::vector<uint8_t>& reply);
  // Runs, waits for a run and unlocks only for the client that holds the core.
  bool postRun(Device& device, int client, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool waitForRun(Device& device, Connection& connection, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool reportSignalType(std::vector<uint8_t>& reply);
  bool reportTemperature(std::vector<uint8_t>& reply);
  bool reportNpuClock(std::vector<uint8_t>& reply);
  bool lockCore(Device& device, Connection& connection, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool unlockCore(Device& device, int client, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool reportMonitorInfo(std::vector<uint8_t>& reply);
  // Setting the NPU clock and capturing or releasing a snapshot change nothing here.
  bool acceptWithoutEffect(std::vector<uint8_t>& reply);
  bool reportDriverInfo(Device& device, std::vector<uint8_t>& reply);
  bool readSnapshot(uint32_t declared, std::vector<uint8_t>& reply);
  bool refuseUnsupported(std::vector<uint8_t>& reply);

  ServiceConfig config_;
  platform::MessagePipeListener main_listener_;
  std::thread main_accept_thread_;
  platform::PipeHangupWatch hangups_;
  std::thread watcher_;
  // Guards watched_: the connections whose requests wait.
  std::mutex watch_mutex_;
  std::set<Connection*> watched_;
  std::atomic<bool> stopping_{false};
  // Wakes the waits of the main pipe at a stop.
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool running_ = false;
  bool sections_made_ = false;
};

}  // namespace vantorel::usb_sim
