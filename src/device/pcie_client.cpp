/*
 * Client of the PCIe device driver: SystemDriver owns a PCIeDriver, which opens the device file
 * through SystemDriverInterface and turns each operation into an I/O control request whose
 * completion is settled back into the caller's record. DMA buffers are NativeMemory objects that
 * are mapped when constructed, reference counted, and unmapped and freed on their last release. A
 * buffer whose unmap fails is chained onto the driver's kept list and freed only in the PCIeDriver
 * destructor, after the device file is closed. Requests that must not fail for lack of memory (DMA
 * unmap, device-memory free, run) can be made ahead and reused. An ordinary request waits up to a
 * process-wide time limit, and after that it is cancelled and waited out.
 */
#include "device/pcie_client.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "vcommon/host_block.h"

namespace vantorel {

namespace {

using platform::IoOutcome;

// The interface revision that a verbose open() demands of the driver's info record.
constexpr uint16_t kRequiredInterfaceRevision = 2;
constexpr const char* kDriverName = "PCIe(WDF) driver";
// Runs are waited for in steps of this length; kRunStepMs must hold the same count so that the
// budget arithmetic in awaitRun matches the waits.
constexpr auto kRunStep = std::chrono::milliseconds(200);
constexpr uint32_t kRunStepMs = 200;
// The budget, in milliseconds, that awaitRun uses when a run is given a timeout of 0.
constexpr uint64_t kRunWithoutLimitMs = 0xffffffff;

// The time limit of every ordinary request, in milliseconds, 10 s by default; it is atomic so it
// can be set while other threads read it in await().
std::atomic<int64_t> g_request_limit_ms{10'000};

// Lock-free, so a forked child never finds it held by a thread of its parent.
std::atomic<int> g_open_count{0};

// A record viewed as raw bytes, used as a request's input or output span; the writable form
// receives replies.
template <typename Record>
std::span<const uint8_t> bytesOf(const Record& record) {
  return {reinterpret_cast<const uint8_t*>(&record), sizeof(Record)};
}

template <typename Record>
std::span<uint8_t> writableBytesOf(Record& record) {
  return {reinterpret_cast<uint8_t*>(&record), sizeof(Record)};
}

// Errors of the client: prefix, message, newline, straight to standard output.
__attribute__((format(printf, 1, 2))) void printError(const char* format, ...) {
  std::fputs("*E: [SystemDriver] ", stdout);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// Names the side that is out of date: when the driver's revision is above the required one, the
// runtime is the older party; otherwise `other` is named.
const char* tooOld(bool runtimeIsOlder, const char* other) { return runtimeIsOlder ? "nq Runtime" : other; }

}  // namespace

// await() reads this limit again for each request, so a new limit applies to requests started
// afterwards.
std::chrono::milliseconds pcieRequestTimeLimit() { return std::chrono::milliseconds(g_request_limit_ms.load()); }

void setPcieRequestTimeLimit(std::chrono::milliseconds limit) { g_request_limit_ms.store(limit.count()); }

// Splits a size into binary units and skips any unit whose count is zero, e.g. 1,049,605 becomes
// "1MB 1KB 5 Byte", and 0 becomes an empty string.
std::string heapSizeText(uint64_t size) {
  std::string text;
  uint64_t rest = size;
  const auto part = [&](int shift, const char* unit) {
    const uint64_t count = rest >> shift;
    if (count == 0) return;
    if (!text.empty()) text += ' ';
    text += std::to_string(count) + unit;
    rest -= count << shift;
  };
  part(30, "GB");
  part(20, "MB");
  part(10, "KB");
  part(0, " Byte");
  return text;
}

// Each live DriverCommon is counted, and liveClients() reports the count.
DriverCommon::DriverCommon() { g_open_count.fetch_add(1); }

DriverCommon::~DriverCommon() { g_open_count.fetch_sub(1); }

int DriverCommon::liveClients() { return g_open_count.load(); }

SystemDriverInterface::~SystemDriverInterface() = default;

// Any earlier handle is closed first. A verbose open asks for exclusive access and reports
// failures, while a quiet one (a probe) opens shared and prints nothing.
bool SystemDriverInterface::open(int index, bool verbose) {
  close();
  int error = 0;
  handle = platform::DeviceFile::open(platform::pcieDevicePath(index),
                                      verbose ? platform::ShareMode::Exclusive : platform::ShareMode::Shared, error);
  if (handle != nullptr) return true;
  if (verbose) printError("%s", platform::errorText(error).c_str());
  return false;
}

void SystemDriverInterface::close() { handle.reset(); }

PCIeDriver::~PCIeDriver() {
  // Closing the device ends its mappings; only then is the kept memory safe to free.
  close();
  // Walks the singly linked kept list, pushed by unmapDMAMemory, and frees each buffer together
  // with its memory object.
  while (kept_ != nullptr) {
    NativeMemory* memory = kept_;
    kept_ = memory->nextKept;
    vcommon::freeHostBlock(memory->address);
    delete memory;
  }
}

// The reply is copied only on an Ok outcome, clamped to the smallest of the reported byte count,
// the reply span and the request's output; bytes beyond a short reply keep their previous values.
PCIeDriver::Completion PCIeDriver::settle(platform::IoRequest& request, std::span<uint8_t> reply) {
  Completion completion{request.outcome(), request.byteCount()};
  if (completion.outcome == IoOutcome::Ok && !reply.empty()) {
    const auto output = request.output();
    std::memcpy(reply.data(), output.data(), std::min<uint64_t>({completion.bytes, reply.size(), output.size()}));
  }
  return completion;
}

PCIeDriver::Completion PCIeDriver::transact(uint32_t code, std::span<const uint8_t> input,
                                            std::span<const uint8_t> output, std::span<uint8_t> reply) {
  // Without an open handle nothing is sent and an empty Completion comes back.
  if (handle == nullptr) return {};
  return await(handle->submit(code, input, output), reply);
}

// Fills the request's preallocated input with the record, cut to the input's size, and sends it
// without allocating anything.
template <typename Record>
void PCIeDriver::submitPrepared(const std::shared_ptr<platform::IoRequest>& request, const Record& record) {
  const auto input = request->unsentInput();
  std::memcpy(input.data(), &record, std::min(input.size(), sizeof(Record)));
  handle->submit(request);
}

template <typename Record>
PCIeDriver::Completion PCIeDriver::transactPrepared(const std::shared_ptr<platform::IoRequest>& request,
                                                    Record& record) {
  // The reply is written back over the same record that was sent.
  if (handle == nullptr || request == nullptr) return {};
  submitPrepared(request, record);
  return await(request, writableBytesOf(record));
}

PCIeDriver::Completion PCIeDriver::await(const std::shared_ptr<platform::IoRequest>& request,
                                         std::span<uint8_t> reply) {
  // Because the cancel is followed by an unbounded wait, a request that times out can block well
  // past the limit.
  if (!request->waitFor(pcieRequestTimeLimit())) {
    // The request owns its bytes, but the caller's buffers (a mapped buffer
    // above all) stay in use until the device lets go: wait for that.
    handle->cancel(request);
    request->wait();
  }
  return settle(*request, reply);
}

// The info record is requested in every case, but only a verbose open checks it. A quiet open
// returns true once the file is open, whatever the query returned.
bool PCIeDriver::open(int index, bool verbose) {
  if (!SystemDriverInterface::open(index, verbose)) {
    if (verbose) printError("Device driver is not found.\n");
    return false;
  }
  info = {};
  const auto completion = transact(platform::IOCTL_PCIE_GET_INFO, bytesOf(info), bytesOf(info), writableBytesOf(info));
  if (!verbose) return true;
  // A partial record would be checked as if its missing fields were zero.
  if (!completion.ok(sizeof(info))) return false;

  std::printf("* PCIe Device Driver connection details.\n");
  std::printf("\t> Driver version : %d.%d.%d (Revision %d)\n", info.driverMajor, info.driverMinor, info.driverPatch,
              info.interfaceRevision);
  std::printf("\t> PCIe Cards connection information.\n");
  std::printf(
      "\t\t - Main-System(VID:0x%04X,DID:0x%04X), Sub-System(VID:0x%04X,DID:0x%04X), PCIe %d.0 - %d Lanes\n",
      info.mainVendorId, info.mainDeviceId, info.subVendorId, info.subDeviceId, info.pcieGeneration, info.pcieLanes);

  bool accepted = true;
  if (info.interfaceRevision != kRequiredInterfaceRevision) {
    std::printf("*E: Driver revision number is not matched. (Required : %d)\n", kRequiredInterfaceRevision);
    std::printf("    %s is too old, please update to latest version.\n",
                tooOld(info.interfaceRevision > kRequiredInterfaceRevision, "Driver"));
    accepted = false;
  } else {
    // Only the low four bits of requiredFirmware hold the firmware revision that is compared.
    const uint32_t required = info.requiredFirmware & 0xf;
    const uint32_t actual = platform::cardFirmware(info);
    if (required == actual) {
      std::printf("\n");
    } else {
      std::printf("*E: Firmware revision number is not matched. (Required : %d, Actual : %d)\n", required, actual);
      std::printf("    %s is too old, please update to latest version.\n", actual > required ? "Driver" : "Firmware");
      accepted = false;
    }
  }
  std::fflush(stdout);
  return accepted;
}

bool PCIeDriver::writeRegister(uint32_t offset, uint32_t value) {
  const platform::PCIeRegisterRequest request{platform::kRegisterWrite, offset, value};
  // Success requires the driver to report a full 32-bit word.
  return transact(platform::IOCTL_PCIE_REGISTER, bytesOf(request), {}, {}).ok(sizeof(uint32_t));
}

std::optional<uint32_t> PCIeDriver::readRegister(uint32_t offset) {
  platform::PCIeRegisterRequest request{platform::kRegisterRead, offset, 0};
  // The answer comes back over the request's third word.
  const auto completion =
      transact(platform::IOCTL_PCIE_REGISTER, bytesOf(request), bytesOf(request.word2), writableBytesOf(request.word2));
  if (!completion.ok(sizeof(uint32_t))) return std::nullopt;
  return request.word2;
}

bool PCIeDriver::MemoryWrite(NativeMemory& memory, uint64_t deviceAddress, uint64_t hostOffset, uint32_t length) {
  if (memory.mapping == nullptr) {
    printError("*E: MemoryWrite - None DMA operation.\n");
    return false;
  }
  const auto* host = static_cast<const uint8_t*>(memory.address) + hostOffset;
  // A short write to an address whose upper 32 bits equal 1 is sent inline: the host bytes travel
  // with the request and only the address's low 32 bits go in the record. Any other write becomes
  // a DMA transfer from the mapped buffer.
  if ((deviceAddress >> 32) == 1 && length <= platform::kSmallWriteMax) {
    const platform::PCIeRegisterRequest request{platform::kSmallWrite, length, static_cast<uint32_t>(deviceAddress)};
    return transact(platform::IOCTL_PCIE_SMALL_WRITE, bytesOf(request), {host, length}, {}).ok(length);
  }
  // A first field of 1 asks for a host-to-device transfer, and MemoryRead sends 0 for the opposite
  // direction.
  const platform::PCIeTransferRequest request{1, 0, memory.mapping->handle, deviceAddress,
                                              static_cast<uint32_t>(hostOffset), length};
  return transact(platform::IOCTL_PCIE_DMA_TRANSFER, bytesOf(request), {}, {}).ok(length);
}

bool PCIeDriver::MemoryRead(NativeMemory& memory, uint64_t deviceAddress, uint64_t hostOffset, uint32_t length) {
  if (memory.mapping == nullptr) {
    printError("MemoryRead - None DMA operation.\n");
    return false;
  }
  const platform::PCIeTransferRequest request{0, 0, memory.mapping->handle, deviceAddress,
                                              static_cast<uint32_t>(hostOffset), length};
  return transact(platform::IOCTL_PCIE_DMA_TRANSFER, bytesOf(request), {}, {}).ok(length);
}

// The run record serves as both input and output. The result is the byte count of an Ok reply, 0
// on failure or without a handle, and kWaitTimeout when the run was cancelled.
uint32_t PCIeDriver::run(platform::PCIeRunRequest& request, uint32_t timeoutMs) {
  if (handle == nullptr) return 0;
  return awaitRun(handle->submit(platform::IOCTL_PCIE_RUN, bytesOf(request), bytesOf(request)), request, timeoutMs);
}

uint32_t PCIeDriver::run(platform::PCIeRunRequest& request, uint32_t timeoutMs,
                         const std::shared_ptr<platform::IoRequest>& prepared) {
  if (prepared == nullptr) return run(request, timeoutMs);
  if (handle == nullptr) return 0;
  // The prepared request carries the run, so no memory is allocated while a core is running.
  submitPrepared(prepared, request);
  return awaitRun(prepared, request, timeoutMs);
}

uint32_t PCIeDriver::awaitRun(const std::shared_ptr<platform::IoRequest>& pending, platform::PCIeRunRequest& request,
                              uint32_t timeoutMs) {
  // After a first 200 ms step, the budget shrinks by one step per further wait. With 1000 ms the
  // budget goes 800, 600, 400, 200 over four more waits, and at 200 the run is cancelled after
  // about 1000 ms in total. With 300 ms one more wait runs before the cancel, and with 200 ms or
  // less the cancel follows the first step.
  if (!pending->waitFor(kRunStep)) {
    uint64_t budget = timeoutMs == 0 ? kRunWithoutLimitMs : timeoutMs;
    for (;;) {
      if (budget <= kRunStepMs) {
        handle->cancel(pending);
        pending->wait();
        break;
      }
      budget -= kRunStepMs;
      if (pending->waitFor(kRunStep)) break;
    }
  }
  // Only a run that ends as Aborted counts as timed out; a run that completes while it is being
  // cancelled is settled like any other.
  if (pending->outcome() == IoOutcome::Aborted) return kWaitTimeout;
  const auto completion = settle(*pending, writableBytesOf(request));
  return completion.outcome == IoOutcome::Ok ? static_cast<uint32_t>(completion.bytes) : 0;
}

bool PCIeDriver::mapDMAMemory(NativeMemory& memory, uint64_t size, uint64_t alignment) {
  auto mapping = std::make_unique<platform::PCIeDmaMapping>();
  // Made before the buffer is: unmapping it later takes no memory.
  auto unmapRequest = prepare<platform::PCIeDmaMapping>(platform::IOCTL_PCIE_DMA_UNMAP);
  // The mapping's length field is 32 bits wide: a larger buffer cannot be mapped whole.
  if (size > std::numeric_limits<uint32_t>::max()) {
    printError("S/G DMA memory can't mapping : %lld bytes", static_cast<long long>(size));
    return false;
  }
  mapping->length = static_cast<uint32_t>(size);
  // The host block is rounded up to the alignment, while the mapping keeps the requested length:
  // 300 bytes at 256 allocate 512, and 0 bytes allocate 256.
  const uint64_t rounded = (std::max<uint64_t>(size, 1) + alignment - 1) / alignment * alignment;
  void* buffer = vcommon::allocateHostBlock(rounded, alignment);
  if (buffer == nullptr) {
    printError("System memory insufficient : %lld bytes", static_cast<long long>(size));
    return false;
  }
  mapping->hostAddress = reinterpret_cast<uint64_t>(buffer);
  Completion completion;
  try {
    completion =
        transact(platform::IOCTL_PCIE_DMA_MAP, bytesOf(*mapping), bytesOf(*mapping), writableBytesOf(*mapping));
  } catch (const std::bad_alloc&) {
    // The request was not sent: nothing maps the buffer.
    vcommon::freeHostBlock(buffer);
    throw;
  }
  if (!completion.ok(sizeof(platform::PCIeDmaMapping))) {
    printError("S/G DMA memory is not supported.\n");
    vcommon::freeHostBlock(buffer);
    return false;
  }
  // A complete reply with handle 0 means the driver did not map the buffer.
  if (mapping->handle == 0) {
    printError("S/G DMA memory can't mapping : %lld bytes", static_cast<long long>(size));
    vcommon::freeHostBlock(buffer);
    return false;
  }
  // Only on success does the memory object take ownership of the buffer, the mapping and the
  // prepared unmap.
  memory.address = buffer;
  memory.mapping = std::move(mapping);
  memory.unmapRequest = std::move(unmapRequest);
  return true;
}

bool PCIeDriver::unmapDMAMemory(NativeMemory& memory) {
  // A buffer that was never mapped, or has handle 0, is simply freed.
  if (memory.mapping != nullptr && memory.mapping->handle != 0) {
    auto& mapping = *memory.mapping;
    if (!transactPrepared(memory.unmapRequest, mapping).ok(sizeof(platform::PCIeDmaMapping))) {
      // The device may still write into the buffer: keep it, with its memory
      // object, until the device is closed.
      std::lock_guard lock(kept_mutex_);
      memory.nextKept = kept_;
      kept_ = &memory;
      return false;
    }
  }
  vcommon::freeHostBlock(memory.address);
  memory.mapping.reset();
  memory.unmapRequest.reset();
  memory.address = nullptr;
  return true;
}

bool PCIeDriver::allocateDeviceMemory(platform::PCIeDeviceMemoryRequest& record) {
  const auto completion = transact(platform::IOCTL_PCIE_ALLOC_DEVICE_MEMORY, bytesOf(record), bytesOf(record),
                                   writableBytesOf(record));
  // A complete reply is not enough: the driver's result field must also be nonzero.
  return completion.ok(sizeof(record)) && record.result != 0;
}

bool PCIeDriver::freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record) {
  return transact(platform::IOCTL_PCIE_FREE_DEVICE_MEMORY, bytesOf(record), bytesOf(record), writableBytesOf(record))
      .ok(sizeof(record));
}

bool PCIeDriver::freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record,
                                  const std::shared_ptr<platform::IoRequest>& prepared) {
  // A prepared request frees the block without allocating; its reply overwrites the record.
  if (prepared != nullptr) return transactPrepared(prepared, record).ok(sizeof(record));
  // None was made: this free needs memory of its own, and fails without it.
  try {
    return freeDeviceMemory(record);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// When mapping fails, address stays null and size is not set; callers test getAddress() to detect
// the failure.
NativeMemory::NativeMemory(SystemDriver& owner, uint64_t size, uint64_t alignment) : owner(owner) {
  PCIeDriver* pcie = owner.driver();
  if (pcie == nullptr || !pcie->mapDMAMemory(*this, size, alignment)) {
    std::printf("*E: Sorry! No more linear physical heap memory : %s\n", heapSizeText(size).c_str());
    std::fflush(stdout);
    return;
  }
  this->size = size;
}

NativeMemory::~NativeMemory() = default;

uint32_t NativeMemory::addRef() { return ++refCount; }

int64_t NativeMemory::release() {
  // At zero references the result is -1 when the driver is gone or the driver kept the object
  // after a failed unmap, and 0 after a full unmap. In every case except the kept one the object
  // is deleted, so the caller must not touch it after the call.
  const uint32_t left = --refCount;
  if (left != 0) return left;
  if (address != nullptr) {
    PCIeDriver* pcie = owner.driver();
    if (pcie == nullptr) {
      delete this;
      return -1;
    }
    // Not unmapped: the driver keeps this object with its buffer.
    if (!pcie->unmapDMAMemory(*this)) return -1;
  }
  delete this;
  return 0;
}

bool NativeMemory::transfer(bool write, uint64_t deviceAddress, uint64_t hostOffset, uint64_t length) {
  PCIeDriver* pcie = owner.driver();
  if (address == nullptr || pcie == nullptr || hostOffset > size) return false;
  // A length of 0 means the rest of the buffer, e.g. offset 1024 in a 4096-byte buffer moves 3072
  // bytes.
  if (length == 0) length = size - hostOffset;
  // The buffer is below 4 GiB, so a range inside it fits the request's 32-bit fields.
  if (length > size - hostOffset) return false;
  const auto length32 = static_cast<uint32_t>(length);
  return write ? pcie->MemoryWrite(*this, deviceAddress, hostOffset, length32)
               : pcie->MemoryRead(*this, deviceAddress, hostOffset, length32);
}

// The name is reported only while a PCIeDriver object exists, and that object is kept even after a
// failed open.
const char* SystemDriver::getName() { return pcie == nullptr ? nullptr : kDriverName; }

bool SystemDriver::open(int index, bool verbose) {
  // The previous driver, and with it the previous device handle, is destroyed before the new one
  // opens.
  pcie.reset();
  pcie = std::make_unique<PCIeDriver>();
  return pcie->open(index, verbose);
}

// The object deletes itself, so it must have been made with new, as createSystemDriver does.
void SystemDriver::release() { delete this; }

platform::PCIeDriverInfo SystemDriver::getInfo() { return pcie == nullptr ? platform::PCIeDriverInfo{} : pcie->getInfo(); }

DDKMemory* SystemDriver::allocateDMAMemory(uint64_t size, uint64_t alignment) {
  if (pcie == nullptr) return nullptr;
  auto* memory = new NativeMemory(*this, size, alignment);
  // A null address marks a failed mapping; release() is then called on the object and null is
  // returned instead of it.
  if (memory->getAddress() == nullptr) {
    memory->release();
    return nullptr;
  }
  return memory;
}

bool SystemDriver::allocateDeviceMemory(platform::PCIeDeviceMemoryRequest& record) {
  return pcie != nullptr && pcie->allocateDeviceMemory(record);
}

bool SystemDriver::freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record) {
  return pcie != nullptr && pcie->freeDeviceMemory(record);
}

// Null on allocation failure. The freeDeviceMemory overload that takes a prepared request then
// falls back to allocating its own request.
std::shared_ptr<platform::IoRequest> SystemDriver::prepareFreeDeviceMemory() {
  try {
    return PCIeDriver::prepare<platform::PCIeDeviceMemoryRequest>(platform::IOCTL_PCIE_FREE_DEVICE_MEMORY);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool SystemDriver::freeDeviceMemory(platform::PCIeDeviceMemoryRequest& record,
                                    const std::shared_ptr<platform::IoRequest>& prepared) {
  return pcie != nullptr && pcie->freeDeviceMemory(record, prepared);
}

std::optional<uint32_t> SystemDriver::readRegister(uint32_t offset) {
  if (pcie == nullptr) return std::nullopt;
  return pcie->readRegister(offset);
}

bool SystemDriver::writeRegister(uint32_t offset, uint32_t value) {
  return pcie != nullptr && pcie->writeRegister(offset, value);
}

uint32_t SystemDriver::run(platform::PCIeRunRequest& request, uint32_t timeoutMs) {
  return pcie == nullptr ? 0 : pcie->run(request, timeoutMs);
}

// Unlike prepareFreeDeviceMemory, this lets std::bad_alloc reach the caller.
std::shared_ptr<platform::IoRequest> SystemDriver::prepareRun() {
  return PCIeDriver::prepare<platform::PCIeRunRequest>(platform::IOCTL_PCIE_RUN);
}

uint32_t SystemDriver::run(platform::PCIeRunRequest& request, uint32_t timeoutMs,
                           const std::shared_ptr<platform::IoRequest>& prepared) {
  return pcie == nullptr ? 0 : pcie->run(request, timeoutMs, prepared);
}

std::unique_ptr<SystemDriver, DDKReleaser> createSystemDriver(int index, bool verbose) {
  // Indexes from -(kMaxPcieCards - 1) to kMaxPcieCards - 1 pass, so a negative index is handed on
  // to the device path.
  if (index <= -platform::kMaxPcieCards || index >= platform::kMaxPcieCards) return nullptr;
  std::unique_ptr<SystemDriver, DDKReleaser> driver(new SystemDriver);
  // A driver that fails to open is destroyed through DDKReleaser when it goes out of scope here.
  if (!driver->open(index, verbose)) return nullptr;
  return driver;
}

}  // namespace vantorel
