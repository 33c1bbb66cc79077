/*
 * Wraps an AcceleratorImpl behind the exported Accelerator and lists the devices it can open.
 * Every create overload funnels into the name-plus-number form, which builds the wrapper without
 * throwing and asks AcceleratorImpl::create for the device. A moved-from Accelerator holds no impl
 * and answers with errors. An impl inherited by a forked child goes through abandonIfInherited on
 * release, and that impl refuses pinned allocation. Device numbers are filtered through
 * NQRUNTIME_VISIBLE_DEVICES when that flag is set.
 */
#include "nqruntime/accelerator.h"

#include <algorithm>
#include <new>

#include "accelerator/acc_impl.h"
#include "accelerator/pinned_memory.h"
#include "core/env_var.h"
#include "core/runtime_thread.h"
#include "device/device_kinds.h"
#include "vcommon/log.h"

namespace vantorel {

Accelerator::Accelerator() = default;

Accelerator::Accelerator(Accelerator&& other) noexcept = default;

Accelerator& Accelerator::operator=(Accelerator&& other) noexcept {
  if (this != &other) {
    // The old impl is taken out first so that this object already holds the other's impl when the
    // previous one is handed to abandonIfInherited.
    std::unique_ptr<AcceleratorImpl> previous = std::move(impl_);
    impl_ = std::move(other.impl_);
    platform::abandonIfInherited(previous);
  }
  return *this;
}

// A forked child leaves its copy of the parent's device as it is.
Accelerator::~Accelerator() {
  enterRuntime();
  platform::abandonIfInherited(impl_);
}

std::unique_ptr<Accelerator> Accelerator::create(StatusCode& sc) { return create("auto", 0, sc); }

std::unique_ptr<Accelerator> Accelerator::create(const std::string& device_name, StatusCode& sc) {
  return create(device_name, 0, sc);
}

std::unique_ptr<Accelerator> Accelerator::create(int dev_no, StatusCode& sc) { return create("auto", dev_no, sc); }

std::unique_ptr<Accelerator> Accelerator::create(int dev_no, bool, StatusCode& sc) {
  enterRuntime();
  SPDLOG_WARN(
      "Deprecated: `Accelerator::create(int dev_no, bool verbose, StatusCode& sc)`. Use `Accelerator::create(int "
      "dev_no, StatusCode& sc)` instead.");
  return create(dev_no, sc);
}

std::unique_ptr<Accelerator> Accelerator::create(const std::string& device_name, int dev_no, StatusCode& sc) {
  enterRuntime();
  // A nothrow new turns an allocation failure into BadAlloc instead of an exception.
  std::unique_ptr<Accelerator> accelerator(new (std::nothrow) Accelerator());
  if (accelerator == nullptr) {
    SPDLOG_ERROR("Accelerator not created.");
    sc = StatusCode::BadAlloc;
    return nullptr;
  }
  accelerator->impl_ = AcceleratorImpl::create(device_name, dev_no, sc);
  // An impl that is missing despite OK becomes Driver_NotInitialized, so a caller never gets OK
  // without a device.
  if (sc == StatusCode::OK && accelerator->impl_ == nullptr) sc = StatusCode::Driver_NotInitialized;
  if (sc != StatusCode::OK) {
    SPDLOG_ERROR("Accelerator not created.");
    return nullptr;
  }
  return accelerator;
}

std::string Accelerator::getDeviceName() const {
  enterRuntime();
  if (impl_ == nullptr) {
    SPDLOG_ERROR("This Accelerator holds no device: it was moved from.");
    return "";
  }
  // The configuration is the child's copy too: it names the device to open again.
  return std::string(impl_->config.name);
}

template <typename T>
PinnedMemory<T> Accelerator::allocatePinnedMemory(const std::vector<int64_t>& shape, StatusCode& sc) {
  enterRuntime();
  if (impl_ == nullptr) {
    SPDLOG_ERROR("Failed to allocate pinned memory - this Accelerator holds no device: it was moved from.");
    sc = StatusCode::Driver_NotInitialized;
    // Even on failure a PinnedMemory with the requested shape comes back, built as unusable; sc
    // carries the reason.
    return PinnedMemoryAccess::wrap<T>(PinnedMemoryImpl::unusable(shape));
  }
  if (impl_->inherited()) {
    platform::logInheritedUse("Accelerator::allocatePinnedMemory", "Accelerator");
    sc = StatusCode::Driver_NotInitialized;
    return PinnedMemoryAccess::wrap<T>(PinnedMemoryImpl::unusable(shape));
  }
  return impl_->allocatePinnedMemory<T>(shape, sc);
}

// Only float and uint8_t instantiations are compiled and exported here.
template NQ_API PinnedMemory<float> Accelerator::allocatePinnedMemory<float>(const std::vector<int64_t>&,
                                                                            StatusCode&);
template NQ_API PinnedMemory<uint8_t> Accelerator::allocatePinnedMemory<uint8_t>(const std::vector<int64_t>&,
                                                                                StatusCode&);

std::vector<std::string> getAvailableDevices() {
  enterRuntime();
  return listAvailableDeviceNames();
}

std::vector<int> getAvailableDeviceNumbers(const std::string& device_name) {
  enterRuntime();
  std::vector<int> present = listDeviceNumbers(device_name);
  // Without the flag, the device numbers are returned as listed.
  if (!isEnvFlagSet("NQRUNTIME_VISIBLE_DEVICES")) return present;
  StatusCode status = StatusCode::OK;
  const std::vector<int> visible = getVisibleDevicesFromEnv(status);
  // A visible list that cannot be read yields no devices at all.
  if (status != StatusCode::OK) return {};
  // The positions of the visible list are what Accelerator::create takes.
  std::vector<int> positions;
  // With a visible list of {3, 1, 7} and present devices {1, 3}, the result is {0, 1}: position 2
  // is skipped because device 7 is absent.
  for (size_t i = 0; i < visible.size(); ++i) {
    if (std::find(present.begin(), present.end(), visible[i]) != present.end()) {
      positions.push_back(static_cast<int>(i));
    }
  }
  return positions;
}

std::vector<int> getAvailableDeviceNumbers() { return getAvailableDeviceNumbers("auto"); }

}  // namespace vantorel
