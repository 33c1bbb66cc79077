#pragma once

// Pieces of the GlobalCore executor path that need no launched model: the
// executor's RMEM layout from its ABI, the start record's address check and
// the order in which a bundle's RMEM rows run.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "model/model_impl.h"
#include "zft/zft.h"

namespace vantorel {

// The three words of the ABI's "rmem" section; false with one error line
// when one is missing, not an integer, negative or above 0xFFFFFFFF.
bool parseGCExecutorRmemLayout(const nlohmann::json& abi, GcRmemLayout& layout);

// Whether a start-record word can hold `address`: its low `addrShift` bits
// clear and the rest within 32 bits. False with one error line naming `core`.
bool startRecordHolds(uint64_t address, uint32_t addrShift, CoreId core);

// The row indices of `rows` ordered longest sequence first (RMEM type 1),
// then larger cache size (type 2); stable, values compared unsigned.
std::vector<uint32_t> orderScenarioEntries(const std::vector<zft::RmemId>& rmemIds,
                                           const std::vector<std::vector<int32_t>>& rows);

// The time-out of each wait on a GlobalCore: NQRUNTIME_NPU_TIMEOUT_MS, else 10 s.
uint64_t gcWaitTimeoutNs();

}  // namespace vantorel
