// The remaining-time estimate shared by the direct progress handler and the interpolator.
#pragma once

#include <optional>

namespace demucs {

// (elapsed / fraction) * (1 - fraction) seconds when fraction > 0.02 (compared in single
// precision), else absent. 1 - fraction is rounded to single precision; the rest is double.
std::optional<double> estimatedTimeRemaining(float fraction, double elapsedSeconds);

}  // namespace demucs
