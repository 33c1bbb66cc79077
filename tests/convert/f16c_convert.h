#pragma once

#include <cstddef>
#include <cstdint>

namespace nq_convert_test {

// float -> half by the processor's conversion instruction, round to nearest
// even. Built with F16C enabled: call it only where the processor has F16C.
void floatToHalfByF16c(uint16_t* dst, const float* src, size_t count);

}  // namespace nq_convert_test
