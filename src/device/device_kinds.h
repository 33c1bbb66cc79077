#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/driver.h"
#include "nqruntime/status_code.h"

namespace vantorel {

// The device kinds this runtime knows, fixed at build time.
enum class DeviceKind : uint8_t {
  OrvixRb = 0,
  QuendalRa = 1,
  QuendalRb = 2,
  QuendalRaUsb = 3,
  QuendalRbUsb = 4,
};

// The backend that opens a kind.
enum class DeviceFamily : uint8_t { Orvix = 0, Quendal = 1, Sleep = 2 };

// The built-in record of one device kind. The views point into static text.
// A failed resolution yields the zero record (all fields zero or empty).
struct DeviceConfig {
  DeviceKind kind = DeviceKind::OrvixRb;
  std::string_view name;      // as users write it and getDeviceName() returns it
  std::string_view hwName;    // the embedded hardware description of the kind
  std::string_view chipName;  // the chip that NPU programs are built for
  DeviceFamily family = DeviceFamily::Orvix;
  uint32_t subType = 0;  // the backend scan's key: 0 for the ra chips, 1 for the rb chips

  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// The names accepted by resolution, as the unknown-device message quotes them.
inline constexpr std::string_view kSupportedDeviceNames =
    "auto, orvix, orvix-rb, quendal, quendal-ra, quendal-rb, quendal-usb, quendal-ra-usb, quendal-rb-usb";

bool isUsbKind(DeviceKind kind);

// The kinds present in the machine, in kind order, each once. Every call
// probes the backends afresh.
std::vector<DeviceKind> scanDeviceKinds();
// The names of the kinds present, in kind order.
std::vector<std::string> listAvailableDeviceNames();
// The device numbers (0 to n - 1) present for the kind `name` resolves to;
// empty when it resolves to none (resolution logs why).
std::vector<int> listDeviceNumbers(const std::string& name);

// "auto", a family name or an exact kind name (any letter case) to the kind's
// record. An exact name resolves without checking that such a device is present.
DeviceConfig resolveDeviceConfig(const std::string& name, StatusCode& status);

// OK when the record's hardware description is embedded in this build;
// otherwise Acc_UnknownDevice and the not-included line.
StatusCode checkHardwareEmbedded(const DeviceConfig& config);

// Opens the backend of the record's family; null with the backend's status.
std::unique_ptr<Driver> openDevice(const DeviceConfig& config, int devNo, StatusCode& status);

// The built-in row of `kind` with the Sleep family, so the simulated device
// stands in for a real kind under its real names. It never takes part in
// resolution or listing.
DeviceConfig simulatedDeviceConfig(DeviceKind kind);

// The device name of a model file's hardware-type code; "" for unknown codes.
std::string hwTypeToDeviceName(uint32_t hwType);
// Every code it names, for messages: "0 (quendal-ra), 2 (quendal-ra), 3 (orvix-rb), ...".
std::string knownHwTypesText();
// The kinds that can run a model of that hardware type.
std::vector<std::string> getCompatibleDeviceNames(uint32_t hwType);

}  // namespace vantorel
