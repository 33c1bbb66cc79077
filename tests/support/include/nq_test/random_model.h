#pragma once

#include <cstdint>

#include "zft/writer/model_spec.h"

namespace nq_test {

// A small random model of any version the writer writes, with payloads; the
// same seed gives the same model. Every index points inside its list, so the
// model also passes validate().
vantorel::zft::writer::ModelSpec randomModel(uint32_t seed, uint32_t version);

}  // namespace nq_test
