#include "device/quendal_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "core/runtime_thread.h"
#include "core/trace.h"
#include "hwprof/hardware_description.h"
#include "platform/process_fork.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

constexpr uint64_t kFailedTransfer = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kRequiredNpuDriverRevision = 1;
constexpr uint16_t kRequiredHostDriverRevision = 0;
constexpr uint64_t kRegionKeyMask = 0xffff00000;
constexpr int kClientTimeout = kQuendalClientTimeout;
constexpr int kGlobalCoreId = 0xfffe;

// An open's failure line, followed by the service's stall when there was one.
void openFailed(const std::string& line, const ServiceWait& wait) {
  if (wait.stalled()) {
    SPDLOG_ERROR("{}: the USB host service's {}.", line, wait.reason());
  } else {
    SPDLOG_ERROR("{}", line);
  }
}

// Statuses of a transfer whose slot could not be had.
constexpr int kNoSlotForDdrWrite = -1;
constexpr int kNoSlotForOnChipWrite = -2;
constexpr int kNoSlotForRead = -3;

// Region tags sent with on-chip writes, and the region type each stands for.
constexpr std::pair<int, uint32_t> kRegionTags[] = {
    {hwprof::IMEM, 1}, {hwprof::CLMEM, 2}, {hwprof::DLMEM, 3}, {hwprof::WMEM, 4}, {hwprof::RMEM, 5}, {hwprof::SRAM, 6},
};

// Cluster and core as the service numbers them: Cluster0 → 0, Core0 → 0.
QuendalCoreRequest wireCore(CoreId core) {
  return {static_cast<uint16_t>((static_cast<uint32_t>(core.cluster) >> 16) - 1),
          static_cast<uint16_t>(static_cast<uint32_t>(core.core) - 1)};
}

// Whether a connection that failed with `error` failed for want of memory.
bool outOfMemory(int error) { return error == ENOMEM || error == ENOBUFS; }

// The chip revision of a driver-information target word.
uint32_t targetRevision(uint32_t targetWord) { return (targetWord & 1) ? (targetWord >> 1) & 0xf : 0; }

struct TransferLocks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>> bySection;
};
// Never destroyed. A forked child keeps its own: the locks of the device
// objects it inherited may be held for good by threads that did not come
// along, and its own device objects share nothing with those.
constinit platform::PerProcess<TransferLocks> gTransferLocks;

// The transfer lock of the device behind `sectionName`, one per device in the
// process: every device object opened on it shares the slots of its section.
std::shared_ptr<std::mutex> transferLockOf(const std::string& sectionName) {
  TransferLocks& locks = gTransferLocks.get();
  std::lock_guard lock(locks.mutex);
  std::shared_ptr<std::mutex> shared = locks.bySection[sectionName].lock();
  if (!shared) {
    shared = std::make_shared<std::mutex>();
    locks.bySection[sectionName] = shared;
  }
  // Names of devices that are gone do not pile up.
  std::erase_if(locks.bySection, [](const auto& entry) { return entry.second.expired(); });
  return shared;
}

// A block of device memory the service handed out, freed at the end of the
// scope unless kept. The free needs no memory while a pooled connection is
// there; should it fail all the same, the service frees the block when this
// process's connections close.
class BlockGivenBack {
 public:
  BlockGivenBack(QuendalClient* client, uint64_t address) : client_(client), address_(address) {}
  ~BlockGivenBack() {
    if (address_ == 0) return;
    try {
      quendal_ioctl(client_, quendal::IOC_FREE_CMA, &address_);
    } catch (...) {
    }
  }
  BlockGivenBack(const BlockGivenBack&) = delete;
  BlockGivenBack& operator=(const BlockGivenBack&) = delete;

  void keep() { address_ = 0; }

 private:
  QuendalClient* client_;
  uint64_t address_;
};

}  // namespace

std::vector<QuendalDeviceEntry> getDeviceList() {
  ServiceWait wait;
  QuendalDeviceEntry entries[kQuendalMaxDevices] = {};
  const int count = quendal_list_devices(entries, kQuendalMaxDevices, wait);
  // No connection for want of memory says nothing of the service's devices.
  if (count == -1 && outOfMemory(errno)) throw std::bad_alloc();
  if (wait.stalled()) {
    SPDLOG_WARN("getDeviceList: the USB host service's {}; going on without USB devices.", wait.reason());
    return {};
  }
  if (count < 0) return {};
  if (count > kQuendalMaxDevices) {
    SPDLOG_WARN("{} QUENDAL devices are attached; only the first {} are visible.", count, kQuendalMaxDevices);
  }
  std::vector<QuendalDeviceEntry> list;
  // Entries the reply did not carry stay zeroed, so an empty name marks them.
  std::copy_if(entries, entries + std::min(count, kQuendalMaxDevices), std::back_inserter(list),
               [](const QuendalDeviceEntry& entry) { return entry.name[0] != '\0'; });
  return list;
}

namespace {

// What one device of a scan answered when asked for its driver information.
struct ScanAnswer {
  int status = kQuendalNotConnected;
  QuendalNpuDriverInfo info{};
  ServiceWait wait;
};

// Runs ask(0) .. ask(count - 1) side by side, the first on the calling
// thread, and returns once all have ended. What an ask throws (it finds no
// memory, say) is thrown here once every thread has ended, as is
// std::bad_alloc when a thread cannot be started: the devices it would have
// asked are not asked one after another, where each silent one would cost
// the scan a bound of its own.
void askSideBySide(size_t count, const std::function<void(size_t)>& ask) {
  std::vector<std::exception_ptr> thrown(count);
  const auto askOne = [&ask, &thrown](size_t i) noexcept {
    try {
      ask(i);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  {
    JoinedThreads threads(count);
    for (size_t i = 1; i < count; ++i) {
      try {
        threads.start([&askOne, i] { askOne(i); });
      } catch (const std::system_error&) {
        // No thread to be had is no memory for one: the system could not map its stack.
        throw std::bad_alloc();
      }
    }
    if (count > 0) askOne(0);
  }
  for (const std::exception_ptr& exception : thrown) {
    if (exception) std::rethrow_exception(exception);
  }
}

// The warning of a device the scan leaves out: the Part's line, with what
// the service did not answer before its "; ignoring.".
void leftOut(const char* what, int id, const ServiceWait& wait) {
  if (wait.stalled()) {
    SPDLOG_WARN("{} QUENDAL device #{}: the USB host service's {}; ignoring.", what, id, wait.reason());
  } else {
    SPDLOG_WARN("{} QUENDAL device #{}; ignoring.", what, id);
  }
}

}  // namespace

QuendalScan QuendalDevice::scanServiceDevices() {
  QuendalScan devices;
  const std::vector<QuendalDeviceEntry> list = getDeviceList();
  // Each device is asked on one connection of its own, not opened whole, and
  // all at once: a device that does not answer holds up the scan for its own
  // bound only, and the others are asked all the same.
  std::vector<ScanAnswer> answers(list.size());
  askSideBySide(list.size(), [&](size_t i) {
    answers[i].status = quendal_ask_device(list[i].name, quendal::IOC_DRIVER_INFO, &answers[i].info, answers[i].wait);
    // Left out, the device would shift the numbers of those after it.
    if (answers[i].status == kQuendalNotConnected && outOfMemory(errno)) throw std::bad_alloc();
  });
  for (size_t i = 0; i < list.size(); ++i) {
    const int id = static_cast<int>(list[i].id);
    const ScanAnswer& answer = answers[i];
    if (answer.status == kQuendalNotConnected) {
      leftOut("Failed to open", id, answer.wait);
      continue;
    }
    if (answer.status != 0) {
      leftOut("Failed to query driver info of", id, answer.wait);
      continue;
    }
    const uint32_t revision = targetRevision(answer.info.targetWord);
    if (revision > 1) {
      SPDLOG_WARN("QUENDAL device #{} is unknown QUENDAL target device; ignoring.", id);
      continue;
    }
    auto& kind = answer.info.attachment == quendal::kPcieCard ? devices.cards : devices.usb;
    kind[revision].push_back(id);
  }
  return devices;
}

std::map<uint32_t, std::vector<int>> QuendalDevice::scanByDeviceType(bool usb) {
  QuendalScan devices = scanServiceDevices();
  return usb ? std::move(devices.usb) : std::move(devices.cards);
}

std::vector<int> QuendalDevice::getDeviceNumbers(bool usb, uint32_t revision) {
  const auto devices = scanByDeviceType(usb);
  const auto found = devices.find(revision);
  std::vector<int> numbers;
  if (found == devices.end()) return numbers;
  for (size_t i = 0; i < found->second.size(); ++i) numbers.push_back(static_cast<int>(i));
  return numbers;
}

std::unique_ptr<Driver> QuendalDevice::create(uint32_t revision, int index, bool usb, StatusCode& status) {
  status = StatusCode::Driver_NotInitialized;
  const auto devices = scanByDeviceType(usb);
  const auto found = devices.find(revision);
  if (found == devices.end() || index < 0 || static_cast<size_t>(index) >= found->second.size()) {
    SPDLOG_ERROR("QUENDAL device #{} not found.", index);
    return nullptr;
  }
  // The open's waits are its own: what the scan spent does not shorten them.
  auto device = std::make_unique<QuendalDevice>(found->second[static_cast<size_t>(index)], usb);
  if (device->client() == nullptr) return nullptr;
  status = StatusCode::OK;
  return device;
}

QuendalDevice::QuendalDevice(int deviceId, bool usb) {
  ServiceWait wait;
  if (!open(deviceId, usb, wait)) client_.reset();
}

QuendalDevice::~QuendalDevice() = default;

bool QuendalDevice::open(int deviceId, bool usb, ServiceWait& wait) {
  usb_ = usb;
  client_.reset(quendal_open(deviceId, wait));
  if (!client_) {
    openFailed(fmt::format("Failed to open device file (dev_no: {})", deviceId), wait);
    return false;
  }
  transfer_mutex_ = transferLockOf(client_->sharedMemoryName);

  QuendalNpuDriverInfo info{};
  if (quendal_ioctl(client_.get(), quendal::IOC_DRIVER_INFO, &info, wait) != 0) {
    openFailed(fmt::format("Failed to get NPU driver info. (dev_no: {})", deviceId), wait);
    return false;
  }
  // Non-USB kinds are served only as the cards the service reports.
  const bool card = info.attachment == quendal::kPcieCard;
  if (!usb && !card) {
    SPDLOG_ERROR("Windows OS does not support non-usb type quendal model.");
    return false;
  }
  if (usb && card) {
    SPDLOG_ERROR("QUENDAL device #{} is a PCIe card, not a USB device.", deviceId);
    return false;
  }
  const uint32_t npuRevision = info.npuDriverRevision;
  if (npuRevision != kRequiredNpuDriverRevision) {
    SPDLOG_ERROR("Driver revision number({}) is not matched. (Required : {})", npuRevision,
                 kRequiredNpuDriverRevision);
    SPDLOG_ERROR("{} is too old, please update to latest version.",
                 npuRevision > kRequiredNpuDriverRevision ? "nq Runtime" : "Driver");
    return false;
  }

  std::string hwName;
  switch (targetRevision(info.targetWord)) {
    case 0:
      hwName = "quendal-ra";
      break;
    case 1:
      hwName = usb ? "quendal-rb-usb" : "quendal-rb";
      break;
    default:
      SPDLOG_ERROR("Unknown QUENDAL target device {} detected.", targetRevision(info.targetWord));
      return false;
  }

  QuendalHostDriverInfo host{};
  if (quendal_ioctl(client_.get(), quendal::IOC_HOST_DRIVER_INFO, &host, wait) != 0) {
    openFailed(fmt::format("Failed to get host USB driver info. (dev_no: {})", deviceId), wait);
    return false;
  }
  const uint32_t hostRevision = host.hostDriverRevision;
  if (hostRevision != kRequiredHostDriverRevision) {
    SPDLOG_ERROR("Host USB Driver revision number({}) is not matched. (Required : {})", hostRevision,
                 kRequiredHostDriverRevision);
    SPDLOG_ERROR("{} is too old, please update to latest version.", "nq Runtime");
    return false;
  }
  const uint32_t requiredNpuRevision = host.requiredNpuDriverRevision;
  if (npuRevision != requiredNpuRevision) {
    SPDLOG_ERROR("NPU Driver revision number({}) is not matched. (Required : {})", npuRevision, requiredNpuRevision);
    SPDLOG_ERROR("{} is too old, please update to latest version.",
                 npuRevision > requiredNpuRevision ? "Host USB Driver" : "NPU Driver");
    return false;
  }

  service_version_ = static_cast<uint32_t>(quendal_ioctl(client_.get(), quendal::IOC_VERSION, nullptr, wait));
  if (wait.silent()) {
    openFailed(fmt::format("Failed to get the service version. (dev_no: {})", deviceId), wait);
    return false;
  }
  opened_ = true;
  buildRegions(hwName);
  return true;
}

void QuendalDevice::buildRegions(const std::string& hwName) {
  hwprof::HardwareDescription description(hwName);
  for (const int clusterId : description.getClusterIds()) {
    hwprof::ClusterDescription& cluster = description.getOrCreateCluster(clusterId);
    for (const int coreId : cluster.getCoreIds()) {
      if (coreId == kGlobalCoreId) continue;
      const hwprof::CoreDescription& core = cluster.getOrCreateCore(coreId);
      for (const auto& [type, tag] : kRegionTags) {
        const uint64_t base = core.getRegionAddress(type);
        // A core without that region has nothing there to write.
        if (base == 0) continue;
        regions_.emplace(base, Region{tag, static_cast<uint32_t>(clusterId), static_cast<uint32_t>(coreId)});
      }
    }
  }
}

bool QuendalDevice::lost(const char* operation) {
  if (!quendal_is_lost(client_.get())) return false;
  {
    std::unique_lock lock(allocations_mutex_);
    allocations_.clear();
  }
  SPDLOG_ERROR("{}: QUENDAL device {} is lost: {}; open the device again.", operation, client_->name,
               quendal_lost_reason(client_.get()));
  return true;
}

unsigned int QuendalDevice::getPageSize() { return 4096; }

QuendalDevice::Allocation* QuendalDevice::findBlock(uint64_t address, uint64_t length, uint64_t& start) {
  uint64_t end = 0;
  if (__builtin_add_overflow(address, length, &end)) return nullptr;
  auto next = allocations_.upper_bound(address);
  if (next == allocations_.begin()) return nullptr;
  auto& [blockStart, block] = *std::prev(next);
  // Recorded blocks never wrap: allocateModelMemory refuses those.
  if (end > blockStart + block.size) return nullptr;
  start = blockStart;
  return &block;
}

bool QuendalDevice::findAllocation(uint64_t address, uint64_t length, uint64_t& start) {
  std::shared_lock lock(allocations_mutex_);
  return findBlock(address, length, start) != nullptr;
}

int QuendalDevice::writeThroughSlots(uint32_t code, uint64_t slotAddress, uint64_t offset, uint64_t lastWord,
                                     uint64_t length, const uint8_t* source, int noSlotStatus) {
  for (uint64_t done = 0; done < length;) {
    const uint64_t piece = std::min(length - done, kQuendalSlotSize);
    std::lock_guard lock(*transfer_mutex_);
    int slotStatus = 0;
    uint8_t* slot = quendal_get_slot(client_.get(), slotAddress, slotStatus);
    if (slot == nullptr) {
      if (quendal_is_lost(client_.get())) return noSlotStatus;
      if (slotStatus == kQuendalSlotsBusy) return slotsBusy(noSlotStatus);
      SPDLOG_ERROR("Failed to get the shared memory!");
      return slotStatus == kClientTimeout ? kClientTimeout : noSlotStatus;
    }
    std::memcpy(slot, source + done, piece);
    QuendalTransferRequest request{reinterpret_cast<uint64_t>(source + done), piece, offset + done, lastWord};
    const int status = quendal_ioctl(client_.get(), code, &request);
    if (status != 0) return status;
    done += piece;
  }
  return 0;
}

int QuendalDevice::readThroughSlots(uint64_t start, uint64_t offset, uint64_t length, uint8_t* destination) {
  for (uint64_t done = 0; done < length;) {
    const uint64_t piece = std::min(length - done, kQuendalSlotSize);
    std::lock_guard lock(*transfer_mutex_);
    int slotStatus = 0;
    const uint8_t* slot = quendal_get_slot(client_.get(), start, slotStatus);
    if (slot == nullptr) {
      if (quendal_is_lost(client_.get())) return kNoSlotForRead;
      if (slotStatus == kQuendalSlotsBusy) return slotsBusy(kNoSlotForRead);
      SPDLOG_ERROR("Failed to get the shared memory!");
      return slotStatus == kClientTimeout ? kClientTimeout : kNoSlotForRead;
    }
    QuendalTransferRequest request{reinterpret_cast<uint64_t>(destination + done), piece, offset + done, start};
    const int status = quendal_ioctl(client_.get(), quendal::IOC_READ_CMA, &request);
    if (status != 0) return status;
    std::memcpy(destination + done, slot, piece);
    // The bytes are out: the slot goes back now, so that a reader that then
    // idles holds none. Should the release fail, the service still takes the
    // slot back at the next slot request or when this process goes.
    if (serviceAtLeast(kQuendalReleasingServiceVersion)) {
      quendal_release_slot(client_.get(), start, static_cast<uint32_t>((slot - client_->view) / kQuendalSlotSize));
    }
    done += piece;
  }
  return 0;
}

int QuendalDevice::slotsBusy(int noSlotStatus) const {
  SPDLOG_ERROR("Failed to get the shared memory! No transfer slot of QUENDAL device {} was free within the service's "
               "wait.",
               client_->name);
  return noSlotStatus;
}

uint64_t QuendalDevice::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, const void* source) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "write device");
  if (length == 0) return 0;
  if (lost("writeMemoryBuffer")) return kFailedTransfer;
  const auto* bytes = static_cast<const uint8_t*>(source);
  int status = 0;
  if (base >= ddr_base_) {
    uint64_t address = 0;
    uint64_t start = 0;
    if (__builtin_add_overflow(base, offset, &address) || !findAllocation(address, length, start)) {
      return kFailedTransfer;
    }
    status = writeThroughSlots(quendal::IOC_WRITE_CMA, start, address - start, start, length, bytes,
                               kNoSlotForDdrWrite);
  } else {
    const uint64_t key = base & kRegionKeyMask;
    const auto region = regions_.find(key);
    if (region == regions_.end()) {
      SPDLOG_ERROR("Not allowed non DDR base address, 0x{:x}", base);
      return kFailedTransfer;
    }
    status = writeThroughSlots(quendal::IOC_WRITE_MEM, 0, base - key + offset, uint64_t{region->second.tag} << 32,
                               length, bytes, kNoSlotForOnChipWrite);
  }
  if (status != 0) {
    if (!lost("writeMemoryBuffer")) SPDLOG_ERROR("Failed to writeMemoryBuffer, {}", status);
    return kFailedTransfer;
  }
  return length;
}

uint64_t QuendalDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t length, void* destination) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "read device");
  if (length == 0) return 0;
  if (lost("readMemoryBuffer")) return kFailedTransfer;
  if (base < ddr_base_) {
    SPDLOG_ERROR("Not available to read IMEM|CMEM|DMEM|L2SRAM");
    return kFailedTransfer;
  }
  uint64_t address = 0;
  uint64_t start = 0;
  if (__builtin_add_overflow(base, offset, &address) || !findAllocation(address, length, start)) {
    return kFailedTransfer;
  }
  const int status = readThroughSlots(start, address - start, length, static_cast<uint8_t*>(destination));
  if (status != 0) {
    if (!lost("readMemoryBuffer")) SPDLOG_ERROR("Failed to readMemoryBuffer, {}", status);
    return kFailedTransfer;
  }
  return length;
}

int QuendalDevice::writeRegister(uint64_t, uint32_t) { return 0; }

uint32_t QuendalDevice::readRegister(uint64_t) { return 0; }

StatusCode QuendalDevice::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t) {
  if (lost("allocateModelMemory")) return StatusCode::Driver_FailedToAllocateModelMemory;
  QuendalAllocRequest request{size, 0};
  if (quendal_ioctl(client_.get(), quendal::IOC_ALLOC_CMA, &request) != 0) {
    // A lost device says so; any other failure stays without a line.
    lost("allocateModelMemory");
    return StatusCode::Driver_FailedToAllocateModelMemory;
  }
  const uint64_t placed = request.address;
  if (placed == 0) {
    // The service's answer when it has no room; newer ones also say how much they have.
    if (serviceAtLeast(kQuendalReleasingServiceVersion)) {
      SPDLOG_ERROR("allocateModelMemory: the memory of QUENDAL device {} is exhausted: {} bytes asked, {} bytes free",
                   client_->name, size, request.size);
    } else {
      SPDLOG_ERROR("allocateModelMemory: the memory of QUENDAL device {} is exhausted: {} bytes asked", client_->name,
                   size);
    }
    return StatusCode::Driver_FailedToAllocateModelMemory;
  }
  if (placed < ddr_base_) {
    SPDLOG_ERROR("Model memory of {} bytes placed at 0x{:x}, below the DDR base 0x{:x}", size, placed, ddr_base_);
    return StatusCode::Driver_FailedToAllocateModelMemory;
  }
  // Recording the block may find no memory: it goes back on every way out but its record.
  BlockGivenBack unrecorded(client_.get(), placed);
  {
    std::unique_lock lock(allocations_mutex_);
    // An empty block still owns its start address.
    uint64_t end = 0;
    bool taken = __builtin_add_overflow(placed, std::max<uint64_t>(size, 1), &end);
    const auto next = allocations_.lower_bound(placed);
    if (next != allocations_.end() && next->first < end) taken = true;
    if (next != allocations_.begin()) {
      const auto& [start, block] = *std::prev(next);
      if (start + std::max<uint64_t>(block.size, 1) > placed) taken = true;
    }
    if (!taken) {
      allocations_.emplace(placed, Allocation{size, 0});
      unrecorded.keep();
      *address = placed;
      return StatusCode::OK;
    }
  }
  SPDLOG_ERROR("Model memory of {} bytes placed at 0x{:x} overlaps an allocated block; given back", size, placed);
  return StatusCode::Driver_FailedToAllocateModelMemory;
}

StatusCode QuendalDevice::freeModelMemory(uint64_t address) {
  if (lost("freeModelMemory")) return StatusCode::Driver_FailedToFreeModelMemory;
  int status = 0;
  {
    // Held across the request: once the service has freed the block it may hand
    // the address out again, and that allocation must not find it still recorded.
    std::unique_lock lock(allocations_mutex_);
    // Whoever frees a block is done with its window, whatever the service answers.
    windows_.erase(address);
    const auto found = allocations_.find(address);
    if (found == allocations_.end()) {
      SPDLOG_ERROR("No model memory for mem_addr=0x{:x}", address);
      return StatusCode::Driver_WrongBaseAddress;
    }
    uint64_t request = address;
    status = quendal_ioctl(client_.get(), quendal::IOC_FREE_CMA, &request);
    if (status == 0) {
      allocations_.erase(found);
      return StatusCode::OK;
    }
  }
  if (!lost("freeModelMemory")) SPDLOG_ERROR("Failed to free Model Memory, {}", status);
  return StatusCode::Driver_FailedToFreeModelMemory;
}

StatusCode QuendalDevice::postInfer(const std::vector<CoreId>& cores) {
  if (cores.size() != 1) {
    SPDLOG_ERROR("Expected exactly one target core, got {}.", cores.size());
    return StatusCode::Driver_FailedToPostInfer;
  }
  if (lost("postInfer")) return StatusCode::Driver_FailedToPostInfer;
  QuendalCoreRequest request = wireCore(cores.front());
  const int status = quendal_ioctl(client_.get(), quendal::IOC_POST_INFER, &request);
  if (status != 0) {
    if (lost("postInfer")) return StatusCode::Driver_FailedToPostInfer;
    SPDLOG_ERROR("Failed to post infer command. retval: {}", status);
    return StatusCode::Driver_FailedToPostInfer;
  }
  return StatusCode::OK;
}

StatusCode QuendalDevice::postInferWithStart(const std::vector<CoreId>&, uint32_t) { return StatusCode::OK; }

StatusCode QuendalDevice::lockCore(const std::vector<CoreId>& candidates, CoreId* locked, CoreMode,
                                   uint64_t* previousSequence, uint64_t* sequence) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "lock core");
  QuendalLockRequest request{};
  for (const CoreId& candidate : candidates) {
    if (candidate.cluster != Cluster::Cluster0) {
      SPDLOG_ERROR("Unexpected cluster, {}", static_cast<int32_t>(candidate.cluster));
      return StatusCode::Model_NoTargetCores;
    }
    if (candidate.core != Core::Core0) {
      SPDLOG_ERROR("Unexpected core, {}", static_cast<int32_t>(candidate.core));
      return StatusCode::Model_NoTargetCores;
    }
    request.selection = 1;
  }
  if (lost("lockCore")) return StatusCode::Driver_FailedToLockCore;
  const int status = quendal_ioctl(client_.get(), quendal::IOC_LOCK_CORE, &request);
  if (status != 0) {
    if (lost("lockCore")) return StatusCode::Driver_FailedToLockCore;
    SPDLOG_ERROR("Failed to lock core. retval: {}", status);
    return StatusCode::Driver_FailedToLockCore;
  }
  if (locked != nullptr) {
    *locked = CoreId{request.cluster == 0 ? Cluster::Cluster0 : Cluster::Error,
                     request.core == 0 ? Core::Core0 : Core::Error};
  }
  if (sequence != nullptr) *sequence = request.token;
  if (previousSequence != nullptr) *previousSequence = request.token - 1;
  return StatusCode::OK;
}

StatusCode QuendalDevice::unlockCore(CoreId core, CoreMode) {
  TraceScope scope(traceEventRecorder(), TraceCategory{}, "unlock core");
  if (lost("unlockCore")) return StatusCode::Driver_FailedToUnlockCore;
  QuendalCoreRequest request = wireCore(core);
  const int status = quendal_ioctl(client_.get(), quendal::IOC_UNLOCK_CORE, &request);
  if (status != 0) {
    if (lost("unlockCore")) return StatusCode::Driver_FailedToUnlockCore;
    SPDLOG_ERROR("Failed to unlock core. retval: {}", status);
    return StatusCode::Driver_FailedToUnlockCore;
  }
  return StatusCode::OK;
}

void* QuendalDevice::getMappedHostAddress(uint64_t address, uint64_t length, StatusCode* status) {
  if (usb_) return Driver::getMappedHostAddress(address, length, status);
  uint64_t start = 0;
  std::unique_lock lock(allocations_mutex_);
  const Allocation* block = findBlock(address, length, start);
  if (block == nullptr) {
    SPDLOG_ERROR("No model memory holds 0x{:x} + {} bytes to map", address, length);
    if (status != nullptr) *status = StatusCode::Driver_WrongBaseAddress;
    return nullptr;
  }
  std::unique_ptr<uint8_t[]>& window = windows_[start];
  if (window == nullptr) {
    window.reset(new (std::nothrow) uint8_t[std::max<uint64_t>(block->size, 1)]());
    if (window == nullptr) {
      windows_.erase(start);
      SPDLOG_ERROR("No host memory for a window of {} bytes over 0x{:x}", block->size, start);
      if (status != nullptr) *status = StatusCode::Driver_FailedToAllocateHostMemory;
      return nullptr;
    }
  }
  if (status != nullptr) *status = StatusCode::OK;
  return window.get() + (address - start);
}

StatusCode QuendalDevice::syncMappedMemory(uint64_t address, uint64_t offset, uint64_t length, bool toDevice) {
  if (usb_ || length == 0) return StatusCode::OK;
  if (lost("syncMappedMemory")) return StatusCode::Driver_FailedToSyncMappedMemory;
  uint64_t at = 0;
  int result = 0;
  {
    // Held across the transfer: the block and its window stay while the bytes move.
    std::shared_lock lock(allocations_mutex_);
    uint64_t start = 0;
    const bool held = !__builtin_add_overflow(address, offset, &at) && findBlock(at, length, start) != nullptr;
    const auto window = held ? windows_.find(start) : windows_.end();
    if (window == windows_.end()) {
      SPDLOG_ERROR("No mapped model memory holds 0x{:x} + {} bytes", at, length);
      return StatusCode::Driver_FailedToSyncMappedMemory;
    }
    uint8_t* bytes = window->second.get() + (at - start);
    result = toDevice ? writeThroughSlots(quendal::IOC_WRITE_CMA, start, at - start, start, length, bytes,
                                          kNoSlotForDdrWrite)
                      : readThroughSlots(start, at - start, length, bytes);
  }
  if (result != 0) {
    if (!lost("syncMappedMemory")) SPDLOG_ERROR("Failed to syncMappedMemory, {}", result);
    return StatusCode::Driver_FailedToSyncMappedMemory;
  }
  return StatusCode::OK;
}

bool QuendalDevice::waitCore(CoreId core, uint64_t timeoutNs, uint64_t) {
  if (lost("waitCore")) return false;
  const QuendalCoreRequest wire = wireCore(core);
  QuendalWaitRequest request{timeoutNs / 1'000'000, wire.cluster, wire.core};
  const int status = quendal_ioctl(client_.get(), quendal::IOC_WAIT_DONE, &request);
  if (status == 0) return true;
  if (lost("waitCore")) return false;
  if (status == kClientTimeout) {
    SPDLOG_ERROR("Timeout. (retval: {})", status);
  } else {
    SPDLOG_ERROR("Failed to wait until done interrupt. (retval: {})", status);
  }
  return false;
}

bool QuendalDevice::isHardwareDevice() { return opened_; }

bool serviceGone(Driver& driver) {
  const auto* device = dynamic_cast<const QuendalDevice*>(&driver);
  return device != nullptr && quendal_is_lost(device->client());
}

}  // namespace vantorel
