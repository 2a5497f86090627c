#include "worker/exact_gelu.h"

#include <bit>
#include <cstdint>

namespace vora {

mx::array gelu(const mx::array& x) {
  const float sqrt2 = std::bit_cast<float>(uint32_t{0x3FB504F3});  // 1.4142135
  // Scalars are weak: each step stays in the element type of x.
  return mx::fast::blockwise(x, [sqrt2](const mx::array& v) {
    return (v * mx::array(0.5f)) * (mx::array(1.0f) + mx::erf(v / mx::array(sqrt2)));
  });
}

}  // namespace vora
