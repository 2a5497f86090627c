// The cross transformer that joins the spectral and the time stream of the hybrid network at
// its bottleneck: layers alternate between self-attention within each stream and
// cross-attention in which each stream attends to the other.
//
// Tensor names below an encoder (each prefixed by the encoder's own path):
//   norm_in.{weight,bias}, norm_in_t.{weight,bias}             [d]
//   layers.<i>., layers_t.<i>.  one TransformerMixLayer per layer index, each with
//     attn.* (self layers) or cross_attn.* (cross layers): {query,key,value,out}_proj.{weight [d, d], bias [d]}
//     linear1.{weight [ff, d], bias [ff]}, linear2.{weight [d, ff], bias [d]}
//     norm1.*, norm2.*, and norm3.* in cross layers              [d]
//     norm_out.gn.{weight,bias} when the layer uses an output norm [d]
//     gamma_1.scale, gamma_2.scale with layer scaling            [d]
//
// Construction checks every size before it is used and throws LayerError naming the value;
// a built encoder never fails a pass except through cancellation or a wrongly shaped input.
// Passes run one at a time (the separation queue): the encoder's embedding cache is not locked.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "demucs/engine/separation_monitor.h"
#include "demucs/layers/layer_scale.h"
#include "demucs/layers/unary_layer.h"
#include "mx/array.h"
#include "nn/linear.h"
#include "nn/module.h"
#include "nn/multi_head_attention.h"
#include "nn/normalization.h"

namespace demucs {

// One-group normalisation of [B, T, d]: each batch item over all T·d values together (mean,
// population variance, eps 1e-5 inside the root), then gn.weight and gn.bias per channel.
class MyGroupNorm : public nn::Module, public DemucsUnaryLayer {
 public:
  // Throws LayerError unless 1 <= d fits an int.
  explicit MyGroupNorm(int64_t d);
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "MyGroupNorm"; }

  std::shared_ptr<nn::GroupNorm> gn;  // key "gn"
};

// A self-attention or a cross-attention layer with its feed-forward block, in pre-norm or
// post-norm form.
class TransformerMixLayer : public nn::Module {
 public:
  // Throws LayerError unless dModel, nHead and feedforward are >= 1 and fit an int and nHead
  // divides dModel. useNormOut adds "norm_out"; layerScale adds "gamma_1" and "gamma_2"
  // (starting at 1e-4).
  TransformerMixLayer(int64_t dModel, int64_t nHead, int64_t feedforward, bool isCross, bool normFirst,
                      bool useNormOut, bool layerScale);

  // x [B, L, d] -> [B, L, d]; a cross layer returns x unchanged.
  mx::array forwardSelf(const mx::array& x);
  // x [B, L, d] attending to c [B, L', d] -> [B, L, d]; a self layer returns x unchanged.
  mx::array forwardCross(const mx::array& x, const mx::array& c);
  std::string typeName() const override { return "TransformerMixLayer"; }

  bool isCross;
  bool normFirst;
  bool useNormOut;
  std::shared_ptr<nn::MultiHeadAttention> attn;       // key "attn", self layers only
  std::shared_ptr<nn::MultiHeadAttention> crossAttn;  // key "cross_attn", cross layers only
  std::shared_ptr<nn::Linear> linear1;                // key "linear1", d -> ff
  std::shared_ptr<nn::Linear> linear2;                // key "linear2", ff -> d
  std::shared_ptr<nn::LayerNorm> norm1;               // key "norm1"
  std::shared_ptr<nn::LayerNorm> norm2;               // key "norm2"
  std::shared_ptr<nn::LayerNorm> norm3;               // key "norm3", cross layers only
  std::shared_ptr<MyGroupNorm> normOut;               // key "norm_out", when useNormOut
  std::shared_ptr<DemucsLayerScale> gamma1;           // key "gamma_1", with layer scaling
  std::shared_ptr<DemucsLayerScale> gamma2;           // key "gamma_2", with layer scaling

 private:
  // residual + gamma1 · mha(q, kv, kv).
  mx::array attention(nn::MultiHeadAttention& mha, const mx::array& q, const mx::array& kv, const mx::array& residual);
  // residual + gamma2 · linear2(GELU(linear1(x))).
  mx::array feedForward(const mx::array& x, const mx::array& residual);
  template <class Last>
  static mx::array scaledSum(const std::shared_ptr<DemucsLayerScale>& gamma, const mx::array& residual,
                             const Last& last);
};

class CrossTransformerEncoder : public nn::Module {
 public:
  // The number of distinct embedding shapes kept; the least recently used goes first. A
  // separation feeds one segment shape, so one entry is the common case.
  static constexpr size_t kEmbeddingCacheCapacity = 4;

  // Feed-forward width ff = hiddenScale · dim in float32, truncated. Layer i is a self-attention
  // layer when i mod 2 equals 1 for crossFirst, 0 otherwise. Post-norm layers never get an
  // output norm (normOut only applies with normFirst).
  // Throws LayerError when dim is not a positive multiple of 4 that fits an int, numHeads is not
  // >= 1 or does not divide dim, numLayers is negative or does not fit an int, ff is not finite
  // or not in 1 ... int max, or maxPeriod is not finite and positive.
  CrossTransformerEncoder(int64_t dim, float hiddenScale, int64_t numHeads, int64_t numLayers, bool crossFirst,
                          bool normFirst, bool normOut, float maxPeriod, float weightPosEmbed, bool layerScale,
                          int64_t sinRandomShift);

  // x [B, C, F, T1] (spectral) and xt [B, C, T2] (time), C = dim -> the pair in the same shapes.
  // With a monitor, each layer i first reports "Transformer <i+1>/<numLayers>" at fraction
  // i / numLayers, then checks for cancellation (DemucsError::cancelled, nothing returned).
  // The time embedding's shift is drawn anew per pass, uniformly in 0 ... sinRandomShift, when
  // sinRandomShift >= 1. Throws LayerError for inputs of another rank, width or batch.
  std::pair<mx::array, mx::array> forward(const mx::array& x, const mx::array& xt,
                                          std::optional<SeparationMonitor> monitor);

  // The 2-D embedding [1, channels, freq, time] for this encoder's maxPeriod, from the cache
  // when that shape was seen recently (the same array), else computed and kept.
  mx::array pos2D(int64_t channels, int64_t freq, int64_t time);
  // Entries held by the embedding cache (at most kEmbeddingCacheCapacity).
  size_t cachedEmbeddingCount() const { return cache2D_.size(); }

  std::string typeName() const override { return "CrossTransformerEncoder"; }

  int64_t numLayers;
  int64_t classicParity;
  float maxPeriod;
  float weightPosEmbed;
  int64_t sinRandomShift;
  std::shared_ptr<nn::LayerNorm> normIn;                     // key "norm_in"
  std::shared_ptr<nn::LayerNorm> normInT;                    // key "norm_in_t"
  std::vector<std::shared_ptr<TransformerMixLayer>> layers;   // key "layers"
  std::vector<std::shared_ptr<TransformerMixLayer>> layersT;  // key "layers_t"

 private:
  using CacheKey = std::tuple<int64_t, int64_t, int64_t, float>;
  // Most recently used first.
  std::list<std::pair<CacheKey, mx::array>> cache2D_;
  int64_t dim_;
};

}  // namespace demucs
