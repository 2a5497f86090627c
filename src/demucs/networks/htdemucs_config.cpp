/*
 * Turns a parameter object into typed settings and decides whether a network can be built from
 * them. Reading and judging are separate: fromJSON() takes what it finds, and checkLimits() later
 * throws on the first setting, or combination of settings, that would break a layer or leave the
 * two halves of the U-Net with different sizes. The checks run from single values to the per-level
 * plan and then to relations between levels, since the later ones divide by and multiply values
 * the earlier ones have bounded.
 */
#include "demucs/networks/htdemucs_config.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "demucs/api/demucs_error.h"
#include "demucs/networks/htdemucs_levels.h"

namespace demucs {

namespace {


// Sizes reach some layers as int, so 64-bit settings are held against this bound before they are
// narrowed.
constexpr int64_t intMax = std::numeric_limits<int>::max();

[[noreturn]] void refuse(const std::string& text) {
  throw DemucsError::unsupportedModelBackend("HTDemucs configuration: " + text);
}

// Stream formatting keeps small reals readable in messages: 1e-7 appears as 1e-07, where
// std::to_string would give 0.000000.
template <class T>
std::string show(T v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

void atLeast(const char* key, int64_t value, int64_t minimum) {
  if (value < minimum) {
    refuse(std::string("\"") + key + "\" must be >= " + std::to_string(minimum) + ", got " + std::to_string(value));
  }
}

// Refuses NaN as well as both infinities.
void finite(const char* key, float value) {
  if (!std::isfinite(value)) refuse(std::string("\"") + key + "\" must be finite, got " + show(value));
}

// groups must be at least 1, or the remainder divides by zero; checkLimits() tests norm_groups
// before it calls this. 48 channels in 4 groups pass, 50 leave a remainder of 2 and are refused.
void groupsDivide(int64_t channelCount, int64_t groups, const std::string& where) {
  if (channelCount % groups != 0) {
    refuse(where + " has " + std::to_string(channelCount) + " channels, not divisible by \"norm_groups\" " +
           std::to_string(groups));
  }
}

// floor(a / b) for b > 0.
int64_t floorDiv(int64_t a, int64_t b) {
  // Division in C++ rounds toward zero, so a negative quotient with a remainder is lowered by one:
  // -4 / 16 gives 0 and becomes -1, while -8 / 4 is exact and stays -2.
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

// Integer and boolean settings fall back to the member's initial value. The real ones have their
// fallback written here as a literal, so changing such a default in the struct alone does not
// change what a configuration without the key gets.
HTDemucsRuntimeConfig HTDemucsRuntimeConfig::fromJSON(const ModelConfig& config) {
  const ModelConfig& p = ModelLoader::parameterObject(config);
  HTDemucsRuntimeConfig c;
  c.sources = ModelLoader::sources(p);
  c.audioChannels = ModelLoader::intValue(p, "audio_channels", c.audioChannels);
  c.channels = ModelLoader::intValue(p, "channels", c.channels);
  // Has no fallback: an empty optional means the time branch starts from "channels", as the
  // message in checkLimits() also reports it.
  c.channelsTime = ModelLoader::integralNumber(p, "channels_time");
  c.growth = ModelLoader::intValue(p, "growth", c.growth);
  c.nFFT = ModelLoader::intValue(p, "nfft", c.nFFT);
  c.wienerIters = ModelLoader::intValue(p, "wiener_iters", c.wienerIters);
  c.cac = ModelLoader::boolValue(p, "cac", c.cac);
  c.depth = ModelLoader::intValue(p, "depth", c.depth);
  c.rewrite = ModelLoader::boolValue(p, "rewrite", c.rewrite);
  c.freqEmb = ModelLoader::singleValue(p, "freq_emb", 0.2);
  c.embScale = ModelLoader::singleValue(p, "emb_scale", 10.0);
  c.embSmooth = ModelLoader::boolValue(p, "emb_smooth", c.embSmooth);
  c.kernelSize = ModelLoader::intValue(p, "kernel_size", c.kernelSize);
  c.timeStride = ModelLoader::intValue(p, "time_stride", c.timeStride);
  c.stride = ModelLoader::intValue(p, "stride", c.stride);
  c.context = ModelLoader::intValue(p, "context", c.context);
  c.contextEnc = ModelLoader::intValue(p, "context_enc", c.contextEnc);
  c.normStarts = ModelLoader::intValue(p, "norm_starts", c.normStarts);
  c.normGroups = ModelLoader::intValue(p, "norm_groups", c.normGroups);
  c.dconvMode = ModelLoader::intValue(p, "dconv_mode", c.dconvMode);
  c.dconvDepth = ModelLoader::intValue(p, "dconv_depth", c.dconvDepth);
  c.dconvComp = ModelLoader::singleValue(p, "dconv_comp", 8.0);
  c.dconvInit = ModelLoader::singleValue(p, "dconv_init", 0.001);
  c.bottomChannels = ModelLoader::intValue(p, "bottom_channels", c.bottomChannels);
  c.tLayers = ModelLoader::intValue(p, "t_layers", c.tLayers);
  c.tHiddenScale = ModelLoader::singleValue(p, "t_hidden_scale", 4.0);
  c.tHeads = ModelLoader::intValue(p, "t_heads", c.tHeads);
  c.tNormFirst = ModelLoader::boolValue(p, "t_norm_first", c.tNormFirst);
  c.tNormOut = ModelLoader::boolValue(p, "t_norm_out", c.tNormOut);
  c.tCrossFirst = ModelLoader::boolValue(p, "t_cross_first", c.tCrossFirst);
  c.tLayerScale = ModelLoader::boolValue(p, "t_layer_scale", c.tLayerScale);
  c.tWeightPosEmbed = ModelLoader::singleValue(p, "t_weight_pos_embed", 1.0);
  c.tSinRandomShift = ModelLoader::intValue(p, "t_sin_random_shift", c.tSinRandomShift);
  c.tMaxPeriod = ModelLoader::singleValue(p, "t_max_period", 10000.0);
  c.samplerate = ModelLoader::intValue(p, "samplerate", c.samplerate);
  c.segment = ModelLoader::singleValue(p, "segment", 8.0);
  c.useTrainSegment = ModelLoader::boolValue(p, "use_train_segment", c.useTrainSegment);
  return c;
}

// bottom_channels wins when it is positive; otherwise this is the width of the deepest level. 48
// channels, growth 2 and depth 4 give 48, 96, 192, 384. The product is not checked for overflow
// here, so checkLimits() calls this only after the level plan has refused widths that overflow.
int64_t HTDemucsRuntimeConfig::transformerWidth() const {
  if (bottomChannels > 0) return bottomChannels;
  int64_t d = channels;
  for (int64_t i = 1; i < depth; ++i) d *= growth;
  return d;
}

// Computed in single precision and cut toward zero: 0.5 s at 11025 Hz is 5512.5 and gives 5512.
// The product must fit the integer type, which checkLimits() tests only while use_train_segment is
// on.
int64_t HTDemucsRuntimeConfig::trainLength() const {
  return static_cast<int64_t>(segment * static_cast<float>(samplerate));
}

// The order matters: minimums come first because the level plan and the remainders below divide by
// these values, and real numbers are proved finite before they are compared or multiplied.
void HTDemucsRuntimeConfig::checkLimits() const {
  if (sources.empty()) refuse("\"sources\" is empty");
  atLeast("depth", depth, 1);
  atLeast("t_layers", tLayers, 0);
  atLeast("stride", stride, 1);
  atLeast("kernel_size", kernelSize, 1);
  atLeast("time_stride", timeStride, 1);
  atLeast("channels", channels, 1);
  if (channelsTime) atLeast("channels_time", *channelsTime, 1);
  atLeast("growth", growth, 1);
  atLeast("audio_channels", audioChannels, 1);
  atLeast("t_heads", tHeads, 1);
  atLeast("norm_groups", normGroups, 1);
  atLeast("samplerate", samplerate, 1);
  atLeast("context", context, 0);
  atLeast("context_enc", contextEnc, 0);
  // A hop of 1 (nfft below 8) leaves the padded transform one frame short of the kept range.
  atLeast("nfft", nFFT, 8);
  finite("freq_emb", freqEmb);
  finite("emb_scale", embScale);
  finite("dconv_comp", dconvComp);
  finite("dconv_init", dconvInit);
  finite("t_hidden_scale", tHiddenScale);
  finite("t_weight_pos_embed", tWeightPosEmbed);
  finite("t_max_period", tMaxPeriod);
  finite("segment", segment);
  if (!(tMaxPeriod > 0.0f)) refuse("\"t_max_period\" must be > 0, got " + show(tMaxPeriod));
  if (!cac) refuse("\"cac\" false is not supported (the network is defined on complex channels)");
  if (nFFT > intMax) refuse("\"nfft\" " + std::to_string(nFFT) + " is beyond 32 bits");
  // Half of the range keeps 2 * context_enc + 1 within int: the largest accepted value,
  // 1073741823, gives exactly 2147483647. The same bound holds for context.
  if (contextEnc > (intMax - 1) / 2) refuse("\"context_enc\" " + std::to_string(contextEnc) + " is too large");
  if (context > (intMax - 1) / 2) refuse("\"context\" " + std::to_string(context) + " is too large");

  // Widths, frequency rows and weight sizes of every level (refuses overflowing widths).
  const std::vector<HTDemucsLevel> levels = htdemucsLevels(*this);

  for (const HTDemucsLevel& L : levels) {
    const std::string at = "level " + std::to_string(L.index);
    // The graph pairs each spectral level with a time level, so a level without frequency rows to
    // work on has no place in it.
    if (!L.freq) {
      refuse(at + " has " + std::to_string(L.freqs) +
             " frequency row(s): every level must be a frequency level (lower \"depth\" or raise \"nfft\")");
    }
    // Only levels with group normalisation are bound by norm_groups. The doubled counts are those
    // of the rewrite convolutions.
    if (L.norm) {
      groupsDivide(L.choutZ, normGroups, "spectral encoder " + at);
      groupsDivide(L.chout, normGroups, "time encoder " + at);
      if (rewrite) {
        groupsDivide(2 * L.choutZ, normGroups, "spectral encoder rewrite " + at);
        groupsDivide(2 * L.chout, normGroups, "time encoder rewrite " + at);
      }
      groupsDivide(L.decOutZ, normGroups, "spectral decoder " + at);
      groupsDivide(2 * L.choutZ, normGroups, "spectral decoder rewrite " + at);
      groupsDivide(L.decOut, normGroups, "time decoder " + at);
      groupsDivide(2 * L.chout, normGroups, "time decoder rewrite " + at);
    }
  }

  const int64_t d0 = levels.back().choutZ;
  const int64_t d = transformerWidth();
  // These width checks apply with t_layers 0 too, because the graph builds the transformer
  // regardless. Attention shares the width equally among its heads: 384 over 8 heads leaves 48
  // each.
  if (d > intMax) refuse("transformer width " + std::to_string(d) + " is beyond 32 bits");
  if (d % 4 != 0) refuse("transformer width " + std::to_string(d) + " is not a multiple of 4");
  if (d % tHeads != 0) {
    refuse("transformer width " + std::to_string(d) + " is not a multiple of \"t_heads\" " + std::to_string(tHeads));
  }
  if (tLayers > intMax) refuse("\"t_layers\" " + std::to_string(tLayers) + " is too large");
  if (tLayers > 0) {
    // A width of 384 with scale 4 gives 1536. The upper bound is written as 2^31 because that is
    // exact in single precision, whereas the largest int is not; a negative scale fails the lower
    // bound.
    const float ff = tHiddenScale * static_cast<float>(d);
    if (!std::isfinite(ff) || ff < 1.0f || ff >= 2147483648.0f) {
      refuse("feed-forward width \"t_hidden_scale\" x " + std::to_string(d) + " = " + show(ff) +
             " is not usable");
    }
    // Both branches enter the same transformer, and the channel converters of both are built from
    // the spectral width, so the bottlenecks must agree. Without layers the branches never meet
    // there and may differ.
    const int64_t dT = levels.back().chout;
    if (dT != d0) {
      refuse("\"channels_time\" " + std::to_string(channelsTime.value_or(channels)) + " differs from \"channels\" " +
             std::to_string(channels) + " while the transformer has layers");
    }
  }

  // The frequency embedding is added to the rows of level 0's output.
  const int64_t count = htdemucsFreqEmbCount(*this);
  if (count < levels.front().rowsOut) {
    refuse("the frequency embedding has " + std::to_string(count) + " rows but level 0 gives " +
           std::to_string(levels.front().rowsOut) + " (\"kernel_size\" " + std::to_string(kernelSize) +
           ", \"stride\" " + std::to_string(stride) + ")");
  }
  for (const HTDemucsLevel& L : levels) {
    // A kernel wider than the padded rows has no position to be applied at, so the row count
    // compared below would mean nothing.
    if (L.rowsIn + 2 * L.pad < L.kernel) {
      refuse("level " + std::to_string(L.index) + " has " + std::to_string(L.rowsIn) +
             " frequency rows, fewer than its kernel " + std::to_string(L.kernel));
    }
    // Rows out of the transposed convolution, less the padding dropped at both ends. 512 rows with
    // stride 4, kernel 8 and pad 2 give 511 * 4 + 8 - 4 = 2048. The match must be exact because
    // forward() hands a decoder the frame count to restore but no row count.
    int64_t back = (L.rowsOut - 1) * L.stride + L.kernel;
    if (L.pad > 0) back = std::max<int64_t>(0, back - 2 * L.pad);
    if (back != L.rowsIn) {
      refuse("the spectral decoder of level " + std::to_string(L.index) + " gives " + std::to_string(back) +
             " frequency rows for the encoder's " + std::to_string(L.rowsIn) + " (\"kernel_size\" " +
             std::to_string(kernelSize) + ", \"stride\" " + std::to_string(stride) + ")");
    }
  }
  // Time branch: for an input T that is a multiple of the stride the decoder's transposed
  // convolution yields (T + 2p − K) rounded down to the stride, plus K, and must still reach
  // p + T after dropping p samples.
  {
    // Kernel 8 and stride 4 give p = 2 and 4 * -1 + 8 - 2 = 2, which passes; stride 16 gives 16 *
    // -1 + 8 - 2 = -10 and is refused. 2p - K is negative for each valid kernel, so rounding
    // toward zero would let stride 16 through.
    const int64_t K = kernelSize, S = stride, p = kernelSize / 4;
    if (S * floorDiv(2 * p - K, S) + K - p < 0) {
      refuse("the time decoders cannot give back their encoders' lengths (\"kernel_size\" " + std::to_string(K) +
             ", \"stride\" " + std::to_string(S) + ")");
    }
  }

  // Mirrors the product in trainLength(), whose conversion to an integer is defined only within
  // range. Two finite factors can still overflow to infinity, so the product needs its own test.
  // With the option off the length is not used, and a zero or negative segment is accepted.
  if (useTrainSegment) {
    const float product = segment * static_cast<float>(samplerate);
    if (!std::isfinite(product) || !(product > 0.0f) || product >= 2147483648.0f) {
      refuse("the training length \"segment\" x \"samplerate\" = " + show(product) +
             " must be finite, positive and below 2^31 while \"use_train_segment\" is on");
    }
  }
}

}  // namespace demucs
