// The checksum's portable path, which machines without SSE2 build, built
// here beside the SSE2 one under a namespace of its own, so that a test can
// hold the two to the same values.
#undef __SSE2__
#define vantorel checksum64_portable
#include "../../vcommon/src/vcommon/checksum64.cpp"
#undef vantorel

#include "checksum64_portable.h"

namespace checksum64_portable_test {

uint64_t of(const void* data, size_t size) { return checksum64_portable::vcommon::Checksum64::of(data, size); }

}  // namespace checksum64_portable_test
