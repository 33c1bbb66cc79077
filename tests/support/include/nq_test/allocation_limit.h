#pragma once

#include <cstddef>

namespace nq_test {

// While one lives, the global operator new refuses (std::bad_alloc) requests
// above max_bytes, as a machine without that much memory would: the first
// `granted` of them still succeed, every later one fails. Works only in
// executables that link nq_test_allocation_limit, which replaces operator new.
class AllocationLimit {
 public:
  explicit AllocationLimit(size_t max_bytes, size_t granted = 0);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

  // Requests refused so far.
  size_t refused() const;
};

}  // namespace nq_test
