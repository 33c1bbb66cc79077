#pragma once

#include "convert/simd/kernel_table.h"

namespace nq_convert_test {

// The conversion kernels' block logic (bulk and remainder split, pattern
// offsets, streaming choice) instantiated with B = 64 and scalar blocks, so
// that the AVX-512 level's structure is tested on every host.
const vantorel::KernelTableRow& portableKernelRow();

// Blocks that chose streaming stores, and those among them whose address a
// streaming store would fault on.
long streamingBlocks();
long misalignedStreamingBlocks();

}  // namespace nq_convert_test
