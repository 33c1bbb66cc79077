// Feeds arbitrary model files to expansion at creation: every loaded file
// that passes validation and carries relocation records is expanded over
// Single {Cluster0 Core0, Cluster1 Core2} with multi-activation on orvix-rb.
// Expansion must give a result or false: no crash, no escaping exception.
#include <cstdint>
#include <vector>

#include "hwprof/hardware_description.h"
#include "model/activation_manager.h"
#include "model/relocation/relocation.h"
#include "model_file_input.h"
#include "zft/zft.h"

namespace {

using namespace vantorel;

bool hasRelocationRecords(const zft::ZFT& zft) {
  for (const zft::Bundle& bundle : zft.getBundles()) {
    if (!bundle.getRelocationInfo().empty()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::initModelFileFuzzing("fuzz_relocation");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every expanded record carries every private block of the model, so the
  // work grows with records x blocks; small files reach every path.
  const std::optional<std::vector<uint8_t>> bytes = fuzz_support::modelFileBytes(data, size, 1u << 14);
  if (!bytes) return 0;
  const fuzz_support::MemoryFile file(*bytes);
  zft::ZFT zft;
  if (!zft.load(file.path(), true) || !zft::validate(zft) || !hasRelocationRecords(zft)) return 0;

  ActivationManager manager;
  std::vector<OffsetGroup> groups;
  if (!manager.buildOffsetGroups(zft, groups)) return 0;

  static const hwprof::HardwareDescription hardware("orvix-rb");
  const std::vector<CoreId> targets = {{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster1, Core::Core2}};
  const std::vector<relocation::BundleTargets> configs(zft.getBundles().size(),
                                                       relocation::BundleTargets{CoreMode::Single, targets, {}});
  const std::vector<zft::Bundle> before = zft.getBundles();
  const bool expanded =
      relocation::expandModelBundles(zft, configs, targets, relocation::ActivationLayout{2, 2, groups}, hardware, false);
  if (expanded) {
    // Every bundle was rewritten for both targets.
    for (size_t b = 0; b < before.size(); ++b) {
      if (zft.getBundles()[b].getCores().size() != 2 * before[b].getCores().size()) __builtin_trap();
    }
  } else if (zft.getBundles() != before) {
    __builtin_trap();
  }
  return 0;
}
