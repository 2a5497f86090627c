// Bidirectional multi-layer LSTM along the time axis of [B, C, T]. With maxSteps set, sequences
// longer than it run as overlapping frames of maxSteps steps (stride maxSteps/2), processed as
// one batch and stitched back, so no recurrence runs over more than maxSteps steps.
//
// Tensors (D = dim, k = layer): forward_lstms.k.{Wx, Wh, bias}, backward_lstms.k.{...}
// (Wx [4D, D] for k = 0, [4D, 2D] above), linear.weight [D, 2D], linear.bias [D].
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "demucs/layers/unary_layer.h"
#include "mx/array.h"
#include "nn/linear.h"
#include "nn/lstm.h"
#include "nn/module.h"

namespace demucs {

class DemucsBLSTM : public nn::Module, public DemucsUnaryLayer {
 public:
  // Throws LayerError unless dim >= 1, layers >= 0 and maxSteps (when set) >= 2.
  DemucsBLSTM(int dim, int layers, std::optional<int> maxSteps, bool skip);

  // x [B, dim, T] -> [B, dim, T]; with skip, the input is added.
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "DemucsBLSTM"; }

  std::optional<int> maxSteps;
  bool skip;
  int lstmLayers;
  std::vector<std::shared_ptr<nn::LSTM>> forwardLstms;   // key "forward_lstms"
  std::vector<std::shared_ptr<nn::LSTM>> backwardLstms;  // key "backward_lstms"
  std::shared_ptr<nn::Linear> linear;                    // key "linear"

 private:
  // [B, C, T] -> [B, C, n, width] overlapping frames, n = ⌈T / stride⌉, zero-padded at the end.
  static mx::array unfold(const mx::array& x, int64_t width, int64_t stride);
};

}  // namespace demucs
