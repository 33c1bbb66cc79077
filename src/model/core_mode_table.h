#pragma once

// The table of core modes and cores that a bundle's core configurations offer,
// printed by the model summary and appended to the messages that refuse a
// ModelConfig, and the texts of the Core, CoreMode and Cluster values in it.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel {

// Core mode (one byte) -> cluster value -> cores in input order, duplicates kept.
using CoresByModeAndCluster = std::map<uint8_t, std::map<int32_t, std::vector<Core>>>;

CoresByModeAndCluster groupCoresByModeAndCluster(const std::vector<zft::CoreConfig>& cores);

// Lines of 89 characters: the heading, then one row per mode and cluster, a
// separator after each mode.
void writeSupportedCoreModesTable(const std::vector<zft::CoreConfig>& cores, std::ostream& out);

// "Core0", "Single", "Cluster0", ...; "Unreachable" after one error line for a
// value without a text.
std::string toString(Core core);
std::string toString(CoreMode mode);
std::string toString(Cluster cluster);

}  // namespace vantorel
