// Single-direction LSTM layer. Gates in the order i, f, g, o: i, f, o sigmoid, g tanh;
// c = f·c + i·g; h = o·tanh(c). The one bias is added with the input projection.
#pragma once

#include <optional>

#include "mx/array.h"
#include "nn/module.h"

namespace nn {

class LSTM : public Module {
 public:
  // Wx [4H, inputSize], Wh [4H, H], bias [4H], all zeros at first. Throws nn::Error for
  // non-positive sizes.
  LSTM(int inputSize, int hiddenSize, bool bias = true);

  // x [N, L, inputSize] (or [L, inputSize]) -> the hidden state of every step, [N, L, H]
  // (or [L, H]), from zero hidden and cell states. Computes in float32 and returns x's type.
  // The input projection of all steps is one matrix product; each step is one product with Wh
  // and one fused pass over the gates.
  mx::array operator()(const mx::array& x) const;
  std::string typeName() const override { return "LSTM"; }

  int hiddenSize() const { return static_cast<int>(Wh.shape(1)); }

  mx::array Wx;                   // key "Wx"
  mx::array Wh;                   // key "Wh"
  std::optional<mx::array> bias;  // key "bias"
};

}  // namespace nn
