#pragma once

// Models with every record kind of a version, their values and list lengths
// taken from a ModelChoices: a counter gives the all-fields preset, a random
// source gives the sweeps of the reader tests.

#include <cstdint>

#include "zft/writer/model_spec.h"

namespace vantorel::zft::writer {

class ModelChoices {
 public:
  virtual ~ModelChoices() = default;
  // The value of a stored field.
  virtual uint32_t word() = 0;
  // A list length or a choice, from 0 to n.
  virtual uint32_t upTo(uint32_t n) = 0;
};

// A model of the version with payloads, in reader terms. Every index points
// inside its list, so the model also passes validate(). Throws
// std::invalid_argument for a version the writer does not write.
ModelSpec generateModel(uint32_t version, ModelChoices& choices);

}  // namespace vantorel::zft::writer
