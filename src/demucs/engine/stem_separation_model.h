// StemSeparationModel: the engine's view of a model, a descriptor and a batch prediction over
// host float buffers. Network wrappers, bags of models and the heuristic model implement it.
//
// Buffer layouts (B = batchSize, C = channels, T = frames, S = descriptor().sourceNames().size()):
//   batchData: B x C x T floats, item (b, c, t) at (b * C + c) * T + t.
//   result:    B x S x C x T floats, value (b, k, c, t) at ((b * S + k) * C + c) * T + t.
// The separation engine checks that a result holds exactly B x S x C x T values and fails with
// DemucsError::invalidAudioData otherwise.
//
// Threading: the engine calls predict() from one thread at a time (the separation queue);
// implementations need no locking of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "demucs/api/model_descriptor.h"
#include "demucs/engine/separation_monitor.h"

namespace demucs {

class StemSeparationModel {
 public:
  virtual ~StemSeparationModel() = default;

  // A copy of the model's descriptor; its source count is S of every result and its default
  // segment length is used when the caller sets none.
  virtual DemucsModelDescriptor descriptor() const = 0;

  // Separates B items of C channels and T frames. The monitor, when present, is handed to the
  // network, which reports its stages through it and checks it for cancellation (throwing
  // DemucsError::cancelled). Any error propagates to the caller; nothing is retried.
  virtual std::vector<float> predict(const std::vector<float>& batchData, int64_t batchSize,
                                     int64_t channels, int64_t frames,
                                     const std::optional<SeparationMonitor>& monitor) = 0;
};

}  // namespace demucs
