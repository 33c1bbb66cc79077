/*
 * Tests acquireBufferss, which draws one list of buffers per input or output designation of a
 * bundle description from a MemoryPool, together with computeNpuBufferSize, releaseBufferLists and
 * attachBufferStatuses. Each case builds a description with makeBundle from Io values and binds
 * the pool to a TestAllocator with reset. It then acquires and checks the status code and the
 * single logged error line. It releases what was drawn and ends with expectNothingInUse, so any
 * leak or double hand-out fails the case. The table of acquire cases runs once for plain Buffer
 * entries and once for BufferWithStatus, and a separate loop makes memory run out at each
 * successive allocation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/io_buffers.h"
#include "nq_test/allocation_failure.h"
#include "nq_test/log_capture.h"
#include "nq_test/test_allocator.h"

namespace vantorel {
namespace {

using Pool = MemoryPool<nq_test::TestAllocator>;

// One input or output: its designation and the fields of its model-file record.
struct Io {
  // The brace initialisers below fill these fields in declaration order. {2, 3, 5} sets height,
  // width and channel, and {1, 4, 3, 8, 16, 0, 0} goes on through max_channel, channelBlock,
  // rowPitch and npuType, so reordering fields silently changes every case.
  uint32_t height = 1, width = 1, channel = 1;
  uint32_t max_channel = 0;
  uint32_t channelBlock = 0;
  uint32_t rowPitch = 0;
  // The element-size case expects 4 bytes for type 0, 2 for types 1 and 4, and 1 for types 2 and
  // 3. This default therefore makes kPlain one byte per element.
  uint8_t npuType = 2;
  // An io_type of 5 marks a designation whose entries carry no memory: their data stays null and
  // no allocator call is made for them.
  uint8_t ioType = 0;
};

struct Bundle {
  zft::Bundle bundle;
  NPUOpDesc desc;
};

// Only shape, alignment, pitch and NPU type reach the designation. The io_type exists only in the
// file record built by recordOf.
Designation designationOf(const Io& io) {
  Designation d;
  d.bufferInfo.height = io.height;
  d.bufferInfo.width = io.width;
  d.bufferInfo.channel = io.channel;
  d.bufferInfo.max_channel = io.max_channel;
  d.channelBlock = io.channelBlock;
  d.rowPitch = io.rowPitch;
  d.dataType = io.npuType;
  return d;
}

// Serves both zft::Input and zft::Output, since each gets the same two fields.
template <typename Record>
Record recordOf(const Io& io) {
  Record r;
  r.npu_data_type = io.npuType;
  r.io_type = io.ioType;
  return r;
}

// Held by pointer: the description points into the bundle.
std::unique_ptr<Bundle> makeBundle(const std::vector<Io>& inputs, const std::vector<Io>& outputs = {}) {
  auto b = std::make_unique<Bundle>();
  std::vector<zft::Input> inputRecords;
  std::vector<zft::Output> outputRecords;
  for (const Io& io : inputs) {
    inputRecords.push_back(recordOf<zft::Input>(io));
    b->desc.mInputDesignations.push_back(designationOf(io));
  }
  for (const Io& io : outputs) {
    outputRecords.push_back(recordOf<zft::Output>(io));
    b->desc.mOutputDesignations.push_back(designationOf(io));
  }
  b->bundle.setInputs(std::move(inputRecords));
  b->bundle.setOutputs(std::move(outputRecords));
  // The pointer refers into the heap object, so it stays valid for as long as the returned
  // unique_ptr lives.
  b->desc.mBundle = &b->bundle;
  return b;
}

// Passes when the pool holds no buffer in use and everything it drew went back:
// a reset then says nothing and leaves the allocator with no live buffer.
void expectNothingInUse(Pool& pool, nq_test::TestAllocator& allocator) {
  nq_test::LogCapture log;
  pool.reset(&allocator);
  EXPECT_EQ(log.total(), 0u) << "buffers left in use";
  EXPECT_EQ(allocator.live(), 0u);
  EXPECT_EQ(allocator.foreignFrees(), 0);
}

// Cases write "" for "no error line", and this turns that into an empty expected list.
std::vector<std::string> oneLine(const std::string& message) {
  return message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message};
}

// count is the number of entries per list. seqlens holds one {h, w, c} factor triple per
// designation, or nothing for all ones. withAllocator false leaves the pool unbound, and
// failAtCall 0 lets every allocator call succeed.
struct AcquireCase {
  std::string name;
  std::vector<Io> ios;
  int count;
  std::vector<std::vector<int>> seqlens;
  StatusCode status;
  std::vector<uint64_t> sizes;  // per list, on success
  std::string message;          // the one error line, or none
  bool withAllocator = true;
  int failAtCall = 0;
};

// Traced: 2 × 3 × 5 = 30 elements at one byte each for the default type 2.
const Io kPlain{2, 3, 5};                 // 30 bytes of int8
// Traced: height 1 × width 4 × channel 3 rounded up to the block of 16 × 4 bytes = 256.
const Io kAligned{1, 4, 3, 8, 16, 0, 0};  // float32, depth 3 rounded to 16: 256 bytes

const std::vector<AcquireCase>& acquireCases() {
  // Worked sizes: with factors (2, 1, 1) kPlain becomes 4 × 3 × 5 = 60. With (1, 3, 2) kAligned
  // becomes 1 × 12 × 16 × 4, since channel 6 still rounds to 16. {2, 2, 5, 10, 16} rounds channel
  // 5 to 16 for 64, while max_channel 0 keeps 20. A rowPitch of 7 with width factor 2 gives 2 × 7
  // × 5 = 70 instead of 60. A failed shape check must leave every list undrawn.
  static const std::vector<AcquireCase> cases = {
      {"empty seqlens means factors 1, 1, 1", {kPlain, kAligned}, 2, {}, StatusCode::OK, {30, 256}, ""},
      {"factors scale height, width and channel",
       {kPlain, kAligned},
       2,
       {{2, 1, 1}, {1, 3, 2}},
       StatusCode::OK,
       {60, 4 * 12 * 16},
       ""},
      {"an entry of 2 values",
       {kPlain, kAligned},
       1,
       {{1, 1}, {1, 1, 1}},
       StatusCode::Model_ShapeMismatched,
       {},
       "Failed to acquire a Buffer - seqlens_hwc[0].size() != 3 (actual: 2)."},
      {"a list shorter than the designations",
       {kPlain, kAligned},
       1,
       {{1, 1, 1}},
       StatusCode::Model_ShapeMismatched,
       {},
       "Failed to acquire a Buffer - seqlens_hwc.size() != 2 (actual: 1)."},
      {"a bad entry at index 1 draws nothing for index 0",
       {kPlain, kAligned},
       2,
       {{1, 1, 1}, {1, 1, 1, 1}},
       StatusCode::Model_ShapeMismatched,
       {},
       "Failed to acquire a Buffer - seqlens_hwc[1].size() != 3 (actual: 4)."},
      {"a negative factor",
       {kPlain},
       1,
       {{1, -1, 1}},
       StatusCode::Model_ShapeMismatched,
       {},
       "Failed to acquire a Buffer - no valid size for buffer 0 with factors (1, -1, 1)."},
      {"factors whose product passes 64 bits",
       {{4, 4, 4, 0, 0, 0, 0}},
       1,
       {{0x40000001, 0x40000001, 0x40000001}},
       StatusCode::Model_ShapeMismatched,
       {},
       "Failed to acquire a Buffer - no valid size for buffer 0 with factors (1073741825, 1073741825, 1073741825)."},
      {"alignment unit 0 with max_channel set means no alignment", {{2, 2, 5, 10, 0}}, 1, {}, StatusCode::OK, {20}, ""},
      {"max_channel 0 is not rounded, max_channel set is",
       {{2, 2, 5, 0, 16}, {2, 2, 5, 10, 16}},
       1,
       {},
       StatusCode::OK,
       {20, 64},
       ""},
      {"element sizes by NPU type 0, 1, 4, 2, 3",
       {{1, 1, 3, 0, 0, 0, 0},
        {1, 1, 3, 0, 0, 0, 1},
        {1, 1, 3, 0, 0, 0, 4},
        {1, 1, 3, 0, 0, 0, 2},
        {1, 1, 3, 0, 0, 0, 3}},
       1,
       {},
       StatusCode::OK,
       {12, 6, 6, 3, 3},
       ""},
      {"a fixed width replaces width times factor", {{2, 3, 5, 0, 0, 7}}, 1, {{1, 2, 1}}, StatusCode::OK, {70}, ""},
      {"io_type 5 gets entries without memory",
       {{2, 3, 5, 0, 0, 0, 2, 5}, kPlain},
       3,
       {},
       StatusCode::OK,
       {30, 30},
       ""},
      {"only io_type 5 needs no allocator", {{2, 3, 5, 0, 0, 0, 2, 5}}, 2, {}, StatusCode::OK, {30}, "", false},
      {"count 0 gives empty lists", {kPlain, kAligned}, 0, {}, StatusCode::OK, {30, 256}, ""},
      {"the allocator failing at the third draw",
       {kPlain, kAligned},
       2,
       {},
       StatusCode::Driver_FailedToAllocateHostMemory,
       {},
       "",
       true,
       3},
      {"no allocator",
       {kPlain},
       1,
       {},
       StatusCode::MemoryPool_AllocatorNotSet,
       {},
       "Failed to allocate a buffer of 30 bytes - `MemoryPool` has no allocator.",
       false},
      {"a negative count",
       {kPlain},
       -1,
       {},
       StatusCode::InternalError,
       {},
       "Failed to acquire a Buffer - negative count (-1)."},
  };
  return cases;
}

// On failure, expects empty lists, no allocator call at all for shape errors, and everything
// returned. On success, checks count entries of the expected size per list and distinct pointers.
// For BufferWithStatus it also checks pending statuses, one per drawn buffer and one shared per
// io_type 5 list.
template <typename Entry>
void runAcquireCase(const AcquireCase& c) {
  nq_test::TestAllocator allocator;
  allocator.failAtCall(c.failAtCall);
  Pool pool;
  // Unbound, the "no allocator" case must fail with MemoryPool_AllocatorNotSet. The io_type 5-only
  // case still succeeds because it never draws.
  if (c.withAllocator) pool.reset(&allocator);
  auto bundle = makeBundle(c.ios);

  nq_test::LogCapture log;
  // Starting from a non-OK value means an acquisition that never writes sc cannot pass a case that
  // expects OK.
  StatusCode sc = StatusCode::InternalError;
  // The true argument selects the input designations. OutputsUseTheOutputRecords passes false to
  // get the outputs.
  auto lists = acquireBufferss<Entry>(pool, bundle->desc, c.count, c.seqlens, true, sc);
  EXPECT_EQ(sc, c.status);
  EXPECT_EQ(log.messages(spdlog::level::err), oneLine(c.message));

  if (c.status != StatusCode::OK) {
    EXPECT_TRUE(lists.empty());
    if (c.status == StatusCode::Model_ShapeMismatched) {
      // Shape checks must run before any draw: even the case whose bad entry is at index 1 leaves
      // the allocator uncalled.
      EXPECT_EQ(allocator.allocateCalls(), 0);
    }
    expectNothingInUse(pool, allocator);
    return;
  }
  ASSERT_EQ(lists.size(), c.ios.size());
  std::set<const void*> pointers;
  std::set<const BufferStatus*> statuses;
  size_t drawn = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(lists[i].size(), static_cast<size_t>(c.count));
    const bool withoutMemory = c.ios[i].ioType == 5;
    for (const Entry& entry : lists[i]) {
      EXPECT_EQ(entry.size, c.sizes[i]);
      EXPECT_EQ(entry.data == nullptr, withoutMemory);
      if (!withoutMemory) {
        pointers.insert(entry.data);
        ++drawn;
      }
      if constexpr (std::is_same_v<Entry, BufferWithStatus>) {
        ASSERT_NE(entry.status, nullptr);
        EXPECT_EQ(entry.status->state(), BufferStatus::kPending);
        statuses.insert(entry.status.get());
        // Entries without memory share one status.
        if (withoutMemory) {
          EXPECT_EQ(entry.status, lists[i].front().status);
        }
      }
    }
  }
  // The set only matches the count if every entry with memory got its own pointer.
  EXPECT_EQ(pointers.size(), drawn) << "a buffer handed out twice";
  if constexpr (std::is_same_v<Entry, BufferWithStatus>) {
    size_t expected = drawn;
    // With count 0 there are no entries and so no shared status. Traced for the io_type 5 case
    // with count 3: kPlain's three drawn buffers plus one shared status give 4.
    for (const Io& io : c.ios) expected += (io.ioType == 5 && c.count > 0) ? 1 : 0;
    EXPECT_EQ(statuses.size(), expected);
  }

  // Cleared so that only messages from the release are counted.
  log.clear();
  EXPECT_EQ(releaseBufferLists(pool, lists), StatusCode::OK);
  EXPECT_TRUE(lists.empty());
  EXPECT_EQ(log.total(), 0u);
  expectNothingInUse(pool, allocator);
}

TEST(AcquireBuffersTest, PlainBuffers) {
  for (const auto& c : acquireCases()) {
    SCOPED_TRACE(c.name);
    runAcquireCase<Buffer>(c);
  }
}

TEST(AcquireBuffersTest, BuffersWithStatus) {
  for (const auto& c : acquireCases()) {
    SCOPED_TRACE(c.name);
    runAcquireCase<BufferWithStatus>(c);
  }
}

// Memory runs out at each allocation of an acquisition in turn (its lists,
// a status, the pool's records, the allocator's own): the call reports
// BadAlloc instead of throwing, and every buffer it drew goes back.
template <typename Entry>
void runOutOfMemoryAtEachPoint() {
  // Mixes a drawn input, a memoryless io_type 5 input and an aligned input, so every allocation
  // path of the acquisition is reached.
  auto bundle = makeBundle({kPlain, {2, 3, 5, 0, 0, 0, 2, 5}, kAligned});
  size_t failures = 0;
  // Each point moves the failure one allocation later. The first point at which no failure happens
  // means the whole acquisition fit, and the loop stops there; 1000 is only an upper bound.
  for (size_t point = 0; point < 1000; ++point) {
    SCOPED_TRACE(point);
    nq_test::TestAllocator allocator;
    Pool pool;
    pool.reset(&allocator);
    StatusCode sc = StatusCode::InternalError;
    std::vector<std::vector<Entry>> lists;
    bool happened = false;
    {
      nq_test::LogCapture quiet(spdlog::level::off);
      const nq_test::AllocationFailure failure(0, point);
      lists = acquireBufferss<Entry>(pool, bundle->desc, 3, {}, true, sc);
      // Read inside the block, before the failure guard is destroyed.
      happened = failure.happened();
    }
    if (!happened) {
      EXPECT_EQ(sc, StatusCode::OK);
      EXPECT_EQ(lists.size(), 3u);
      releaseBufferLists(pool, lists);
      expectNothingInUse(pool, allocator);
      break;
    }
    ++failures;
    EXPECT_EQ(sc, StatusCode::BadAlloc);
    EXPECT_TRUE(lists.empty());
    expectNothingInUse(pool, allocator);
  }
  // A failure count of 6 or fewer would mean the guard reached too few of the acquisition's
  // allocations to exercise its clean-up.
  EXPECT_GT(failures, 6u);
}

TEST(AcquireBuffersTest, MemoryThatRunsOutAnywhereGivesEveryDrawnBufferBack) {
  {
    SCOPED_TRACE("plain buffers");
    runOutOfMemoryAtEachPoint<Buffer>();
  }
  {
    SCOPED_TRACE("buffers with status");
    runOutOfMemoryAtEachPoint<BufferWithStatus>();
  }
}

TEST(AcquireBuffersTest, OutputsUseTheOutputRecords) {
  nq_test::TestAllocator allocator;
  Pool pool;
  pool.reset(&allocator);
  // The input would be 8 bytes of type 2, but the first output is type 0: 2 × 2 × 2 × 4 = 32.
  // Getting 32, and a null entry for the io_type 5 output, shows the output records were used.
  auto bundle = makeBundle({{2, 2, 2, 0, 0, 0, 2}}, {{2, 2, 2, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 2, 5}});
  StatusCode sc = StatusCode::InternalError;
  auto lists = acquireBufferss<Buffer>(pool, bundle->desc, 1, {}, false, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0][0].size, 32u);
  EXPECT_EQ(lists[1][0].data, nullptr);
  releaseBufferLists(pool, lists);
  expectNothingInUse(pool, allocator);
}

TEST(AcquireBuffersTest, InconsistentDescriptionsAreRefused) {
  nq_test::TestAllocator allocator;
  Pool pool;
  pool.reset(&allocator);
  auto bundle = makeBundle({kPlain, kPlain});
  // Leaves one input record against two designations. noBundle has no record set at all; both must
  // be refused with InternalError and one error line before anything is allocated.
  bundle->bundle.getInputs().pop_back();
  NPUOpDesc noBundle = bundle->desc;
  noBundle.mBundle = nullptr;
  for (const NPUOpDesc* desc : {&bundle->desc, &noBundle}) {
    nq_test::LogCapture log;
    StatusCode sc = StatusCode::OK;
    EXPECT_TRUE(acquireBufferss<Buffer>(pool, *desc, 1, {}, true, sc).empty());
    EXPECT_EQ(sc, StatusCode::InternalError);
    EXPECT_EQ(log.errors(), 1u);
  }
  EXPECT_EQ(allocator.allocateCalls(), 0);
}

TEST(AcquireBuffersTest, SizeRuleDoesNotWrap) {
  struct Case {
    std::string name;
    Io io;
    int64_t fh, fw, fc;
    StatusCode status;
    uint64_t size;
  };
  // 0x40000001 × 4 = 0x100000004 needs more than 32 bits and must come out in full. A zero factor
  // gives size 0, while overflow and negative factors fail.
  const std::vector<Case> cases = {
      {"a height past 32 bits keeps its full size", {4, 1, 1}, 0x40000001, 1, 1, StatusCode::OK, 0x100000004},
      {"a zero factor gives an empty buffer", {4, 4, 4}, 1, 0, 1, StatusCode::OK, 0},
      {"the largest dimensions overflow",
       {0xffffffff, 0xffffffff, 0xffffffff, 0, 0, 0, 0},
       1,
       1,
       1,
       StatusCode::Model_ShapeMismatched,
       7},
      {"a negative factor", {1, 1, 1}, 1, 1, -2, StatusCode::Model_ShapeMismatched, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sentinel: on failure the size must come back untouched as 7.
    uint64_t size = 7;
    EXPECT_EQ(computeNpuBufferSize(designationOf(c.io), c.io.npuType, c.fh, c.fw, c.fc, size), c.status);
    EXPECT_EQ(size, c.size);
  }
}

// Release skips null entries and logs the foreign array once, yet still returns OK and empties the
// lists.
TEST(ReleaseBufferListsTest, SkipsNullLogsForeignAndEmpties) {
  nq_test::TestAllocator allocator;
  Pool pool;
  pool.reset(&allocator);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(pool.allocateHostMemory(&a, 64), StatusCode::OK);
  ASSERT_EQ(pool.allocateHostMemory(&b, 128), StatusCode::OK);
  uint8_t foreign[16];
  std::vector<std::vector<Buffer>> lists = {{{static_cast<uint8_t*>(a), 64}, {nullptr, 64}},
                                            {{foreign, 16}, {static_cast<uint8_t*>(b), 128}}};
  nq_test::LogCapture log;
  EXPECT_EQ(releaseBufferLists(pool, lists), StatusCode::OK);
  EXPECT_TRUE(lists.empty());
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"`buf` not found"});
  // Both pool buffers are free again: the same sizes come back without the allocator.
  void* again = nullptr;
  // Only the 128-byte request is checked: the pool hands back the freed buffer b without calling
  // the allocator, so allocateCalls stays at 2.
  ASSERT_EQ(pool.allocateHostMemory(&again, 128), StatusCode::OK);
  EXPECT_EQ(again, b);
  EXPECT_EQ(allocator.allocateCalls(), 2);
  // Release also accepts lists of BufferWithStatus.
  std::vector<std::vector<BufferWithStatus>> tracked = attachBufferStatuses({{{static_cast<uint8_t*>(b), 128}}}, true);
  EXPECT_EQ(releaseBufferLists(pool, tracked), StatusCode::OK);
  EXPECT_TRUE(tracked.empty());
  expectNothingInUse(pool, allocator);
}

TEST(BufferStatusTest, AttachGivesEachBufferItsOwnStatus) {
  uint8_t memory[8];
  // The empty middle list stays empty, and a null entry keeps its size of 9.
  const std::vector<std::vector<Buffer>> lists = {{{memory, 4}, {memory + 4, 4}}, {}, {{nullptr, 9}}};
  for (const bool ready : {false, true}) {
    SCOPED_TRACE(ready);
    const auto tracked = attachBufferStatuses(lists, ready);
    ASSERT_EQ(tracked.size(), 3u);
    ASSERT_EQ(tracked[0].size(), 2u);
    EXPECT_TRUE(tracked[1].empty());
    EXPECT_EQ(tracked[0][1].data, memory + 4);
    EXPECT_EQ(tracked[2][0].size, 9u);
    EXPECT_NE(tracked[0][0].status, tracked[0][1].status);
    for (const auto& list : tracked) {
      for (const auto& entry : list) {
        EXPECT_EQ(entry.status->state(), ready ? BufferStatus::kReady : BufferStatus::kPending);
      }
    }
  }
}

TEST(BufferStatusTest, OnlyTheFirstCompletionCounts) {
  struct Case {
    std::vector<bool> completions;
    uint8_t state;
  };
  for (const auto& c : {Case{{false, true}, BufferStatus::kFailed}, Case{{true, false}, BufferStatus::kReady},
                        Case{{true, true}, BufferStatus::kReady}}) {
    // The copy shares the original's status, so completions made through the copy are seen through
    // buffer.
    BufferWithStatus buffer({nullptr, 0}, false);
    const BufferWithStatus copy = buffer;
    for (const bool ok : c.completions) copy.status->complete(ok);
    EXPECT_EQ(buffer.status->state(), c.state);
    // wait returns true only for the ready state.
    EXPECT_EQ(buffer.status->wait(), c.state == BufferStatus::kReady);
  }
}

}  // namespace
}  // namespace vantorel
