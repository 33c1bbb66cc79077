#pragma once

// A limit on the address space of the process, as when a machine's memory
// runs out: for a child process of a test (the sanitizers reserve terabytes
// of address space for their shadow memory, so it means nothing there).

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace nq_test {

// The address space this process maps now, in bytes (VmSize).
inline uint64_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmSize:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Limits the address space to what is mapped now plus `headroom` while it lives.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(uint64_t headroom) {
    ::getrlimit(RLIMIT_AS, &before_);
    rlimit limit = before_;
    limit.rlim_cur = mappedBytes() + headroom;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::perror("setrlimit");
  }
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &before_); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  rlimit before_{};
};

}  // namespace nq_test
