// The text of NqRuntimeError: the status name, then the documentation page
// of the version the module runs.
#include <gtest/gtest.h>

#include "runtime_error.h"

namespace {

using vantorel::StatusCode;
using vantorel::python::runtimeErrorMessage;

// Each case's version string picks the page segment: "v1.5.0" and "v2.10.3" keep only major and
// minor ("v1.5", "v2.10"), "v0.0.0" becomes "latest", and "nightly" is kept whole.
TEST(RuntimeErrorMessage, NamesTheStatusAndTheVersionsPage) {
  const std::string page = "/doxygen/html_en/group__CPPAPI.html for more details.";
  const std::string base = std::string(vantorel::python::kDocumentationBase);
  struct Case {
    StatusCode code;
    std::string version;
    std::string expected;
  };
  // The raw value 31 cast to StatusCode is expected to print as "Unreachable" rather than a status
  // name.
  const Case cases[] = {
      {StatusCode::Model_FailedToLoadZFT, "v1.5.0",
       "Model_FailedToLoadZFT occurred.\nPlease visit " + base + "v1.5" + page},
      {StatusCode::Model_NotLaunched, "v0.0.0", "Model_NotLaunched occurred.\nPlease visit " + base + "latest" + page},
      {StatusCode::OK, "v2.10.3", "OK occurred.\nPlease visit " + base + "v2.10" + page},
      {StatusCode::InternalError, "nightly", "InternalError occurred.\nPlease visit " + base + "nightly" + page},
      // No version leaves two slashes in a row.
      {StatusCode::NotImplemented, "", "NotImplemented occurred.\nPlease visit " + base + page},
      {static_cast<StatusCode>(31), "v1.5.0", "Unreachable occurred.\nPlease visit " + base + "v1.5" + page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(runtimeErrorMessage(c.code, c.version), c.expected);
  }
}

// A detail goes on its own line between the "occurred." line and the "Please visit" line.
TEST(RuntimeErrorMessage, ADetailIsTheLineBetween) {
  const std::string base = std::string(vantorel::python::kDocumentationBase);
  EXPECT_EQ(runtimeErrorMessage(StatusCode::Model_AsyncPipelineNotAlive, "v1.5.0", "Model.infer_async needs it"),
            "Model_AsyncPipelineNotAlive occurred.\nModel.infer_async needs it\nPlease visit " + base +
                "v1.5/doxygen/html_en/group__CPPAPI.html for more details.");
  // The exception's message is expected to use version "v1.5.0", the version this test build runs.
  const vantorel::python::NqRuntimeError error(StatusCode::Model_DtypeMismatched, "dtype takes float32");
  EXPECT_EQ(error.code(), StatusCode::Model_DtypeMismatched);
  EXPECT_EQ(std::string(error.what()),
            runtimeErrorMessage(StatusCode::Model_DtypeMismatched, "v1.5.0", "dtype takes float32"));
}

// The base must end in '/' because the version segment is appended straight after it.
TEST(RuntimeErrorMessage, DocumentationBaseIsAReservedDomain) {
  const std::string base = vantorel::python::kDocumentationBase;
  EXPECT_EQ(base.back(), '/');
  EXPECT_NE(base.find(".invalid/"), std::string::npos);
}

TEST(RuntimeErrorMessage, ExceptionCarriesTheRunningVersionsMessage) {
  const vantorel::python::NqRuntimeError error(StatusCode::Acc_UnknownDevice);
  EXPECT_EQ(error.code(), StatusCode::Acc_UnknownDevice);
  EXPECT_EQ(std::string(error.what()), runtimeErrorMessage(StatusCode::Acc_UnknownDevice, "v1.5.0"));
}

}  // namespace
