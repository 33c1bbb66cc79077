#include "usb_service_sim/simulated_usb_service.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "device/quendal_client.h"
#include "platform/emulated/sparse_memory.h"
#include "platform/message_pipe.h"
#include "platform/shared_section.h"
#include "slot_table.h"

namespace vantorel::usb_sim {

namespace {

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
constexpr size_t kRequestLogLimit = 100000;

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

std::vector<uint8_t> wordReply(uint32_t word) { return recordBytes(word); }

// 0xBEEF for a request carried out, the refusal word for one that is not.
std::vector<uint8_t> acknowledgement(bool served) { return wordReply(served ? kQuendalAcknowledgement : kRefused); }

// Payload size that each served request must carry; -1 for any.
int expectedPayload(uint8_t type, uint32_t number) {
  if (type == quendal::kHostType) {
    if (number == 0) return static_cast<int>(quendal::payloadSize(quendal::IOC_HOST_DRIVER_INFO));
    if (number == 1) return static_cast<int>(quendal::payloadSize(quendal::IOC_GET_SLOT_INDEX));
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

bool isAcknowledged(uint8_t type, uint32_t number) {
  return type == quendal::kDeviceType && quendal::replyKind(number) == quendal::ReplyKind::Acknowledgement;
}

struct Block {
  uint64_t size;      // as asked for; transfers must stay inside it
  uint64_t reserved;  // rounded to pages; placement keeps it free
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

  // Guards everything below; `changed` wakes waits for locks, runs and stops.
  mutable std::mutex mutex;
  std::condition_variable changed;
  SlotTable slots{0};
  // Open connections by client process; a client's slots go when its last one does.
  std::map<int, int> clientConnections;
  std::map<uint64_t, Block> blocks;
  std::optional<uint64_t> newestBlock;
  // Addresses handed out by the misbehaving allocation answers; freeing one
  // consumes it and leaves the real block alone.
  std::multiset<uint64_t> extraGrants;
  platform::SparseMemory ddr;
  platform::SparseMemory onChip[kRegionTags];
  bool locked = false;
  uint64_t token = 0;
  bool runPosted = false;
  Clock::time_point runEnd{};
  int connections = 0;  // guarded by the service's connection mutex
};

struct Connection {
  MessagePipe pipe;
  Device* device = nullptr;  // null for the main pipe
  int client = 0;            // the process at the other end; 0 when unknown
  std::thread thread;
  bool finished = false;  // guarded by the service's connection mutex
};

}  // namespace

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

  mutable std::mutex log_mutex_;
  std::deque<LoggedRequest> log_;

  mutable std::mutex connections_mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  size_t open_connections_ = 0;

  std::atomic<size_t> pending_{0};
  std::atomic<uint64_t> collisions_{0};
  std::atomic<uint64_t> busy_refusals_{0};
  std::atomic<uint64_t> accepted_{0};

  std::vector<std::unique_ptr<Device>> devices_;

 private:
  void acceptLoop(platform::MessagePipeListener& listener, Device* device);
  void reapFinished();
  void serveConnection(Connection& connection);
  void serveListing(MessagePipe& pipe);
  void serveDevice(Connection& connection, Device& device);
  // False when the service stopped meanwhile and the request is abandoned.
  bool serveRequest(Device& device, int client, uint32_t code, const uint8_t* payload, size_t size,
                    const RequestKnobs& knobs, std::vector<uint8_t>& reply);
  bool waitDelay(Device& device, std::chrono::milliseconds delay);
  bool waitDelay(std::chrono::milliseconds delay);
  RequestKnobs knobsFor(RequestId request) const;
  void logRequest(uint32_t deviceId, uint32_t code, const uint8_t* payload, size_t size);

  std::vector<uint8_t> allocate(Device& device, const QuendalAllocRequest& request);
  bool freeBlock(Device& device, uint64_t address);
  bool transfer(Device& device, int client, uint32_t number, const QuendalTransferRequest& request);
  uint32_t grantSlot(Device& device, int client, uint64_t address);

  // One per request code, called once the request is known well formed. Each
  // sets `reply` and, like serveRequest, is false when the service stopped
  // meanwhile and the request is abandoned.
  bool reportHostDriverInfo(Device& device, std::vector<uint8_t>& reply);
  bool assignSlot(Device& device, int client, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool reportVersion(std::vector<uint8_t>& reply);
  bool allocateBlock(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool releaseBlock(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply);
  // Writes to DDR, reads from it or writes on-chip memory, after `number`.
  bool transferThroughSlot(Device& device, int client, uint32_t number, const uint8_t* payload,
                           std::vector<uint8_t>& reply);
  bool postRun(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool waitForRun(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool reportSignalType(std::vector<uint8_t>& reply);
  bool reportTemperature(std::vector<uint8_t>& reply);
  bool reportNpuClock(std::vector<uint8_t>& reply);
  bool lockCore(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool unlockCore(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply);
  bool reportMonitorInfo(std::vector<uint8_t>& reply);
  // Setting the NPU clock and capturing or releasing a snapshot change nothing here.
  bool acceptWithoutEffect(std::vector<uint8_t>& reply);
  bool reportDriverInfo(Device& device, std::vector<uint8_t>& reply);
  bool readSnapshot(uint32_t declared, std::vector<uint8_t>& reply);
  bool refuseUnsupported(std::vector<uint8_t>& reply);

  ServiceConfig config_;
  platform::MessagePipeListener main_listener_;
  std::thread main_accept_thread_;
  std::atomic<bool> stopping_{false};
  // Wakes the waits of the main pipe at a stop.
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool running_ = false;
  bool sections_made_ = false;
};

Device* SimulatedUsbService::Impl::device(uint32_t id) const {
  for (const auto& device : devices_) {
    if (device->spec.id == id) return device.get();
  }
  return nullptr;
}

bool SimulatedUsbService::Impl::start(std::string* error) {
  if (running_) return true;
  auto fail = [&](const std::string& what, int code) {
    if (error != nullptr) *error = what + ": " + std::strerror(code);
    stop();
    return false;
  };
  int code = 0;
  if (!sections_made_) {
    for (auto& device : devices_) {
      if (!platform::SharedSection::create(device->sectionName, config_.sectionSize, device->section, code)) {
        // A leftover of our own is replaced by the platform: one still there is another user's.
        const std::string what = "cannot create section " + device->sectionName;
        return fail(code == EEXIST ? what + " (held by another user)" : what, code);
      }
      device->sectionLinked = true;
    }
    sections_made_ = true;
  }
  stopping_ = false;
  running_ = true;
  if (!platform::MessagePipeListener::listen(platform::quendalMainPipeName(config_.prefix), main_listener_, code)) {
    return fail("cannot listen on " + platform::quendalMainPipeName(config_.prefix), code);
  }
  for (auto& device : devices_) {
    if (!platform::MessagePipeListener::listen(device->pipeName, device->listener, code)) {
      return fail("cannot listen on " + device->pipeName, code);
    }
  }
  main_accept_thread_ = std::thread([this] { acceptLoop(main_listener_, nullptr); });
  for (auto& device : devices_) {
    Device* raw = device.get();
    device->acceptThread = std::thread([this, raw] { acceptLoop(raw->listener, raw); });
  }
  return true;
}

void SimulatedUsbService::Impl::stop() {
  if (!running_) return;
  // No new connection first, so a client whose request is cut short below
  // cannot reconnect to a service on its way out.
  main_listener_.shutdown();
  for (auto& device : devices_) device->listener.shutdown();
  if (main_accept_thread_.joinable()) main_accept_thread_.join();
  for (auto& device : devices_) {
    if (device->acceptThread.joinable()) device->acceptThread.join();
  }
  main_listener_.close();
  for (auto& device : devices_) device->listener.close();

  stopping_ = true;
  for (auto& device : devices_) {
    std::lock_guard lock(device->mutex);
    device->changed.notify_all();
  }
  {
    std::lock_guard lock(stop_mutex_);
    stop_changed_.notify_all();
  }

  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& connection : connections_) connection->pipe.shutdown();
    all.swap(connections_);
  }
  for (auto& connection : all) connection->thread.join();
  running_ = false;
}

void SimulatedUsbService::Impl::unlinkSections() {
  for (auto& device : devices_) {
    if (!device->sectionLinked) continue;
    int code = 0;
    platform::SharedSection::unlink(device->sectionName, code);
    device->sectionLinked = false;
  }
}

bool SimulatedUsbService::Impl::restart(std::string* error) {
  stop();
  unlinkSections();
  for (auto& device : devices_) {
    std::lock_guard lock(device->mutex);
    device->slots.clear();
    device->clientConnections.clear();
    device->blocks.clear();
    device->newestBlock.reset();
    device->extraGrants.clear();
    device->ddr.clear();
    for (auto& memory : device->onChip) memory.clear();
    device->locked = false;
    device->token = 0;
    device->runPosted = false;
  }
  sections_made_ = false;
  return start(error);
}

void SimulatedUsbService::Impl::reapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->finished) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& connection : done) connection->thread.join();
}

void SimulatedUsbService::Impl::acceptLoop(platform::MessagePipeListener& listener, Device* device) {
  for (;;) {
    MessagePipe pipe;
    if (!listener.accept(pipe)) return;
    reapFinished();
    std::lock_guard lock(connections_mutex_);
    if (device != nullptr) {
      int limit = 0;
      {
        std::lock_guard knobs(knobs_mutex_);
        limit = instance_limit_;
      }
      if (limit >= 0 && device->connections >= limit) {
        pipe.answerHandshake(false);
        busy_refusals_++;
        continue;
      }
    }
    // Counted before the client hears of it, so a client never sees fewer than it made.
    accepted_++;
    if (!pipe.answerHandshake(true)) continue;
    auto connection = std::make_unique<Connection>();
    connection->pipe = std::move(pipe);
    connection->device = device;
    int error = 0;
    platform::PeerCredentials peer;
    connection->client = connection->pipe.peerCredentials(peer, error) ? peer.pid : 0;
    if (device != nullptr) {
      device->connections++;
      std::lock_guard deviceLock(device->mutex);
      device->clientConnections[connection->client]++;
    }
    open_connections_++;
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { serveConnection(*raw); });
  }
}

void SimulatedUsbService::Impl::serveConnection(Connection& connection) {
  if (connection.device == nullptr) {
    serveListing(connection.pipe);
  } else {
    Device& device = *connection.device;
    serveDevice(connection, device);
    std::lock_guard lock(device.mutex);
    if (--device.clientConnections[connection.client] == 0) {
      device.clientConnections.erase(connection.client);
      device.slots.releaseClient(connection.client);
    }
  }
  std::lock_guard lock(connections_mutex_);
  connection.pipe.close();
  if (connection.device != nullptr) connection.device->connections--;
  open_connections_--;
  connection.finished = true;
}

void SimulatedUsbService::Impl::logRequest(uint32_t deviceId, uint32_t code, const uint8_t* payload, size_t size) {
  std::lock_guard lock(log_mutex_);
  // A long-running service keeps only the newest requests.
  if (log_.size() == kRequestLogLimit) log_.pop_front();
  log_.push_back({deviceId, code, std::vector<uint8_t>(payload, payload + size)});
}

RequestKnobs SimulatedUsbService::Impl::knobsFor(RequestId request) const {
  std::lock_guard lock(knobs_mutex_);
  const auto found = knobs_.find(request);
  return found == knobs_.end() ? RequestKnobs{} : found->second;
}

void SimulatedUsbService::Impl::serveListing(MessagePipe& pipe) {
  uint8_t request[8] = {};
  size_t received = 0;
  int error = 0;
  if (pipe.receive(request, sizeof(request), received, error) != PipeReceive::Complete) return;
  pending_++;
  const uint32_t word = received >= 4 ? readRecord<uint32_t>(request) : 0;
  logRequest(kMainPipe, word, nullptr, 0);
  const RequestKnobs knobs = knobsFor(kListingRequest);
  if ((knobs.delay.count() > 0 && !waitDelay(knobs.delay)) || knobs.dropConnection) {
    pending_--;
    return;
  }
  if (received == 4 && word == kQuendalListRequest) {
    std::optional<Listing> chosen;
    {
      std::lock_guard lock(knobs_mutex_);
      chosen = listing_;
    }
    Listing listing = chosen.value_or(Listing{});
    if (!chosen) {
      for (const auto& device : devices_) listing.entries.emplace_back(device->spec.id, device->spec.name);
      listing.count = static_cast<uint32_t>(listing.entries.size());
      if (listing.entries.size() > static_cast<size_t>(kQuendalMaxDevices)) listing.entries.resize(kQuendalMaxDevices);
    }
    std::vector<uint8_t> reply(4 + listing.entries.size() * sizeof(QuendalDeviceEntry), 0);
    std::memcpy(reply.data(), &listing.count, 4);
    for (size_t i = 0; i < listing.entries.size(); ++i) {
      uint8_t* entry = reply.data() + 4 + i * sizeof(QuendalDeviceEntry);
      std::memcpy(entry, &listing.entries[i].first, 4);
      const std::string& name = listing.entries[i].second;
      std::memcpy(entry + 4, name.data(), std::min(name.size(), kNameBytes));
    }
    pending_--;
    pipe.send(reply.data(), reply.size(), error);
    return;
  }
  pending_--;
}

bool SimulatedUsbService::Impl::waitDelay(Device& device, std::chrono::milliseconds delay) {
  const auto until = Clock::now() + delay;
  std::unique_lock lock(device.mutex);
  device.changed.wait_until(lock, until, [&] { return stopping_.load(); });
  return !stopping_;
}

bool SimulatedUsbService::Impl::waitDelay(std::chrono::milliseconds delay) {
  const auto until = Clock::now() + delay;
  std::unique_lock lock(stop_mutex_);
  stop_changed_.wait_until(lock, until, [&] { return stopping_.load(); });
  return !stopping_;
}

void SimulatedUsbService::Impl::serveDevice(Connection& connection, Device& device) {
  MessagePipe& pipe = connection.pipe;
  std::vector<uint8_t> message(kMaxRequest + 1);
  std::vector<uint8_t> reply;
  for (;;) {
    size_t received = 0;
    int error = 0;
    const PipeReceive outcome = pipe.receive(message.data(), message.size(), received, error);
    if (outcome == PipeReceive::Closed || outcome == PipeReceive::Failed) return;
    // A request stops being pending just before its answer goes out, so a
    // client that has its answer never sees it pending.
    struct Pending {
      std::atomic<size_t>& count;
      bool counted = true;
      explicit Pending(std::atomic<size_t>& c) : count(c) { count++; }
      ~Pending() { answered(); }
      void answered() {
        if (counted) count--;
        counted = false;
      }
    } pending(pending_);
    if (outcome == PipeReceive::MoreData || received < 4) {
      const auto refused = wordReply(kRefused);
      pending.answered();
      if (!pipe.send(refused.data(), refused.size(), error)) return;
      continue;
    }
    const uint32_t code = readRecord<uint32_t>(message.data());
    logRequest(device.spec.id, code, message.data() + 4, received - 4);
    const RequestKnobs knobs = knobsFor(static_cast<RequestId>(code & 0xffff));
    if (knobs.delay.count() > 0 && !waitDelay(device, knobs.delay)) return;
    if (knobs.dropConnection) return;
    reply.clear();
    if (!serveRequest(device, connection.client, code, message.data() + 4, received - 4, knobs, reply)) return;
    if (knobs.replyLengthDelta != 0) {
      // Never empty (an empty message reads as a closed pipe), never absurdly long.
      const int64_t length = std::clamp<int64_t>(static_cast<int64_t>(reply.size()) + knobs.replyLengthDelta, 1,
                                                 static_cast<int64_t>(kMaxRequest));
      reply.resize(static_cast<size_t>(length), 0xEE);
    }
    pending.answered();
    if (!pipe.send(reply.data(), reply.size(), error)) return;
  }
}

bool SimulatedUsbService::Impl::serveRequest(Device& device, int client, uint32_t code, const uint8_t* payload,
                                             size_t size, const RequestKnobs& knobs, std::vector<uint8_t>& reply) {
  const uint8_t type = quendal::requestType(code);
  const uint32_t number = quendal::requestNumber(code);
  const uint32_t declared = quendal::payloadSize(code);
  const int expected = expectedPayload(type, number);
  const bool wellFormed = size == declared && (expected < 0 || static_cast<size_t>(expected) == size);
  if (!wellFormed || (type != quendal::kDeviceType && type != quendal::kHostType)) {
    reply = wordReply(kRefused);
    return true;
  }

  if (type == quendal::kHostType) {
    switch (number) {
      case 0:
        return reportHostDriverInfo(device, reply);
      case 1:
        return assignSlot(device, client, payload, reply);
      default:
        return refuseUnsupported(reply);
    }
  }

  // A refusal asked for by a knob: the request is not carried out. A transfer
  // has still arrived, so its slot is released.
  if (isAcknowledged(type, number) && knobs.acknowledgement) {
    if (number == 4 || number == 5 || number == 6) {
      const auto request = readRecord<QuendalTransferRequest>(payload);
      uint32_t slot = 0;
      std::lock_guard lock(device.mutex);
      device.slots.take(client, number == 6 ? 0 : request.start, slot);
    }
    reply = wordReply(*knobs.acknowledgement);
    return true;
  }

  switch (number) {
    case 1:
      return reportVersion(reply);
    case 2:
      return allocateBlock(device, payload, reply);
    case 3:
      return releaseBlock(device, payload, reply);
    case 4:
    case 5:
    case 6:
      return transferThroughSlot(device, client, number, payload, reply);
    case 7:
      return postRun(device, payload, reply);
    case 8:
      return waitForRun(device, payload, reply);
    case 9:
      return reportSignalType(reply);
    case 10:
      return reportTemperature(reply);
    case 11:
      return reportNpuClock(reply);
    case 12:
      return lockCore(device, payload, reply);
    case 13:
      return unlockCore(device, payload, reply);
    case 14:
      return reportMonitorInfo(reply);
    case 15:
    case 20:
    case 21:
      return acceptWithoutEffect(reply);
    case 19:
      return reportDriverInfo(device, reply);
    case 22:
      return readSnapshot(declared, reply);
    default:
      return refuseUnsupported(reply);
  }
}

bool SimulatedUsbService::Impl::reportHostDriverInfo(Device& device, std::vector<uint8_t>& reply) {
  QuendalHostDriverInfo info{};
  info.hostDriverRevision = device.spec.hostDriverRevision;
  info.requiredNpuDriverRevision = device.spec.requiredNpuDriverRevision;
  reply = recordBytes(info);
  return true;
}

bool SimulatedUsbService::Impl::assignSlot(Device& device, int client, const uint8_t* payload,
                                           std::vector<uint8_t>& reply) {
  QuendalSlotRequest request = readRecord<QuendalSlotRequest>(payload);
  request.slot = grantSlot(device, client, request.address);
  reply = recordBytes(request);
  return true;
}

bool SimulatedUsbService::Impl::reportVersion(std::vector<uint8_t>& reply) {
  const uint32_t version[2] = {kServiceVersion, 0};
  reply.assign(reinterpret_cast<const uint8_t*>(version), reinterpret_cast<const uint8_t*>(version) + 8);
  return true;
}

bool SimulatedUsbService::Impl::allocateBlock(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply) {
  reply = allocate(device, readRecord<QuendalAllocRequest>(payload));
  return true;
}

bool SimulatedUsbService::Impl::releaseBlock(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply) {
  reply = acknowledgement(freeBlock(device, readRecord<uint64_t>(payload)));
  return true;
}

bool SimulatedUsbService::Impl::transferThroughSlot(Device& device, int client, uint32_t number, const uint8_t* payload,
                                                    std::vector<uint8_t>& reply) {
  reply = acknowledgement(transfer(device, client, number, readRecord<QuendalTransferRequest>(payload)));
  return true;
}

bool SimulatedUsbService::Impl::postRun(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalCoreRequest>(payload);
  std::lock_guard lock(device.mutex);
  const bool served = request.cluster == 0 && request.core == 0 && device.locked;
  if (served) {
    std::chrono::microseconds latency;
    {
      std::lock_guard knobsLock(knobs_mutex_);
      latency = infer_latency_;
    }
    device.runPosted = true;
    const auto now = Clock::now();
    device.runEnd = latency >= std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now)
                        ? Clock::time_point::max()
                        : now + latency;
    device.changed.notify_all();
  }
  reply = acknowledgement(served);
  return true;
}

bool SimulatedUsbService::Impl::waitForRun(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalWaitRequest>(payload);
  if (request.cluster != 0 || request.core != 0) {
    reply = acknowledgement(false);
    return true;
  }
  const auto now = Clock::now();
  const auto budget = std::chrono::milliseconds(std::min<uint64_t>(request.timeoutMs, uint64_t{1} << 40));
  const auto deadline = now + budget;
  std::unique_lock lock(device.mutex);
  for (;;) {
    if (stopping_) return false;
    const auto current = Clock::now();
    if (device.runPosted && current >= device.runEnd) {
      reply = wordReply(kQuendalAcknowledgement);
      return true;
    }
    if (current >= deadline) {
      reply = wordReply(kTimedOut);
      return true;
    }
    const auto wake = device.runPosted ? std::min(device.runEnd, deadline) : deadline;
    device.changed.wait_until(lock, wake);
  }
}

bool SimulatedUsbService::Impl::reportSignalType(std::vector<uint8_t>& reply) {
  reply = wordReply(kSignalType);
  return true;
}

bool SimulatedUsbService::Impl::reportTemperature(std::vector<uint8_t>& reply) {
  reply = wordReply(kTemperature);
  return true;
}

bool SimulatedUsbService::Impl::reportNpuClock(std::vector<uint8_t>& reply) {
  reply = wordReply(kNpuClockMhz);
  return true;
}

bool SimulatedUsbService::Impl::lockCore(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply) {
  QuendalLockRequest request = readRecord<QuendalLockRequest>(payload);
  if (request.selection != 1) {
    request = QuendalLockRequest{0, 0xffff, 0xffff, 0};
    reply = recordBytes(request);
    return true;
  }
  std::unique_lock lock(device.mutex);
  device.changed.wait(lock, [&] { return stopping_ || !device.locked; });
  if (stopping_) return false;
  device.locked = true;
  device.runPosted = false;
  request = QuendalLockRequest{++device.token, 0, 0, 1};
  reply = recordBytes(request);
  return true;
}

bool SimulatedUsbService::Impl::unlockCore(Device& device, const uint8_t* payload, std::vector<uint8_t>& reply) {
  const auto request = readRecord<QuendalCoreRequest>(payload);
  std::lock_guard lock(device.mutex);
  const bool served = request.cluster == 0 && request.core == 0 && device.locked;
  if (served) {
    device.locked = false;
    device.changed.notify_all();
  }
  reply = acknowledgement(served);
  return true;
}

bool SimulatedUsbService::Impl::reportMonitorInfo(std::vector<uint8_t>& reply) {
  reply.assign(kMonitorInfoSize, 0);
  return true;
}

bool SimulatedUsbService::Impl::acceptWithoutEffect(std::vector<uint8_t>& reply) {
  reply = acknowledgement(true);
  return true;
}

bool SimulatedUsbService::Impl::reportDriverInfo(Device& device, std::vector<uint8_t>& reply) {
  QuendalNpuDriverInfo info{};
  info.npuDriverRevision = device.spec.npuDriverRevision;
  info.targetWord = device.spec.targetWord;
  reply = recordBytes(info);
  return true;
}

bool SimulatedUsbService::Impl::readSnapshot(uint32_t declared, std::vector<uint8_t>& reply) {
  if (declared == 0) {
    reply = acknowledgement(false);
  } else {
    reply.assign(declared, 0);
  }
  return true;
}

bool SimulatedUsbService::Impl::refuseUnsupported(std::vector<uint8_t>& reply) {
  reply = acknowledgement(false);
  return true;
}

std::vector<uint8_t> SimulatedUsbService::Impl::allocate(Device& device, const QuendalAllocRequest& request) {
  AllocAnswer answer;
  {
    std::lock_guard lock(knobs_mutex_);
    answer = alloc_answer_;
  }
  QuendalAllocRequest reply{request.size, 0};
  std::lock_guard lock(device.mutex);
  switch (answer) {
    case AllocAnswer::Zero:
      break;
    case AllocAnswer::RepeatLast:
    case AllocAnswer::OverlapLast:
      if (device.newestBlock) {
        reply.address = *device.newestBlock + (answer == AllocAnswer::OverlapLast ? kPage : 0);
        device.extraGrants.insert(reply.address);
      }
      break;
    case AllocAnswer::Normal: {
      if (request.size > config_.cmaSize) break;
      const uint64_t reserved = std::max<uint64_t>(kPage, (request.size + kPage - 1) / kPage * kPage);
      const uint64_t end = kCmaBase + config_.cmaSize;
      uint64_t cursor = kCmaBase;
      bool placed = false;
      for (const auto& [start, block] : device.blocks) {
        if (start - cursor >= reserved) {
          placed = true;
          break;
        }
        cursor = start + block.reserved;
      }
      if (!placed) placed = end - cursor >= reserved;
      if (placed) {
        device.blocks.emplace(cursor, Block{request.size, reserved});
        device.newestBlock = cursor;
        reply.address = cursor;
      }
      break;
    }
  }
  return recordBytes(reply);
}

bool SimulatedUsbService::Impl::freeBlock(Device& device, uint64_t address) {
  std::lock_guard lock(device.mutex);
  const auto extra = device.extraGrants.find(address);
  if (extra != device.extraGrants.end()) {
    device.extraGrants.erase(extra);
    return true;
  }
  const auto block = device.blocks.find(address);
  if (block == device.blocks.end()) return false;
  device.blocks.erase(block);
  if (device.newestBlock == address) device.newestBlock.reset();
  return true;
}

uint32_t SimulatedUsbService::Impl::grantSlot(Device& device, int client, uint64_t address) {
  {
    std::lock_guard lock(knobs_mutex_);
    if (slot_answer_) return *slot_answer_;
  }
  std::lock_guard lock(device.mutex);
  bool regranted = false;
  const uint32_t slot = device.slots.grant(client, address, regranted);
  if (regranted) collisions_++;
  return slot;
}

bool SimulatedUsbService::Impl::transfer(Device& device, int client, uint32_t number,
                                         const QuendalTransferRequest& request) {
  std::lock_guard lock(device.mutex);
  const bool onChip = number == 6;
  uint32_t slot = 0;
  if (!device.slots.take(client, onChip ? 0 : request.start, slot)) return false;
  if (request.size == 0 || request.size > kSlotSize) return false;
  uint64_t end = 0;
  if (__builtin_add_overflow(request.offset, request.size, &end)) return false;
  uint8_t* slotBytes = device.section.data() + uint64_t{slot} * kSlotSize;
  if (onChip) {
    const uint32_t tag = static_cast<uint32_t>(request.start >> 32);
    if ((request.start & 0xffffffff) != 0 || tag < 1 || tag > kRegionTags || end > kOnChipRegionLimit) return false;
    device.onChip[tag - 1].write(request.offset, slotBytes, request.size);
    return true;
  }
  const auto block = device.blocks.find(request.start);
  if (block == device.blocks.end() || end > block->second.size) return false;
  if (number == 4) {
    device.ddr.write(request.start + request.offset, slotBytes, request.size);
  } else {
    device.ddr.read(request.start + request.offset, slotBytes, request.size);
  }
  return true;
}

SimulatedUsbService::SimulatedUsbService(ServiceConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

SimulatedUsbService::~SimulatedUsbService() = default;

bool SimulatedUsbService::start(std::string* error) { return impl_->start(error); }

void SimulatedUsbService::stop() { impl_->stop(); }

void SimulatedUsbService::unlinkSections() { impl_->unlinkSections(); }

bool SimulatedUsbService::restart(std::string* error) { return impl_->restart(error); }

const ServiceConfig& SimulatedUsbService::config() const { return impl_->config(); }

void SimulatedUsbService::setKnobs(RequestId request, RequestKnobs knobs) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->knobs_[request] = knobs;
}

void SimulatedUsbService::clearKnobs() {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->knobs_.clear();
  impl_->alloc_answer_ = AllocAnswer::Normal;
  impl_->listing_.reset();
  impl_->instance_limit_ = -1;
  impl_->slot_answer_.reset();
  impl_->infer_latency_ = impl_->config().inferLatency;
}

void SimulatedUsbService::setAllocAnswer(AllocAnswer answer) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->alloc_answer_ = answer;
}

void SimulatedUsbService::setListing(std::optional<Listing> listing) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->listing_ = std::move(listing);
}

void SimulatedUsbService::setInstanceLimit(int limit) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->instance_limit_ = limit;
}

void SimulatedUsbService::setSlotAnswer(std::optional<uint32_t> slot) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->slot_answer_ = slot;
}

void SimulatedUsbService::setInferLatency(std::chrono::microseconds latency) {
  std::lock_guard lock(impl_->knobs_mutex_);
  impl_->infer_latency_ = latency;
}

void SimulatedUsbService::dropLocks(uint32_t deviceId) {
  Device* device = impl_->device(deviceId);
  if (device == nullptr) return;
  std::lock_guard lock(device->mutex);
  device->locked = false;
  device->runPosted = false;
  device->changed.notify_all();
}

std::vector<LoggedRequest> SimulatedUsbService::requests() const {
  std::lock_guard lock(impl_->log_mutex_);
  return {impl_->log_.begin(), impl_->log_.end()};
}

size_t SimulatedUsbService::countRequests(RequestId request) const {
  std::lock_guard lock(impl_->log_mutex_);
  return static_cast<size_t>(std::count_if(impl_->log_.begin(), impl_->log_.end(), [&](const LoggedRequest& r) {
    return r.deviceId != kMainPipe && (r.code & 0xffff) == request;
  }));
}

void SimulatedUsbService::clearRequests() {
  std::lock_guard lock(impl_->log_mutex_);
  impl_->log_.clear();
}

std::vector<uint8_t> SimulatedUsbService::peekDdr(uint32_t deviceId, uint64_t address, uint64_t size) const {
  std::vector<uint8_t> bytes(size);
  Device* device = impl_->device(deviceId);
  if (device == nullptr) return bytes;
  std::lock_guard lock(device->mutex);
  device->ddr.read(address, bytes.data(), size);
  return bytes;
}

std::vector<uint8_t> SimulatedUsbService::peekOnChip(uint32_t deviceId, uint32_t tag, uint64_t offset,
                                                      uint64_t size) const {
  std::vector<uint8_t> bytes(size);
  Device* device = impl_->device(deviceId);
  if (device == nullptr || tag < 1 || tag > kRegionTags) return bytes;
  std::lock_guard lock(device->mutex);
  device->onChip[tag - 1].read(offset, bytes.data(), size);
  return bytes;
}

std::map<uint64_t, uint64_t> SimulatedUsbService::allocations(uint32_t deviceId) const {
  std::map<uint64_t, uint64_t> blocks;
  Device* device = impl_->device(deviceId);
  if (device == nullptr) return blocks;
  std::lock_guard lock(device->mutex);
  for (const auto& [start, block] : device->blocks) blocks.emplace(start, block.size);
  return blocks;
}

LockState SimulatedUsbService::lockState(uint32_t deviceId) const {
  Device* device = impl_->device(deviceId);
  if (device == nullptr) return {};
  std::lock_guard lock(device->mutex);
  return {device->locked, device->token, device->runPosted && Clock::now() < device->runEnd};
}

size_t SimulatedUsbService::connectionCount() const {
  std::lock_guard lock(impl_->connections_mutex_);
  return impl_->open_connections_;
}

size_t SimulatedUsbService::pendingRequests() const { return impl_->pending_; }

size_t SimulatedUsbService::sectionCount() const {
  return static_cast<size_t>(std::count_if(impl_->devices_.begin(), impl_->devices_.end(),
                                           [](const auto& device) { return device->sectionLinked; }));
}

uint64_t SimulatedUsbService::slotCollisions() const { return impl_->collisions_; }

uint64_t SimulatedUsbService::busyRefusals() const { return impl_->busy_refusals_; }

uint64_t SimulatedUsbService::acceptedConnections() const { return impl_->accepted_; }

}  // namespace vantorel::usb_sim
