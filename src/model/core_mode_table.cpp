/*
 * Renders a bundle's core configurations as a fixed-width text table and gives the text of each
 * Core, CoreMode and Cluster value. groupCoresByModeAndCluster nests the cores under their mode
 * byte and cluster value. writeSupportedCoreModesTable walks that nesting of std::maps, so modes,
 * and clusters within each mode, appear in ascending numeric order, named through the toString
 * overloads.
 */
#include "model/core_mode_table.h"

#include <fmt/format.h>

#include "vcommon/log.h"

namespace vantorel {

namespace {

constexpr const char* kBorder =
    "+---------------------------------------------------------------------------------------+";
constexpr const char* kTitle =
    "|                            Supported Core Modes and Cores                             |";
constexpr const char* kSeparator =
    "+------------+-----------+--------------------------------------------------------------+";
constexpr const char* kHeading =
    "| Core Mode  | Cluster   | Cores                                                        |";

// Example: Core0 and Core2 give "[Core0, Core2]"; no cores give "[]".
std::string joinCores(const std::vector<Core>& cores) {
  std::string text = "[";
  for (size_t i = 0; i < cores.size(); ++i) {
    if (i > 0) text += ", ";
    text += toString(cores[i]);
  }
  return text + "]";
}

}  // namespace

std::string toString(Core core) {
  switch (core) {
    case Core::Core0:
      return "Core0";
    case Core::Core1:
      return "Core1";
    case Core::Core2:
      return "Core2";
    case Core::Core3:
      return "Core3";
    case Core::All:
      return "All";
    case Core::GlobalCore:
      return "GlobalCore";
    case Core::Error:
      return "Error";
  }
  // Reached only by a value outside the listed enumerators, since the switch has no default.
  SPDLOG_ERROR("Unhandled Core value (raw = {:x}): reached unreachable code path. Core enum may be incomplete or corrupted.",
               static_cast<uint32_t>(core));
  return "Unreachable";
}

std::string toString(CoreMode mode) {
  switch (mode) {
    case CoreMode::Single:
      return "Single";
    case CoreMode::Multi:
      return "Multi";
    case CoreMode::Global:
      return "Global";
    case CoreMode::Global4:
      return "Global4";
    case CoreMode::Global8:
      return "Global8";
    case CoreMode::Auto:
      return "Auto";
    case CoreMode::Error:
      return "Error";
  }
  SPDLOG_ERROR(
      "Unhandled CoreMode value (raw = {:x}): reached unreachable code path. CoreMode enum may be incomplete or "
      "corrupted.",
      static_cast<uint32_t>(mode));
  return "Unreachable";
}

std::string toString(Cluster cluster) {
  switch (cluster) {
    case Cluster::Cluster0:
      return "Cluster0";
    case Cluster::Cluster1:
      return "Cluster1";
    case Cluster::Error:
      return "Error";
  }
  SPDLOG_ERROR(
      "Unhandled Cluster value (raw = {:x}): reached unreachable code path. Cluster enum may be incomplete or "
      "corrupted.",
      static_cast<uint32_t>(cluster));
  return "Unreachable";
}

CoresByModeAndCluster groupCoresByModeAndCluster(const std::vector<zft::CoreConfig>& cores) {
  CoresByModeAndCluster groups;
  for (const zft::CoreConfig& config : cores) {
    // Cores keep input order within a cluster, so a repeated configuration appears twice in its
    // row.
    groups[static_cast<uint8_t>(config.core_mode)][static_cast<int32_t>(config.core_id.cluster)].push_back(
        config.core_id.core);
  }
  return groups;
}

void writeSupportedCoreModesTable(const std::vector<zft::CoreConfig>& cores, std::ostream& out) {
  out << kBorder << '\n' << kTitle << '\n' << kSeparator << '\n' << kHeading << '\n' << kSeparator << '\n';
  for (const auto& [mode, clusters] : groupCoresByModeAndCluster(cores)) {
    bool firstRow = true;
    for (const auto& [cluster, coreList] : clusters) {
      // The mode is named on its first cluster row only; the cell is blank on the rows below.
      const std::string modeCell = firstRow ? toString(static_cast<CoreMode>(mode)) : std::string();
      // Cells pad to the heading's widths. A cores list longer than 60 characters is not cut and
      // widens its row past the border.
      out << fmt::format("| {:<10} | {:<9} | {:<60} |", modeCell, toString(static_cast<Cluster>(cluster)),
                         joinCores(coreList))
          << '\n';
      firstRow = false;
    }
    out << kSeparator << '\n';
  }
}

}  // namespace vantorel
