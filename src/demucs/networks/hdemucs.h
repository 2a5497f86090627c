// HDemucsGraph: the hybrid separation network without transformer. A spectral U-Net over the
// spectrogram (complex values as channels when cac, else the magnitude; 2-D convolutions that
// span frequency) and, when hybrid, a time U-Net over the waveform. The branches meet inside the
// spectral U-Net: the last frequency level (whose rows collapse to one) adds the time encoder's
// output to its own, and the time-only levels below it are shared. The first levels may be split
// into frequency bands (MultiWrapEnc / MultiWrapDec).
//
// Module keys are the weight file's tensor names:
//   encoder.{i}.*, decoder.{j}.*        HEncLayer / HDecLayer, or their multi-band wrappers
//                                       (encoder.{i}.layers.{band}.*), j = depth − 1 − i
//   tencoder.{i'}.*, tdecoder.{j'}.*    the time branch, frequency levels only; the last
//                                       frequency level's pair is empty (a convolution only)
//   freq_emb.embedding.weight           [rows after level 0, width of level 0], freq_emb > 0
//
// Threading: forward() runs on the separation queue, one pass at a time (the multi-band
// decoders set their band levels' `last` flag for the length of a call).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demucs/layers/hybrid_layers.h"
#include "demucs/layers/scaled_embedding.h"
#include "demucs/layers/spectral_pair.h"
#include "demucs/loading/network_wrapper.h"
#include "demucs/networks/demucs_network.h"
#include "demucs/networks/hdemucs_config.h"

namespace demucs {

class HDemucsGraph final : public DemucsNetwork {
 public:
  // Builds the tree with fresh parameters (the factory assigns the weights afterwards).
  // Throws DemucsError::unsupportedModelBackend for a configuration outside
  // HDemucsRuntimeConfig::checkLimits(), and for any size a layer refuses (the DConv and local
  // attention limits among them).
  explicit HDemucsGraph(const HDemucsRuntimeConfig& config);

  const std::vector<std::string>& sources() const override { return config.sources; }
  int64_t sampleRate() const override { return config.samplerate; }
  int64_t audioChannels() const override { return config.audioChannels; }
  float segment() const override { return config.segment; }

  // mix [B, C, T] float32 (C = audio channels) -> [B, S, C, T]; T = 0 gives an empty
  // [B, S, C, 0]. With a monitor, reports "STFT" at 0, "Encoder k/depth" at k / G,
  // "Decoder k/depth" at (depth + k) / G and "Output" at (2·depth + 1) / G (G = 2·depth + 2),
  // each followed by a cancellation check (DemucsError::cancelled).
  // Throws DemucsError::invalidAudioShape for an input that is not [B, audioChannels, T].
  mx::array forward(const mx::array& mix, const std::optional<SeparationMonitor>& monitor) override;

  std::string typeName() const override { return "HDemucsGraph"; }

  const HDemucsRuntimeConfig config;
  const int64_t hopLength;  // nfft / 4
  const float freqEmbScale;
  std::vector<std::shared_ptr<nn::Module>> encoder;   // key "encoder": HEncoderLayer each
  std::vector<std::shared_ptr<nn::Module>> decoder;   // key "decoder": HDecoderLayer each
  std::vector<std::shared_ptr<HEncLayer>> tencoder;   // key "tencoder"
  std::vector<std::shared_ptr<HDecLayer>> tdecoder;   // key "tdecoder"
  std::shared_ptr<ScaledEmbedding> freqEmb;           // key "freq_emb", absent when freq_emb <= 0
  const DemucsSpectralPair spectral;                  // (nfft, nfft / 4, centred); no weights
};

using HDemucsModelWrapper = NetworkModelWrapper<HDemucsGraph>;

}  // namespace demucs
