#pragma once

#include "zft/writer/model_spec.h"
#include "zft/zft.h"

namespace vantorel::zft::writer {

// The spec that re-writes a loaded object: payloads are read back through
// their records' path, offset and size. False when a payload cannot be read.
bool describeLoaded(const ZFT& zft, ModelSpec& out);

}  // namespace vantorel::zft::writer
