// HTDemucsGraph: the hybrid transformer separation network. A spectral U-Net over the
// complex-as-channels spectrogram ([B, C, F, T], 2-D convolutions spanning frequency) and a time
// U-Net over the waveform ([B, C, T]) meet at the bottleneck in a cross transformer; the output
// is the sum of the spectral branch turned back into waveforms and the time branch.
//
// Module keys are the weight file's tensor names:
//   encoder.{i}.*, decoder.{j}.*, tencoder.{i}.*, tdecoder.{j}.*   hybrid layers, j = depth − 1 − i
//   freq_emb.embedding.weight [max(1, (nfft / 2) / stride), channels]
//   channel_{up,down}sampler{,_t}.conv.*                           only when bottom_channels > 0
//   crosstransformer.*                                             width bottom_channels or
//                                                                  channels · growth^(depth − 1)
//
// Threading: forward() runs on the separation queue, one pass at a time (the transformer keeps
// an embedding cache).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demucs/layers/cross_transformer.h"
#include "demucs/layers/hybrid_layers.h"
#include "demucs/layers/layout_wrappers.h"
#include "demucs/layers/scaled_embedding.h"
#include "demucs/layers/spectral_pair.h"
#include "demucs/loading/network_wrapper.h"
#include "demucs/networks/demucs_network.h"
#include "demucs/networks/htdemucs_config.h"

namespace demucs {

class HTDemucsGraph final : public DemucsNetwork {
 public:
  // Builds the tree with fresh parameters (the factory assigns the weights afterwards).
  // Throws DemucsError::unsupportedModelBackend for a configuration outside
  // HTDemucsRuntimeConfig::checkLimits(), and for any size a layer refuses.
  explicit HTDemucsGraph(const HTDemucsRuntimeConfig& config);

  const std::vector<std::string>& sources() const override { return config.sources; }
  int64_t sampleRate() const override { return config.samplerate; }
  int64_t audioChannels() const override { return config.audioChannels; }
  float segment() const override { return config.segment; }

  // mix [B, C, L] float32 (C = audio channels) -> [B, S, C, L]. Inputs shorter than the
  // training length are zero-padded to it when use_train_segment is on and the result is cut
  // back; L = 0 gives an empty [B, S, C, 0]. With a monitor, reports "STFT" at 0, "Encoder i/D",
  // the transformer's "Transformer k/N" (scoped), "Decoder j/D" and "Output" at e / G
  // (G = 2·depth + t_layers + 2), each followed by a cancellation check (DemucsError::cancelled).
  // With DEMUCS_MLX_SORVEN_PROFILE exactly "1", writes one line
  // "HTDemucs profile ms: spec=... core=... ispec=... tail=... total=..." to standard error.
  // Throws DemucsError::invalidAudioShape for an input that is not [B, audioChannels, L].
  mx::array forward(const mx::array& mix, const std::optional<SeparationMonitor>& monitor) override;

  std::string typeName() const override { return "HTDemucsGraph"; }

  const HTDemucsRuntimeConfig config;
  const int64_t hopLength;  // nfft / 4
  const float freqEmbScale;
  std::vector<std::shared_ptr<HEncLayer>> encoder;    // key "encoder"
  std::vector<std::shared_ptr<HDecLayer>> decoder;    // key "decoder"
  std::vector<std::shared_ptr<HEncLayer>> tencoder;   // key "tencoder"
  std::vector<std::shared_ptr<HDecLayer>> tdecoder;   // key "tdecoder"
  std::shared_ptr<ScaledEmbedding> freqEmb;           // key "freq_emb"
  std::shared_ptr<Conv1dNCL> channelUpsampler;        // key "channel_upsampler"
  std::shared_ptr<Conv1dNCL> channelDownsampler;      // key "channel_downsampler"
  std::shared_ptr<Conv1dNCL> channelUpsamplerT;       // key "channel_upsampler_t"
  std::shared_ptr<Conv1dNCL> channelDownsamplerT;     // key "channel_downsampler_t"
  std::shared_ptr<CrossTransformerEncoder> crosstransformer;  // key "crosstransformer"
  const DemucsSpectralPair spectral;                  // (nfft, nfft / 4, centred); no weights
};

using HTDemucsModelWrapper = NetworkModelWrapper<HTDemucsGraph>;

}  // namespace demucs
