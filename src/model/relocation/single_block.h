#pragma once

// Relocation of a model that is not relocatable: its NPU memory is one region
// addressed from a fixed start, which a QUENDAL device places where it
// chooses. Everything at or above the old start moves by the same distance,
// and the program learns the distance through its DDR displacement. What lies
// in a core's on-chip memory, below DDR, is the core's own and stays.

#include <cstdint>
#include <optional>
#include <vector>

#include "model/model_impl.h"
#include "model/relocation/launch_relocation.h"

namespace vantorel::relocation {

// The bundles with every placement at or above the mapping's one old start
// moved by new - old; core-local sections (types 0, 1, 2, 3, 5, 7) keep
// theirs, and inputs and outputs without the absolute flag compare and move
// the address they name. Core configurations and relocation records stay.
// A mapping of other than one entry logs "relocateOldBlocks expects exactly 1
// block, got {}"; it and a moved address past 64 bits give none.
std::optional<std::vector<zft::Bundle>> relocateOldBlocks(const zft::ZFT& zft, const BlockMapping& mapping,
                                                          const hwprof::HardwareDescription& hardware);

// The model's DDR displacement once its region moves from `oldStart` to
// `newStart`: `current` (how far earlier launches moved it from the file's
// addresses) plus that distance, so that the program, whose addresses are the
// file's, finds in DDR what was placed there. A region that starts at Core0's
// DDR base in the file gets the new start minus that base. Outside the 32 bits
// RMEM takes it logs "DDR displacement {} does not fit in 32 bits." and gives
// none.
std::optional<int32_t> ddrDisplacement(int32_t current, uint64_t oldStart, uint64_t newStart);

}  // namespace vantorel::relocation
