// The residual branch after every encoder and decoder convolution of the Demucs networks: a
// stack of residual blocks over [B, C, T], each a dilated convolution to a narrower hidden
// width, group norm + GELU, optionally a BLSTM and a local attention, a 1x1 convolution back to
// 2·C, group norm + GLU and a learned per-channel scale. The slot order is fixed, because slot
// indices are part of the tensor names:
//
//   dconv.layers.{d}.layers.0.conv.{weight [hidden, K, C], bias [hidden]}
//   dconv.layers.{d}.layers.1.{weight, bias} [hidden]          (norm + GELU)
//   dconv.layers.{d}.layers.2                                   (identity, no names)
//   dconv.layers.{d}.layers.3.conv.{weight [2C, 1, hidden], bias [2C]}
//   dconv.layers.{d}.layers.4.{weight, bias} [2C]              (norm + GLU)
//   dconv.layers.{d}.layers.5                                   (identity, no names)
//   dconv.layers.{d}.layers.6.scale [C]
//
// The local attention (attn) and then the BLSTM (lstm) are inserted at index 3, moving the
// later slots up: with both, the BLSTM is 3, the attention 4 and the last four slots 5 ... 8.
//
// Constructors take the configuration's 64-bit integers and throw LayerError (or nn::Error from
// the library layers) for a value that does not fit the 32-bit sizes of the layers, never
// narrowing it. Forward passes run on the separation queue, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "demucs/layers/unary_layer.h"
#include "mx/array.h"
#include "nn/conv.h"
#include "nn/module.h"

namespace demucs {

enum class DConvSlotMode : int {
  conv = 0,
  norm = 1,
  normGELU = 2,
  normGLU = 3,
  identity = 4,
  scale = 5,
};

// One slot of a residual block; holds only the members its mode needs.
class DConvSlot : public nn::Module, public DemucsUnaryLayer {
 public:
  // conv: Conv1d(inChannels -> outChannels, kernelSize, stride 1, padding, dilation, groups 1,
  // bias) under "conv". norm, normGELU, normGLU: weight ("weight") ones and bias ("bias") zeros
  // of [normChannels]. scale: scale ("scale") zeros [scaleChannels] + initialScale. identity:
  // nothing. Arguments that the mode does not use are ignored.
  DConvSlot(DConvSlotMode mode, int64_t inChannels, int64_t outChannels, int64_t kernelSize, int64_t dilation,
            int64_t padding, int64_t normChannels, int64_t scaleChannels, float initialScale);

  // [B, C, T] in; conv: [B, outChannels, T']; normGLU halves C; the others keep the shape.
  // Throws LayerError "Missing conv in DConvSlot.conv mode", "Missing norm parameters in
  // DConvSlot" or "Missing scale in DConvSlot.scale mode" when the member the mode needs is
  // absent, and the group-norm kernels' errors for unusable channel counts.
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "DConvSlot"; }

  DConvSlotMode mode;
  float eps = 1e-5f;
  std::shared_ptr<nn::Conv1d> conv;  // key "conv"
  std::optional<mx::array> weight;   // key "weight"
  std::optional<mx::array> bias;     // key "bias"
  std::optional<mx::array> scale;    // key "scale"
};

// One residual block: its slots in order (DConvSlot, and the optional DemucsBLSTM and
// DemucsLocalState).
class DConvBlock : public nn::Module {
 public:
  // The seven slots for a block of the given dilation (padding dilation·(kernel / 2)), with
  // DemucsLocalState(hidden, 4, 0, 4) when attn and DemucsBLSTM(hidden, 2, 200, skip) when lstm
  // inserted at index 3.
  DConvBlock(int64_t channels, int64_t hidden, int64_t dilation, int64_t kernel, float initialScale, bool lstm,
             bool attn);

  // The slots applied in order to x (members that are not DemucsUnaryLayer are skipped); the
  // block's output before the residual sum.
  mx::array branch(const mx::array& x) const;
  std::string typeName() const override { return "DConvBlock"; }

  std::vector<std::shared_ptr<nn::Module>> layers;  // key "layers"
};

class DConv : public nn::Module, public DemucsUnaryLayer {
 public:
  // hidden = hiddenWidth(channels, compress). depth > 0: depth blocks, block d with dilation
  // 2^d; depth < 0: |depth| blocks with dilation 1; depth 0: none (no names, identity).
  // Throws LayerError for an unusable compress (see hiddenWidth), for channels, 2·channels,
  // kernel, a dilation or a padding that does not fit in 32 bits, or a |depth| beyond 32 bits.
  DConv(int64_t channels, float compress, int64_t depth, float initialScale, int64_t kernel, bool lstm, bool attn);

  // [B, C, T] -> [B, C, T]: x = x + block.branch(x) for each block in order.
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "DConv"; }

  // The compressed width: the float32 quotient Float(channels) / compress truncated toward zero,
  // at least 1. Throws LayerError for a compress of 0 and for a quotient that is not finite or
  // does not fit in 32 bits.
  static int64_t hiddenWidth(int64_t channels, float compress);

  std::vector<std::shared_ptr<DConvBlock>> layers;  // key "layers"

 private:
  // What the fused kernel derives from each plain block's weights, kept while they stay the same.
  struct KernelPlans;
  std::shared_ptr<KernelPlans> plans_;
};

}  // namespace demucs
