// Future, the exported handle of one asynchronous request, over its
// FutureImpl. No exception leaves it.

#include "nqruntime/future.h"

#include "core/runtime_thread.h"
#include "inference/async/future_impl.h"
#include "vcommon/log.h"

namespace vantorel {

template <typename T>
Future<T>::Future() = default;

template <typename T>
Future<T>::Future(std::unique_ptr<FutureImpl<T>> impl) : impl_(std::move(impl)), valid_(impl_ != nullptr) {}

template <typename T>
Future<T>::Future(Future&& other) noexcept : impl_(std::move(other.impl_)), valid_(other.valid_) {
  other.valid_ = false;
}

template <typename T>
Future<T>& Future<T>::operator=(Future&& other) noexcept {
  enterRuntime();
  if (this == &other) return *this;
  // A request given up: its inputs are no longer read and its outputs not
  // kept. A forked child's copy is left alone: the job is the parent's.
  if (!platform::abandonIfInherited(impl_) && valid_ && impl_ != nullptr) {
    try {
      impl_->abandon();
    } catch (...) {
      // Without memory to note the give-up, the job's outputs are kept until the manager goes.
    }
  }
  impl_ = std::move(other.impl_);
  valid_ = other.valid_;
  other.valid_ = false;
  return *this;
}

template <typename T>
Future<T>::~Future() {
  enterRuntime();
  // A forked child's copy: its job runs, if at all, on the parent's threads.
  if (platform::abandonIfInherited(impl_) || !valid_ || impl_ == nullptr) return;
  try {
    SPDLOG_WARN("Future is being destroyed before its output is retrieved.");
    StatusCode ignored = StatusCode::OK;
    impl_->get(AsyncInferJobManager::kResultTimeoutMs, ignored);
  } catch (...) {
    // A destructor gives nothing back; the job manager has let the job go.
  }
}

template <typename T>
std::vector<NDArray<T>> Future<T>::get(StatusCode& status) {
  enterRuntime();
  // First: a forked child's copy of a future that a thread of its parent was
  // taking is inherited all the same.
  if (impl_ != nullptr && impl_->inherited()) {
    platform::logInheritedUse("Future::get", "Future");
    status = StatusCode::Future_NotValid;
    return {};
  }
  if (!valid_ || impl_ == nullptr) {
    SPDLOG_ERROR("`Future::get` was called with an invalid future.");
    status = StatusCode::Future_NotValid;
    return {};
  }
  valid_ = false;
  try {
    std::vector<NDArray<T>> outputs = impl_->get(AsyncInferJobManager::kResultTimeoutMs, status);
    impl_.reset();
    return outputs;
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory while the outputs of job {} were taken.", impl_->jobId());
    impl_->abandon();
    impl_.reset();
    status = StatusCode::BadAlloc;
    return {};
  }
}

template <typename T>
bool Future<T>::waitFor(int64_t timeout_ms) {
  enterRuntime();
  // A warning, as for an invalid future: the call that takes the result says why it fails.
  if (impl_ != nullptr && impl_->inherited()) {
    platform::warnInheritedUse("Future::waitFor", "Future");
    return false;
  }
  if (!valid_ || impl_ == nullptr) {
    SPDLOG_WARN("`Future::waitFor` was called with an invalid future.");
    return false;
  }
  try {
    return impl_->waitFor(timeout_ms);
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory while waiting for job {}.", impl_->jobId());
    return false;
  }
}

template class Future<float>;
template class Future<int8_t>;

}  // namespace vantorel
