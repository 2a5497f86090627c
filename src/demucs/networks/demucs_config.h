// DemucsRuntimeConfig: the parameters of the time-domain Demucs network, read from a model
// configuration's parameter object ("kwargs" when that is an object, else the top level)
// through the lenient readers of ModelLoader. A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demucs/loading/model_loader.h"

namespace demucs {

struct DemucsRuntimeConfig {
  std::vector<std::string> sources = {"drums", "bass", "other", "vocals"};  // "sources"
  int64_t audioChannels = 2;   // "audio_channels"
  int64_t channels = 64;       // "channels": width of the first layer
  float growth = 2.0f;         // "growth": width factor from one layer to the next
  int64_t depth = 6;           // "depth": encoder (and decoder) layers
  bool rewrite = true;         // "rewrite": 1x1 / context convolutions with a GLU
  int64_t lstmLayers = 0;      // "lstm_layers": bottleneck BLSTM layers (none below 1)
  int64_t kernelSize = 8;      // "kernel_size"
  int64_t stride = 4;          // "stride"
  int64_t context = 1;         // "context": half-width of the decoder's rewrite kernel
  bool normalize = true;       // "normalize": standardise the input by its mono mean and std
  bool resample = true;        // "resample": run the network at twice the sample rate
  int64_t normStarts = 4;      // "norm_starts": first layer with group norms
  int64_t normGroups = 4;      // "norm_groups"
  int64_t dconvMode = 1;       // "dconv_mode": bit 0 encoder, bit 1 decoder
  int64_t dconvDepth = 2;      // "dconv_depth"
  float dconvComp = 4.0f;      // "dconv_comp"
  int64_t dconvAttn = 4;       // "dconv_attn": first layer whose DConv has local attention
  int64_t dconvLstm = 4;       // "dconv_lstm": first layer whose DConv has a BLSTM
  float dconvInit = 1e-4f;     // "dconv_init"
  int64_t samplerate = 44100;  // "samplerate" (for the model descriptor only)
  float segment = 40.0f;       // "segment", seconds (for the model descriptor only)

  // Reads every field from the parameter object of `config`; a missing or unusable value takes
  // the default above, reals are narrowed to float32. Never throws.
  static DemucsRuntimeConfig fromJSON(const ModelConfig& config);

  // The width ("ch") of each layer 0 ..< depth, followed by the width computed after the last
  // layer: each next width is trunc(growth x Float(ch)) in float32. Throws
  // DemucsError::unsupportedModelBackend when a product is not finite or leaves the 64-bit range.
  std::vector<int64_t> layerWidths() const;

  // Refuses, with DemucsError::unsupportedModelBackend and a text naming the key and its value,
  // a configuration from which no sound graph can be built: depth outside 1 ... 64, sizes below
  // their minimum (audio_channels, channels at every layer, kernel_size, stride >= 1; context >= 0;
  // norm_groups >= 1 where norms exist), lstm_layers above 64, a width, kernel or
  // channel product that does not fit the layers' 32-bit sizes, a (kernel_size + stride) x
  // stride^depth above 2^40 (valid lengths would overflow), group norms that norm_groups does not
  // divide, an unusable dconv_comp, a DConv attention width that 4 heads do not divide,
  // |dconv_depth| above 31, non-finite reals, a samplerate below 1, a segment not above 0 and an
  // empty source list.
  void checkLimits() const;
};

}  // namespace demucs
