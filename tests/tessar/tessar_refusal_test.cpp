// Every refusal of the tensor core: the result kind, the exact text and exactly one line.

#include <gtest/gtest.h>

#include <functional>

#include "nq_test/log_capture.h"
#include "refusal_table.h"
#include "tessar/indexing.h"
#include "tessar/tensor.h"
#include "tessar_test_util.h"

namespace {

using namespace vantorel::tessar;
using namespace tessar_test::refusal;
using tessar_test::arangeF32;
using tessar_test::make;
using tessar_test::values;
using V = std::vector<int64_t>;
namespace ix = vantorel::tessar::indexing;

// Each row runs through expectOneLine, which checks the row's lambda, log level and exact text.
TEST_P(TessarRefusal, OneLineAndResultKind) { expectOneLine(GetParam()); }

// E marks the error level, used by every row except the two flatten rows, which log at warn.
constexpr auto E = spdlog::level::err;

// Rows give a name, a lambda that is true when the outcome is right, the level and the expected
// text.
const Row kValueRows[] = {
    {"allocation failure",
     [] {
       // The next allocation fails. Four float32 elements need 16 bytes, the size in the message.
       internal::failNextAllocationForTesting();
       Tensor t(V{4}, DType::kF32);
       return undefinedResult(t) && t.data.ptr == nullptr;
     },
     E, "Failed to allocate memory of bytesize: 16"},
    {"zero-byte tensor survives a null block",
     [] {
       // Shape {0, 4} needs zero bytes, so the failed allocation does not undefine it.
       internal::failNextAllocationForTesting();
       return Tensor(V{0, 4}, DType::kF32).defined();
     },
     E, ""},
    {"negative extent",
     [] {
       return undefinedResult(Tensor(V{2, -1}, DType::kF32));
     },
     E, "Negative extent in shape [2, -1]"},
    {"2^31 bytes", [] { return undefinedResult(Tensor(V{int64_t{1} << 29}, DType::kF32)); }, E,
     "Tensor of shape [536870912] and dtype float32 exceeds the limit of 2^31 bytes"},
    {"overflowing count",
     [] {
       // 2^40 × 2^40 elements overflow int64 and are reported as the size limit. In the row
       // before, 2^29 float32 elements make exactly 2^31 bytes, which is already refused.
       return undefinedResult(Tensor(V{int64_t{1} << 40, int64_t{1} << 40}, DType::kU8));
     },
     E, "Tensor of shape [1099511627776, 1099511627776] and dtype uint8 exceeds the limit of 2^31 bytes"},
    {"stride past the limit beside a zero extent",
     [] {
       // There are no elements, yet the stride of dimension 0 would be 2^31 bytes, so the tensor
       // is refused.
       return undefinedResult(Tensor(V{0, int64_t{1} << 31}, DType::kU8));
     },
     E, "Tensor of shape [0, 2147483648] and dtype uint8 exceeds the limit of 2^31 bytes"},
    {"caller memory, null data", [] { return undefinedResult(Tensor(nullptr, V{2}, DType::kF32)); }, E,
     "Null data for a tensor of shape [2]"},
    {"caller memory, null data, no elements", [] { return Tensor(nullptr, V{0}, DType::kF32).defined(); }, E, ""},
    {"constructor with kUndefined", [] { return undefinedResult(Tensor(V{2}, DType::kUndefined)); }, E,
     "Invalid dtype"},
    {"constructor with code 9", [] { return undefinedResult(Tensor(V{2}, static_cast<DType>(9))); }, E,
     "Invalid dtype"},
    {"caller memory with code -1",
     [] {
       float f = 0;
       // Code -1 lies outside the enumeration, just as code 9 does in the row above.
       return undefinedResult(Tensor(&f, V{1}, static_cast<DType>(-1)));
     },
     E, "Invalid dtype"},
    {"scalar with absent type", [] { return undefinedResult(Tensor(1.5, std::nullopt)); }, E, "Invalid dtype"},
    {"tensor() with kUndefined",
     [] {
       // The factory refuses an invalid dtype just as the constructors do.
       return undefinedResult(tensor({1, 2}, DType::kUndefined));
     },
     E, "Invalid dtype"},
    {"assignValue with kUndefined",
     [] {
       uint8_t b = 7;
       internal::assignValue(&b, DType::kUndefined, 1.0);
       // The invalid dtype leaves the byte at 7, unwritten.
       return b == 7;
     },
     E, "Invalid dtype"},
    {"clone of undefined", [] { return undefinedResult(Tensor().clone()); }, E, ""},
    {"contiguous of undefined", [] { return undefinedResult(Tensor().contiguous()); }, E, ""},
    {"fill_ of undefined",
     [] {
       Tensor t;
       // fill_ on a default tensor gives back an undefined one.
       return undefinedResult(t.fill_(1.0));
     },
     E, ""},
    {"to of undefined", [] { return undefinedResult(Tensor().to(DType::kF32)); }, E, ""},
    {"to kUndefined", [] { return undefinedResult(arangeF32({2}).to(DType::kUndefined)); }, E, "Invalid dtype"},
    {"size out of range",
     [] {
       // size on an out-of-range dim logs the error and returns 0.
       return arangeF32({2, 3}).size(2) == 0;
     },
     E, "size: dim (2) is out of range (ndim: 2)"},
    {"size of rank 0", [] { return Tensor(1.0, DType::kF32).size(0) == 0; }, E,
     "size: dim (0) is out of range (ndim: 0)"},
    {"item of empty", [] { return Tensor(V{0}, DType::kF32).item<float>() == 0.0f; }, E,
     "item: The tensor of shape [0] holds no element"},
    {"item of float64", [] { return Tensor(2.0, DType::kF64).item<int>() == 0; }, E, "Not yet implemented."},
    {"iterator ratio mismatch",
     [] {
       Tensor t = arangeF32({2, 1});
       const V ratio{3, 1};
       // For dimension 0, the ratio is 3 and the extent is 2, and neither is 1.
       Tensor::IterImpl<const float> it(t, true, &ratio);
       return *it == 0.0f;
     },
     E, "Both ratio (3) and shape(2) are not 1."},
};

// The messages show that leavesUnchanged hands in a tensor of shape [2, 3].
const Row kCopyRows[] = {
    {"copy_ of another dtype",
     [] { return leavesUnchanged([](Tensor& t) {
            // int32 source into the float32 target.
            t.copy_(Tensor(V{2, 3}, DType::kI32).fill_(9));
          }); }, E,
     "copy_: Not implemented yet for the case where this tensor and src tensor have different type."},
    {"copy_ not broadcastable", [] { return leavesUnchanged([](Tensor& t) {
                                       // [3, 2] cannot broadcast to [2, 3].
                                       t.copy_(arangeF32({3, 2}));
                                     }); }, E,
     "copy_: src tensor must be broadcastable to this tensor but it is not."},
    {"copy_ of higher rank into rank 1",
     [] {
       Tensor t = arangeF32({3});
       // The source is filled with 7, so any write would show in t.
       t.copy_(arangeF32({2, 3}).fill_(7));
       return values<float>(t) == std::vector<float>{0, 1, 2};
     },
     E, "copy_: src tensor must be broadcastable to this tensor but it is not."},
    {"copy_ into itself", [] { return leavesUnchanged([](Tensor& t) { t.copy_(t); }); }, E, ""},
};

const Row kViewRows[] = {
    {"view count",
     [] {
       // With -1, 4 × k cannot equal 6 for any k, so the counts 6 and 4 are reported.
       return undefinedResult(arangeF32({6}).view({4, -1}));
     },
     E, "view: The number of elements in the target shape is not the same as in the original shape. n: 6, target_n:4"},
    {"view not viewable",
     [] {
       // transpose leaves strides that no contiguous view of 24 can describe.
       return undefinedResult(arangeF32({2, 3, 4}).transpose(0, 2).view({24}));
     },
     E, "view: Passed shape is not compatible with this tensor's size and stride. Use `reshape` instead."},
    {"view of an expanded tensor",
     [] {
       // expand gives the second dimension stride 0, which view cannot flatten.
       return undefinedResult(arangeF32({3, 1}).expand({-1, 5}).view({15}));
     },
     E, "view: Passed shape is not compatible with this tensor's size and stride. Use `reshape` instead."},
    {"view two -1",
     [] {
       return undefinedResult(arangeF32({6}).view({-1, -1, 6}));
     },
     E, "There are 2 or more '-1's in shape."},
    {"reshape two -1",
     [] {
       return undefinedResult(arangeF32({6}).reshape({-1, 6, -1}));
     },
     E, "There are 2 or more '-1's in shape."},
    {"view -1 beside 0",
     [] {
       // With zero elements any extent fits, so -1 has no single value.
       return undefinedResult(Tensor(V{0, 3}, DType::kF32).view({-1, 0}));
     },
     E, "Cannot infer the -1 extent of shape [-1, 0], which holds a 0"},
    {"reshape -1 beside 0",
     [] {
       return undefinedResult(Tensor(V{0, 3}, DType::kF32).reshape({0, -1}));
     },
     E, "Cannot infer the -1 extent of shape [0, -1], which holds a 0"},
    {"view below -1",
     [] {
       return undefinedResult(arangeF32({6}).view({-2, -3}));
     },
     E, "Invalid extent -2 in shape [-2, -3]"},
    {"reshape below -1",
     [] {
       return undefinedResult(arangeF32({6}).reshape({3, -2}));
     },
     E, "Invalid extent -2 in shape [3, -2]"},
    {"reshape count", [] { return undefinedResult(arangeF32({6}).reshape({4})); }, E,
     "reshape: The number of elements in the target shape is not the same as in the original shape"},
    {"flatten merging past the end",
     [] {
       // Start 2 after end 0 merges nothing sensible and fails the count check of reshape.
       return undefinedResult(arangeF32({2, 3, 4}).flatten(2, 0));
     },
     E, "reshape: The number of elements in the target shape is not the same as in the original shape"},
    {"expand count",
     [] {
       return undefinedResult(arangeF32({3, 1}).expand({5}));
     },
     E, "expand: sizes don't match with shape."},
    {"expand non-1",
     [] {
       // Dimension 1 has extent 2, not 1, so it cannot grow to 5.
       return undefinedResult(arangeF32({3, 2}).expand({3, 5}));
     },
     E, "expand: Can't expand on non-1 dimension (1th)"},
    {"expand below -1",
     [] {
       return undefinedResult(arangeF32({3, 1}).expand({-2, 5}));
     },
     E, "expand: Invalid size -2 at dimension 0"},
    {"expand overflow",
     [] {
       // The product 2^80 overflows int64.
       return undefinedResult(arangeF32({1, 1}).expand({int64_t{1} << 40, int64_t{1} << 40}));
     },
     E, "expand: The element count of shape [1099511627776, 1099511627776] overflows"},
    {"flatten start out of range",
     [] {
       return undefinedResult(arangeF32({2, 3, 4}).flatten(5, -1));
     },
     spdlog::level::warn, "Start dim (5) is out of range (ndim: 3)"},
    {"flatten end out of range",
     [] {
       return undefinedResult(arangeF32({2, 3, 4}).flatten(0, -4));
     },
     spdlog::level::warn, "End dim (-4) is out of range (ndim: 3)"},
    {"squeeze out of range",
     [] {
       Tensor t = arangeF32({1, 3, 1});
       // An out-of-range squeeze returns the tensor itself, as a shallow copy.
       return shallowOf(t.squeeze(5), t);
     },
     E, "Dim (5) is out of range"},
    {"unsqueeze out of range",
     [] {
       Tensor t = arangeF32({2, 3});
       // Rank 2 allows unsqueeze dims up to 2, so 2 gives a new tensor and 3 gives back t itself.
       return shallowOf(t.unsqueeze(3), t) && shallowOf(t.unsqueeze(2), t) == false;
     },
     E, "Dim (3) is out of range"},
    {"transpose dim0",
     [] {
       return undefinedResult(arangeF32({2, 3}).transpose(2, 0));
     },
     E, "transpose: dim0 (2) is out of range (ndim: 2)"},
    {"transpose dim1",
     [] {
       return undefinedResult(arangeF32({2, 3}).transpose(0, -3));
     },
     E, "transpose: dim1 (-3) is out of range (ndim: 2)"},
    {"permute count",
     [] {
       return undefinedResult(arangeF32({2, 3, 4}).permute({1, 0}));
     },
     E, "Ndim mismatch, 3 vs. 2"},
    {"permute out of range",
     [] {
       return undefinedResult(arangeF32({2, 3}).permute({0, 3}));
     },
     E, "permute: dim (3) is out of range (ndim: 2)"},
    {"permute repeated",
     [] {
       // -2 + 2 = 0, the same dim as the first entry.
       return undefinedResult(arangeF32({2, 3}).permute({0, -2}));
     },
     E, "permute: dim (-2) is repeated in [0, -2]"},
    {"flip out of range",
     [] {
       return undefinedResult(arangeF32({2, 3}).flip({0, 2}));
     },
     E, "flip: dim (2) in dims is out of range (ndim: 2)"},
    {"as_strided lengths",
     [] {
       // Two extents but one stride.
       return undefinedResult(arangeF32({6}).as_strided({2, 3}, {4}));
     },
     E, "as_strided: shape [2, 3] and strides [4] differ in length"},
    {"as_strided negative extent", [] { return undefinedResult(arangeF32({6}).as_strided({-1}, {4})); }, E,
     "as_strided: Negative extent in shape [-1]"},
};

// Builds a bool tensor from one byte per element.
Tensor boolMask(V shape, std::vector<uint8_t> v) { return make<uint8_t>(shape, DType::kBool, v); }

const Row kIndexRows[] = {
    {"tensor term with several elements",
     [] {
       // isConsuming still returns true after the refusal.
       return ix::TensorIndex(tensor({1, 2})).isConsuming();
     },
     E, "Slicing with a tensor, which has other than 1 element, is only supported for bool tensor."},
    {"asSlice of None", [] { return ix::TensorIndex(ix::None).asSlice(3).start == 0; }, E,
     "TensorIndex::asSlice() must not be called when TensorIndexType == None; this type does not represent a valid "
     "slice."},
    {"asSlice of Ellipsis", [] { return ix::TensorIndex(ix::Ellipsis).asSlice(3).start == 0; }, E,
     "TensorIndex::asSlice() must not be called when TensorIndexType == Ellipsis; this type does not represent a "
     "valid slice."},
    {"mask term after the first",
     [] {
       // Indexing does not fail: the result is rank 0 and holds 0, the first element.
       const Tensor r = arangeF32({2, 3}).index({0, ix::TensorIndex(Tensor(1, DType::kBool))});
       return r.defined() && r.shape.empty() && values<float>(r) == std::vector<float>{0};
     },
     E,
     "TensorIndex::asSlice() must not be called when TensorIndexType == Tensor and the tensor is of type bool; this "
     "type does not represent a valid slice."},
    {"tensor term of float64",
     [] { return arangeF32({3}).index({ix::TensorIndex(Tensor(2.0, DType::kF64))}).defined(); }, E,
     "Not yet implemented."},
    {"position past the end", [] { return undefinedResult(arangeF32({5}).index({5})); }, E,
     "index: Position 5 is out of range for dimension 0 of extent 5"},
    {"position before the start",
     [] {
       // On extent 5, -5 is the lowest valid position.
       return undefinedResult(arangeF32({2, 5}).index({0, -6}));
     },
     E, "index: Position -6 is out of range for dimension 1 of extent 5"},
    {"tensor position out of range",
     [] { return undefinedResult(arangeF32({5}).index({ix::TensorIndex(tensor({7}))})); }, E,
     "index: Position 7 is out of range for dimension 0 of extent 5"},
    {"too many terms",
     [] {
       return undefinedResult(arangeF32({5}).index({0, ix::Slice()}));
     },
     E, "index: Too many indices (2) for a tensor of rank 1"},
    {"None on a tensor without elements",
     [] {
       const Tensor r = Tensor(V{2, 0}, DType::kF32).index({ix::None});
       // The error is logged, yet the result has shape [1, 2, 0] with three strides.
       return r.defined() && r.shape == V({1, 2, 0}) && r.strides.size() == 3;
     },
     E, "Implementation Error. The `strides` variable can not be empty here."},
    {"mask with two terms",
     [] {
       return undefinedResult(arangeF32({2, 3}).index({ix::TensorIndex(boolMask({2}, {1, 0})), 0}));
     },
     E, "index: Expected exactly one index when indexing with a bool tensor, but got 2."},
    {"mask of higher rank",
     [] {
       // A rank-2 mask on a rank-1 tensor.
       return undefinedResult(arangeF32({2}).index({ix::TensorIndex(boolMask({2, 1}, {1, 0}))}));
     },
     E,
     "index: When indexing with a bool tensor, the number of its dimensions (2) must not exceed that of this tensor "
     "(1)."},
    {"mask shape mismatch",
     [] {
       // The mask's extent 3 meets the tensor's extent 2 in dimension 0.
       return undefinedResult(arangeF32({2, 3}).index({ix::TensorIndex(boolMask({3}, {1, 0, 1}))}));
     },
     E, "index: bool tensor shape [3] does not match this tensor shape [2, 3] at dimension 0."},
    {"index_put_ mask with two terms",
     [] {
       return leavesUnchanged([](Tensor& t) {
         t.index_put_({ix::TensorIndex(boolMask({2}, {1, 0})), 0}, Tensor(1.0, DType::kF32));
       });
     },
     E, "index_put_: Expected exactly one index when indexing with a bool tensor, but got 2."},
    {"index_put_ mask dtype",
     [] {
       return leavesUnchanged([](Tensor& t) {
         t.index_put_({ix::TensorIndex(boolMask({2}, {1, 0}))}, Tensor(1, DType::kI32));
       });
     },
     E, "index_put_: Not implemented yet for the case where this tensor and rhs tensor have different type."},
    {"index_put_ mask of higher rank",
     [] {
       return leavesUnchanged([](Tensor& t) {
         t.index_put_({ix::TensorIndex(boolMask({2, 3, 1}, {1, 0, 1, 0, 1, 0}))}, Tensor(1.0, DType::kF32));
       });
     },
     E,
     "index_put_: When indexing with a bool tensor, the number of its dimensions (3) must not exceed that of this "
     "tensor (2)."},
    {"index_put_ mask mismatch",
     [] {
       return leavesUnchanged([](Tensor& t) {
         t.index_put_({ix::TensorIndex(boolMask({2, 2}, {1, 0, 1, 0}))}, Tensor(1.0, DType::kF32));
       });
     },
     E, "index_put_: bool tensor shape [2, 2] does not match this tensor shape [2, 3] at dimension 1."},
    {"index_put_ rhs not broadcastable",
     [] {
       return leavesUnchanged([](Tensor& t) {
         // The mask keeps both rows, so the target is [2, 3] and rhs [2] cannot fill it.
         t.index_put_({ix::TensorIndex(boolMask({2}, {1, 1}))}, arangeF32({2}));
       });
     },
     E, "index_put_: rhs tensor (shape: [2]) is not broadcastable to the target shape [[2, 3]]."},
    {"index_put_ rhs of higher rank",
     [] {
       return leavesUnchanged([](Tensor& t) {
         // The mask keeps one row, so the target is [1, 3], and rhs [1, 1, 3] has one dimension
         // too many.
         t.index_put_({ix::TensorIndex(boolMask({2}, {1, 0}))}, arangeF32({1, 1, 3}));
       });
     },
     E, "index_put_: rhs tensor (shape: [1, 1, 3]) is not broadcastable to the target shape [[1, 3]]."},
    {"index_put_ bad position",
     [] { return leavesUnchanged([](Tensor& t) { t.index_put_({2}, Tensor(1.0, DType::kF32)); }); }, E,
     "index: Position 2 is out of range for dimension 0 of extent 2"},
    {"index_put_ double into int64",
     [] {
       Tensor t = tensor({1, 2});
       t.index_put_({0}, 1.5);
       // The double goes through copy_, whose dtype refusal leaves both values in place.
       return values<int64_t>(t) == std::vector<int64_t>{1, 2};
     },
     E, "copy_: Not implemented yet for the case where this tensor and src tensor have different type."},
    {"index_select of a 2-d index",
     [] {
       return undefinedResult(arangeF32({3}).index_select(0, arangeF32({1, 1})));
     },
     E, "Index is in unexpected form, ndim is 2."},
    {"index_select position out of range",
     [] {
       // Index 3 on extent 3: valid indices are 0 to 2.
       return undefinedResult(arangeF32({3, 2}).index_select(0, tensor({0, 3})));
     },
     E, "index_select: Index 3 is out of range for dimension 0 of extent 3"},
    {"index_select negative position out of range",
     [] {
       // On extent 2, -2 is the lowest valid index.
       return undefinedResult(arangeF32({3, 2}).index_select(1, tensor({-3})));
     },
     E, "index_select: Index -3 is out of range for dimension 1 of extent 2"},
    {"index_select dim out of range",
     [] {
       return undefinedResult(arangeF32({3, 2}).index_select(2, tensor({0})));
     },
     E, "index_select: dim (2) is out of range (ndim: 2)"},
    {"select dim out of range",
     [] {
       return undefinedResult(arangeF32({3, 2}).select(-3, 0));
     },
     E, "select: dim (-3) is out of range (ndim: 2)"},
    {"select position out of range",
     [] {
       // select reports through the message of index.
       return undefinedResult(arangeF32({4, 2}).select(0, 4));
     },
     E, "index: Position 4 is out of range for dimension 0 of extent 4"},
    {"slice dim out of range",
     [] {
       return undefinedResult(arangeF32({3, 2}).slice(2, 0, 1));
     },
     E, "slice: dim (2) is out of range (ndim: 2)"},
};

// Each table becomes its own suite, with tests named by rowName.
INSTANTIATE_TEST_SUITE_P(Value, TessarRefusal, ::testing::ValuesIn(kValueRows), rowName);
INSTANTIATE_TEST_SUITE_P(Copy, TessarRefusal, ::testing::ValuesIn(kCopyRows), rowName);
INSTANTIATE_TEST_SUITE_P(Views, TessarRefusal, ::testing::ValuesIn(kViewRows), rowName);
INSTANTIATE_TEST_SUITE_P(Indexing, TessarRefusal, ::testing::ValuesIn(kIndexRows), rowName);

}  // namespace
