#pragma once

// What code outside this folder calls of relocation. Expansion of a
// relocatable model when it is created: every bundle is rewritten once per
// target core or cluster, and its activation memory once per activation
// slot, in a fresh NPU address space; model creation calls
// expandModelBundles with what it resolved. The blocks of a model, which
// placement sizes its NPU memory by. Relocation at launch to the memory the
// accelerator gave the model. The steps behind these are in
// "model/relocation/relocation_internal.h", "launch_relocation.h" and
// "single_block.h".

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "model/activation_manager.h"
#include "nqruntime/types.h"
#include "zft/zft.h"

namespace vantorel {

namespace hwprof {
class HardwareDescription;
}

class ModelImpl;
struct RelocationTable;

namespace relocation {

// What expansion needs of one bundle's resolved configuration.
struct BundleTargets {
  CoreMode core_mode = CoreMode::Error;
  std::vector<CoreId> core_ids;
  std::vector<Cluster> clusters;
};

// What expansion needs of the model's activation manager.
struct ActivationLayout {
  // 0: one activation area; 1 and 2: multi-activation.
  uint8_t mode = 0;
  int32_t slots = 1;
  std::vector<OffsetGroup> groups;
};

ActivationLayout activationLayoutOf(const ActivationManager& manager);

// NQRUNTIME_RELOCATION_NO_SHARING: every copy of the model gets its own blocks.
// Read once per expansion, so planning and rewriting see the same value.
bool sharingDisabledByEnvironment();

// Rewrites the bundles of `zft` for the targets of their configurations (one
// entry per bundle): Single bundles over `targetCoreIds`, Multi and Global4
// over the first configuration's clusters, Global8 over Cluster0; bundles of
// different core modes each over their own mode's targets. On success the
// bundles are replaced and true is returned. On failure the bundles stay as
// they were, "[RELOCATION] ZFT expansion failed." is logged after the cause
// (if the step has a message of its own) and false is returned; no exception
// leaves this function.
bool expandModelBundles(zft::ZFT& zft, const std::vector<BundleTargets>& bundleConfigs,
                        const std::vector<CoreId>& targetCoreIds, const ActivationLayout& activation,
                        const hwprof::HardwareDescription& hardware, bool noSharing);

// ---- Blocks ----

// The low 5 bits of a block word of the model file.
using BlockType = uint8_t;
namespace block_type {
// Private; overlapping type-0 blocks of different records are merged.
inline constexpr BlockType kPrivate = 0;
// Activation blocks: input and output areas, one copy per slot.
inline constexpr BlockType kInput = 1;
inline constexpr BlockType kOutput = 2;
// Shareable: one copy serves every target.
inline constexpr BlockType kShared = 3;
// Shareable, and a section placed in it is kept once.
inline constexpr BlockType kSharedSection = 5;
inline bool isActivation(BlockType type) { return type == kInput || type == kOutput; }
}  // namespace block_type

struct Block {
  uint64_t start = 0;
  uint64_t size = 0;
  BlockType type = block_type::kPrivate;
  // The relocation addresses of the whole model in [start, start + size).
  std::set<uint64_t> addresses;
};

// Model-wide, by block start; type-0 blocks never overlap each other.
using BlockMap = std::map<uint64_t, Block>;

// Blocks of every relocation record of every bundle, in file order; for a
// start met twice the first block wins, and blocks of types other than 0 win
// over type-0 blocks. Overlapping type-0 blocks become one block; blocks that
// only touch stay apart. Never fails.
BlockMap analyzeBlocks(const zft::ZFT& zft);

// ---- Relocation at launch ----

// Old block start to the address the accelerator gave that block.
using BlockMapping = std::map<uint64_t, uint64_t>;

// At launch of a relocatable model: moves its blocks by `mapping` and keeps
// the three table lists. On false (logged) nothing of the model changed; no
// exception leaves.
bool relocateLaunchedModel(ModelImpl& model, const BlockMapping& mapping);

// At launch of a model that is not relocatable on a QUENDAL device: moves its
// region by `mapping` and sets its DDR displacement. On false (logged) nothing
// of the model changed; no exception leaves.
bool relocateSingleBlockModel(ModelImpl& model, const BlockMapping& mapping);

// The table of a program image of `bundle` at `address`: the shared-memory
// one, else the core-local one (an expanded model names a core's IMEM base
// only in core-local records). Null when neither list has one.
const RelocationTable* findImageTable(const ModelImpl& model, size_t bundle, uint64_t address);

}  // namespace relocation
}  // namespace vantorel
