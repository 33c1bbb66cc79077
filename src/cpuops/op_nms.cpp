// Non-maximum suppression on the host: greedy selection per image and class.
// Boxes and scores of any numeric type are read as float64 copies, and the
// overlap is measured on the exact coordinates.

#include <emmintrin.h>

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

// Work charged per pair of boxes compared, one to three nanoseconds each as
// measured (the overlap two at a time, then the candidates kept moved up),
// and per list of one image and class besides its scores: a few nanoseconds
// for the step itself, which a list without scores costs too.
constexpr int64_t kUnitsPerPair = 1;
constexpr int64_t kUnitsPerList = 8;

// The comparisons of a sort of `n` candidates: some n * log2(n).
int64_t sortUnits(int64_t n) { return n * (64 - __builtin_clzll(static_cast<uint64_t>(n) | 1)); }

// The candidates of one image and class in selection order, a column per
// field, so that the overlaps of a selected box with the rest are computed
// two at a time; `keep` marks those that stay.
struct Columns {
  std::vector<double> x1, y1, x2, y2, area;
  std::vector<int64_t> box;
  std::vector<uint8_t> keep;
};

// The bytes a candidate takes: its position in the order and in the sort's
// buffer, and its row of the columns.
constexpr int64_t kCandidateBytes = 2 * sizeof(int32_t) + 5 * sizeof(double) + sizeof(int64_t) + 1;

// Marks in `keep` the candidates j in [begin, end) whose overlap with
// candidate `best` is below the threshold. The vector steps compute what the
// scalar ones do, to the bit: std::min(a, b) is b < a ? b : a, which minpd
// gives with b first, and likewise for std::max with maxpd.
void markKept(Columns& c, size_t best, size_t begin, size_t end, double iouThreshold) {
  const double bx1 = c.x1[best], by1 = c.y1[best], bx2 = c.x2[best], by2 = c.y2[best], ba = c.area[best];
  size_t j = begin;
  const __m128d vx1 = _mm_set1_pd(bx1), vy1 = _mm_set1_pd(by1), vx2 = _mm_set1_pd(bx2), vy2 = _mm_set1_pd(by2);
  const __m128d va = _mm_set1_pd(ba), threshold = _mm_set1_pd(iouThreshold), zero = _mm_setzero_pd();
  for (; j + 2 <= end; j += 2) {
    const __m128d w =
        _mm_max_pd(zero, _mm_sub_pd(_mm_min_pd(vx2, _mm_loadu_pd(&c.x2[j])), _mm_max_pd(vx1, _mm_loadu_pd(&c.x1[j]))));
    const __m128d h =
        _mm_max_pd(zero, _mm_sub_pd(_mm_min_pd(vy2, _mm_loadu_pd(&c.y2[j])), _mm_max_pd(vy1, _mm_loadu_pd(&c.y1[j]))));
    const __m128d inter = _mm_mul_pd(w, h);
    const __m128d iou = _mm_div_pd(inter, _mm_sub_pd(_mm_add_pd(va, _mm_loadu_pd(&c.area[j])), inter));
    const int below = _mm_movemask_pd(_mm_cmplt_pd(iou, threshold));
    c.keep[j] = static_cast<uint8_t>(below & 1);
    c.keep[j + 1] = static_cast<uint8_t>(below >> 1);
  }
  for (; j < end; ++j) {
    const double w = std::max(std::min(c.x2[j], bx2) - std::max(c.x1[j], bx1), 0.0);
    const double h = std::max(std::min(c.y2[j], by2) - std::max(c.y1[j], by1), 0.0);
    const double inter = w * h;
    c.keep[j] = inter / (ba + c.area[j] - inter) < iouThreshold;
  }
}

// Moves the candidates kept among [begin, end) to the front of that range,
// in order; returns the end of those kept.
size_t compactKept(Columns& c, size_t begin, size_t end) {
  size_t j = begin;
  while (j < end && c.keep[j] != 0) ++j;
  size_t kept = j;
  for (; j < end; ++j) {
    c.x1[kept] = c.x1[j];
    c.y1[kept] = c.y1[j];
    c.x2[kept] = c.x2[j];
    c.y2[kept] = c.y2[j];
    c.area[kept] = c.area[j];
    c.box[kept] = c.box[j];
    kept += c.keep[j];
  }
  return kept;
}

// Appends the (image, class, box) rows of one image and class to `rows`,
// charging the work as it goes; false when the request's meter ended it.
// `order` holds the positions of its candidates, ascending; `scores` and
// `boxes` are the class's scores and the image's boxes.
bool suppress(const double* scores, const double* boxes, std::vector<int32_t>& order, Columns& columns,
              double iouThreshold, int64_t maxOutput, int64_t image, int64_t cls, std::vector<int64_t>& rows) {
  if (!tessar::chargeWork(sortUnits(static_cast<int64_t>(order.size())))) return false;
  // Descending score, ties by ascending box position.
  std::stable_sort(order.begin(), order.end(), [scores](int32_t a, int32_t b) { return scores[a] > scores[b]; });
  size_t end = order.size();
  for (std::vector<double>* column : {&columns.x1, &columns.y1, &columns.x2, &columns.y2, &columns.area}) {
    column->resize(end);
  }
  columns.box.resize(end);
  columns.keep.resize(end);
  for (size_t i = 0; i < end; ++i) {
    const double* q = boxes + int64_t{order[i]} * 4;
    columns.x1[i] = q[0];
    columns.y1[i] = q[1];
    columns.x2[i] = q[2];
    columns.y2[i] = q[3];
    columns.area[i] = std::fabs(q[2] - q[0]) * std::fabs(q[3] - q[1]);
    columns.box[i] = order[i];
  }
  int64_t selected = 0;
  size_t begin = 0;
  while (begin < end) {
    rows.insert(rows.end(), {image, cls, columns.box[begin]});
    if (maxOutput > 0 && ++selected == maxOutput) break;
    const size_t best = begin++;
    if (!tessar::chargeWork(kUnitsPerPair * static_cast<int64_t>(end - begin) + 1)) return false;
    markKept(columns, best, begin, end, iouThreshold);
    end = compactKept(columns, begin, end);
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
  const tessar::ChargedBytes listed(widest * kCandidateBytes + 3 * selections * 8);
  if (!listed.granted()) return StatusCode::OK;
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(3 * selections));
  // Positions fit 32 bits: the scores' float64 copy holds fewer than 2^28.
  std::vector<int32_t> order;
  order.reserve(static_cast<size_t>(widest));
  Columns columns;
  for (int64_t b = 0; b < images; ++b) {
    const double* imageBoxes = box + b * count * 4;
    for (int64_t c = 0; c < classes; ++c) {
      if (!tessar::chargeWork(count + kUnitsPerList)) return StatusCode::OK;
      const double* s = score + (b * classes + c) * count;
      order.clear();
      for (int64_t n = 0; n < count; ++n) {
        if (isCandidate(s[n])) order.push_back(static_cast<int32_t>(n));
      }
      if (!suppress(s, imageBoxes, order, columns, iouThreshold, maxOutput, b, c, rows)) return StatusCode::OK;
    }
  }
  const int64_t selected = static_cast<int64_t>(rows.size() / 3);
  output = tessar::tensor(rows).reshape({selected, 3}).to(boxes.dtype);
  return StatusCode::OK;
}

}  // namespace vantorel
