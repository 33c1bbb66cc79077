#pragma once

#include <mutex>
#include <shared_mutex>

namespace vantorel {

class AcceleratorImpl;

// The way back to an accelerator from objects that may outlive it (pinned
// buffers, device-resident data). They share the cell with the accelerator
// and call into it only through withAccelerator; the accelerator's
// destructor detaches the cell before anything else, which waits for the
// calls in progress and turns every later call into a no-op. So no call ever
// reaches an accelerator that is being destroyed.
class AcceleratorCell {
 public:
  explicit AcceleratorCell(AcceleratorImpl* accelerator) : accelerator_(accelerator) {}
  AcceleratorCell(const AcceleratorCell&) = delete;
  AcceleratorCell& operator=(const AcceleratorCell&) = delete;

  // Runs f(accelerator) while the accelerator lives; false once it is gone.
  // Calls from several threads run side by side.
  template <typename F>
  bool withAccelerator(F&& f) {
    std::shared_lock lock(mutex_);
    if (accelerator_ == nullptr) return false;
    f(*accelerator_);
    return true;
  }

  // Waits for the calls in progress; later calls find no accelerator.
  void detach() {
    std::unique_lock lock(mutex_);
    accelerator_ = nullptr;
  }

 private:
  std::shared_mutex mutex_;
  AcceleratorImpl* accelerator_;
};

}  // namespace vantorel
