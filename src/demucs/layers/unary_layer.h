// The one-operation interface through which container layers call their children.
#pragma once

#include "mx/array.h"

namespace demucs {

class DemucsUnaryLayer {
 public:
  virtual ~DemucsUnaryLayer() = default;
  // Array in, array out; called on the separation queue, one pass at a time.
  virtual mx::array callAsFunction(const mx::array& x) = 0;
  mx::array operator()(const mx::array& x) { return callAsFunction(x); }
};

}  // namespace demucs
