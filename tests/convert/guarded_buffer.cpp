/*
 * Maps the page-rounded capacity plus one inaccessible page on each side. Only the middle is made
 * read-write. place puts a block flush against the low or high guard, so a one-byte overrun or
 * underrun faults. Zero capacity leaves only the guards.
 */
#include "guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace nq_convert_test {

GuardedBuffer::GuardedBuffer(size_t capacity) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  usable_ = (capacity + page - 1) / page * page;
  mappingBytes_ = usable_ + 2 * page;
  mapping_ = mmap(nullptr, mappingBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) std::abort();
  begin_ = static_cast<uint8_t*>(mapping_) + page;
  if (usable_ != 0 && mprotect(begin_, usable_, PROT_READ | PROT_WRITE) != 0) std::abort();
}

GuardedBuffer::~GuardedBuffer() { munmap(mapping_, mappingBytes_); }

uint8_t* GuardedBuffer::place(size_t bytes, Flush flush) {
  if (bytes > usable_) std::abort();
  return flush == Flush::Low ? begin_ : begin_ + usable_ - bytes;
}

}  // namespace nq_convert_test
