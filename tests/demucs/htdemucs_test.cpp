/*
 * Tests the HTDemucs network from its spectral helpers up to the model that the factory builds
 * from a folder. The spectral part follows a signal through reflectPad1D3D, spec, magnitude, mask
 * and ispec, and compares it with transforms written out here. The graph part checks parameter
 * names and shapes for the default and for changed configurations, without running the network.
 * The forward part runs small graphs with generated weights to check lengths, padding, batching,
 * scaling, progress reports, cancellation and profile output. A graph must have its weights set
 * through update before a pass, which graphFor does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <regex>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/api/model_registry.h"
#include "demucs/layers/layer_error.h"
#include "demucs/layers/spectral_pair.h"
#include "demucs/loading/demucs_model_factory.h"
#include "demucs/networks/htdemucs.h"
#include "demucs/networks/htdemucs_spectral.h"
#include "mx/mx.h"
#include "support/demucs_folder.h"
#include "support/naive_layers.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"
#include "support/temp_folder.h"

namespace {

using demucs::DemucsComplexSpectrogram;
using demucs::DemucsError;
using demucs::DemucsSpectralPair;
using demucs::HTDemucsGraph;
using demucs::HTDemucsRuntimeConfig;
using demucs::SeparationMonitor;
using nlohmann::json;
using naive::Values;
namespace ht = demucs::htdemucs;

// Each sample equals its own index, so a padded result directly shows which positions were read.
Values rampSignal(int64_t n) {
  Values v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[size_t(i)] = float(i);
  return v;
}

TEST(HTDemucsSpectral, ReflectPaddingClampsIntoTheSignal) {
  // An index s left of the signal reads min(n - 1, -s), and one to the right reads max(2n - 2 - s,
  // 0). For n = 3 and left 4 the positions -4 to -1 give 4, 3, 2, 1, clamped to 2, 2, 2, 1; on the
  // right, positions 3 to 6 give 1, 0, -1, -2, clamped to 1, 0, 0, 0.
  const struct {
    int64_t n, left, right;
    std::vector<float> expected;
  } cases[] = {
      {3, 4, 4, {2, 2, 2, 1, 0, 1, 2, 1, 0, 0, 0}},
      {10, 3, 2, {3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7}},
      {1, 2, 3, {0, 0, 0, 0, 0, 0}},
      {2, 0, 0, {0, 1}},
  };
  for (const auto& tc : cases) {
    const mx::array x(rampSignal(tc.n), {1, 1, tc.n});
    const mx::array y = ht::reflectPad1D3D(x, tc.left, tc.right);
    EXPECT_EQ(y.shape(), (mx::Shape{1, 1, tc.left + tc.n + tc.right}));
    EXPECT_EQ(y.to_float_vector(), tc.expected) << tc.n << " " << tc.left << " " << tc.right;
  }
  // Every row of every batch item takes the same indices.
  const mx::array two(Values{0, 1, 2, 10, 11, 12}, {2, 1, 3});
  EXPECT_EQ(ht::reflectPad1D3D(two, 1, 1).to_float_vector(), (Values{1, 0, 1, 2, 1, 11, 10, 11, 12, 11}));

  const mx::array empty = mx::zeros({1, 2, 0});
  // An empty signal may be padded by nothing, but any real padding has no sample to reflect and is
  // refused, as is an array without three dimensions.
  EXPECT_EQ(ht::reflectPad1D3D(empty, 0, 0).shape(), (mx::Shape{1, 2, 0}));
  EXPECT_THROW(ht::reflectPad1D3D(empty, 1, 0), demucs::LayerError);
  EXPECT_THROW(ht::reflectPad1D3D(mx::zeros({2, 3}), 1, 1), demucs::LayerError);
}

// The padded transform written from its definition: clamped reflection by pad and pad + le·h − T,
// ordinary reflection by nFFT/2 for the centring, windowed DFT, bins below nFFT/2 and frames
// 2 ... le + 1.
TEST(HTDemucsSpectral, SpecMatchesANaiveTransformOfThePaddedSignal) {
  // The padding is one and a half hops, 3 * 4 / 2 = 6, and the frame is four hops long. The
  // default network has the same proportions: hop 1024 and padding 1536.
  const int64_t nFFT = 16, h = 4, pad = 6;
  const DemucsSpectralPair pair(nFFT, h, true);
  // The window is taken from the pair itself, so this test checks how it is applied and not its
  // values.
  const Values w = pair.windowArray.to_float_vector();
  // Lengths 1 and 5 are shorter than the padding and reach the clamps; 16 is a whole number of
  // hops and 37 is not.
  for (int64_t T : {1, 5, 16, 37}) {
    const int64_t B = 2, C = 2;
    const Values x = naive::randomValues(size_t(B * C * T), 40 + uint32_t(T));
    const DemucsComplexSpectrogram z = ht::spec(pair, mx::array(x, {B, C, T}));
    // Frames are counted by rounding up, so 37 samples with hop 4 give 10.
    const int64_t le = (T + h - 1) / h;
    ASSERT_EQ(z.real.shape(), (mx::Shape{B, C, nFFT / 2, le})) << T;
    const Values re = z.real.to_float_vector(), im = z.imag.to_float_vector();
    // The padded length is a whole number of hops. For T = 37 it is 40 + 12 = 52, of which 6
    // samples lie in front and 9 behind. The kept frames then run from sample 2 * 4 - 8 = 0 up to
    // sample 51, the last one.
    const int64_t P = le * h + 2 * pad;
    double worst = 0;
    for (int64_t r = 0; r < B * C; ++r) {
      std::vector<double> padded(static_cast<size_t>(P));
      for (int64_t i = 0; i < P; ++i) {
        int64_t s = i - pad;
        // The result lies between 0 and T - 1, so the second line does not alter it again. Without
        // the min, a signal shorter than the padding would be read past its end.
        if (s < 0) s = std::min(T - 1, -s);
        if (s >= T) s = std::max<int64_t>(2 * T - 2 - s, 0);
        padded[size_t(i)] = x[size_t(r * T + s)];
      }
      for (int64_t f = 0; f < le; ++f)
        for (int64_t k = 0; k < nFFT / 2; ++k) {
          double sr = 0, si = 0;
          for (int64_t n = 0; n < nFFT; ++n) {
            // Kept frame f is frame f + 2 of the centred transform, and its window starts half a
            // frame before its centre.
            int64_t p = (f + 2) * h + n - nFFT / 2;
            if (p < 0) p = -p;
            if (p >= P) p = 2 * P - 2 - p;
            const double v = padded[size_t(p)] * w[size_t(n)];
            // The sum is the plain DFT of the windowed samples, with no scale factor besides the
            // window values. The minus sign of the imaginary part fixes the direction of the
            // transform.
            sr += v * std::cos(2 * std::numbers::pi * double(k * n) / double(nFFT));
            si -= v * std::sin(2 * std::numbers::pi * double(k * n) / double(nFFT));
          }
          // Bins come before frames in the layout, so neighbouring values in memory are frames of
          // the same bin.
          const size_t i = size_t((r * (nFFT / 2) + k) * le + f);
          worst = std::max({worst, std::abs(re[i] - sr), std::abs(im[i] - si)});
        }
    }
    EXPECT_LT(worst, 1e-5) << T;
  }
}

// The inverse leaves the two padded frames at each end as zeros, yet their squared window
// still counts in the normalisation: a constant comes back at sample t times
//   g(t) = sum over kept frames of w²(q − f·h) / sum over all frames of w²(q − f·h),
// q = pad + t + nFFT/2. For h = 4 at t = 0 the kept frames see w² at 6 and 2 and the dropped
// ones at 14 and 10, which gives exactly one half; from t = 1.5·h on the front frames no longer
// reach. (A constant has nothing in the dropped top bin, so g is the whole story for it.)
TEST(HTDemucsSpectral, SpecThenIspecKeepsAConstantUpToTheEdgeGainOfTheDroppedFrames) {
  const int64_t nFFT = 16, h = 4, pad = 6;
  const DemucsSpectralPair pair(nFFT, h, true);
  const Values w = pair.windowArray.to_float_vector();
  // Works out g(t) from the window alone. It uses a ratio, so a constant factor in the window
  // cancels out.
  auto gain = [&](int64_t t, int64_t le) {
    const int64_t q = pad + t + nFFT / 2;
    double kept = 0, all = 0;
    // The centred transform of le * 4 + 12 padded samples has le + 4 frames: two dropped in front,
    // le kept and two dropped behind.
    for (int64_t f = 0; f < le + 4; ++f) {
      const int64_t n = q - f * h;
      if (n < 0 || n >= nFFT) continue;
      const double w2 = double(w[size_t(n)]) * w[size_t(n)];
      all += w2;
      if (f >= 2 && f < le + 2) kept += w2;
    }
    return kept / all;
  };
  EXPECT_NEAR(gain(0, 10), 0.5, 1e-7);
  EXPECT_NEAR(gain(6, 10), 1.0, 1e-7);
  // At t = 5, q is 19 and the dropped frame 1 still covers it at window index 15. At t = 6 that
  // index becomes 16, just outside the window, and the gain reaches one.
  EXPECT_LT(gain(5, 10), 1.0 - 1e-4);

  for (int64_t T : {1, 16, 37}) {
    // A constant stays constant under reflection, so the padding adds no error of its own and the
    // gain is the only expected deviation.
    const mx::array y = ht::ispec(pair, ht::spec(pair, mx::full({1, 2, T}, 0.75f)), T);
    ASSERT_EQ(y.shape(), (mx::Shape{1, 2, T}));
    const Values v = y.to_float_vector();
    const int64_t le = (T + h - 1) / h;
    for (int64_t c = 0; c < 2; ++c)
      for (int64_t t = 0; t < T; ++t) {
        EXPECT_NEAR(v[size_t(c * T + t)], 0.75 * gain(t, le), 1e-6) << "T " << T << " t " << t;
      }
  }
}

// Away from the edges (where every covering frame lies inside the signal) a tone that is
// periodic in the frame comes back sample for sample, so the kept frames and the final cut line
// up with the input.
TEST(HTDemucsSpectral, SpecThenIspecReturnsInteriorSamplesInPlace) {
  const int64_t nFFT = 16, h = 4, T = 64;
  const DemucsSpectralPair pair(nFFT, h, true);
  // The tone makes three cycles per 16-sample frame, far from the dropped top bin. The second
  // channel has another phase, so swapped channels would show.
  Values x(size_t(2 * T));
  for (int64_t c = 0; c < 2; ++c)
    for (int64_t t = 0; t < T; ++t)
      x[size_t(c * T + t)] = float(0.3 + 0.5 * std::cos(2 * std::numbers::pi * 3 * double(t) / 16 + 0.4 + double(c)));
  const Values v = ht::ispec(pair, ht::spec(pair, mx::array(x, {1, 2, T})), T).to_float_vector();
  for (int64_t c = 0; c < 2; ++c)
    for (int64_t t = 14; t < T - 14; ++t) EXPECT_NEAR(v[size_t(c * T + t)], x[size_t(c * T + t)], 2e-6) << t;
}

TEST(HTDemucsSpectral, IspecTakesOneSpectrogramPerSource) {
  const DemucsSpectralPair pair(16, 4, true);
  // The axes are item, source, channel, bin and frame. Five frames are what 19 samples need, as 19
  // / 4 rounds up to 5.
  const DemucsComplexSpectrogram z{mx::zeros({1, 3, 2, 8, 5}), mx::zeros({1, 3, 2, 8, 5})};
  EXPECT_EQ(ht::ispec(pair, z, 19).shape(), (mx::Shape{1, 3, 2, 19}));
}

TEST(HTDemucsSpectral, MagnitudeInterleavesRealAndImaginaryAndMaskUndoesIt) {
  const int64_t B = 2, C = 2, F = 3, T = 4;
  const Values re = naive::randomValues(size_t(B * C * F * T), 7), im = naive::randomValues(size_t(B * C * F * T), 8);
  const DemucsComplexSpectrogram z{mx::array(re, {B, C, F, T}), mx::array(im, {B, C, F, T})};
  const mx::array x = ht::magnitude(z);
  ASSERT_EQ(x.shape(), (mx::Shape{B, 2 * C, F, T}));
  const Values v = x.to_float_vector();
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t p = 0; p < F * T; ++p) {
        // Channel c lands in output channels 2c (real) and 2c + 1 (imaginary). For two channels
        // the order is real 0, imaginary 0, real 1, imaginary 1, and the first encoder's weights
        // depend on it.
        const size_t src = size_t((b * C + c) * F * T + p);
        EXPECT_EQ(v[size_t((b * 2 * C + 2 * c) * F * T + p)], re[src]);
        EXPECT_EQ(v[size_t((b * 2 * C + 2 * c + 1) * F * T + p)], im[src]);
      }
  // One source: [B, 1, 2C, F, T] back to the parts.
  const DemucsComplexSpectrogram back = ht::mask(mx::reshape(x, {B, 1, 2 * C, F, T}));
  EXPECT_EQ(back.real.shape(), (mx::Shape{B, 1, C, F, T}));
  EXPECT_EQ(back.real.to_float_vector(), re);
  EXPECT_EQ(back.imag.to_float_vector(), im);
  // Three channels cannot be split into pairs of real and imaginary parts.
  EXPECT_THROW(ht::mask(mx::zeros({1, 1, 3, 2, 2})), demucs::LayerError);
}

// spec and mask hand their parts on also as one array of planes, which magnitude and ispec read
// instead of joining the parts: the results are those of the parts alone, and planes whose shape
// does not match the parts are ignored.
TEST(HTDemucsSpectral, PlanesCarriedWithTheSpectrogramGiveTheResultsOfItsParts) {
  const DemucsSpectralPair pair(16, 4, true);
  const int64_t T = 37;
  const DemucsComplexSpectrogram z = ht::spec(pair, mx::array(naive::randomValues(size_t(2 * T), 9), {1, 2, T}));
  ASSERT_TRUE(z.planes.has_value());
  // Naming only the two parts leaves the planes empty, which forces the path that joins the parts.
  const DemucsComplexSpectrogram parts{z.real, z.imag};
  EXPECT_EQ(ht::magnitude(z).to_float_vector(), ht::magnitude(parts).to_float_vector());
  // Two copies of the four-channel magnitude act as two sources. The 37 samples give 10 frames.
  const mx::array m = mx::reshape(mx::stack({ht::magnitude(z), ht::magnitude(z)}, 1), {1, 2, 4, 8, 10});
  const DemucsComplexSpectrogram masked = ht::mask(m);
  ASSERT_TRUE(masked.planes.has_value());
  const Values y = ht::ispec(pair, masked, T).to_float_vector();
  EXPECT_EQ(y, ht::ispec(pair, DemucsComplexSpectrogram{masked.real, masked.imag}, T).to_float_vector());
  // These planes have 11 frames where the parts have 10, and they are all zeros, so using them by
  // mistake would change the result.
  const DemucsComplexSpectrogram mismatched{masked.real, masked.imag, mx::zeros({1, 2, 2, 2, 8, 11})};
  EXPECT_EQ(y, ht::ispec(pair, mismatched, T).to_float_vector());
}

// --- Graph ---

std::map<std::string, mx::Shape> shapesOf(const HTDemucsGraph& g) {
  std::map<std::string, mx::Shape> out;
  for (const auto& [name, value] : g.parameters()) out[name] = value.shape();
  return out;
}

// The map is sorted, so if any name has the prefix, the first name not less than the prefix has it
// too. One lookup is enough.
bool anyNameStartsWith(const std::map<std::string, mx::Shape>& names, const std::string& prefix) {
  const auto it = names.lower_bound(prefix);
  return it != names.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

HTDemucsRuntimeConfig configWith(const json& patch) { return HTDemucsRuntimeConfig::fromJSON(patch); }

TEST(HTDemucsGraph, DefaultTreeHasTheWeightFilesNamesAndSizes) {
  const HTDemucsGraph g(HTDemucsRuntimeConfig{});
  const auto params = g.parameters();
  int64_t values = 0;
  for (const auto& p : params) values += p.second.size();
  EXPECT_EQ(params.size(), 565u);
  EXPECT_EQ(values, 27410376);
  // The hop is a quarter of the frame: 4096 / 4.
  EXPECT_EQ(g.hopLength, 1024);
  EXPECT_EQ(g.freqEmbScale, 0.2f);
  EXPECT_EQ(g.freqEmb->scale, 10.0f);
  ASSERT_EQ(g.encoder.size(), 4u);
  ASSERT_EQ(g.tdecoder.size(), 4u);
  // Decoders are stored in the order they run, from the innermost level outwards. Decoder 3
  // therefore mirrors encoder 0 and is the one that produces the output.
  EXPECT_TRUE(g.decoder[3]->last);
  EXPECT_FALSE(g.decoder[0]->last);

  const auto shapes = shapesOf(g);
  // Convolution weights are laid out as output channels, kernel, input channels. The first encoder
  // takes 4 inputs, 2 audio channels times real and imaginary, and the last spectral decoder gives
  // 4 sources * 2 * 2 = 16, while the time decoder gives 4 * 2 = 8. The embedding has 2048 / 4 =
  // 512 rows, the inner convolutions narrow 48 to 48 / 8 = 6, and the feed-forward width is 4 *
  // 384 = 1536.
  const std::pair<const char*, mx::Shape> expected[] = {
      {"freq_emb.embedding.weight", {512, 48}},
      {"encoder.0.conv.conv.weight", {48, 8, 1, 4}},
      {"encoder.0.rewrite.conv.weight", {96, 1, 1, 48}},
      {"encoder.3.conv.conv.weight", {384, 8, 1, 192}},
      {"encoder.0.dconv.layers.0.layers.0.conv.weight", {6, 3, 48}},
      {"encoder.0.dconv.layers.1.layers.6.scale", {48}},
      {"tencoder.0.conv.conv.weight", {48, 8, 2}},
      {"tencoder.3.rewrite.conv.weight", {768, 1, 384}},
      {"decoder.0.rewrite.conv.weight", {768, 3, 3, 384}},
      {"decoder.0.conv_tr.conv.weight", {192, 8, 1, 384}},
      {"decoder.3.conv_tr.conv.weight", {16, 8, 1, 48}},
      {"tdecoder.3.conv_tr.conv.weight", {8, 8, 48}},
      {"tdecoder.3.rewrite.conv.weight", {96, 3, 48}},
      {"crosstransformer.norm_in.weight", {384}},
      {"crosstransformer.layers.0.attn.query_proj.weight", {384, 384}},
      {"crosstransformer.layers.1.cross_attn.out_proj.bias", {384}},
      {"crosstransformer.layers_t.3.norm3.weight", {384}},
      {"crosstransformer.layers.0.linear1.weight", {1536, 384}},
      {"crosstransformer.layers_t.4.norm_out.gn.weight", {384}},
      {"crosstransformer.layers.4.gamma_2.scale", {384}},
  };
  for (const auto& [name, shape] : expected) {
    const auto it = shapes.find(name);
    ASSERT_NE(it, shapes.end()) << name;
    EXPECT_EQ(it->second, shape) << name;
  }
  // norm_starts 4 = depth: no group norms anywhere; no samplers without bottom channels.
  for (const char* absent : {"encoder.3.norm1.", "decoder.0.norm2.", "tdecoder.3.norm1.", "channel_upsampler",
                             "crosstransformer.layers.5.", "crosstransformer.layers.1.attn."}) {
    EXPECT_FALSE(anyNameStartsWith(shapes, absent)) << absent;
  }
}

TEST(HTDemucsGraph, ConfigurationSwitchesShapeTheTree) {
  // Each patch is applied over the defaults. Turning "rewrite" off affects the encoders only, and
  // "dconv_mode" 1 keeps the inner convolutions in the encoders, 2 in the decoders. Since decoders
  // are stored in reverse, "norm_starts" 3 puts norms into encoder 3 and decoder 0. A bottom width
  // of 256 also rescales the transformer, with a feed-forward width of 4 * 256 = 1024.
  const struct {
    json patch;
    std::vector<std::pair<std::string, mx::Shape>> present;
    std::vector<std::string> absent;
  } cases[] = {
      {{{"rewrite", false}},
       {{"decoder.0.rewrite.conv.weight", {768, 3, 3, 384}}, {"tdecoder.2.rewrite.conv.bias", {192}}},
       {"encoder.0.rewrite.", "tencoder.1.rewrite.", "encoder.2.norm2."}},
      {{{"dconv_mode", 1}},
       {{"encoder.0.dconv.layers.0.layers.0.conv.weight", {6, 3, 48}}},
       {"decoder.0.dconv.", "tdecoder.3.dconv."}},
      {{{"dconv_mode", 2}},
       {{"decoder.3.dconv.layers.1.layers.6.scale", {48}}, {"tdecoder.0.dconv.layers.0.layers.3.conv.weight", {768, 1, 48}}},
       {"encoder.0.dconv.", "tencoder.3.dconv."}},
      {{{"bottom_channels", 256}},
       {{"channel_upsampler.conv.weight", {256, 1, 384}},
        {"channel_downsampler.conv.weight", {384, 1, 256}},
        {"channel_upsampler_t.conv.bias", {256}},
        {"channel_downsampler_t.conv.weight", {384, 1, 256}},
        {"crosstransformer.norm_in_t.bias", {256}},
        {"crosstransformer.layers.0.linear1.weight", {1024, 256}}},
       {}},
      {{{"t_cross_first", true}},
       {{"crosstransformer.layers.0.cross_attn.query_proj.weight", {384, 384}},
        {"crosstransformer.layers_t.1.attn.key_proj.weight", {384, 384}}},
       {"crosstransformer.layers.0.attn.", "crosstransformer.layers.1.cross_attn."}},
      {{{"norm_starts", 3}},
       {{"encoder.3.norm1.weight", {384}},
        {"encoder.3.norm2.bias", {768}},
        {"tencoder.3.norm1.weight", {384}},
        {"decoder.0.norm2.weight", {192}},
        {"decoder.0.norm1.weight", {768}},
        {"tdecoder.0.norm2.bias", {192}}},
       {"encoder.2.norm1.", "decoder.1.norm2."}},
      {{{"channels_time", 64}, {"t_layers", 0}},
       {{"tencoder.0.conv.conv.weight", {64, 8, 2}}, {"tdecoder.3.conv_tr.conv.weight", {8, 8, 64}},
        {"tencoder.3.conv.conv.weight", {512, 8, 256}}},
       {"crosstransformer.layers."}},
      {{{"nfft", 512}},  // level 3 sees 4 rows: kernel 4, no padding
       {{"encoder.3.conv.conv.weight", {384, 4, 1, 192}},
        {"decoder.0.conv_tr.conv.weight", {192, 4, 1, 384}},
        {"freq_emb.embedding.weight", {64, 48}}},
       {}},
      {{{"context_enc", 1}, {"context", 0}},
       {{"encoder.0.rewrite.conv.weight", {96, 3, 3, 48}},
        {"tencoder.0.rewrite.conv.weight", {96, 3, 48}},
        {"decoder.3.rewrite.conv.weight", {96, 1, 1, 48}}},
       {}},
  };
  for (const auto& tc : cases) {
    const HTDemucsGraph g(configWith(tc.patch));
    const auto shapes = shapesOf(g);
    for (const auto& [name, shape] : tc.present) {
      const auto it = shapes.find(name);
      ASSERT_NE(it, shapes.end()) << tc.patch.dump() << " " << name;
      EXPECT_EQ(it->second, shape) << tc.patch.dump() << " " << name;
    }
    for (const auto& prefix : tc.absent) EXPECT_FALSE(anyNameStartsWith(shapes, prefix)) << tc.patch.dump() << " " << prefix;
  }
}

TEST(HTDemucsGraph, RefusesConfigurationsOutsideItsLimitsWhenBuilt) {
  // A "dconv_comp" of 0 is finite, but channel widths are divided by it, so building must still
  // end in the same kind of error.
  for (const json& patch : {json{{"depth", 0}}, json{{"t_heads", 7}}, json{{"dconv_comp", 0}}}) {
    try {
      HTDemucsGraph g(configWith(patch));
      ADD_FAILURE() << "built " << patch.dump();
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend) << patch.dump();
    }
  }
}

// --- Forward pass ---

json tinyConfig(const json& patch = json::object()) {
  // The patch is merged into the tiny configuration: keys in both take the patch's value and new
  // keys are added. A null in the patch would remove a key.
  json c = vora::test::demucsConfigJson("htdemucs", vora::test::DemucsShape::tiny);
  c.merge_patch(patch);
  return c;
}

std::shared_ptr<HTDemucsGraph> graphFor(const json& config, uint64_t seed = 3) {
  auto g = std::make_shared<HTDemucsGraph>(HTDemucsRuntimeConfig::fromJSON(config));
  // The weights come from the seed, so two graphs of the same configuration and seed can be
  // compared with each other.
  g->update(vora::test::generatedWeights(*g, seed));
  return g;
}

mx::array randomMix(int64_t B, int64_t C, int64_t T, uint32_t seed) {
  return mx::array(naive::randomValues(size_t(B * C * T), seed, -0.5f, 0.5f), {B, C, T});
}

double maxAbs(const Values& v) {
  double m = 0;
  for (float x : v) m = std::max(m, double(std::abs(x)));
  return m;
}

double maxDiff(const Values& a, const Values& b) {
  // Different sizes count as infinitely far apart, so a comparison with any tolerance fails
  // instead of reading past the shorter one.
  if (a.size() != b.size()) return INFINITY;
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, double(std::abs(a[i] - b[i])));
  return m;
}

// The default geometry (nfft 4096, depth 4, kernel 8, stride 4) with narrow widths, so that one
// 8-second segment runs quickly; rows, frames and lengths are those of the full network.
TEST(HTDemucsForward, EightSecondSegmentGoesThroughTheDefaultGeometry) {
  const auto g = graphFor(json{{"channels", 4}, {"t_heads", 1}, {"t_layers", 1}});
  const int64_t L = 352800;
  const mx::array mix = randomMix(1, 2, L, 11);

  const DemucsComplexSpectrogram z = ht::spec(g->spectral, mix);
  // 352800 / 1024 is about 344.5 and rounds up to 345 frames.
  EXPECT_EQ(z.real.shape(), (mx::Shape{1, 2, 2048, 345}));
  // The full transform behind it has one more bin, 4096 / 2 + 1 = 2049, and four more frames, two
  // at each end, which spec cuts away.
  EXPECT_EQ(g->spectral.stft(ht::reflectPad1D3D(mix, 1536, 1536 + 345 * 1024 - L)).real.shape(),
            (mx::Shape{1, 2, 2049, 349}));
  mx::array x = ht::magnitude(z);
  EXPECT_EQ(x.shape(), (mx::Shape{1, 4, 2048, 345}));
  mx::array xt = mix;
  // Rows divide evenly by the stride of 4, but lengths round up: 22050 / 4 = 5512.5 becomes 5513,
  // and 5513 / 4 = 1378.25 becomes 1379.
  const int64_t rows[] = {512, 128, 32, 8}, lengths[] = {88200, 22050, 5513, 1379};
  for (size_t i = 0; i < 4; ++i) {
    x = (*g->encoder[i])(x);
    xt = (*g->tencoder[i])(xt);
    EXPECT_EQ(x.shape(), (mx::Shape{1, 4 << i, rows[i], 345})) << i;
    EXPECT_EQ(xt.shape(), (mx::Shape{1, 4 << i, lengths[i]})) << i;
  }
  // Both streams enter with 32 channels and leave with their shapes unchanged, as the decoders
  // expect.
  const auto [y, yt] = g->crosstransformer->forward(x, xt, std::nullopt);  // 8 · 345 = 2760 and 1379 positions
  EXPECT_EQ(y.shape(), x.shape());
  EXPECT_EQ(yt.shape(), xt.shape());

  const Values out = g->forward(mix, std::nullopt).to_float_vector();
  EXPECT_EQ(out.size(), size_t(4 * 2 * L));
  EXPECT_TRUE(std::isfinite(maxAbs(out)));

  // Shorter than the training length: run at 352800 on the zero-padded mix, then cut back.
  const int64_t shortL = 44100;
  const mx::array shortMix = mx::slice_axis(mix, 2, 0, shortL);
  const mx::array shortOut = g->forward(shortMix, std::nullopt);
  EXPECT_EQ(shortOut.shape(), (mx::Shape{1, 4, 2, shortL}));
  // Pads by hand with 352800 - 44100 = 308700 zeros and cuts the result afterwards, which the
  // graph is expected to do by itself.
  const mx::array viaPadding = g->forward(mx::pad(shortMix, {{0, 0}, {0, 0}, {0, L - shortL}}), std::nullopt);
  EXPECT_LT(maxDiff(shortOut.to_float_vector(), mx::slice_axis(viaPadding, 3, 0, shortL).to_float_vector()), 1e-6);

  // Longer: no padding, le = 391, the inverse runs at the input's own length.
  const mx::array longMix = randomMix(1, 2, 400000, 12);
  EXPECT_EQ(ht::spec(g->spectral, longMix).real.shape(), (mx::Shape{1, 2, 2048, 391}));
  EXPECT_EQ(g->forward(longMix, std::nullopt).shape(), (mx::Shape{1, 4, 2, 400000}));
}

TEST(HTDemucsForward, BatchItemsAreIndependentAndPassesRepeatExactly) {
  const auto g = graphFor(tinyConfig());
  const mx::array a = randomMix(1, 2, 4410, 21), b = randomMix(1, 2, 4410, 22);
  const Values both = g->forward(mx::concatenate({a, b}, 0), std::nullopt).to_float_vector();
  const Values alone = mx::concatenate({g->forward(a, std::nullopt), g->forward(b, std::nullopt)}, 0).to_float_vector();
  ASSERT_EQ(both.size(), size_t(2 * 4 * 2 * 4410));
  // The tolerance follows the size of the output, because a batched pass may round differently
  // from two single ones. Repeating the same pass, by contrast, must match exactly.
  EXPECT_LT(maxDiff(both, alone), 1e-5 * std::max(1.0, maxAbs(alone)));
  EXPECT_EQ(g->forward(a, std::nullopt).to_float_vector(), g->forward(a, std::nullopt).to_float_vector());
}

// Both inputs are normalised by their own mean and std and the outputs scaled back, so scaling
// the mix scales the result, up to the 1e-5 added to the std.
TEST(HTDemucsForward, ScalingTheMixScalesTheSources) {
  const auto g = graphFor(tinyConfig());
  const mx::array x = randomMix(1, 2, 4410, 31);
  const Values base = g->forward(x, std::nullopt).to_float_vector();
  // Powers of two scale the float samples without rounding, so the input adds no error and the
  // remaining difference comes from the pass itself.
  for (float a : {4.0f, 0.25f}) {
    const Values scaled = g->forward(mx::multiply(x, mx::array(a)), std::nullopt).to_float_vector();
    Values expected(base.size());
    for (size_t i = 0; i < base.size(); ++i) expected[i] = a * base[i];
    EXPECT_LT(maxDiff(scaled, expected), 2e-4 * maxAbs(expected)) << a;
  }
}

TEST(HTDemucsForward, ShortAndEmptyInputs) {
  const auto g = graphFor(tinyConfig());
  // Shorter than the training length (4410): padded, run, cut back; the same as padding by hand.
  const mx::array x = randomMix(1, 2, 1000, 41);
  const mx::array out = g->forward(x, std::nullopt);
  ASSERT_EQ(out.shape(), (mx::Shape{1, 4, 2, 1000}));
  const mx::array byHand = g->forward(mx::pad(x, {{0, 0}, {0, 0}, {0, 3410}}), std::nullopt);
  EXPECT_LT(maxDiff(out.to_float_vector(), mx::slice_axis(byHand, 3, 0, 1000).to_float_vector()), 1e-6);
  // Even with a training length set, an empty mix must keep its batch, source and channel sizes.
  EXPECT_EQ(g->forward(mx::zeros({2, 2, 0}), std::nullopt).shape(), (mx::Shape{2, 4, 2, 0}));

  // Without the training segment: ten samples are fewer than the reflection padding (24), which
  // clamps; an empty input gives an empty result.
  const auto free = graphFor(tinyConfig({{"use_train_segment", false}}));
  const mx::array tiny = free->forward(randomMix(1, 2, 10, 42), std::nullopt);
  EXPECT_EQ(tiny.shape(), (mx::Shape{1, 4, 2, 10}));
  EXPECT_TRUE(std::isfinite(maxAbs(tiny.to_float_vector())));
  EXPECT_EQ(free->forward(mx::zeros({1, 2, 0}), std::nullopt).shape(), (mx::Shape{1, 4, 2, 0}));
  EXPECT_EQ(free->forward(randomMix(1, 2, 5000, 43), std::nullopt).shape(), (mx::Shape{1, 4, 2, 5000}));

  // Three channels for a two-channel network, then one dimension too few and one too many. The
  // error has to carry the refused shape back to the caller.
  for (const mx::Shape& bad : {mx::Shape{1, 3, 100}, mx::Shape{2, 100}, mx::Shape{1, 1, 2, 100}}) {
    try {
      g->forward(mx::zeros(bad), std::nullopt);
      ADD_FAILURE() << mx::shape_string(bad);
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), DemucsError::Case::invalidAudioShape);
      EXPECT_EQ(e.shape(), bad);
    }
  }
}

struct Report {
  float fraction;
  std::string stage;
};

TEST(HTDemucsForward, ReportsEveryStageInOrderBelowOne) {
  const auto g = graphFor(tinyConfig({{"t_layers", 2}}));  // depth 2: G = 2·2 + 2 + 2 = 8
  std::vector<Report> seen;
  // No token is given here, so this monitor only reports. The callback runs during the pass and
  // stores each report in order.
  const SeparationMonitor monitor(nullptr, [&](float f, const std::string& s) { seen.push_back({f, s}); });
  g->forward(randomMix(1, 2, 4410, 51), monitor);
  const std::vector<std::string> stages = {"STFT",          "Encoder 1/2",   "Encoder 2/2", "Transformer 1/2",
                                           "Transformer 2/2", "Decoder 1/2", "Decoder 2/2", "Output"};
  // Stops here on a wrong count, since the loop indexes both lists together.
  ASSERT_EQ(seen.size(), stages.size());
  for (size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(seen[i].stage, stages[i]);
    // A stage reports the share of work before it: STFT starts at 0 / 8 and Output at 7 / 8 =
    // 0.875, so 1 is not reported from inside the pass.
    EXPECT_FLOAT_EQ(seen[i].fraction, float(i) / 8.0f) << stages[i];
    if (i > 0) {
      EXPECT_GT(seen[i].fraction, seen[i - 1].fraction);
    }
    EXPECT_LT(seen[i].fraction, 1.0f);
  }
}

TEST(HTDemucsForward, CancellationStopsThePassRightAfterTheStageThatSawIt) {
  const auto g = graphFor(tinyConfig());  // stages: STFT, Encoder 1/2, 2/2, Transformer 1/1, Decoder 1/2, 2/2, Output
  const mx::array mix = randomMix(1, 2, 4410, 61);
  // Cancels once at each of the seven stages, each time with a new token, because a cancelled one
  // would stop the next pass early.
  for (size_t stop = 0; stop < 7; ++stop) {
    auto token = std::make_shared<demucs::DemucsCancelToken>();
    std::vector<std::string> seen;
    const SeparationMonitor monitor(token, [&](float, const std::string& s) {
      seen.push_back(s);
      // The report is stored before the count is compared, so stop = 0 cancels during the first
      // report, from within the callback.
      if (seen.size() == stop + 1) token->cancel();
    });
    try {
      g->forward(mix, monitor);
      ADD_FAILURE() << "not cancelled at stage " << stop;
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), DemucsError::Case::cancelled);
    }
    // One report more would mean that the pass went on into the next stage after the cancellation.
    EXPECT_EQ(seen.size(), stop + 1) << (seen.empty() ? "" : seen.back());
  }
  // A token set before the pass stops it at the first check.
  auto token = std::make_shared<demucs::DemucsCancelToken>();
  token->cancel();
  EXPECT_THROW(g->forward(mix, SeparationMonitor(token)), DemucsError);
}

TEST(HTDemucsForward, ProfileLineOnlyWhenTheVariableIsExactlyOne) {
  const auto g = graphFor(tinyConfig());
  const mx::array mix = randomMix(1, 2, 4410, 71);
  vora::test::ScopedEnv env;
  env.set("DEMUCS_MLX_SORVEN_PROFILE", "1");
  const std::string line = vora::test::captureStderr([&] { g->forward(mix, std::nullopt); });
  // The pattern must match the whole captured text, so a second line or any other output on stderr
  // fails as well. Each time has exactly two decimals.
  EXPECT_TRUE(std::regex_match(line, std::regex("HTDemucs profile ms: spec=[0-9]+\\.[0-9]{2} core=[0-9]+\\.[0-9]{2} "
                                                "ispec=[0-9]+\\.[0-9]{2} tail=[0-9]+\\.[0-9]{2} total=[0-9]+\\.[0-9]{2}\n")))
      << line;
  // Near misses such as "1 " with a trailing space and an empty value must leave stderr silent.
  for (const char* other : {"true", "1 ", "0", ""}) {
    env.set("DEMUCS_MLX_SORVEN_PROFILE", other);
    EXPECT_EQ(vora::test::captureStderr([&] { g->forward(mix, std::nullopt); }), "") << other;
  }
}

TEST(HTDemucsForward, SamplersCarryTheStreamsThroughANarrowerTransformer) {
  const auto g = graphFor(tinyConfig({{"bottom_channels", 4}}));
  // Both pointers are optional members that stay empty without bottom channels, and the first is
  // dereferenced below.
  ASSERT_TRUE(g->channelUpsampler && g->channelDownsamplerT);
  const mx::array mix = randomMix(1, 2, 4410, 81);
  const Values out = g->forward(mix, std::nullopt).to_float_vector();
  EXPECT_EQ(out.size(), size_t(4 * 2 * 4410));
  EXPECT_TRUE(std::isfinite(maxAbs(out)));
  // The samplers are in the path: changing one changes the result.
  g->channelUpsampler->conv->weight = mx::multiply(g->channelUpsampler->conv->weight, mx::array(2.0f));
  EXPECT_GT(maxDiff(g->forward(mix, std::nullopt).to_float_vector(), out), 1e-4);
}

TEST(HTDemucsForward, FactoryBuildsTheTinyFolderAndPredictsLikeTheGraph) {
  vora::test::TempFolder folder;
  // The folder's weights are generated with seed 9, the same seed as the reference graph below.
  vora::test::writeDemucsFolder(folder.path(), "htdemucs", vora::test::DemucsShape::tiny, 9);
  const auto model =
      demucs::DemucsModelFactory::makeModel(demucs::DemucsModelRegistry::descriptor("htdemucs"), folder.path());
  const auto d = model->descriptor();
  EXPECT_EQ(d.sourceNames(), (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
  EXPECT_EQ(d.sampleRate(), 44100);
  // The segment is held as a float, so the expected value is 0.1f widened to double, which is not
  // equal to the double 0.1.
  EXPECT_EQ(d.defaultSegmentSeconds(), double(0.1f));

  // 3000 frames are fewer than the training length of 4410, so the comparison also passes through
  // padding and cutting.
  const int64_t B = 2, C = 2, T = 3000;
  const Values input = naive::randomValues(size_t(B * C * T), 91, -0.5f, 0.5f);
  const std::vector<float> out = model->predict(input, B, C, T, std::nullopt);
  ASSERT_EQ(out.size(), size_t(B * 4 * C * T));
  const auto g = graphFor(tinyConfig(), 9);
  // The model's flat output has to follow the graph's order of item, source, channel and frame, or
  // the values would not line up.
  EXPECT_LT(maxDiff(out, g->forward(mx::array(input, {B, C, T}), std::nullopt).to_float_vector()), 1e-6);
}

}  // namespace
