/*
 * Reads the network's parameters and decides separately whether a graph can be built from them.
 * fromJSON only collects values; checkLimits must accept them before sizes are narrowed to 32
 * bits. It walks the layers as the DemucsGraph constructor does, with the same layerWidths, so
 * that the sizes it tests are the ones that get built. A failed check ends in refuse(), which
 * throws, so code after a check can rely on it.
 */
#include "demucs/networks/demucs_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "demucs/api/demucs_error.h"

namespace demucs {

namespace {

constexpr int64_t maxLayers = 64;
constexpr int64_t maxDConvDepth = 31;                      // dilation 2^(depth-1) fits 32 bits
// The defaults stay far below this: (8 + 4) x 4^6 = 49152.
constexpr int64_t maxLengthSpan = int64_t{1} << 40;        // bound of (kernel + stride) x stride^depth
constexpr int64_t int32Max = std::numeric_limits<int32_t>::max();

[[noreturn]] void refuse(const std::string& text) {
  throw DemucsError::unsupportedModelBackend("Demucs configuration: " + text);
}

// Stream formatting keeps small values readable: 1e-8 prints in exponent form, where
// std::to_string would show 0.000000.
std::string realText(float v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

void requireRange(const char* key, int64_t value, int64_t lo, int64_t hi) {
  if (value < lo || value > hi) {
    refuse(std::string("\"") + key + "\" " + std::to_string(value) + " is outside " + std::to_string(lo) +
           " ... " + std::to_string(hi));
  }
}

void requireFinite(const char* key, float value) {
  if (!std::isfinite(value)) refuse(std::string("\"") + key + "\" " + realText(value) + " is not finite");
}

// a x b x ... within 64 bits, else a refusal naming what the product sizes.
int64_t product(const std::string& what, std::initializer_list<int64_t> factors) {
  int64_t p = 1;
  for (int64_t f : factors) {
    // On overflow the builtin leaves a wrapped value in p, but refuse() does not return, so it is
    // never used.
    if (__builtin_mul_overflow(p, f, &p)) refuse(what + " has more values than 64-bit sizes hold");
  }
  return p;
}

// A channel count that a layer of the library takes (32-bit sizes), and at least 1.
void requireWidth(const std::string& what, int64_t value) {
  // The upper bound matters because the graph casts these widths to int.
  if (value < 1 || value > int32Max) {
    refuse(what + " " + std::to_string(value) + " is outside 1 ... " + std::to_string(int32Max));
  }
}

void requireDivisible(const std::string& what, int64_t value, int64_t groups) {
  // groups must not be 0 here; checkLimits tests the range of norm_groups before any layer reaches
  // this.
  if (value % groups != 0) {
    refuse(what + " " + std::to_string(value) + " is not divisible by \"norm_groups\" " + std::to_string(groups));
  }
}

}  // namespace

DemucsRuntimeConfig DemucsRuntimeConfig::fromJSON(const ModelConfig& config) {
  const ModelConfig& p = ModelLoader::parameterObject(config);
  DemucsRuntimeConfig c;
  auto real = [&](const char* key, float fallback) {
    // Values beyond float range become infinities, which checkLimits refuses.
    return ModelLoader::singleValue(p, key, fallback);
  };
  c.sources = ModelLoader::sources(p);
  // Each fallback is the field's own current value, so the defaults are stated only in the struct.
  c.audioChannels = ModelLoader::intValue(p, "audio_channels", c.audioChannels);
  c.channels = ModelLoader::intValue(p, "channels", c.channels);
  c.growth = real("growth", c.growth);
  c.depth = ModelLoader::intValue(p, "depth", c.depth);
  c.rewrite = ModelLoader::boolValue(p, "rewrite", c.rewrite);
  c.lstmLayers = ModelLoader::intValue(p, "lstm_layers", c.lstmLayers);
  c.kernelSize = ModelLoader::intValue(p, "kernel_size", c.kernelSize);
  c.stride = ModelLoader::intValue(p, "stride", c.stride);
  c.context = ModelLoader::intValue(p, "context", c.context);
  c.normalize = ModelLoader::boolValue(p, "normalize", c.normalize);
  c.resample = ModelLoader::boolValue(p, "resample", c.resample);
  c.normStarts = ModelLoader::intValue(p, "norm_starts", c.normStarts);
  c.normGroups = ModelLoader::intValue(p, "norm_groups", c.normGroups);
  c.dconvMode = ModelLoader::intValue(p, "dconv_mode", c.dconvMode);
  c.dconvDepth = ModelLoader::intValue(p, "dconv_depth", c.dconvDepth);
  c.dconvComp = real("dconv_comp", c.dconvComp);
  c.dconvAttn = ModelLoader::intValue(p, "dconv_attn", c.dconvAttn);
  c.dconvLstm = ModelLoader::intValue(p, "dconv_lstm", c.dconvLstm);
  c.dconvInit = real("dconv_init", c.dconvInit);
  c.samplerate = ModelLoader::intValue(p, "samplerate", c.samplerate);
  c.segment = real("segment", c.segment);
  return c;
}

// Returns depth + 1 entries. The defaults give 64, 128, 256, 512, 1024, 2048 and then 4096, which
// no layer uses.
std::vector<int64_t> DemucsRuntimeConfig::layerWidths() const {
  std::vector<int64_t> widths;
  int64_t ch = channels;
  widths.push_back(ch);
  for (int64_t i = 0; i < depth; ++i) {
    // Computed in float32, so widths above 2^24 may be rounded. The graph and checkLimits both
    // take their widths from here and so see the same rounding.
    const float next = growth * static_cast<float>(ch);
    // 2^63 is exactly representable; every float below it truncates into int64.
    if (!std::isfinite(next) || next >= 9223372036854775808.0f || next < -9223372036854775808.0f) {
      refuse("the width after layer " + std::to_string(i) + " (\"growth\" " + realText(growth) + " x " +
             std::to_string(ch) + ") is not a 64-bit integer");
    }
    // Truncates towards zero: growth 1.5 on width 5 gives 7.5 and so 7. The range test has to come
    // first, because converting a float outside int64 is undefined.
    ch = static_cast<int64_t>(next);
    widths.push_back(ch);
  }
  return widths;
}

// The order matters: depth, kernel_size and stride are bounded first, since the loops and sums
// below would otherwise run too long or overflow.
void DemucsRuntimeConfig::checkLimits() const {
  if (sources.empty()) refuse("\"sources\" is empty");
  requireRange("depth", depth, 1, maxLayers);
  requireRange("audio_channels", audioChannels, 1, int32Max);
  requireRange("kernel_size", kernelSize, 1, int32Max);
  requireRange("stride", stride, 1, int32Max);
  // The limit keeps the decoder kernel 2 x context + 1 within 32 bits: 1073741823 gives exactly
  // 2147483647.
  requireRange("context", context, 0, (int32Max - 1) / 2);
  // No lower limit is needed, as every value below 1 means no bottleneck BLSTM.
  requireRange("lstm_layers", lstmLayers, std::numeric_limits<int64_t>::min(), maxLayers);
  requireRange("samplerate", samplerate, 1, std::numeric_limits<int64_t>::max());
  requireFinite("growth", growth);
  requireFinite("dconv_comp", dconvComp);
  requireFinite("dconv_init", dconvInit);
  requireFinite("segment", segment);
  if (!(segment > 0.0f)) refuse("\"segment\" " + realText(segment) + " is not above 0");

  // Valid lengths grow by at most (kernel + stride) x stride^depth over the input; keeping that
  // far below 2^63 keeps validLength exact for every length an input can have.
  int64_t span = kernelSize + stride;
  // Tested after every multiplication, so a large stride is refused at the first step that passes
  // the bound. The starting sum cannot overflow, as both terms fit 32 bits.
  for (int64_t i = 0; i < depth; ++i) {
    if (__builtin_mul_overflow(span, stride, &span) || span > maxLengthSpan) {
      refuse("\"stride\" " + std::to_string(stride) + " over \"depth\" " + std::to_string(depth) +
             " with \"kernel_size\" " + std::to_string(kernelSize) + " makes lengths beyond 2^40 samples");
    }
  }

  const int64_t S = static_cast<int64_t>(sources.size());
  const int64_t outChannels = product("the output", {audioChannels, S});
  requireWidth("the output channel count (\"audio_channels\" x sources)", outChannels);

  // Mode 1 puts a DConv in the encoder, 2 in the decoder, 3 in both and 0 in neither.
  const bool encoderDConv = (dconvMode & 1) != 0, decoderDConv = (dconvMode & 2) != 0;
  if (encoderDConv || decoderDConv) {
    requireRange("dconv_depth", dconvDepth, -maxDConvDepth, maxDConvDepth);
    if (dconvComp == 0.0f) refuse("\"dconv_comp\" is 0");
  }
  // With norm_starts at or above depth no layer has a group norm, so norm_groups is never used as
  // a divisor and may hold any value, even 0.
  const bool anyNorm = normStarts < depth;
  if (anyNorm) requireRange("norm_groups", normGroups, 1, int32Max);

  const std::vector<int64_t> widths = layerWidths();
  const int64_t decoderKernel = 2 * context + 1;
  int64_t chin = audioChannels;
  for (int64_t i = 0; i < depth; ++i) {
    const int64_t ch = widths[static_cast<size_t>(i)];
    const std::string layer = "layer " + std::to_string(i);
    // Checked before 2 x ch is formed below, which then cannot overflow 64 bits.
    requireWidth("the width of " + layer, ch);
    requireWidth("the rewrite width of " + layer, 2 * ch);
    // The decoder of a layer gives back the width its encoder took in, except at layer 0, which
    // yields every source at once: 2 audio channels x 4 sources = 8.
    const int64_t out = i == 0 ? outChannels : chin;
    product("the encoder convolution of " + layer, {ch, kernelSize, chin});
    product("the decoder convolution of " + layer, {out, kernelSize, ch});
    if (rewrite) {
      product("the encoder rewrite of " + layer, {2 * ch, ch});
      product("the decoder rewrite of " + layer, {2 * ch, decoderKernel, ch});
    }
    if (i >= normStarts) {
      requireDivisible("the width of " + layer, ch, normGroups);
      if (rewrite) requireDivisible("the rewrite width of " + layer, 2 * ch, normGroups);
      // Layer 0 is left out because its decoder ends in the transposed convolution, with no norm
      // after it.
      if (i > 0) requireDivisible("the decoder output of " + layer, out, normGroups);
    }
    if (encoderDConv || decoderDConv) {
      const float quotient = static_cast<float>(ch) / dconvComp;
      if (!std::isfinite(quotient) || std::trunc(quotient) > static_cast<float>(int32Max)) {
        refuse("the DConv width of " + layer + " (" + std::to_string(ch) + " / \"dconv_comp\" " +
               realText(dconvComp) + ") is not a 32-bit integer");
      }
      // At least one hidden channel: width 64 with dconv_comp 100 truncates to 0 and becomes 1.
      // With the default 4 it is 16.
      const int64_t hidden = std::max<int64_t>(static_cast<int64_t>(quotient), 1);
      product("the DConv of " + layer, {2 * ch, 3, hidden});
      const bool lstm = i >= dconvLstm, attn = i >= dconvAttn;
      if (lstm) product("the DConv BLSTM of " + layer, {8, hidden, hidden});
      // Only layers from dconv_attn onwards have heads to split the width between: 16 passes, 6 is
      // refused.
      if (attn && hidden % 4 != 0) {
        refuse("the DConv width of " + layer + " " + std::to_string(hidden) +
               " is not divisible by the 4 attention heads");
      }
    }
    chin = ch;
  }
  // After the loop chin is the deepest layer's width, which is the BLSTM's input size.
  if (lstmLayers >= 1) product("the bottleneck BLSTM", {8, chin, chin});
}

}  // namespace demucs
