/* The process's malloc family over the C library's own, with a wall: see
 * nq_test/heap_wall.h. Exported whatever the build's default visibility, so
 * that the loader and every library reach these, not the C library's. */
#define _GNU_SOURCE
#include "nq_test/heap_wall.h"

#include <errno.h>
#include <stdatomic.h>

/* Calling malloc and the rest from here would land in the definitions below, so each wrapper
   forwards to these C library entry points instead. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* block);

#define EXPORTED __attribute__((visibility("default")))

/* wall_up turns refusal on, wall_requests counts requests since the last raise, wall_passed is how
   many of those succeed, and wall_reached is set by the first refusal. */
static atomic_bool wall_up;
static atomic_size_t wall_requests;
static atomic_size_t wall_passed;
static atomic_bool wall_reached;

/* With passed = 2, the first two allocation requests after this call succeed, whatever wrapper
   they come through. Every later one fails until the wall is lifted or raised again; the counter
   and flag are reset before the wall goes up. */
EXPORTED void nq_heap_wall_raise(size_t passed) {
  atomic_store(&wall_reached, 0);
  atomic_store(&wall_requests, 0);
  atomic_store(&wall_passed, passed);
  atomic_store(&wall_up, 1);
}

EXPORTED void nq_heap_wall_lift(void) { atomic_store(&wall_up, 0); }

EXPORTED int nq_heap_wall_reached(void) { return atomic_load(&wall_reached); }

EXPORTED size_t nq_heap_wall_requests(void) { return atomic_load(&wall_requests); }

static int refused(void) {
  if (!atomic_load_explicit(&wall_up, memory_order_relaxed)) return 0;
  /* fetch_add returns the count before this request, so requests numbered 0 to passed - 1 go
     through and each later one is refused. */
  if (atomic_fetch_add_explicit(&wall_requests, 1, memory_order_relaxed) <
      atomic_load_explicit(&wall_passed, memory_order_relaxed)) {
    return 0;
  }
  atomic_store_explicit(&wall_reached, 1, memory_order_relaxed);
  errno = ENOMEM;
  return 1;
}

EXPORTED void* malloc(size_t size) { return refused() ? NULL : __libc_malloc(size); }
EXPORTED void* calloc(size_t count, size_t size) { return refused() ? NULL : __libc_calloc(count, size); }
EXPORTED void* realloc(void* block, size_t size) { return refused() ? NULL : __libc_realloc(block, size); }
EXPORTED void* memalign(size_t alignment, size_t size) { return refused() ? NULL : __libc_memalign(alignment, size); }
EXPORTED void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
/* valloc and pvalloc take 4096 as the page size; pvalloc first rounds the size up to a multiple of
   it, so 5000 becomes 8192. */
EXPORTED void* valloc(size_t size) { return memalign(4096, size); }
EXPORTED void* pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~(size_t)4095); }
EXPORTED int posix_memalign(void** out, size_t alignment, size_t size) {
  void* block = memalign(alignment, size);
  /* Unlike the others, this reports failure as a returned code and leaves *out untouched. */
  if (block == NULL) return ENOMEM;
  *out = block;
  return 0;
}
/* free is never refused, so memory can still be released while the wall is up. */
EXPORTED void free(void* block) { __libc_free(block); }
