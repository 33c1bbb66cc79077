#pragma once

// The model summary: a text description of a model file, made without an
// accelerator and without creating a model: the file, the devices that run
// it, the core modes of its first bundle, and per variant its inputs, outputs
// and layer table.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vantorel {

// Writes the summary of the file at `path` to `out`, or logs why it cannot and
// writes nothing. The hardware-description constructor's and the JSON
// library's exceptions leave the call; nothing is written then either.
void writeModelSummary(const std::string& path, std::ostream& out);

// A shape as the summary writes it: "(1, 224, 224, 3)".
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace vantorel
