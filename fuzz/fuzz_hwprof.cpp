// Feeds arbitrary bytes to the hardware-description parsers. A description
// that does not parse raises std::runtime_error; anything else is a bug.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "hwprof/hardware_description.h"
#include "vcommon/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) return 0;
  try {
    const auto description = vantorel::hwprof::HardwareDescription::fromBlob("fuzz", data, static_cast<uint32_t>(size));
    // Walk what was built so broken links between clusters and cores show.
    for (const int clusterId : description.getClusterIds()) {
      const auto& cluster = description.getCluster(clusterId);
      for (const int coreId : cluster.getCoreIds()) {
        const auto& core = cluster.getCore(coreId);
        if (core.cluster != nullptr && core.cluster != &cluster) __builtin_trap();
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
