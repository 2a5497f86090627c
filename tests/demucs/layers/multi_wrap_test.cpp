/*
 * Checks how a spectral level is cut into frequency bands and put together again. The first tests
 * compare the plans of encoderBands and decoderBands with numbers worked out by hand and list the
 * ratios they refuse. The later ones run MultiWrapEnc and MultiWrapDec, then rebuild the result by
 * calling the wrapper's own band layers on slices and joining the pieces by hand. Both sides share
 * the same layers and weights, so a difference points to the cutting, padding or joining and not
 * to the convolutions.
 */
#include "demucs/layers/multi_wrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/layout_wrappers.h"
#include "mx/mx.h"
#include "support/naive_blocks.h"

namespace {

using demucs::DecoderBand;
using demucs::EncoderBand;
using demucs::HDecLayerParams;
using demucs::HEncLayerParams;
using demucs::LayerError;
using demucs::MultiWrapDec;
using demucs::MultiWrapEnc;

// Copies an array to a flat vector in row-major order. The contiguous step matters because a slice
// or transpose may be stored with strides, and eval has to run before data() is read.
std::vector<float> host(const mx::array& a) {
  const mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Spectral encoder level in -> out, kernel 8, stride 4, rewrite, no norm, no DConv.
HEncLayerParams encParams(int64_t in, int64_t out) {
  HEncLayerParams p;
  p.inputChannels = in;
  p.outputChannels = out;
  p.kernelSize = 8;
  p.stride = 4;
  p.normGroups = 1;
  p.freq = true;
  // Padding is requested here, yet the band layers end up with padValue 0, as the naming test
  // checks.
  p.pad = true;
  p.rewrite = true;
  p.dconvComp = 4.0f;
  return p;
}

// Spectral decoder level in -> out, kernel 8, stride 4, context 1, rewrite asked off.
HDecLayerParams decParams(int64_t in, int64_t out, bool last) {
  HDecLayerParams p;
  p.inputChannels = in;
  p.outputChannels = out;
  p.last = last;
  p.kernelSize = 8;
  p.stride = 4;
  p.normGroups = 1;
  p.freq = true;
  p.context = 1;
  p.pad = true;
  p.dconvComp = 4.0f;
  return p;
}

// The first cut is 0.25 · 2048 = 512 rows, 514 with the padding. That gives 127.5 frames, rounded
// up to 128, so the band ends at 127 · 4 + 8 − 2 = 514. The next band starts kernel − stride = 4
// rows earlier, at 510, so that its first frame continues the same stride grid. The outputs 128 +
// 128 + 256 add up to the 512 rows of an undivided level.
TEST(MultiBandPlans, WorkedExampleOf2048RowsAtQuarterAndHalf) {
  const std::vector<EncoderBand> enc = demucs::encoderBands({0.25f, 0.5f}, 8, 4, 2048);
  ASSERT_EQ(enc.size(), 3u);
  const struct {
    int64_t start, limit, before, after, out;
  } expected[] = {{0, 514, 2, 0, 128}, {510, 1026, 0, 0, 128}, {1022, 2048, 0, 2, 256}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("encoder band " + std::to_string(i));
    EXPECT_EQ(enc[i].start, expected[i].start);
    EXPECT_EQ(enc[i].limit, expected[i].limit);
    EXPECT_EQ(enc[i].padBefore, expected[i].before);
    EXPECT_EQ(enc[i].padAfter, expected[i].after);
    EXPECT_EQ(enc[i].outputRows, expected[i].out);
  }
  // A band of n rows decodes to (n − 1) · 4 + 8 rows: 516, 516 and 1028 here. Each later band
  // shares its first 4 rows with the one before, and 2 rows go at each outer edge, which leaves
  // 514 + 512 + 1022 = 2048.
  const std::vector<DecoderBand> dec = demucs::decoderBands({0.25f, 0.5f}, 8, 4, 512);
  ASSERT_EQ(dec.size(), 3u);
  const int64_t rows[] = {514, 512, 1022}, starts[] = {0, 128, 256}, limits[] = {128, 256, 512};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dec[i].start, starts[i]) << i;
    EXPECT_EQ(dec[i].limit, limits[i]) << i;
    EXPECT_EQ(dec[i].outputRows, rows[i]) << i;
  }
}

TEST(MultiBandPlans, NoSplitPadsBothEdgesLikeThePlainLevel) {
  // With no ratios the single band is both the first and the last, so it gets the padding of both
  // edges.
  const std::vector<EncoderBand> enc = demucs::encoderBands({}, 8, 4, 32);
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0].start, 0);
  EXPECT_EQ(enc[0].limit, 32);
  EXPECT_EQ(enc[0].padBefore, 2);
  EXPECT_EQ(enc[0].padAfter, 2);
  EXPECT_EQ(enc[0].outputRows, 8);  // (32 + 2·2 − 8) / 4 + 1, as the plain level gives
  const std::vector<DecoderBand> dec = demucs::decoderBands({}, 8, 4, 8);
  ASSERT_EQ(dec.size(), 1u);
  EXPECT_EQ(dec[0].outputRows, 32);  // 36 rows, 2 dropped at each edge
}

// A quarter is exact in binary, so these products fall exactly on a half and are not moved off it
// by float error.
TEST(MultiBandPlans, HalfwayProductsRoundAwayFromZero) {
  // 0.25 · 10 = 2.5 exactly: 3 (half to even would give 2).
  EXPECT_EQ(demucs::decoderBands({0.25f}, 8, 4, 10)[0].limit, 3);
  // 0.25 · 2054 = 513.5 -> 514; le = 516, frames (516 − 8) / 4 + 1 = 128, limit 127·4 + 8 − 2.
  EXPECT_EQ(demucs::encoderBands({0.25f}, 8, 4, 2054)[0].limit, 514);
}

TEST(MultiBandPlans, RefusesBandsThatDoNotFit) {
  struct Case {
    const char* what;
    bool encoder;
    std::vector<float> ratios;
    int64_t K, S, Fr;
  };
  // In the case with ratio 0.01 the cut rounds to row 0, leaving 2 padded rows for a kernel of 8.
  // Two equal ratios of 0.25 both cut at row 128, so the band between them is empty. In the last
  // case each band has one row and decodes to 2 rows, fewer than the 4 it would have to share.
  const Case cases[] = {
      // 0.99 · 24 rounds to 24; the frame count 5.5 rounds up to 6, so the band would end at 26.
      {"limit beyond the rows (would clamp)", true, {0.99f}, 8, 4, 24},
      {"ratios not increasing", true, {0.5f, 0.25f}, 8, 4, 2048},
      {"negative ratio", true, {-0.5f}, 8, 4, 64},
      {"fewer rows than the kernel", true, {0.01f}, 8, 4, 16},
      {"decoder ratios not increasing", false, {0.5f, 0.25f}, 8, 4, 512},
      {"decoder band without rows", false, {0.25f, 0.25f}, 8, 4, 512},
      {"decoder bands shorter than the overlap", false, {0.5f}, 2, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.encoder) {
      EXPECT_THROW(demucs::encoderBands(c.ratios, c.K, c.S, c.Fr), LayerError);
    } else {
      EXPECT_THROW(demucs::decoderBands(c.ratios, c.K, c.S, c.Fr), LayerError);
    }
  }
  // Ordered comparisons with NaN are false, so a check for increasing ratios can miss it. The
  // constructors refuse NaN and infinity before any input is given.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(MultiWrapEnc(encParams(2, 4), {0.25f, nan}), LayerError);
  EXPECT_THROW(MultiWrapDec(decParams(4, 2, false), {std::numeric_limits<float>::infinity()}), LayerError);
}

TEST(MultiBandWrappers, NamesUnpaddedBandsAndAlwaysARewrite) {
  MultiWrapEnc enc(encParams(2, 4), {0.25f, 0.5f});
  ASSERT_EQ(enc.layers.size(), 3u);
  std::map<std::string, mx::Shape> names;
  for (const auto& [name, value] : enc.parameters()) names[name] = value.shape();
  // Weights are laid out as [out, rows, frames, in], so the kernel of 8 spans rows and has width 1
  // over frames.
  EXPECT_EQ(names.at("layers.2.conv.conv.weight"), (mx::Shape{4, 8, 1, 2}));
  // The rewrite produces 2 · 4 = 8 channels, twice the number that the level returns.
  EXPECT_EQ(names.at("layers.0.rewrite.conv.weight"), (mx::Shape{8, 1, 1, 4}));
  EXPECT_EQ(names.size(), 3u * 4u);  // conv and rewrite, weight and bias, per band
  // The wrapper pads the two outer edges itself. Padding inside the layers would also add zero
  // rows at the inner cuts.
  for (const auto& L : enc.layers) EXPECT_EQ(L->padValue, 0);

  HDecLayerParams p = decParams(4, 2, false);
  // Switched off on purpose: the rewrite weight looked up below must exist all the same.
  p.rewrite = false;
  MultiWrapDec dec(p, {0.5f});
  ASSERT_EQ(dec.layers.size(), 2u);
  // The map is reused, and encoder entries left in it could satisfy the decoder lookups.
  names.clear();
  for (const auto& [name, value] : dec.parameters()) names[name] = value.shape();
  EXPECT_EQ(names.at("layers.1.conv_tr.conv.weight"), (mx::Shape{2, 8, 1, 4}));
  // Frames-only context: contextFreq is off in these records.
  EXPECT_EQ(names.at("layers.1.rewrite.conv.weight"), (mx::Shape{8, 1, 3, 4}));
  for (const auto& L : dec.layers) EXPECT_EQ(L->padValue, 0);
}

TEST(MultiBandWrappers, EncoderMatchesSlicedAndPaddedBands) {
  MultiWrapEnc enc(encParams(2, 4), {0.25f, 0.5f});
  const naive::Weights w = naive::randomWeights(enc, 11);
  enc.update(w.table);
  const mx::array x = mx::array(naive::randomValues(2 * 32 * 3, 5, -1.0f, 1.0f), {1, 2, 32, 3});

  // By hand from the definition for 32 rows: [0, 10) with 2 zero rows before, [6, 18),
  // [14, 32) with 2 zero rows after; 2 + 2 + 4 output rows.
  auto band = [&](size_t i, int64_t start, int64_t limit, int64_t before, int64_t after) {
    // Zeros go on the row axis alone; batch, channels and frames keep their size.
    mx::array y = mx::pad(mx::slice_axis(x, 2, start, limit), {{0, 0}, {0, 0}, {before, after}, {0, 0}});
    return (*enc.layers[i])(y);
  };
  // Plain concatenation is enough here, because the bands overlap in their input rows and not in
  // their output rows.
  const mx::array expected = mx::concatenate({band(0, 0, 10, 2, 0), band(1, 6, 18, 0, 0), band(2, 14, 32, 0, 2)}, 2);
  const mx::array got = enc(x, mx::ones({1, 4, 3}));  // inject is ignored
  ASSERT_EQ(got.shape(), (mx::Shape{1, 4, 8, 3}));
  const std::vector<float> a = host(got), b = host(expected);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_FLOAT_EQ(a[i], b[i]) << i;
}

// The join of the decoder written out on the host: band outputs [1, C, n_i, T] summed over the
// S-row overlaps (minus the bias of the later band), S/2 rows dropped at the outer edges, GELU.
std::vector<double> naiveJoin(const std::vector<std::vector<float>>& bands, const std::vector<int64_t>& rows,
                              const std::vector<std::vector<float>>& biases, int64_t C, int64_t T, int64_t S,
                              bool gelu) {
  // Place band i at offset o_i in a long row axis, then crop.
  std::vector<int64_t> offsets{0};
  // Each band starts S rows before the end of the previous one. Rows {12, 12, 20} with S = 4 give
  // offsets 0, 8 and 16 and a total of 36, which the crop below reduces to 32.
  for (size_t i = 1; i < rows.size(); ++i) offsets.push_back(offsets.back() + rows[i - 1] - S);
  const int64_t total = offsets.back() + rows.back();
  std::vector<double> sum(size_t(C * total * T), 0.0);
  for (size_t i = 0; i < bands.size(); ++i)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t f = 0; f < rows[i]; ++f)
        for (int64_t t = 0; t < T; ++t) {
          double v = bands[i][size_t((c * rows[i] + f) * T + t)];
          // Both bands add their bias to a shared row, while an undivided transposed convolution
          // adds it once. Taking out the later band's bias leaves that of the earlier one.
          if (i > 0 && f < S) v -= biases[i][size_t(c)];
          sum[size_t((c * total + offsets[i] + f) * T + t)] += v;
        }
  const int64_t lo = S / 2, hi = total - S / 2;
  std::vector<double> out;
  for (int64_t c = 0; c < C; ++c)
    for (int64_t f = lo; f < hi; ++f)
      for (int64_t t = 0; t < T; ++t) {
        const double v = sum[size_t((c * total + f) * T + t)];
        // GELU is not linear, so it has to be applied to the finished sum and not to the separate
        // parts of an overlap.
        out.push_back(gelu ? naive::gelu(v) : v);
      }
  return out;
}

TEST(MultiBandWrappers, DecoderMatchesANaiveJoinAndKeepsTheLastFlags) {
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last ? "last level" : "inner level");
    MultiWrapDec dec(decParams(4, 3, last), {0.25f, 0.5f});
    const naive::Weights w = naive::randomWeights(dec, 21);
    dec.update(w.table);
    const int64_t C = 3, T = 2, S = 4;
    const mx::array x = mx::array(naive::randomValues(4 * 8 * T, 7, -1.0f, 1.0f), {1, 4, 8, T});
    const mx::array skip = mx::array(naive::randomValues(4 * 8 * T, 8, -1.0f, 1.0f), {1, 4, 8, T});

    // Bands [0, 2), [2, 4), [4, 8) of 8 rows, each decoded without GELU.
    std::vector<std::vector<float>> bands, biases;
    std::vector<int64_t> rows;
    const int64_t cuts[] = {0, 2, 4, 8};
    for (size_t i = 0; i < 3; ++i) {
      auto& L = *dec.layers[i];
      const bool saved = L.last;
      // Setting last turns off the GELU inside the layer, which gives the raw rows that naiveJoin
      // needs. The old value is put back because dec runs these same layer objects afterwards.
      L.last = true;
      const mx::array out = L(mx::slice_axis(x, 2, cuts[i], cuts[i + 1]), mx::slice_axis(skip, 2, cuts[i], cuts[i + 1]), 0).first;
      L.last = saved;
      bands.push_back(host(out));
      rows.push_back(out.shape(2));
      biases.push_back(w["layers." + std::to_string(i) + ".conv_tr.conv.bias"]);
    }
    // Two input rows decode to 1 · 4 + 8 = 12 rows and four to 3 · 4 + 8 = 20.
    EXPECT_EQ(rows, (std::vector<int64_t>{12, 12, 20}));
    const std::vector<double> expected = naiveJoin(bands, rows, biases, C, T, S, !last);

    // The 123 matches no size in this test, and the result still has 32 rows: the third argument
    // does not set the output size.
    const auto [got, pre] = dec(x, skip, 123);
    ASSERT_EQ(got.shape(), (mx::Shape{1, C, 32, T}));  // 10 + 8 + 14 rows
    EXPECT_EQ(pre.shape(), (mx::Shape{1}));
    EXPECT_EQ(host(pre), std::vector<float>{0.0f});
    const std::vector<float> a = host(got);
    ASSERT_EQ(a.size(), expected.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], expected[i], 1e-5) << i;
    // Whatever the call does to the flags on the way, they must hold the configured value once it
    // returns.
    for (const auto& L : dec.layers) EXPECT_EQ(L->last, last);
  }
}

// The inner level is used because its last flag starts out false, so a flag left at true after the
// exception would show.
TEST(MultiBandWrappers, DecoderRestoresLastAfterAFailedCall) {
  MultiWrapDec dec(decParams(4, 3, false), {0.5f});
  const mx::array x = mx::zeros({1, 4, 8, 2});
  const mx::array wrongSkip = mx::zeros({1, 5, 8, 2});  // channel count the band levels cannot add
  // The evaluation is inside the block so that an error raised only when the values are computed
  // counts as well.
  EXPECT_ANY_THROW({
    auto out = dec(x, wrongSkip, 0);
    mx::eval(out.first);
  });
  for (const auto& L : dec.layers) EXPECT_FALSE(L->last);
  // And a later call still applies the GELU: no output below GELU's minimum (about −0.17).
  const naive::Weights w = naive::randomWeights(dec, 3);
  dec.update(w.table);
  // The zero array x has the right shape for a skip, so this call differs from the failed one in
  // having matching channels.
  const std::vector<float> y = host(dec(mx::array(naive::randomValues(64, 4, -2.0f, 2.0f), {1, 4, 8, 2}), x, 0).first);
  for (float v : y) EXPECT_GT(v, -0.18f);
}

}  // namespace
