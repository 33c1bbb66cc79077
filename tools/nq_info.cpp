// Prints the runtime's version strings and every status code with its name.
#include <cstdio>

#include "nqruntime/nqruntime.h"
#include "tool_arguments.h"

namespace {

// The usage text: -h or --help prints it on standard output with exit status 0, and a refused
// command line prints it on standard error with exit status 2.
constexpr const char* kUsage =
    "usage: nq_info\n"
    "Prints the runtime's version strings (version, git version, vendor, product), then every status\n"
    "code with its name, one per line.\n"
    "  -h, --help  print this text\n"
    "Environment: NQRUNTIME_LOG_LEVEL.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel;
  tools::ToolArguments arguments;
  // No switches, no options and no FILE are taken, so any argument other than a help flag is
  // refused with exit status 2.
  if (const auto stop = tools::parseToolArguments(argc, argv, {kUsage, {}, {}, 0, 0}, arguments)) return *stop;
  std::printf("version:     %s\n", getNqRuntimeVersion().c_str());
  std::printf("git version: %s\n", getNqRuntimeGitVersion().c_str());
  std::printf("vendor:      '%s'\n", getNqRuntimeVendor().c_str());
  std::printf("product:     '%s'\n", getNqRuntimeProduct().c_str());
  // The loop stops at the value of Model_CacheNotFound, so a code numbered above it is not
  // printed.
  for (int value = 0; value <= static_cast<int>(StatusCode::Model_CacheNotFound); ++value) {
    if (value == 31) continue;  // the one unnamed value
    // "%3d" right-aligns the number in three columns so the names line up.
    std::printf("%3d %s\n", value, statusCodeToString(static_cast<StatusCode>(value)).c_str());
  }
  return 0;
}
