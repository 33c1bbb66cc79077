#pragma once

// In-memory bundles for the tests of the model lifecycle: the records a reader
// would return for a bundle description, without writing a file.

#include "zft/writer/model_spec.h"
#include "zft/zft.h"

namespace nq_test {

// The bundle as the reader returns it for `spec`: every record as given,
// section binaries and metadata without their payload bytes.
vantorel::zft::Bundle makeBundle(const vantorel::zft::writer::BundleSpec& spec);

}  // namespace nq_test
