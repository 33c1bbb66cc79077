/* A wall on the C heap of a whole process: malloc and its kin let `passed`
 * requests of every thread through and refuse every later one (NULL, ENOMEM)
 * until the wall is lifted, as memory that has run out stays out. Unlike
 * nq_test::AllocationWall (operator new only) it reaches what the C library
 * and the loader allocate, thread-local storage among it. For a process of
 * its own: the host of a test, or an interpreter that preloads the library
 * nq_heap_wall (LD_PRELOAD). The sanitizers bring heaps of their own, which
 * it cannot replace. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void nq_heap_wall_raise(size_t passed);
void nq_heap_wall_lift(void);
/* Whether a request was refused since the wall went up. */
int nq_heap_wall_reached(void);
/* The requests made since the wall went up, refused ones included. */
size_t nq_heap_wall_requests(void);

#ifdef __cplusplus
}
#endif
