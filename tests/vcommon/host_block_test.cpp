// Host blocks: every size usable, aligned and given back; the huge-page hint
// asked for from the threshold up and nowhere below it; the kernel's setting
// read as it is written; a block that cannot be had is null.
#include "vcommon/host_block.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "nq_test/huge_pages.h"
#include "nq_test/sanitized.h"

#if NQ_HOST_BLOCK_HEAP_WALL
#include "nq_test/heap_wall.h"
#endif

namespace vantorel::vcommon {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kMallocAlignment = alignof(std::max_align_t);

struct Size {
  size_t bytes;
  size_t alignment;
};

// Below, at and above the threshold, with each alignment the runtime asks for
// (0: malloc's; the scratch pool's and the arrays' 32; the driver's 4096) and
// a small block on a huge-page boundary.
const std::vector<Size> kSizes = {
    {1, 0},
    {4096, 32},
    {4096, kHugePageBytes},
    {kMiB, 4096},
    {kHugePageBytes - 32, 32},
    {kHugePageBytes - 1, 0},
    {kHugePageBytes, 0},
    {kHugePageBytes, 4096},
    {kHugePageBytes + 1, 0},
    {kHugePageBytes + 32, 32},
    {6 * kMiB + 12345, 0},
    {64 * kMiB, 4096},
};

bool large(const Size& s) { return s.bytes >= kHugePageBytes; }

std::string describe(const Size& s) {
  return std::to_string(s.bytes) + " bytes aligned to " + std::to_string(s.alignment);
}

// Blocks from 128 KiB up each in a mapping of their own, however the heap has
// been used: their own areas, and their release, can then be read back.
class HostBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }
};

TEST_F(HostBlockTest, EverySizeIsUsableAlignedAndGivenBack) {
  for (const Size& s : kSizes) {
    SCOPED_TRACE(describe(s));
    auto* block = static_cast<uint8_t*>(allocateHostBlock(s.bytes, s.alignment));
    ASSERT_NE(block, nullptr);
    const auto address = reinterpret_cast<uintptr_t>(block);
    EXPECT_EQ(address % std::max(s.alignment, kMallocAlignment), 0u);
    if (large(s) && nq_test::hugePagesOffered()) EXPECT_EQ(address % kHugePageBytes, 0u);
    // Every page written and read back, the last byte included: ASan sees a
    // block shorter than asked for.
    for (size_t i = 0; i < s.bytes; i += 4096) block[i] = static_cast<uint8_t>(i / 4096 + 1);
    block[s.bytes - 1] = 0xa5;
    bool intact = true;
    for (size_t i = 0; i + 1 < s.bytes; i += 4096) intact &= block[i] == static_cast<uint8_t>(i / 4096 + 1);
    EXPECT_TRUE(intact);
    EXPECT_EQ(block[s.bytes - 1], 0xa5);
    freeHostBlock(block);
    // A sanitizer keeps freed blocks in quarantine, and the heap its small ones.
    if (!NQ_TEST_SANITIZED && s.bytes >= 128 * 1024) {
      EXPECT_TRUE(nq_test::areasOf(block, s.bytes).empty()) << "the block is still mapped after its release";
    }
  }
  freeHostBlock(nullptr);
  // 0 bytes: what malloc(0) gives, released like any block.
  freeHostBlock(allocateHostBlock(0));
}

TEST_F(HostBlockTest, TheHintIsAskedForFromTheThresholdUpOnly) {
  if (!nq_test::hugePagesOffered()) {
    GTEST_SKIP() << "the kernel offers no transparent huge pages (setting never or absent)";
  }
  for (const Size& s : kSizes) {
    SCOPED_TRACE(describe(s));
    auto* block = static_cast<uint8_t*>(allocateHostBlock(s.bytes, s.alignment));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x3c, s.bytes);
    const std::vector<nq_test::MappedArea> areas = nq_test::areasOf(block, s.bytes);
    ASSERT_FALSE(areas.empty());
    if (large(s)) {
      // The hint covers the whole huge pages the block lies in.
      const size_t whole = (s.bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
      EXPECT_TRUE(nq_test::hintedForHugePages(block, whole));
      uint64_t hugeKiB = 0;
      for (const nq_test::MappedArea& area : areas) hugeKiB += area.anonHugeKiB;
      // Whether the kernel found free huge pages is its own affair; the hint is what is asked.
      RecordProperty("AnonHugePages_KiB_" + std::to_string(s.bytes), std::to_string(hugeKiB));
    } else {
      EXPECT_TRUE(std::none_of(areas.begin(), areas.end(),
                               [](const nq_test::MappedArea& area) { return area.hugePageHint; }));
    }
    freeHostBlock(block);
  }
}

// A large block goes back to the heap whole, so the next of its size finds it
// again, also when small blocks were taken while it lived: pieces split off
// around it would go to them, and each later large block would grow the heap.
TEST_F(HostBlockTest, TheHeapTakesLargeBlocksBackWhole) {
  if (NQ_TEST_SANITIZED) GTEST_SKIP() << "a sanitizer's heap has no arena to measure";
  // Large blocks from the heap, as in a process that has freed some: the C
  // library then raises the size from which it maps blocks of their own.
  mallopt(M_MMAP_THRESHOLD, 64 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 512 * kMiB);
  void* const input = allocateHostBlock(4 * kMiB);
  size_t settled = 0;
  for (int i = 0; i < 100; ++i) {
    void* small[6];
    for (size_t k = 0; k < 6; ++k) small[k] = std::malloc(32 + 300 * k);
    void* const output = allocateHostBlock(16 * kMiB);
    ASSERT_NE(output, nullptr);
    std::memset(output, 1, 4096);
    void* const kept = std::malloc(48);
    for (void* block : small) std::free(block);
    freeHostBlock(output);
    std::free(kept);
    if (i == 2) settled = mallinfo2().arena;
  }
  EXPECT_LE(mallinfo2().arena, settled + kMiB);
  freeHostBlock(input);
}

TEST(HostBlock, TheSettingIsTheBracketedWord) {
  const struct {
    const char* text;
    HugePages setting;
  } cases[] = {
      {"always madvise [never]\n", HugePages::kNever},
      {"always [madvise] never\n", HugePages::kMadvise},
      {"[always] madvise never\n", HugePages::kAlways},
      {"[always] madvise never", HugePages::kAlways},
      {"", HugePages::kAbsent},
      {"always madvise never\n", HugePages::kAbsent},
      {"always [madvise never\n", HugePages::kAbsent},
      {"[sometimes] never\n", HugePages::kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHugePages(c.text), c.setting);
  }
}

TEST(HostBlock, ABlockThatCannotBeHadIsNull) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  const struct {
    size_t bytes;
    size_t alignment;
    int error;
  } cases[] = {
      // Past the address space, and past what rounding to whole huge pages can hold.
      {size_t{1} << 50, 0, ENOMEM},
      {size_t{1} << 50, 4096, ENOMEM},
      {kMax, 0, ENOMEM},
      {kMax / 32 * 32, 32, ENOMEM},
      {kMax / 4096 * 4096, 4096, ENOMEM},
      // Alignments it does not take.
      {4096, 3 * 1024, EINVAL},
      {2 * kHugePageBytes, 2 * kHugePageBytes, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe({c.bytes, c.alignment}));
    errno = 0;
    EXPECT_EQ(allocateHostBlock(c.bytes, c.alignment), nullptr);
    EXPECT_EQ(errno, c.error);
  }
}

#if NQ_HOST_BLOCK_HEAP_WALL
// Memory that has run out stays out: behind the heap's wall every size is
// refused, the large ones too, until the wall is lifted.
TEST_F(HostBlockTest, NoBlockPassesTheHeapWall) {
  std::vector<void*> refused;
  refused.reserve(2 * kSizes.size());
  nq_heap_wall_raise(0);
  for (const Size& s : kSizes) {
    for (int again = 0; again < 2; ++again) refused.push_back(allocateHostBlock(s.bytes, s.alignment));
  }
  const bool reached = nq_heap_wall_reached() != 0;
  nq_heap_wall_lift();
  EXPECT_TRUE(reached);
  EXPECT_TRUE(std::all_of(refused.begin(), refused.end(), [](void* block) { return block == nullptr; }));
  for (const Size& s : kSizes) {
    SCOPED_TRACE(describe(s));
    void* block = allocateHostBlock(s.bytes, s.alignment);
    EXPECT_NE(block, nullptr);
    freeHostBlock(block);
  }
}
#endif

}  // namespace
}  // namespace vantorel::vcommon
