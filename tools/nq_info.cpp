// Prints the runtime's version strings and every status code with its name.
#include <cstdio>

#include "nqruntime/nqruntime.h"

int main() {
  using namespace vantorel;
  std::printf("version:     %s\n", getNqRuntimeVersion().c_str());
  std::printf("git version: %s\n", getNqRuntimeGitVersion().c_str());
  std::printf("vendor:      '%s'\n", getNqRuntimeVendor().c_str());
  std::printf("product:     '%s'\n", getNqRuntimeProduct().c_str());
  for (int value = 0; value <= static_cast<int>(StatusCode::Model_CacheNotFound); ++value) {
    if (value == 31) continue;  // the one unnamed value
    std::printf("%3d %s\n", value, statusCodeToString(static_cast<StatusCode>(value)).c_str());
  }
  return 0;
}
