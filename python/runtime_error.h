#pragma once

// The exception every binding throws for a status other than OK, and the
// text it carries. Internal to the module: neither exported nor installed.

#include <exception>
#include <new>
#include <string>

#include "nqruntime/status_code.h"

namespace vantorel::python {

// Where the native API's pages live; the path under it depends on the version.
inline constexpr const char* kDocumentationBase = "https://docs.nqruntime.invalid/";

// "<status name> occurred.", then the `detail` line when there is one (what
// the Python caller did wrong, in the module's own terms), then a line
// pointing at the native API's page for `version` ("latest" for v0.0.0, else
// the version up to its last '.').
std::string runtimeErrorMessage(StatusCode code, const std::string& version, const std::string& detail = "");

class NqRuntimeError : public std::exception {
 public:
  explicit NqRuntimeError(StatusCode code, const std::string& detail = "");
  const char* what() const noexcept override { return message_.c_str(); }
  StatusCode code() const { return code_; }

 private:
  StatusCode code_;
  std::string message_;
};

// What a binding throws for a status that says host memory ran out: Python
// sees MemoryError (pybind11's translation of std::bad_alloc) with the text
// NqRuntimeError would carry. The text is made when the module is loaded, so
// that the error says so when there is no memory left to make it in.
class OutOfMemoryError : public std::bad_alloc {
 public:
  explicit OutOfMemoryError(StatusCode code) noexcept;
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
};

// Whether `code` says that host memory ran out: BadAlloc, or host memory the
// driver could not allocate.
inline bool isOutOfMemory(StatusCode code) {
  return code == StatusCode::BadAlloc || code == StatusCode::Driver_FailedToAllocateHostMemory;
}

// Throws OutOfMemoryError for a status of isOutOfMemory, NqRuntimeError for
// any other but OK.
inline void throwIfFailed(StatusCode code) {
  if (code == StatusCode::OK) return;
  if (isOutOfMemory(code)) throw OutOfMemoryError(code);
  throw NqRuntimeError(code);
}

}  // namespace vantorel::python
