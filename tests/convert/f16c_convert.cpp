/*
 * Converts floats to halves eight at a time with the 256-bit F16C instruction, then converts the
 * last zero to seven one by one.
 */
#include "f16c_convert.h"

#include <immintrin.h>

namespace nq_convert_test {

void floatToHalfByF16c(uint16_t* dst, const float* src, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  for (; i < count; ++i) dst[i] = _cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

}  // namespace nq_convert_test
