#pragma once

// Relocation of a launched model to the NPU memory its accelerator gave it:
// every address in a moved block follows its block, the per-bundle relocation
// tables that program set-up and pinned runs read are rebuilt, and the model
// takes the result whole or not at all. The steps are free functions that
// return an empty result on failure and log nothing; the model-level
// functions at the end log the cause and "[RELOCATION] ZFT relocation failed.".

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "model/internal_utils.h"
#include "model/model_impl.h"
#include "model/relocation/relocation_internal.h"

namespace vantorel::relocation {

// Per bundle, the tables of the program images by image address: images in
// shared NPU memory (records of scope 0) and in core-local memory (any other
// scope).
struct RelocationTableLists {
  std::vector<BundleRelocationTables> ddr;
  std::vector<BundleRelocationTables> local;

  friend bool operator==(const RelocationTableLists&, const RelocationTableLists&) = default;
};

struct RelocatedModel {
  std::vector<zft::Bundle> bundles;
  RelocationTableLists tables;
};

// What the per-part steps read: the block map, the plan, and the DDR bases of
// the cores, for inputs and outputs whose addresses are offsets from them.
class LaunchContext {
 public:
  LaunchContext(const BlockMap& blocks, const AddressPlan& plan, const hwprof::HardwareDescription& hardware);

  const BlockMap& blocks;
  const AddressPlan& plan;
  const hwprof::HardwareDescription& hardware;

  // relocatedAddress.
  std::optional<uint64_t> relocate(uint64_t address) const;

 private:
  // The blocks in start order with their planned starts: one binary search
  // over contiguous memory per address.
  struct MovedBlock {
    uint64_t start = 0;
    uint64_t size = 0;
    std::optional<uint64_t> to;
  };
  std::vector<MovedBlock> moved_;
};

// The model relocated by `mapping`; none when a mapping key is no block start
// or a moved address does not fit in 64 bits.
std::optional<RelocatedModel> relocateBundles(const zft::ZFT& zft, const BlockMapping& mapping,
                                              const hwprof::HardwareDescription& hardware);

// The mapping, plus each relocation address of a mapped block at the same
// offset from the block's new start. None when a key is no block start or an
// address wraps.
std::optional<AddressPlan> planRelocation(const BlockMap& blocks, const BlockMapping& mapping);

// Where an address goes: the containing block's planned start plus its offset
// there; unchanged outside every block and in blocks the plan leaves alone.
// None when the sum wraps.
std::optional<uint64_t> relocatedAddress(const LaunchContext& context, uint64_t address);

// Every bundle with its inputs, outputs, sections, cache designations and
// relocation records moved; cores, counts and everything else kept.
std::optional<std::vector<zft::Bundle>> relocateSections(const zft::ZFT& zft, const LaunchContext& context);

// The per-part steps of relocateSections, each rewriting the part it is
// given. Inputs and outputs whose absolute
// flag is clear hold an offset from their core's DDR base: the address they
// name moves, and is stored back as an offset from the same base.
std::optional<std::vector<zft::Input>> relocateBundleInputs(const LaunchContext& context,
                                                            std::vector<zft::Input> inputs);
std::optional<std::vector<zft::Output>> relocateBundleOutputs(const LaunchContext& context,
                                                              std::vector<zft::Output> outputs);
std::optional<std::vector<zft::Placement>> relocateAddressList(const LaunchContext& context,
                                                               std::vector<zft::Placement> placements);
// Core-local sections (types 0, 1, 2, 3, 5, 7) keep their placements; every
// other type moves, as the model's memory it lies in does.
std::optional<std::vector<zft::SectionBinary>> relocateBundleSections(const LaunchContext& context,
                                                                      std::vector<zft::SectionBinary> sections);
std::optional<std::vector<zft::CacheDesignation>> relocateCacheDesignations(
    const LaunchContext& context, std::vector<zft::CacheDesignation> designations);
// Block starts and image addresses follow their blocks; relocation addresses
// take their plan entries. A key met twice in one map keeps its first entry.
std::optional<std::vector<zft::RelocationInfo>> relocateRelocationInfo(const LaunchContext& context,
                                                                       std::vector<zft::RelocationInfo> records);

// One table per image address and scope, from the first record that names it.
RelocationTableLists buildRelocationMaps(const std::vector<zft::Bundle>& bundles);

// Per bundle and image address, the shared-memory table reduced to its
// activation blocks (types 1 and 2) and the image's own block, with the
// relocation addresses inside them.
std::vector<BundleRelocationTables> deriveActivationTables(const std::vector<BundleRelocationTables>& ddrTables);

// The DDR base of a core of the description; none for a core it lacks.
std::optional<uint64_t> coreDdrBase(const hwprof::HardwareDescription& hardware, CoreId core);

// An input or output placement whose address `move` took from x to move(x);
// for a placement without the absolute flag x is the address it names (its
// offset plus its core's DDR base), and the result an offset from that base
// again. None when `move` refuses, the core is not on the description, or the
// moved address lies below the base.
template <class Move>
std::optional<zft::Placement> moveIoPlacement(const hwprof::HardwareDescription& hardware,
                                              const zft::Placement& placement, Move&& move) {
  zft::Placement moved = placement;
  if (placement.flag != 0) {
    const std::optional<uint64_t> address = move(placement.address);
    if (!address) return std::nullopt;
    moved.address = *address;
    return moved;
  }
  const std::optional<uint64_t> base = coreDdrBase(hardware, effectiveCoreId(placement));
  uint64_t named = 0;
  if (!base || __builtin_add_overflow(placement.address, *base, &named)) return std::nullopt;
  const std::optional<uint64_t> address = move(named);
  if (!address || *address < *base) return std::nullopt;
  moved.address = *address - *base;
  return moved;
}

// ---- The model ----

// What one relocation replaces in a model, computed whole before the model
// changes: the bundles, and either the table lists or the DDR displacement.
struct ModelRelocation {
  std::vector<zft::Bundle> bundles;
  std::optional<RelocationTableLists> tables;
  std::optional<int32_t> ddrDisplacement;
};

// Gives the model the relocated bundles and points description i at bundle i.
// When a description refuses its bundle (or anything throws), every
// description points at the previous bundles again and the model is as it
// was: false, or the exception passed on.
bool commitRelocation(ModelImpl& model, ModelRelocation relocation);

// One relocation of a model at launch, given its hardware description; true
// when the model took it.
using ModelRelocationStep = bool (*)(ModelImpl& model, const BlockMapping& mapping,
                                     const hwprof::HardwareDescription& hardware);

// Runs `step` in the trace span "relocate model". An exception is logged with
// its text; unless the step gave true, "[RELOCATION] ZFT relocation failed."
// is logged and false returned. Nothing leaves it.
bool runModelRelocation(ModelImpl& model, const BlockMapping& mapping, ModelRelocationStep step);

}  // namespace vantorel::relocation
