/*
 * Compares the layers with slow reference results from the naive helpers, from loops written out
 * in the tests or from small sums done by hand. A typical test draws weights, biases and inputs
 * from fixed seeds, loads the weights into the layer by name with update, gives the same values to
 * the reference, and bounds the largest absolute difference. The loading has to come before the
 * call, or the two sides would use different weights. The convolution layers take channels-last
 * data while their references are channels-first, so data is reordered on the way in and on the
 * way out.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "mx/mx.h"
#include "nn/activations.h"
#include "nn/conv.h"
#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/lstm.h"
#include "nn/multi_head_attention.h"
#include "nn/normalization.h"
#include "support/naive_layers.h"

namespace {

// The largest absolute difference between two arrays of one shape.
double maxDiff(const mx::array& a, const mx::array& b) { return mx::max(mx::abs(mx::subtract(a, b))).item<float>(); }

using naive::Values;

// Channels-last [B, T, C] data from channels-first values, and back.
Values nclToNlc(const Values& v, int64_t B, int64_t C, int64_t T) {
  Values out(v.size());
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t t = 0; t < T; ++t) out[(b * T + t) * C + c] = v[(b * C + c) * T + t];
  return out;
}
// The reference output stays in double here, so reordering adds no rounding before the comparison.
naive::Doubles nclToNlc(const naive::Doubles& v, int64_t B, int64_t C, int64_t T) {
  naive::Doubles out(v.size());
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t t = 0; t < T; ++t) out[(b * T + t) * C + c] = v[(b * C + c) * T + t];
  return out;
}

// Cin and Cout must both be multiples of groups, because an output channel sees only Cin / groups
// input channels. With 4 inputs, 6 outputs, 2 groups and K = 3 the weight has shape {6, 3, 2}.
struct Conv1dCase {
  int64_t B, Cin, Cout, T, K, stride, pad, dil, groups;
};

TEST(Conv1dLayer, MatchesDirectSumWithWeightOutKernelIn) {
  const std::vector<Conv1dCase> cases{
      {2, 3, 5, 11, 4, 1, 0, 1, 1},  // even kernel, no padding
      {1, 4, 6, 13, 3, 2, 1, 1, 2},  // stride, padding, groups
      {2, 2, 3, 9, 3, 1, 2, 2, 1},   // dilation
      {1, 1, 1, 1, 1, 1, 0, 1, 1},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    nn::Conv1d conv(int(c.Cin), int(c.Cout), int(c.K), int(c.stride), int(c.pad), int(c.dil), int(c.groups));
    const Values w = naive::randomValues(size_t(c.Cout * c.K * c.Cin / c.groups), seed++);
    const Values b = naive::randomValues(size_t(c.Cout), seed++);
    const Values x = naive::randomValues(size_t(c.B * c.Cin * c.T), seed++);
    conv.update({{"weight", mx::array(w, {c.Cout, c.K, c.Cin / c.groups})}, {"bias", mx::array(b, {c.Cout})}});
    // The reference fills in Tout, so the output length is checked as well as the values. For T =
    // 13, K = 3, stride 2 and padding 1 it is (13 + 2 - 3) / 2 + 1 = 7.
    int64_t Tout = 0;
    const auto expected = naive::conv1dNCL(x, c.B, c.Cin, c.T, w, c.Cout, c.K, b, c.stride, c.pad, c.dil, c.groups, Tout);
    const mx::array y = conv(mx::array(nclToNlc(x, c.B, c.Cin, c.T), {c.B, c.T, c.Cin}));
    ASSERT_EQ(y.shape(), (mx::Shape{c.B, Tout, c.Cout}));
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), nclToNlc(expected, c.B, c.Cout, Tout)), 1e-5)
        << "K " << c.K << " stride " << c.stride;
  }
}

TEST(Conv2dLayer, MatchesDirectSumWithAsymmetricKernel) {
  const int64_t B = 2, Cin = 3, Cout = 4, H = 7, W = 6, KH = 3, KW = 2;
  // After the two channel counts and the kernel come stride, padding, dilation and groups. Height
  // and width differ in each of the four pairs, so mixing up the axes shows in the result.
  nn::Conv2d conv(int(Cin), int(Cout), {int(KH), int(KW)}, {2, 1}, {1, 0}, {1, 2}, 1);
  const Values w = naive::randomValues(size_t(Cout * KH * KW * Cin), 11);
  const Values b = naive::randomValues(size_t(Cout), 12);
  const Values x = naive::randomValues(size_t(B * Cin * H * W), 13);
  conv.update({{"weight", mx::array(w, {Cout, KH, KW, Cin})}, {"bias", mx::array(b, {Cout})}});
  int64_t Ho = 0, Wo = 0;
  const auto expected = naive::conv2dNCHW(x, B, Cin, H, W, w, Cout, KH, KW, b, 2, 1, 1, 0, 1, 2, 1, Ho, Wo);
  const mx::array xin = mx::transpose(mx::array(x, {B, Cin, H, W}), {0, 2, 3, 1});
  const mx::array y = mx::transpose(conv(xin), {0, 3, 1, 2});
  ASSERT_EQ(y.shape(), (mx::Shape{B, Cout, Ho, Wo}));
  EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), 1e-5);
}

struct TransposeCase {
  int64_t B, Cin, Cout, T, K, stride, pad, dil, outPad;
};

TEST(ConvTransposed1dLayer, MatchesScatterSumIncludingOutputPadding) {
  const std::vector<TransposeCase> cases{
      {2, 3, 2, 7, 8, 4, 0, 1, 0},  // the decoders' form: K = 2·stride
      {1, 2, 3, 5, 3, 2, 1, 1, 1},  // padding with output padding inside the full result
      {1, 2, 2, 4, 3, 3, 0, 2, 2},  // dilation, output padding beyond the full result
  };
  uint32_t seed = 20;
  for (const auto& c : cases) {
    nn::ConvTransposed1d conv(int(c.Cin), int(c.Cout), int(c.K), int(c.stride), int(c.pad), int(c.dil), int(c.outPad));
    const Values w = naive::randomValues(size_t(c.Cout * c.K * c.Cin), seed++);
    const Values b = naive::randomValues(size_t(c.Cout), seed++);
    const Values x = naive::randomValues(size_t(c.B * c.Cin * c.T), seed++);
    conv.update({{"weight", mx::array(w, {c.Cout, c.K, c.Cin})}, {"bias", mx::array(b, {c.Cout})}});
    // The output length is (T - 1) * stride - 2 * pad + dil * (K - 1) + outPad + 1. The third case
    // gives 9 + 4 + 2 + 1 = 16, but the inputs only reach 14 positions, so the last two have no
    // input to sum.
    int64_t Tout = 0;
    const auto expected =
        naive::convTranspose1dNCL(x, c.B, c.Cin, c.T, w, c.Cout, c.K, b, c.stride, c.pad, c.dil, c.outPad, Tout);
    const mx::array y = conv(mx::array(nclToNlc(x, c.B, c.Cin, c.T), {c.B, c.T, c.Cin}));
    ASSERT_EQ(y.shape(), (mx::Shape{c.B, Tout, c.Cout})) << "K " << c.K;
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), nclToNlc(expected, c.B, c.Cout, Tout)), 1e-5) << "K " << c.K;
  }
}

TEST(ConvTransposed2dLayer, MatchesScatterSum) {
  const int64_t B = 1, Cin = 3, Cout = 2, H = 4, W = 5, KH = 4, KW = 1;
  nn::ConvTransposed2d conv(int(Cin), int(Cout), {int(KH), int(KW)}, {2, 1}, {1, 0}, {1, 1}, {1, 0});
  const Values w = naive::randomValues(size_t(Cout * KH * KW * Cin), 31);
  const Values b = naive::randomValues(size_t(Cout), 32);
  const Values x = naive::randomValues(size_t(B * Cin * H * W), 33);
  conv.update({{"weight", mx::array(w, {Cout, KH, KW, Cin})}, {"bias", mx::array(b, {Cout})}});
  int64_t Ho = 0, Wo = 0;
  // The reference takes stride, padding and output padding but no dilation, so the layer's
  // dilation stays at {1, 1}. The height comes to 3 * 2 - 2 + 3 + 1 + 1 = 9.
  const auto expected = naive::convTranspose2dNCHW(x, B, Cin, H, W, w, Cout, KH, KW, b, 2, 1, 1, 0, 1, 0, Ho, Wo);
  const mx::array y = mx::transpose(conv(mx::transpose(mx::array(x, {B, Cin, H, W}), {0, 2, 3, 1})), {0, 3, 1, 2});
  ASSERT_EQ(y.shape(), (mx::Shape{B, Cout, Ho, Wo}));
  EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), 1e-5);
}

TEST(ConvLayers, RefuseSizesThatDescribeNoConvolution) {
  EXPECT_THROW(nn::Conv1d(4, 6, 3, 1, 0, 1, 4), nn::Error);  // 6 outputs, 4 groups
  EXPECT_THROW(nn::Conv1d(4, 4, 0), nn::Error);
  EXPECT_THROW(nn::Conv2d(2, 2, {1, 1}, {0, 1}), nn::Error);
  EXPECT_THROW(nn::ConvTransposed1d(2, 2, 3, 1, -1), nn::Error);
}

TEST(LinearLayer, ComputesXTimesWeightTransposedPlusBias) {
  nn::Linear linear(3, 2);
  const Values w{1, 2, 3, -1, 0, 4};
  linear.update({{"weight", mx::array(w, {2, 3})}, {"bias", mx::array({0.5f, -0.5f}, {2})}});
  const mx::array y = linear(mx::array({1, 1, 1, 2, 0, -1}, {2, 3}));
  // The first value is 1 + 2 + 3 + 0.5 = 6.5 and the last is -2 + 0 - 4 - 0.5 = -6.5. All these
  // numbers are exact in binary, so equality can be demanded.
  EXPECT_EQ(y.to_float_vector(), (std::vector<float>{6.5f, 2.5f, -0.5f, -6.5f}));
  EXPECT_EQ(linear(mx::zeros({4, 5, 3})).shape(), (mx::Shape{4, 5, 2}));
}

TEST(LinearLayer, FusedFormsEqualTheLayerFollowedByItsSteps) {
  nn::Linear linear(7, 5);
  linear.update({{"weight", mx::array(naive::randomValues(35, 11), {5, 7})},
                 {"bias", mx::array(naive::randomValues(5, 12), {5})}});
  const mx::array x = mx::array(naive::randomValues(2 * 9 * 7, 13, -2.0f, 2.0f), {2, 9, 7});
  const mx::array scale = mx::array(naive::randomValues(5, 14), {5});
  const mx::array residual = mx::array(naive::randomValues(2 * 9 * 5, 15), {2, 9, 5});
  const mx::array y = linear(x);
  const mx::array gelu = linear.fused(x, mx::fast::Activation::gelu);
  EXPECT_LT(maxDiff(gelu, nn::gelu(y)), 1e-6);
  // The fused form must give residual + y * scale, with the 5 scales applied along the last axis.
  // The bound allows for the different rounding that joined steps can bring.
  const mx::array sum = linear.fused(x, mx::fast::Activation::none, scale, residual);
  EXPECT_LT(maxDiff(sum, mx::add(residual, mx::multiply(y, scale))),
            1e-6);
}

TEST(EmbeddingLayer, LooksUpRows) {
  nn::Embedding emb(3, 2);
  emb.update({{"weight", mx::array({0, 1, 10, 11, 20, 21}, {3, 2})}});
  const mx::array y = emb(mx::array(std::vector<int32_t>{2, 0, 2}, {3}));
  EXPECT_EQ(y.to_float_vector(), (std::vector<float>{20, 21, 0, 1, 20, 21}));
}

TEST(NormLayers, LayerNormAndGroupNormFollowTheirDefinitions) {
  const int64_t B = 2, T = 5, C = 6;
  const Values x = naive::randomValues(size_t(B * T * C), 41, -2.0f, 3.0f);
  const Values w = naive::randomValues(size_t(C), 42), b = naive::randomValues(size_t(C), 43);
  {
    nn::LayerNorm ln(int(C), 1e-5f);
    ln.update({{"weight", mx::array(w, {C})}, {"bias", mx::array(b, {C})}});
    naive::Doubles expected(x.size());
    // Each of the B * T rows is normalised over its own C values. The variance divides by C, not C
    // - 1, and epsilon is added inside the square root; changing either would shift the result.
    for (int64_t r = 0; r < B * T; ++r) {
      double m = 0, v = 0;
      for (int64_t c = 0; c < C; ++c) m += x[r * C + c];
      m /= C;
      for (int64_t c = 0; c < C; ++c) v += (x[r * C + c] - m) * (x[r * C + c] - m);
      v /= C;
      for (int64_t c = 0; c < C; ++c) expected[r * C + c] = (x[r * C + c] - m) / std::sqrt(v + 1e-5) * w[c] + b[c];
    }
    EXPECT_LT(naive::maxAbsDiff(ln(mx::array(x, {B, T, C})).to_float_vector(), expected), 1e-5);
  }
  // The 6 channels form one group, three groups of two, or six groups of one. 4 groups do not
  // divide 6, which the constructor must refuse.
  for (int G : {1, 3, 6}) {
    nn::GroupNorm gn(G, int(C), 1e-5f);
    gn.update({{"weight", mx::array(w, {C})}, {"bias", mx::array(b, {C})}});
    // Channels-last input [B, T, C]: the oracle works channels-first.
    Values xcf(x.size());
    for (int64_t bb = 0; bb < B; ++bb)
      for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < C; ++c) xcf[(bb * C + c) * T + t] = x[(bb * T + t) * C + c];
    const auto expectedCf = naive::groupNormNCL(xcf, B, C, T, G, w, b, 1e-5);
    naive::Doubles expected(x.size());
    for (int64_t bb = 0; bb < B; ++bb)
      for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < C; ++c) expected[(bb * T + t) * C + c] = expectedCf[(bb * C + c) * T + t];
    EXPECT_LT(naive::maxAbsDiff(gn(mx::array(x, {B, T, C})).to_float_vector(), expected), 1e-5) << "G " << G;
  }
  EXPECT_THROW(nn::GroupNorm(4, 6, 1e-5f), nn::Error);
}

TEST(Gelu, IsTheExactErfForm) {
  // The outer points test the tails, where the result nears 0 on the left and x itself on the
  // right. At x = -3 the exact value is -3 times the normal distribution function at -3, about
  // 0.00135.
  const Values x{-6.0f, -3.0f, -1.0f, -0.1f, 0.0f, 0.5f, 1.0f, 2.5f, 8.0f};
  const Values y = nn::gelu(mx::array(x, {int64_t(x.size())})).to_float_vector();
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], naive::gelu(x[i]), 2e-6) << x[i];
  // The tanh approximation differs by about 1.6e-4 at x = -3; the exact form must not.
  EXPECT_NEAR(y[1], -0.00404969, 1e-6);
}

TEST(LstmLayer, MatchesTheGateEquationsStepByStep) {
  // Small steps run on the calling thread alone (3 and 37 sequences); larger ones share the
  // hidden units out among a team of threads: 5 x 100 x 400 multiply-adds per step among three
  // (33 or 34 units each, a partial vector of lanes), one sequence of 1024 units and 40 of 256
  // among every thread. The wide ones take small weights.
  struct Case {
    int64_t N, L, in, H;
    // Bounds the weights on both sides of zero. A unit that sums 1024 hidden values with weights
    // up to 1 could drive sigmoid and tanh into their flat ends, where errors in the sum hardly
    // show.
    float weightRange;
    double tolerance;
  };
  for (const Case c : {Case{3, 7, 4, 5, 1.0f, 2e-6}, Case{37, 25, 3, 9, 1.0f, 2e-6}, Case{5, 9, 6, 100, 0.2f, 1e-5},
                       Case{1, 5, 6, 1024, 0.05f, 1e-5}, Case{40, 4, 3, 256, 0.05f, 1e-5}}) {
    SCOPED_TRACE(std::to_string(c.N) + " x " + std::to_string(c.H));
    const int64_t N = c.N, L = c.L, in = c.in, H = c.H;
    nn::LSTM lstm(static_cast<int>(in), static_cast<int>(H));
    // The four gate blocks are stacked along the first axis, H rows each, so H = 5 gives 20 rows
    // in Wx, Wh and bias. The same values go to the reference, so both sides must agree on the
    // order of the blocks.
    const Values Wx = naive::randomValues(size_t(4 * H * in), 51, -c.weightRange, c.weightRange),
                 Wh = naive::randomValues(size_t(4 * H * H), 52, -c.weightRange, c.weightRange),
                 bias = naive::randomValues(size_t(4 * H), 53);
    lstm.update(
        {{"Wx", mx::array(Wx, {4 * H, in})}, {"Wh", mx::array(Wh, {4 * H, H})}, {"bias", mx::array(bias, {4 * H})}});
    const Values x = naive::randomValues(size_t(N * L * in), 54, -2.0f, 2.0f);
    const naive::Doubles xd(x.begin(), x.end());
    const auto expected = naive::lstm(xd, N, L, in, Wx, Wh, bias, H);
    const mx::array y = lstm(mx::array(x, {N, L, in}));
    ASSERT_EQ(y.shape(), (mx::Shape{N, L, H}));
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), c.tolerance);
    // Unbatched input gives the first sequence's states.
    const mx::array single = lstm(mx::slice_axis(mx::array(x, {N, L, in}), 0, 0, 1));
    const mx::array unbatched = lstm(mx::reshape(mx::slice_axis(mx::array(x, {N, L, in}), 0, 0, 1), {L, in}));
    EXPECT_EQ(unbatched.shape(), (mx::Shape{L, H}));
    // Equality can be exact here because both calls handle the same single sequence. Row 0 of y
    // comes from a batch of N and might round differently.
    EXPECT_EQ(unbatched.to_float_vector(), single.to_float_vector());
  }
}

TEST(MultiHeadAttentionLayer, MatchesPerHeadSoftmaxAttention) {
  // D must be a multiple of h; each head gets dh = 3 channels here. L and S differ, so swapping
  // the query and key lengths shows in the output shape.
  const int64_t B = 2, L = 3, S = 4, D = 6, h = 2, dh = D / h;
  nn::MultiHeadAttention mha(static_cast<int>(D), static_cast<int>(h));
  mx::ArrayMap table;
  std::map<std::string, Values> w, b;
  uint32_t seed = 60;
  for (const char* p : {"query_proj", "key_proj", "value_proj", "out_proj"}) {
    w[p] = naive::randomValues(size_t(D * D), seed++);
    b[p] = naive::randomValues(size_t(D), seed++);
    table.emplace(std::string(p) + ".weight", mx::array(w[p], {D, D}));
    table.emplace(std::string(p) + ".bias", mx::array(b[p], {D}));
  }
  mha.update(table);
  const Values q = naive::randomValues(size_t(B * L * D), 70), kv = naive::randomValues(size_t(B * S * D), 71);
  // Applies the named projection to each input row: output o is row o of the weight times the
  // input row, plus bias o, summed in double.
  auto project = [&](const char* p, const Values& x, int64_t rows) {
    naive::Doubles y(size_t(rows * D));
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t o = 0; o < D; ++o) {
        double acc = b[p][o];
        for (int64_t i = 0; i < D; ++i) acc += double(w[p][o * D + i]) * x[r * D + i];
        y[r * D + o] = acc;
      }
    return y;
  };
  const auto Q = project("query_proj", q, B * L), K = project("key_proj", kv, B * S), V = project("value_proj", kv, B * S);
  Values joined(size_t(B * L * D));
  for (int64_t bb = 0; bb < B; ++bb)
    for (int64_t hh = 0; hh < h; ++hh)
      for (int64_t l = 0; l < L; ++l) {
        std::vector<double> s(S);
        double top = -INFINITY, sum = 0;
        for (int64_t j = 0; j < S; ++j) {
          double dot = 0;
          // Head hh owns columns hh * dh to hh * dh + dh - 1 of each row, so head 1 uses columns 3
          // to 5.
          for (int64_t e = 0; e < dh; ++e) dot += Q[(bb * L + l) * D + hh * dh + e] * K[(bb * S + j) * D + hh * dh + e];
          s[j] = dot / std::sqrt(double(dh));
          top = std::max(top, s[j]);
        }
        // Subtracting the largest score first makes the biggest exponential exactly 1, so exp
        // cannot overflow and sum is at least 1, while the ratios stay the same. The loop
        // overwrites the scores with unnormalised weights; the division by sum happens where they
        // are used.
        for (auto& v : s) sum += (v = std::exp(v - top));
        for (int64_t e = 0; e < dh; ++e) {
          double acc = 0;
          for (int64_t j = 0; j < S; ++j) acc += s[j] / sum * V[(bb * S + j) * D + hh * dh + e];
          joined[(bb * L + l) * D + hh * dh + e] = float(acc);
        }
      }
  const auto expected = project("out_proj", joined, B * L);
  const mx::array kvArray = mx::array(kv, {B, S, D});
  const mx::array y = mha(mx::array(q, {B, L, D}), kvArray, kvArray);
  ASSERT_EQ(y.shape(), (mx::Shape{B, L, D}));
  EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), 1e-5);
  // The residual form finishes residual + scale · output in the output projection.
  const mx::array residual = mx::array(naive::randomValues(size_t(B * L * D), 72), {B, L, D});
  const mx::array scale = mx::array(naive::randomValues(size_t(D), 73), {D});
  const mx::array summed = mha(mx::array(q, {B, L, D}), kvArray, kvArray, scale, residual);
  EXPECT_LT(maxDiff(summed, mx::add(residual, mx::multiply(y, scale))),
            1e-6);
  const mx::array plain = mha(mx::array(q, {B, L, D}), kvArray, kvArray, std::nullopt, std::nullopt);
  EXPECT_LT(maxDiff(plain, y), 1e-6);
  // 6 channels cannot be shared evenly among 4 heads.
  EXPECT_THROW(nn::MultiHeadAttention(6, 4), nn::Error);
}

}  // namespace
