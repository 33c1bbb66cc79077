#pragma once

// Model-file records shared by the benchmarks that build bundles by hand.

#include <cstdint>

#include "nqruntime/types.h"
#include "zft/zft.h"

namespace bench_support {

// A placement on Core0 of cluster 0 at `address`, marked in use.
inline vantorel::zft::Placement core0Placement(uint64_t address) {
  vantorel::zft::Placement p;
  p.core_config.core_id = vantorel::CoreId{vantorel::Cluster::Cluster0, vantorel::Core::Core0};
  p.core_config.core_mode = 0;
  p.address = address;
  p.flag = 1;
  return p;
}

}  // namespace bench_support
