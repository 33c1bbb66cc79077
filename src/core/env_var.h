#pragma once

#include <cstdint>
#include <vector>

#include "nqruntime/status_code.h"

namespace vantorel {

// True when the variable exists, is not empty and is not exactly "0".
bool isEnvFlagSet(const char* name);

// Reads an unsigned decimal number. Absent or empty: false, silently. Anything
// but digits, or a value past 2^64 - 1: false with an error line that says the
// value used instead. `value` holds the caller's default on entry and is only
// written on success.
bool getEnvUInt64(const char* name, uint64_t& value);

// The device numbers of NQRUNTIME_VISIBLE_DEVICES, in the order given.
std::vector<int> getVisibleDevicesFromEnv(StatusCode& status);

}  // namespace vantorel
