// Non-maximum suppression on the host: greedy selection per image and class.
// Boxes and scores of any numeric type are read as float64 copies, and the
// overlap is measured on the exact coordinates.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "cpuops/op_dispatch.h"
#include "tessar/free_functions.h"
#include "tessar/work_meter.h"
#include "vcommon/log.h"

namespace vantorel {

namespace {

using tessar::DType;
using tessar::Tensor;
using Inputs = std::vector<Tensor>;

// The value of the score threshold that means "no filter".
constexpr double kNoScoreFilter = -99999.0;

// Corner form of centre-form boxes, computed in the boxes' element type on a
// copy: float32 in float32; other types in float64, then converted back.
Tensor cornersOf(const Tensor& boxes) {
  const bool single = boxes.dtype == DType::kF32;
  const Tensor copy = boxes.to(single ? DType::kF32 : DType::kF64).clone();
  if (!copy.defined()) return copy;
  const int64_t count = copy.numel() / 4;
  const auto convert = [count](auto* b) {
    using T = std::remove_pointer_t<decltype(b)>;
    for (int64_t i = 0; i < count; ++i, b += 4) {
      const T w = b[2], h = b[3];
      b[0] = b[0] - T(0.5) * w;
      b[1] = b[1] - T(0.5) * h;
      b[2] = b[0] + w;
      b[3] = b[1] + h;
    }
  };
  if (single) {
    convert(reinterpret_cast<float*>(copy.firstElement()));
    return copy;
  }
  convert(reinterpret_cast<double*>(copy.firstElement()));
  return copy.to(boxes.dtype);
}

// One candidate of a class: its box position and corners, area and score.
struct Candidate {
  int64_t box;
  double x1, y1, x2, y2, area, score;
};

// Work charged per pair of boxes compared, about two nanoseconds each, and
// per list of one image and class besides its scores: a few nanoseconds for
// the step itself, which a list without scores costs too.
constexpr int64_t kUnitsPerPair = 2;
constexpr int64_t kUnitsPerList = 8;

// The comparisons of a sort of `n` candidates: some n * log2(n).
int64_t sortUnits(int64_t n) { return n * (64 - __builtin_clzll(static_cast<uint64_t>(n) | 1)); }

// Appends the (image, class, box) rows of one image and class to `rows`,
// charging the work as it goes; false when the request's meter ended it.
bool suppress(std::vector<Candidate>& candidates, double iouThreshold, int64_t maxOutput, int64_t image,
              int64_t cls, std::vector<int64_t>& rows) {
  if (!tessar::chargeWork(sortUnits(static_cast<int64_t>(candidates.size())))) return false;
  // Descending score, ties by ascending box position.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  int64_t selected = 0;
  size_t begin = 0;
  while (begin < candidates.size()) {
    const Candidate best = candidates[begin];
    rows.insert(rows.end(), {image, cls, best.box});
    if (maxOutput > 0 && ++selected == maxOutput) break;
    ++begin;
    if (!tessar::chargeWork(kUnitsPerPair * static_cast<int64_t>(candidates.size() - begin) + 1)) return false;
    size_t kept = begin;
    for (size_t j = begin; j < candidates.size(); ++j) {
      const Candidate& c = candidates[j];
      const double w = std::max(std::min(c.x2, best.x2) - std::max(c.x1, best.x1), 0.0);
      const double h = std::max(std::min(c.y2, best.y2) - std::max(c.y1, best.y1), 0.0);
      const double inter = w * h;
      const double iou = inter / (best.area + c.area - inter);
      if (iou < iouThreshold) candidates[kept++] = c;
    }
    candidates.resize(kept);
  }
  return true;
}

// The most selections `suppress` makes among `n` candidates.
int64_t mostSelections(int64_t n, int64_t maxOutput) { return maxOutput > 0 ? std::min(n, maxOutput) : n; }

Tensor nms(const OpDesc& layer, const Inputs& inputs, StatusCode* status) {
  Tensor output;
  *status = layer.predictNonMaxSuppression(inputs, output);
  return output;
}

constexpr HostLayerRow kNmsRows[] = {
    {"NMS", 2, nms, RowWrites::kCounted},
};

}  // namespace

std::span<const HostLayerRow> nmsLayerRows() { return kNmsRows; }

StatusCode OpDesc::predictNonMaxSuppression(const std::vector<Tensor>& inputs, Tensor& output) const {
  const Tensor& boxes = inputs[0];
  const Tensor& scores = inputs[1];
  if (!boxes.defined() || !scores.defined() || boxes.dim() != 3 || boxes.shape[2] != 4 || scores.dim() != 3 ||
      scores.shape[0] != boxes.shape[0] || scores.shape[2] != boxes.shape[1]) {
    SPDLOG_ERROR("Layer {} of type {}: expected boxes [B, N, 4] and scores [B, C, N], got {} and {}.", layerName,
                 layerType, tessar::formatShape(boxes.shape), tessar::formatShape(scores.shape));
    return StatusCode::Model_PredictError;
  }
  const Tensor s64 = scores.to(DType::kF64).contiguous();
  if (!s64.defined()) return StatusCode::OK;  // the library logged it; no result
  const int64_t images = scores.shape[0], classes = scores.shape[1], count = scores.shape[2];
  const auto* score = reinterpret_cast<const double*>(s64.firstElement());
  const bool filter = scoreThreshold != kNoScoreFilter;
  // Only a box whose score passes the filter and is above 0 can be selected,
  // and only a selected box suppresses others: the rest are left out.
  const auto isCandidate = [&](double s) { return (!filter || s > scoreThreshold) && s > 0.0; };
  // The selections suppression may make over every image and class, known
  // before it starts: each makes one int64 row of three. The sum stays far
  // inside int64: all classes together hold at most the 2^28 scores one
  // float64 tensor can. Lists without scores still cost their steps, which
  // the meter of a request counts (and ends).
  const int64_t lists = saturatingProduct(images, classes);
  int64_t selections = 0;
  int64_t widest = 0;
  for (int64_t bc = 0; bc < lists; ++bc) {
    if (!tessar::chargeWork(count + kUnitsPerList)) return StatusCode::OK;  // the meter's line follows
    const double* s = score + bc * count;
    const int64_t n = std::count_if(s, s + count, isCandidate);
    selections += mostSelections(n, maxOutput);
    widest = std::max(widest, n);
  }
  if (!withinElementLimit(*this, "make", 3 * selections, DType::kI64)) return StatusCode::Model_PredictError;
  const Tensor corners = isCenter ? cornersOf(boxes) : boxes;
  const Tensor b64 = corners.to(DType::kF64).contiguous();
  if (!b64.defined()) return StatusCode::OK;  // the library or the meter says why; no result
  const auto* box = reinterpret_cast<const double*>(b64.firstElement());
  // The lists suppression keeps: the candidates of one image and class at a
  // time, and the rows.
  const tessar::ChargedBytes listed(widest * int64_t{sizeof(Candidate)} + 3 * selections * 8);
  if (!listed.granted()) return StatusCode::OK;
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(3 * selections));
  std::vector<Candidate> candidates;
  candidates.reserve(static_cast<size_t>(widest));
  for (int64_t b = 0; b < images; ++b) {
    const double* imageBoxes = box + b * count * 4;
    for (int64_t c = 0; c < classes; ++c) {
      if (!tessar::chargeWork(count + kUnitsPerList)) return StatusCode::OK;
      const double* s = score + (b * classes + c) * count;
      candidates.clear();
      for (int64_t n = 0; n < count; ++n) {
        if (!isCandidate(s[n])) continue;
        const double* q = imageBoxes + n * 4;
        candidates.push_back({n, q[0], q[1], q[2], q[3], std::fabs(q[2] - q[0]) * std::fabs(q[3] - q[1]), s[n]});
      }
      if (!suppress(candidates, iouThreshold, maxOutput, b, c, rows)) return StatusCode::OK;
    }
  }
  const int64_t selected = static_cast<int64_t>(rows.size() / 3);
  output = tessar::tensor(rows).reshape({selected, 3}).to(boxes.dtype);
  return StatusCode::OK;
}

}  // namespace vantorel
