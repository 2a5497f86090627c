// The CPU kernel behind the engine's group normalisations: statistics per (batch item, group)
// with population variance, x̂ = (x − mean)·(1/√(var + eps)), y = x̂·weight + bias per channel,
// then optionally exact GELU or a GLU over the channel halves — the formulas of the array
// path, fused into three passes over the data. Inputs [B, C, ...] of any float type (computed
// in float32, returned in x's type); the caller has checked the channel counts.
#pragma once

#include "mx/array.h"

namespace demucs {

enum class GroupNormActivation { none, gelu, glu };

mx::array groupNormKernel(const mx::array& x, const mx::array& weight, const mx::array& bias, int numGroups,
                          float eps, GroupNormActivation activation);

}  // namespace demucs
