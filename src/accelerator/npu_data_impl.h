#pragma once

// The object behind every NPUData handle: one tensor of a model input or
// output, in host memory or in the memory of an accelerator, with the
// conversions between the caller's layout and the NPU layout of that input
// or output. It keeps a transfer buffer in NPU layout, knows whether the
// device copy is newer than that buffer, and records the models that ran on
// it, so that what they prepared for its device memory goes with that memory.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accelerator/accelerator_cell.h"
#include "convert/designation.h"
#include "core/type.h"
#include "nqruntime/npu_data.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"
#include "platform/process_fork.h"

namespace vantorel {

class AcceleratorImpl;
class ModelImpl;
struct ModelLink;

// What an accelerator frees itself for data whose last handle went while the
// accelerator was being destroyed. Guarded by the data's mutex while the data lives.
struct NPUDataMemory {
  uint64_t deviceAddress = 0;
  void* transferBuffer = nullptr;
};

// A forked child's copy is inherited(): it is never used or destroyed there.
class NPUDataImpl : public std::enable_shared_from_this<NPUDataImpl>, public platform::ProcessBound {
 public:
  static constexpr uint8_t kHost = 0;
  static constexpr uint8_t kDevice = 1;
  static constexpr uint8_t kInvalid = 255;

  // Data of `shape` for one input (`isInput`) or output described by
  // `designation`, in host memory (no accelerator) or in device memory of
  // `accelerator`, with which it registers. Null with the status on failure.
  static std::shared_ptr<NPUDataImpl> create(const std::vector<int64_t>& shape, const Designation& designation,
                                             bool isInput, DataType type, AcceleratorImpl* accelerator,
                                             StatusCode& status);

  NPUDataImpl(const NPUDataImpl&) = delete;
  NPUDataImpl& operator=(const NPUDataImpl&) = delete;
  // Gives back device memory and transfer buffer and leaves every model.
  ~NPUDataImpl();

  StatusCode allocateHostData();
  // Host to device (`accelerator` must be the one of `cell`).
  StatusCode launch(AcceleratorImpl& accelerator);
  // Device to host.
  StatusCode cpu();
  // This object is the destination.
  StatusCode copyFrom(NPUDataImpl& source);
  // Gives back device memory and transfer buffer, leaves the models that ran
  // on it and the accelerator; waits for the requests that claim it.
  StatusCode release();
  // release() through `accelerator` itself (it is being destroyed), then unusable for good.
  void invalidate(AcceleratorImpl& accelerator);

  void registerUser(ModelImpl* model);
  void unregisterUser(ModelImpl* model);
  std::vector<ModelImpl*> users();

  // A request holds a claim from before its checks until it ends: the data
  // keeps its residency and device memory meanwhile. False for unusable data.
  bool claim();
  void unclaim();

  uint8_t residency() const { return residency_.load(); }
  const std::vector<int64_t>& shape() const { return shape_; }
  DataType dataType() const { return data_type_; }
  MemoryFormat memoryFormat() const { return static_cast<MemoryFormat>(memory_format_); }
  bool isInput() const { return is_input_; }
  uint64_t deviceAddress();
  void* hostData() const { return host_data_.get(); }
  uint64_t hostSize() const { return host_size_; }
  uint64_t npuSize() const { return npu_size_; }
  uint64_t deviceSize() const { return device_size_; }
  const std::vector<int>& factors() const { return factors_; }
  const Designation& inputDesignation() const { return input_designation_; }
  const Designation& outputDesignation() const { return output_designation_; }
  // The accelerator's number and kind while NPU-resident; -1 and "" otherwise
  // (with an error line once unusable).
  int devNo();
  std::string deviceName();
  // Whether the data lives on an accelerator of that number and kind.
  bool livesOn(int devNo, const std::string& deviceName);
  // Whether the data lives on this very accelerator: two accelerators may
  // answer to one number and kind, but their memories are not the same.
  bool livesOn(const AcceleratorImpl& accelerator);
  // A run wrote the device copy.
  void markDeviceNewer() { device_newer_.store(true); }
  bool deviceNewer() const { return device_newer_.load(); }
  const std::shared_ptr<NPUDataMemory>& memory() const { return memory_; }

  static constexpr uint8_t kFormatError = 127;
  // Which layout (a MemoryFormat value) a 3- or 4-dimensional shape is in
  // against the designation: HWC wins when both fit; kFormatError with one
  // error line when none does.
  static uint8_t detectMemoryFormat(const std::vector<int64_t>& shape, const Designation& designation);

 private:
  NPUDataImpl(const std::vector<int64_t>& shape, const Designation& designation, bool isInput, DataType type);

  // While one lives, the data is moving between host and device or giving
  // its device memory back: made once the claims in progress have ended, it
  // keeps new claims and other moves waiting until it goes, on every way out.
  class Moving {
   public:
    explicit Moving(NPUDataImpl& data);
    ~Moving();
    Moving(const Moving&) = delete;
    Moving& operator=(const Moving&) = delete;

   private:
    NPUDataImpl& data_;
  };
  class Placement;

  StatusCode setUp(AcceleratorImpl* accelerator);
  // The bodies of launch() and cpu() on the reached accelerator.
  StatusCode launchOn(AcceleratorImpl& accelerator);
  StatusCode cpuFrom(AcceleratorImpl& accelerator);
  // The copy of copyFrom once the checks passed and the accelerators were
  // reached, for residencies `into` (this) and `from` (the source).
  StatusCode copyBetween(NPUDataImpl& source, uint8_t into, uint8_t from, AcceleratorImpl* intoAcc,
                         AcceleratorImpl* fromAcc);
  // Steps of the transfers; each needs the data mutex held.
  StatusCode ensureTransferBuffer(AcceleratorImpl& accelerator);
  StatusCode download(AcceleratorImpl& accelerator);
  StatusCode upload(AcceleratorImpl& accelerator);
  StatusCode toHost(void* destination, const uint8_t* npu);
  StatusCode toNPU(uint8_t* npu, const void* source);
  // Frees the device memory and the transfer buffer through `accelerator`.
  StatusCode freeMemory(AcceleratorImpl& accelerator);
  // Leaves every model that ran on the data (device address `address`, 0 for none).
  void leaveUsers(uint64_t address);
  // Gives everything back once the claims have ended. Allocates nothing.
  StatusCode releaseWith(AcceleratorImpl& accelerator);
  // The same for a caller that holds a Moving.
  StatusCode releaseMoving(AcceleratorImpl& accelerator);
  // The accelerator's cell while NPU-resident, else null.
  std::shared_ptr<AcceleratorCell> currentCell();

  std::atomic<uint8_t> residency_{kHost};
  const std::vector<int64_t> shape_;
  Designation input_designation_;
  Designation output_designation_;
  std::vector<int> factors_{1, 1, 1};
  const DataType data_type_;
  uint8_t memory_format_ = 0;
  const bool is_input_;
  uint64_t npu_size_ = 0;
  uint64_t device_size_ = 0;
  uint64_t host_size_ = 0;
  std::atomic<bool> device_newer_{true};

  std::mutex data_mutex_;
  std::condition_variable idle_;
  uint32_t claims_ = 0;
  // A Moving lives: new claims and moves wait for it.
  bool moving_ = false;
  std::shared_ptr<AcceleratorCell> cell_;
  std::shared_ptr<NPUDataMemory> memory_ = std::make_shared<NPUDataMemory>();

  std::mutex users_mutex_;
  std::vector<std::shared_ptr<ModelLink>> users_;

  std::shared_ptr<void> host_data_;
};

// The runtime's way into the handles.
namespace internal {
struct NPUDataAccess {
  static const std::shared_ptr<NPUDataImpl>& impl(const NPUData& handle) { return handle.impl_; }
  static NPUData wrap(std::shared_ptr<NPUDataImpl> impl) { return NPUData(std::move(impl)); }
  static void* rawData(const NPUData& handle, StatusCode& status) { return handle.rawData(status); }
};
}  // namespace internal

}  // namespace vantorel
