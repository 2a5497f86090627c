/*
 * Builds and runs a U-Net over the spectrogram, with an optional second one over the waveform. The
 * constructor walks the level table once, appending encoders and putting each decoder at the
 * front, so that decoder k undoes encoder depth - 1 - k. forward() standardises the mixture,
 * pushes each spectral level's input length and output on stacks, and lets the decoders pop them
 * in reverse. The result is scaled back, inverted to samples and, when hybrid, added to the
 * waveform branch's. The stacks and statistics are local to one pass.
 */
#include "demucs/networks/hdemucs.h"

#include <cmath>
#include <string>

#include "demucs/api/demucs_error.h"
#include "demucs/layers/layer_error.h"
#include "demucs/networks/hybrid_steps.h"
#include "demucs/layers/multi_wrap.h"
#include "demucs/networks/htdemucs_spectral.h"
#include "mx/fused.h"
#include "mx/ops.h"
#include "nn/error.h"

namespace demucs {

namespace {

// config is the first member declared, so calling this in its initialiser makes a bad
// configuration throw before nFFT sizes the transform or a level is built.
const HDemucsRuntimeConfig& checked(const HDemucsRuntimeConfig& c) {
  c.checkLimits();
  return c;
}



// The list mixes HEncLayer and MultiWrapEnc and is therefore stored as nn::Module; the cast
// recovers the interface forward() calls on both. The entry must not be null.
HEncoderLayer& encoderLayer(const std::shared_ptr<nn::Module>& m) {
  auto* layer = dynamic_cast<HEncoderLayer*>(m.get());
  if (layer == nullptr) throw LayerError("encoder entry " + m->typeName() + " is not an HEncoderLayer");
  return *layer;
}

HDecoderLayer& decoderLayer(const std::shared_ptr<nn::Module>& m) {
  auto* layer = dynamic_cast<HDecoderLayer*>(m.get());
  if (layer == nullptr) throw LayerError("decoder entry " + m->typeName() + " is not an HDecoderLayer");
  return *layer;
}

// The stack must not be empty, as back() on an empty vector is undefined. In forward() the pushes
// and pops balance because the decoders mirror the encoders level by level.
template <class T>
T pop(std::vector<T>& stack) {
  T v = stack.back();
  stack.pop_back();
  return v;
}

}  // namespace

// The time lists get entries for frequency levels alone, so they can be shorter than the spectral
// lists; forward() allows for this when pairing them. Layer errors are rethrown as DemucsError,
// giving callers one type for a refused configuration.
HDemucsGraph::HDemucsGraph(const HDemucsRuntimeConfig& config_)
    : config(checked(config_)),
      hopLength(config_.nFFT / 4),
      freqEmbScale(config_.freqEmb),
      spectral(config_.nFFT, config_.nFFT / 4, true) {
  const HDemucsRuntimeConfig& c = config;
  try {
    // Bit 0 of dconvMode turns the DConv branch on in the encoders, bit 1 in the decoders: 1 means
    // encoders alone, 3 means both.
    const bool dconvEnc = (c.dconvMode & 1) != 0, dconvDec = (c.dconvMode & 2) != 0;
    for (const HDemucsLevel& L : hdemucsLevels(c)) {
      const bool first = L.index == 0;
      const HEncLayerParams enc{L.chinZ,     L.choutZ,     L.kernel,    L.stride,   c.normGroups, false,
                                L.freq,      dconvEnc,     L.norm,      c.contextEnc, c.dconvDepth, c.dconvComp,
                                c.dconvInit, L.padded,     c.rewrite,   L.lstm,     L.attn};
      if (L.multi) {
        encoder.push_back(std::make_shared<MultiWrapEnc>(enc, c.multiFreqs));
      } else {
        encoder.push_back(std::make_shared<HEncLayer>(enc));
      }
      if (c.hybrid && L.freq) {
        // The time layer takes c.kernelSize, not L.kernel, which shrinks to the row count at the
        // last frequency level. There L.lastFreq makes the time layer empty, and its output goes
        // to the spectral branch.
        tencoder.push_back(std::make_shared<HEncLayer>(L.chin, L.chout, c.kernelSize, c.stride, c.normGroups,
                                                       L.lastFreq, false, dconvEnc, L.norm, c.contextEnc,
                                                       c.dconvDepth, c.dconvComp, c.dconvInit, true, c.rewrite,
                                                       L.lstm, L.attn));
      }
      // The multi-band decoders' rewrite spans frames only; the plain levels' spans frequency too.
      const HDecLayerParams dec{L.choutZ,   L.decOutZ,   first,        L.kernel,     L.stride,
                                c.normGroups, false,     L.freq,       dconvDec,     L.norm,
                                c.context,  c.dconvDepth, c.dconvComp, c.dconvInit,  L.padded,
                                !L.multi,   c.rewrite,   L.lstm,       L.attn};
      if (L.multi) {
        decoder.insert(decoder.begin(), std::make_shared<MultiWrapDec>(dec, c.multiFreqs));
      } else {
        decoder.insert(decoder.begin(), std::make_shared<HDecLayer>(dec));
      }
      if (c.hybrid && L.freq) {
        tdecoder.insert(tdecoder.begin(),
                        std::make_shared<HDecLayer>(L.chout, L.decOut, first, c.kernelSize, c.stride, c.normGroups,
                                                    L.lastFreq, false, dconvDec, L.norm, c.context, c.dconvDepth,
                                                    c.dconvComp, c.dconvInit, true, true, c.rewrite, L.lstm, L.attn));
      }
      // One embedding row per frequency row left after level 0: with nfft 4096, kernel 8 and
      // stride 4, 2048 rows become 512.
      if (first && c.freqEmb > 0.0f) freqEmb = std::make_shared<ScaledEmbedding>(L.freqsAfter, L.choutZ, c.embScale);
    }
  } catch (const LayerError& e) {
    throw DemucsError::unsupportedModelBackend(std::string("HDemucs network cannot be built: ") + e.what());
  } catch (const nn::Error& e) {
    throw DemucsError::unsupportedModelBackend(std::string("HDemucs network cannot be built: ") + e.what());
  }
  registerModuleList("encoder", encoder);
  registerModuleList("decoder", decoder);
  registerModuleList("tencoder", tencoder);
  registerModuleList("tdecoder", tdecoder);
  registerModule("freq_emb", freqEmb);
}

mx::array HDemucsGraph::forward(const mx::array& input, const std::optional<SeparationMonitor>& monitor) {
  if (input.ndim() != 3 || input.shape(1) != config.audioChannels) {
    throw DemucsError::invalidAudioShape(input.shape());
  }
  // B: batch, C: audio channels, T: samples, S: sources, hl: hop; G: progress steps.
  const int64_t B = input.shape(0), C = input.shape(1), T = input.shape(2);
  const auto S = static_cast<int64_t>(config.sources.size());
  const int64_t depth = config.depth, hl = hopLength;
  const float G = static_cast<float>(2 * depth + 2);

  report(monitor, 0.0f, "STFT");
  checkpoint(monitor);
  // Tested after the first report, so even an empty mixture reports "STFT" and can be cancelled.
  if (T == 0) return mx::zeros({B, S, C, 0});

  // The padded transform: frames 2 ... le + 1 of a signal padded by (h/2)·3 on the left and to a
  // whole number of hops on the right; reflection padding, or zeros for the old hybrid models.
  DemucsComplexSpectrogram z = [&] {
    if (!config.hybridOld) return htdemucs::spec(spectral, input);
    // With hl = 1024 and T = 10000, le is 10 and pad 1536; the right side gets 1536 + 240, so the
    // padded length is 13 whole hops.
    const auto le = static_cast<int64_t>(std::ceil(static_cast<double>(T) / static_cast<double>(hl)));
    const int64_t pad = 3 * (hl / 2);
    const DemucsComplexSpectrogram full = spectral.stft(mx::pad(input, {{0, 0}, {0, 0}, {pad, pad + le * hl - T}}));
    auto keep = [&](const mx::array& a) {
      // Drops the top frequency bin, leaving nFFT / 2 rows, and keeps le frames, one per started
      // hop.
      return mx::slice_axis(mx::slice_axis(a, 2, 0, spectral.nFFT / 2), 3, 2, le + 2);
    };
    return DemucsComplexSpectrogram{keep(full.real), keep(full.imag)};
  }();
  const mx::array mag =
      config.cac ? htdemucs::magnitude(z)
                 : mx::sqrt(mx::add(mx::square(z.real), mx::square(z.imag)));

  auto [xs, mean, sd] = standardise(mag, {1, 2, 3});
  // Placeholders without the time branch; their later uses all lie behind config.hybrid.
  mx::array xt = input, meanT = mx::array(0.0f), sdT = mx::array(1.0f);
  if (config.hybrid) {
    Standardised n = standardise(input, {1, 2});
    xt = n.x;
    meanT = n.mean;
    sdT = n.sd;
  }

  // Lengths are taken before a level encodes, since its decoder must restore that input length.
  // lengthsT gets an entry for an empty time level but savedT does not, and the decoder loop pops
  // accordingly.
  std::vector<int64_t> lengths, lengthsT;
  std::vector<mx::array> saved, savedT;
  const auto e = static_cast<int64_t>(encoder.size());
  for (int64_t k = 0; k < e; ++k) {
    report(monitor, static_cast<float>(k + 1) / G, "Encoder " + std::to_string(k + 1) + "/" + std::to_string(depth));
    checkpoint(monitor);
    lengths.push_back(xs.shape(-1));
    std::optional<mx::array> inject;
    if (config.hybrid && k < static_cast<int64_t>(tencoder.size())) {
      lengthsT.push_back(xt.shape(-1));
      HEncLayer& tenc = *tencoder[size_t(k)];
      xt = tenc(xt);
      // The time encoder has to run before the spectral one of the same level, which adds this
      // output to its own.
      if (tenc.empty) {
        inject = xt;
      } else {
        savedT.push_back(xt);
      }
    }
    xs = encoderLayer(encoder[size_t(k)]).callAsFunction(xs, inject);
    if (k == 0 && freqEmb) {
      const int64_t F1 = xs.shape(-2);
      const mx::array emb = (*freqEmb)(mx::arange(F1, mx::int32));  // [F1, C1]
      // Shaped [1, C1, F1, 1] to broadcast over batch and frames. The sum precedes the push to
      // saved, so the skip carries the embedding too.
      const mx::array rows = mx::reshape(mx::transpose(emb), {1, emb.shape(1), F1, 1});
      xs = mx::fast::multiply_add(rows, mx::array(freqEmbScale), xs);
    }
    saved.push_back(xs);
  }

  // The decoders start from zeros; the deepest encoder output still reaches them, as the first
  // skip popped.
  xs = mx::zeros_like(xs);
  if (config.hybrid) xt = mx::zeros_like(xt);
  // The number of leading spectral decoders without a time partner: with depth 6 and 5 frequency
  // levels it is 1, so decoder 1 pairs with tdecoder[0].
  const int64_t offset = depth - static_cast<int64_t>(tdecoder.size());
  const auto d = static_cast<int64_t>(decoder.size());
  for (int64_t k = 0; k < d; ++k) {
    report(monitor, static_cast<float>(e + k + 1) / G,
           "Decoder " + std::to_string(k + 1) + "/" + std::to_string(depth));
    checkpoint(monitor);
    const mx::array skip = pop(saved);
    const int64_t length = pop(lengths);
    auto [out, pre] = decoderLayer(decoder[size_t(k)]).callAsFunction(xs, skip, length);
    xs = out;
    if (config.hybrid && k >= offset) {
      HDecLayer& tdec = *tdecoder[size_t(k - offset)];
      const int64_t lengthT = pop(lengthsT);
      if (tdec.empty) {
        // Here the branches part again: row 0 of pre, with the frequency axis removed, becomes the
        // time signal. No skip was saved at this level, so a one-element zero array fills the
        // argument.
        xt = tdec(mx::take(pre, 0, 2), mx::zeros({1}, mx::float32), lengthT).first;
      } else {
        xt = tdec(xt, pop(savedT), lengthT).first;
      }
    }
  }
  report(monitor, static_cast<float>(e + d + 1) / G, "Output");
  checkpoint(monitor);

  const int64_t F = xs.shape(-2), N = xs.shape(-1);
  xs = mx::reshape(xs, {B, S, -1, F, N});
  // Undoes the standardisation; the axis inserted at 1 spreads each mixture's statistics over its
  // S sources.
  xs = mx::fast::multiply_add(xs, mx::expand_dims(sd, 1), mx::expand_dims(mean, 1));

  DemucsComplexSpectrogram masked = [&] {
    if (config.cac) return htdemucs::mask(xs);
    // The magnitudes take the mixture's phase.
    const mx::array phase = mx::expand_dims(mx::atan2(z.imag, z.real), 1);
    return DemucsComplexSpectrogram{mx::multiply(xs, mx::cos(phase)), mx::multiply(xs, mx::sin(phase))};
  }();
  // The old hybrid models' crop starts one hop later: the same inverse, taken hl samples longer.
  mx::array y = config.hybridOld
                    ? mx::slice_axis(htdemucs::ispec(spectral, masked, T + hl), -1, hl, hl + T)
                    : htdemucs::ispec(spectral, masked, T);
  if (!config.hybrid) return y;

  xt = mx::reshape(xt, {B, S, -1, xt.shape(-1)});
  xt = mx::fast::multiply_add(xt, mx::expand_dims(sdT, 1), mx::expand_dims(meanT, 1));
  // The longer signal is cropped about its centre, because the sum needs equal lengths.
  if (xt.shape(-1) > y.shape(-1)) {
    xt = centreCrop(xt, y.shape(-1));
  } else if (y.shape(-1) > xt.shape(-1)) {
    y = centreCrop(y, xt.shape(-1));
  }
  return mx::add(xt, y);
}

}  // namespace demucs
