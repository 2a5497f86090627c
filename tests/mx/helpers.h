// Small helpers for the array layer's tests: deterministic data and element-wise comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mx/mx.h"

namespace mxtest {

// The generator restarts from the seed on each call, so equal arguments repeat the same values.
// Two operands of one test need different seeds to hold different data.
inline std::vector<float> random_values(int64_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& x : v) x = dist(gen);
  return v;
}

inline mx::array random_array(const mx::Shape& shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  return mx::array(random_values(mx::count_of(shape), seed, lo, hi), shape);
}

// Row-major strides of a shape, in elements.
inline std::vector<int64_t> strides_of(const mx::Shape& shape) {
  // The last stride stays 1 and the loop fills the rest from the back: shape {2, 3, 4} gives {12,
  // 4, 1}. The size becomes an int before 2 is subtracted, so ranks 0 and 1 skip the loop instead
  // of wrapping.
  std::vector<int64_t> s(shape.size(), 1);
  for (int i = static_cast<int>(shape.size()) - 2; i >= 0; --i) s[i] = s[i + 1] * shape[i + 1];
  return s;
}

inline ::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<float>& want,
                                            float atol, float rtol = 0.0f) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    float tol = atol + rtol * std::fabs(want[i]);
    bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
    // Written as a negated <= so that a NaN on one side only fails. The last test lets equal
    // infinities pass, since their difference is NaN.
    if (!both_nan && !(std::fabs(got[i] - want[i]) <= tol) && got[i] != want[i])
      return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " != " << want[i];
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult all_close(const mx::array& got, const std::vector<float>& want, float atol,
                                            float rtol = 0.0f) {
  return all_close(got.to_float_vector(), want, atol, rtol);
}

inline ::testing::AssertionResult arrays_close(const mx::array& got, const mx::array& want, float atol,
                                            float rtol = 0.0f) {
  // Shapes come first because the flattened values carry none: {2, 3} and {3, 2} could hold equal
  // lists.
  if (got.shape() != want.shape())
    return ::testing::AssertionFailure() << "shape " << mx::shape_string(got.shape()) << " != "
                                         << mx::shape_string(want.shape());
  return all_close(got.to_float_vector(), want.to_float_vector(), atol, rtol);
}

// Text of the mx::error thrown by f, or "" when none is thrown.
template <typename F>
std::string error_text(F&& f) {
  // Exceptions of other types pass through and fail the calling test.
  try {
    f();
  } catch (const mx::error& e) {
    return e.what();
  }
  return "";
}

}  // namespace mxtest
