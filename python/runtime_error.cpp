#include "runtime_error.h"

#include "nqruntime/api.h"

namespace vantorel::python {

std::string runtimeErrorMessage(StatusCode code, const std::string& version) {
  std::string docVersion;
  if (version == "v0.0.0") {
    docVersion = "latest";
  } else {
    const size_t lastDot = version.rfind('.');
    docVersion = lastDot == std::string::npos ? version : version.substr(0, lastDot);
  }
  return statusCodeToString(code) + " occurred.\nPlease visit " + kDocumentationBase + docVersion +
         "/doxygen/html_en/group__CPPAPI.html for more details.";
}

NqRuntimeError::NqRuntimeError(StatusCode code)
    : code_(code), message_(runtimeErrorMessage(code, getNqRuntimeVersion())) {}

}  // namespace vantorel::python
