#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accelerator/acc_impl.h"
#include "device/device_kinds.h"
#include "device/quendal_client.h"
#include "nq_test/recording_driver.h"
#include "nq_test/usb_service.h"
#include "platform/name_prefix.h"

namespace vantorel::acc_test {

// No USB host service: the runtime's names get a prefix nobody serves.
class NoUsbService {
 public:
  NoUsbService() : previous_prefix_(platform::setPlatformNamePrefixOverride(nq_test::freshPlatformPrefix())) {}
  ~NoUsbService() { platform::setPlatformNamePrefixOverride(previous_prefix_); }
  NoUsbService(const NoUsbService&) = delete;
  NoUsbService& operator=(const NoUsbService&) = delete;

 private:
  std::optional<std::string> previous_prefix_;
};

// A simulated USB host service with the given devices, each with a small
// shared section (two slots), so that many can run side by side.
inline std::unique_ptr<nq_test::UsbService> usbService(std::vector<usb_sim::DeviceSpec> devices) {
  usb_sim::ServiceConfig config;
  config.devices = std::move(devices);
  config.sectionSize = 2 * usb_sim::kSlotSize;
  return std::make_unique<nq_test::UsbService>(std::move(config));
}

// Keeps what open devices print to standard output out of the test report.
class QuietStdout {
 public:
  QuietStdout() { testing::internal::CaptureStdout(); }
  ~QuietStdout() { testing::internal::GetCapturedStdout(); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};

// An accelerator of `kind`'s record over a RecordingDriver; `driver` is left
// pointing at it (owned by the accelerator).
inline std::unique_ptr<AcceleratorImpl> recordingAccelerator(DeviceKind kind, nq_test::RecordingDriver*& driver) {
  auto owned = std::make_unique<nq_test::RecordingDriver>();
  driver = owned.get();
  StatusCode status = StatusCode::InternalError;
  auto accelerator = AcceleratorImpl::createWith(simulatedDeviceConfig(kind), std::move(owned), 0, status);
  EXPECT_EQ(status, StatusCode::OK);
  return accelerator;
}

}  // namespace vantorel::acc_test
