#include "tessar/functional.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "tessar/free_functions.h"
#include "tessar/kernel_util.h"
#include "tessar/operator_records.h"
#include "tessar/tensor_helpers.h"

namespace vantorel::tessar::nn::functional {

using internal::checkDefined;
using internal::load;
using internal::store;

namespace {

// Product of the extents from `from` on.
int64_t trailingCount(const Tensor& t, size_t from) {
  std::vector<int64_t> rest(t.shape.begin() + static_cast<int64_t>(from), t.shape.end());
  return internal::saturatedCount(rest);
}

// (x - mean) / sqrt(var + eps) over the last dimension of `x`, with the biased variance.
Tensor normaliseLastDim(const Tensor& x, double eps) {
  const int64_t last = x.dim() - 1;
  const Tensor d = x - x.mean(last, true);
  const Tensor var = d.square().sum(last, true) / static_cast<double>(x.shape[last]);
  return d / (var + eps).sqrt();
}

// Weight and bias, each optional, applied in the four ways: both, either, neither.
Tensor scaleAndShift(const Tensor& y, const Tensor& weight, const Tensor& bias) {
  if (weight.defined() && bias.defined()) return y * weight + bias;
  if (weight.defined()) return y * weight;
  if (bias.defined()) return y + bias;
  return y;
}

// A per-channel weight or bias must hold one value per channel.
bool checkPerChannel(const Tensor& t, int64_t channels, const char* op, const char* what) {
  if (t.defined() && t.numel() != channels) {
    TESSAR_FAIL(false, "{}: {} (shape: {}) must hold {} values, one per channel", op, what, formatShape(t.shape),
                channels);
  }
  return true;
}

// Shape [1, C, 1, ...] of the input's rank.
Tensor perChannel(const Tensor& t, const Tensor& input) {
  if (!t.defined()) return t;
  std::vector<int64_t> shape(input.shape.size(), 1);
  shape[1] = input.shape[1];
  return t.reshape(shape);
}

bool checkChannelInput(const Tensor& input, const char* op) {
  if (!checkDefined(input, op)) return false;
  if (input.dim() < 2) {
    TESSAR_FAIL(false, "{}: expected an input [N, C, ...] of at least 2 dimensions, but got shape {}", op,
                formatShape(input.shape));
  }
  return true;
}

// Where each output position along one axis reads: half-pixel centres in float32 with the ratio
// of the float32 extents. Nearest truncates toward zero; linear blends `low` and `high` with the
// weight of `high`. Source positions are clamped to the extent.
struct AxisTable {
  std::vector<int64_t> low, high;
  std::vector<float> weight;
};
constexpr int64_t kAxisTableEntryBytes = 2 * sizeof(int64_t) + sizeof(float);

AxisTable axisTable(int64_t in, int64_t out, enumtype::Mode mode) {
  AxisTable t;
  t.low.resize(out);
  t.high.resize(out);
  t.weight.resize(out);
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const auto clampTo = [in](int64_t v) { return std::min(std::max<int64_t>(v, 0), in - 1); };
  for (int64_t i = 0; i < out; ++i) {
    const float f = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
    if (mode == enumtype::kNearest) {
      t.low[i] = t.high[i] = clampTo(static_cast<int64_t>(f));
      t.weight[i] = 0.0f;
    } else {
      const int64_t floor = static_cast<int64_t>(std::floor(f));
      t.low[i] = clampTo(floor);
      t.high[i] = clampTo(floor + 1);
      t.weight[i] = f - static_cast<float>(t.low[i]);
    }
  }
  return t;
}

// Packed images of rows x cols pixels, each pixel `depth` consecutive elements: depth 1 for
// channel-first planes, the channel count for channel-last images.
struct ImageLayout {
  int64_t images, rows, cols, depth;
};

// The kernels below are aligned and kept out of line: the time of their inner loops otherwise
// moves by 10-25% with the placement of unrelated code compiled before them.
template <typename T>
[[gnu::noinline, gnu::aligned(64)]] void nearestImages(const T* in, T* out, const ImageLayout& src, const ImageLayout& dst, const AxisTable& ty,
                   const AxisTable& tx) {
  const int64_t depth = src.depth;
  const int64_t srcRow = src.cols * depth, dstRow = dst.cols * depth;
  for (int64_t img = 0; img < src.images; ++img) {
    const T* image = in + img * src.rows * srcRow;
    T* target = out + img * dst.rows * dstRow;
    for (int64_t y = 0; y < dst.rows; ++y) {
      T* row = target + y * dstRow;
      // Consecutive output rows that read one source row are copies of each other.
      if (y > 0 && ty.low[y] == ty.low[y - 1]) {
        std::memcpy(row, row - dstRow, static_cast<size_t>(dstRow) * sizeof(T));
        continue;
      }
      const T* source = image + ty.low[y] * srcRow;
      if (depth == 1) {
        for (int64_t x = 0; x < dst.cols; ++x) row[x] = source[tx.low[x]];
      } else {
        for (int64_t x = 0; x < dst.cols; ++x) {
          std::memcpy(row + x * depth, source + tx.low[x] * depth, static_cast<size_t>(depth) * sizeof(T));
        }
      }
    }
  }
}

// One source row blended along the width: a + (b - a) * wx per element.
template <typename T>
[[gnu::noinline, gnu::aligned(64)]] void widthPass(const T* source, T* row, int64_t cols, int64_t depth, const AxisTable& tx) {
  // Planes of one element a pixel (channel-first images) take a loop of their own, so that
  // it vectorises whatever the compiler makes of the general one.
  if (depth == 1) {
    for (int64_t x = 0; x < cols; ++x) {
      const T a = source[tx.low[x]];
      row[x] = a + (source[tx.high[x]] - a) * static_cast<T>(tx.weight[x]);
    }
    return;
  }
  for (int64_t x = 0; x < cols; ++x) {
    const T* a = source + tx.low[x] * depth;
    const T* b = source + tx.high[x] * depth;
    const T w = static_cast<T>(tx.weight[x]);
    T* r = row + x * depth;
    for (int64_t c = 0; c < depth; ++c) r[c] = a[c] + (b[c] - a[c]) * w;
  }
}

// Width first, then height: each source row is blended along the width once for the output rows
// that read it (two rows kept), and the output rows blend two such rows.
template <typename T>
[[gnu::noinline, gnu::aligned(64)]] void linearImages(const T* in, T* out, const ImageLayout& src, const ImageLayout& dst, const AxisTable& ty,
                  const AxisTable& tx) {
  const int64_t depth = src.depth;
  const int64_t srcRow = src.cols * depth, dstRow = dst.cols * depth;
  std::vector<T> rows[2] = {std::vector<T>(dstRow), std::vector<T>(dstRow)};
  for (int64_t img = 0; img < src.images; ++img) {
    const T* image = in + img * src.rows * srcRow;
    T* target = out + img * dst.rows * dstRow;
    int64_t held[2] = {-1, -1};
    // The blended row `r`, computed into the slot that does not hold `keep`.
    const auto blended = [&](int64_t r, int64_t keep) -> const T* {
      for (int s = 0; s < 2; ++s) {
        if (held[s] == r) return rows[s].data();
      }
      const int s = held[0] == keep ? 1 : 0;
      widthPass(image + r * srcRow, rows[s].data(), dst.cols, depth, tx);
      held[s] = r;
      return rows[s].data();
    };
    for (int64_t y = 0; y < dst.rows; ++y) {
      const T* top = blended(ty.low[y], ty.high[y]);
      const T* bottom = blended(ty.high[y], ty.low[y]);
      const T w = static_cast<T>(ty.weight[y]);
      T* row = target + y * dstRow;
      for (int64_t k = 0; k < dstRow; ++k) row[k] = top[k] + (bottom[k] - top[k]) * w;
    }
  }
}

template <typename T>
void interpolateImages(const char* in, char* out, const ImageLayout& src, const ImageLayout& dst,
                       enumtype::Mode mode) {
  const AxisTable ty = axisTable(src.rows, dst.rows, mode);
  const AxisTable tx = axisTable(src.cols, dst.cols, mode);
  const T* from = reinterpret_cast<const T*>(in);
  T* to = reinterpret_cast<T*>(out);
  if (mode == enumtype::kNearest) {
    nearestImages(from, to, src, dst, ty, tx);
  } else {
    linearImages(from, to, src, dst, ty, tx);
  }
}

// SSE2 lanes of float32 and float64 for the row maximum. `greater(m, v)` is v where v > m, else
// m: maxps with v first, which returns its second operand for NaN and for equal values.
struct F32Lanes {
  using T = float;
  using V = __m128;
  static constexpr int kLanes = 4;
  static V splat(T v) { return _mm_set1_ps(v); }
  static V load(const char* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
  static void store(T* p, V v) { _mm_storeu_ps(p, v); }
  static V greater(V m, V v) { return _mm_max_ps(v, m); }
};

struct F64Lanes {
  using T = double;
  using V = __m128d;
  static constexpr int kLanes = 2;
  static V splat(T v) { return _mm_set1_pd(v); }
  static V load(const char* p) { return _mm_loadu_pd(reinterpret_cast<const double*>(p)); }
  static void store(T* p, V v) { _mm_storeu_pd(p, v); }
  static V greater(V m, V v) { return _mm_max_pd(v, m); }
};

// Ordered maximum of a row: it starts as the first element and takes each later element greater
// than it, so a NaN first element stays and a later NaN is passed over. Four vector accumulators
// each follow that rule from the first element; the result can differ from a one-lane walk only
// in the sign of a zero maximum, which exp(x - m) cannot tell.
template <typename L>
typename L::T rowMax(const char* x, int64_t n) {
  using T = typename L::T;
  using V = typename L::V;
  constexpr int64_t size = sizeof(T), w = L::kLanes;
  const V first = L::splat(load<T>(x));
  V m[4] = {first, first, first, first};
  int64_t k = 1;
  for (; k + 4 * w <= n; k += 4 * w) {
    for (int a = 0; a < 4; ++a) m[a] = L::greater(m[a], L::load(x + (k + a * w) * size));
  }
  for (; k + w <= n; k += w) m[0] = L::greater(m[0], L::load(x + k * size));
  T lanes[4 * w];
  for (int a = 0; a < 4; ++a) L::store(lanes + a * w, m[a]);
  T r = lanes[0];
  for (int64_t l = 1; l < 4 * w; ++l) r = lanes[l] > r ? lanes[l] : r;
  for (; k < n; ++k) {
    const T v = load<T>(x + k * size);
    r = v > r ? v : r;
  }
  return r;
}

// Divides `count` values at `y` by `sum`.
template <typename T>
void divideRun(char* y, int64_t count, T sum) {
  constexpr int64_t size = sizeof(T);
  for (int64_t k = 0; k < count; ++k) store<T>(y + k * size, load<T>(y + k * size) / sum);
}

// Softmax of packed rows in blocks: per row the ordered maximum and exp of each difference; the
// blocks' row sums through the sum record's kernel, which interleaves rows but adds each row's
// values in increasing position from 0; then the quotients. These are the bits of the composition
// of max, subtraction, exp, sum and division, without its temporaries and dependency chains.
// While a row's exponentials run, the next row is fetched into the cache and the matching row of
// the block before is divided: the divider is idle during exp.
// Aligned and out of line, as the resize kernels are.
template <typename T>
[[gnu::noinline, gnu::aligned(64)]] void softmaxRows(const char* in, char* out, int64_t rows, int64_t extent) {
  constexpr int64_t size = sizeof(T);
  constexpr DType dtype = std::is_same_v<T, float> ? DType::kF32 : DType::kF64;
  constexpr int64_t kBlock = 64;
  constexpr int64_t kLine = 64 / size;
  using Lanes = std::conditional_t<std::is_same_v<T, float>, F32Lanes, F64Lanes>;
  const internal::RowsKernel sumKernel = record(records::kSum).rowsKernel(dtype);
  const int64_t rowBytes = extent * size;
  T sums[2][kBlock];
  int cur = 0;
  int64_t pendingStart = 0, pendingCount = 0;  // the block whose quotients are still to come
  for (int64_t r0 = 0; r0 < rows; r0 += kBlock) {
    const int64_t block = std::min(kBlock, rows - r0);
    for (int64_t r = r0; r < r0 + block; ++r) {
      const char* x = in + r * rowBytes;
      char* y = out + r * rowBytes;
      const T m = rowMax<Lanes>(x, extent);
      const bool last = r + 1 == rows;
      const int64_t i = r - r0;
      char* pending = i < pendingCount ? out + (pendingStart + i) * rowBytes : nullptr;
      const T pendingSum = i < pendingCount ? sums[1 - cur][i] : T(1);
      for (int64_t k0 = 0; k0 < extent; k0 += kLine) {
        if (!last) {
          _mm_prefetch(x + rowBytes + k0 * size, _MM_HINT_T0);
          _mm_prefetch(y + rowBytes + k0 * size, _MM_HINT_T0);
        }
        const int64_t k1 = std::min(extent, k0 + kLine);
        for (int64_t k = k0; k < k1; ++k) {
          if constexpr (std::is_same_v<T, float>) {
            store<float>(y + k * 4, ::expf(load<float>(x + k * 4) - m));
          } else {
            store<double>(y + k * 8, ::exp(load<double>(x + k * 8) - m));
          }
        }
        if (pending != nullptr) divideRun<T>(pending + k0 * size, k1 - k0, pendingSum);
      }
    }
    for (int64_t i = block; i < pendingCount; ++i)
      divideRun<T>(out + (pendingStart + i) * rowBytes, extent, sums[1 - cur][i]);
    std::fill(sums[cur], sums[cur] + block, T(0));
    char* const ptrs[2] = {reinterpret_cast<char*>(sums[cur]), out + r0 * rowBytes};
    const int64_t steps[2] = {0, size};
    const int64_t rowSteps[2] = {size, rowBytes};
    sumKernel(ptrs, steps, extent, rowSteps, block, nullptr);
    pendingStart = r0;
    pendingCount = block;
    cur = 1 - cur;
  }
  for (int64_t i = 0; i < pendingCount; ++i)
    divideRun<T>(out + (pendingStart + i) * rowBytes, extent, sums[1 - cur][i]);
}

}  // namespace

Tensor layer_norm(const Tensor& input, const LayerNormFuncOptions& options) {
  if (!checkDefined(input, "layer_norm")) return Tensor();
  const size_t k = options.normalized_shape.size();
  const size_t rank = input.shape.size();
  if (k > rank || !std::equal(options.normalized_shape.begin(), options.normalized_shape.end(),
                              input.shape.end() - static_cast<int64_t>(k))) {
    TESSAR_FAIL(Tensor(), "Input tensor shape doesn't match normalized shape option.");
  }
  std::vector<int64_t> rows(input.shape.begin(), input.shape.end() - static_cast<int64_t>(k));
  rows.push_back(trailingCount(input, rank - k));
  const Tensor y = normaliseLastDim(input.reshape(rows), options.eps).reshape(input.shape);
  if (!y.defined()) return y;
  return scaleAndShift(y, options.weight, options.bias);
}

Tensor group_norm(const Tensor& input, const GroupNormFuncOptions& options) {
  if (!checkChannelInput(input, "group_norm")) return Tensor();
  const int64_t n = input.shape[0], c = input.shape[1], groups = options.num_groups;
  if (groups < 1 || c % groups != 0) {
    TESSAR_FAIL(Tensor(), "group_norm: num_groups ({}) must divide the number of channels ({})", groups, c);
  }
  if (!checkPerChannel(options.weight, c, "group_norm", "weight") ||
      !checkPerChannel(options.bias, c, "group_norm", "bias")) {
    return Tensor();
  }
  if (input.dtype == DType::kF32 && options.weight.dtype == DType::kF32 && options.bias.dtype == DType::kF32) {
    const Tensor x = input.contiguous();
    const Tensor w = options.weight.contiguous(), b = options.bias.contiguous();
    Tensor out(input.shape, DType::kF32);
    if (!x.defined() || !w.defined() || !b.defined() || !out.defined()) return Tensor();
    // Two reads and one write of each element.
    if (!chargeWork(out.numel() * 3)) return Tensor();
    detail::groupNormFloat32(reinterpret_cast<const float*>(x.firstElement()),
                             reinterpret_cast<float*>(out.firstElement()), n, c, trailingCount(input, 2), groups,
                             reinterpret_cast<const float*>(w.firstElement()),
                             reinterpret_cast<const float*>(b.firstElement()), options.eps);
    return out;
  }
  int64_t groupRows;
  if (!internal::mulFits(n, groups, groupRows)) TESSAR_FAIL(Tensor(), "group_norm: The group count overflows");
  const int64_t perGroup = c / groups * trailingCount(input, 2);
  const Tensor y = normaliseLastDim(input.reshape({groupRows, perGroup}), options.eps).reshape(input.shape);
  if (!y.defined()) return y;
  return scaleAndShift(y, perChannel(options.weight, input), perChannel(options.bias, input));
}

Tensor instance_norm(const Tensor& input, const InstanceNormFuncOptions& options) {
  if (!checkChannelInput(input, "instance_norm")) return Tensor();
  const int64_t c = input.shape[1];
  if (!checkPerChannel(options.weight, c, "instance_norm", "weight") ||
      !checkPerChannel(options.bias, c, "instance_norm", "bias")) {
    return Tensor();
  }
  const Tensor x = input.reshape({input.shape[0], c, trailingCount(input, 2)});
  const Tensor y = normaliseLastDim(x, options.eps).reshape(input.shape);
  if (!y.defined()) return y;
  return scaleAndShift(y, perChannel(options.weight, input), perChannel(options.bias, input));
}

Tensor interpolate(const Tensor& input, const InterpolateFuncOptions& options) {
  if (input.dtype != DType::kF32 && input.dtype != DType::kF64) {
    TESSAR_FAIL(Tensor(), "`interpolate` is implemented for floating type only.");
  }
  if (static_cast<int64_t>(options.size.size()) + 2 != input.dim()) {
    TESSAR_FAIL(Tensor(),
                "Input and output must have the same number of spatial dimensions: option size: {}, tensor shape "
                "size: {}",
                options.size.size(), input.dim());
  }
  if (input.dim() != 4) TESSAR_FAIL(Tensor(), "`interpolate` expects 4D input only.");
  if (options.mode != enumtype::kNearest && options.mode != enumtype::kLinear) {
    TESSAR_FAIL(Tensor(), "Interpolation mode, {}, is not implemented yet.", static_cast<int>(options.mode));
  }
  if (options.size[0] < 0 || options.size[1] < 0) {
    TESSAR_FAIL(Tensor(), "interpolate: Negative output size in {}", formatShape(options.size));
  }
  const int64_t n = input.shape[0], c = input.shape[1], h = input.shape[2], w = input.shape[3];
  const int64_t outH = options.size[0], outW = options.size[1];
  // An input whose channels lie innermost (a channel-first view of channel-last memory) is read
  // where it lies, and the result keeps that order.
  const bool channelLast = !input.is_contiguous() && input.permute({0, 2, 3, 1}).is_contiguous();
  Tensor out = channelLast ? Tensor({n, outH, outW, c}, input.dtype) : Tensor({n, c, outH, outW}, input.dtype);
  if (!out.defined()) return out;
  if (channelLast) out = out.permute({0, 3, 1, 2});
  if (out.numel() == 0) return out;
  if (h == 0 || w == 0) {
    TESSAR_FAIL(Tensor(), "interpolate: Cannot resize an input of shape {} without elements to {}",
                formatShape(input.shape), formatShape(out.shape));
  }
  const Tensor x = channelLast ? input : input.contiguous();
  if (!x.defined()) return x;
  // Each element made reads a few and writes one, outside the loop engine;
  // each entry of the two position tables is computed once. The tables and
  // linear mode's two blended rows are held while it runs.
  const int64_t entries = outH + outW;
  const int64_t rowBytes = options.mode == enumtype::kLinear ? 2 * outW * (channelLast ? c : 1) * input.elementSize : 0;
  const ChargedBytes tables(entries * kAxisTableEntryBytes + rowBytes);
  if (!tables.granted() || !chargeWork(out.numel() * 4 + entries * 4)) return Tensor();
  const ImageLayout src = channelLast ? ImageLayout{n, h, w, c} : ImageLayout{n * c, h, w, 1};
  const ImageLayout dst = channelLast ? ImageLayout{n, outH, outW, c} : ImageLayout{n * c, outH, outW, 1};
  if (input.dtype == DType::kF32) {
    interpolateImages<float>(x.firstElement(), out.firstElement(), src, dst, options.mode);
  } else {
    interpolateImages<double>(x.firstElement(), out.firstElement(), src, dst, options.mode);
  }
  return out;
}

Tensor avg_pool2d(const Tensor& input, const AvgPool2dFuncOptions& options) {
  if (!checkDefined(input, "avg_pool2d")) return Tensor();
  if (input.dim() < 2) {
    TESSAR_FAIL(Tensor(), "avg_pool2d: expected an input [..., H, W] of at least 2 dimensions, but got shape {}",
                formatShape(input.shape));
  }
  if (!options.kernel_size.valid() || !options.stride.valid()) {
    TESSAR_FAIL(Tensor(), "avg_pool2d: kernel_size and stride need one or two values each");
  }
  const int64_t kh = options.kernel_size[0], kw = options.kernel_size[1];
  const int64_t sh = options.stride[0], sw = options.stride[1];
  if (kh < 1 || kw < 1 || sh < 1 || sw < 1) {
    TESSAR_FAIL(Tensor(), "avg_pool2d: kernel size ({}, {}) and stride ({}, {}) must be at least 1", kh, kw, sh, sw);
  }
  const size_t rank = input.shape.size();
  const int64_t h = input.shape[rank - 2], w = input.shape[rank - 1];
  if (kh > h || kw > w) {
    TESSAR_FAIL(Tensor(), "avg_pool2d: kernel size ({}, {}) exceeds the input extents ({}, {})", kh, kw, h, w);
  }
  const int64_t strideH = input.strides[rank - 2], strideW = input.strides[rank - 1];
  std::vector<int64_t> shape(input.shape.begin(), input.shape.end() - 2);
  std::vector<int64_t> strides(input.strides.begin(), input.strides.end() - 2);
  shape.insert(shape.end(), {(h - kh) / sh + 1, (w - kw) / sw + 1, kh, kw});
  strides.insert(strides.end(), {sh * strideH, sw * strideW, strideH, strideW});
  return input.as_strided(shape, strides).mean({-2, -1}, false);
}

Tensor softmax(const Tensor& input, int64_t dim) {
  if (!checkDefined(input, "softmax")) return Tensor();
  int64_t d = dim;
  if (!internal::normaliseDim(d, input.dim(), "softmax")) return Tensor();
  // Without elements there is nothing to normalise, along an extent-0 dimension included.
  if (input.numel() == 0) return Tensor(input.shape, input.dtype == DType::kF64 ? DType::kF64 : DType::kF32);
  if (input.dtype != DType::kF32 && input.dtype != DType::kF64) {
    const auto [m, positions] = input.max(d, true);
    if (!m.defined()) return m;
    const Tensor e = (input - m).exp();
    return e / e.sum(d, true);
  }
  // Slices along dim become packed rows, each computed in one pass, and are moved back.
  std::vector<int64_t> order, inverse;
  internal::dimLastOrder(input.dim(), d, order, inverse);
  const Tensor rows = input.permute(order).contiguous();
  Tensor out(rows.shape, input.dtype);
  if (!rows.defined() || !out.defined()) return Tensor();
  const int64_t extent = input.shape[d];
  // Each row is read for its maximum, exponentiated, summed and divided.
  if (!chargeWork(out.numel() * 4)) return Tensor();
  if (out.numel() > 0) {
    if (input.dtype == DType::kF32) {
      softmaxRows<float>(rows.firstElement(), out.firstElement(), out.numel() / extent, extent);
    } else {
      softmaxRows<double>(rows.firstElement(), out.firstElement(), out.numel() / extent, extent);
    }
  }
  return out.permute(inverse).contiguous();
}

Tensor softplus(const Tensor& input) { return (input.exp() + 1).log(); }

Tensor pad(const Tensor& input, const PadFuncOptions& options) {
  const int64_t amounts[4] = {options.pad[0], options.pad[1], options.pad[2], options.pad[3]};
  return detail::pad(input, IntListRef(amounts, 4), enumtype::kConstant, options.value);
}

namespace detail {

Tensor pad(const Tensor& input, IntListRef amounts, enumtype::Mode mode, double value) {
  if (mode != enumtype::kConstant) TESSAR_FAIL(Tensor(), "Currently, pad supports enumtype::kConstant only.");
  return constant_pad_nd(input, amounts, value);
}

void groupNormFloat32(const float* input, float* output, int64_t n, int64_t c, int64_t spatial, int64_t groups,
                      const float* weight, const float* bias, double eps) {
  const int64_t channels = c / groups;
  const int64_t count = channels * spatial;
  if (count == 0) return;
  const auto in = reinterpret_cast<const char*>(input);
  const auto out = reinterpret_cast<char*>(output);
  const auto w = reinterpret_cast<const char*>(weight);
  const auto b = reinterpret_cast<const char*>(bias);
  const float total = static_cast<float>(count);
  for (int64_t g = 0; g < n * groups; ++g) {
    const char* x = in + g * count * 4;
    // One pass for mean and variance, shifted by the first element so that the sum of squares
    // stays small.
    const float s = load<float>(x);
    float a = 0.0f, q = 0.0f;
    for (int64_t i = 0; i < count; ++i) {
      const float v = load<float>(x + i * 4) - s;
      a = a + v;
      q = q + v * v;
    }
    const float mean = a / total + s;
    float var = (q - a * a / total) / total;
    if (var < 0.0f) var = 0.0f;
    const float inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var) + eps));
    for (int64_t k = 0; k < channels; ++k) {
      const int64_t channel = (g % groups) * channels + k;
      const float scale = inv * load<float>(w + channel * 4);
      const float shift = load<float>(b + channel * 4) - scale * mean;
      const int64_t first = (g * channels + k) * spatial;
      for (int64_t i = 0; i < spatial; ++i) {
        store<float>(out + (first + i) * 4, scale * load<float>(in + (first + i) * 4) + shift);
      }
    }
  }
}

}  // namespace detail

}  // namespace vantorel::tessar::nn::functional
