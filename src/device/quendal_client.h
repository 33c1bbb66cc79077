#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/message_pipe.h"
#include "platform/shared_section.h"

// The runtime's side of the QUENDAL USB host service: the device listing on the
// service's main pipe and, per device, a pool of connections to the device's
// pipe plus a view of its shared-memory section. Every device request is one
// message each way on one connection; bulk data travels through 2 MiB slots of
// the section that the service assigns per transfer.

namespace vantorel {

inline constexpr uint64_t kQuendalSlotSize = 0x200000;
inline constexpr uint32_t kQuendalSlotCount = 32;
inline constexpr int kQuendalMaxDevices = 64;
inline constexpr int kQuendalPoolHandles = 32;
inline constexpr uint32_t kQuendalAcknowledgement = 0xBEEF;
// Request word of the main pipe's device listing.
inline constexpr uint32_t kQuendalListRequest = 1;
// The result of a request whose reply did not come within its bound.
inline constexpr int kQuendalClientTimeout = -138;
// The slot number a service answers when every slot stayed busy through its
// wait for one; a slot lookup that gets it yields kQuendalSlotsBusy.
inline constexpr uint32_t kQuendalNoFreeSlot = 0x7fffffff;
inline constexpr int kQuendalSlotsBusy = -139;
// quendal_ask_device could not connect to the device's pipe.
inline constexpr int kQuendalNotConnected = -140;
// Services from this version on take a read's slot back when the reader says
// it has copied the bytes out (IOC_RELEASE_SLOT_INDEX), and answer an
// allocation they cannot serve with address 0 and, in the size field, the
// most they could still hand out at once.
inline constexpr uint32_t kQuendalReleasingServiceVersion = 0x00010003;

// Request codes: bits 0-7 number, 8-15 type letter, 16-29 payload size, 30-31 direction.
namespace quendal {
inline constexpr uint32_t IOC_VERSION = 0x00005201;
inline constexpr uint32_t IOC_ALLOC_CMA = 0xc0105202;
inline constexpr uint32_t IOC_FREE_CMA = 0x40085203;
inline constexpr uint32_t IOC_WRITE_CMA = 0x40205204;
inline constexpr uint32_t IOC_READ_CMA = 0xc0205205;
inline constexpr uint32_t IOC_WRITE_MEM = 0x40205206;
inline constexpr uint32_t IOC_POST_INFER = 0x40045207;
inline constexpr uint32_t IOC_WAIT_DONE = 0x400c5208;
inline constexpr uint32_t IOC_LOCK_CORE = 0xc00d520c;
inline constexpr uint32_t IOC_UNLOCK_CORE = 0x4004520d;
inline constexpr uint32_t IOC_DRIVER_INFO = 0x80605213;
inline constexpr uint32_t IOC_HOST_DRIVER_INFO = 0x80244800;
inline constexpr uint32_t IOC_GET_SLOT_INDEX = 0xc00c4801;
inline constexpr uint32_t IOC_RELEASE_SLOT_INDEX = 0x400c4802;

// How a device of the service is attached: a USB device, or a PCIe card
// that the service serves alike (a quendal-ra or quendal-rb kind).
inline constexpr uint32_t kUsbDevice = 0;
inline constexpr uint32_t kPcieCard = 1;

inline constexpr uint8_t kDeviceType = 'R';
inline constexpr uint8_t kHostType = 'H';

constexpr uint32_t requestNumber(uint32_t code) { return code & 0xff; }
constexpr uint8_t requestType(uint32_t code) { return static_cast<uint8_t>((code >> 8) & 0xff); }
constexpr uint32_t payloadSize(uint32_t code) { return (code >> 16) & 0x3fff; }
// What the device pipe answers to a device request number.
enum class ReplyKind {
  Unsupported,      // 0, 16, 17, 18 and above 22
  Version,          // 8 bytes; the first word is the result
  Payload,          // payload-size bytes, into the payload
  DriverInfo,       // 96 bytes, into the payload
  MonitorInfo,      // 2576 bytes, into the payload
  Value,            // one word, the result
  Acknowledgement,  // one word, 0xBEEF on success
};
ReplyKind replyKind(uint32_t number);
// Bytes of the reply to a device request of that number.
uint32_t replySize(uint32_t number, uint32_t payloadBytes);
}  // namespace quendal

// Request names by number, as messages show them; "Invalid cmd" above 22.
const char* quendalRequestName(uint32_t number);

#pragma pack(push, 1)
struct QuendalDeviceEntry {
  uint32_t id;
  char name[64];  // zero-terminated
};
struct QuendalAllocRequest {
  uint64_t size;
  uint64_t address;  // 0 in the request, the block's address in the reply
};
struct QuendalTransferRequest {
  uint64_t host;    // the data's host address
  uint64_t size;    // at most one slot
  uint64_t offset;  // in the allocation, or in the on-chip region
  uint64_t start;   // the allocation's start; on-chip: region tag in the upper 32 bits
};
struct QuendalCoreRequest {
  uint16_t cluster;
  uint16_t core;
};
struct QuendalWaitRequest {
  uint64_t timeoutMs;
  uint16_t cluster;
  uint16_t core;
};
struct QuendalLockRequest {
  uint64_t token;    // reply
  uint16_t cluster;  // reply: 0 = cluster 0
  uint16_t core;     // reply: 0 = core 0
  uint8_t selection;  // 1 when core 0 of cluster 0 is asked for
};
struct QuendalNpuDriverInfo {
  uint8_t reserved0[6];
  uint16_t npuDriverRevision;
  uint8_t reserved1[16];
  uint32_t targetWord;  // bit 0 set: bits 1-4 hold the chip revision; clear: revision 0
  uint32_t attachment;  // quendal::kUsbDevice or quendal::kPcieCard
  uint8_t reserved2[64];
};
struct QuendalHostDriverInfo {
  uint8_t reserved0[6];
  uint16_t hostDriverRevision;
  uint8_t reserved1[24];
  uint16_t requiredNpuDriverRevision;
  uint8_t reserved2[2];
};
struct QuendalSlotRequest {
  uint64_t address;
  uint32_t slot;  // reply
};
#pragma pack(pop)
static_assert(sizeof(QuendalDeviceEntry) == 68);
static_assert(sizeof(QuendalAllocRequest) == quendal::payloadSize(quendal::IOC_ALLOC_CMA));
static_assert(sizeof(QuendalTransferRequest) == quendal::payloadSize(quendal::IOC_WRITE_CMA));
static_assert(sizeof(QuendalCoreRequest) == quendal::payloadSize(quendal::IOC_POST_INFER));
static_assert(sizeof(QuendalWaitRequest) == quendal::payloadSize(quendal::IOC_WAIT_DONE));
static_assert(sizeof(QuendalLockRequest) == quendal::payloadSize(quendal::IOC_LOCK_CORE));
static_assert(sizeof(QuendalNpuDriverInfo) == quendal::payloadSize(quendal::IOC_DRIVER_INFO));
static_assert(sizeof(QuendalHostDriverInfo) == quendal::payloadSize(quendal::IOC_HOST_DRIVER_INFO));
static_assert(sizeof(QuendalSlotRequest) == quendal::payloadSize(quendal::IOC_GET_SLOT_INDEX));

// The main pipe's listing reply: a count, then at most 64 entries.
inline constexpr size_t kQuendalListReplySize = 4 + kQuendalMaxDevices * sizeof(QuendalDeviceEntry);

// The waits for the service of one question a scan asks a device, or of one
// open. Each wait has a bound of its own that measures the service's silence,
// not a busy machine's slowness: a connection fails once its listener says
// nothing for platform::kPipeConnectTimeoutMs (a listener that takes the
// connections queued before it is not silent, MessagePipe::connect), a reply
// once it has not come within its ReplyBounds, and a pipe that answers only
// busy is given up after PipeOpenTimings::busyTotalMs. The first wait that
// runs out stalls the service: a silent one is asked nothing more within
// this ServiceWait, and the caller says once, with reason(), why it went on
// without it.
class ServiceWait {
 public:
  // Whether the service did not answer in time, or the last pipe opened
  // stayed busy to the end of its wait.
  bool stalled() const { return stall_ != Stall::None; }
  // Whether the service did not answer in time: it is asked nothing more.
  bool silent() const { return stall_ == Stall::NotAnswered || stall_ == Stall::NoReply; }
  // What happened, e.g. "pipe 'quendal' did not answer a connection within 2 s".
  std::string reason() const;

  // Called by the opening of a pipe as it starts, and as it gives up. A busy
  // pipe says nothing of the next one, so opening() forgets it.
  void opening();
  void notAnswered(const std::string& pipe, int64_t boundMs);
  void stayedBusy(const std::string& pipe, int64_t busyNs);
  // `request` names what was asked, e.g. "IOC_DRIVER_INFO".
  void noReply(const std::string& pipe, std::string request, int64_t boundMs);

 private:
  enum class Stall { None, NotAnswered, Busy, NoReply };
  void stall(Stall kind, const std::string& pipe, int64_t boundMs);
  Stall stall_ = Stall::None;
  std::string pipe_;
  std::string request_;
  int64_t bound_ms_ = 0;
  int64_t busy_ns_ = 0;
};

// "pipe 'P' did not answer R within S s": why a request gave up on the service.
std::string noReplyReason(const std::string& pipe, const std::string& request, int64_t boundMs);

// One open device of the service.
struct QuendalClient {
  // Builds the names from the platform prefix, opens up to `handles` pipe
  // connections (stopping at the first failure) within `wait` and maps the
  // section.
  QuendalClient(std::string deviceName, int handles, ServiceWait& wait);
  ~QuendalClient();
  QuendalClient(const QuendalClient&) = delete;
  QuendalClient& operator=(const QuendalClient&) = delete;

  // Idle connections in the pool.
  size_t idleHandles();

  std::string name;
  std::string pipeName;
  std::string sharedMemoryName;
  std::deque<platform::MessagePipe> pool;  // given back and taken again at the back
  std::mutex poolMutex;
  platform::SharedSection section;
  uint8_t* view = nullptr;  // null when the section could not be mapped

  // The mapped section's identity; none when it could not be told for sure.
  std::optional<platform::SectionIdentity> sectionIdentity;
  // Bumped, under poolMutex, whenever the pool is dropped: a connection leased
  // before is closed at the end of its lease instead of going back.
  uint64_t generation = 0;
  // One check at a time of whether the service restarted.
  std::mutex checkMutex;
  // Set for good once the device's state at the service is gone or unknown:
  // the section carrying the name is not the one mapped (the service
  // restarted), nothing listens on the device's pipe any more (the service is
  // gone), or the service did not answer a request within its bound (a
  // request given up on may still be carried out). lostReason says which.
  std::atomic<bool> lost{false};
  std::string lostReason;  // written once, under poolMutex, before lost is set
};

// The service's device count (negative on failure, kQuendalClientTimeout when
// the service did not answer in time); copies at most min(count, max, 64)
// entries, and no more than the reply carried.
int quendal_list_devices(QuendalDeviceEntry* entries, int max);
// Within `wait`: a listing not answered in time leaves `wait` silent.
int quendal_list_devices(QuendalDeviceEntry* entries, int max, ServiceWait& wait);
int quendal_get_device_list(QuendalDeviceEntry* entries, int max);
// Null with errno ENOENT when the device is not listed or no connection opens.
QuendalClient* quendal_open(int deviceId);
// Within `wait`: also null once the service went silent during the open.
QuendalClient* quendal_open(int deviceId, ServiceWait& wait);
int quendal_close(QuendalClient* client);
// 0 or the request's value on success; -1 to -7 on failure, and
// kQuendalClientTimeout when the reply did not come within its bound: the
// client is then lost (see QuendalClient::lost).
int quendal_ioctl(QuendalClient* client, uint32_t code, void* payload);
// A request of an open: one not answered in time leaves `wait` silent
// instead of losing the client, and a silent `wait` sends nothing.
int quendal_ioctl(QuendalClient* client, uint32_t code, void* payload, ServiceWait& wait);
int quendal_host_ioctl(QuendalClient* client, uint32_t code, void* payload);
int quendal_host_ioctl(QuendalClient* client, uint32_t code, void* payload, ServiceWait& wait);
// Asks device `deviceName` one device request on a connection of its own,
// without opening the device (no listing, pool or section): what a scan needs
// to tell a device's kind. As quendal_ioctl within `wait`, and
// kQuendalNotConnected when no connection opened.
int quendal_ask_device(const std::string& deviceName, uint32_t code, void* payload, ServiceWait& wait);
// The slot the service assigns to a transfer for `address`; negative results
// come back as their uint32 image.
uint32_t get_slot_index(QuendalClient* client, uint64_t address);
// The slot's memory in the view, or null.
uint8_t* quendal_get_buf(QuendalClient* client, uint64_t address);
// As quendal_get_buf; `status` is 0, kQuendalClientTimeout when the slot
// request timed out, kQuendalSlotsBusy when the service had no slot free, or
// -1 for any other failure.
uint8_t* quendal_get_slot(QuendalClient* client, uint64_t address, int& status);
// Gives back the slot a read for `address` filled, once its bytes are copied
// out (services of kQuendalReleasingServiceVersion and later): 0, or negative
// on failure (-7 when the service refused it).
int quendal_release_slot(QuendalClient* client, uint64_t address, uint32_t slot);
// Whether the client's service restarted or went away since the client
// opened, or did not answer a request within its bound: the device's state
// there is gone or unknown, so no request is sent.
bool quendal_is_lost(const QuendalClient* client);
// Why the client is lost, e.g. "its USB host service restarted"; empty while it is not.
std::string quendal_lost_reason(QuendalClient* client);

// Writes "[tag] message (function:line)" to `stream` when `level` is at most the
// process-wide verbosity, which is 0 unless a test raises it.
void client_log(int level, std::FILE* stream, const char* tag, const char* function, unsigned line,
                const char* format, ...) __attribute__((format(printf, 6, 7)));
int setClientVerbosity(int verbosity);

// How long opening a pipe connection waits while the pipe answers busy: for
// a free instance up to busyWaitMs (then busySleepMs when none came free),
// 200 times, and no longer than busyTotalMs in all. A refused pipe is not
// tried again.
struct PipeOpenTimings {
  int busyWaitMs = 2000;
  int busySleepMs = 10;
  int busyTotalMs = 5000;
};
inline constexpr int kPipeBusyWaits = 200;
PipeOpenTimings setPipeOpenTimings(PipeOpenTimings timings);
PipeOpenTimings pipeOpenTimings();

// How long a reply is waited for before the connection is closed and the
// request fails with kQuendalClientTimeout. The device listing and the
// information requests of a scan or an open (version, driver information and
// the like) have queryMs; a
// wait for a run (WAIT_DONE) its own time-out plus waitMarginMs; a core lock
// no bound, as another user may hold the core, and ends only when the service
// goes away; every other request requestMs.
struct ReplyBounds {
  int64_t queryMs = 5000;
  int64_t requestMs = 30000;
  int64_t waitMarginMs = 5000;
};
ReplyBounds setReplyBounds(ReplyBounds bounds);
ReplyBounds replyBounds();

}  // namespace vantorel
