#include "nn/activations.h"

#include <bit>
#include <cstdint>

#include "mx/ops.h"

namespace nn {

mx::array gelu(const mx::array& x) {
  const float sqrt2 = std::bit_cast<float>(0x3FB504F3u);  // float nearest sqrt(2)
  return mx::multiply(x, mx::add(mx::erf(mx::divide(x, mx::array(sqrt2))), mx::array(1.0f))) /
         mx::array(2.0f);
}

}  // namespace nn
