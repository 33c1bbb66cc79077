// The debug dump: the DDR range a watchdog's cores use, read after a run and
// written to a file when NQRUNTIME_DEV_DUMP_DDR_BIN asks for it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "device/driver.h"
#include "inference/task/npu_watchdog.h"
#include "inference/task/npu_watchdog_internal.h"
#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "vcommon/fs_utils.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

// A dump of this many bytes or more is refused before any host memory is taken; 0x3e800000 is 1000
// times 1 MiB.
constexpr uint64_t kMaxDumpBytes = 0x3e800000;  // 1000 MiB

}  // namespace

// Sleeps at least 1 ms, so a zero or negative delay still pauses. It then spans the lowest input
// address to the highest section end placed on this watchdog's first core, reads that span in one
// go and writes it to `path`. Each failure logs a line and returns without writing a file.
void NPUWatchdog::dumpDDRBin(int32_t delayMs, const std::string& path) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(delayMs, 1)));
  const CoreId first = cores_.empty() ? CoreId{} : cores_.front();
  // Only bundle 0's core mode decides whether every core of the first core's cluster counts, or
  // that core alone.
  const bool wholeCluster = !model_.mBundleConfigs.empty() && model_.mBundleConfigs[0].coreMode == CoreMode::Multi;
  const auto belongs = [&](const zft::Placement& placement) {
    const CoreId core = effectiveCoreId(placement);
    return core.cluster == first.cluster && (wholeCluster || core.core == first.core);
  };
  std::optional<uint64_t> base, end;
  const std::vector<zft::Bundle>& bundles = model_.mZFT.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const zft::Bundle& bundle = bundles[b];
    for (const zft::Input& input : bundle.getInputs()) {
      for (const zft::Placement& placement : input.placements) {
        if (!belongs(placement)) continue;
        // An input without the absolute flag is an offset from its core's DDR base.
        uint64_t address = placement.address;
        // A relative input whose core has no registers in its op desc, or whose base plus offset
        // overflows 64 bits, is left out of the range. A bundle beyond opDescs_ keeps its address
        // as given.
        if (placement.flag == 0 && b < opDescs_.size()) {
          const auto registers = opDescs_[b].mCoreRegisters.find(effectiveCoreId(placement));
          if (registers == opDescs_[b].mCoreRegisters.end() ||
              __builtin_add_overflow(address, registers->second.ddrBase, &address)) {
            continue;
          }
        }
        base = std::min(base.value_or(UINT64_MAX), address);
      }
    }
    for (const zft::SectionBinary& section : bundle.getSectionBinaryList()) {
      for (const zft::Placement& placement : section.placements) {
        uint64_t sectionEnd = 0;
        // Section ends are the placement address plus the section size; a sum that overflows 64
        // bits drops that placement.
        if (!belongs(placement) || __builtin_add_overflow(placement.address, section.size, &sectionEnd)) continue;
        end = std::max(end.value_or(0), sectionEnd);
      }
    }
  }
  // No input or no section on these cores, or a range that ends before it starts, leaves nothing
  // to dump.
  if (!base || !end || *end < *base) {
    SPDLOG_ERROR("dumpDDRBin: Failed to get base_addr or end_addr, (0x{:x}, 0x{:x})", base.value_or(0),
                 end.value_or(0));
    return;
  }
  // Example: base 0x80001000 and end 0x80005000 give a dump of 0x4000 bytes.
  const uint64_t size = *end - *base;
  if (size >= kMaxDumpBytes) {
    SPDLOG_ERROR("dumpDDRBin: dump size is too big, {}", size);
    return;
  }
  DriverHostBuffer buffer(driver_, size);
  if (buffer.status() != StatusCode::OK) {
    SPDLOG_ERROR("Failed to allocate host memory of size, {}", size);
    return;
  }
  const uint64_t read = driver_.readMemoryBuffer(*base, 0, size, buffer.data());
  // A short read writes nothing, so a partial image never reaches the file.
  if (read != size) {
    SPDLOG_ERROR("dumpDDRBin: read {} of {} bytes at 0x{:x}; nothing written.", read, size, *base);
    return;
  }
  vcommon::writeBinaryFile(path, buffer.data(), size);
}

}  // namespace vantorel
