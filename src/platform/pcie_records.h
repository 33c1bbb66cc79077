#pragma once

// The ORVIX PCIe driver's interface: device paths, control codes and request
// records, shared by the driver client and the emulated card. Records are
// little-endian with the field offsets noted; unnamed bytes are zero in
// requests and not read in replies.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel::platform {

// Card 0 answers at the bare name, card n at the name followed by n.
constexpr const char* kPcieDeviceName = R"(\\.\vantorel_pcie)";
constexpr int kMaxPcieCards = 64;
inline std::string pcieDevicePath(int pathNumber) {
  return pathNumber == 0 ? std::string(kPcieDeviceName) : kPcieDeviceName + std::to_string(pathNumber);
}

// Control codes. Byte counts of the completions: the reply record's size, or
// for requests without a reply the bytes the card consumed (4 for a register
// write, the length for a transfer or a small write).
constexpr uint32_t IOCTL_PCIE_GET_INFO = 0x222000;
constexpr uint32_t IOCTL_PCIE_DMA_MAP = 0x222004;
constexpr uint32_t IOCTL_PCIE_DMA_UNMAP = 0x222008;
constexpr uint32_t IOCTL_PCIE_REGISTER = 0x222012;
constexpr uint32_t IOCTL_PCIE_SMALL_WRITE = 0x222016;
constexpr uint32_t IOCTL_PCIE_DMA_TRANSFER = 0x22201a;
constexpr uint32_t IOCTL_PCIE_RUN = 0x222026;
constexpr uint32_t IOCTL_PCIE_ALLOC_DEVICE_MEMORY = 0x222046;
constexpr uint32_t IOCTL_PCIE_FREE_DEVICE_MEMORY = 0x22204a;

struct PCIeDriverInfo {
  uint16_t mainVendorId = 0;
  uint16_t mainDeviceId = 0;
  uint16_t subVendorId = 0;
  // Bits 12 to 15: chip revision (0 orvix-ra, 1 orvix-rb); bits 8 to 11: the card's firmware revision.
  uint16_t subDeviceId = 0;
  uint8_t reserved0[8] = {};
  uint8_t pcieGeneration = 0;
  uint8_t pcieLanes = 0;
  uint8_t reserved1[14] = {};
  uint16_t driverMajor = 0;
  uint16_t driverMinor = 0;
  uint16_t driverPatch = 0;
  uint16_t interfaceRevision = 0;
  // Bits 0 to 3: the firmware revision the driver requires.
  uint32_t requiredFirmware = 0;
  uint8_t reserved2[84] = {};
};
static_assert(sizeof(PCIeDriverInfo) == 128);
static_assert(offsetof(PCIeDriverInfo, pcieGeneration) == 16);
static_assert(offsetof(PCIeDriverInfo, driverMajor) == 32);
static_assert(offsetof(PCIeDriverInfo, interfaceRevision) == 38);
static_assert(offsetof(PCIeDriverInfo, requiredFirmware) == 40);

constexpr uint32_t chipRevision(const PCIeDriverInfo& info) { return info.subDeviceId >> 12; }
constexpr uint32_t cardFirmware(const PCIeDriverInfo& info) { return (info.subDeviceId >> 8) & 0xf; }

struct PCIeDmaMapping {
  uint64_t handle = 0;  // 0 in the request; the driver's non-zero handle in the reply
  uint64_t hostAddress = 0;
  uint32_t length = 0;
  uint32_t zero = 0;
};
static_assert(sizeof(PCIeDmaMapping) == 24);

struct PCIeTransferRequest {
  uint32_t direction = 0;  // 0 device to host, 1 host to device
  uint32_t zero = 0;
  uint64_t mappingHandle = 0;
  uint64_t deviceAddress = 0;
  uint32_t hostOffset = 0;
  uint32_t length = 0;
};
static_assert(sizeof(PCIeTransferRequest) == 32);
static_assert(offsetof(PCIeTransferRequest, hostOffset) == 24);

constexpr uint32_t kRegisterRead = 2;
constexpr uint32_t kRegisterWrite = 3;
constexpr uint32_t kSmallWrite = 5;
// Small writes reach device addresses 0x1_0000_0000 | low word, at most this many bytes.
constexpr uint64_t kSmallWriteWindow = 0x100000000;
constexpr uint32_t kSmallWriteMax = 2048;

// Register access: {operation, offset, value}; small write: {5, length, low 32 bits of the address}.
struct PCIeRegisterRequest {
  uint32_t operation = 0;
  uint32_t word1 = 0;
  uint32_t word2 = 0;
};
static_assert(sizeof(PCIeRegisterRequest) == 12);

enum class RunCommand : uint32_t { Lock = 0, Unlock = 1, Post = 2, Wait = 3 };
// Bit 1 of the reply's first byte: the command succeeded (for wait: the core is done).
constexpr uint32_t kRunSucceeded = 0x2;
constexpr uint8_t kFullClusterMask = 0x1f;
constexpr uint8_t kGlobalCoreBit = 0x10;

struct PCIeRunRequest {
  uint32_t command = 0;  // bits 0 and 1: RunCommand; reply: kRunSucceeded
  uint32_t reserved0 = 0;
  // Lock, unlock, post: core masks of clusters 0 and 1 (bits 0 to 3 cores 1 to 4,
  // bit 4 the global core). Wait: byte 0 holds the cluster index in bits 0 to 2
  // and the core index (4: the global core) in bits 3 to 7.
  uint8_t masks[2] = {};
  uint8_t reserved1[2] = {};
  uint32_t modeOrStart = 0;  // lock, unlock: mode in bits 0 to 2; post with start: the start value
  uint64_t word16 = 0;       // post with start: bit 0; lock reply: sequence of this grant
  uint64_t word24 = 0;       // lock reply: sequence of the grant before it on that core
  uint64_t zero = 0;
};
static_assert(sizeof(PCIeRunRequest) == 40);
static_assert(offsetof(PCIeRunRequest, masks) == 8);
static_assert(offsetof(PCIeRunRequest, modeOrStart) == 12);
static_assert(offsetof(PCIeRunRequest, word16) == 16);
static_assert(offsetof(PCIeRunRequest, word24) == 24);

constexpr uint32_t kLockSingle = 0;
constexpr uint32_t kLockCluster = 1;
constexpr uint32_t kLockBoth = 2;

struct PCIeDeviceMemoryRequest {
  uint64_t result = 0;   // allocation reply: non-zero on success
  uint64_t address = 0;  // allocation: wanted (0: any), reply: allocated; free: the address
  uint64_t size = 0;
  uint64_t kind = 12;
};
static_assert(sizeof(PCIeDeviceMemoryRequest) == 32);

}  // namespace vantorel::platform
