#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nqruntime/accelerator.h"
#include "nqruntime/export.h"
#include "nqruntime/status_code.h"
#include "nqruntime/types.h"

namespace vantorel {

class NPUDataImpl;
class ModelImpl;

namespace internal {
struct NPUDataAccess;
}

// One model input or output that lives in host memory or in the memory of an
// accelerator. Copies share the data; copying or moving a handle never copies
// it. A handle from a failed acquisition is empty: every member then fails
// (InternalError, Error, -1 or an empty result) with one error line.
class NQ_API NPUData {
 public:
  NPUData(const NPUData&) = default;
  NPUData(NPUData&&) noexcept = default;
  NPUData& operator=(const NPUData&) = default;
  NPUData& operator=(NPUData&&) noexcept = default;
  ~NPUData() = default;

  // Copies `other` into this data, wherever each of them lives.
  StatusCode copyFrom(NPUData& other);
  // Brings the data back into host memory and gives its device memory back.
  StatusCode cpu();
  // Places host data on `acc`.
  StatusCode launch(Accelerator& acc);
  DataType dataType();
  // The device holding the data: -1 and "" in host memory or once unusable.
  int devNo() const;
  std::string deviceName();
  const std::vector<int64_t>& shape() const;

 private:
  friend class ModelImpl;
  friend struct internal::NPUDataAccess;
  explicit NPUData(std::shared_ptr<NPUDataImpl> impl);

  // The host address while the data is in host memory.
  void* rawData(StatusCode& status) const;

  std::shared_ptr<NPUDataImpl> impl_;
};

}  // namespace vantorel
