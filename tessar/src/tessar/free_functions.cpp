/*
 * Creates tensors from shapes, and rearranges lists of existing tensors. zeros, full and arange
 * build new ones; cat, stack, split, constant_pad_nd and repeat rearrange given ones. Most of them
 * allocate the result and copy into views of it with copy_. Extents are overflow-checked with
 * addFits or mulFits, and broadcastability is checked, before anything is allocated. stack
 * unsqueezes each input and defers to cat, split only returns slices, and repeat copies through a
 * strided view that repeats the source along added tile dimensions.
 */
#include "tessar/free_functions.h"

#include <cmath>

#include "tessar/indexing.h"
#include "tessar/operator_records.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar {

using internal::addFits;
using internal::mulFits;
using internal::viewWith;
using internal::wrapDim;

Tensor zeros(IntListRef shape, OptionalDType dtype) {
  Tensor t(shape, dtype);
  if (t.defined()) fillOp(t, record(records::kZeros));
  return t;
}

Tensor full(IntListRef shape, float value) {
  Tensor t(shape, DType::kF32);
  if (t.defined()) t.fill_(value);
  return t;
}

Tensor arange(int32_t start, int32_t end, int32_t step) {
  if (step == 0) TESSAR_FAIL(Tensor(), "arange: step must not be 0");
  // ceil((end - start) / step) for either sign of step, never below 0; 64-bit throughout.
  const int64_t span = int64_t{end} - start;
  int64_t length = 0;
  // From start 0 to end 5 with step 2: span 5, length (5+1)/2 = 3, giving 0, 2, 4.
  if (step > 0 && span > 0) length = (span + step - 1) / step;
  // From start 5 to end 0 with step -2: span -5, length (-5-2+1)/-2 = 3, giving 5, 3, 1.
  if (step < 0 && span < 0) length = (span + step + 1) / step;
  Tensor out({length}, DType::kI64);
  // An undefined tensor is returned if chargeWork refuses the length.
  if (!out.defined() || !chargeWork(length)) return Tensor();
  // Element k lies at byte offset k*8, and start + k*step is computed in 64 bits because k is
  // int64_t.
  for (int64_t k = 0; k < length; ++k) internal::store<int64_t>(out.firstElement() + k * 8, start + k * step);
  return out;
}

Tensor cat(TensorListRef tensors, int64_t dim) {
  if (tensors.empty()) TESSAR_FAIL(Tensor(), "cat: Expected a non-empty list of tensors");
  const Tensor& first = tensors[0];
  if (!first.defined()) TESSAR_FAIL(Tensor(), "cat: tensor 0 is undefined");
  int64_t d = dim;
  if (!wrapDim(d, first.dim())) TESSAR_FAIL(Tensor(), "cat: dim ({}) is out of range (ndim: {})", dim, first.dim());
  // Every piece is checked before anything is allocated: a piece that cannot be copied into its
  // part would leave that part unwritten.
  std::vector<int64_t> shape = first.shape;
  // The joined extent starts at 0 and sums each piece's extent along d; pieces of extent 2 and 3
  // give 5.
  shape[d] = 0;
  for (int32_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    // Dtypes are compared as optionals, so a missing dtype only matches another missing one.
    if (t.dtype != first.dtype) {
      TESSAR_FAIL(Tensor(), "cat: tensor {} has dtype {}, but the first tensor has dtype {}", i, dtypeName(t.dtype),
                  dtypeName(first.dtype));
    }
    if (d >= t.dim())
      TESSAR_FAIL(Tensor(), "cat: tensor {} (shape: {}) has no dimension {}", i, formatShape(t.shape), d);
    if (!addFits(shape[d], t.shape[d], shape[d])) TESSAR_FAIL(Tensor(), "cat: The joined extent overflows");
  }
  // Each piece's part takes its own extent along d and the joined shape elsewhere. A piece with
  // extent 1 in another dimension is repeated across that part.
  for (int32_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    std::vector<int64_t> part = shape, ratio;
    part[d] = t.shape[d];
    if (!broadcastRatio(part, t.shape, ratio)) {
      TESSAR_FAIL(Tensor(), "cat: tensor {} (shape: {}) cannot be copied into its part (shape: {}) of the result", i,
                  formatShape(t.shape), formatShape(part));
    }
  }
  Tensor out(shape, first.dtype);
  if (!out.defined()) return out;
  // offset is where the next piece starts along d; each slice of out is a view written in place by
  // copy_.
  int64_t offset = 0;
  for (const Tensor& t : tensors) {
    out.slice(d, offset, offset + t.shape[d]).copy_(t);
    offset += t.shape[d];
  }
  return out;
}

Tensor stack(TensorListRef tensors, int64_t dim) {
  if (tensors.empty()) TESSAR_FAIL(Tensor(), "stack: Expected a non-empty list of tensors");
  const int64_t rank = tensors[0].dim();
  int64_t d = dim;
  // The accepted range is one wider than the rank because the new axis may follow the last one.
  // For rank 2, dims -3..2 are accepted and -1 maps to 2.
  if (d < -(rank + 1) || d > rank) TESSAR_FAIL(Tensor(), "stack: dim ({}) is out of range (ndim: {})", dim, rank);
  if (d < 0) d += rank + 1;
  std::vector<Tensor> pieces;
  for (int32_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    if (t.dim() != rank) {
      TESSAR_FAIL(Tensor(), "stack: tensor {} (shape: {}) differs in rank from the first tensor (shape: {})", i,
                  formatShape(t.shape), formatShape(tensors[0].shape));
    }
    pieces.push_back(t.unsqueeze(d));
  }
  return cat(pieces, d);
}

std::vector<Tensor> split(const Tensor& tensor, IntListRef sizes, int64_t dim) {
  const int64_t rank = tensor.dim();
  int64_t d = dim;
  if (!wrapDim(d, rank)) TESSAR_FAIL({}, "Dim ({}) is out of range. Ndim is {}.", dim, rank);
  int64_t total = 0;
  for (int64_t s : sizes) {
    // The sum saturates on overflow, so that an overflowing list cannot match the extent by
    // wrapping.
    if (!addFits(total, s, total)) total = std::numeric_limits<int64_t>::max();
  }
  if (total != tensor.shape[d]) {
    SPDLOG_ERROR("Sum of split_size ({}) does not equal to tensor's size ({}).", total, tensor.shape[d]);
  }
  std::vector<Tensor> pieces;
  int64_t offset = 0;
  for (int64_t s : sizes) {
    int64_t stop;
    // Each piece starts where the previous one stopped; an overflowing stop saturates just below
    // the int64 maximum.
    if (!addFits(offset, s, stop)) stop = std::numeric_limits<int64_t>::max() - 1;
    pieces.push_back(tensor.slice(d, offset, stop));
    offset = stop;
  }
  return pieces;
}

Tensor constant_pad_nd(const Tensor& tensor, IntListRef pad, double value) {
  if (value != 0.0 || std::isnan(value)) SPDLOG_ERROR("Currently, pad supports fill value 0.0 only.");
  const int64_t rank = tensor.dim();
  // Amounts pair up from the last dimension backwards: pad[0] and pad[1] are for the last one. An
  // odd trailing amount is dropped by the halving.
  const int64_t pairs = pad.size() / 2;
  if (pairs > rank) {
    TESSAR_FAIL(Tensor(), "constant_pad_nd: {} pairs of pad amounts for a tensor of rank {}", pairs, rank);
  }
  std::vector<int64_t> shape = tensor.shape;
  for (int64_t i = 0; i < pairs; ++i) {
    const int64_t before = pad[2 * i], after = pad[2 * i + 1];
    if (before < 0 || after < 0) {
      TESSAR_FAIL(Tensor(), "constant_pad_nd: Negative pad amount in {}", formatShape(pad));
    }
    // Shape [2,3] with pad {1,2} becomes [2,6].
    int64_t& e = shape[rank - 1 - i];
    if (!addFits(e, before, e) || !addFits(e, after, e)) {
      TESSAR_FAIL(Tensor(), "constant_pad_nd: The padded extent overflows");
    }
  }
  // The result is zero-filled, so the padding holds zeros; only the interior is overwritten.
  Tensor out = zeros(shape, tensor.dtype);
  if (!out.defined()) return out;
  // Ellipsis (when fewer pairs than dimensions), then the slices from the first padded
  // dimension to the last.
  std::vector<indexing::TensorIndex> list;
  if (pairs < rank) list.emplace_back(indexing::Ellipsis);
  for (int64_t i = pairs - 1; i >= 0; --i) {
    const int64_t e = shape[rank - 1 - i];
    // Each padded dimension's interior is [before, extent - after). With extent 6 and amounts 1
    // and 2 this is Slice(1,4), the 3 original positions.
    list.emplace_back(indexing::Slice(pad[2 * i], e - pad[2 * i + 1]));
  }
  out.index(list).copy_(tensor);
  return out;
}

// The scalar is made in the tensor's dtype, so the subtraction runs in that dtype.
Tensor operator-(int value, const Tensor& tensor) { return Tensor(value, tensor.dtype) - tensor; }

Tensor Tensor::repeat(IntListRef repeats) const {
  // An empty list, or a list of all ones, returns the tensor itself without copying.
  if (std::all_of(repeats.begin(), repeats.end(), [](int64_t c) { return c == 1; })) return *this;
  for (int64_t c : repeats) {
    if (c < 0) TESSAR_FAIL(Tensor(), "repeat: Negative repeat count in {}", formatShape(repeats));
  }
  // Counts apply to the trailing dimensions; more counts than dimensions add leading ones.
  const size_t rank = std::max(shape.size(), static_cast<size_t>(repeats.size()));
  std::vector<int64_t> counts(rank - repeats.size(), 1), xShape(rank - shape.size(), 1),
      xStrides(rank - shape.size(), elementSize);
  counts.insert(counts.end(), repeats.begin(), repeats.end());
  xShape.insert(xShape.end(), shape.begin(), shape.end());
  xStrides.insert(xStrides.end(), strides.begin(), strides.end());
  std::vector<int64_t> outShape(rank);
  for (size_t i = 0; i < rank; ++i) {
    if (!mulFits(xShape[i], counts[i], outShape[i])) {
      TESSAR_FAIL(Tensor(), "repeat: The repeated extent of {} times {} overflows", xShape[i], counts[i]);
    }
  }
  Tensor out(outShape, dtype);
  // A result without elements needs no copy.
  if (!out.defined() || out.numel() == 0) return out;
  // Dimension i of the result is (tile, position in tile): the source repeats along the tile.
  std::vector<int64_t> tiledShape, outStrides, srcStrides;
  for (size_t i = 0; i < rank; ++i) {
    // Dimension i splits into (counts[i], xShape[i]). The output's tile stride skips a whole copy
    // of the source extent, while the source's tile stride of 0 rereads the same data for every
    // tile. For xShape 3 and count 2 over an output stride of 1, out strides are {3,1} and source
    // strides are {0,s}.
    tiledShape.insert(tiledShape.end(), {counts[i], xShape[i]});
    outStrides.insert(outStrides.end(), {xShape[i] * out.strides[i], out.strides[i]});
    srcStrides.insert(srcStrides.end(), {0, xStrides[i]});
  }
  // Both views have tiledShape, so copy_ matches them with a ratio of all ones.
  viewWith(out, tiledShape, std::move(outStrides)).copy_(viewWith(*this, tiledShape, std::move(srcStrides)));
  return out;
}

}  // namespace vantorel::tessar
