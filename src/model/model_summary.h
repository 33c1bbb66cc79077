#pragma once

// The model summary: a text description of a model file, made without an
// accelerator and without creating a model: the file, the devices that run
// it, the core modes of its first bundle, and per variant its inputs, outputs
// and layer table.

#include <ostream>
#include <string>

namespace vantorel {

// Writes the summary of the file at `path` to `out`, or logs why it cannot and
// writes nothing. The hardware-description constructor's and the JSON
// library's exceptions leave the call; nothing is written then either.
void writeModelSummary(const std::string& path, std::ostream& out);

}  // namespace vantorel
