// Refusal of an input that a layer of the engine cannot compute (a channel count that the
// group count does not divide, an odd count before a GLU, a shape a kernel does not accept).
#pragma once

#include <stdexcept>

namespace demucs {

class LayerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace demucs
