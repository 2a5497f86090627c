// HeuristicDemucsModel: a model without network or weights that splits a mix into four rough
// stems (drums, bass, other, vocals, in that source order) with fixed one-pole filters and
// mid/side mixing. It takes the same buffers and returns the same layout as the neural models
// (stem_separation_model.h); sources from index 4 on stay silent. Single-precision arithmetic,
// each product and sum rounded on its own. The monitor is ignored: no progress, no cancellation.
//
// Stateless between calls; predict() may be called from one thread at a time.
#pragma once

#include "demucs/api/model_descriptor.h"
#include "demucs/engine/stem_separation_model.h"

namespace demucs {

class HeuristicDemucsModel final : public StemSeparationModel {
 public:
  // The descriptor's sample rate sets the filters and its source count S the size of every
  // result. Throws DemucsError::unsupportedModelBackend when it lists fewer than four sources
  // or its sample rate is below 1.
  explicit HeuristicDemucsModel(DemucsModelDescriptor descriptor);

  DemucsModelDescriptor descriptor() const override { return descriptor_; }

  // Throws DemucsError::invalidAudioData with "Batch must have at least one channel" when
  // channels < 1, then with "batchData count mismatch" when batchData does not hold exactly
  // batchSize x channels x frames values.
  std::vector<float> predict(const std::vector<float>& batchData, int64_t batchSize,
                             int64_t channels, int64_t frames,
                             const std::optional<SeparationMonitor>& monitor) override;

 private:
  DemucsModelDescriptor descriptor_;
};

}  // namespace demucs
