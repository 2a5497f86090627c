/*
 * Builds and runs a U-shaped network on raw waveforms. The constructor checks the configuration,
 * then creates one encoder and one decoder block per layer, storing decoders deepest first.
 * forward() standardises and pads the mix, optionally doubles its rate, and stacks each encoder's
 * output; the decoders pop these in reverse and add them to their input. Rate, scale and length
 * are then undone in the opposite order, and the channels are split into sources.
 */
#include "demucs/networks/demucs_time.h"

#include <cmath>
#include <string>

#include "demucs/api/demucs_error.h"
#include "demucs/layers/dconv.h"
#include "demucs/layers/fused_kernels.h"
#include "demucs/layers/group_norm_parameters.h"
#include "demucs/layers/group_norms.h"
#include "demucs/layers/identity.h"
#include "demucs/layers/layout_wrappers.h"
#include "mx/fused.h"
#include "mx/ops.h"
#include "nn/activations.h"

namespace demucs {

namespace {

// The cast is to a reference, so a layer that is not a DemucsUnaryLayer throws std::bad_cast.
mx::array call(const std::shared_ptr<nn::Module>& layer, const mx::array& x) {
  return dynamic_cast<DemucsUnaryLayer&>(*layer)(x);
}

// First half of the channels times the sigmoid of the second half.
mx::array glu(const mx::array& y) { return mx::fast::glu(y, 1); }

// GELU and GLU of norm(x): one fused pass when the norm is a group norm.
mx::array normGelu(const std::shared_ptr<nn::Module>& norm, const mx::array& x) {
  if (const auto* gn = dynamic_cast<const GroupNormParameters*>(norm.get())) {
    return fusedGroupNormGELU(x, gn->weight(), gn->bias(), gn->groupCount(), gn->eps());
  }
  return nn::gelu(call(norm, x));
}

mx::array normGlu(const std::shared_ptr<nn::Module>& norm, const mx::array& x) {
  if (const auto* gn = dynamic_cast<const GroupNormParameters*>(norm.get())) {
    return fusedGroupNormGLU(x, gn->weight(), gn->bias(), gn->groupCount(), gn->eps());
  }
  return glu(call(norm, x));
}

// The last axis of x cut to [start, start + length).
mx::array cropLast(const mx::array& x, int64_t start, int64_t length) {
  return mx::slice_axis(x, x.ndim() - 1, start, start + length);
}

// The cast itself tests nothing, so a new size passed through here needs its own limit in
// checkLimits.
int narrow(int64_t v) { return static_cast<int>(v); }  // sizes already checked by checkLimits

// Runs inside the constructor's initialiser list, so a bad configuration throws before any layer
// is allocated.
const DemucsRuntimeConfig& checked(const DemucsRuntimeConfig& config) {
  config.checkLimits();
  return config;
}

}  // namespace

// The list is still empty here; DemucsGraph's constructor appends the layers afterwards.
DemucsEncoderBlock::DemucsEncoderBlock() { registerModuleList("layers", layers); }

// Expects convolution, norm and identity at 0 to 2, then an optional DConv, then an optional
// rewrite convolution with its norm and identity. The identities are never called, but they hold
// their places in the list and so keep the indices of later layers.
mx::array DemucsEncoderBlock::callAsFunction(const mx::array& input) {
  // Without a norm after it, a convolution's activation runs in its own kernel.
  mx::array x = isIdentity(layers[1]) ? convolveThen(*layers[0], input, mx::fast::ConvActivation::gelu)
                                      : normGelu(layers[1], call(layers[0], input));
  // g is the index of the rewrite convolution: 3 without a DConv, 4 with one.
  size_t g = 3;
  if (layers.size() >= 4 && dynamic_cast<DConv*>(layers[3].get()) != nullptr) {
    x = call(layers[3], x);
    g = 4;
  }
  // The list ends here when rewrite is off.
  if (g == layers.size()) return x;
  if (g + 1 >= layers.size() || isIdentity(layers[g + 1])) return convolveThen(*layers[g], x, mx::fast::ConvActivation::glu);
  return normGlu(layers[g + 1], call(layers[g], x));
}

DemucsDecoderBlock::DemucsDecoderBlock(bool last) : isLast(last) { registerModuleList("layers", layers); }

// Runs the optional rewrite group, the optional DConv and then the transposed convolution. Which
// ones are present is read from the layer types, so f moves past each one found.
mx::array DemucsDecoderBlock::callAsFunction(const mx::array& input) {
  mx::array x = input;
  size_t f = 0;
  if (!layers.empty() && dynamic_cast<Conv1dNCL*>(layers[0].get()) != nullptr) {
    x = isIdentity(layers[1]) ? convolveThen(*layers[0], x, mx::fast::ConvActivation::glu)
                              : normGlu(layers[1], call(layers[0], x));
    f = 3;
  }
  if (f < layers.size() && dynamic_cast<DConv*>(layers[f].get()) != nullptr) {
    x = call(layers[f], x);
    ++f;
  }
  const mx::array r = call(layers[f], x);
  // The outermost block returns the bare convolution, because a GELU would squash the negative
  // half of the waveform.
  if (isLast || f + 1 >= layers.size()) return r;
  return normGelu(layers[f + 1], r);
}

DemucsGraph::DemucsGraph(const DemucsRuntimeConfig& c) : config(checked(c)) {
  const int64_t S = static_cast<int64_t>(config.sources.size());
  const std::vector<int64_t> widths = config.layerWidths();
  const bool encoderDConv = (config.dconvMode & 1) != 0, decoderDConv = (config.dconvMode & 2) != 0;
  const int kernel = narrow(config.kernelSize), stride = narrow(config.stride);
  int64_t chin = config.audioChannels;
  for (int64_t i = 0; i < config.depth; ++i) {
    const int64_t ch = widths[static_cast<size_t>(i)];
    // Layers before norm_starts get an identity in the norm's place, so list positions do not
    // depend on it.
    auto norm = [&](int64_t channels) -> std::shared_ptr<nn::Module> {
      if (i >= config.normStarts) return std::make_shared<GroupNormNCL>(narrow(config.normGroups), narrow(channels), 1e-5f);
      return std::make_shared<DemucsIdentity>();
    };
    auto dconv = [&]() -> std::shared_ptr<nn::Module> {
      return std::make_shared<DConv>(ch, config.dconvComp, config.dconvDepth, config.dconvInit, 3,
                                     i >= config.dconvLstm, i >= config.dconvAttn);
    };

    auto enc = std::make_shared<DemucsEncoderBlock>();
    enc->layers.push_back(std::make_shared<Conv1dNCL>(narrow(chin), narrow(ch), kernel, stride, 0, 1, 1, true));
    enc->layers.push_back(norm(ch));
    enc->layers.push_back(std::make_shared<DemucsIdentity>());
    if (encoderDConv) enc->layers.push_back(dconv());
    if (config.rewrite) {
      enc->layers.push_back(std::make_shared<Conv1dNCL>(narrow(ch), narrow(2 * ch), 1, 1, 0, 1, 1, true));
      enc->layers.push_back(norm(2 * ch));
      enc->layers.push_back(std::make_shared<DemucsIdentity>());
    }
    encoder.push_back(enc);

    const int64_t out = i == 0 ? config.audioChannels * S : chin;
    auto dec = std::make_shared<DemucsDecoderBlock>(i == 0);
    if (config.rewrite) {
      dec->layers.push_back(std::make_shared<Conv1dNCL>(narrow(ch), narrow(2 * ch), narrow(2 * config.context + 1),
                                                        1, narrow(config.context), 1, 1, true));
      dec->layers.push_back(norm(2 * ch));
      dec->layers.push_back(std::make_shared<DemucsIdentity>());
    }
    if (decoderDConv) dec->layers.push_back(dconv());
    // Uses the encoder's kernel and stride, so it turns n frames back into (n - 1) x stride +
    // kernel samples, the formula validLength relies on.
    dec->layers.push_back(std::make_shared<ConvTranspose1dNCL>(narrow(ch), narrow(out), kernel, stride, 0, 1, 0, true));
    if (i > 0) {
      dec->layers.push_back(norm(out));
      dec->layers.push_back(std::make_shared<DemucsIdentity>());
    }
    // Inserted at the front, so the deepest layer decodes first and layer 0 last, matching the
    // order in which forward() pops the skips.
    decoder.insert(decoder.begin(), dec);
    chin = ch;
  }
  // The bottleneck runs on the deepest encoder's output, whose width is chin here (the width
  // computed after the last layer is twice that and belongs to no layer).
  if (config.lstmLayers >= 1) {
    lstm = std::make_shared<DemucsBLSTM>(narrow(chin), narrow(config.lstmLayers), std::nullopt, false);
  }
  registerModuleList("encoder", encoder);
  registerModuleList("decoder", decoder);
  // lstm stays null when lstm_layers is below 1; forward() tests for that.
  registerModule("lstm", lstm);
}

// Gives the length at which the encoder strides leave no remainder, by counting frames down
// through the layers and expanding them back up. With the defaults 44100 doubles to 88200, shrinks
// to 21 frames, expands to 91476 and halves to 45738.
int64_t DemucsGraph::validLength(int64_t length) const {
  // The upper limit leaves room for the doubling below.
  if (length < 0 || length > (int64_t{1} << 60)) {
    throw DemucsError::invalidParameter("validLength needs a length in 0 ... 2^60, got " + std::to_string(length));
  }
  const auto s = static_cast<double>(config.stride);
  int64_t L = length;
  if (config.resample) L *= 2;
  for (int64_t i = 0; i < config.depth; ++i) {
    // An input shorter than the kernel still counts as one frame: length 2 with kernel 8 and
    // stride 4 gives 0, raised to 1.
    L = std::max<int64_t>(static_cast<int64_t>(std::ceil(static_cast<double>(L - config.kernelSize) / s)) + 1, 1);
  }
  for (int64_t i = 0; i < config.depth; ++i) L = (L - 1) * config.stride + config.kernelSize;
  if (config.resample) L = static_cast<int64_t>(std::ceil(static_cast<double>(L) * 0.5));
  return L;
}

mx::array DemucsGraph::forward(const mx::array& mix, const std::optional<SeparationMonitor>& monitor) {
  if (mix.ndim() != 3 || mix.shape(1) != config.audioChannels) {
    throw DemucsError::invalidAudioShape(mix.shape());
  }
  const int64_t B = mix.shape(0), T = mix.shape(2);
  const int64_t S = static_cast<int64_t>(config.sources.size()), C = config.audioChannels;
  // Returns early, since a mean over no samples is undefined.
  if (T == 0) return mx::zeros({B, S, C, 0}, mix.dtype());

  // Standardise by the mono mix: mean and population std over time, per batch item.
  mx::array x = mix;
  mx::array mean(0.0f), sd(1.0f);
  if (config.normalize) {
    // The kept axes give mean and sd the shape [B, 1, 1], which broadcasts over channels and time.
    const mx::array mono = mx::mean(x, 1, true);
    mean = mx::mean(mono, -1, true);
    sd = mx::std(mono, -1, true, 0);
    // The 1e-5 keeps a silent item, whose deviation is 0, from dividing by zero.
    x = mx::fast::subtract_divide(x, mean, mx::array(1e-5f) + sd);
  }

  const int64_t delta = validLength(T) - T;
  // An odd surplus puts the extra sample at the end: 5 becomes 2 and 3. The final crop also starts
  // at half the surplus, so the output lines up with the mix.
  if (delta > 0) x = mx::pad(x, {{0, 0}, {0, 0}, {delta / 2, delta - delta / 2}});
  if (config.resample) x = metalResample2x(x);

  // One step per block plus one for the LSTM: depth 6 gives 13, with encoders at 0 to 5, the LSTM
  // at 6 and decoders at 7 to 12.
  const float G = static_cast<float>(2 * config.depth + 1);
  const std::string n = std::to_string(config.depth);
  std::vector<mx::array> saved;
  int64_t e = 0;
  for (const auto& block : encoder) {
    if (monitor) {
      monitor->report(static_cast<float>(e) / G, "Encoder " + std::to_string(e + 1) + "/" + n);
      monitor->checkpoint();
    }
    x = (*block)(x);
    saved.push_back(x);
    ++e;
  }
  // Reported even without an LSTM, so the fractions depend on depth alone.
  if (monitor) {
    monitor->report(static_cast<float>(e) / G, "LSTM");
    monitor->checkpoint();
  }
  if (lstm) x = (*lstm)(x);
  int64_t i = 0;
  for (const auto& block : decoder) {
    ++e;
    ++i;
    if (monitor) {
      monitor->report(static_cast<float>(e) / G, "Decoder " + std::to_string(i) + "/" + n);
      monitor->checkpoint();
    }
    mx::array skip = saved.back();
    saved.pop_back();
    const int64_t d = skip.shape(-1) - x.shape(-1);
    // Centres the longer skip on the decoder's input so that the two can be added.
    if (d > 0) skip = cropLast(skip, d / 2, x.shape(-1));
    x = (*block)(x + skip);
  }

  if (config.resample) x = metalResampleHalf(x);
  if (config.normalize) x = mx::fast::multiply_add(x, sd, mean);  // otherwise std 1 and mean 0
  const int64_t d = x.shape(-1) - T;
  if (d > 0) x = cropLast(x, d / 2, T);
  // Splits the S x C channels with the source as the outer index: with stereo audio, channels 0
  // and 1 belong to the first source.
  return mx::reshape(x, {B, S, C, -1});
}

}  // namespace demucs
