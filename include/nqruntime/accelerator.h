#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nqruntime/export.h"
#include "nqruntime/pinned_memory.h"
#include "nqruntime/status_code.h"

namespace vantorel {

class AcceleratorImpl;
struct AcceleratorAccess;

// One opened NPU device. Models launched on it and data placed on it must not
// outlive it; pinned buffers may, and become unusable when it goes.
class NQ_API Accelerator {
 public:
  // Device "auto", number 0.
  static std::unique_ptr<Accelerator> create(StatusCode& sc);
  static std::unique_ptr<Accelerator> create(const std::string& device_name, StatusCode& sc);
  // `device_name` is "auto", a family ("orvix", "quendal", "quendal-usb") or an
  // exact device kind; `dev_no` counts the devices of that kind, or the
  // positions of NQRUNTIME_VISIBLE_DEVICES when that variable is set. Null on
  // failure, with the cause in `sc`.
  static std::unique_ptr<Accelerator> create(const std::string& device_name, int dev_no, StatusCode& sc);
  static std::unique_ptr<Accelerator> create(int dev_no, StatusCode& sc);
  [[deprecated("Use Accelerator::create(int dev_no, StatusCode& sc) instead.")]] static std::unique_ptr<Accelerator>
  create(int dev_no, bool verbose, StatusCode& sc);

  Accelerator(Accelerator&& other) noexcept;
  Accelerator& operator=(Accelerator&& other) noexcept;
  Accelerator(const Accelerator&) = delete;
  Accelerator& operator=(const Accelerator&) = delete;
  ~Accelerator();

  // The device kind opened, e.g. "orvix-rb" for "auto".
  std::string getDeviceName() const;

  // Device memory of `shape` mapped into the host (T = float or uint8_t), on
  // the device kinds that offer it. On failure the handle is unusable.
  template <typename T>
  PinnedMemory<T> allocatePinnedMemory(const std::vector<int64_t>& shape, StatusCode& sc);

 private:
  friend struct AcceleratorAccess;
  Accelerator();

  std::unique_ptr<AcceleratorImpl> impl_;
};

extern template NQ_API PinnedMemory<float> Accelerator::allocatePinnedMemory<float>(const std::vector<int64_t>&,
                                                                                   StatusCode&);
extern template NQ_API PinnedMemory<uint8_t> Accelerator::allocatePinnedMemory<uint8_t>(const std::vector<int64_t>&,
                                                                                       StatusCode&);

// The names of the device kinds present in the system.
NQ_API std::vector<std::string> getAvailableDevices();
// The device numbers that Accelerator::create accepts for `device_name`; with
// NQRUNTIME_VISIBLE_DEVICES set, the positions in that list whose device is present.
NQ_API std::vector<int> getAvailableDeviceNumbers(const std::string& device_name);
// The same for "auto".
NQ_API std::vector<int> getAvailableDeviceNumbers();
// A text description of the model file at `path` (devices, core modes, and per
// variant its inputs, outputs and layers); empty, with the cause logged, when
// the file cannot be read or described. Never throws.
NQ_API std::string getModelSummary(const std::string& path);

}  // namespace vantorel
