/*
 * Hands gelu straight to the fused kernel, keeping no state.
 */
#include "nn/activations.h"

#include "mx/fused.h"

namespace nn {

mx::array gelu(const mx::array& x) { return mx::fast::gelu(x); }

}  // namespace nn
