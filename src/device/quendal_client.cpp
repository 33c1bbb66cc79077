#include "device/quendal_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/quendal_trust.h"
#include "platform/clock.h"
#include "platform/identity.h"
#include "platform/name_prefix.h"
#include "platform/process_fork.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

using platform::MessagePipe;
using platform::PipeConnect;
using platform::PipeReceive;

constexpr const char* kTag = "CLIENT";
constexpr uint32_t kMonitorInfoReplySize = 2576;
constexpr uint32_t kDriverInfoReplySize = 96;
constexpr uint32_t kHostReplyLimit = 96;

#define CLIENT_REPORT(function, ...) client_log(1, stderr, kTag, function, __LINE__, __VA_ARGS__)

std::atomic<int> g_verbosity{0};

// A forked child waits for its service as its parent set.
platform::ForkSafeMutex& timingsMutex() {
  static platform::ForkSafeMutex mutex;
  return mutex;
}

PipeOpenTimings& timingsValue() {
  static PipeOpenTimings timings;
  return timings;
}

ReplyBounds& boundsValue() {
  static ReplyBounds bounds;
  return bounds;
}

void sleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Whoever listens on a pipe receives every request sent on it: a connection
// is kept only when its listener runs as root or as this process's user.
// errno is EACCES when the listener is refused.
bool keepTrustedPeer(const std::string& name, MessagePipe& pipe) {
  platform::PeerCredentials peer;
  int error = 0;
  if (!pipe.peerCredentials(peer, error)) {
    SPDLOG_ERROR("openPipe: cannot tell who listens on pipe '{}' ({}); not used", name, std::strerror(error));
    pipe.close();
    errno = error;
    return false;
  }
  const uint32_t own = platform::effectiveUid();
  if (trustedServiceUser(own, peer.uid)) return true;
  SPDLOG_ERROR("openPipe: pipe '{}' is answered by uid {} (pid {}), neither root nor this process's uid {}; not used",
               name, peer.uid, peer.pid, own);
  pipe.close();
  errno = EACCES;
  return false;
}

// The wait for a free instance of a busy pipe: probes until one is accepted,
// the wait's time is up (at most `busyUntilNs`, Busy), or the pipe answers
// otherwise.
PipeConnect waitForInstance(const std::string& name, MessagePipe& out, const PipeOpenTimings& timings,
                            int64_t busyUntilNs, int& error) {
  const int64_t deadline = std::min(platform::monotonicNowNs() + int64_t{timings.busyWaitMs} * 1'000'000, busyUntilNs);
  const int probeMs = std::max(1, timings.busySleepMs);
  for (int64_t now = platform::monotonicNowNs(); now < deadline; now = platform::monotonicNowNs()) {
    const int64_t leftMs = (deadline - now + 999'999) / 1'000'000;
    sleepMs(static_cast<int>(std::min<int64_t>(probeMs, leftMs)));
    const PipeConnect probe = MessagePipe::connect(name, out, error);
    if (probe != PipeConnect::Busy) return probe;
  }
  return PipeConnect::Busy;
}

// Opens one connection of a pipe, waiting while it is busy (unless
// `waitWhileBusy` is false: then a busy pipe gives up at once, EBUSY, and
// `wait` is left as it was). A pipe here is one listening socket, never
// between two instances: a refused connection means that no service is
// there, and the open gives up at once (ENOENT). A busy pipe that vanishes
// during its wait is tried once more after the wait's pause, for a service
// that restarts. A pipe whose listener stays silent for its bound (ETIMEDOUT)
// leaves `wait` silent, and one that stays busy to the end of its wait
// (EBUSY) stalls it. A wait already silent tries nothing (ETIMEDOUT). errno
// tells why it gave up.
bool openPipe(const std::string& name, MessagePipe& out, ServiceWait& wait, bool waitWhileBusy = true) {
  if (wait.silent()) {
    errno = ETIMEDOUT;
    return false;
  }
  const PipeOpenTimings timings = pipeOpenTimings();
  const int64_t start = platform::monotonicNowNs();
  const int64_t busyUntil = start + int64_t{timings.busyTotalMs} * 1'000'000;
  int busyWaits = 0;
  wait.opening();
  for (;;) {
    int error = 0;
    PipeConnect outcome = MessagePipe::connect(name, out, error);
    if (outcome == PipeConnect::Busy && !waitWhileBusy) {
      errno = EBUSY;
      return false;
    }
    if (outcome == PipeConnect::Busy) {
      outcome = waitForInstance(name, out, timings, busyUntil, error);
      const bool silent = outcome == PipeConnect::Failed && error == ETIMEDOUT;
      if (outcome != PipeConnect::Connected && !silent) {
        sleepMs(timings.busySleepMs);
        if (++busyWaits >= kPipeBusyWaits || platform::monotonicNowNs() >= busyUntil) {
          wait.stayedBusy(name, platform::monotonicNowNs() - start);
          errno = EBUSY;
          return false;
        }
        continue;
      }
    }
    switch (outcome) {
      case PipeConnect::Connected:
        return keepTrustedPeer(name, out);
      case PipeConnect::NotFound:
        errno = ENOENT;
        return false;
      default:
        if (error == ETIMEDOUT) wait.notAnswered(name, platform::kPipeConnectTimeoutMs);
        errno = error;
        return false;
    }
  }
}

bool identifySection(const std::string& name, platform::SectionIdentity& identity) {
  int error = 0;
  return platform::SharedSection::identify(name, identity, error);
}

// Whether the section carrying the client's name is still the one it mapped.
bool sameSection(const QuendalClient* client) {
  platform::SectionIdentity now;
  const bool present = identifySection(client->sharedMemoryName, now);
  if (!client->sectionIdentity) return !present;
  return present && now == *client->sectionIdentity;
}

// Marks the client lost for good, with why; false when it already was.
bool markLost(QuendalClient* client, std::string reason) {
  std::deque<MessagePipe> dropped;
  std::lock_guard lock(client->poolMutex);
  if (client->lost) return false;
  client->lostReason = std::move(reason);
  client->lost = true;
  dropped.swap(client->pool);
  return true;
}

void markRestarted(QuendalClient* client) {
  if (!markLost(client, "its USB host service restarted")) return;
  CLIENT_REPORT("check_service", "Service of %s restarted: its section %s is not the one mapped", client->name.c_str(),
                client->sharedMemoryName.c_str());
}

// A service that does not answer a request within its bound is asked nothing
// more for the device: the request may still be carried out after it was
// given up on, so what the device holds there is no longer known, and every
// later call would only wait out its bound again.
void markSilent(QuendalClient* client, const std::string& reason) {
  markLost(client, "its USB host service's " + reason);
}

// Nothing listens on the device's pipe: the service ended (killed, or
// stopped) and took the device's memory and locks with it.
void markGone(QuendalClient* client) {
  markLost(client, "its USB host service is gone: nothing listens on pipe '" + client->pipeName + "'");
}

// What a connection that did not open says of the service: silent, or gone.
void connectionFailed(QuendalClient* client, const ServiceWait& wait, int error) {
  if (wait.silent()) {
    markSilent(client, wait.reason());
  } else if (error == ENOENT) {
    markGone(client);
  }
}

// Opens a connection for a client that is already open. A service that
// listens has made its section, so checking after connecting catches a service
// that restarted unseen.
bool openChecked(QuendalClient* client, MessagePipe& out, ServiceWait& wait) {
  if (!openPipe(client->pipeName, out, wait)) {
    connectionFailed(client, wait, errno);
    return false;
  }
  if (sameSection(client)) return true;
  out.close();
  markRestarted(client);
  return false;
}

// The connections of one check of the service (serviceMayHaveRestarted):
// the pool it dropped and the fresh ones it opened. On every way out that
// leaves the client open with nothing in its pool (an exception, a service
// that stayed busy), the connections still held go back to it rather than
// close: a service that sees every connection of a process close takes the
// process for gone and releases its cores and memory. The fresh ones go back
// when they lead to the section mapped (a look that takes no memory), else
// the old ones; an old one that is broken too starts the next check when it
// is used.
class PoolRenewal {
 public:
  explicit PoolRenewal(QuendalClient* client) : client_(client) {}
  ~PoolRenewal() {
    if (!dropped_) return;
    std::lock_guard lock(client_->poolMutex);
    if (client_->lost || client_->generation != generation_ || !client_->pool.empty()) return;
    const bool freshKept = !fresh.empty() && (checked_ || sameSection(client_));
    client_->pool.swap(freshKept ? fresh : old);
  }
  PoolRenewal(const PoolRenewal&) = delete;
  PoolRenewal& operator=(const PoolRenewal&) = delete;

  // Drops the pool when the connection that broke is of the current
  // generation; false when a check since covered it or the client is lost.
  bool dropPool(uint64_t generation) {
    std::lock_guard lock(client_->poolMutex);
    if (generation != client_->generation || client_->lost) return false;
    generation_ = ++client_->generation;
    old.swap(client_->pool);
    dropped_ = true;
    return true;
  }
  // The fresh connections lead to the section mapped: they take the pool's place.
  void keepFresh() {
    checked_ = true;
    std::lock_guard lock(client_->poolMutex);
    for (MessagePipe& pipe : fresh) client_->pool.push_back(std::move(pipe));
  }

  std::deque<MessagePipe> old;
  std::deque<MessagePipe> fresh;

 private:
  QuendalClient* client_;
  uint64_t generation_ = 0;
  bool dropped_ = false;
  bool checked_ = false;
};

// After a connection broke, the service may have restarted or gone: every
// pooled connection is dropped (a restart broke them all); a service that no
// longer listens, or does not answer, loses the device; otherwise the section
// is compared with the one mapped, and as many connections as were dropped are
// opened afresh when it is the same. `generation` is that of the broken
// connection: a check made since it was leased covers it.
void serviceMayHaveRestarted(QuendalClient* client, uint64_t generation) {
  std::lock_guard check(client->checkMutex);
  // Made before the pool is dropped: from there on, what the check holds is kept for the service to see.
  PoolRenewal renewal(client);
  if (!renewal.dropPool(generation)) return;
  const size_t wanted = 1 + renewal.old.size();
  ServiceWait wait;
  for (size_t i = 0; i < wanted; ++i) {
    // An old connection closes as each fresh one opens, the last one only
    // after a fresh one is open: a service that did not restart takes a client
    // whose connections all closed for one that has gone, and releases its
    // cores and memory.
    std::deque<MessagePipe>& old = renewal.old;
    if (!old.empty() && (old.size() > 1 || !renewal.fresh.empty())) old.pop_front();
    MessagePipe pipe;
    if (!openPipe(client->pipeName, pipe, wait)) {
      const int error = errno;
      // Connections opened already say that the service is there.
      if (renewal.fresh.empty() || wait.silent()) connectionFailed(client, wait, error);
      if (client->lost) return;
      break;
    }
    renewal.fresh.push_back(std::move(pipe));
  }
  if (!sameSection(client)) {
    markRestarted(client);
    return;
  }
  renewal.keepFresh();
}

// One connection of a client's pool, held from the start of a request's write
// to the end of its read, so requests of different threads never interleave.
class PipeLease {
 public:
  // A connection opened for it waits within `wait`, that of a scan or open,
  // or (null) within its own.
  PipeLease(QuendalClient* client, ServiceWait* wait) : client_(client), wait_(wait) {
    {
      std::lock_guard lock(client_->poolMutex);
      if (client_->lost) return;
      generation_ = client_->generation;
      // The most recently returned connection first: its service thread is
      // the one most likely still awake, so the request costs no wake-up.
      if (!client_->pool.empty()) {
        pipe_ = std::move(client_->pool.back());
        client_->pool.pop_back();
        return;
      }
    }
    openFresh();
  }
  ~PipeLease() {
    if (!pipe_.valid()) return;
    std::lock_guard lock(client_->poolMutex);
    // A connection leased before the pool was dropped may lead to a service that is gone.
    if (generation_ != client_->generation || client_->lost) return;
    client_->pool.push_back(std::move(pipe_));
  }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;

  bool valid() const { return pipe_.valid(); }
  MessagePipe& pipe() { return pipe_; }
  // A connection whose reply was malformed is never used again: a fresh one takes its place.
  void replace() {
    pipe_.close();
    openFresh();
  }
  // A connection whose reply did not come in time is closed; the reply may
  // still come, so it is not used again, and a service that does not answer
  // is not asked for another.
  void abandon() { pipe_.close(); }
  // A connection that broke is closed, and the service may have restarted.
  void broken() {
    pipe_.close();
    serviceMayHaveRestarted(client_, generation_);
  }

 private:
  void openFresh() {
    if (wait_ != nullptr) {
      openChecked(client_, pipe_, *wait_);
      return;
    }
    ServiceWait own;
    openChecked(client_, pipe_, own);
  }

  QuendalClient* client_;
  ServiceWait* wait_;
  MessagePipe pipe_;
  uint64_t generation_ = 0;
};

// Receives one reply of exactly `size` bytes within `boundMs`: Complete,
// TimedOut, MoreData for a reply of another length (the connection stays
// whole), or Closed and Failed for a connection that broke.
PipeReceive receiveReply(MessagePipe& pipe, void* buffer, size_t size, int64_t boundMs, int& error) {
  size_t received = 0;
  const PipeReceive outcome = pipe.receiveWithin(buffer, size, received, error, boundMs);
  if (outcome == PipeReceive::Complete && received != size) {
    error = EBADMSG;
    return PipeReceive::MoreData;
  }
  return outcome;
}

bool brokeOff(PipeReceive outcome) { return outcome == PipeReceive::Closed || outcome == PipeReceive::Failed; }

// A reply that did not come within `boundMs`: the connection is closed (the
// reply may still come, so it is never used again); a scan or open leaves the
// service out, and on the request path the device is lost.
int replyNotAnswered(QuendalClient* client, PipeLease& lease, ServiceWait* wait, const char* function,
                     const char* request, int64_t boundMs) {
  CLIENT_REPORT(function, "%s No reply within %lld ms", request, static_cast<long long>(boundMs));
  lease.abandon();
  if (wait != nullptr) {
    wait->noReply(client->pipeName, request, boundMs);
  } else {
    markSilent(client, noReplyReason(client->pipeName, request, boundMs));
  }
  return kQuendalClientTimeout;
}

// How long the reply to a device request may take; negative for no bound.
int64_t replyBoundMs(uint32_t number, const void* payload) {
  const ReplyBounds bounds = replyBounds();
  switch (number) {
    case 8: {
      // The service waits for the run up to the request's own time-out.
      uint64_t waitMs = 0;
      if (payload != nullptr) std::memcpy(&waitMs, payload, sizeof(waitMs));
      return static_cast<int64_t>(std::min<uint64_t>(waitMs, uint64_t{1} << 40)) + bounds.waitMarginMs;
    }
    case 12:
      return -1;
    case 1:
    case 9:
    case 10:
    case 11:
    case 14:
    case 19:
      return bounds.queryMs;
    default:
      return bounds.requestMs;
  }
}

// The bytes of one message, zeroed: in place up to 64 bytes, which every
// request and reply but a few large queries fit, so that a request that gives
// something back (a free, an unlock) takes no memory.
class MessageBytes {
 public:
  explicit MessageBytes(size_t size) : size_(size) {
    if (size > inline_.size()) heap_.resize(size);
  }
  uint8_t* data() { return size_ > inline_.size() ? heap_.data() : inline_.data(); }
  const uint8_t* data() const { return size_ > inline_.size() ? heap_.data() : inline_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::array<uint8_t, 64> inline_{};
  std::vector<uint8_t> heap_;
  size_t size_;
};

MessageBytes requestMessage(uint32_t code, const void* payload, uint32_t size) {
  MessageBytes message(4 + size);
  std::memcpy(message.data(), &code, 4);
  if (payload != nullptr && size != 0) std::memcpy(message.data() + 4, payload, size);
  return message;
}

uint32_t readWord(const uint8_t* bytes) {
  uint32_t word = 0;
  std::memcpy(&word, bytes, 4);
  return word;
}

// The section carries every transfer of the device: it is kept only when it
// belongs to the user the device pipe's listener runs as and is closed to
// everyone else. A refused section takes the client's connections with it, so
// that quendal_open counts the device as absent.
bool keepTrustedSection(QuendalClient& client, const platform::SectionOwner& owner) {
  // Without a connection there is nobody to compare with, and the client is never handed out.
  if (client.pool.empty()) return true;
  platform::PeerCredentials service;
  int error = 0;
  if (!client.pool.front().peerCredentials(service, error)) {
    SPDLOG_ERROR("QuendalClient::QuendalClient: cannot tell who listens on pipe '{}' ({}); the device is not used",
                 client.pipeName, std::strerror(error));
  } else if (trustedSection(service.uid, owner)) {
    return true;
  } else {
    SPDLOG_ERROR(
        "QuendalClient::QuendalClient: section '{}' belongs to uid {} with mode {:04o}, but pipe '{}' is answered "
        "by uid {}; the device is not used",
        client.sharedMemoryName, owner.uid, owner.mode, client.pipeName, service.uid);
  }
  client.pool.clear();
  client.section.close();
  return false;
}

// The listing of the main pipe. `copied` receives the number of entries copied.
int listDevices(QuendalDeviceEntry* entries, int max, int& copied, ServiceWait& wait) {
  copied = 0;
  MessagePipe pipe;
  const std::string mainPipe = platform::quendalMainPipeName(platform::platformNamePrefix());
  if (!openPipe(mainPipe, pipe, wait)) {
    // A listener that accepts and never completes the handshake times out too.
    return errno == ETIMEDOUT ? kQuendalClientTimeout : -1;
  }
  int error = 0;
  if (!pipe.send(&kQuendalListRequest, sizeof(kQuendalListRequest), error)) return -2;
  std::vector<uint8_t> reply(kQuendalListReplySize, 0);
  size_t received = 0;
  const int64_t bound = replyBounds().queryMs;
  const PipeReceive outcome = pipe.receiveWithin(reply.data(), reply.size(), received, error, bound);
  if (outcome == PipeReceive::TimedOut) {
    wait.noReply(mainPipe, "the device listing", bound);
    return kQuendalClientTimeout;
  }
  // A longer listing is cut at 64 entries and still counts as read.
  if (outcome != PipeReceive::Complete && outcome != PipeReceive::MoreData) return -3;
  pipe.close();
  if (received < 4) return -4;

  const uint32_t count = readWord(reply.data());
  if (entries != nullptr && max > 0) {
    // Never more entries than the reply carried, whatever its count says.
    const uint64_t carried = (received - 4) / sizeof(QuendalDeviceEntry);
    const uint64_t n = std::min<uint64_t>({count, static_cast<uint64_t>(max), kQuendalMaxDevices, carried});
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* source = reply.data() + 4 + i * sizeof(QuendalDeviceEntry);
      QuendalDeviceEntry& entry = entries[i];
      std::memcpy(&entry.id, source, 4);
      std::memcpy(entry.name, source + 4, sizeof(entry.name) - 1);
      entry.name[sizeof(entry.name) - 1] = '\0';
    }
    copied = static_cast<int>(n);
  }
  return static_cast<int>(count);
}

}  // namespace

quendal::ReplyKind quendal::replyKind(uint32_t number) {
  switch (number) {
    case 1:
      return ReplyKind::Version;
    case 2:
    case 12:
    case 22:
      return ReplyKind::Payload;
    case 19:
      return ReplyKind::DriverInfo;
    case 14:
      return ReplyKind::MonitorInfo;
    case 9:
    case 10:
    case 11:
      return ReplyKind::Value;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 13:
    case 15:
    case 20:
    case 21:
      return ReplyKind::Acknowledgement;
    default:
      return ReplyKind::Unsupported;
  }
}

uint32_t quendal::replySize(uint32_t number, uint32_t payloadBytes) {
  switch (replyKind(number)) {
    case ReplyKind::Version:
      return 8;
    case ReplyKind::Payload:
      return payloadBytes;
    case ReplyKind::DriverInfo:
      return kDriverInfoReplySize;
    case ReplyKind::MonitorInfo:
      return kMonitorInfoReplySize;
    case ReplyKind::Value:
    case ReplyKind::Acknowledgement:
      return 4;
    case ReplyKind::Unsupported:
      break;
  }
  return 0;
}

const char* quendalRequestName(uint32_t number) {
  static constexpr const char* kNames[] = {
      "IOC_RESET",           "IOC_VERSION",          "IOC_ALLOC_CMA",        "IOC_FREE_CMA",
      "IOC_WRITE_CMA",       "IOC_READ_CMA",         "IOC_WRITE_MEM",        "IOC_POST_INFER",
      "IOC_WAIT_DONE",       "IOC_GET_SIGNAL_TYPE",  "IOC_GET_TEMPERATURE",  "IOC_GET_CLOCK_NPU",
      "IOC_LOCK_CORE",       "IOC_UNLOCK_CORE",      "IOC_GET_MONITOR_INFO", "IOC_SET_CLOCK_NPU",
      "IOC_OPEN_DEV_FILE",   "IOC_RELEASE_DEV_FILE", "IOC_CACHE_REQ",        "IOC_DRIVER_INFO",
      "IOC_CAPTURE_SNAPSHOT", "IOC_RELEASE_SNAPSHOT", "IOC_READ_SNAPSHOT",
  };
  return number < std::size(kNames) ? kNames[number] : "Invalid cmd";
}

std::string ServiceWait::reason() const {
  switch (stall_) {
    case Stall::NotAnswered:
      return noReplyReason(pipe_, "a connection", bound_ms_);
    case Stall::NoReply:
      return noReplyReason(pipe_, request_, bound_ms_);
    case Stall::Busy:
      return fmt::format("pipe '{}' stayed busy for {:.1f} s", pipe_, static_cast<double>(busy_ns_) / 1e9);
    case Stall::None:
      break;
  }
  return {};
}

void ServiceWait::opening() {
  if (stall_ == Stall::Busy) stall_ = Stall::None;
}

void ServiceWait::stall(Stall kind, const std::string& pipe, int64_t boundMs) {
  stall_ = kind;
  pipe_ = pipe;
  bound_ms_ = boundMs;
}

void ServiceWait::notAnswered(const std::string& pipe, int64_t boundMs) { stall(Stall::NotAnswered, pipe, boundMs); }

void ServiceWait::stayedBusy(const std::string& pipe, int64_t busyNs) {
  stall(Stall::Busy, pipe, 0);
  busy_ns_ = busyNs;
}

void ServiceWait::noReply(const std::string& pipe, std::string request, int64_t boundMs) {
  stall(Stall::NoReply, pipe, boundMs);
  request_ = std::move(request);
}

std::string noReplyReason(const std::string& pipe, const std::string& request, int64_t boundMs) {
  return fmt::format("pipe '{}' did not answer {} within {:g} s", pipe, request, static_cast<double>(boundMs) / 1000.0);
}

QuendalClient::QuendalClient(std::string deviceName, int handles, ServiceWait& wait) : name(std::move(deviceName)) {
  const std::string prefix = platform::platformNamePrefix();
  pipeName = platform::quendalDevicePipeName(prefix, name);
  sharedMemoryName = platform::quendalSectionName(prefix, name);
  for (int i = 0; i < handles; ++i) {
    MessagePipe pipe;
    // A pipe busy once some connections are open has no more free instances:
    // the pool keeps what it has rather than spend the time of the open.
    if (!openPipe(pipeName, pipe, wait, pool.empty())) break;
    pool.push_back(std::move(pipe));
  }
  platform::SectionIdentity before;
  const bool identified = identifySection(sharedMemoryName, before);

  int error = 0;
  platform::SectionOwner owner;
  switch (platform::SharedSection::open(sharedMemoryName, section, owner, error)) {
    case platform::SharedSection::Open::Mapped:
      view = section.data();
      if (!keepTrustedSection(*this, owner)) view = nullptr;
      break;
    case platform::SharedSection::Open::NotFound:
      CLIENT_REPORT("QuendalClient::QuendalClient", "Client OpenFileMapping Failed (%d). Name: %s", error,
                    sharedMemoryName.c_str());
      break;
    case platform::SharedSection::Open::NotMapped:
      CLIENT_REPORT("QuendalClient::QuendalClient", "MapViewOfFile Failed (%d)", error);
      break;
  }
  // The same object before and after opening: the one opened. Otherwise the
  // service restarted meanwhile, and the next check finds the device lost.
  platform::SectionIdentity after;
  if (identified && identifySection(sharedMemoryName, after) && after == before) sectionIdentity = after;
}

QuendalClient::~QuendalClient() {
  std::lock_guard lock(poolMutex);
  pool.clear();
  section.close();
  view = nullptr;
}

size_t QuendalClient::idleHandles() {
  std::lock_guard lock(poolMutex);
  return pool.size();
}

int quendal_list_devices(QuendalDeviceEntry* entries, int max) {
  ServiceWait wait;
  return quendal_list_devices(entries, max, wait);
}

int quendal_list_devices(QuendalDeviceEntry* entries, int max, ServiceWait& wait) {
  int copied = 0;
  return listDevices(entries, max, copied, wait);
}

int quendal_get_device_list(QuendalDeviceEntry* entries, int max) { return quendal_list_devices(entries, max); }

QuendalClient* quendal_open(int deviceId) {
  ServiceWait wait;
  return quendal_open(deviceId, wait);
}

QuendalClient* quendal_open(int deviceId, ServiceWait& wait) {
  QuendalDeviceEntry entries[kQuendalMaxDevices] = {};
  int copied = 0;
  const int count = listDevices(entries, kQuendalMaxDevices, copied, wait);
  if (count < 1) {
    errno = ENOENT;
    return nullptr;
  }
  const QuendalDeviceEntry* found = nullptr;
  for (int i = 0; i < copied; ++i) {
    if (entries[i].id == static_cast<uint32_t>(deviceId)) {
      found = &entries[i];
      break;
    }
  }
  if (found == nullptr || found->name[0] == '\0') {
    CLIENT_REPORT("quendal_open", "dev_no %d not found (%d device(s) connected)", deviceId, count);
    errno = ENOENT;
    return nullptr;
  }
  QuendalClient* client = new (std::nothrow) QuendalClient(found->name, kQuendalPoolHandles, wait);
  if (client == nullptr) {
    CLIENT_REPORT("quendal_open", "Failed to allocate QuendalClient!");
    return nullptr;
  }
  // A service that went silent while the pool filled is left out, whatever it answered before.
  if (client->idleHandles() == 0 || wait.silent()) {
    delete client;
    errno = ENOENT;
    return nullptr;
  }
  return client;
}

int quendal_close(QuendalClient* client) {
  if (client == nullptr) return -1;
  delete client;
  return 0;
}

namespace {

int hostRequest(QuendalClient* client, uint32_t code, void* payload, ServiceWait* wait);

// What one device request's exchange on a connection came to.
enum class Exchange { Answered, NotSent, NoReply, Broken, Malformed };

// Sends `request` on `pipe` and receives its whole reply into `reply` within `boundMs`.
Exchange exchangeRequest(MessagePipe& pipe, const MessageBytes& request, MessageBytes& reply, int64_t boundMs,
                         int& error) {
  if (!pipe.send(request.data(), request.size(), error)) return Exchange::NotSent;
  const PipeReceive outcome = receiveReply(pipe, reply.data(), reply.size(), boundMs, error);
  if (outcome == PipeReceive::Complete) return Exchange::Answered;
  if (outcome == PipeReceive::TimedOut) return Exchange::NoReply;
  return brokeOff(outcome) ? Exchange::Broken : Exchange::Malformed;
}

void reportUnread(const char* function, uint32_t number, const char* name, int error) {
  if (number == 2 || number == 12 || number == 19) {
    CLIENT_REPORT(function, "%s Failed to read response data: %d", name, error);
  } else {
    CLIENT_REPORT(function, "%s Failed to read response data", name);
  }
}

// The result of a device request from its whole reply.
int replyResult(const char* function, quendal::ReplyKind kind, const MessageBytes& reply, void* payload,
                const char* name) {
  switch (kind) {
    case quendal::ReplyKind::Version:
    case quendal::ReplyKind::Value:
      return static_cast<int>(readWord(reply.data()));
    case quendal::ReplyKind::Acknowledgement: {
      const uint32_t acknowledgement = readWord(reply.data());
      if (acknowledgement == kQuendalAcknowledgement) return 0;
      // The exchange itself completed, so the connection stays good.
      CLIENT_REPORT(function, "%s Failed: %d", name, static_cast<int>(acknowledgement));
      return -7;
    }
    default:
      if (payload != nullptr && !reply.empty()) std::memcpy(payload, reply.data(), reply.size());
      return 0;
  }
}

// A device request; `wait` is that of the open it belongs to, or null.
int deviceRequest(QuendalClient* client, uint32_t code, void* payload, ServiceWait* wait) {
  if (client == nullptr) {
    CLIENT_REPORT("quendal_ioctl", "Invalid handle!");
    return -1;
  }
  const uint8_t type = quendal::requestType(code);
  if (type == quendal::kHostType) return hostRequest(client, code, payload, wait);
  if (type != quendal::kDeviceType) {
    CLIENT_REPORT("quendal_ioctl", "Invalid IOC_TYPE: %c", type);
    return -2;
  }
  const uint32_t number = quendal::requestNumber(code);
  const uint32_t size = quendal::payloadSize(code);
  const uint32_t replyBytes = quendal::replySize(number, size);
  const quendal::ReplyKind kind = quendal::replyKind(number);
  if (kind == quendal::ReplyKind::Unsupported) {
    CLIENT_REPORT("quendal_ioctl", "Unsupported ioctl command: %u", number);
    return -5;
  }
  const MessageBytes request = requestMessage(code, payload, size);
  const char* name = quendalRequestName(number);
  // A service left out of its open is asked nothing more.
  if (wait != nullptr && wait->silent()) return kQuendalClientTimeout;

  PipeLease lease(client, wait);
  if (!lease.valid()) {
    CLIENT_REPORT("quendal_ioctl", "Failed to acquire pipe handle!");
    return -3;
  }
  MessageBytes reply(replyBytes);
  const int64_t bound = replyBoundMs(number, payload);
  int error = 0;
  switch (exchangeRequest(lease.pipe(), request, reply, bound, error)) {
    case Exchange::Answered:
      return replyResult("quendal_ioctl", kind, reply, payload, name);
    case Exchange::NotSent:
      CLIENT_REPORT("quendal_ioctl", "%s Failed to write the request (%d)", name, error);
      lease.broken();
      return -4;
    case Exchange::NoReply:
      return replyNotAnswered(client, lease, wait, "quendal_ioctl", name, bound);
    case Exchange::Broken:
      reportUnread("quendal_ioctl", number, name, error);
      lease.broken();
      return -6;
    case Exchange::Malformed:
      reportUnread("quendal_ioctl", number, name, error);
      lease.replace();
      return -6;
  }
  return -6;
}

int hostRequest(QuendalClient* client, uint32_t code, void* payload, ServiceWait* wait) {
  if (client == nullptr) {
    CLIENT_REPORT("quendal_host_ioctl", "Invalid handle!");
    return -1;
  }
  if (wait != nullptr && wait->silent()) return kQuendalClientTimeout;
  PipeLease lease(client, wait);
  if (!lease.valid()) {
    CLIENT_REPORT("quendal_host_ioctl", "Failed to acquire pipe handle!");
    return -1;
  }
  const uint32_t number = quendal::requestNumber(code);
  if (number != 0) {
    CLIENT_REPORT("quendal_host_ioctl", "Unsupported ioctl command: %u", number);
    return -3;
  }
  const uint32_t size = quendal::payloadSize(code);
  const char* name = quendalRequestName(number);
  const MessageBytes request = requestMessage(code, payload, size);
  int error = 0;
  if (!lease.pipe().send(request.data(), request.size(), error)) {
    CLIENT_REPORT("quendal_host_ioctl", "%s Failed to write the request (%d)", name, error);
    lease.broken();
    return -2;
  }
  uint8_t reply[kHostReplyLimit] = {};
  size_t received = 0;
  const int64_t bound = replyBounds().queryMs;
  const PipeReceive outcome = lease.pipe().receiveWithin(reply, sizeof(reply), received, error, bound);
  if (outcome == PipeReceive::TimedOut) return replyNotAnswered(client, lease, wait, "quendal_host_ioctl", name, bound);
  // A reply shorter than the payload would leave part of it stale.
  if (outcome != PipeReceive::Complete || received < size) {
    if (outcome == PipeReceive::Complete) error = EBADMSG;
    CLIENT_REPORT("quendal_host_ioctl", "%s Failed to read response data: %d", name, error);
    if (brokeOff(outcome)) {
      lease.broken();
    } else {
      lease.replace();
    }
    return -4;
  }
  if (payload != nullptr && size != 0) std::memcpy(payload, reply, size);
  return 0;
}

}  // namespace

int quendal_ioctl(QuendalClient* client, uint32_t code, void* payload) {
  return deviceRequest(client, code, payload, nullptr);
}

int quendal_ioctl(QuendalClient* client, uint32_t code, void* payload, ServiceWait& wait) {
  return deviceRequest(client, code, payload, &wait);
}

int quendal_host_ioctl(QuendalClient* client, uint32_t code, void* payload) {
  return hostRequest(client, code, payload, nullptr);
}

int quendal_host_ioctl(QuendalClient* client, uint32_t code, void* payload, ServiceWait& wait) {
  return hostRequest(client, code, payload, &wait);
}

int quendal_ask_device(const std::string& deviceName, uint32_t code, void* payload, ServiceWait& wait) {
  const uint32_t number = quendal::requestNumber(code);
  const quendal::ReplyKind kind = quendal::replyKind(number);
  if (quendal::requestType(code) != quendal::kDeviceType || kind == quendal::ReplyKind::Unsupported) {
    CLIENT_REPORT("quendal_ask_device", "Unsupported ioctl command: %u", number);
    return -5;
  }
  const std::string pipeName = platform::quendalDevicePipeName(platform::platformNamePrefix(), deviceName);
  MessagePipe pipe;
  if (!openPipe(pipeName, pipe, wait)) return kQuendalNotConnected;
  const uint32_t size = quendal::payloadSize(code);
  const char* name = quendalRequestName(number);
  MessageBytes reply(quendal::replySize(number, size));
  const int64_t bound = replyBoundMs(number, payload);
  int error = 0;
  switch (exchangeRequest(pipe, requestMessage(code, payload, size), reply, bound, error)) {
    case Exchange::Answered:
      return replyResult("quendal_ask_device", kind, reply, payload, name);
    case Exchange::NotSent:
      CLIENT_REPORT("quendal_ask_device", "%s Failed to write the request (%d)", name, error);
      return -4;
    case Exchange::NoReply:
      CLIENT_REPORT("quendal_ask_device", "%s No reply within %lld ms", name, static_cast<long long>(bound));
      wait.noReply(pipeName, name, bound);
      return kQuendalClientTimeout;
    default:
      reportUnread("quendal_ask_device", number, name, error);
      return -6;
  }
}

namespace {

// One request about a transfer slot and its fixed-size reply: 0, or the
// negative status of the step that failed (-1 no connection, -2 not sent,
// kQuendalClientTimeout no reply in time, -3 no full reply).
int slotExchange(QuendalClient* client, const char* function, const char* name, uint32_t code,
                 const QuendalSlotRequest& payload, void* reply, size_t replySize) {
  if (client == nullptr) {
    CLIENT_REPORT(function, "Invalid handle!");
    return -1;
  }
  PipeLease lease(client, nullptr);
  if (!lease.valid()) {
    CLIENT_REPORT(function, "Failed to acquire pipe handle!");
    return -1;
  }
  const MessageBytes request = requestMessage(code, &payload, sizeof(payload));
  int error = 0;
  if (!lease.pipe().send(request.data(), request.size(), error)) {
    CLIENT_REPORT(function, "%s Failed to write (%d)", name, error);
    lease.broken();
    return -2;
  }
  const int64_t bound = replyBounds().requestMs;
  const PipeReceive outcome = receiveReply(lease.pipe(), reply, replySize, bound, error);
  if (outcome == PipeReceive::TimedOut) return replyNotAnswered(client, lease, nullptr, function, name, bound);
  if (outcome != PipeReceive::Complete) {
    CLIENT_REPORT(function, "%s Failed to read response data", name);
    if (brokeOff(outcome)) {
      lease.broken();
    } else {
      lease.replace();
    }
    return -3;
  }
  return 0;
}

}  // namespace

uint32_t get_slot_index(QuendalClient* client, uint64_t address) {
  QuendalSlotRequest reply{};
  const int status = slotExchange(client, "get_slot_index", "IOC_GET_SLOT_INDEX", quendal::IOC_GET_SLOT_INDEX,
                                  QuendalSlotRequest{address, 0}, &reply, sizeof(reply));
  return status != 0 ? static_cast<uint32_t>(status) : reply.slot;
}

uint8_t* quendal_get_buf(QuendalClient* client, uint64_t address) {
  int status = 0;
  return quendal_get_slot(client, address, status);
}

uint8_t* quendal_get_slot(QuendalClient* client, uint64_t address, int& status) {
  status = -1;
  if (client == nullptr) {
    CLIENT_REPORT("quendal_get_buf", "Invalid handle!");
    return nullptr;
  }
  const uint32_t slot = get_slot_index(client, address);
  if (slot == static_cast<uint32_t>(kQuendalClientTimeout)) {
    status = kQuendalClientTimeout;
    return nullptr;
  }
  if (slot == kQuendalNoFreeSlot) {
    status = kQuendalSlotsBusy;
    return nullptr;
  }
  if (slot >= kQuendalSlotCount) {
    CLIENT_REPORT("quendal_get_buf", "Invalid slot index received: %d", static_cast<int>(slot));
    return nullptr;
  }
  if (client->view == nullptr) return nullptr;
  // The section may hold fewer than 32 slots: a slot must lie inside the view.
  if ((uint64_t{slot} + 1) * kQuendalSlotSize > client->section.size()) {
    CLIENT_REPORT("quendal_get_buf", "Invalid slot index received: %d", static_cast<int>(slot));
    return nullptr;
  }
  status = 0;
  return client->view + uint64_t{slot} * kQuendalSlotSize;
}

int quendal_release_slot(QuendalClient* client, uint64_t address, uint32_t slot) {
  uint32_t acknowledgement = 0;
  const int status = slotExchange(client, "quendal_release_slot", "IOC_RELEASE_SLOT_INDEX",
                                  quendal::IOC_RELEASE_SLOT_INDEX, QuendalSlotRequest{address, slot},
                                  &acknowledgement, sizeof(acknowledgement));
  if (status != 0) return status;
  if (acknowledgement != kQuendalAcknowledgement) {
    CLIENT_REPORT("quendal_release_slot", "IOC_RELEASE_SLOT_INDEX Failed: %d", static_cast<int>(acknowledgement));
    return -7;
  }
  return 0;
}

bool quendal_is_lost(const QuendalClient* client) { return client != nullptr && client->lost; }

std::string quendal_lost_reason(QuendalClient* client) {
  if (client == nullptr) return {};
  std::lock_guard lock(client->poolMutex);
  return client->lostReason;
}

void client_log(int level, std::FILE* stream, const char* tag, const char* function, unsigned line,
                const char* format, ...) {
  if (level > g_verbosity.load(std::memory_order_relaxed)) return;
  flockfile(stream);
  std::fprintf(stream, "[%s] ", tag);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stream, format, arguments);
  va_end(arguments);
  std::fprintf(stream, " (%s:%u)\n", function, line);
  funlockfile(stream);
}

int setClientVerbosity(int verbosity) { return g_verbosity.exchange(verbosity); }

PipeOpenTimings setPipeOpenTimings(PipeOpenTimings timings) {
  std::lock_guard lock(timingsMutex());
  return std::exchange(timingsValue(), timings);
}

PipeOpenTimings pipeOpenTimings() {
  std::lock_guard lock(timingsMutex());
  return timingsValue();
}

ReplyBounds setReplyBounds(ReplyBounds bounds) {
  std::lock_guard lock(timingsMutex());
  return std::exchange(boundsValue(), bounds);
}

ReplyBounds replyBounds() {
  std::lock_guard lock(timingsMutex());
  return boundsValue();
}

}  // namespace vantorel
