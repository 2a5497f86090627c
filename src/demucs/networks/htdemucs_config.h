// HTDemucsRuntimeConfig: the hybrid transformer network's settings, read from the parameter
// object of a model configuration ("kwargs" when it is an object, else the top level) with the
// lenient readers of ModelLoader. Reading never fails: a missing or unusable value keeps its
// default. Whether the network can be built and run from the values is checkLimits()'s
// question, asked when the model is built.
//
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "demucs/loading/model_loader.h"

namespace demucs {

struct HTDemucsRuntimeConfig {
  std::vector<std::string> sources{"drums", "bass", "other", "vocals"};  // "sources"
  int64_t audioChannels = 2;            // "audio_channels"
  int64_t channels = 48;                // "channels": width of the first spectral level
  std::optional<int64_t> channelsTime;  // "channels_time": width of the first time level
  int64_t growth = 2;                   // "growth"
  int64_t nFFT = 4096;                  // "nfft"
  int64_t wienerIters = 0;              // "wiener_iters" (read, not used)
  bool cac = true;                      // "cac": complex values as channels
  int64_t depth = 4;                    // "depth"
  bool rewrite = true;                  // "rewrite"
  float freqEmb = 0.2f;                 // "freq_emb": weight of the frequency embedding
  float embScale = 10.0f;               // "emb_scale"
  bool embSmooth = true;                // "emb_smooth" (read, not used)
  int64_t kernelSize = 8;               // "kernel_size"
  int64_t timeStride = 2;               // "time_stride"
  int64_t stride = 4;                   // "stride"
  int64_t context = 1;                  // "context"
  int64_t contextEnc = 0;               // "context_enc"
  int64_t normStarts = 4;               // "norm_starts"
  int64_t normGroups = 4;               // "norm_groups"
  int64_t dconvMode = 3;                // "dconv_mode": bit 0 encoders, bit 1 decoders
  int64_t dconvDepth = 2;               // "dconv_depth"
  float dconvComp = 8.0f;               // "dconv_comp"
  float dconvInit = 0.001f;             // "dconv_init"
  int64_t bottomChannels = 0;           // "bottom_channels": transformer width when > 0
  int64_t tLayers = 5;                  // "t_layers"
  float tHiddenScale = 4.0f;            // "t_hidden_scale"
  int64_t tHeads = 8;                   // "t_heads"
  bool tNormFirst = true;               // "t_norm_first"
  bool tNormOut = true;                 // "t_norm_out"
  bool tCrossFirst = false;             // "t_cross_first"
  bool tLayerScale = true;              // "t_layer_scale"
  float tWeightPosEmbed = 1.0f;         // "t_weight_pos_embed"
  int64_t tSinRandomShift = 0;          // "t_sin_random_shift"
  float tMaxPeriod = 10000.0f;          // "t_max_period"
  int64_t samplerate = 44100;           // "samplerate"
  float segment = 8.0f;                 // "segment", seconds
  bool useTrainSegment = true;          // "use_train_segment"

  // Reads every member from the parameter object of `config`. Integers and truth values go
  // through ModelLoader::intValue and boolValue; reals through doubleValue, then to single
  // precision (values beyond float range become infinities, which checkLimits refuses).
  // "channels_time" counts only as a JSON number with an integral value within 64 bits, or a
  // boolean; anything else (a numeric string included) leaves it absent. Never throws.
  static HTDemucsRuntimeConfig fromJSON(const ModelConfig& config);

  // Throws DemucsError::unsupportedModelBackend, with a text naming the key and the value, for a
  // configuration that cannot be built or run: sizes below their minimum (depth, stride,
  // kernel_size, time_stride, channels, channels_time, growth, audio_channels, t_heads,
  // norm_groups, samplerate >= 1; nfft >= 8; t_layers, context, context_enc >= 0), no sources,
  // a real that is not finite, a width or a weight size beyond the layers' 32-bit sizes, a
  // transformer width that is not a multiple of 4 and of t_heads or whose feed-forward width is
  // unusable, a group-normed channel count that norm_groups does not divide, a level whose
  // frequency rows are down to 1 (the time branch would have no partner), cac off,
  // channels_time different from channels while the transformer has layers, a frequency
  // embedding with fewer rows than the first level gives, spectral or time decoders that do not
  // give back their encoders' sizes, and, when use_train_segment is on, a training length
  // segment x samplerate that is not finite, positive and below 2^31.
  void checkLimits() const;

  // The transformer width: bottomChannels when > 0, else channels · growth^(depth − 1).
  // Meaningful once checkLimits() has passed.
  int64_t transformerWidth() const;
  // The training length: segment · samplerate in single precision, truncated toward zero.
  // Meaningful once checkLimits() has passed with useTrainSegment on.
  int64_t trainLength() const;
};

}  // namespace demucs
