/*
 * Maps device names and model hardware-type codes to the built-in rows of kDeviceTable, and opens
 * the backend of a row. Resolution lowercases a name first. It then handles "auto" and the family
 * names by scanning the backends and requiring exactly one present kind, and exact names by table
 * lookup alone. Every record it returns has passed the embedded-hardware check. Failures log their
 * reason, set the status and return the zero record.
 */
#include "device/device_kinds.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "device/orvix_device.h"
#include "device/quendal_device.h"
#include "device/sleep_device.h"
#include "hwprof/hardware_description.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// Row i must describe the DeviceKind whose value is i, because row() indexes the table by the enum
// value; the row order is also the kind order of every scan and listing.
constexpr std::array<DeviceConfig, 5> kDeviceTable = {{
    {DeviceKind::OrvixRb, "orvix-rb", "orvix-rb", "orvix-rb", DeviceFamily::Orvix, 1},
    {DeviceKind::QuendalRa, "quendal-ra", "quendal-ra", "quendal-ra", DeviceFamily::Quendal, 0},
    {DeviceKind::QuendalRb, "quendal-rb", "quendal-rb", "quendal-rb", DeviceFamily::Quendal, 1},
    {DeviceKind::QuendalRaUsb, "quendal-ra-usb", "quendal-ra", "quendal-ra", DeviceFamily::Quendal, 0},
    {DeviceKind::QuendalRbUsb, "quendal-rb-usb", "quendal-rb-usb", "quendal-rb", DeviceFamily::Quendal, 1},
}};

// The device name of each hardware-type code a model file may carry.
struct HwTypeName {
  uint32_t hwType;
  const char* name;
};
// Codes 0 and 2 both name quendal-ra. quendal-rc and orvix-rc have no row in kDeviceTable and no
// entry in the compatibility map, so their models match no device.
constexpr HwTypeName kHwTypeNames[] = {
    {0, "quendal-ra"}, {2, "quendal-ra"}, {3, "orvix-rb"},       {4, "quendal-rb"},
    {5, "quendal-rc"}, {6, "orvix-rc"},   {7, "quendal-rb-usb"},
};

// Valid only for the five enumerators; a value cast from outside 0 to 4 would index past the
// table.
const DeviceConfig& row(DeviceKind kind) { return kDeviceTable[static_cast<size_t>(kind)]; }

// Example: {OrvixRb, QuendalRa} gives "orvix-rb, quendal-ra".
std::string joinNames(const std::vector<DeviceKind>& kinds) {
  std::vector<std::string_view> names;
  for (DeviceKind kind : kinds) names.push_back(row(kind).name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// Sets status only on failure, relying on resolveDeviceConfig having set it to OK first.
DeviceConfig makeDeviceConfig(DeviceKind kind, StatusCode& status) {
  const StatusCode embedded = checkHardwareEmbedded(row(kind));
  if (embedded != StatusCode::OK) {
    status = embedded;
    return {};
  }
  return row(kind);
}

// Keeps the present kinds that are in `kinds`, in scan order, so the ambiguity message lists them
// in kind order; e.g. "quendal" with both cards present gives Acc_AmbiguousDevice naming
// "quendal-ra, quendal-rb".
DeviceConfig resolveDeviceFamily(std::string_view label, const std::vector<DeviceKind>& kinds, StatusCode& status) {
  std::vector<DeviceKind> present;
  for (DeviceKind kind : scanDeviceKinds()) {
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) present.push_back(kind);
  }
  if (present.empty()) {
    SPDLOG_ERROR("No {} device found in the system.", label);
    status = StatusCode::Acc_DeviceNotFound;
    return {};
  }
  if (present.size() > 1) {
    SPDLOG_ERROR(
        "Multiple kinds of {} target devices are present. Please specify the exact target device name, e.g. {}.",
        label, joinNames(present));
    status = StatusCode::Acc_AmbiguousDevice;
    return {};
  }
  return makeDeviceConfig(present.front(), status);
}

}  // namespace

bool isUsbKind(DeviceKind kind) { return kind == DeviceKind::QuendalRaUsb || kind == DeviceKind::QuendalRbUsb; }

std::vector<DeviceKind> scanDeviceKinds() {
  const auto orvix = OrvixDevice::scanByDeviceType();
  // One pass over the service's list finds both the USB devices and the cards.
  const QuendalScan quendal = QuendalDevice::scanServiceDevices();
  std::vector<DeviceKind> present;
  // The Orvix map is keyed by chip revision and the Quendal maps by their own key, each matched
  // against subType; a key whose device list is empty counts as absent.
  for (const DeviceConfig& config : kDeviceTable) {
    const auto& scan = config.family == DeviceFamily::Orvix ? orvix
                       : isUsbKind(config.kind)              ? quendal.usb
                                                             : quendal.cards;
    const auto it = scan.find(config.subType);
    if (it != scan.end() && !it->second.empty()) present.push_back(config.kind);
  }
  return present;
}

std::vector<std::string> listAvailableDeviceNames() {
  std::vector<std::string> names;
  for (DeviceKind kind : scanDeviceKinds()) names.emplace_back(row(kind).name);
  return names;
}

std::vector<int> listDeviceNumbers(const std::string& name) {
  StatusCode status = StatusCode::OK;
  // For "auto" or a family this scans once here, and the backend scans again for the numbers; an
  // exact name yields numbers only if such devices are present.
  const DeviceConfig config = resolveDeviceConfig(name, status);
  if (status != StatusCode::OK) return {};
  switch (config.family) {
    case DeviceFamily::Orvix:
      return OrvixDevice::getDeviceNumbers(config.subType);
    case DeviceFamily::Quendal:
      return QuendalDevice::getDeviceNumbers(isUsbKind(config.kind), config.subType);
    default:
      return {};
  }
}

DeviceConfig resolveDeviceConfig(const std::string& name, StatusCode& status) {
  status = StatusCode::OK;
  // Case is folded byte by byte through unsigned char, so "Quendal-RA" resolves like "quendal-ra"
  // and negative chars never reach tolower.
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });

  if (lower == "auto") {
    const std::vector<DeviceKind> present = scanDeviceKinds();
    if (present.empty()) {
      SPDLOG_ERROR("No NPU device found in the system.");
      status = StatusCode::Acc_DeviceNotFound;
      return {};
    }
    if (present.size() > 1) {
      SPDLOG_ERROR("Multiple NPU types found: [{}]. Please specify one explicitly.", joinNames(present));
      status = StatusCode::Acc_AmbiguousDevice;
      return {};
    }
    return makeDeviceConfig(present.front(), status);
  }
  // The orvix family has one kind, so it can only end as found or not found, never as ambiguous.
  if (lower == "orvix") return resolveDeviceFamily("ORVIX", {DeviceKind::OrvixRb}, status);
  if (lower == "quendal") return resolveDeviceFamily("QUENDAL", {DeviceKind::QuendalRa, DeviceKind::QuendalRb}, status);
  if (lower == "quendal-usb") {
    return resolveDeviceFamily("QUENDAL-usb", {DeviceKind::QuendalRaUsb, DeviceKind::QuendalRbUsb}, status);
  }
  // Exact names skip the presence scan; only the embedded check can refuse them.
  for (const DeviceConfig& config : kDeviceTable) {
    if (lower == config.name) return makeDeviceConfig(config.kind, status);
  }
  SPDLOG_ERROR("Unknown or unsupported device \"{}\". Supported: [{}].", name, kSupportedDeviceNames);
  status = StatusCode::Acc_UnknownDevice;
  return {};
}

StatusCode checkHardwareEmbedded(const DeviceConfig& config) {
  const std::vector<std::string> available = hwprof::getHardwareNames();
  if (std::find(available.begin(), available.end(), config.hwName) != available.end()) return StatusCode::OK;
  SPDLOG_ERROR("Device \"{}\" is not included in this build. Available: [{}].", config.name,
               fmt::join(available, ", "));
  return StatusCode::Acc_UnknownDevice;
}

// The zero record of a failed resolution has family Orvix, so the resolution status must be
// checked before opening. A family outside the three falls out of the switch to
// Driver_NotInitialized.
std::unique_ptr<Driver> openDevice(const DeviceConfig& config, int devNo, StatusCode& status) {
  switch (config.family) {
    case DeviceFamily::Orvix:
      return OrvixDevice::create(config.subType, devNo, status);
    case DeviceFamily::Quendal:
      return QuendalDevice::create(config.subType, devNo, isUsbKind(config.kind), status);
    case DeviceFamily::Sleep:
      return SleepDevice::create(devNo, status);
  }
  status = StatusCode::Driver_NotInitialized;
  return nullptr;
}

DeviceConfig simulatedDeviceConfig(DeviceKind kind) {
  // A kind outside the table gives the zero record, still switched to Sleep.
  DeviceConfig config = static_cast<size_t>(kind) < kDeviceTable.size() ? row(kind) : DeviceConfig{};
  config.family = DeviceFamily::Sleep;
  return config;
}

std::string hwTypeToDeviceName(uint32_t hwType) {
  // The first matching code wins; an unknown code such as 1 falls through to the empty name.
  for (const HwTypeName& entry : kHwTypeNames) {
    if (entry.hwType == hwType) return entry.name;
  }
  return "";
}

std::string knownHwTypesText() {
  std::vector<std::string> known;
  for (const HwTypeName& entry : kHwTypeNames) known.push_back(fmt::format("{} ({})", entry.hwType, entry.name));
  return fmt::format("{}", fmt::join(known, ", "));
}

std::vector<std::string> getCompatibleDeviceNames(uint32_t hwType) {
  // Allocated once and never destroyed, so it stays usable after first use, even during static
  // destruction.
  static const auto& kCompatible = *new std::map<std::string, std::vector<std::string>>{
      {"quendal-ra", {"quendal-ra", "quendal-ra-usb"}},
      {"orvix-rb", {"orvix-rb"}},
      {"quendal-rb", {"quendal-rb"}},
      {"quendal-rb-usb", {"quendal-rb-usb"}},
  };
  // Looks up the code's name: codes 0 and 2 give {quendal-ra, quendal-ra-usb}. A name without an
  // entry, including the empty name of an unknown code, gives an empty list.
  const auto it = kCompatible.find(hwTypeToDeviceName(hwType));
  return it == kCompatible.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace vantorel
