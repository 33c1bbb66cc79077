#pragma once

// How the runtime and its libraries take large blocks of host memory.
//
// On virtual machines a first touch of a 4 KiB page costs microseconds, so a
// fresh block of hundreds of MiB spends most of its first use in page faults.
// Where the kernel offers transparent huge pages, a large block is therefore
// placed on a huge-page boundary, in whole huge pages, and marked for them
// (madvise), so it is faulted in 2 MiB at a time. Smaller blocks, and every
// block where the kernel offers none, are taken from the C library as before.
//
// Every block comes from the C library's malloc family, so whatever wraps
// the heap sees it, and a block that cannot be had is null, as from malloc.
// A large block lies inside a larger one of the C library, which it keeps
// whole: a heap that reuses it later finds it as it was given, where pieces
// split off around an aligned block would be taken by small ones and the
// next large block would have to grow the heap. So blocks go back through
// freeHostBlock, never through free.

#include <cstddef>
#include <string_view>

namespace vantorel::vcommon {

// The huge page of the kernel's transparent huge pages, and the size from
// which a block is taken in them.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes` of host memory, aligned to `alignment`: 0 for the C library's
// malloc (which also serves 0 bytes), else a power of two up to
// kHugePageBytes of which `bytes` is a multiple, as aligned_alloc wants.
// Where huge pages are offered, a block of kHugePageBytes or more is aligned
// to kHugePageBytes, and memory up to the next huge-page boundary past its
// end is the block's too. Null, with errno set, when the memory cannot be had
// (EINVAL for an alignment it does not take). Contents are not initialised.
void* allocateHostBlock(size_t bytes, size_t alignment = 0);

// Releases a block of allocateHostBlock; null: nothing. Allocates nothing.
void freeHostBlock(void* block) noexcept;

// What the kernel offers: its setting of transparent huge pages.
enum class HugePages { kAbsent, kNever, kMadvise, kAlways };

// The setting, read once, at first use (/sys/kernel/mm/transparent_hugepage/enabled).
HugePages hugePages();

// The setting that the text of that file selects: its bracketed word, kAbsent
// when there is none it knows.
HugePages parseHugePages(std::string_view text);

}  // namespace vantorel::vcommon
