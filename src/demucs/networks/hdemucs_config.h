// HDemucsRuntimeConfig: the hybrid network's settings (the hybrid U-Nets without transformer),
// read from the parameter object of a model configuration ("kwargs" when it is an object, else
// the top level) with the lenient readers of ModelLoader. Reading never fails: a missing or
// unusable value keeps its default. Whether a network can be built and run from the values is
// checkLimits()'s question, asked when the model is built.
//
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "demucs/loading/model_loader.h"

namespace demucs {

struct HDemucsRuntimeConfig {
  std::vector<std::string> sources{"drums", "bass", "other", "vocals"};  // "sources"
  int64_t audioChannels = 2;            // "audio_channels"
  int64_t channels = 48;                // "channels": width of the first spectral level
  std::optional<int64_t> channelsTime;  // "channels_time": width of the first time level
  int64_t growth = 2;                   // "growth"
  int64_t nFFT = 4096;                  // "nfft"
  int64_t wienerIters = 0;              // "wiener_iters" (read, not used)
  bool cac = true;                      // "cac": complex values as channels
  int64_t depth = 6;                    // "depth"
  bool rewrite = true;                  // "rewrite": encoder rewrite convolutions
  bool hybrid = true;                   // "hybrid": build and run the time branch
  bool hybridOld = false;               // "hybrid_old": zero padding, crop shifted by a hop
  std::vector<float> multiFreqs;        // "multi_freqs": split ratios of the multi-band levels
  int64_t multiFreqsDepth = 2;          // "multi_freqs_depth"
  float freqEmb = 0.2f;                 // "freq_emb": weight of the frequency embedding; <= 0: none
  float embScale = 10.0f;               // "emb_scale"
  bool embSmooth = true;                // "emb_smooth" (read, not used)
  int64_t kernelSize = 8;               // "kernel_size"
  int64_t timeStride = 2;               // "time_stride": stride of time-only levels
  int64_t stride = 4;                   // "stride"
  int64_t context = 1;                  // "context": decoder rewrite context
  int64_t contextEnc = 0;               // "context_enc": encoder rewrite context
  int64_t normStarts = 4;               // "norm_starts"
  int64_t normGroups = 4;               // "norm_groups"
  int64_t dconvMode = 1;                // "dconv_mode": bit 0 encoders, bit 1 decoders
  int64_t dconvDepth = 2;               // "dconv_depth"
  float dconvComp = 4.0f;               // "dconv_comp"
  int64_t dconvAttn = 4;                // "dconv_attn": first level with local attention
  int64_t dconvLstm = 4;                // "dconv_lstm": first level with a BLSTM
  float dconvInit = 1e-4f;              // "dconv_init"
  int64_t samplerate = 44100;           // "samplerate"
  float segment = 40.0f;                // "segment", seconds

  // Reads "multi_freqs" (each numeric element, a boolean counting as 1 or 0, in single
  // precision; other elements skipped; anything but an array gives no bands), then every other
  // member with ModelLoader::intValue / boolValue / doubleValue (reals narrowed to single
  // precision, beyond float range to infinities). "channels_time" counts only as a JSON number
  // with an integral value within 64 bits, or a boolean. Never throws.
  static HDemucsRuntimeConfig fromJSON(const ModelConfig& config);

  // Throws DemucsError::unsupportedModelBackend, with a text naming the key and the value, for
  // a configuration the network cannot be built or run from: depth, stride, kernel_size,
  // time_stride, channels, channels_time, growth, audio_channels, norm_groups, samplerate below
  // 1 (depth 0 included: the output reshaping needs a level); nfft below 8 or beyond 32 bits;
  // context or context_enc negative or too large; no sources; a real or a split ratio that is
  // not finite; a width that overflows or passes 32 bits; a group-normed channel count that
  // norm_groups does not divide; a plain frequency level whose decoder does not give back its
  // encoder's rows, or a last frequency level that does not collapse its rows to one; a time
  // level reached with more than one row; multi-band levels that are not frequency levels; and,
  // with the time branch, a last frequency level whose time input does not have the spectral
  // branch's frame count for every input length; multi-band levels whose bands do not fit
  // (MultiWrapEnc / MultiWrapDec::bands) or whose decoder does not give back the encoder's rows;
  // a frequency embedding with fewer rows than level 0 gives.
  void checkLimits() const;
};

// The per-level plan: what each level of the graph is built from.
struct HDemucsLevel {
  int64_t index = 0;
  bool freq = true;        // a frequency level (bookkeeping rows > 1)
  bool lastFreq = false;   // the frequency level whose rows are at most kernel_size
  int64_t kernel = 0;      // kernel_size, the rows themselves (lastFreq) or 2·time_stride
  int64_t stride = 0;      // stride or time_stride
  bool padded = true;      // false on the lastFreq level
  int64_t pad = 0;         // kernel / 4 when padded
  bool norm = false, lstm = false, attn = false;
  bool multi = false;      // built from multi-band wrappers
  int64_t chinZ = 0, choutZ = 0, decOutZ = 0;  // spectral encoder in/out, spectral decoder out
  int64_t chin = 0, chout = 0, decOut = 0;     // time encoder in/out, time decoder out
  int64_t freqsAfter = 0;  // bookkeeping rows after the level (the frequency embedding's rows at 0)
  int64_t rowsIn = 0;      // actual frequency rows entering the spectral encoder (1 on time levels)
  int64_t rowsOut = 0;     // rows a plain level gives: (rowsIn + 2·pad − kernel) / stride + 1
};

// Levels 0 ... depth − 1 of a configuration whose sizes are at least 1 (checkLimits checks
// them first). Throws DemucsError::unsupportedModelBackend for a width that overflows.
std::vector<HDemucsLevel> hdemucsLevels(const HDemucsRuntimeConfig& c);

}  // namespace demucs
