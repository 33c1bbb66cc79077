#pragma once

namespace nq_convert_test {

// The exit code with which a test of a level the processor lacks reports
// itself; ctest lists such a run as skipped (SKIP_RETURN_CODE).
constexpr int kSkipExitCode = 77;

}  // namespace nq_convert_test
