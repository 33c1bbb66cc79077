#pragma once

// What the kernel says of this process's memory areas (/proc/self/smaps):
// whether a block lies in areas marked for transparent huge pages, and how
// much of them it backs with huge pages.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vcommon/host_block.h"

namespace nq_test {

// One area of /proc/self/smaps.
struct MappedArea {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool hugePageHint = false;  // VmFlags "hg": madvise(MADV_HUGEPAGE)
  uint64_t anonHugeKiB = 0;   // AnonHugePages
};

inline std::vector<MappedArea> mappedAreas() {
  std::vector<MappedArea> areas;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    // An area's first line: "begin-end perms ..."; its fields: "Name: value".
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find(':') > space) {
      MappedArea area;
      area.begin = std::stoull(line.substr(0, dash), nullptr, 16);
      area.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      areas.push_back(area);
    } else if (!areas.empty() && line.rfind("AnonHugePages:", 0) == 0) {
      std::istringstream(line.substr(14)) >> areas.back().anonHugeKiB;
    } else if (!areas.empty() && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) areas.back().hugePageHint |= flag == "hg";
    }
  }
  return areas;
}

// The areas that [p, p + bytes) overlaps.
inline std::vector<MappedArea> areasOf(const void* p, size_t bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  std::vector<MappedArea> found;
  for (const MappedArea& area : mappedAreas()) {
    if (area.begin < begin + bytes && begin < area.end) found.push_back(area);
  }
  return found;
}

// Whether [p, p + bytes) lies wholly in areas marked for huge pages.
inline bool hintedForHugePages(const void* p, size_t bytes) {
  const std::vector<MappedArea> areas = areasOf(p, bytes);
  uintptr_t covered = reinterpret_cast<uintptr_t>(p);
  for (const MappedArea& area : areas) {
    if (!area.hugePageHint || area.begin > covered) return false;
    covered = area.end;
  }
  return !areas.empty() && covered >= reinterpret_cast<uintptr_t>(p) + bytes;
}

// Whether the kernel takes the hint: its setting of transparent huge pages is
// madvise or always. Tests of the hint skip where it is not.
inline bool hugePagesOffered() {
  const vantorel::vcommon::HugePages setting = vantorel::vcommon::hugePages();
  return setting == vantorel::vcommon::HugePages::kMadvise || setting == vantorel::vcommon::HugePages::kAlways;
}

}  // namespace nq_test
