// An application of the runtime as users build one: the public headers and
// libnqruntime.so, nothing else on the include or library path.
#include <cstdio>

#include "nqruntime/nqruntime.h"

int main() {
  vantorel::setLogLevel(vantorel::LogLevel::Off);
  vantorel::ModelConfig config;
  if (!config.setSingleCoreMode(1)) return 1;
  const std::string version = vantorel::getNqRuntimeVersion();
  const std::string ok = vantorel::statusCodeToString(vantorel::StatusCode::OK);
  if (version.empty() || ok.empty()) return 1;
  std::printf("nqruntime %s: %s\n", version.c_str(), ok.c_str());
  return 0;
}
