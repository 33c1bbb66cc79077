/*
 * Tests the core tensor value: how it is built and laid out, how copies share storage, the
 * value-conversion rules of assignValue and item, iteration and broadcasting, copy_ and to(), view
 * operations, and indexing. Strides and offsets are in bytes, so a packed float32 [2, 3] tensor
 * has strides 12 and 4. Most checks read elements back through values<T>, which walks a tensor in
 * its logical row-major order, whatever its strides. Several cases capture log output to check
 * that an operation logs nothing, or logs an exact warning or error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nq_test/log_capture.h"
#include "tessar/expanding_array.h"
#include "tessar/indexing.h"
#include "tessar/tensor.h"
#include "tessar_test_util.h"

namespace {

using namespace vantorel::tessar;
using tessar_test::arangeF32;
using tessar_test::make;
using tessar_test::values;
using V = std::vector<int64_t>;
namespace ix = vantorel::tessar::indexing;

// ---------------------------------------------------------------------------------------------
// Tensor value

TEST(TessarValue, ConstructionLayoutAndUndefined) {
  // An empty shape list makes a zero-dimensional scalar with one element and no strides.
  Tensor scalar(IntListRef(), DType::kF32);
  EXPECT_EQ(scalar.numel(), 1);
  EXPECT_TRUE(scalar.strides.empty());
  EXPECT_TRUE(scalar.is_contiguous());

  Tensor empty(V{2, 0, 4}, DType::kF32);
  EXPECT_TRUE(empty.defined());
  // A zero extent is counted as 1 when strides are built: 4, then 4 * 4 = 16, then 16 * 1 = 16.
  EXPECT_EQ(empty.strides, (V{16, 16, 4}));
  EXPECT_EQ(empty.numel(), 0);
  EXPECT_TRUE(empty.is_contiguous());

  Tensor packed(V{2, 3, 4}, DType::kF32);
  // float32 [2, 3, 4]: 4, then 4 * 4 = 16, then 16 * 3 = 48.
  EXPECT_EQ(packed.strides, (V{48, 16, 4}));
  EXPECT_EQ(packed.offset, 0);
  EXPECT_NE(packed.data.owner, nullptr);

  // A default tensor is undefined, yet it reports shape [0], size 0 for any dimension including
  // -1, and it stays undefined through contiguous().
  Tensor undef;
  EXPECT_FALSE(undef.defined());
  EXPECT_EQ(undef.shape, V{0});
  EXPECT_EQ(undef.size(0), 0);
  EXPECT_EQ(undef.size(-1), 0);
  EXPECT_TRUE(undef.is_contiguous());
  EXPECT_FALSE(undef.contiguous().defined());

  float buffer[6] = {};
  // Built over a caller's buffer, the tensor points at it directly and data.owner stays null.
  Tensor over(buffer, V{2, 3}, DType::kF32);
  EXPECT_EQ(over.data.owner, nullptr);
  EXPECT_EQ(over.data.ptr, buffer);
  EXPECT_EQ(over.strides, (V{12, 4}));
}

TEST(TessarValue, CopiesShareStorageAndContiguity) {
  Tensor a = arangeF32({2, 3});
  // Copying a Tensor shares its storage, so fill_ through b shows up in a.
  Tensor b = a;
  b.fill_(3.0);
  EXPECT_EQ(values<float>(a), std::vector<float>(6, 3.0f));
  // contiguous() on an already packed tensor returns the same storage.
  EXPECT_EQ(a.contiguous().data.ptr, a.data.ptr);

  Tensor c = arangeF32({2, 3});
  Tensor t = c.transpose(0, 1);
  // transpose swaps the strides of the two dimensions: 12, 4 becomes 4, 12.
  EXPECT_EQ(t.strides, (V{4, 12}));
  Tensor packed = t.contiguous();
  EXPECT_NE(packed.data.ptr, c.data.ptr);
  // Packing the transposed [3, 2] view makes new storage with strides 8, 4 that holds the view's
  // order.
  EXPECT_EQ(packed.strides, (V{8, 4}));
  EXPECT_EQ(values<float>(packed), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  struct Row {
    V shape, strides;
    bool contiguous;
  };
  // The stride of an extent-1 dimension is ignored (999), column-major strides are not contiguous,
  // and a zero-element shape counts as contiguous whatever its strides.
  for (const Row& r : {Row{{1, 3}, {999, 4}, true}, Row{{3, 2}, {4, 12}, false}, Row{{0, 3}, {5, 4}, true}}) {
    EXPECT_EQ(c.as_strided(r.shape, r.strides).is_contiguous(), r.contiguous) << formatShape(r.shape);
  }

  Tensor row = make<float>({1, 3}, DType::kF32, {1, 2, 3});
  // expand gives the row a zero stride, and clone packs the repeats into fresh row-major storage.
  Tensor cl = row.expand({4, 3}).clone();
  EXPECT_EQ(cl.strides, (V{12, 4}));
  EXPECT_EQ(values<float>(cl), (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

TEST(TessarValue, AssignValueTable) {
  struct Row {
    DType dtype;
    double value;
    bool fromDouble;
    int64_t expectBits;  // the stored element, read as its integer or bool value
  };
  // buf holds one stored element of up to 8 bytes; stored reads it back as a signed or unsigned
  // integer of the dtype's width.
  uint8_t buf[8];
  auto stored = [&](DType d) -> int64_t {
    switch (d) {
      case DType::kU8:
      case DType::kBool:
        return buf[0];
      case DType::kI8:
        return static_cast<int8_t>(buf[0]);
      case DType::kI16: {
        int16_t v;
        std::memcpy(&v, buf, 2);
        return v;
      }
      case DType::kI32: {
        int32_t v;
        std::memcpy(&v, buf, 4);
        return v;
      }
      default: {
        int64_t v;
        std::memcpy(&v, buf, 8);
        return v;
      }
    }
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Traced rows: 300 into int8 wraps to 300 - 256 = 44, 70000 into int16 wraps to 70000 - 65536 =
  // 4464, and -1.7 into uint8 truncates to -1 and wraps to 255. Doubles become bool as "nonzero",
  // so NaN is 1 and -0.0 is 0; NaN and out-of-range values into int32 or int64 give the type's
  // minimum.
  const Row rows[] = {
      {DType::kI8, 300, false, 44},        {DType::kU8, -1.7, true, 255},
      {DType::kBool, 0.5, true, 1},        {DType::kBool, nan, true, 1},
      {DType::kBool, -0.0, true, 0},       {DType::kI16, 70000, false, 4464},
      {DType::kI32, 2.9, true, 2},         {DType::kI32, -2.9, true, -2},
      {DType::kI32, nan, true, INT32_MIN}, {DType::kI32, 1e10, true, INT32_MIN},
      {DType::kI64, nan, true, INT64_MIN}, {DType::kI64, -1, false, -1},
      {DType::kU8, 1e10, true, 0},         {DType::kI64, 1e18, true, 1000000000000000000},
  };
  for (const Row& r : rows) {
    // Zeroing first keeps each row's reading independent of the bytes written by the row before
    // it.
    std::memset(buf, 0, sizeof(buf));
    if (r.fromDouble) {
      internal::assignValue(buf, r.dtype, r.value);
    } else {
      // Rows marked fromDouble false go through the integer overload instead.
      internal::assignValue(buf, r.dtype, static_cast<int>(r.value));
    }
    EXPECT_EQ(stored(r.dtype), r.expectBits) << dtypeName(r.dtype) << " " << r.value;
  }
  // The 64-bit column: low 32 bits for int32, nearest double for float64.
  internal::assignValue(buf, DType::kI32, int64_t{(int64_t{1} << 32) + 7});
  // (1 << 32) + 7 keeps only its low 32 bits, which are 7.
  EXPECT_EQ(stored(DType::kI32), 7);
  double d;
  internal::assignValue(buf, DType::kF64, int64_t{(int64_t{1} << 53) + 1});
  std::memcpy(&d, buf, 8);
  // 2^53 + 1 has no exact double, so it rounds to 2^53 = 9007199254740992.
  EXPECT_EQ(d, 9007199254740992.0);

  // tensor() with a dtype converts each listed integer: -1 wraps to 255 and 256 to 0 in uint8, and
  // 5 becomes 1 in bool.
  EXPECT_EQ(values<uint8_t>(tensor({1, -1, 256}, DType::kU8)), (std::vector<uint8_t>{1, 255, 0}));
  EXPECT_EQ(values<uint8_t>(tensor({0, 5}, DType::kBool)), (std::vector<uint8_t>{0, 1}));
  // With no dtype given, tensor() makes int64.
  Tensor i64 = tensor({7, -8});
  EXPECT_EQ(*i64.dtype, DType::kI64);
  EXPECT_EQ(values<int64_t>(i64), (std::vector<int64_t>{7, -8}));
  EXPECT_EQ(Tensor(2.5, DType::kF32).item<float>(), 2.5f);
  EXPECT_EQ(Tensor(-3, DType::kI64).item<int64_t>(), -3);
}

TEST(TessarValue, ItemTable) {
  // item<int> truncates toward zero; NaN gives INT32_MIN, and 1e30 read as int64 gives INT64_MIN.
  EXPECT_EQ(Tensor(2.9, DType::kF32).item<int>(), 2);
  EXPECT_EQ(Tensor(-2.9, DType::kF32).item<int>(), -2);
  EXPECT_EQ(Tensor(std::nan(""), DType::kF32).item<int>(), INT32_MIN);
  EXPECT_EQ(Tensor(1e30, DType::kF32).item<int64_t>(), INT64_MIN);
  EXPECT_EQ(Tensor(-2.5, DType::kF32).item<double>(), -2.5);
  Tensor big = tensor({(int64_t{1} << 32) + 5});
  // Indexing with 0 gives a zero-dimensional view, and item<int> of (1 << 32) + 5 keeps its low 32
  // bits, 5.
  Tensor big0 = big.index({0});
  EXPECT_EQ(big0.item<int>(), 5);
  EXPECT_EQ(big0.item<int64_t>(), (int64_t{1} << 32) + 5);
  EXPECT_EQ(tensor({(int64_t{1} << 53) + 1}).item<double>(), 9007199254740992.0);
  // 16777217 = 2^24 + 1 has no exact float, so it rounds to 2^24.
  EXPECT_EQ(tensor({16777217}).item<float>(), 16777216.0f);
  EXPECT_EQ(Tensor(1, DType::kBool).item<float>(), 1.0f);
  EXPECT_EQ(Tensor(0, DType::kBool).item<int64_t>(), 0);
  // item reads the first element in iteration order, through the view's offset.
  Tensor a = arangeF32({2, 3});
  // Column 2 holds 2 and 5, so its first element is 2; flipping the rows puts row 1 first, which
  // starts with 3.
  EXPECT_EQ(a.select(1, 2).item<int>(), 2);
  EXPECT_EQ(a.flip({0}).item<int>(), 3);
}

// ---------------------------------------------------------------------------------------------
// Iteration and broadcasting

TEST(TessarIter, RunsAndWalks) {
  Tensor a = arangeF32({2, 3});
  ContiguousRun r = a.contiguousRun(true, nullptr);
  // The packed [2, 3] tensor is one 24-byte run with no outer dimensions left to walk.
  EXPECT_EQ(r.runBytes, 24);
  EXPECT_EQ(r.outerDims, 0);
  EXPECT_EQ(values<float>(a), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  Tensor t = a.transpose(0, 1);
  // The transposed view steps 12 bytes between elements of its last dimension and keeps one outer
  // dimension.
  r = t.contiguousRun(true, nullptr);
  EXPECT_EQ(r.step, 12);
  EXPECT_EQ(r.runBytes, 24);
  EXPECT_EQ(r.outerDims, 1);
  EXPECT_EQ(values<float>(t), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  // A zero stride in the last dimension repeats each element three times, and both dimensions
  // remain outer.
  Tensor rep = a.as_strided({2, 3}, {4, 0});
  EXPECT_EQ(rep.contiguousRun(true, nullptr).outerDims, 2);
  EXPECT_EQ(values<float>(rep), (std::vector<float>{0, 0, 0, 1, 1, 1}));

  // A constant step in the last dimension still forms one run.
  Tensor stepped = arangeF32({12}).as_strided({2, 3}, {24, 8});
  r = stepped.contiguousRun(true, nullptr);
  EXPECT_EQ(r.outerDims, 0);
  EXPECT_EQ(values<float>(stepped), (std::vector<float>{0, 2, 4, 6, 8, 10}));

  Tensor col = make<float>({2, 1}, DType::kF32, {7, 9});
  const V ratio{1, 3};
  std::vector<float> walked;
  // begin (true) and end (false) iterators walk col [2, 1] with ratio {1, 3}: the extent-1
  // dimension is repeated 3 times, giving 7 7 7 9 9 9.
  for (Tensor::IterImpl<const float> it(col, true, &ratio), end(col, false, &ratio); it != end; ++it) {
    walked.push_back(*it);
  }
  EXPECT_EQ(walked, (std::vector<float>{7, 7, 7, 9, 9, 9}));

  Tensor scalar(4.0, DType::kF32);
  EXPECT_EQ(values<float>(scalar), std::vector<float>{4});
  EXPECT_TRUE(values<float>(Tensor(V{3, 0}, DType::kF32)).empty());
  // With a 0 in the ratio, the walk is empty and begin equals end.
  const V zero{0, 1};
  EXPECT_TRUE(Tensor::IterImpl<const float>(col, true, &zero) == Tensor::IterImpl<const float>(col, false, &zero));

  // Negative strides walk backwards through memory.
  Tensor flipped = a;
  // Stride -4 with offset 8 starts row 0 at its last element, giving 2 1 0; row 1 starts at 8 + 12
  // = 20 bytes and gives 5 4 3.
  flipped.strides = {12, -4};
  flipped.offset = 8;
  EXPECT_EQ(values<float>(flipped), (std::vector<float>{2, 1, 0, 5, 4, 3}));
}

TEST(TessarIter, RatioMismatchLogs) {
  nq_test::LogCapture log;
  Tensor col = make<float>({2, 1}, DType::kF32, {7, 9});
  // Ratio 3 on a dimension of extent 2 is a mismatch: the error is logged, and the column is
  // walked without repeats.
  const V ratio{3, 1};
  std::vector<float> walked;
  for (Tensor::IterImpl<const float> it(col, true, &ratio), end(col, false, &ratio); it != end; ++it) {
    walked.push_back(*it);
  }
  EXPECT_EQ(walked, (std::vector<float>{7, 9}));
  ASSERT_EQ(log.errors(), 2u);  // begin and end iterator each report it
  EXPECT_EQ(log.messages(spdlog::level::err)[0], "Both ratio (3) and shape(2) are not 1.");
}

TEST(TessarBroadcast, Shapes) {
  V ra, rb, rc, s;
  // Each operand's ratio tells how often it repeats per dimension of the result: a [2, 1, 4]
  // repeats 3 times along dimension 1, and b [1, 3, 1] repeats {2, 1, 4}.
  ASSERT_TRUE(broadcastShapes(V{2, 1, 4}, V{1, 3, 1}, ra, rb, s));
  EXPECT_EQ(s, (V{2, 3, 4}));
  EXPECT_EQ(ra, (V{1, 3, 1}));
  EXPECT_EQ(rb, (V{2, 1, 4}));
  ra.clear(), rb.clear(), s.clear();
  // Extents 3 and 4 differ and neither is 1, so broadcasting fails.
  EXPECT_FALSE(broadcastShapes(V{2, 3}, V{2, 4}, ra, rb, s));
  ra.clear(), rb.clear(), s.clear();
  // An extent of 1 against 0 broadcasts to 0: a gets ratio 0 and b gets ratio 1.
  ASSERT_TRUE(broadcastShapes(V{1}, V{0}, ra, rb, s));
  EXPECT_EQ(s, V{0});
  EXPECT_EQ(ra, V{0});
  EXPECT_EQ(rb, V{1});
  ra.clear(), rb.clear(), s.clear();
  // The three-operand form: c [1, 1] repeats {3, 4} to reach [3, 4].
  ASSERT_TRUE(broadcastShapes(V{1, 4}, V{3, 1}, V{1, 1}, ra, rb, rc, s));
  EXPECT_EQ(s, (V{3, 4}));
  EXPECT_EQ(ra, (V{3, 1}));
  EXPECT_EQ(rb, (V{1, 4}));
  EXPECT_EQ(rc, (V{3, 4}));
  ra.clear(), rb.clear(), rc.clear(), s.clear();
  EXPECT_FALSE(broadcastShapes(V{2, 4}, V{3, 4}, V{1, 4}, ra, rb, rc, s));

  V r;
  // broadcastRatio divides the target by the source where the source extent is 1: {2, 1, 4}.
  ASSERT_TRUE(broadcastRatio(V{2, 3, 4}, V{1, 3, 1}, r));
  EXPECT_EQ(r, (V{2, 1, 4}));
  r.clear();
  // A lower-rank source aligns with the trailing dimensions, and its ratio has the source's rank:
  // {1, 1}.
  ASSERT_TRUE(broadcastRatio(V{2, 3, 4}, V{3, 4}, r));
  EXPECT_EQ(r, (V{1, 1}));
  r.clear();
  // It fails for an extent other than 1 that differs from the target (2 against 3), and for a
  // source with more dimensions than the target.
  EXPECT_FALSE(broadcastRatio(V{2, 3, 4}, V{2, 2, 4}, r));
  r.clear();
  EXPECT_FALSE(broadcastRatio(V{2, 3, 4}, V{1, 2, 3, 4}, r));
}

TEST(TessarBroadcast, ExpandingArray) {
  // ExpandingArray<N> takes exactly N values or one value repeated N times.
  ExpandingArray<2, int64_t> pair({3, 5});
  EXPECT_TRUE(pair.valid());
  EXPECT_EQ(pair[0], 3);
  EXPECT_EQ(pair[1], 5);
  ExpandingArray<4, int64_t> repeated({7});
  EXPECT_TRUE(repeated.valid());
  EXPECT_EQ(repeated[3], 7);
  nq_test::LogCapture log;
  // Any other count logs an error, marks the array invalid, and reads back 0.
  ExpandingArray<2, int64_t> wrong({1, 2, 3});
  EXPECT_FALSE(wrong.valid());
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"Expected 2 values, but instead got 3"});
}

// ---------------------------------------------------------------------------------------------
// Copy and conversion

TEST(TessarCopy, BroadcastAndViews) {
  Tensor dst(V{2, 3}, DType::kF32);
  // copy_ broadcasts the source to the destination's shape: [3] repeats down the rows, and [2, 1]
  // repeats across the columns.
  dst.copy_(make<float>({3}, DType::kF32, {1, 2, 3}));
  EXPECT_EQ(values<float>(dst), (std::vector<float>{1, 2, 3, 1, 2, 3}));
  dst.copy_(make<float>({2, 1}, DType::kF32, {8, 9}));
  EXPECT_EQ(values<float>(dst), (std::vector<float>{8, 8, 8, 9, 9, 9}));

  Tensor s0(5.0, DType::kF32), d0(0.0, DType::kF32);
  d0.copy_(s0);
  EXPECT_EQ(d0.item<float>(), 5.0f);

  Tensor big = arangeF32({3, 4});
  // fill_ on a slice writes through to the parent's storage, here columns 1 and 2 of every row.
  big.slice(1, 1, 3).fill_(-1.0);
  EXPECT_EQ(values<float>(big), (std::vector<float>{0, -1, -1, 3, 4, -1, -1, 7, 8, -1, -1, 11}));

  nq_test::LogCapture log;
  // Copying a tensor onto itself logs nothing.
  dst.copy_(dst);
  EXPECT_EQ(log.total(), 0u);
}

TEST(TessarCopy, OverlapKeepsElementOrder) {
  // Shifting right within one buffer propagates the first element, as an element-wise walk does.
  Tensor a = arangeF32({6});
  a.slice(0, 1).copy_(a.slice(0, 0, 5));
  EXPECT_EQ(values<float>(a), std::vector<float>(6, 0.0f));
  // Shifting left reads each element before it is overwritten.
  Tensor b = arangeF32({6});
  b.slice(0, 0, 5).copy_(b.slice(0, 1));
  EXPECT_EQ(values<float>(b), (std::vector<float>{1, 2, 3, 4, 5, 5}));
  // Distinct buffers, packed runs: the bulk path.
  Tensor c = arangeF32({4, 256});
  Tensor d(V{4, 256}, DType::kF32);
  d.copy_(c);
  EXPECT_EQ(values<float>(d), values<float>(c));
}

TEST(TessarConvert, EdgeValuesAndLayouts) {
  Tensor f = make<float>({4}, DType::kF32, {1.5f, -1.5f, 300.7f, -0.0f});
  // float to uint8 truncates, then wraps: 1.5 → 1, -1.5 → -1 → 255, 300.7 → 300 → 44.
  EXPECT_EQ(values<uint8_t>(f.to(DType::kU8)), (std::vector<uint8_t>{1, 255, 44, 0}));
  Tensor fb = make<float>({3}, DType::kF32, {1.5f, -0.0f, std::nanf("")});
  // float to bool is "nonzero", so NaN is true and -0.0 is false.
  EXPECT_EQ(values<uint8_t>(fb.to(DType::kBool)), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(values<int16_t>(make<int32_t>({2}, DType::kI32, {70000, -1}).to(DType::kI16)),
            (std::vector<int16_t>{4464, -1}));
  // 200 read as int8 is 200 - 256 = -56, and -56 maps back to 200.
  EXPECT_EQ(values<int8_t>(make<uint8_t>({1}, DType::kU8, {200}).to(DType::kI8)), std::vector<int8_t>{-56});
  EXPECT_EQ(values<uint8_t>(make<int8_t>({1}, DType::kI8, {-56}).to(DType::kU8)), std::vector<uint8_t>{200});
  EXPECT_EQ(values<float>(make<int32_t>({1}, DType::kI32, {16777217}).to(DType::kF32)), std::vector<float>{16777216});
  EXPECT_EQ(values<int64_t>(make<double>({2}, DType::kF64, {2.9, -2.9}).to(DType::kI64)),
            (std::vector<int64_t>{2, -2}));

  Tensor same = f.to(DType::kF32);
  // to() with the same dtype, or with nullopt, returns the same storage without copying.
  EXPECT_EQ(same.data.ptr, f.data.ptr);
  EXPECT_EQ(f.to(std::nullopt).data.ptr, f.data.ptr);

  Tensor ti = make<int32_t>({2, 3}, DType::kI32, {0, 1, 2, 3, 4, 5}).transpose(0, 1).to(DType::kF64);
  // Converting a transposed view writes a packed row-major result: [3, 2] float64 has strides 16,
  // 8.
  EXPECT_EQ(ti.strides, (V{16, 8}));
  EXPECT_EQ(values<double>(ti), (std::vector<double>{0, 3, 1, 4, 2, 5}));

  // A zero-stride source converts into packed storage that holds the repeats.
  Tensor bc = make<float>({2}, DType::kF32, {1.5f, 2.5f}).as_strided({2, 3}, {4, 0}).to(DType::kI32);
  EXPECT_EQ(values<int32_t>(bc), (std::vector<int32_t>{1, 1, 1, 2, 2, 2}));
  EXPECT_TRUE(bc.is_contiguous());

  // A zero-element conversion keeps its shape and takes the new dtype.
  Tensor z = Tensor(V{2, 0}, DType::kF32).to(DType::kI8);
  EXPECT_EQ(z.shape, (V{2, 0}));
  EXPECT_EQ(*z.dtype, DType::kI8);
}

// ---------------------------------------------------------------------------------------------
// Views

TEST(TessarViews, ViewReshapeExpand) {
  Tensor a = arangeF32({2, 3, 4});
  // view reshapes the same storage when the strides allow it, and -1 infers 24 / 4 = 6.
  Tensor v = a.view({6, 4});
  EXPECT_EQ(v.strides, (V{16, 4}));
  EXPECT_EQ(v.data.ptr, a.data.ptr);
  EXPECT_EQ(a.view({-1, 4}).shape, (V{6, 4}));

  Tensor t = a.transpose(0, 2);
  EXPECT_EQ(t.strides, (V{4, 16, 48}));
  // The transposed layout cannot be viewed as [24], so reshape copies into new storage.
  Tensor r = t.reshape({24});
  EXPECT_NE(r.data.ptr, a.data.ptr);
  EXPECT_EQ(values<float>(r), values<float>(t));

  // The stride of an extent-1 dimension does not block a view, so [3, 1, 2] with stride 1000 views
  // as [3, 2] with strides 8, 4.
  EXPECT_EQ(arangeF32({3, 2}).as_strided({3, 1, 2}, {8, 1000, 4}).view({3, 2}).strides, (V{8, 4}));
  // Zero-element and single-element results get packed strides, with zero extents counted as 1.
  EXPECT_EQ(Tensor(V{0, 3}, DType::kF32).as_strided({0, 3}, {7, 9}).view({3, 0}).strides, (V{4, 4}));
  EXPECT_EQ(arangeF32({1}).as_strided({1, 1}, {40, 80}).reshape({1, 1, 1}).strides, (V{4, 4, 4}));
  EXPECT_EQ(arangeF32({6}).view({2, -1}).shape, (V{2, 3}));

  Tensor col = arangeF32({3, 1});
  Tensor e = col.expand({-1, 5});
  EXPECT_EQ(e.shape, (V{3, 5}));
  // expand with -1 keeps extent 3, and the expanded dimension gets stride 0.
  EXPECT_EQ(e.strides, (V{4, 0}));
  EXPECT_EQ(e.view({3, 5, 1}).strides, (V{4, 0, 0}));
  // reshape to [15] cannot keep the zero stride, so it copies out each repeat.
  Tensor er = e.reshape({15});
  EXPECT_EQ(values<float>(er), (std::vector<float>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2}));
}

TEST(TessarViews, FlattenSqueezePermuteFlip) {
  Tensor a = arangeF32({2, 3, 4});
  EXPECT_EQ(a.flatten(1, 2).shape, (V{2, 12}));
  EXPECT_EQ(a.flatten(1, 1).shape, (V{2, 3, 4}));
  // When start exceeds end, flatten inserts a unit dimension: [2, 3, 1, 4].
  EXPECT_EQ(a.flatten(2, 1).shape, (V{2, 3, 1, 4}));
  {
    nq_test::LogCapture log;
    // Flattening a zero-dimensional tensor gives shape [1] and logs two warnings.
    Tensor s = Tensor(1.0, DType::kF32).flatten();
    EXPECT_EQ(s.shape, V{1});
    EXPECT_EQ(log.warnings(), 2u);
  }
  Tensor s = arangeF32({1, 3, 1});
  EXPECT_EQ(s.squeeze().shape, V{3});
  // squeeze(1) leaves an extent-3 dimension in place, while squeeze(-1) drops the trailing unit
  // dimension.
  EXPECT_EQ(s.squeeze(1).shape, (V{1, 3, 1}));
  EXPECT_EQ(s.squeeze(-1).shape, (V{1, 3}));
  Tensor u = arangeF32({2, 3});
  EXPECT_EQ(u.unsqueeze(-1).shape, (V{2, 3, 1}));
  EXPECT_EQ(u.unsqueeze(0).shape, (V{1, 2, 3}));
  // unsqueeze(2) on rank 2 appends at the end, as -1 does.
  EXPECT_EQ(u.unsqueeze(2).shape, (V{2, 3, 1}));
  EXPECT_EQ(a.permute({2, 0, 1}).shape, (V{4, 2, 3}));
  // permute reorders the strides 48, 16, 4 into 4, 48, 16.
  EXPECT_EQ(a.permute({2, 0, 1}).strides, (V{4, 48, 16}));

  Tensor f = make<float>({3}, DType::kF32, {1, 2, 3}).view({1, 3});
  Tensor ff = f.flip({1});
  EXPECT_EQ(values<float>(ff), (std::vector<float>{3, 2, 1}));
  // flip returns new storage, and listing a dimension twice flips it back.
  EXPECT_NE(ff.data.ptr, f.data.ptr);
  EXPECT_EQ(values<float>(f.flip({1, 1})), (std::vector<float>{1, 2, 3}));
  Tensor one = make<float>({1}, DType::kF32, {5});
  // Flipping even a one-element tensor copies.
  EXPECT_NE(one.flip({0}).data.ptr, one.data.ptr);
  EXPECT_EQ(values<float>(arangeF32({2, 2}).flip({0, 1})), (std::vector<float>{3, 2, 1, 0}));
}

// ---------------------------------------------------------------------------------------------
// Indexing

TEST(TessarIndexing, ViewForms) {
  Tensor a = arangeF32({2, 3, 4});
  // An empty index list keeps the shape and strides.
  Tensor same = a.index(std::span<const ix::TensorIndex>());
  EXPECT_EQ(same.shape, a.shape);
  EXPECT_EQ(same.strides, a.strides);

  // Ellipsis then 0 picks index 0 of the last dimension at offset 0; -1 picks the last entry of
  // dimension 0, at offset 1 * 48.
  Tensor e0 = a.index({ix::Ellipsis, 0});
  EXPECT_EQ(e0.shape, (V{2, 3}));
  EXPECT_EQ(e0.strides, (V{48, 16}));
  EXPECT_EQ(e0.offset, 0);
  Tensor last = a.index({-1});
  EXPECT_EQ(last.shape, (V{3, 4}));
  EXPECT_EQ(last.offset, 48);

  Tensor five = arangeF32({5});
  struct Row {
    ix::Slice slice;
    int64_t extent, offset;
  };
  // Slice bounds on [5] clamp to 0..5, negatives count from the end, and offset = start * 4:
  // Slice(-2) starts at 3 (offset 12, extent 2), Slice(4, 2) is empty at offset 16, Slice(7)
  // clamps to 5 (offset 20, extent 0).
  for (const Row& r :
       {Row{ix::Slice(1), 4, 4}, Row{ix::Slice(0, -1), 4, 0}, Row{ix::Slice(-2), 2, 12}, Row{ix::Slice(2, 100), 3, 8},
        Row{ix::Slice(4, 2), 0, 16}, Row{ix::Slice(-100, 2), 2, 0}, Row{ix::Slice(7), 0, 20}}) {
    Tensor v = five.index({r.slice});
    EXPECT_EQ(v.shape, V{r.extent}) << r.slice.start << ":" << r.slice.stop;
    EXPECT_EQ(v.offset, r.offset) << r.slice.start << ":" << r.slice.stop;
  }

  Tensor three = arangeF32({3});
  // None inserts a unit dimension where it stands.
  EXPECT_EQ(three.index({ix::None}).shape, (V{1, 3}));
  EXPECT_EQ(three.index({ix::Slice(), ix::None}).shape, (V{3, 1}));
  Tensor two3 = arangeF32({2, 3});
  EXPECT_EQ(two3.index({ix::Ellipsis, ix::None}).shape, (V{2, 3, 1}));
  EXPECT_EQ(two3.index({ix::None, ix::Ellipsis}).shape, (V{1, 2, 3}));
  // On a zero-dimensional tensor, None gives shape [1] with stride 4.
  Tensor s0 = Tensor(2.0, DType::kF32).index({ix::None});
  EXPECT_EQ(s0.shape, V{1});
  EXPECT_EQ(s0.strides, V{4});

  Tensor m = arangeF32({5, 6});
  // A one-element int64 index tensor keeps an extent-1 dimension (row 2 sits at offset 2 * 24 =
  // 48), while a zero-dimensional one drops the dimension.
  Tensor row = m.index({ix::TensorIndex(tensor({2}))});
  EXPECT_EQ(row.shape, (V{1, 6}));
  EXPECT_EQ(row.offset, 48);
  EXPECT_EQ(m.index({ix::TensorIndex(Tensor(2, DType::kI64))}).shape, V{6});
  // A tensor index after a slice puts the indexed dimension first: [1, 5], holding column 2.
  Tensor colT = m.index({ix::Slice(), ix::TensorIndex(tensor({2}))});
  EXPECT_EQ(colT.shape, (V{1, 5}));
  EXPECT_EQ(values<float>(colT), (std::vector<float>{2, 8, 14, 20, 26}));

  EXPECT_EQ(values<float>(arangeF32({4, 2}).select(0, -1)), (std::vector<float>{6, 7}));
  // slice with no bounds keeps the whole dimension.
  Tensor whole = arangeF32({4, 2}).slice(0);
  EXPECT_EQ(whole.shape, (V{4, 2}));
}

TEST(TessarIndexing, MaskForms) {
  Tensor a = arangeF32({2, 3, 4});
  // A [2, 3] bool mask covers the first two dimensions; its true entries (0, 1) and (1, 2) each
  // select a 4-element row, at elements 4..7 and 20..23.
  Tensor mask = make<uint8_t>({2, 3}, DType::kBool, {0, 1, 0, 0, 0, 1});
  Tensor sel = a.index({ix::TensorIndex(mask)});
  EXPECT_EQ(sel.shape, (V{2, 4}));
  EXPECT_EQ(values<float>(sel), (std::vector<float>{4, 5, 6, 7, 20, 21, 22, 23}));
  // An all-false mask selects [0, 4].
  EXPECT_EQ(a.index({ix::TensorIndex(Tensor(V{2, 3}, DType::kBool).fill_(0))}).shape, (V{0, 4}));
  // A zero-dimensional true mask adds a leading dimension of 1 and copies; a false one adds a
  // leading 0.
  Tensor all = a.index({ix::TensorIndex(Tensor(1, DType::kBool))});
  EXPECT_EQ(all.shape, (V{1, 2, 3, 4}));
  EXPECT_NE(all.data.ptr, a.data.ptr);
  EXPECT_EQ(a.index({ix::TensorIndex(Tensor(0, DType::kBool))}).shape, (V{0, 2, 3, 4}));

  Tensor b = arangeF32({2, 3, 4});
  // A zero-dimensional value broadcasts over every masked element.
  b.index_put_({ix::TensorIndex(mask)}, Tensor(-1.0, DType::kF32));
  std::vector<float> expect = values<float>(arangeF32({2, 3, 4}));
  for (int i : {4, 5, 6, 7, 20, 21, 22, 23}) expect[i] = -1;
  EXPECT_EQ(values<float>(b), expect);
  Tensor c = arangeF32({2, 3, 4});
  // A [2, 4] value fills the masked rows in order.
  c.index_put_({ix::TensorIndex(mask)}, make<float>({2, 4}, DType::kF32, {9, 9, 9, 9, 8, 8, 8, 8}));
  EXPECT_EQ(values<float>(c.index({ix::TensorIndex(mask)})), (std::vector<float>{9, 9, 9, 9, 8, 8, 8, 8}));

  Tensor d = arangeF32({2, 3});
  // An integer with a slice writes 7.5 into row 1, columns 1 and 2.
  d.index_put_({1, ix::Slice(1)}, 7.5);
  EXPECT_EQ(values<float>(d), (std::vector<float>{0, 1, 2, 3, 7.5f, 7.5f}));
}

TEST(TessarIndexing, IndexSelect) {
  Tensor a = arangeF32({3, 2});
  // index_select gathers entries along a dimension in the listed order.
  Tensor r = a.index_select(0, tensor({2, 0, 1}));
  EXPECT_EQ(values<float>(r), (std::vector<float>{4, 5, 0, 1, 2, 3}));
  EXPECT_EQ(values<float>(a.index_select(0, tensor({0, 1, 2}))), values<float>(a));
  // A negative index counts from the end.
  EXPECT_EQ(values<float>(a.index_select(1, tensor({-1}))), (std::vector<float>{1, 3, 5}));
  // Float indices truncate: 1.9 → 1 and 0.2 → 0.
  EXPECT_EQ(values<float>(a.index_select(-1, make<float>({2}, DType::kF32, {1.9f, 0.2f}))),
            (std::vector<float>{1, 0, 3, 2, 5, 4}));
  // An empty index list gives a zero extent in the selected dimension.
  Tensor empty = a.index_select(0, tensor(std::vector<int64_t>{}));
  EXPECT_EQ(empty.shape, (V{0, 2}));
}

}  // namespace

namespace {

TEST(TessarCopy, OverlappingTransposeKeepsElementOrder) {
  // Copying a square tensor's transpose into itself overlaps: the walk stays element by element
  // in row-major order of the destination, so later reads see earlier writes.
  const int64_t n = 64;
  Tensor a = arangeF32({n, n});
  std::vector<float> expect = values<float>(a);
  // expect is rewritten in place in the same row-major order, so for j < i it reads values already
  // rewritten, as the copy does.
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) expect[i * n + j] = expect[j * n + i];
  }
  a.copy_(a.transpose(0, 1));
  EXPECT_EQ(values<float>(a), expect);
}

}  // namespace

namespace {

TEST(TessarCopy, HighRankOfUnitExtents) {
  // Only extents other than 1 take part in the walk, so ranks past the loop's plan still copy.
  std::vector<int64_t> shape(70, 1);
  shape[3] = 2;
  // Only dimension 3 has extent 2, so this rank-70 view holds the same two elements as [2].
  Tensor a = arangeF32({2}).view(shape);
  Tensor c = a.clone();
  EXPECT_EQ(c.shape, shape);
  EXPECT_EQ(values<float>(c), (std::vector<float>{0, 1}));
  EXPECT_EQ(values<double>(a.to(DType::kF64)), (std::vector<double>{0, 1}));
}

}  // namespace
