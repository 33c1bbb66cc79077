#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nqruntime/export.h"
#include "nqruntime/ndarray.h"
#include "nqruntime/status_code.h"

namespace vantorel {

template <typename T>
class FutureImpl;
struct FutureAccess;

// The result of one asynchronous request (T = float or int8_t), valid from
// the request until get() takes its outputs. Move-only; one thread uses it
// at a time. The default future is invalid.
template <typename T>
class NQ_API Future {
 public:
  Future();
  // The other future becomes invalid.
  Future(Future&& other) noexcept;
  // Gives up the request this future held, without waiting for it.
  Future& operator=(Future&& other) noexcept;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  // A valid future waits (up to 11 s) for its request and drops the outputs.
  ~Future();

  // The outputs, in output order, once the request has finished (waits up to
  // 11 s). The future is spent afterwards, whatever the status;
  // Future_NotValid for a spent or default future.
  std::vector<NDArray<T>> get(StatusCode& status);
  // Whether the request has finished, well or not, within `timeout_ms` (0 or
  // less: without waiting); the result stays for get().
  bool waitFor(int64_t timeout_ms);

 private:
  friend struct FutureAccess;
  explicit Future(std::unique_ptr<FutureImpl<T>> impl);

  std::unique_ptr<FutureImpl<T>> impl_;
  bool valid_ = false;
};

extern template class Future<float>;
extern template class Future<int8_t>;

}  // namespace vantorel
