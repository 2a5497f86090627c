// Steps that both hybrid networks take around their U-Nets: the input standardisation whose
// statistics the output is scaled back with, and the centre crop that lines the spectral and
// time branches up. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "mx/array.h"
#include "mx/fused.h"
#include "mx/ops.h"

namespace demucs {

// x standardised over `axes` (kept as size-1 axes in mean and sd): (x − mean) / (1e-5 + sd),
// sd the population standard deviation, the 1e-5 outside the root.
struct Standardised {
  mx::array x, mean, sd;
};
inline Standardised standardise(const mx::array& x, const std::vector<int>& axes) {
  const mx::array mean = mx::mean(x, axes, true);
  const mx::array sd = mx::std(x, axes, true);
  return {mx::fast::subtract_divide(x, mean, mx::add(mx::array(1e-5f), sd)), mean, sd};
}

// Keeps positions [d/2, d/2 + target) of the last axis, d = its length − target (>= 0).
inline mx::array centreCrop(const mx::array& a, int64_t target) {
  const int64_t d = a.shape(-1) - target;
  return mx::slice_axis(a, -1, d / 2, d / 2 + target);
}

}  // namespace demucs
