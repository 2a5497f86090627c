// GPUPredictable: a network that can hand back its output as an unevaluated array, so that a
// caller combining several networks evaluates once. Independent of StemSeparationModel;
// implemented by the network wrappers.
//
// Threading: called from one thread at a time (the separation queue).
#pragma once

#include <optional>

#include "demucs/engine/separation_monitor.h"
#include "mx/array.h"

namespace demucs {

class GPUPredictable {
 public:
  virtual ~GPUPredictable() = default;

  // input: [batchSize, channels, frames]; returns [batchSize, S, channels, frames] without
  // evaluating it (the caller evaluates). Throws like StemSeparationModel::predict.
  virtual mx::array predictGPU(const mx::array& input,
                               const std::optional<SeparationMonitor>& monitor) = 0;
};

}  // namespace demucs
