#pragma once

// What the trace tests read back from a trace file.

#include <optional>
#include <string>

namespace trace_test {

// The number of events in the trace file `path`, or none when the file is
// not a JSON array (or cannot be read). Built optimised in every tree:
// files of a hundred thousand events take seconds to parse in a debug build.
std::optional<size_t> traceEvents(const std::string& path);

}  // namespace trace_test
