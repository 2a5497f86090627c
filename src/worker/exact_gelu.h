// The exact error-function GELU of the worker's models, applied in the element type of x:
// (0.5 × x) × (1 + erf(x / 1.4142135)).
#pragma once

#include "mx/mx.h"

namespace vora {

mx::array gelu(const mx::array& x);

}  // namespace vora
