// Every refusal of the operators: the result kind, the exact text and exactly one line. The rows
// marked "mended" are inputs that would otherwise read or write outside storage, copy a missing
// element or return uninitialised memory.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "refusal_table.h"
#include "tessar/free_functions.h"
#include "tessar/functional.h"
#include "tessar/indexing.h"
#include "tessar/tensor.h"
#include "tessar_test_util.h"

namespace {

using namespace vantorel::tessar;
using namespace tessar_test::refusal;
using tessar_test::arangeF32;
using tessar_test::make;
using tessar_test::values;
namespace fn = vantorel::tessar::nn::functional;
namespace ix = vantorel::tessar::indexing;

// Tests how the tensor operators refuse bad input: the undefined or unchanged result, the log
// level and the exact message. Each Row holds a name, a lambda that returns true when the
// operator's result takes the expected form, the expected level and the expected text. The
// parameterised test runs every row through expectOneLine. The tables, grouped by operator family,
// are instantiated at the end of the file, and two standalone tests cover inputs that log two
// error lines. Small helpers build bool masks, int64 index tensors and the option structs used by
// the nn rows.
TEST_P(TessarRefusal, OneLineAndResultKind) { expectOneLine(GetParam()); }

// Every row in every table expects its message at error level, so one short name keeps the rows on
// few lines.
constexpr auto E = spdlog::level::err;

// Builds a bool tensor from byte values, one per element, for the mask and condition arguments of
// the selection operators.
Tensor boolMask(V shape, std::vector<uint8_t> v) { return make<uint8_t>(shape, DType::kBool, v); }
// Builds an int64 tensor from explicit values; gather requires int64 indices, so the gather rows
// build them this way.
Tensor i64(V shape, std::vector<int64_t> v) { return make<int64_t>(shape, DType::kI64, v); }

// Operators such as sort, topk and max or min along a dim return a values/indices pair, and a
// refusal leaves both halves undefined.
bool bothUndefined(const std::tuple<Tensor, Tensor>& r) {
  return !std::get<0>(r).defined() && !std::get<1>(r).defined();
}

// Elementwise rows: unsupported dtypes, undefined operands and shapes that do not broadcast, each
// refused with an undefined result.
const Row kElementwiseRows[] = {
    {"negate of bool", [] { return undefinedResult(-Tensor(1, DType::kBool)); }, E,
     "Operator \"negate\" is not implemented for dtype \"bool\"."},
    {"abs of bool", [] { return undefinedResult(Tensor(1, DType::kBool).abs()); }, E,
     "Operator \"abs\" is not implemented for dtype \"bool\"."},
    {"hardswish of int32", [] { return undefinedResult(Tensor(V{2}, DType::kI32).hardswish()); }, E,
     "Operator \"hardswish\" is not implemented for the dtype \"int32\"."},
    {"bitwise_not of float32", [] { return undefinedResult(arangeF32({2}).bitwise_not()); }, E,
     "Operator \"bitwise_not\" is not implemented for the dtype \"float32\"."},
    {"unary of undefined", [] { return undefinedResult(Tensor().exp()); }, E,
     "Operator \"exp\" is not implemented for the dtype \"undefined\"."},
    {"isDense of undefined", [] { return !Tensor().isDense(); }, E, ""},
    {"bool minus bool", [] { return undefinedResult(Tensor(1, DType::kBool) - Tensor(0, DType::kBool)); }, E,
     "Operator \"-\" is not implemented for the dtype \"bool\"."},
    {"bitwise and of floats", [] { return undefinedResult(arangeF32({2}) & arangeF32({2})); }, E,
     "Operator \"bitwise_and\" is not implemented for the dtype \"float32\"."},
    {"binary with undefined", [] { return undefinedResult(arangeF32({2}) + Tensor()); }, E,
     "Operator \"+\" is not implemented for the dtype \"undefined\"."},
    {"shapes that do not broadcast",
     [] {
       // Broadcasting aligns trailing dims, so 3 is compared with 2; they differ and neither is 1,
       // so the sum is refused.
       return undefinedResult(arangeF32({2, 3}) + arangeF32({2}));
     },
     E, "Cannot broadcast"},
    {"pow with a bool exponent", [] { return undefinedResult(arangeF32({2}).pow(Tensor(1, DType::kBool))); }, E,
     "Operator \"pow\" is not implemented for the dtype \"bool\"."},
};

// Rows for arange, cat, stack, split, constant_pad_nd and repeat, covering empty lists, bad dims
// and negative amounts.
const Row kJoinRows[] = {
    {"mended: arange with step 0", [] { return undefinedResult(arange(0, 5, 0)); }, E, "arange: step must not be 0"},
    {"arange with end below start", [] { return arange(5, 0, 1).shape == V{0}; }, E, ""},
    {"mended: cat of no tensors", [] { return undefinedResult(cat({}, 0)); }, E,
     "cat: Expected a non-empty list of tensors"},
    {"mended: cat with a bad dim",
     [] {
       // Valid dims for a rank-2 tensor are -2 to 1, so 2 is out of range even though it is the
       // only tensor in the list.
       return undefinedResult(cat({arangeF32({2, 3})}, 2));
     },
     E, "cat: dim (2) is out of range (ndim: 2)"},
    {"mended: cat with a piece of another dtype",
     [] {
       // The first tensor fixes the dtype of the result, so the int32 piece at index 1 is the one
       // named in the message.
       return undefinedResult(cat({arangeF32({2, 3}), Tensor(V{2, 3}, DType::kI32)}, 0));
     },
     E, "cat: tensor 1 has dtype int32, but the first tensor has dtype float32"},
    {"mended: cat with a piece that cannot be copied",
     [] {
       // Along dim 1, every dim but 1 must agree; the result takes 2 rows from the first piece, so
       // the second piece of 3 rows cannot fit its [2, 2] slot.
       return undefinedResult(cat({arangeF32({2, 2}), arangeF32({3, 2})}, 1));
     },
     E, "cat: tensor 1 (shape: [3, 2]) cannot be copied into its part (shape: [2, 2]) of the result"},
    {"mended: cat with a piece lacking the dim",
     [] {
       // The second piece is rank 1, so it has no dim 1 to join along, and the check names it
       // before any copying.
       return undefinedResult(cat({arangeF32({2, 2}), arangeF32({2})}, 1));
     },
     E, "cat: tensor 1 (shape: [2]) has no dimension 1"},
    {"mended: cat of an undefined first tensor", [] { return undefinedResult(cat({Tensor()}, 0)); }, E,
     "cat: tensor 0 is undefined"},
    {"mended: stack of no tensors", [] { return undefinedResult(stack({}, 0)); }, E,
     "stack: Expected a non-empty list of tensors"},
    {"mended: stack with a bad dim", [] { return undefinedResult(stack({arangeF32({2})}, 2)); }, E,
     "stack: dim (2) is out of range (ndim: 1)"},
    {"mended: stack of different ranks",
     [] {
       // Stacking needs every tensor to have the first tensor's shape; [1, 2] is rank 2 against
       // rank 1, so it is refused by rank.
       return undefinedResult(stack({arangeF32({2}), arangeF32({1, 2})}, 0));
     },
     E, "stack: tensor 1 (shape: [1, 2]) differs in rank from the first tensor (shape: [2])"},
    {"mended: split with a bad dim",
     [] {
       // With a bad dim, split returns an empty vector instead of pieces, and the row checks for
       // that.
       return split(arangeF32({2, 3}), {1, 1}, 2).empty();
     },
     E, "Dim (2) is out of range. Ndim is 2."},
    {"split sizes not adding up",
     [] {
       // Sizes 2 + 2 = 4 fall short of the extent 5, yet split still logs and returns both pieces,
       // the second of shape [2].
       const auto pieces = split(arangeF32({5}), {2, 2}, 0);
       return pieces.size() == 2 && pieces[1].shape == V{2};
     },
     E, "Sum of split_size (4) does not equal to tensor's size (5)."},
    {"mended: constant_pad_nd with a negative amount",
     [] {
       // Amounts come in (before, after) pairs per dim; the -1 in the pair [1, -1] is the negative
       // amount that is refused.
       return undefinedResult(constant_pad_nd(arangeF32({2, 3}), {1, -1}, 0.0));
     },
     E, "constant_pad_nd: Negative pad amount in [1, -1]"},
    {"mended: constant_pad_nd with more pairs than dims",
     [] {
       // Four amounts make 2 pairs, one pair per padded dim, but a rank-1 tensor has only one dim
       // to pad.
       return undefinedResult(constant_pad_nd(arangeF32({3}), {1, 1, 1, 1}, 0.0));
     },
     E, "constant_pad_nd: 2 pairs of pad amounts for a tensor of rank 1"},
    {"constant_pad_nd with a fill value",
     [] {
       // A non-zero fill value only logs: the padding is still applied, so [2] padded by (1, 0)
       // comes back with shape [3].
       return constant_pad_nd(arangeF32({2}), {1, 0}, 2.0).shape == V{3};
     },
     E, "Currently, pad supports fill value 0.0 only."},
    {"mended: repeat with a negative count", [] { return undefinedResult(arangeF32({2}).repeat({-1})); }, E,
     "repeat: Negative repeat count in [-1]"},
};

// Reduction rows: dim lists with repeats or out-of-range entries, undefined inputs, empty tensors
// and bool inputs to max, min and argmax.
const Row kReduceRows[] = {
    {"mended: sum over a repeated dim",
     [] {
       // For rank 2, -2 normalises to 0, so the list [0, -2] names dim 0 twice and is refused as a
       // repeat.
       return undefinedResult(arangeF32({2, 3}).sum({0, -2}, false));
     },
     E, "sum: dim (0) is repeated in [0, -2]"},
    {"mended: sum over a dim out of range",
     [] {
       // Rank 3 allows dims -3 to 2, so the 3 in the list is out of range even though 0 is valid.
       return undefinedResult(arangeF32({2, 3, 4}).sum({0, 3}, false));
     },
     E, "sum: dim (3) is out of range (ndim: 3)"},
    {"mended: sum over negative dims normalised against the input rank",
     [] {
       // With rank 3, -2 and -1 normalise to 1 and 2, summing 12 values per outer index: 0 through
       // 11 gives 66 and 12 through 23 gives 210.
       const Tensor r = arangeF32({2, 3, 4}).sum({-2, -1}, false);
       return r.shape == V{2} && values<float>(r) == std::vector<float>{66, 210};
     },
     E, ""},
    {"mended: descending list",
     [] {
       // The dims may come in descending order; with keepdim each reduced dim stays as extent 1,
       // giving [2, 1, 1].
       return arangeF32({2, 3, 4}).mean({2, 1}, true).shape == V({2, 1, 1});
     },
     E, ""},
    {"sum dim out of range",
     [] {
       return undefinedResult(arangeF32({2, 3}).sum(2, false));
     },
     E, "sum: dim (2) is out of range (ndim: 2)"},
    {"sum dim of rank 0", [] { return undefinedResult(Tensor(1.0, DType::kF32).sum(0, false)); }, E,
     "sum: dim (0) is out of range (ndim: 0)"},
    {"prod dim out of range",
     [] {
       // Rank 2 allows -2 to 1, so -3 is refused, and the message keeps the dim as given rather
       // than normalised.
       return undefinedResult(arangeF32({2, 3}).prod(-3, true));
     },
     E, "prod: dim (-3) is out of range (ndim: 2)"},
    {"mean dim out of range", [] { return undefinedResult(arangeF32({2}).mean(1, true)); }, E,
     "mean: dim (1) is out of range (ndim: 1)"},
    {"mean over a repeated dim", [] { return undefinedResult(arangeF32({2, 3}).mean({1, 1}, true)); }, E,
     "mean: dim (1) is repeated in [1, 1]"},
    {"mean of undefined", [] { return undefinedResult(Tensor().mean()); }, E,
     "Operator \"mean\" is not implemented for the dtype \"undefined\"."},
    {"cumsum dim out of range", [] { return undefinedResult(arangeF32({2}).cumsum(1)); }, E,
     "cumsum: dim (1) is out of range (ndim: 1)"},
    {"argmax dim out of range", [] { return undefinedResult(arangeF32({2}).argmax(-2, false)); }, E,
     "argmax: dim (-2) is out of range (ndim: 1)"},
    {"sum of undefined", [] { return undefinedResult(Tensor().sum()); }, E,
     "Operator \"sum\" is not implemented for the dtype \"undefined\"."},
    {"max of undefined", [] { return undefinedResult(Tensor().max()); }, E,
     "Operator \"max\" is not implemented for the dtype \"undefined\"."},
    {"cumsum of undefined", [] { return undefinedResult(Tensor().cumsum(0)); }, E,
     "Operator \"cumsum\" is not implemented for the dtype \"undefined\"."},
    {"mended: max of no elements", [] { return undefinedResult(Tensor(V{0}, DType::kF32).max()); }, E,
     "max: The tensor of shape [0] holds no element"},
    {"mended: min of no elements",
     [] {
       // The shape [2, 0] has a zero extent, so it holds no element and min has nothing to return.
       return undefinedResult(Tensor(V{2, 0}, DType::kI32).min());
     },
     E, "min: The tensor of shape [2, 0] holds no element"},
    {"mended: max along an extent-0 dim",
     [] {
       // Along dim 1 of extent 0 each row has no candidate, so both the values and the indices of
       // the pair stay undefined.
       return bothUndefined(Tensor(V{2, 0}, DType::kF32).max(1, false));
     },
     E, "max: dimension 1 of shape [2, 0] has no element to choose from"},
    {"mended: argmax along an extent-0 dim",
     [] {
       // argmax refuses the extent-0 dim 0 even with keepdim true, since there is no index to
       // return.
       return undefinedResult(Tensor(V{0, 3}, DType::kF32).argmax(0, true));
     },
     E, "argmax: dimension 0 of shape [0, 3] has no element to choose from"},
    {"mended: max along a dim of bool", [] { return bothUndefined(Tensor(V{2}, DType::kBool).max(0, false)); }, E,
     "Operator \"max\" is not implemented for dtype \"bool\"."},
    {"mended: min along a dim of bool", [] { return bothUndefined(Tensor(V{2}, DType::kBool).min(0, false)); }, E,
     "Operator \"min\" is not implemented for dtype \"bool\"."},
    {"argmax of bool", [] { return undefinedResult(Tensor(V{2}, DType::kBool).argmax(0, false)); }, E,
     "Operator \"argmax\" is not implemented for dtype \"bool\"."},
    {"sum over an extent-0 dim",
     [] {
       // Summing over an empty dim is not refused: each of the 3 outputs is a sum of no terms,
       // leaving shape [3].
       return Tensor(V{0, 3}, DType::kF32).sum(0, false).shape == V{3};
     },
     E, ""},
};

// Selection rows for clamp, gather, masked_fill_, masked_scatter_, masked_select, where and
// nonzero.
const Row kSelectRows[] = {
    {"clamp of bool",
     [] { return undefinedResult(Tensor(1, DType::kBool).clamp(Tensor(0, DType::kBool), Tensor(1, DType::kBool))); }, E,
     "clamp: not implemented for the dtype \"bool\"."},
    {"clamp not broadcasting",
     [] {
       // The min argument [2] does not broadcast with [2, 3] because the trailing extents 3 and 2
       // differ.
       return undefinedResult(arangeF32({2, 3}).clamp(arangeF32({2}), Tensor(1.0, DType::kF32)));
     },
     E, "clamp: `this`, `min` and `other` cannot be broadcasted together."},
    {"gather with an int32 index",
     [] {
       // gather accepts only int64 indices, so the int32 index is refused before its shape is
       // examined.
       return undefinedResult(arangeF32({2, 2}).gather(0, Tensor(V{2, 2}, DType::kI32)));
     },
     E, "gather: `index` tensor must have dtype kI64, but got int32."},
    {"gather with another rank",
     [] {
       // gather needs the index to have this tensor's rank; an index of rank 1 against a rank-2
       // tensor is refused.
       return undefinedResult(arangeF32({2, 2}).gather(0, i64({2}, {0, 1})));
     },
     E,
     "this tensor (shape: [2, 2], ndim: 2) and index tensor (shape: [2], ndim: 1) must have the same number of "
     "dimensions."},
    {"mended: gather with an index value past the extent",
     [] {
       // Along dim 1 of extent 2, valid index values are 0 and 1, so the stored value 2 is
       // refused.
       return undefinedResult(arangeF32({2, 2}).gather(1, i64({2, 1}, {1, 2})));
     },
     E, "gather: index 2 is out of range for dimension 1 of extent 2"},
    {"mended: gather with a negative index value",
     [] {
       // Negative index values are not wrapped from the end; -1 is reported as out of range for
       // extent 2.
       return undefinedResult(arangeF32({2, 2}).gather(0, i64({1, 2}, {0, -1})));
     },
     E, "gather: index -1 is out of range for dimension 0 of extent 2"},
    {"mended: gather with an index extent above this tensor's",
     [] {
       // The index may not be larger than this tensor in any dim other than the gather dim; at dim
       // 1 its 3 exceeds 2.
       return undefinedResult(arangeF32({2, 2}).gather(0, i64({1, 3}, {0, 0, 0})));
     },
     E, "gather: index tensor (shape: [1, 3]) exceeds this tensor (shape: [2, 2]) at dimension 1"},
    {"mended: gather with a dim out of range", [] { return undefinedResult(arangeF32({2}).gather(1, i64({1}, {0}))); },
     E, "gather: dim (1) is out of range (ndim: 1)"},
    {"masked_fill_ with a float mask",
     [] { return leavesUnchanged([](Tensor& t) { t.masked_fill_(arangeF32({3}), 1.0); }); }, E,
     "masked_fill_: expected `mask` tensor of type bool, but received float32."},
    {"masked_fill_ with a mask of higher rank",
     [] { return leavesUnchanged([](Tensor& t) {
            // The lambda receives a rank-2 tensor of shape [2, 3], and a rank-3 mask cannot be
            // broadcast to fewer dims.
            t.masked_fill_(boolMask({1, 1, 3}, {1, 1, 1}), 1.0);
          }); }, E,
     "masked_fill_: The number of dimensions of mask tensor (3) must be less than or equal to that of this tensor "
     "(2)."},
    {"masked_fill_ shape mismatch",
     [] { return leavesUnchanged([](Tensor& t) {
            // A [2] mask aligns with the trailing extent 3 of [2, 3]; they differ, so the mask
            // does not broadcast.
            t.masked_fill_(boolMask({2}, {1, 1}), 1.0);
          }); }, E,
     "masked_fill_: shape mismatch — mask tensor (shape: [2]) cannot be broadcast to this tensor (shape: [2, 3])."},
    {"masked_scatter_ with another source dtype",
     [] {
       return leavesUnchanged([](Tensor& t) {
         // The int32 source differs from the float32 tensor, and mixed dtypes are refused rather
         // than converted.
         t.masked_scatter_(boolMask({3}, {1, 1, 1}), Tensor(V{6}, DType::kI32));
       });
     },
     E, "masked_scatter_: Not implemented yet for the case where this tensor and rhs tensor have different type."},
    {"masked_scatter_ shape mismatch",
     [] { return leavesUnchanged([](Tensor& t) {
            // Same trailing-extent mismatch as masked_fill_: a [2] mask against [2, 3], so nothing
            // is scattered.
            t.masked_scatter_(boolMask({2}, {1, 1}), arangeF32({6}));
          }); }, E,
     "masked_scatter_: shape mismatch — mask tensor (shape: [2]) cannot be broadcast to this tensor (shape: [2, 3])."},
    {"mended: masked_scatter_ with too short a source",
     [] { return leavesUnchanged([](Tensor& t) {
            // The mask [1, 0, 1] broadcast over 2 rows selects 2 × 2 = 4 elements, but the source
            // holds only 3, so the tensor is left as it was.
            t.masked_scatter_(boolMask({3}, {1, 0, 1}), arangeF32({3}));
          }); }, E,
     "masked_scatter_: source (shape: [3]) holds fewer elements than the 4 that mask selects"},
    {"masked_select with a uint8 mask",
     [] { return undefinedResult(arangeF32({2}).masked_select(Tensor(V{2}, DType::kU8))); }, E,
     "masked_select: expected `mask` tensor of type bool, but received uint8."},
    {"masked_select shape mismatch",
     [] {
       // A [2] mask against [2, 3] fails on the trailing extents 2 and 3, so no selection is made.
       return undefinedResult(arangeF32({2, 3}).masked_select(boolMask({2}, {1, 0})));
     },
     E,
     "masked_select: shape mismatch — this tensor (shape: [2, 3]) and mask tensor (shape: [2]) are not broadcastable."},
    {"where with a uint8 condition",
     [] { return undefinedResult(arangeF32({2}).where(Tensor(V{2}, DType::kU8), arangeF32({2}))); }, E,
     "where: `cond` is not boolean."},
    {"where not broadcasting",
     [] {
       // The condition [3] cannot broadcast with the [2] operands, so where returns an undefined
       // tensor.
       return undefinedResult(arangeF32({2}).where(boolMask({3}, {1, 0, 1}), arangeF32({2})));
     },
     E, "where: `cond`, `this` and `other` cannot be broadcasted together."},
    {"nonzero of undefined", [] { return undefinedResult(Tensor().nonzero()); }, E,
     "Operator \"nonzero\" is not implemented for the dtype \"undefined\"."},
};

// Rows for matmul, sort and topk: bad ranks, unmatched inner extents, integral dtypes, dims out of
// range and k outside the extent.
const Row kProductSortRows[] = {
    {"matmul with a rank-3 right operand",
     [] {
       // The right operand must be rank 1 or 2; a rank-3 operand is refused.
       return undefinedResult(arangeF32({2, 3}).matmul(arangeF32({3, 1, 1})));
     },
     E, "The number of rhs dimension for matmul should be 1 or 2."},
    {"matmul of unmatched shapes",
     [] {
       // The inner extents must agree: the left's last extent 3 differs from the right's first
       // extent 4.
       return undefinedResult(arangeF32({2, 3}).matmul(arangeF32({4, 5})));
     },
     E, "Unmatched shape, 3 vs. 4"},
    {"matmul of int64",
     [] {
       // tensor({1, 2}) is built from integer literals, so matmul sees an integral dtype and
       // refuses it.
       return undefinedResult(tensor({1, 2}).matmul(tensor({3, 4})));
     },
     E, "Matmul of integral types are not implemented yet."},
    {"mended: matmul with a rank-0 left operand",
     [] {
       // A rank-0 left operand has no dimension to contract, so matmul refuses it.
       return undefinedResult(Tensor(2.0, DType::kF32).matmul(arangeF32({1, 3})));
     },
     E, "matmul: The lhs tensor must have at least one dimension"},
    {"mended: matmul with K = 0 gives zeros",
     [] {
       // With an inner extent of 0 each output is an empty sum, so [2, 0] × [0, 2] gives a 2 × 2
       // result of 4 zeros.
       const Tensor r = Tensor(V{2, 0}, DType::kF32).matmul(Tensor(V{0, 2}, DType::kF32));
       return values<float>(r) == std::vector<float>(4, 0.0f);
     },
     E, ""},
    {"mended: sort with a dim out of range",
     [] {
       // sort on a rank-2 tensor allows dims -2 to 1, so 2 is refused and both the values and the
       // indices stay undefined.
       return bothUndefined(arangeF32({2, 3}).sort(2, false));
     },
     E, "sort: dim (2) is out of range (ndim: 2)"},
    {"mended: sort of undefined", [] { return bothUndefined(Tensor().sort(0, false)); }, E,
     "Operator \"sort\" is not implemented for the dtype \"undefined\"."},
    {"mended: topk with k above the extent", [] { return bothUndefined(arangeF32({3}).topk(4, 0, true, true)); }, E,
     "topk: k (4) is out of range for dimension 0 of extent 3"},
    {"mended: topk with a negative k", [] { return bothUndefined(arangeF32({3}).topk(-1, 0, true, false)); }, E,
     "topk: k (-1) is out of range for dimension 0 of extent 3"},
    {"mended: topk with a dim out of range", [] { return bothUndefined(arangeF32({3}).topk(1, -2, true, true)); }, E,
     "topk: dim (-2) is out of range (ndim: 1)"},
    {"topk of bool", [] { return bothUndefined(Tensor(V{3}, DType::kBool).topk(1, 0, true, true)); }, E,
     "Operator \"topk\" is not implemented for dtype \"bool\"."},
};

// Packs the kernel and stride vectors into avg-pool options; a single value fills both spatial
// extents, as the (3, 3) message below shows.
fn::AvgPool2dFuncOptions pool(std::vector<int64_t> kernel, std::vector<int64_t> stride) {
  fn::AvgPool2dFuncOptions o;
  o.kernel_size = ExpandingArray<2, int64_t>(kernel);
  o.stride = ExpandingArray<2, int64_t>(stride);
  return o;
}

// Builds group-norm options; an undefined weight or bias is passed as Tensor(), as in the rows
// that test only the group count.
fn::GroupNormFuncOptions groups(int64_t g, Tensor w, Tensor b) {
  fn::GroupNormFuncOptions o;
  o.num_groups = g;
  o.weight = std::move(w);
  o.bias = std::move(b);
  return o;
}

// Casts a raw integer to enumtype::Mode so that a row can pass a mode value the interpolate code
// does not support.
fn::InterpolateFuncOptions resize(std::vector<int64_t> size, int mode) {
  fn::InterpolateFuncOptions o;
  o.size = std::move(size);
  o.mode = static_cast<enumtype::Mode>(mode);
  return o;
}

// nn functional rows: layer_norm, group_norm, instance_norm, interpolate, avg_pool2d, pad and
// softmax.
const Row kNnRows[] = {
    {"layer_norm shape mismatch",
     [] {
       // The normalized shape must match the trailing extents of the input; [2] against a trailing
       // 3 is refused.
       return undefinedResult(fn::layer_norm(arangeF32({2, 3}), fn::LayerNormFuncOptions({2})));
     },
     E, "Input tensor shape doesn't match normalized shape option."},
    {"layer_norm of a longer normalized shape",
     [] {
       // A normalized shape of rank 2 is longer than the rank-1 input, so the same mismatch
       // message is logged.
       return undefinedResult(fn::layer_norm(arangeF32({3}), fn::LayerNormFuncOptions({1, 3})));
     },
     E, "Input tensor shape doesn't match normalized shape option."},
    {"mended: group_norm with groups not dividing the channels",
     [] {
       // Three channels cannot be split evenly into 2 groups, so group_norm refuses them.
       return undefinedResult(fn::group_norm(arangeF32({1, 3, 2}), groups(2, Tensor(), Tensor())));
     },
     E, "group_norm: num_groups (2) must divide the number of channels (3)"},
    {"mended: group_norm with 0 groups",
     [] {
       // A group count of 0 is reported with the same divisibility message, so it never serves as
       // a divisor.
       return undefinedResult(fn::group_norm(arangeF32({1, 3, 2}), groups(0, Tensor(), Tensor())));
     },
     E, "group_norm: num_groups (0) must divide the number of channels (3)"},
    {"mended: group_norm with a short weight",
     [] {
       // The weight needs one value per channel: 4 channels, but the weight holds only 2.
       return undefinedResult(fn::group_norm(arangeF32({1, 4, 2}), groups(2, arangeF32({2}), arangeF32({4}))));
     },
     E, "group_norm: weight (shape: [2]) must hold 4 values, one per channel"},
    {"mended: group_norm with a short bias",
     [] {
       // The weight now has the 4 values it needs, so the bias, with its 3 values, is the one
       // refused.
       return undefinedResult(fn::group_norm(arangeF32({1, 4, 2}), groups(2, arangeF32({4}), arangeF32({3}))));
     },
     E, "group_norm: bias (shape: [3]) must hold 4 values, one per channel"},
    {"mended: group_norm below rank 2",
     [] { return undefinedResult(fn::group_norm(arangeF32({4}), groups(1, Tensor(), Tensor()))); }, E,
     "group_norm: expected an input [N, C, ...] of at least 2 dimensions, but got shape [4]"},
    {"mended: instance_norm below rank 2",
     [] { return undefinedResult(fn::instance_norm(arangeF32({4}), fn::InstanceNormFuncOptions())); }, E,
     "instance_norm: expected an input [N, C, ...] of at least 2 dimensions, but got shape [4]"},
    {"interpolate of int32",
     [] {
       // Only floating inputs are resized, so int32 is refused before the size or mode is looked
       // at.
       return undefinedResult(fn::interpolate(Tensor(V{1, 1, 2, 2}, DType::kI32), resize({4, 4}, 20)));
     },
     E, "`interpolate` is implemented for floating type only."},
    {"interpolate with one size",
     [] {
       // For a 4-D input the size must give 2 spatial extents; one value does not match.
       return undefinedResult(fn::interpolate(arangeF32({1, 1, 2, 2}), resize({4}, 20)));
     },
     E, "Input and output must have the same number of spatial dimensions: option size: 1, tensor shape size: 4"},
    {"interpolate of rank 3",
     [] {
       // A rank-3 input is refused because interpolate accepts only 4-D [N, C, H, W] input.
       return undefinedResult(fn::interpolate(arangeF32({1, 2, 2}), resize({4}, 20)));
     },
     E, "`interpolate` expects 4D input only."},
    {"interpolate with another mode",
     [] {
       // Mode value 16 is refused as not implemented, while the other rows use 20 or 21 to reach
       // their later checks.
       return undefinedResult(fn::interpolate(arangeF32({1, 1, 2, 2}), resize({4, 4}, 16)));
     },
     E, "Interpolation mode, 16, is not implemented yet."},
    {"mended: interpolate of an input without rows",
     [] {
       // The input has an H of 0, so there is nothing to resize to [1, 1, 4, 4] and interpolate
       // refuses it.
       return undefinedResult(fn::interpolate(Tensor(V{1, 1, 0, 2}, DType::kF32), resize({4, 4}, 21)));
     },
     E, "interpolate: Cannot resize an input of shape [1, 1, 0, 2] without elements to [1, 1, 4, 4]"},
    {"mended: interpolate to a negative size",
     [] {
       // A negative entry in the requested size is refused before any output is allocated.
       return undefinedResult(fn::interpolate(arangeF32({1, 1, 2, 2}), resize({-1, 4}, 20)));
     },
     E, "interpolate: Negative output size in [-1, 4]"},
    {"mended: avg_pool2d with a kernel above the input",
     [] {
       // The single kernel value expands to (3, 3), and its height 3 exceeds the input height 2.
       return undefinedResult(fn::avg_pool2d(arangeF32({1, 1, 2, 3}), pool({3}, {1})));
     },
     E, "avg_pool2d: kernel size (3, 3) exceeds the input extents (2, 3)"},
    {"mended: avg_pool2d with a zero stride",
     [] {
       // A stride of 0 would not advance the window, so pooling requires both kernel and stride
       // values to be at least 1.
       return undefinedResult(fn::avg_pool2d(arangeF32({1, 1, 2, 3}), pool({1}, {1, 0})));
     },
     E, "avg_pool2d: kernel size (1, 1) and stride (1, 0) must be at least 1"},
    {"mended: avg_pool2d with a zero kernel",
     [] {
       // A kernel extent of 0 is caught by the same at-least-1 check as the zero stride.
       return undefinedResult(fn::avg_pool2d(arangeF32({1, 1, 2, 3}), pool({0, 1}, {1})));
     },
     E, "avg_pool2d: kernel size (0, 1) and stride (1, 1) must be at least 1"},
    {"mended: avg_pool2d below rank 2", [] { return undefinedResult(fn::avg_pool2d(arangeF32({3}), pool({1}, {1}))); },
     E, "avg_pool2d: expected an input [..., H, W] of at least 2 dimensions, but got shape [3]"},
    {"pad in another mode",
     [] {
       // pad accepts only constant mode, so linear mode is refused with an undefined result.
       return undefinedResult(fn::detail::pad(arangeF32({2}), {1, 1}, enumtype::kLinear, 0.0));
     },
     E, "Currently, pad supports enumtype::kConstant only."},
    {"softmax with a dim out of range", [] { return undefinedResult(fn::softmax(arangeF32({2}), 1)); }, E,
     "softmax: dim (1) is out of range (ndim: 1)"},
};

// The undefined tensor has no strides: views of it stay undefined instead of indexing them.
const Row kUndefinedViewRows[] = {
    {"mended: transpose of undefined", [] { return undefinedResult(Tensor().transpose(0, 0)); }, E, ""},
    {"mended: permute of undefined", [] { return undefinedResult(Tensor().permute({0})); }, E, ""},
    {"mended: expand of undefined", [] { return undefinedResult(Tensor().expand({0})); }, E, ""},
    {"mended: flip of undefined", [] { return undefinedResult(Tensor().flip({0})); }, E, ""},
    {"mended: index of undefined", [] { return undefinedResult(Tensor().index({ix::Slice()})); }, E, ""},
    {"mended: slice of undefined", [] { return undefinedResult(Tensor().slice(0, 0, 1)); }, E, ""},
    {"mended: split of undefined", [] { return undefinedResult(split(Tensor(), {0}, 0)[0]); }, E, ""},
};

// An avg_pool2d option built from a wrong count logs when it is built, then refuses.
TEST(TessarOpsRefusal, AvgPoolFromAnInvalidExpandingArray) {
  // Records every line logged during the test, so the count and order of both messages can be
  // checked.
  nq_test::LogCapture log;
  // Three kernel values fit neither the one- nor the two-value form, so building the option logs
  // first and the pooling call logs second.
  const Tensor r = fn::avg_pool2d(arangeF32({1, 1, 3, 3}), pool({1, 2, 3}, {1}));
  EXPECT_FALSE(r.defined());
  // ASSERT stops the test when fewer than 2 lines were logged, so the lines()[1] access below
  // never reads past the end.
  ASSERT_EQ(log.errors(), 2u);
  EXPECT_EQ(log.lines()[0].message, "Expected 2 values, but instead got 3");
  EXPECT_EQ(log.lines()[1].message, "avg_pool2d: kernel_size and stride need one or two values each");
}

// An int subtracted from the undefined tensor: the scalar of its type, then the subtraction.
TEST(TessarOpsRefusal, IntMinusUndefined) {
  nq_test::LogCapture log;
  // The int is turned into a scalar of the undefined tensor's dtype before subtracting, so
  // "Invalid dtype" is logged first.
  EXPECT_FALSE((1 - Tensor()).defined());
  ASSERT_EQ(log.errors(), 2u);
  EXPECT_EQ(log.lines()[0].message, "Invalid dtype");
  EXPECT_EQ(log.lines()[1].message, "Operator \"-\" is not implemented for the dtype \"undefined\".");
}

// Each table becomes its own instantiation of TessarRefusal, and rowName derives each test's name
// from its row.
INSTANTIATE_TEST_SUITE_P(Elementwise, TessarRefusal, ::testing::ValuesIn(kElementwiseRows), rowName);
INSTANTIATE_TEST_SUITE_P(Join, TessarRefusal, ::testing::ValuesIn(kJoinRows), rowName);
INSTANTIATE_TEST_SUITE_P(Reduce, TessarRefusal, ::testing::ValuesIn(kReduceRows), rowName);
INSTANTIATE_TEST_SUITE_P(Select, TessarRefusal, ::testing::ValuesIn(kSelectRows), rowName);
INSTANTIATE_TEST_SUITE_P(ProductSort, TessarRefusal, ::testing::ValuesIn(kProductSortRows), rowName);
INSTANTIATE_TEST_SUITE_P(Nn, TessarRefusal, ::testing::ValuesIn(kNnRows), rowName);
INSTANTIATE_TEST_SUITE_P(UndefinedViews, TessarRefusal, ::testing::ValuesIn(kUndefinedViewRows), rowName);

}  // namespace
