/*
 * Builds the text carried by the module's runtime errors and the exceptions that carry it.
 * NqRuntimeError formats its message when it is thrown. The two out-of-memory texts are formatted
 * once during static initialization, so constructing an OutOfMemoryError only picks a pointer and
 * needs no memory.
 */
#include "runtime_error.h"

#include <string>

#include "nqruntime/api.h"

namespace vantorel::python {

std::string runtimeErrorMessage(StatusCode code, const std::string& version, const std::string& detail) {
  std::string docVersion;
  if (version == "v0.0.0") {
    docVersion = "latest";
  } else {
    // For example, "1.4.2" gives "1.4". A version with no '.' at all is used whole.
    const size_t lastDot = version.rfind('.');
    docVersion = lastDot == std::string::npos ? version : version.substr(0, lastDot);
  }
  const std::string detailLine = detail.empty() ? "" : detail + "\n";
  return statusCodeToString(code) + " occurred.\n" + detailLine + "Please visit " + kDocumentationBase + docVersion +
         "/doxygen/html_en/group__CPPAPI.html for more details.";
}

NqRuntimeError::NqRuntimeError(StatusCode code, const std::string& detail)
    : code_(code), message_(runtimeErrorMessage(code, getNqRuntimeVersion(), detail)) {}

namespace {

// The texts of the statuses isOutOfMemory takes, made once at load and never
// destroyed (a thread may raise one while the process exits).
struct OutOfMemoryTexts {
  const std::string& badAlloc = *new std::string(runtimeErrorMessage(StatusCode::BadAlloc, getNqRuntimeVersion()));
  const std::string& hostMemory =
      *new std::string(runtimeErrorMessage(StatusCode::Driver_FailedToAllocateHostMemory, getNqRuntimeVersion()));
};
const OutOfMemoryTexts gOutOfMemoryTexts;

}  // namespace

// Any code other than BadAlloc gets the host-memory text. Only a pointer is stored, which is why
// the constructor can be noexcept.
OutOfMemoryError::OutOfMemoryError(StatusCode code) noexcept
    : message_(code == StatusCode::BadAlloc ? gOutOfMemoryTexts.badAlloc.c_str()
                                            : gOutOfMemoryTexts.hostMemory.c_str()) {}

}  // namespace vantorel::python
