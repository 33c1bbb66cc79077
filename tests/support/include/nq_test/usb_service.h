#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/quendal_client.h"
#include "usb_service_sim/simulated_usb_service.h"

namespace nq_test {

// A prefix no other service of this machine uses: process id and a counter.
std::string freshPlatformPrefix();

// Sets how long the runtime's USB client waits for replies while it lives.
class ScopedReplyBounds {
 public:
  explicit ScopedReplyBounds(vantorel::ReplyBounds bounds) : previous_(vantorel::setReplyBounds(bounds)) {}
  ~ScopedReplyBounds() { vantorel::setReplyBounds(previous_); }
  ScopedReplyBounds(const ScopedReplyBounds&) = delete;
  ScopedReplyBounds& operator=(const ScopedReplyBounds&) = delete;

 private:
  vantorel::ReplyBounds previous_;
};

// An in-process simulated USB host service on a fresh prefix. While it lives,
// the runtime's pipe and section names carry that prefix and a busy pipe is
// waited for on a fast schedule; both are restored on destruction. Throws
// std::runtime_error when the service cannot start.
class UsbService {
 public:
  static vantorel::usb_sim::DeviceSpec ra(uint32_t id, std::string name);
  static vantorel::usb_sim::DeviceSpec rb(uint32_t id, std::string name);
  // Busy waits of 2 ms, 1 ms between tries.
  static constexpr vantorel::PipeOpenTimings kFastTimings{2, 1};

  // One ra device, id 0, named "usb0".
  UsbService();
  explicit UsbService(std::vector<vantorel::usb_sim::DeviceSpec> devices);
  // The config's prefix is replaced by a fresh one.
  explicit UsbService(vantorel::usb_sim::ServiceConfig config);
  ~UsbService();
  UsbService(const UsbService&) = delete;
  UsbService& operator=(const UsbService&) = delete;

  vantorel::usb_sim::SimulatedUsbService& service() { return *service_; }
  vantorel::usb_sim::SimulatedUsbService* operator->() { return service_.get(); }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::optional<std::string> previous_prefix_;
  vantorel::PipeOpenTimings previous_timings_;
  std::unique_ptr<vantorel::usb_sim::SimulatedUsbService> service_;
};

}  // namespace nq_test
