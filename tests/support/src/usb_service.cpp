/*
 * Runs a simulated USB service under a fresh name prefix for the lifetime of the fixture, and
 * meanwhile points the platform's name-prefix override and the pipe-open timings at it. The
 * delegating constructors build a ServiceConfig from either the default single device or the given
 * specs. The destructor tears the service down, then restores the earlier timings and prefix.
 */
#include "nq_test/usb_service.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <utility>

#include "platform/name_prefix.h"

namespace nq_test {

using vantorel::usb_sim::DeviceSpec;
using vantorel::usb_sim::ServiceConfig;

std::string freshPlatformPrefix() {
  static std::atomic<unsigned> counter{0};
  // The process id separates parallel test processes, and the atomic counter separates fixtures
  // within one process.
  return "nqt" + std::to_string(::getpid()) + "x" + std::to_string(counter++) + "_";
}

DeviceSpec UsbService::ra(uint32_t id, std::string name) {
  DeviceSpec spec;
  spec.id = id;
  spec.name = std::move(name);
  spec.targetWord = vantorel::usb_sim::kTargetRa;
  return spec;
}

DeviceSpec UsbService::rb(uint32_t id, std::string name) {
  DeviceSpec spec = ra(id, std::move(name));
  spec.targetWord = vantorel::usb_sim::kTargetRb;
  return spec;
}

UsbService::UsbService() : UsbService(std::vector<DeviceSpec>{ra(0, "usb0")}) {}

UsbService::UsbService(std::vector<DeviceSpec> devices)
    : UsbService([&] {
        ServiceConfig config;
        config.devices = std::move(devices);
        return config;
      }()) {}

UsbService::UsbService(ServiceConfig config) : prefix_(freshPlatformPrefix()) {
  config.prefix = prefix_;
  service_ = std::make_unique<vantorel::usb_sim::SimulatedUsbService>(std::move(config));
  std::string error;
  // This throws before either global setting is changed, so a failed start leaves both as they
  // were.
  if (!service_->start(&error)) throw std::runtime_error("simulated USB service: " + error);
  previous_prefix_ = vantorel::platform::setPlatformNamePrefixOverride(prefix_);
  previous_timings_ = vantorel::setPipeOpenTimings(kFastTimings);
}

UsbService::~UsbService() {
  service_.reset();
  vantorel::setPipeOpenTimings(previous_timings_);
  vantorel::platform::setPlatformNamePrefixOverride(previous_prefix_);
}

}  // namespace nq_test
