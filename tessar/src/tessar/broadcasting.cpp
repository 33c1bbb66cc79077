/*
 * Computes the result of broadcasting two or three shapes, and the ratio for broadcasting one
 * shape onto a target. Extents are matched from the trailing end, for as many dimensions as the
 * shorter shape has. Each output vector is filled back to front and then reversed. A ratio entry
 * is the factor by which that input's extent is repeated: 1 where it already matches, and the
 * result extent where the input's extent is 1. On a mismatch they return false, leaving the
 * vectors partly filled and not reversed.
 */
#include <algorithm>

#include "tessar/tensor.h"

namespace vantorel::tessar {

// ---------------------------------------------------------------------------------------------
// Broadcasting

bool broadcastShapes(IntListRef a, IntListRef b, std::vector<int64_t>& ratioA, std::vector<int64_t>& ratioB,
                     std::vector<int64_t>& shape) {
  // Outputs are appended to and then reversed whole, so they must start empty.
  const int32_t n = std::min(a.size(), b.size());
  for (int32_t k = 1; k <= n; ++k) {
    const int64_t x = a[a.size() - k];
    const int64_t y = b[b.size() - k];
    if (x == y) {
      ratioA.push_back(1);
      ratioB.push_back(1);
      shape.push_back(x);
    } else if (x == 1) {
      ratioA.push_back(y);
      ratioB.push_back(1);
      shape.push_back(y);
    } else if (y == 1) {
      ratioA.push_back(1);
      ratioB.push_back(x);
      shape.push_back(x);
    } else {
      return false;
    }
  }
  std::reverse(ratioA.begin(), ratioA.end());
  std::reverse(ratioB.begin(), ratioB.end());
  std::reverse(shape.begin(), shape.end());
  return true;
}

bool broadcastShapes(IntListRef a, IntListRef b, IntListRef c, std::vector<int64_t>& ratioA,
                     std::vector<int64_t>& ratioB, std::vector<int64_t>& ratioC, std::vector<int64_t>& shape) {
  const int32_t n = std::min({a.size(), b.size(), c.size()});
  for (int32_t k = 1; k <= n; ++k) {
    const int64_t ext[3] = {a[a.size() - k], b[b.size() - k], c[c.size() - k]};
    // e becomes the one extent other than 1, or stays 1 if all are 1. {1,4,4} gives e=4, ratios
    // 4,1,1 and shape 4; {2,1,3} fails at the 3.
    int64_t e = 1;
    for (int64_t x : ext) {
      if (x == 1) continue;
      if (e != 1 && x != e) return false;
      e = x;
    }
    ratioA.push_back(ext[0] == e ? 1 : e);
    ratioB.push_back(ext[1] == e ? 1 : e);
    ratioC.push_back(ext[2] == e ? 1 : e);
    shape.push_back(e);
  }
  std::reverse(ratioA.begin(), ratioA.end());
  std::reverse(ratioB.begin(), ratioB.end());
  std::reverse(ratioC.begin(), ratioC.end());
  std::reverse(shape.begin(), shape.end());
  return true;
}

bool broadcastRatio(IntListRef target, IntListRef source, std::vector<int64_t>& ratio) {
  // The target's leading extents beyond the source's rank get no entry. Target [2,3,4] with source
  // [3,1] gives ratio [1,4].
  if (source.size() > target.size()) return false;
  for (int32_t k = 1; k <= source.size(); ++k) {
    const int64_t s = source[source.size() - k];
    const int64_t t = target[target.size() - k];
    if (s == t) {
      ratio.push_back(1);
    } else if (s == 1) {
      ratio.push_back(t);
    } else {
      return false;
    }
  }
  std::reverse(ratio.begin(), ratio.end());
  return true;
}
}  // namespace vantorel::tessar
