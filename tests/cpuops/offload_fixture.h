#pragma once

// The cpu-offload preset's values computed here, for the end-to-end tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../api/facade_fixture.h"

namespace facade_test {

// Integer inputs within int8: the echo bundle hands them back unchanged.
inline std::vector<float> integerInput(int seed = 0) {
  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((static_cast<int>(i) * 7 + seed) % 41 - 20);
  return values;
}

struct Expected {
  std::vector<float> probs;    // [4, 4, 8]
  std::vector<float> classes;  // [4, 4]
};

// cpu-offload's layers on one sample, in double precision.
inline Expected expectedOffload(const std::vector<float>& image) {
  Expected e;
  for (int p = 0; p < 16; ++p) {
    double logits[8];
    for (int j = 0; j < 8; ++j) {
      double sum = 0.0;
      for (int i = 0; i < 3; ++i) {
        const double centered = image[static_cast<size_t>(p * 3 + i)] - (i + 1);
        sum += centered * (((5 * i + 3 * j) % 7 - 3) / 8.0);
      }
      logits[j] = sum + j / 64.0;
    }
    const double top = *std::max_element(logits, logits + 8);
    double total = 0.0;
    for (double l : logits) total += std::exp(l - top);
    for (double l : logits) e.probs.push_back(static_cast<float>(std::exp(l - top) / total));
    e.classes.push_back(static_cast<float>(std::max_element(logits, logits + 8) - logits));
  }
  return e;
}

inline void expectNear(const float* got, const std::vector<float>& want, float tolerance = 1e-5f) {
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "element " << i;
}

}  // namespace facade_test
