// Read access to a group normalisation's settings, so that a container can run the fused
// normalise-and-activate kernels with them instead of calling the norm itself.
#pragma once

#include "mx/array.h"

namespace demucs {

class GroupNormParameters {
 public:
  virtual ~GroupNormParameters() = default;
  virtual int groupCount() const = 0;
  virtual float eps() const = 0;
  virtual const mx::array& weight() const = 0;
  virtual const mx::array& bias() const = 0;
};

}  // namespace demucs
