#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/memory_pool.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/test_allocator.h"

namespace vantorel {
namespace {

using Pool = MemoryPool<nq_test::TestAllocator>;

void* take(Pool& pool, uint64_t size) {
  void* buffer = nullptr;
  EXPECT_EQ(pool.allocateHostMemory(&buffer, size), StatusCode::OK);
  EXPECT_NE(buffer, nullptr);
  return buffer;
}

TEST(MemoryPoolTest, ReusesOnlyAnExactSize) {
  nq_test::TestAllocator allocator;
  Pool pool;
  pool.reset(&allocator);
  void* page = take(pool, 4096);
  ASSERT_EQ(pool.freeHostMemory(page), StatusCode::OK);

  void* smaller = take(pool, 4000);
  EXPECT_NE(smaller, page);
  EXPECT_EQ(allocator.allocateCalls(), 2);
  void* again = take(pool, 4096);
  EXPECT_EQ(again, page);
  EXPECT_EQ(allocator.allocateCalls(), 2);
}

TEST(MemoryPoolTest, EqualSizesComeBackInFreeOrder) {
  nq_test::TestAllocator allocator;
  Pool pool;
  pool.reset(&allocator);
  void* a = take(pool, 1024);
  void* b = take(pool, 1024);
  void* other = take(pool, 512);
  ASSERT_EQ(pool.freeHostMemory(a), StatusCode::OK);
  ASSERT_EQ(pool.freeHostMemory(other), StatusCode::OK);
  ASSERT_EQ(pool.freeHostMemory(b), StatusCode::OK);
  EXPECT_EQ(take(pool, 1024), a);
  EXPECT_EQ(take(pool, 1024), b);
  EXPECT_EQ(allocator.allocateCalls(), 3);
}

TEST(MemoryPoolTest, UnknownBuffersAreRefused) {
  nq_test::TestAllocator allocator;
  Pool pool;
  pool.reset(&allocator);
  void* buffer = take(pool, 64);
  ASSERT_EQ(pool.freeHostMemory(buffer), StatusCode::OK);
  int foreign = 0;
  struct Case {
    std::string name;
    void* pointer;
  };
  for (const auto& c : {Case{"double free", buffer}, Case{"foreign pointer", &foreign}, Case{"null", nullptr}}) {
    SCOPED_TRACE(c.name);
    nq_test::LogCapture log;
    EXPECT_EQ(pool.freeHostMemory(c.pointer), StatusCode::MemoryPool_BufNotFound);
    EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"`buf` not found"});
  }
  // The refused frees left the pool as it was: the buffer is still free once.
  EXPECT_EQ(take(pool, 64), buffer);
  EXPECT_NE(take(pool, 64), buffer);
  EXPECT_EQ(allocator.allocateCalls(), 2);
}

TEST(MemoryPoolTest, ResetWithBuffersInUse) {
  nq_test::TestAllocator allocator;
  Pool pool;
  pool.reset(&allocator);
  void* kept1 = take(pool, 100);
  void* kept2 = take(pool, 200);
  for (const uint64_t size : {uint64_t{3000}, uint64_t{700}}) {
    ASSERT_EQ(pool.freeHostMemory(take(pool, size)), StatusCode::OK);
  }
  void* x = take(pool, 10);
  void* y = take(pool, 10);
  ASSERT_EQ(pool.freeHostMemory(x), StatusCode::OK);
  ASSERT_EQ(pool.freeHostMemory(y), StatusCode::OK);

  nq_test::LogCapture log;
  pool.reset(nullptr);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{
                "`MemoryPool::reset` called with 2 unreleased buffer(s); memory will be leaked. Call "
                "`Model::releaseBuffer` (or `Model::releaseBuffers`) for every allocated buffer before calling "
                "`Model::dispose`."});
  EXPECT_EQ(allocator.freedSizes(), (std::vector<uint64_t>{10, 10, 700, 3000}));
  // The buffers in use are forgotten, not freed.
  EXPECT_TRUE(allocator.isLive(kept1));
  EXPECT_TRUE(allocator.isLive(kept2));
  EXPECT_EQ(allocator.live(), 2u);

  log.clear();
  EXPECT_EQ(pool.freeHostMemory(kept1), StatusCode::MemoryPool_BufNotFound);
  EXPECT_EQ(log.errors(), 1u);
  void* none = &log;
  EXPECT_EQ(pool.allocateHostMemory(&none, 100), StatusCode::MemoryPool_AllocatorNotSet);
  EXPECT_EQ(none, nullptr);
}

TEST(MemoryPoolTest, NoAllocator) {
  Pool pool;
  nq_test::LogCapture log;
  void* buffer = &pool;
  EXPECT_EQ(pool.allocateHostMemory(&buffer, 16), StatusCode::MemoryPool_AllocatorNotSet);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(log.errors(), 1u);
  // A reset without allocator and without buffers says nothing.
  log.clear();
  pool.reset(nullptr);
  EXPECT_EQ(log.total(), 0u);
}

TEST(MemoryPoolTest, AllocatorFailurePassesThrough) {
  nq_test::TestAllocator allocator;
  allocator.failAtCall(1);
  Pool pool;
  pool.reset(&allocator);
  void* buffer = nullptr;
  EXPECT_EQ(pool.allocateHostMemory(&buffer, 16), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_EQ(buffer, nullptr);
  // Nothing was recorded: the next reset finds no buffer in use.
  nq_test::LogCapture log;
  pool.reset(&allocator);
  EXPECT_EQ(log.total(), 0u);
}

TEST(MemoryPoolTest, FreeBuffersGoBackToTheirOwnAllocator) {
  nq_test::TestAllocator first, second;
  {
    Pool pool;
    pool.reset(&first);
    ASSERT_EQ(pool.freeHostMemory(take(pool, 32)), StatusCode::OK);
    pool.reset(&second);
    EXPECT_EQ(first.live(), 0u);
    void* fresh = take(pool, 32);
    EXPECT_TRUE(second.isLive(fresh));
    ASSERT_EQ(pool.freeHostMemory(fresh), StatusCode::OK);
  }
  // The destructor gave the free buffer back.
  EXPECT_EQ(second.live(), 0u);
  EXPECT_EQ(first.foreignFrees() + second.foreignFrees(), 0);
}

// A cap on the free bytes gives back the earliest freed buffers first, across
// sizes, and keeps the rest for reuse.
TEST(MemoryPoolTest, ReleasingBeyondACapGivesBackTheEarliestFreed) {
  nq_test::TestAllocator allocator;
  Pool pool;
  pool.reset(&allocator);
  void* first = take(pool, 300);
  void* second = take(pool, 100);
  void* third = take(pool, 200);
  void* held = take(pool, 50);
  for (void* buffer : {first, second, third}) ASSERT_EQ(pool.freeHostMemory(buffer), StatusCode::OK);
  EXPECT_EQ(pool.freeBytes(), 600u);
  pool.releaseFreeBuffersBeyond(600);
  EXPECT_EQ(allocator.freeCalls(), 0);
  pool.releaseFreeBuffersBeyond(250);
  EXPECT_FALSE(allocator.isLive(first));
  EXPECT_FALSE(allocator.isLive(second));
  EXPECT_TRUE(allocator.isLive(third));
  EXPECT_TRUE(allocator.isLive(held));
  EXPECT_EQ(pool.freeBytes(), 200u);
  EXPECT_EQ(pool.buffersInUse(), 1u);
  EXPECT_EQ(take(pool, 200), third);
  EXPECT_EQ(pool.freeBytes(), 0u);
  ASSERT_EQ(pool.freeHostMemory(held), StatusCode::OK);
}

// Memory runs out at each allocation of an operation in turn, in the pool's
// records or in the allocator's own: a take reports BadAlloc and keeps
// nothing (a new buffer goes back to the allocator, a freed one stays free
// and first in line), a give-back allocates nothing at all, and whatever
// happened every buffer comes back at the end.
TEST(MemoryPoolTest, MemoryThatRunsOutAnywhereLeavesEveryBufferAccountedFor) {
  struct Books {
    size_t inUse;
    uint64_t freeBytes;
    size_t live;
    bool operator==(const Books&) const = default;
  };
  struct Row {
    const char* name;
    // On a pool with a freed 64-byte buffer and a 64-byte buffer in use.
    std::function<StatusCode(Pool&, void* freed, void* held, void*& out)> operation;
    Books after;
    bool allocates;
  };
  const Row rows[] = {
      {"take of a new size", [](Pool& pool, void*, void*, void*& out) { return pool.allocateHostMemory(&out, 128); },
       {2, 64, 3}, true},
      {"take of the freed buffer",
       [](Pool& pool, void* freed, void*, void*& out) {
         const StatusCode status = pool.allocateHostMemory(&out, 64);
         EXPECT_TRUE(status != StatusCode::OK || out == freed);
         return status;
       },
       {2, 0, 2}, true},
      {"give-back", [](Pool& pool, void*, void* held, void*&) { return pool.freeHostMemory(held); }, {0, 128, 2},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t failures = 0;
    for (size_t point = 0; point < 100; ++point) {
      SCOPED_TRACE(point);
      nq_test::TestAllocator allocator;
      Pool pool;
      pool.reset(&allocator);
      void* freed = take(pool, 64);
      void* held = take(pool, 64);
      ASSERT_EQ(pool.freeHostMemory(freed), StatusCode::OK);
      const auto books = [&] { return Books{pool.buffersInUse(), pool.freeBytes(), allocator.live()}; };
      const Books before = books();
      void* out = nullptr;
      StatusCode status = StatusCode::InternalError;
      bool happened = false;
      {
        nq_test::LogCapture quiet(spdlog::level::off);
        const nq_test::AllocationFailure failure(0, point);
        status = row.operation(pool, freed, held, out);
        happened = failure.happened();
      }
      if (happened) {
        ++failures;
        EXPECT_EQ(status, StatusCode::BadAlloc);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(books() == before);
        // A freed buffer is still the first of its size.
        EXPECT_EQ(take(pool, 64), freed);
      } else {
        EXPECT_EQ(status, StatusCode::OK);
        EXPECT_TRUE(books() == row.after);
      }
      {
        // Whichever of them are in use.
        nq_test::LogCapture quiet(spdlog::level::off);
        for (void* buffer : {freed, held, out}) pool.freeHostMemory(buffer);
      }
      nq_test::LogCapture log;
      pool.reset(nullptr);
      EXPECT_EQ(log.errors(), 0u);
      EXPECT_EQ(allocator.live(), 0u);
      if (!happened) break;
    }
    if (row.allocates) {
      EXPECT_GT(failures, 0u);
    } else {
      EXPECT_EQ(failures, 0u);
    }
  }
}

}  // namespace
}  // namespace vantorel
