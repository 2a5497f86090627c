// Activation functions of the layer library.
#pragma once

#include "mx/array.h"

namespace nn {

// Exact GELU: x * (1 + erf(x / sqrt(2))) / 2, in x's floating-point type.
mx::array gelu(const mx::array& x);

}  // namespace nn
