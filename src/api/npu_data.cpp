// The exported NPUData handle: every member refuses an empty handle with one
// error line, else forwards to the shared implementation. A forked child's
// copy of the parent's data answers its shape and type, fixed when it was
// made, and refuses the rest with its line.

#include "nqruntime/npu_data.h"

#include "accelerator/acc_impl.h"
#include "accelerator/npu_data_impl.h"
#include "core/runtime_thread.h"
#include "inference/task/request_exit_guard.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// The entry of every member: the thread is prepared here (enterRuntime).
bool isEmpty(const std::shared_ptr<NPUDataImpl>& impl) {
  enterRuntime();
  if (impl != nullptr) return false;
  SPDLOG_ERROR("This NPUData is empty. Check the status code of the acquiring call.");
  return true;
}

// Empty, or a forked child's copy of data on the parent's device (with its line).
bool isUnusable(const std::shared_ptr<NPUDataImpl>& impl, const char* member) {
  if (isEmpty(impl)) return true;
  if (!impl->inherited()) return false;
  platform::logInheritedUse(member, "NPUData");
  return true;
}

}  // namespace

NPUData::NPUData(std::shared_ptr<NPUDataImpl> impl) : impl_(std::move(impl)) {}

StatusCode NPUData::copyFrom(NPUData& other) {
  if (isUnusable(impl_, "NPUData::copyFrom") || isUnusable(other.impl_, "NPUData::copyFrom")) {
    return StatusCode::InternalError;
  }
  return statusOnBadAlloc("NPUData::copyFrom", [&] { return impl_->copyFrom(*other.impl_); });
}

StatusCode NPUData::cpu() {
  if (isUnusable(impl_, "NPUData::cpu")) return StatusCode::InternalError;
  return statusOnBadAlloc("NPUData::cpu", [&] { return impl_->cpu(); });
}

StatusCode NPUData::launch(Accelerator& acc) {
  if (isUnusable(impl_, "NPUData::launch")) return StatusCode::InternalError;
  AcceleratorImpl* accelerator = AcceleratorAccess::impl(acc);
  if (accelerator == nullptr) {
    SPDLOG_ERROR("NPUData::launch was given an Accelerator that holds no device.");
    return StatusCode::InternalError;
  }
  if (accelerator->inherited()) {
    platform::logInheritedUse("NPUData::launch", "Accelerator");
    return StatusCode::InternalError;
  }
  return statusOnBadAlloc("NPUData::launch", [&] { return impl_->launch(*accelerator); });
}

DataType NPUData::dataType() {
  if (isEmpty(impl_)) return DataType::Error;
  return impl_->dataType();
}

int NPUData::devNo() const {
  if (isUnusable(impl_, "NPUData::devNo")) return -1;
  return impl_->devNo();
}

std::string NPUData::deviceName() {
  if (isUnusable(impl_, "NPUData::deviceName")) return {};
  return impl_->deviceName();
}

const std::vector<int64_t>& NPUData::shape() const {
  static const auto& kNoShape = *new std::vector<int64_t>;
  if (isEmpty(impl_)) return kNoShape;
  return impl_->shape();
}

void* NPUData::rawData(StatusCode& status) const {
  if (isUnusable(impl_, "NPUData::rawData")) {
    status = StatusCode::InternalError;
    return nullptr;
  }
  if (impl_->residency() == NPUDataImpl::kDevice) {
    SPDLOG_ERROR("NPUData is on the device ({} #{}); cpu() brings it back to host memory, where it can be read.",
                 impl_->deviceName(), impl_->devNo());
    status = StatusCode::InternalError;
    return nullptr;
  }
  if (impl_->residency() != NPUDataImpl::kHost) {
    status = StatusCode::InternalError;
    return nullptr;
  }
  status = StatusCode::OK;
  return impl_->hostData();
}

}  // namespace vantorel
