// Activation functions of the layer library.
#pragma once

#include "mx/array.h"

namespace nn {

// The erf form of GELU, x * (1 + erf(x / sqrt(2))) / 2, in x's floating-point type: one pass
// of mx::fast::gelu (absolute error below 1.5e-7 * (1 + |x|)), not the tanh approximation.
mx::array gelu(const mx::array& x);

}  // namespace nn
