// NetworkModelWrapper<Graph>: one network behind the engine's model interfaces. predict() shapes
// the host buffer into [B, C, T], runs the graph's forward pass, evaluates once and copies the
// [B, S, C, T] result back; predictGPU() returns the pass unevaluated, so that a bag of models
// evaluates all its members together.
//
// The wrapper owns its graph and holds no mutable state of its own; calls come from one thread at
// a time (the separation queue).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/api/model_descriptor.h"
#include "demucs/engine/gpu_predictable.h"
#include "demucs/engine/stem_separation_model.h"
#include "mx/array.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace demucs {

template <class Graph>
class NetworkModelWrapper final : public StemSeparationModel, public GPUPredictable {
 public:
  NetworkModelWrapper(DemucsModelDescriptor descriptor, std::shared_ptr<Graph> graph)
      : descriptor_(std::move(descriptor)), graph_(std::move(graph)) {}

  DemucsModelDescriptor descriptor() const override { return descriptor_; }
  const std::shared_ptr<Graph>& graph() const { return graph_; }

  // Throws DemucsError::invalidAudioData when batchData does not hold batchSize x channels x
  // frames values; errors of the pass (cancellation included) propagate unchanged.
  std::vector<float> predict(const std::vector<float>& batchData, int64_t batchSize,
                             int64_t channels, int64_t frames,
                             const std::optional<SeparationMonitor>& monitor) override {
    int64_t count = 0;
    if (batchSize < 0 || channels < 0 || frames < 0 ||
        __builtin_mul_overflow(batchSize, channels, &count) ||
        __builtin_mul_overflow(count, frames, &count) ||
        static_cast<uint64_t>(count) != batchData.size()) {
      throw DemucsError::invalidAudioData("batchData count mismatch");
    }
    mx::array input(batchData, {batchSize, channels, frames});
    mx::array out = mx::astype(graph_->forward(input, monitor), mx::float32);
    mx::eval(out);
    out = mx::contiguous(out);
    const float* data = out.template data<float>();
    return std::vector<float>(data, data + out.size());
  }

  mx::array predictGPU(const mx::array& input,
                       const std::optional<SeparationMonitor>& monitor) override {
    return graph_->forward(input, monitor);
  }

 private:
  DemucsModelDescriptor descriptor_;
  std::shared_ptr<Graph> graph_;
};

}  // namespace demucs
