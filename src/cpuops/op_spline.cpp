// The monotonic rational-quadratic spline with linear tails, applied in its
// inverse direction to every element of a signal, with the knots of each
// element taken from a second input.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "cpuops/op_dispatch.h"
#include "tessar/free_functions.h"
#include "tessar/functional.h"
#include "tessar/indexing.h"
#include "tessar/work_meter.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

using tessar::DType;
using tessar::Tensor;
using Inputs = std::vector<Tensor>;
namespace fn = tessar::nn::functional;

// These are lower bounds: each bin's normalised width and height, and each derivative after
// softplus, are at least this value.
constexpr float kMinBinWidth = 1e-3f;
constexpr float kMinBinHeight = 1e-3f;
constexpr float kMinDerivative = 1e-3f;

// Bin sizes from unnormalised values: softmax, raised to the minimum size;
// then the knots from `low` to `high` (both ends exact) and the sizes again
// as their differences. Returns (sizes, knots).
std::pair<Tensor, Tensor> binsOf(const Tensor& unnormalised, float minSize, float low, float high) {
  const int64_t bins = unnormalised.size(-1);
  // share is what remains after each bin takes its minimum. With 10 bins and 1e-3, it is 0.99, so
  // the sizes sum to 0.99 + 10·1e-3 = 1.
  const float share = 1.0f - static_cast<float>(bins) * minSize;
  const Tensor sizes = fn::softmax(unnormalised, -1) * static_cast<double>(share) + static_cast<double>(minSize);
  // Prepending 0 to the running sum gives bins + 1 knots from 0 to about 1.
  Tensor knots = tessar::constant_pad_nd(sizes.cumsum(-1), {1, 0}, 0.0);
  if (!knots.defined()) return {Tensor(), Tensor()};
  knots = knots * static_cast<double>(high - low) + static_cast<double>(low);
  const int64_t last = knots.dim() - 1;
  // Both end knots are overwritten, so rounding in the running sum cannot move them off low and
  // high.
  knots.select(last, 0).fill_(low);
  knots.select(last, bins).fill_(high);
  // The sizes are recomputed from the stored knots, so sizes and knots agree exactly.
  return {knots.slice(last, 1) - knots.slice(last, 0, bins), knots};
}

// The element at each row's bin.
Tensor pick(const Tensor& rows, const Tensor& bins) { return rows.gather(-1, bins).squeeze(-1); }

// Adapts predictMeloTTSTransform to the row handler signature.
Tensor spline(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  Tensor output;
  *status = layer.predictMeloTTSTransform(inputs, output);
  return output;
}

// One row, whose handler reads two runtime inputs.
constexpr HostLayerRow kSplineRows[] = {
    {"MeloTTSPiecewiseRationalQuadraticTransform", 2, spline},
};

}  // namespace

std::span<const HostLayerRow> splineLayerRows() { return kSplineRows; }

StatusCode OpDesc::predictMeloTTSTransform(const std::vector<Tensor>& inputs, Tensor& output) const {
  // numBins sets the parameter count, and the square root of filterChannels divides widths and
  // heights, so both must be at least 1.
  if (numBins < 1 || filterChannels < 1) {
    SPDLOG_ERROR("Layer {} of type {}: num_bins {} and filter_channels {} describe no spline.", layerName, layerType,
                 numBins, filterChannels);
    return StatusCode::Model_PredictError;
  }
  const Tensor& signal = inputs[0];
  const Tensor& parameters = inputs[1];
  // K parameters per element: widths and heights of each bin, derivatives at the inner knots.
  const int64_t perElement = 3 * static_cast<int64_t>(numBins) - 1;
  int64_t parameterCount = 0;
  // For example, numBins 10 gives K = 29, and c = 192 requires a last parameter extent of 5568.
  // The product is computed with an overflow check.
  const bool fits = signal.defined() && parameters.defined() && signal.dim() == 4 && signal.shape[1] == 1 &&
                    parameters.dim() == 4 && parameters.shape[1] == 1 && parameters.shape[0] == signal.shape[0] &&
                    parameters.shape[2] == signal.shape[2] &&
                    !__builtin_mul_overflow(signal.shape[3], perElement, &parameterCount) &&
                    parameters.shape[3] == parameterCount;
  if (!fits) {
    SPDLOG_ERROR("Layer {} of type {}: expected signal [B, 1, T, c] and parameters [B, 1, T, c * {}], got {} and {}.",
                 layerName, layerType, perElement, tessar::formatShape(signal.shape),
                 tessar::formatShape(parameters.shape));
    return StatusCode::Model_PredictError;
  }
  const int64_t batch = signal.shape[0], steps = signal.shape[2], channels = signal.shape[3];
  // An empty signal returns zeros of the same shape and dtype without touching the parameters.
  if (signal.numel() == 0) {
    output = tessar::zeros(signal.shape, signal.dtype);
    return StatusCode::OK;
  }
  // [B, c, T] and [B, c, T, K]: each element with its own parameters.
  const Tensor x = signal.reshape({batch, steps, channels}).permute({0, 2, 1});
  // The parameters are laid out as [B, c, T, K].
  const Tensor p = parameters.reshape({batch, steps, channels, perElement}).permute({0, 2, 1, 3});
  // Only widths and heights are divided by this scale; the derivatives are used unscaled.
  const double scale = static_cast<double>(std::sqrt(static_cast<float>(filterChannels)));
  // The last axis splits into widths [0, nb), heights [nb, 2nb) and nb - 1 derivatives [2nb, 3nb -
  // 1).
  const Tensor widths = p.slice(3, 0, numBins) / scale;
  const Tensor heights = p.slice(3, numBins, 2 * static_cast<int64_t>(numBins)) / scale;
  const Tensor derivatives = p.slice(3, 2 * static_cast<int64_t>(numBins));
  const Tensor y = piecewiseRationalQuadraticTransform(x, widths, heights, derivatives, tailBound, kMinBinWidth,
                                                       kMinBinHeight, kMinDerivative);
  // y has shape [B, c, T] and is returned as [B, 1, T, c].
  output = y.defined() ? y.unsqueeze(1).transpose(2, 3) : y;
  return StatusCode::OK;
}

Tensor OpDesc::piecewiseRationalQuadraticTransform(const Tensor& x, const Tensor& widths, const Tensor& heights,
                                                   const Tensor& derivatives, float tailBound, float minBinWidth,
                                                   float minBinHeight, float minDerivative) const {
  // inside marks elements in the closed interval [-tailBound, tailBound].
  const Tensor inside = (x >= -static_cast<double>(tailBound)).logical_and(x <= static_cast<double>(tailBound));
  // The tails pass unchanged: start from the signal and replace the inside.
  Tensor out = x.clone();
  if (!inside.defined() || !out.defined()) return Tensor();
  // Derivative 1 at both ends joins the spline to the identity tails.
  const float boundary = std::log(std::exp(1.0f - minDerivative) - 1.0f);
  // One zero is padded at each end, giving nb + 1 derivatives, one per knot.
  const Tensor padded = tessar::constant_pad_nd(derivatives, {1, 1}, 0.0);
  if (!padded.defined()) return Tensor();
  const int64_t last = padded.dim() - 1;
  padded.select(last, 0).fill_(boundary);
  padded.select(last, padded.size(last) - 1).fill_(boundary);
  // The inside values come out flattened in row-major order. The parameter rows chosen by the same
  // mask below line up with them one to one.
  const Tensor values = x.masked_select(inside);
  if (!values.defined()) return Tensor();
  // When nothing is inside, the clone, all tails, is returned.
  if (values.numel() == 0) return out;
  // Runs in the inverse direction with both ranges [-tailBound, tailBound]; the log determinant is
  // not used here.
  const auto [transformed, logDet] = rationalQuadraticSpline(
      values, widths.index({inside}), heights.index({inside}), padded.index({inside}), true, -tailBound, tailBound,
      -tailBound, tailBound, minBinWidth, minBinHeight, minDerivative);
  if (!transformed.defined()) return Tensor();
  // masked_scatter_ writes the values back into the inside positions in the same row-major order.
  out.masked_scatter_(inside, transformed);
  return out;
}

std::pair<Tensor, Tensor> OpDesc::rationalQuadraticSpline(const Tensor& values, const Tensor& widths,
                                                          const Tensor& heights, const Tensor& derivatives,
                                                          bool inverse, float left, float right, float bottom,
                                                          float top, float minBinWidth, float minBinHeight,
                                                          float minDerivative) const {
  const float bins = static_cast<float>(widths.size(-1));
  // This only warns; a minimum too large makes the share in binsOf negative, and the computation
  // continues.
  if (bins * minBinWidth > 1.0f || bins * minBinHeight > 1.0f) {
    SPDLOG_WARN("Minimal bin size too large for the number of bins");
  }
  const auto [w, cw] = binsOf(widths, minBinWidth, left, right);
  const auto [h, ch] = binsOf(heights, minBinHeight, bottom, top);
  if (!cw.defined() || !ch.defined()) return {Tensor(), Tensor()};
  // softplus keeps every derivative positive, and the offset keeps it at least minDerivative.
  const Tensor d = fn::softplus(derivatives) + static_cast<double>(minDerivative);
  // In the inverse direction the values lie on the output axis, so they are located among the
  // height knots.
  const Tensor bin = searchSorted(inverse ? ch : cw, values, 1e-6).unsqueeze(-1);
  const Tensor cwK = pick(cw, bin), wK = pick(w, bin), chK = pick(ch, bin), hK = pick(h, bin);
  // deltaK is the bin's average slope, its height over its width.
  const Tensor deltaK = pick(h / w, bin);
  // dK and dK1 are the derivatives at the bin's left and right knots; slicing from 1 shifts the
  // knots by one.
  const Tensor dK = pick(d, bin), dK1 = pick(d.slice(-1, 1), bin);
  const Tensor g = dK + dK1 - deltaK * 2.0;
  Tensor result;
  Tensor r;
  // Solves a·r² + b·r + c = 0 for the fraction r across the bin, using the root form 2c / (−b −
  // √disc). It then maps r back to the input axis as r·w + cw.
  if (inverse) {
    const Tensor e = values - chK;
    const Tensor a = e * g + hK * (deltaK - dK);
    const Tensor b = hK * dK - e * g;
    const Tensor c = -deltaK * e;
    const Tensor disc = b * b - a * c * 4.0;
    r = c * 2.0 / (-b - disc.sqrt());
    result = r * wK + cwK;
  } else {
    // In the forward direction, r is the fraction across the bin, and the output is the
    // rational-quadratic value on the height axis.
    r = (values - cwK) / wK;
    const Tensor q = r * (1 - r);
    result = chK + hK * (deltaK * r * r + dK * q) / (deltaK + g * q);
  }
  // The log derivative is computed from r in either direction, and its sign is flipped for the
  // inverse.
  const Tensor q = r * (1 - r);
  const Tensor denominator = deltaK + g * q;
  const Tensor numerator = deltaK * deltaK * (dK1 * r * r + deltaK * q * 2.0 + dK * (1 - r) * (1 - r));
  const Tensor logDet = numerator.log() - denominator.log() * 2.0;
  return {result, inverse ? -logDet : logDet};
}

// The bin of each value is the number of knots at or below it, minus 1. The last knot is raised by
// eps, so a value at the upper end still counts as inside.
Tensor OpDesc::searchSorted(const Tensor& knots, const Tensor& values, double eps) {
  const Tensor raised = knots.clone();
  if (!raised.defined()) return Tensor();
  const int64_t last = raised.dim() - 1;
  const int64_t bins = raised.size(last) - 1;
  Tensor top = raised.select(last, bins);
  top.copy_(top + eps);
  // For knots [-5, -1, 2, 5+eps] and value 2, three knots are at or below it, giving bin 2.
  const Tensor below = ((values.unsqueeze(-1) >= raised).sum(-1, false) - 1).contiguous();
  // The loop below reads raw int64 memory, so the dtype is checked and the work is charged before
  // it runs.
  if (!below.defined() || below.dtype != DType::kI64 || !tessar::chargeWork(below.numel())) return Tensor();
  // A float32 sum can leave the raised last knot equal to the upper end, which would give the
  // value there bin nb: every bin index stays within the knots.
  auto* bin = reinterpret_cast<int64_t*>(below.firstElement());
  // For a value below the first knot, the count gives -1; clamping puts it in bin 0, and the clamp
  // to bins - 1 limits the top.
  for (int64_t i = 0; i < below.numel(); ++i) bin[i] = std::min(std::max<int64_t>(bin[i], 0), bins - 1);
  return below;
}

}  // namespace vantorel
