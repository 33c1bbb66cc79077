// Host arrays: owned and viewed memory, refused sizes, and result tensors
// handed over to arrays without copies.
#include "nqruntime/ndarray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "inference/request/move_to_ndarray.h"
#include "nq_test/huge_pages.h"
#include "nq_test/log_capture.h"
#include "tessar/tensor.h"

namespace vantorel {
namespace {

// The largest int64_t. As a byte count it is a size no allocation can meet, and halved as an
// extent its float bytes pass 64 bits.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Copies and copy-assignment share one owned block, and a move keeps the address. The block
// outlives the first owner as long as any share remains.
TEST(NDArrayData, OwnedMemoryIsAlignedAndSharedByCopies) {
  StatusCode status = StatusCode::InternalError;
  auto first = std::make_unique<internal::NDArrayData>(100, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_NE(first->data(), nullptr);
  // Owned memory starts on a 32-byte boundary even for an odd request such as 100 bytes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first->data()) % 32, 0u);
  internal::NDArrayData copy(*first);
  internal::NDArrayData assigned;
  assigned = *first;
  void* address = first->data();
  first.reset();
  // Both shares keep the block: ASan reports a write into freed memory.
  static_cast<uint8_t*>(copy.data())[99] = 7;
  EXPECT_EQ(copy.data(), address);
  // The byte written through copy is read back through assigned, so the two hold the same block
  // rather than separate copies.
  EXPECT_EQ(static_cast<uint8_t*>(assigned.data())[99], 7);

  internal::NDArrayData moved(std::move(copy));
  EXPECT_EQ(moved.data(), address);
  // Move-assignment over an existing share, then self-assignment through a const reference. The
  // byte must still read 7 after both, so neither may drop the block.
  assigned = std::move(moved);
  const internal::NDArrayData& itself = assigned;
  assigned = itself;
  EXPECT_EQ(static_cast<uint8_t*>(assigned.data())[99], 7);
}

// The large arrays a request returns are faulted in huge pages where the kernel offers them.
TEST(NDArrayData, LargeMemoryLiesInHintedHugePages) {
  if (!nq_test::hugePagesOffered()) {
    GTEST_SKIP() << "the kernel offers no transparent huge pages (setting never or absent)";
  }
  // Exactly 2 MiB, and 7 MiB plus 4 bytes, so a size that is not a multiple of any power-of-two
  // page is covered too.
  for (const int64_t bytes : {int64_t{2} << 20, (int64_t{7} << 20) + 4}) {
    SCOPED_TRACE(bytes);
    StatusCode status = StatusCode::InternalError;
    const internal::NDArrayData data(bytes, status);
    ASSERT_EQ(status, StatusCode::OK);
    // Every byte is written first, so the whole range has been touched before its alignment and
    // hint are checked.
    std::memset(data.data(), 0x11, static_cast<size_t>(bytes));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data.data()) % vcommon::kHugePageBytes, 0u);
    EXPECT_TRUE(nq_test::hintedForHugePages(data.data(), static_cast<size_t>(bytes)));
  }
  StatusCode status = StatusCode::InternalError;
  // The NDArray constructor is checked as well: 512 * 1024 * 3 floats is 6 MiB.
  const NDArray<float> array({1, 512, 1024, 3}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_TRUE(nq_test::hintedForHugePages(array.data(), static_cast<size_t>(array.size()) * sizeof(float)));
}

TEST(NDArrayData, ImpossibleSizesGiveBadAllocAndNull) {
  // -1 is negative, 1 << 50 bytes is 1 PiB, and kMax is past any size. Each must give BadAlloc,
  // null data and exactly one logged error.
  for (const int64_t bytes : {int64_t{-1}, int64_t{1} << 50, kMax}) {
    SCOPED_TRACE(bytes);
    nq_test::LogCapture log;
    StatusCode status = StatusCode::OK;
    internal::NDArrayData data(bytes, status);
    EXPECT_EQ(status, StatusCode::BadAlloc);
    EXPECT_EQ(data.data(), nullptr);
    EXPECT_EQ(log.errors(), 1u);
  }
  StatusCode status = StatusCode::InternalError;
  // Zero bytes is not an error. The status stays OK, but no memory is taken, so data stays null.
  internal::NDArrayData empty(0, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(NDArrayData, ViewsAndOwnersKeepTheirAddress) {
  int value = 3;
  // A raw pointer gives a view that only reports the address it was handed.
  internal::NDArrayData view(&value);
  EXPECT_EQ(view.data(), &value);
  auto block = std::make_shared<int>(5);
  // A shared_ptr owner is held as one more reference, so the use count goes to 2, and its address
  // is the data.
  internal::NDArrayData owner{std::shared_ptr<void>(block)};
  EXPECT_EQ(owner.data(), block.get());
  EXPECT_EQ(block.use_count(), 2);
}

struct ShapeCase {
  const char* name;
  std::vector<int64_t> shape;
  StatusCode status;
  int64_t count;
};

TEST(NDArray, ShapesAreCountedWithChecks) {
  // The failing cases work out as follows. {1<<32, 1<<32} multiplies to 2^64 and overflows the
  // count. {kMax/2, 1} counts fine, but 4 bytes per float passes 64 bits. {1<<40} counts and sizes
  // fine, but 4 TiB cannot be allocated.
  const ShapeCase cases[] = {
      {"plain", {2, 3, 4}, StatusCode::OK, 24},
      {"scalar", {}, StatusCode::OK, 1},
      {"zero extent", {4, 0, 3}, StatusCode::OK, 0},
      {"negative extent", {2, -3, 4}, StatusCode::BadAlloc, 0},
      {"product past 64 bits", {int64_t{1} << 32, int64_t{1} << 32}, StatusCode::BadAlloc, 0},
      {"bytes past 64 bits", {kMax / 2, 1}, StatusCode::BadAlloc, 0},
      {"more than memory", {int64_t{1} << 40}, StatusCode::BadAlloc, 0},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case keeps each case's error count its own.
    nq_test::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    NDArray<float> array(c.shape, status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(array.size(), c.count);
    if (c.status == StatusCode::OK) {
      EXPECT_EQ(array.shape(), c.shape);
      EXPECT_EQ(log.errors(), 0u);
      if (c.count > 0) {
        ASSERT_NE(array.data(), nullptr);
        array.data()[c.count - 1] = 1.5f;  // the whole count is writable
      }
    } else {
      // A failed allocation leaves no shape that promises memory.
      EXPECT_EQ(array.data(), nullptr);
      EXPECT_TRUE(array.shape().empty());
      EXPECT_EQ(log.errors(), 1u);
    }
  }
}

TEST(NDArray, ViewsCopiesAndMoves) {
  std::vector<int8_t> memory(12, 4);
  NDArray<int8_t> view(memory.data(), {3, 4});
  EXPECT_EQ(view.data(), memory.data());
  EXPECT_EQ(view.size(), 12);
  EXPECT_EQ(view.shape(), (std::vector<int64_t>{3, 4}));
  // A shape with no count is kept but counts 0, so requests refuse the view.
  NDArray<int8_t> broken(memory.data(), {3, -4});
  EXPECT_EQ(broken.size(), 0);

  StatusCode status = StatusCode::InternalError;
  NDArray<uint8_t> owned({2, 8}, status);
  ASSERT_EQ(status, StatusCode::OK);
  // Copying an owned array shares its memory; nothing is duplicated.
  NDArray<uint8_t> copy = owned;
  EXPECT_EQ(copy.data(), owned.data());
  // The moved-from array is left with no data, no shape and size 0, which the checks below rely
  // on.
  NDArray<uint8_t> moved = std::move(owned);
  EXPECT_EQ(moved.data(), copy.data());
  EXPECT_EQ(moved.size(), 16);
  EXPECT_EQ(owned.size(), 0);  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(owned.data(), nullptr);
  EXPECT_TRUE(owned.shape().empty());
  copy = std::move(moved);
  EXPECT_EQ(copy.size(), 16);

  // A default-constructed array is the same empty state as a moved-from one.
  const NDArray<float> empty;
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.shape().empty());
}

// Fills a fresh float tensor with 0, 1, 2, … from its first element. In a {4,3} tensor, row r and
// column c hold 3r + c.
tessar::Tensor iota(const std::vector<int64_t>& shape) {
  tessar::Tensor t(shape, tessar::DType::kF32);
  float* first = reinterpret_cast<float*>(t.firstElement());
  std::iota(first, first + t.numel(), 0.0f);
  return t;
}

TEST(MoveToNDArray, SharesTheStorageOfAContiguousTensor) {
  tessar::Tensor tensor = iota({2, 3});
  const void* storage = tensor.firstElement();
  NDArray<float> array = moveToNDArray<float>(std::move(tensor));
  // Resetting the moved-from tensor shows that the array's memory no longer depends on it.
  tensor = tessar::Tensor();
  EXPECT_EQ(array.data(), storage);
  EXPECT_EQ(array.size(), 6);
  EXPECT_EQ(array.shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(array.data()[5], 5.0f);
}

TEST(MoveToNDArray, SliceAtAnOffsetStartsAtItsFirstElement) {
  tessar::Tensor base = iota({4, 3});
  // Rows 1 and 2 of a {4,3} tensor start at element 3, so the offset is nonzero and the values
  // expected are 3 through 8.
  tessar::Tensor rows = base.slice(0, 1, 3);
  ASSERT_NE(rows.offset, 0);
  NDArray<float> array = moveToNDArray<float>(std::move(rows));
  base = tessar::Tensor();  // the array alone keeps the block now
  ASSERT_EQ(array.size(), 6);
  EXPECT_EQ(array.shape(), (std::vector<int64_t>{2, 3}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(array.data()[i], static_cast<float>(3 + i));

  // Column 1 of a {4,3} tensor is strided, holding 1, 4, 7 and 10, that is 3i + 1. The array comes
  // out packed as four consecutive values.
  tessar::Tensor column = iota({4, 3}).slice(1, 1, 2);
  NDArray<float> packed = moveToNDArray<float>(std::move(column));
  ASSERT_EQ(packed.size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(packed.data()[i], static_cast<float>(3 * i + 1));
}

TEST(MoveToNDArray, TensorWithoutOwnerIsCopied) {
  std::vector<int8_t> caller = {1, -2, 3, -4};
  NDArray<int8_t> array;
  {
    // The tensor only views the caller's bytes and owns nothing. The array must therefore get its
    // own copy, which is why its address differs.
    tessar::Tensor view(caller.data(), {2, 2}, tessar::DType::kI8);
    array = moveToNDArray<int8_t>(std::move(view));
  }
  ASSERT_EQ(array.size(), 4);
  EXPECT_NE(array.data(), caller.data());
  // Overwriting the caller's storage and letting it be released shows that the array does not
  // alias it.
  caller.assign(4, 0);
  caller.shrink_to_fit();
  EXPECT_EQ(array.data()[1], -2);
  EXPECT_EQ(array.data()[3], -4);
}

TEST(MoveToNDArray, WrongElementTypeGivesTheEmptyArray) {
  struct Case {
    tessar::DType dtype;
    bool toFloat;
  };
  // Each case pairs a tensor dtype with the wrong element type: I8 read as float, and F32 or U8
  // read as int8. Each gives an empty array and one error line that carries the dtype's integer
  // value.
  for (const Case c : {Case{tessar::DType::kI8, true}, Case{tessar::DType::kF32, false},
                       Case{tessar::DType::kU8, false}}) {
    nq_test::LogCapture log;
    tessar::Tensor tensor({2, 2}, c.dtype);
    const int64_t count = c.toFloat ? moveToNDArray<float>(std::move(tensor)).size()
                                    : moveToNDArray<int8_t>(std::move(tensor)).size();
    EXPECT_EQ(count, 0);
    ASSERT_EQ(log.errors(), 1u);
    EXPECT_EQ(log.messages(spdlog::level::err)[0],
              "Can't convert Tensor (dtype: " + std::to_string(static_cast<int>(c.dtype)) + ") to NDArray.");
  }
  nq_test::LogCapture log;
  // A default tensor with no storage also gives the empty array and one error line.
  const NDArray<float> undefined = moveToNDArray<float>(tessar::Tensor());
  EXPECT_EQ(undefined.size(), 0);
  EXPECT_EQ(undefined.data(), nullptr);
  EXPECT_TRUE(undefined.shape().empty());
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Can't convert Tensor (dtype: 8) to NDArray."});
}

TEST(MoveToNDArray, EmptyTensorKeepsItsShape) {
  // A tensor with zero elements is not a mismatch; its shape {0, 3} survives with size 0.
  tessar::Tensor tensor({0, 3}, tessar::DType::kF32);
  const NDArray<float> array = moveToNDArray<float>(std::move(tensor));
  EXPECT_EQ(array.size(), 0);
  EXPECT_EQ(array.shape(), (std::vector<int64_t>{0, 3}));
}

}  // namespace
}  // namespace vantorel
