// DemucsGraph: the time-domain Demucs network, a convolutional U-Net over the waveform with an
// optional BLSTM at its bottleneck, optional input standardisation and an optional internal 2x
// up-sampling. Mixture segments [B, C, T] in, one waveform per source [B, S, C, T] out.
//
// Tensor names: encoder.{i}.layers.{j}..., decoder.{k}.layers.{j}... (decoder k belongs to
// layer depth - 1 - k) and lstm.... List positions holding a DemucsIdentity carry no tensors.
//
// Built once from a checked configuration, its parameters then replaced by the weight table;
// immutable afterwards. A pass runs on its caller's thread and keeps no state between passes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demucs/layers/blstm.h"
#include "demucs/layers/unary_layer.h"
#include "demucs/loading/network_wrapper.h"
#include "demucs/networks/demucs_config.h"
#include "demucs/networks/demucs_network.h"
#include "mx/array.h"
#include "nn/module.h"

namespace demucs {

// Convolution, norm, GELU, optional DConv, then (with rewrite) a 1x1 convolution, norm and GLU.
class DemucsEncoderBlock : public nn::Module, public DemucsUnaryLayer {
 public:
  DemucsEncoderBlock();
  // x [B, Cin, T] -> [B, ch, T'].
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "DemucsEncoderBlock"; }

  std::vector<std::shared_ptr<nn::Module>> layers;  // key "layers"
};

// (With rewrite) a context convolution, norm and GLU, optional DConv, the transposed
// convolution, then for every layer but the first a norm and GELU.
class DemucsDecoderBlock : public nn::Module, public DemucsUnaryLayer {
 public:
  explicit DemucsDecoderBlock(bool isLast);
  // x [B, ch, T] -> [B, out, T''].
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "DemucsDecoderBlock"; }

  bool isLast;
  std::vector<std::shared_ptr<nn::Module>> layers;  // key "layers"
};

class DemucsGraph : public DemucsNetwork {
 public:
  // Runs config.checkLimits() first (DemucsError::unsupportedModelBackend), then builds the
  // tree with fresh parameters.
  explicit DemucsGraph(const DemucsRuntimeConfig& config);

  const std::vector<std::string>& sources() const override { return config.sources; }
  int64_t sampleRate() const override { return config.samplerate; }
  int64_t audioChannels() const override { return config.audioChannels; }
  float segment() const override { return config.segment; }

  // The smallest length >= `length` that the encoder and decoder map onto itself exactly (before
  // the internal resampling is undone). Needs 0 <= length <= 2^60; throws
  // DemucsError::invalidParameter outside that.
  int64_t validLength(int64_t length) const;

  // mix [B, audioChannels, T] -> [B, S, audioChannels, T], unevaluated. Reports "Encoder i/n" at
  // (i - 1) / G, "LSTM" at depth / G and "Decoder i/n" at (depth + i) / G (G = 2 depth + 1),
  // checking for cancellation after each report (DemucsError::cancelled). T = 0 gives
  // [B, S, audioChannels, 0] without reports. Throws DemucsError::invalidAudioShape for an input
  // that is not [B, audioChannels, T].
  mx::array forward(const mx::array& mix, const std::optional<SeparationMonitor>& monitor) override;

  std::string typeName() const override { return "DemucsGraph"; }

  const DemucsRuntimeConfig config;
  std::vector<std::shared_ptr<DemucsEncoderBlock>> encoder;  // key "encoder"
  std::vector<std::shared_ptr<DemucsDecoderBlock>> decoder;  // key "decoder"
  std::shared_ptr<DemucsBLSTM> lstm;                         // key "lstm"; null without lstm_layers
};

using DemucsModelWrapper = NetworkModelWrapper<DemucsGraph>;

}  // namespace demucs
