// BagOfModels: an ensemble of separately trained networks whose stem estimates are averaged with
// one weight per member and source. Built by the model factory from one weights file; behaves
// like a single model towards the separation engine.
//
// Immutable after construction; owns its members. predict() is called from one thread at a time
// (the separation queue).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "demucs/api/model_descriptor.h"
#include "demucs/engine/separation_monitor.h"
#include "demucs/engine/stem_separation_model.h"

namespace demucs {

class BagOfModels final : public StemSeparationModel {
 public:
  // descriptor: the registry entry (S = its source count). weights: one row per member; absent
  // or empty means ones everywhere; a row whose length is not S counts as S ones; members that
  // the rows do not reach weigh one for every source, and rows beyond the last member are
  // dropped. Every member must produce S sources (the factory checks that when it builds one).
  BagOfModels(DemucsModelDescriptor descriptor, std::vector<std::shared_ptr<StemSeparationModel>> models,
              std::optional<std::vector<std::vector<float>>> weights);

  DemucsModelDescriptor descriptor() const override { return descriptor_; }

  // sum over members of (member output x its row) / max(totals, 1e-8), per source; a member that
  // is GPUPredictable adds to one lazy sum that is evaluated once. Checks the monitor for
  // cancellation before each member (DemucsError::cancelled) and hands it to every member
  // unchanged. Without members the result is all zeros. Throws DemucsError::invalidAudioData when
  // batchData does not hold batchSize x channels x frames values; members' errors propagate.
  std::vector<float> predict(const std::vector<float>& batchData, int64_t batchSize,
                             int64_t channels, int64_t frames,
                             const std::optional<SeparationMonitor>& monitor) override;

  const std::vector<std::shared_ptr<StemSeparationModel>>& models() const { return models_; }
  // One row of S weights per member, after the rules above.
  const std::vector<std::vector<float>>& weights() const { return weights_; }
  // totals[j]: the rows' weights j summed in member order, in single precision.
  const std::vector<float>& totals() const { return totals_; }

 private:
  DemucsModelDescriptor descriptor_;
  std::vector<std::shared_ptr<StemSeparationModel>> models_;
  std::vector<std::vector<float>> weights_;
  std::vector<float> totals_;
};

}  // namespace demucs
