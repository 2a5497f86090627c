/*
 * Builds a spectral and a time U-Net level by level from one plan and runs them side by side. On
 * the way down, forward() pushes each level's output and its input length on stacks; on the way up
 * the decoders pop them, so encoder and decoder order must mirror each other. Between the two
 * halves the branches exchange information in the transformer. Each branch is standardised before
 * its encoders and scaled back after its decoders, and the spectral result returns to waveforms
 * before the two are added.
 */
#include "demucs/networks/htdemucs.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "demucs/api/demucs_error.h"
#include "demucs/layers/layer_error.h"
#include "demucs/networks/hybrid_steps.h"
#include "demucs/networks/htdemucs_levels.h"
#include "demucs/networks/htdemucs_spectral.h"
#include "mx/fused.h"
#include "mx/ops.h"
#include "nn/error.h"

namespace demucs {

namespace {

// Lets the limits run inside the initialiser list. config is the first member declared, so a bad
// configuration throws before the hop length and the spectral transform are derived from it.
const HTDemucsRuntimeConfig& checked(const HTDemucsRuntimeConfig& c) {
  c.checkLimits();
  return c;
}

// Read anew on each forward pass, so a change of the variable takes effect at the next one.
bool profilingRequested() {
  const char* v = std::getenv("DEMUCS_MLX_SORVEN_PROFILE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

double msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

HTDemucsGraph::HTDemucsGraph(const HTDemucsRuntimeConfig& config_)
    : config(checked(config_)),
      hopLength(config_.nFFT / 4),
      freqEmbScale(config_.freqEmb),
      spectral(config_.nFFT, config_.nFFT / 4, true) {
  const HTDemucsRuntimeConfig& c = config;
  try {
    const std::vector<HTDemucsLevel> levels = htdemucsLevels(c);
    // dconvMode is a bit mask: 1 puts the residual branches in the encoders only, 2 in the
    // decoders only, 3 in both.
    const bool dconvEnc = (c.dconvMode & 1) != 0, dconvDec = (c.dconvMode & 2) != 0;
    for (const HTDemucsLevel& L : levels) {
      const bool isFirst = L.index == 0;
      encoder.push_back(std::make_shared<HEncLayer>(L.chinZ, L.choutZ, L.kernel, L.stride, c.normGroups, false, L.freq,
                                                    dconvEnc, L.norm, c.contextEnc, c.dconvDepth, c.dconvComp,
                                                    c.dconvInit, L.padded, c.rewrite, false, false));
      // Every level is a frequency level (checked), so each has its time-branch partner.
      tencoder.push_back(std::make_shared<HEncLayer>(L.chin, L.chout, c.kernelSize, c.stride, c.normGroups, false,
                                                     false, dconvEnc, L.norm, c.contextEnc, c.dconvDepth,
                                                     c.dconvComp, c.dconvInit, true, c.rewrite, false, false));
      // Inserting at the front leaves the deepest level at index 0: with depth 4 the list holds
      // levels 3, 2, 1, 0, the order in which forward() walks it. isFirst marks the outermost
      // level, whose decoder runs last.
      decoder.insert(decoder.begin(),
                     std::make_shared<HDecLayer>(L.choutZ, L.decOutZ, isFirst, L.kernel, L.stride, c.normGroups, false,
                                                 L.freq, dconvDec, L.norm, c.context, c.dconvDepth, c.dconvComp,
                                                 c.dconvInit, L.padded, true, c.rewrite, false, false));
      tdecoder.insert(tdecoder.begin(),
                      std::make_shared<HDecLayer>(L.chout, L.decOut, isFirst, c.kernelSize, c.stride, c.normGroups,
                                                  false, false, dconvDec, L.norm, c.context, c.dconvDepth,
                                                  c.dconvComp, c.dconvInit, true, true, c.rewrite, false, false));
    }
    // forward() looks up one row for each frequency row of level 0's output; checkLimits() has
    // made sure the table is long enough.
    freqEmb = std::make_shared<ScaledEmbedding>(htdemucsFreqEmbCount(c), c.channels, c.embScale);
    const int64_t d0 = levels.back().choutZ;
    const int64_t d = c.transformerWidth();
    // Kernel-1 convolutions take the bottleneck width to the transformer's and back. Without
    // bottom_channels the four pointers stay null, and forward() feeds the transformer directly.
    if (c.bottomChannels > 0) {
      const int D0 = static_cast<int>(d0), D = static_cast<int>(d);  // both checked against int
      channelUpsampler = std::make_shared<Conv1dNCL>(D0, D, 1);
      channelDownsampler = std::make_shared<Conv1dNCL>(D, D0, 1);
      channelUpsamplerT = std::make_shared<Conv1dNCL>(D0, D, 1);
      channelDownsamplerT = std::make_shared<Conv1dNCL>(D, D0, 1);
    }
    // Built even with t_layers 0, when forward() passes it by; its width therefore has to be valid
    // in that case too.
    crosstransformer = std::make_shared<CrossTransformerEncoder>(d, c.tHiddenScale, c.tHeads, c.tLayers, c.tCrossFirst,
                                                                 c.tNormFirst, c.tNormOut, c.tMaxPeriod,
                                                                 c.tWeightPosEmbed, c.tLayerScale, c.tSinRandomShift);
  } catch (const LayerError& e) {
    throw DemucsError::unsupportedModelBackend(std::string("HTDemucs network cannot be built: ") + e.what());
  } catch (const nn::Error& e) {
    throw DemucsError::unsupportedModelBackend(std::string("HTDemucs network cannot be built: ") + e.what());
  }
  registerModuleList("encoder", encoder);
  registerModuleList("decoder", decoder);
  registerModuleList("tencoder", tencoder);
  registerModuleList("tdecoder", tdecoder);
  registerModule("freq_emb", freqEmb);
  registerModule("channel_upsampler", channelUpsampler);
  registerModule("channel_downsampler", channelDownsampler);
  registerModule("channel_upsampler_t", channelUpsamplerT);
  registerModule("channel_downsampler_t", channelDownsamplerT);
  registerModule("crosstransformer", crosstransformer);
}

mx::array HTDemucsGraph::forward(const mx::array& input, const std::optional<SeparationMonitor>& monitor) {
  using Clock = std::chrono::steady_clock;
  const bool profiling = profilingRequested();
  const Clock::time_point t0 = profiling ? Clock::now() : Clock::time_point{};

  if (input.ndim() != 3 || input.shape(1) != config.audioChannels) {
    throw DemucsError::invalidAudioShape(input.shape());
  }
  const int64_t B = input.shape(0), C = input.shape(1), L = input.shape(2);
  const int64_t S = static_cast<int64_t>(config.sources.size());
  const int64_t depth = config.depth;
  // G: progress steps; e: the step reached.
  const float G = static_cast<float>(2 * depth + config.tLayers + 2);
  // Step 0 is the STFT, so the encoders start at 1. With depth 4 and 5 transformer layers G is 15:
  // encoders report 1/15 to 4/15, the transformer spans 5/15 to 10/15, decoders report 10/15 to
  // 13/15 and the output 14/15.
  float e = 1.0f;

  const int64_t trainLength = config.useTrainSegment ? config.trainLength() : 0;
  // Only shorter inputs change. With 8 s at 44100 Hz the training length is 352800, so 100000
  // samples gain 252800 zeros at the end; a longer input runs at its own length.
  const bool padded = config.useTrainSegment && L < trainLength;
  const mx::array mix = padded ? mx::pad(input, {{0, 0}, {0, 0}, {0, trainLength - L}}) : input;
  const int64_t T = mix.shape(2);

  report(monitor, 0.0f, "STFT");
  checkpoint(monitor);
  if (T == 0) return mx::zeros({B, S, C, 0});

  const DemucsComplexSpectrogram z = htdemucs::spec(spectral, mix);
  const Clock::time_point t1 = profiling ? Clock::now() : t0;

  // The batch axis is left out, so each item has its own mean and deviation, and each branch keeps
  // its own pair for scaling back after the decoders.
  auto [x, mean, sd] = standardise(htdemucs::magnitude(z), {1, 2, 3});
  auto [xt, meanT, sdT] = standardise(mix, {1, 2});

  std::vector<int64_t> lengths, lengthsT;
  std::vector<mx::array> saved, savedT;
  for (int64_t idx = 0; idx < depth; ++idx) {
    report(monitor, e / G, "Encoder " + std::to_string(idx + 1) + "/" + std::to_string(depth));
    checkpoint(monitor);
    // Taken before the strided encoder shortens the signal: this is the length the matching
    // decoder has to give back.
    lengths.push_back(x.shape(-1));
    lengthsT.push_back(xt.shape(-1));
    xt = (*tencoder[size_t(idx)])(xt);
    savedT.push_back(xt);
    x = (*encoder[size_t(idx)])(x);
    if (idx == 0) {
      const int64_t F = x.shape(-2);
      const mx::array emb = (*freqEmb)(mx::arange(F, mx::int32));  // [F, channels]
      // [F, channels] becomes [1, channels, F, 1], which broadcasts over batch and frames. The
      // scaled rows are added before the output is saved, so level 0's skip connection carries
      // them as well.
      const mx::array rows = mx::reshape(mx::transpose(emb), {1, emb.shape(1), F, 1});
      x = mx::fast::multiply_add(rows, mx::array(freqEmbScale), x);
    }
    saved.push_back(x);
    e += 1.0f;
  }
  checkpoint(monitor);

  if (config.tLayers > 0) {
    std::optional<SeparationMonitor> inner;
    if (monitor) inner = monitor->scoped(e / G, (e + static_cast<float>(config.tLayers)) / G);
    if (channelUpsampler && channelDownsampler && channelUpsamplerT && channelDownsamplerT) {
      const int64_t Cb = x.shape(1), F = x.shape(2), Tf = x.shape(3);
      // Frequency and time are flattened into one axis for the 1-D convolution. Its kernel is 1,
      // so each position is mapped alone and nothing mixes where one row ends and the next begins.
      mx::array up = mx::reshape((*channelUpsampler)(mx::reshape(x, {B, Cb, F * Tf})), {B, -1, F, Tf});
      mx::array upT = (*channelUpsamplerT)(xt);
      std::tie(up, upT) = crosstransformer->forward(up, upT, inner);
      x = mx::reshape((*channelDownsampler)(mx::reshape(up, {B, up.shape(1), F * Tf})), {B, Cb, F, Tf});
      xt = (*channelDownsamplerT)(upT);
    } else {
      std::tie(x, xt) = crosstransformer->forward(x, xt, inner);
    }
    e += static_cast<float>(config.tLayers);
  }
  const Clock::time_point t2 = profiling ? Clock::now() : t0;

  // The constructor gives each level a time decoder, so this is 0 and both branches advance on
  // each pass of the loop.
  const int64_t offset = depth - static_cast<int64_t>(tdecoder.size());
  for (int64_t j = 0; j < depth; ++j) {
    report(monitor, e / G, "Decoder " + std::to_string(j + 1) + "/" + std::to_string(depth));
    checkpoint(monitor);
    const mx::array skip = saved.back();
    saved.pop_back();
    const int64_t length = lengths.back();
    lengths.pop_back();
    x = (*decoder[size_t(j)])(x, skip, length).first;
    if (j >= offset) {
      const int64_t lengthT = lengthsT.back();
      lengthsT.pop_back();
      const mx::array skipT = savedT.back();
      savedT.pop_back();
      xt = (*tdecoder[size_t(j - offset)])(xt, skipT, lengthT).first;
    }
    e += 1.0f;
  }
  report(monitor, e / G, "Output");
  checkpoint(monitor);

  x = mx::reshape(x, {B, S, -1, x.shape(-2), x.shape(-1)});
  // The added axis stands for the sources: all sources of an item are scaled back with the
  // statistics of its mixture.
  x = mx::fast::multiply_add(x, mx::expand_dims(sd, 1), mx::expand_dims(mean, 1));
  const int64_t inverseLength = padded ? trainLength : L;
  x = htdemucs::ispec(spectral, htdemucs::mask(x), inverseLength);
  const Clock::time_point t3 = profiling ? Clock::now() : t0;

  xt = mx::reshape(xt, {B, S, -1, xt.shape(-1)});
  xt = mx::fast::multiply_add(xt, mx::expand_dims(sdT, 1), mx::expand_dims(meanT, 1));
  // The sum needs equal lengths, so the longer branch is trimmed to the shorter.
  if (xt.shape(-1) > x.shape(-1)) {
    xt = centreCrop(xt, x.shape(-1));
  } else if (x.shape(-1) > xt.shape(-1)) {
    x = centreCrop(x, xt.shape(-1));
  }
  mx::array out = mx::add(xt, x);
  out = mx::slice_axis(out, -1, 0, inverseLength);
  // The zeros were appended at the end, so cutting there restores the caller's length.
  if (padded) out = mx::slice_axis(out, -1, 0, L);

  if (profiling) {
    const Clock::time_point t4 = Clock::now();
    char line[256];
    const int n = std::snprintf(line, sizeof line,
                                "HTDemucs profile ms: spec=%.2f core=%.2f ispec=%.2f tail=%.2f total=%.2f\n",
                                msBetween(t0, t1), msBetween(t1, t2), msBetween(t2, t3), msBetween(t3, t4),
                                msBetween(t0, t4));
    // snprintf returns the length the full text would have had, so the count is capped at the 255
    // characters the buffer can hold. A formatting error prints nothing.
    if (n > 0) {
      const ssize_t ignored = ::write(2, line, static_cast<size_t>(std::min<int>(n, int(sizeof line) - 1)));
      (void)ignored;
    }
  }
  return out;
}

}  // namespace demucs
