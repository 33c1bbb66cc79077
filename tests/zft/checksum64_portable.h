#pragma once

#include <cstddef>
#include <cstdint>

namespace checksum64_portable_test {

// Checksum64::of computed by the portable path.
uint64_t of(const void* data, size_t size);

}  // namespace checksum64_portable_test
