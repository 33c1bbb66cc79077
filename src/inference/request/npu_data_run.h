#pragma once

// The checks a request on NPUData makes of its lists of data.

#include <string>
#include <vector>

namespace vantorel {

class NPUDataImpl;

// Whether every data lives on the accelerator of that number and device kind
// (true for an empty list).
bool allNPUDataOnAccelerator(const std::vector<NPUDataImpl*>& data, int devNo, const std::string& deviceName);
// Whether some data holds 16-bit floats (Float16 or BInt16).
bool anyNPUDataIs16BitFloat(const std::vector<NPUDataImpl*>& data);

}  // namespace vantorel
