/*
 * Builds encoder and decoder levels of a hybrid spectral and time network and checks their
 * parameter names and shapes, their outputs and their refusals. The forward tests share one path:
 * random weights are drawn for a layer, loaded through update, and read again by name in a naive
 * double-precision composition run on the same input. That ties the naive side to the names pinned
 * in the first tests, so a renamed parameter breaks both. The decoder returns a pair, the level's
 * output and the activation before its transposed convolution, and the comparisons with the naive
 * form check both. The last tests replace a child layer or pass sizes that exceed 32 bits and
 * expect a LayerError.
 */
#include "demucs/layers/hybrid_layers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "demucs/layers/layer_error.h"
#include "mx/mx.h"
#include "nn/activations.h"
#include "nn/linear.h"
#include "support/naive_blocks.h"

namespace {

using demucs::HDecLayer;
using demucs::HDecLayerParams;
using demucs::HEncLayer;
using demucs::HEncLayerParams;
using demucs::LayerError;
using naive::Doubles;
using naive::Values;
using Shapes = std::map<std::string, mx::Shape>;

// Collects into a map, so registration order does not matter but a missing or an extra parameter
// fails the comparison.
Shapes shapesOf(const nn::Module& m) {
  Shapes s;
  for (const auto& [name, value] : m.parameters()) s[name] = value.shape();
  return s;
}

// The names of a two-block DConv of width C (compress 8, kernel 3) under "dconv.".
void addDConv(Shapes& s, int64_t C) {
  // A width of 48 gives a hidden width of 6. Layer numbers 2 and 5 are absent below because those
  // positions hold no parameters, yet they still count in the numbering.
  const int64_t h = C / 8;
  for (int d = 0; d < 2; ++d) {
    const std::string p = "dconv.layers." + std::to_string(d) + ".layers.";
    s[p + "0.conv.weight"] = {h, 3, C};
    s[p + "0.conv.bias"] = {h};
    s[p + "1.weight"] = {h};
    s[p + "1.bias"] = {h};
    // Expands to twice the width, while the scale at position 6 has width C again: the step
    // between them halves the channels.
    s[p + "3.conv.weight"] = {2 * C, 1, h};
    s[p + "3.conv.bias"] = {2 * C};
    s[p + "4.weight"] = {2 * C};
    s[p + "4.bias"] = {2 * C};
    s[p + "6.scale"] = {C};
  }
}

// Group norm (G groups over [B, C, L]) then GELU, or GELU alone without norm.
Doubles normGelu(const Doubles& y, int64_t B, int64_t C, int64_t L, int64_t G, const naive::Weights& w,
                 const std::string& key, bool norm) {
  // L counts the positions that share statistics; spectral callers pass frequency times time, so a
  // group is normalised over the whole plane.
  if (!norm) return naive::geluAll(y);
  return naive::geluAll(naive::groupNormNCL(naive::toValues(y), B, C, L, G, w[key + ".weight"], w[key + ".bias"], 1e-5));
}
// Group norm then GLU over the channels, or GLU alone.
Doubles normGlu(const Doubles& y, int64_t B, int64_t C, int64_t L, int64_t G, const naive::Weights& w,
                const std::string& key, bool norm) {
  // C is the channel count before the halving, and the norm sees all of it.
  if (!norm) return naive::gluNCL(y, B, C, L);
  return naive::gluNCL(naive::groupNormNCL(naive::toValues(y), B, C, L, G, w[key + ".weight"], w[key + ".bias"], 1e-5),
                       B, C, L);
}

// Positional encoder arguments run: input and output channels, kernel, stride, norm groups, empty,
// freq, DConv on, norms on, context, DConv depth, compress, init, pad, rewrite, LSTM, attention.
// The decoder adds last after the output channels and contextFreq after pad.
TEST(HybridLayerNames, DefaultSizeLevelsHaveTheirNamesAndShapes) {
  {
    SCOPED_TRACE("spectral encoder, no norms");
    const HEncLayer enc(4, 48, 8, 4, 4, false, true, true, false, 0, 2, 8.0f, 1e-3f, true, true, false, false);
    // Spectral weights are laid out as output, frequency kernel, time kernel, input; the time form
    // below drops one kernel axis. The rewrite has 96 outputs because a GLU halves them to 48, and
    // its kernel is 2 * 0 + 1 = 1 for context 0.
    Shapes expected = {{"conv.conv.weight", {48, 8, 1, 4}},
                       {"conv.conv.bias", {48}},
                       {"rewrite.conv.weight", {96, 1, 1, 48}},
                       {"rewrite.conv.bias", {96}}};
    addDConv(expected, 48);
    EXPECT_EQ(shapesOf(enc), expected);
    // Padding is a quarter of the kernel: 8 / 4 = 2.
    EXPECT_EQ(enc.padValue, 2);
  }
  {
    SCOPED_TRACE("time encoder with norms");
    const HEncLayer enc(2, 48, 8, 4, 4, false, false, true, true, 0, 2, 8.0f, 1e-3f, true, true, false, false);
    Shapes expected = {{"conv.conv.weight", {48, 8, 2}}, {"conv.conv.bias", {48}},
                       {"norm1.weight", {48}},           {"norm1.bias", {48}},
                       {"rewrite.conv.weight", {96, 1, 48}}, {"rewrite.conv.bias", {96}},
                       {"norm2.weight", {96}},           {"norm2.bias", {96}}};
    addDConv(expected, 48);
    EXPECT_EQ(shapesOf(enc), expected);
  }
  {
    SCOPED_TRACE("empty time encoder");
    const HEncLayer enc(384, 768, 8, 4, 4, true, false, true, true, 0, 2, 8.0f, 1e-3f, true, true, false, false);
    // An empty encoder keeps nothing but its convolution, although DConv, norms and rewrite are
    // all switched on in the arguments.
    EXPECT_EQ(shapesOf(enc), (Shapes{{"conv.conv.weight", {768, 8, 384}}, {"conv.conv.bias", {768}}}));
  }
  {
    SCOPED_TRACE("spectral decoder, rewrite off, frequency context");
    const HDecLayer dec(48, 16, true, 8, 4, 4, false, true, false, false, 1, 2, 8.0f, 1e-3f, true, true, false, false,
                        false);
    // The rewrite argument is false here, yet the rewrite convolution is expected: this level
    // keeps it regardless. Context 1 gives it a kernel of 2 * 1 + 1 = 3 on both axes.
    EXPECT_EQ(shapesOf(dec), (Shapes{{"conv_tr.conv.weight", {16, 8, 1, 48}},
                                     {"conv_tr.conv.bias", {16}},
                                     {"rewrite.conv.weight", {96, 3, 3, 48}},
                                     {"rewrite.conv.bias", {96}}}));
    // Switching the DConv off leaves an object with no layers rather than a null pointer.
    ASSERT_NE(dec.dconv, nullptr);
    EXPECT_TRUE(dec.dconv->layers.empty());
  }
  {
    SCOPED_TRACE("spectral decoder without frequency context");
    const HDecLayer dec(48, 16, true, 8, 4, 4, false, true, false, false, 1, 2, 8.0f, 1e-3f, true, false, true, false,
                        false);
    // Without frequency context the kernel shrinks to 1 along frequency and stays 3 along time.
    EXPECT_EQ(shapesOf(dec).at("rewrite.conv.weight"), (mx::Shape{96, 1, 3, 48}));
  }
  {
    SCOPED_TRACE("time decoder with norms and DConv");
    const HDecLayer dec(48, 8, true, 8, 4, 4, false, false, true, true, 1, 2, 8.0f, 1e-3f, true, true, true, false,
                        false);
    // norm2 follows the transposed convolution and has its 8 output channels; norm1 follows the
    // rewrite and has 96.
    Shapes expected = {{"conv_tr.conv.weight", {8, 8, 48}}, {"conv_tr.conv.bias", {8}},
                       {"norm2.weight", {8}},               {"norm2.bias", {8}},
                       {"norm1.weight", {96}},              {"norm1.bias", {96}},
                       {"rewrite.conv.weight", {96, 3, 48}}, {"rewrite.conv.bias", {96}}};
    addDConv(expected, 48);
    EXPECT_EQ(shapesOf(dec), expected);
  }
  {
    SCOPED_TRACE("empty time decoder");
    const HDecLayer dec(768, 384, false, 8, 4, 4, true, false, true, true, 1, 2, 8.0f, 1e-3f, true, true, true, false,
                        false);
    // Unlike the empty encoder, an empty decoder keeps a norm: norm2 after its transposed
    // convolution stays, while norm1, rewrite and DConv go.
    EXPECT_EQ(shapesOf(dec), (Shapes{{"conv_tr.conv.weight", {384, 8, 768}},
                                     {"conv_tr.conv.bias", {384}},
                                     {"norm2.weight", {384}},
                                     {"norm2.bias", {384}}}));
  }
}

// Every field of a record reaches the same argument of the constructor.
TEST(HybridLayerNames, RecordsBuildWhatThePositionalConstructorsBuild) {
  const HEncLayerParams ep{.inputChannels = 3, .outputChannels = 32, .kernelSize = 8, .stride = 2, .normGroups = 4,
                           .empty = false, .freq = true, .dconvEnabled = true, .normEnabled = true, .context = 1,
                           .dconvDepth = 2, .dconvComp = 4.0f, .dconvInit = 0.25f, .pad = true, .rewrite = true,
                           .dconvLstm = true, .dconvAttn = false};
  const HEncLayer fromRecord(ep);
  const HEncLayer positional(3, 32, 8, 2, 4, false, true, true, true, 1, 2, 4.0f, 0.25f, true, true, true, false);
  const HDecLayerParams dp{.inputChannels = 32, .outputChannels = 4, .last = true, .kernelSize = 8, .stride = 2,
                           .normGroups = 4, .empty = false, .freq = true, .dconvEnabled = true, .normEnabled = true,
                           .context = 1, .dconvDepth = 2, .dconvComp = 4.0f, .dconvInit = 0.25f, .pad = false,
                           .contextFreq = false, .rewrite = false, .dconvLstm = false, .dconvAttn = true};
  // The encoder pair turns on the LSTM and this pair turns on attention, so swapping those two
  // neighbouring flags in either record would change what is built.
  const HDecLayer decRecord(dp);
  const HDecLayer decPositional(32, 4, true, 8, 2, 4, false, true, true, true, 1, 2, 4.0f, 0.25f, false, false, false,
                                false, true);
  // Compares order, names, shapes and values. Values matter because dconvInit does not show in any
  // shape; for them to match, two separate constructions must start from equal weights.
  auto same = [](const nn::Module& a, const nn::Module& b) {
    const auto pa = a.parameters(), pb = b.parameters();
    // Stops the lambda when the counts differ, since the loop indexes both lists with one counter.
    ASSERT_EQ(pa.size(), pb.size());
    for (size_t i = 0; i < pa.size(); ++i) {
      EXPECT_EQ(pa[i].first, pb[i].first);
      EXPECT_EQ(pa[i].second.shape(), pb[i].second.shape()) << pa[i].first;
      EXPECT_EQ(pa[i].second.to_float_vector(), pb[i].second.to_float_vector()) << pa[i].first;
    }
  };
  same(fromRecord, positional);
  same(decRecord, decPositional);
  EXPECT_EQ(fromRecord.padValue, 2);
  EXPECT_TRUE(fromRecord.fusedNorm2);
  // With pad false nothing is trimmed or padded, although the kernel is 8.
  EXPECT_EQ(decRecord.padValue, 0);
  EXPECT_TRUE(decRecord.last);
}

// The spectral encoder against the naive composition: (K, 1) convolution with padding K/4,
// inject broadcast over frequency, norm + GELU, the DConv with frequency folded into the
// batch, the square rewrite, norm + GLU.
TEST(HEncLayerForward, SpectralFormMatchesTheNaiveComposition) {
  // Padding K / 4 = 1 makes the frequency axis (8 + 2 - 4) / 2 + 1 = 4 rows. The rewrite and the
  // time axis keep their sizes.
  const int64_t B = 2, Cin = 2, F = 8, T = 3, out = 4, K = 4, S = 2, G = 2;
  for (const bool norm : {true, false}) {
    SCOPED_TRACE(norm ? "group norms" : "identity norms");
    HEncLayer enc(Cin, out, K, S, G, false, true, true, norm, 1, 1, 2.0f, 0.5f, true, true, false, false);
    // Random weights replace the initial ones in the layer, and the same table feeds the naive
    // side.
    const naive::Weights w = naive::randomWeights(enc, 100);
    enc.update(w.table);
    const Values xv = naive::randomValues(size_t(B * Cin * F * T), 1, -2.0f, 2.0f);
    const Values iv = naive::randomValues(size_t(B * out * T), 2);
    const mx::array y = enc(mx::array(xv, {B, Cin, F, T}), mx::array(iv, {B, out, T}));

    int64_t Fo = 0, To = 0;
    Doubles e = naive::conv2dNCHW(xv, B, Cin, F, T, w["conv.conv.weight"], out, K, 1, w["conv.conv.bias"], S, 1, K / 4,
                                  0, 1, 1, 1, Fo, To);
    ASSERT_EQ(Fo, 4);
    // The injection has no frequency axis, so each value is added to all Fo rows at its time step.
    // It goes in before the norm and therefore affects the statistics.
    for (int64_t b = 0; b < B; ++b)
      for (int64_t c = 0; c < out; ++c)
        for (int64_t f = 0; f < Fo; ++f)
          for (int64_t t = 0; t < To; ++t) e[size_t(((b * out + c) * Fo + f) * To + t)] += iv[size_t((b * out + c) * T + t)];
    // Here the norm spans all Fo * To = 12 positions of an item, whereas the DConv below sees each
    // frequency row as its own batch item of length 3.
    e = normGelu(e, B, out, Fo * To, G, w, "norm1", norm);
    e = naive::unfoldFrequency(naive::dconvNCL(naive::foldFrequency(e, B, out, Fo, To), B * Fo, out, To, w, "dconv.", 1,
                                               true, 2, 3),
                               B, out, Fo, To);
    int64_t F2 = 0, T2 = 0;
    e = naive::conv2dNCHW(naive::toValues(e), B, out, Fo, To, w["rewrite.conv.weight"], 2 * out, 3, 3,
                          w["rewrite.conv.bias"], 1, 1, 1, 1, 1, 1, 1, F2, T2);
    e = normGlu(e, B, 2 * out, Fo * To, G, w, "norm2", norm);

    ASSERT_EQ(y.shape(), (mx::Shape{B, out, Fo, To}));
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), e), 2e-4);
  }
}

// The time encoder reads [B, C, F, T] as [B, C·F, T] and pads T = 10 with zeros to 12, a
// multiple of the stride 4, before the convolution.
TEST(HEncLayerForward, TimeFormPadsToAMultipleOfTheStride) {
  const int64_t B = 1, C = 2, F = 3, T = 10, in = C * F, out = 4, K = 4, S = 4;
  HEncLayer enc(in, out, K, S, 1, false, false, true, false, 0, 2, 2.0f, 0.5f, false, true, false, false);
  const naive::Weights w = naive::randomWeights(enc, 200);
  enc.update(w.table);
  const Values xv = naive::randomValues(size_t(B * in * T), 3, -2.0f, 2.0f);
  // The injection has 3 steps, the length after the convolution, not the input's 10.
  const Values iv = naive::randomValues(size_t(B * out * 3), 4);
  const mx::array y = enc(mx::array(xv, {B, C, F, T}), mx::array(iv, {B, out, 3}));
  ASSERT_EQ(y.shape(), (mx::Shape{B, out, 3}));  // 12 / 4; unpadded it would be 2

  // The two zeros go at the end of each channel row, at positions 10 and 11. The index leaves out
  // the batch, which works because B is 1.
  Values padded(size_t(B * in * 12), 0.0f);
  for (int64_t c = 0; c < in; ++c)
    for (int64_t t = 0; t < T; ++t) padded[size_t(c * 12 + t)] = xv[size_t(c * T + t)];
  int64_t To = 0;
  // Convolution padding is 0 because pad is false in the constructor; padding to the stride is
  // separate and still happens. It gives (12 - 4) / 4 + 1 = 3 steps.
  Doubles e = naive::conv1dNCL(padded, B, in, 12, w["conv.conv.weight"], out, K, w["conv.conv.bias"], S, 0, 1, 1, To);
  for (size_t i = 0; i < e.size(); ++i) e[i] += iv[i];
  e = naive::dconvNCL(naive::geluAll(e), B, out, To, w, "dconv.", 2, true, 2, 3);
  e = naive::conv1dNCL(naive::toValues(e), B, out, To, w["rewrite.conv.weight"], 2 * out, 1, w["rewrite.conv.bias"], 1,
                       0, 1, 1, To);
  EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), naive::gluNCL(e, B, 2 * out, To)), 2e-4);
}

TEST(HEncLayerForward, EmptyLevelReturnsTheConvolutionAlone) {
  // The fourth-to-last group of switches leaves pad on, so the convolution still pads by 4 / 4 = 1
  // and yields 4 rows from 8.
  HEncLayer enc(2, 4, 4, 2, 2, true, true, true, true, 1, 2, 2.0f, 0.5f, true, true, false, false);
  const naive::Weights w = naive::randomWeights(enc, 300);
  enc.update(w.table);
  const Values xv = naive::randomValues(2 * 8 * 3, 5);
  // The injection is not applied either.
  const mx::array y = enc(mx::array(xv, {1, 2, 8, 3}), mx::ones({1, 4, 3}));
  int64_t Fo = 0, To = 0;
  const Doubles e =
      naive::conv2dNCHW(xv, 1, 2, 8, 3, w["conv.conv.weight"], 4, 4, 1, w["conv.conv.bias"], 2, 1, 1, 0, 1, 1, 1, Fo, To);
  EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), e), 1e-5);
}

// Flags for one decoder build: last drops the final GELU, contextFreq widens the rewrite kernel
// along frequency, norm switches both group norms, and pad decides whether rows are trimmed.
struct SpectralDecoderCase {
  const char* what;
  bool last, contextFreq, norm, pad;
};

// The spectral decoder against the naive composition: skip sum, rewrite, norm + GLU, folded
// DConv, transposed (K, 1) convolution, norm, rows padValue ..< max(padValue, F − padValue),
// GELU unless last; the pre-output is the activation before the transposed convolution.
TEST(HDecLayerForward, SpectralFormMatchesTheNaiveComposition) {
  const int64_t B = 2, in = 4, F = 3, T = 2, out = 2, K = 4, S = 2, G = 2;
  for (const auto& c : {SpectralDecoderCase{"norms, frequency context", false, true, true, true},
                        SpectralDecoderCase{"last, identity norms", true, false, false, true},
                        SpectralDecoderCase{"no padding keeps every row", false, true, true, false}}) {
    SCOPED_TRACE(c.what);
    HDecLayer dec(in, out, c.last, K, S, G, false, true, true, c.norm, 1, 1, 2.0f, 0.5f, c.pad, c.contextFreq, false,
                  false, false);
    const naive::Weights w = naive::randomWeights(dec, 400);
    dec.update(w.table);
    const Values xv = naive::randomValues(size_t(B * in * F * T), 6, -2.0f, 2.0f);
    const Values sv = naive::randomValues(size_t(B * in * F * T), 7);
    // x arrives with frequency merged into the channels.
    const auto [z, pre] = dec(mx::array(xv, {B, in * F, T}), mx::array(sv, {B, in, F, T}), 0);

    Values sum(xv.size());
    for (size_t i = 0; i < xv.size(); ++i) sum[i] = xv[i] + sv[i];
    // A frequency kernel of 3 needs padding 1 to keep F rows; a kernel of 1 needs none.
    const int64_t kf = c.contextFreq ? 3 : 1, pf = c.contextFreq ? 1 : 0;
    int64_t Fo = 0, To = 0;
    Doubles y = naive::conv2dNCHW(sum, B, in, F, T, w["rewrite.conv.weight"], 2 * in, kf, 3, w["rewrite.conv.bias"], 1,
                                  1, pf, 1, 1, 1, 1, Fo, To);
    y = normGlu(y, B, 2 * in, F * T, G, w, "norm1", c.norm);
    y = naive::unfoldFrequency(naive::dconvNCL(naive::foldFrequency(y, B, in, F, T), B * F, in, T, w, "dconv.", 1, true,
                                               2, 3),
                               B, in, F, T);
    EXPECT_EQ(pre.shape(), (mx::Shape{B, in, F, T}));
    EXPECT_LT(naive::maxAbsDiff(pre.to_float_vector(), y), 2e-4);

    int64_t Fz = 0, Tz = 0;
    // Runs without padding and gives (3 - 1) * 2 + 4 = 8 rows; the trimming is done separately
    // below.
    Doubles full = naive::convTranspose2dNCHW(naive::toValues(y), B, in, F, T, w["conv_tr.conv.weight"], out, K, 1,
                                              w["conv_tr.conv.bias"], S, 1, 0, 0, 0, 0, Fz, Tz);
    ASSERT_EQ(Fz, 8);
    if (c.norm) {
      // The norm must come before the trimming, because the rows about to be cut still count in
      // its mean and variance.
      full = naive::groupNormNCL(naive::toValues(full), B, out, Fz * Tz, G, w["norm2.weight"], w["norm2.bias"], 1e-5);
    }
    // With padding, one row goes from each end and 8 become 6; without it all 8 stay.
    const int64_t p = c.pad ? K / 4 : 0, rows = Fz - 2 * p;
    Doubles e(size_t(B * out * rows * Tz));
    for (int64_t b = 0; b < B; ++b)
      for (int64_t ch = 0; ch < out; ++ch)
        for (int64_t f = 0; f < rows; ++f)
          for (int64_t t = 0; t < Tz; ++t)
            e[size_t(((b * out + ch) * rows + f) * Tz + t)] = full[size_t(((b * out + ch) * Fz + f + p) * Tz + t)];
    // GELU works on single values, so applying it after the trimming gives the same result as
    // before it.
    if (!c.last) e = naive::geluAll(e);
    ASSERT_EQ(z.shape(), (mx::Shape{B, out, rows, Tz}));
    EXPECT_LT(naive::maxAbsDiff(z.to_float_vector(), e), 2e-4);
  }
}

// The time decoder keeps positions padValue ..< min(padValue + length, T) of the transposed
// convolution's output (T = (3 − 1)·4 + 8 = 16 here).
TEST(HDecLayerForward, TimeFormTrimsToTheRequestedLength) {
  struct Case {
    bool pad;
    int64_t length, start, stop;
  };
  const int64_t in = 4, out = 2, K = 8, S = 4, T = 3;
  const Values xv = naive::randomValues(size_t(in * T), 8, -2.0f, 2.0f);
  const Values sv = naive::randomValues(size_t(in * T), 9);
  // Length 100 asks for more than exists and stops at 16, giving 14 steps: the far end is not
  // trimmed by padValue. Length 0 gives an empty but valid output.
  for (const Case c : {Case{true, 5, 2, 7}, Case{true, 100, 2, 16}, Case{true, 0, 2, 2}, Case{false, 5, 0, 5},
                       Case{false, 16, 0, 16}}) {
    SCOPED_TRACE("pad " + std::to_string(c.pad) + ", length " + std::to_string(c.length));
    HDecLayer dec(in, out, false, K, S, 1, false, false, true, true, 1, 2, 2.0f, 0.5f, c.pad, false, true, false,
                  false);
    const naive::Weights w = naive::randomWeights(dec, 500);
    dec.update(w.table);
    const auto [z, pre] = dec(mx::array(xv, {1, in, T}), mx::array(sv, {1, in, T}), c.length);

    Values sum(xv.size());
    for (size_t i = 0; i < xv.size(); ++i) sum[i] = xv[i] + sv[i];
    int64_t To = 0;
    // The time form's kernel is 3 even though contextFreq is false, since that flag concerns only
    // the frequency axis.
    Doubles y = naive::conv1dNCL(sum, 1, in, T, w["rewrite.conv.weight"], 2 * in, 3, w["rewrite.conv.bias"], 1, 1, 1, 1, To);
    y = normGlu(y, 1, 2 * in, T, 1, w, "norm1", true);
    y = naive::dconvNCL(y, 1, in, T, w, "dconv.", 2, true, 2, 3);
    int64_t Tz = 0;
    Doubles full = naive::convTranspose1dNCL(naive::toValues(y), 1, in, T, w["conv_tr.conv.weight"], out, K,
                                             w["conv_tr.conv.bias"], S, 0, 1, 0, Tz);
    ASSERT_EQ(Tz, 16);
    // Normalised over all 16 steps before the cut, so the requested length cannot change the
    // values that are kept.
    full = naive::geluAll(naive::groupNormNCL(naive::toValues(full), 1, out, Tz, 1, w["norm2.weight"], w["norm2.bias"], 1e-5));
    Doubles e;
    for (int64_t ch = 0; ch < out; ++ch)
      for (int64_t t = c.start; t < c.stop; ++t) e.push_back(full[size_t(ch * Tz + t)]);
    ASSERT_EQ(z.shape(), (mx::Shape{1, out, c.stop - c.start}));
    EXPECT_LT(naive::maxAbsDiff(z.to_float_vector(), e), 2e-4);
    // The pre-output keeps the decoder's input length of 3, whatever length is requested.
    EXPECT_LT(naive::maxAbsDiff(pre.to_float_vector(), y), 2e-4);
  }
}

TEST(HDecLayerForward, NegativeLengthIsRefused) {
  HDecLayer dec(4, 2, false, 8, 4, 1, false, false, false, false, 0, 0, 2.0f, 0.5f, true, false, true, false, false);
  // Only a time-form layer is tried here, as it is the form that uses the length.
  EXPECT_THROW(dec(mx::ones({1, 4, 3}), mx::ones({1, 4, 3}), -1), LayerError);
}

// `last` can be switched between calls; it only drops the final GELU.
TEST(HDecLayerForward, LastSkipsOnlyTheFinalGelu) {
  HDecLayer dec(4, 2, false, 4, 2, 1, false, true, true, true, 1, 1, 2.0f, 0.5f, true, true, true, false, false);
  dec.update(naive::randomWeights(dec, 600).table);
  // This input has a separate frequency axis; the naive comparison above passes the merged layout,
  // and the decoder accepts both.
  const mx::array x(naive::randomValues(1 * 4 * 3 * 2, 10), {1, 4, 3, 2});
  const mx::array skip(naive::randomValues(1 * 4 * 3 * 2, 11), {1, 4, 3, 2});
  const auto [z, pre] = dec(x, skip, 0);
  dec.last = true;
  const auto [zLast, preLast] = dec(x, skip, 0);
  // The switch comes into play after this point in the level, so the pre-outputs must match
  // exactly.
  EXPECT_EQ(pre.to_float_vector(), preLast.to_float_vector());
  const std::vector<float> activated = nn::gelu(zLast).to_float_vector();
  EXPECT_LT(naive::maxAbsDiff(z.to_float_vector(), Doubles(activated.begin(), activated.end())), 1e-6);
  // Guards against a switch with no effect, which would leave both outputs equal.
  EXPECT_NE(zLast.to_float_vector(), z.to_float_vector());
}

TEST(HybridLayerForward, BatchItemsAreIndependent) {
  HEncLayer enc(2, 4, 4, 2, 2, false, true, true, true, 1, 1, 2.0f, 0.5f, true, true, false, false);
  enc.update(naive::randomWeights(enc, 700).table);
  HDecLayer dec(4, 2, false, 4, 2, 2, false, true, true, true, 1, 1, 2.0f, 0.5f, true, true, true, false, false);
  dec.update(naive::randomWeights(dec, 800).table);
  const mx::array x(naive::randomValues(2 * 2 * 8 * 3, 12, -3.0f, 3.0f), {2, 2, 8, 3});
  const mx::array inject(naive::randomValues(2 * 4 * 3, 13), {2, 4, 3});
  const mx::array e = enc(x, inject);
  // The skip takes its shape from the encoder's output, [2, 4, 4, 3], because the decoder adds it
  // to that input element by element.
  const mx::array skip(naive::randomValues(size_t(e.size()), 14), e.shape());
  const mx::array z = dec(e, skip, 0).first;
  for (int64_t b = 0; b < 2; ++b) {
    auto item = [b](const mx::array& a) { return mx::slice_axis(a, 0, b, b + 1); };
    const std::vector<float> eOne = enc(item(x), item(inject)).to_float_vector();
    // Feeds the decoder a slice of the batched encoder output, not eOne, so a rounding difference
    // in the encoder cannot leak into this check.
    const std::vector<float> zOne = dec(item(e), item(skip), 0).first.to_float_vector();
    EXPECT_LT(naive::maxAbsDiff(item(e).to_float_vector(), Doubles(eOne.begin(), eOne.end())), 1e-5) << b;
    EXPECT_LT(naive::maxAbsDiff(item(z).to_float_vector(), Doubles(zOne.begin(), zOne.end())), 1e-5) << b;
  }
}

TEST(HybridLayerForward, ChildThatIsNotAUnaryLayerStopsTheLevel) {
  auto linear = std::make_shared<nn::Linear>(2, 2, true);
  HEncLayer enc(2, 4, 4, 2, 1, false, false, false, true, 0, 0, 2.0f, 0.5f, true, true, false, false);
  // Swaps one named child for a Linear through the visitor. The replace pointer is dereferenced
  // only at the matching path.
  enc.visit([&](const std::string& path, nn::Module&, const nn::Module::Replace* replace) {
    if (path == "norm2") (*replace)(linear);
  });
  HDecLayer dec(4, 2, false, 4, 2, 1, false, false, false, true, 0, 0, 2.0f, 0.5f, true, false, true, false, false);
  // The decoder's transposed convolution is replaced this time, so the two halves test different
  // kinds of child.
  dec.visit([&](const std::string& path, nn::Module&, const nn::Module::Replace* replace) {
    if (path == "conv_tr") (*replace)(linear);
  });
  const std::string text = "Layer Linear does not conform to DemucsUnaryLayer";
  try {
    enc(mx::ones({1, 2, 8}), std::nullopt);
    // Records a failure without leaving the test, so the decoder is still tried.
    ADD_FAILURE() << "encoder ran";
  } catch (const LayerError& e) {
    EXPECT_EQ(e.what(), text);
  }
  try {
    dec(mx::ones({1, 4, 3}), mx::ones({1, 4, 3}), 4);
    ADD_FAILURE() << "decoder ran";
  } catch (const LayerError& e) {
    EXPECT_EQ(e.what(), text);
  }
}

// Each build must throw with the offending number or word in its message. A size cut to 32 bits
// before the check would either pass or be reported wrongly.
TEST(HybridLayerConstruction, RefusesSizesThatDoNotFitWithoutNarrowing) {
  struct Case {
    const char* what;
    std::function<void()> build;
    const char* mentions;
  };
  // Adding 2^32 to a valid size leaves its low 32 bits unchanged: 2^32 + 8 would narrow to 8 and
  // build without complaint.
  const int64_t big = int64_t{1} << 32;
  // Messages must show the full value, such as 4294967304 for 2^32 + 8. In the dilation case each
  // size fits, but with 40 blocks the dilation, doubling from 1, reaches 2^39 at the last one.
  const Case cases[] = {
      {"encoder kernel 2^32 + 8",
       [&] { HEncLayer(2, 4, big + 8, 4, 1, false, false, false, false, 0, 0, 8.0f, 0.0f, true, true, false, false); },
       "4294967304"},
      {"encoder width 2^32 + 48",
       [&] { HEncLayer(2, big + 48, 8, 4, 1, false, true, false, false, 0, 0, 8.0f, 0.0f, true, true, false, false); },
       "4294967344"},
      {"encoder stride 2^32 + 4",
       [&] { HEncLayer(2, 4, 8, big + 4, 1, false, false, false, false, 0, 0, 8.0f, 0.0f, true, true, false, false); },
       "4294967300"},
      {"encoder 2·context",
       [&] {
         // The context 2^30 fits in 32 bits, but doubling it gives 2147483648, one more than the
         // largest signed 32-bit value.
         HEncLayer(2, 4, 8, 4, 1, false, false, false, false, int64_t{1} << 30, 0, 8.0f, 0.0f, true, true, false, false);
       },
       "2147483648"},
      {"encoder DConv dilation",
       [&] { HEncLayer(2, 4, 8, 4, 1, false, false, true, false, 0, 40, 2.0f, 0.0f, true, true, false, false); },
       "2^39"},
      {"decoder 2·inputChannels",
       [&] {
         // The channel count is itself the largest signed 32-bit value; the rewrite needs twice as
         // many, which does not fit.
         HDecLayer(2147483647, 2, false, 8, 4, 1, false, false, false, false, 0, 0, 8.0f, 0.0f, true, false, true, false,
                   false);
       },
       "4294967294"},
      {"decoder norm groups 2^32 + 1",
       [&] {
         // Narrowed, this group count would become 1, which divides any channel count and would
         // hide the mistake.
         HDecLayer(4, 2, false, 8, 4, big + 1, false, false, false, true, 0, 0, 8.0f, 0.0f, true, false, true, false,
                   false);
       },
       "4294967297"},
      {"decoder DConv compress 0",
       [&] {
         // The hidden width is the channel count divided by compress, so zero has to be refused
         // before that division.
         HDecLayer(4, 2, false, 8, 4, 1, false, false, true, false, 0, 2, 0.0f, 0.0f, true, false, true, false, false);
       },
       "compress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.build();
      ADD_FAILURE() << "built";
    } catch (const LayerError& e) {
      // Searches for a fragment instead of comparing the whole text, so the wording around the
      // number may change.
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

}  // namespace
