/*
 * Checks the layers that take channels-first data, and a few small ones, against naive reference
 * sums. The usual path is to build a layer, compare its parameter names, load random values
 * through update, run it, and compare first the shape and then the numbers with the reference.
 * Data is [B, C, ...] while convolution weights are given as [Cout, kernel, Cin / groups], so a
 * mix-up between the two orders shows in the values. The batch-splitting rule is tested by
 * arithmetic alone, without large arrays.
 */
#include <gtest/gtest.h>

#include "demucs/layers/group_norms.h"
#include "demucs/layers/identity.h"
#include "demucs/layers/layer_error.h"
#include "demucs/layers/layer_scale.h"
#include "demucs/layers/layout_wrappers.h"
#include "mx/mx.h"
#include "support/naive_layers.h"

namespace {

using naive::Values;

// Keeps the order in which the module lists its parameters, so the comparisons below fix that
// order as well as the names.
std::vector<std::string> names(const nn::Module& m) {
  std::vector<std::string> out;
  for (const auto& [name, value] : m.parameters()) out.push_back(name);
  return out;
}

TEST(LayoutWrappers, Conv1dNCLMatchesTheDirectSumOnChannelsFirstData) {
  struct Case {
    int64_t B, Cin, Cout, T, K, stride, pad, dil, groups;
  };
  uint32_t seed = 400;
  // The second case uses stride, padding, dilation and groups together: (11 + 2 * 2 - 2 * (3 - 1)
  // - 1) / 3 + 1 = 4 output steps.
  for (const auto& c : std::vector<Case>{{2, 3, 4, 9, 4, 1, 1, 1, 1}, {1, 4, 2, 11, 3, 3, 2, 2, 2}}) {
    demucs::Conv1dNCL layer(int(c.Cin), int(c.Cout), int(c.K), int(c.stride), int(c.pad), int(c.dil), int(c.groups));
    EXPECT_EQ(names(layer), (std::vector<std::string>{"conv.weight", "conv.bias"}));
    // Declarators are evaluated from left to right, so weights, bias and input take consecutive
    // seeds, and the next case goes on from there.
    const Values w = naive::randomValues(size_t(c.Cout * c.K * c.Cin / c.groups), seed++),
                 b = naive::randomValues(size_t(c.Cout), seed++), x = naive::randomValues(size_t(c.B * c.Cin * c.T), seed++);
    // The last weight axis holds the inputs of one group: 4 channels in 2 groups give 2.
    layer.update({{"conv.weight", mx::array(w, {c.Cout, c.K, c.Cin / c.groups})}, {"conv.bias", mx::array(b, {c.Cout})}});
    int64_t Tout = 0;
    // The reference writes the output length into Tout, which the shape check then uses.
    const auto expected = naive::conv1dNCL(x, c.B, c.Cin, c.T, w, c.Cout, c.K, b, c.stride, c.pad, c.dil, c.groups, Tout);
    const mx::array y = layer(mx::array(x, {c.B, c.Cin, c.T}));
    ASSERT_EQ(y.shape(), (mx::Shape{c.B, c.Cout, Tout}));
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), 1e-5);
  }
}

TEST(LayoutWrappers, ConvTranspose1dNCLMatchesTheScatterSum) {
  const int64_t B = 3, Cin = 4, Cout = 2, T = 7, K = 8, S = 4;
  demucs::ConvTranspose1dNCL layer(static_cast<int>(Cin), static_cast<int>(Cout), static_cast<int>(K), static_cast<int>(S));
  const Values w = naive::randomValues(size_t(Cout * K * Cin), 410), b = naive::randomValues(size_t(Cout), 411),
               x = naive::randomValues(size_t(B * Cin * T), 412);
  layer.update({{"conv.weight", mx::array(w, {Cout, K, Cin})}, {"conv.bias", mx::array(b, {Cout})}});
  int64_t Tout = 0;
  // Without padding, 7 steps at stride 4 with kernel 8 give (7 - 1) * 4 + 8 = 32 output steps.
  const auto expected = naive::convTranspose1dNCL(x, B, Cin, T, w, Cout, K, b, S, 0, 1, 0, Tout);
  const mx::array y = layer(mx::array(x, {B, Cin, T}));
  ASSERT_EQ(y.shape(), (mx::Shape{B, Cout, Tout}));
  EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), 1e-5);
}

TEST(LayoutWrappers, TransposedConvolutionSplitsOnlyBatchesPast36GiB) {
  using L = demucs::ConvTranspose1dNCL;
  // 4·B·((T − 1)·s + K)·Cin·K with B = 2, s = 4, K = 8, Cin = 1024: the limit 36·2^30 falls
  // between T = 131072 and T = 147457.
  EXPECT_DOUBLE_EQ(L::estimatedBytes(2, 1024, 131072, 8, 4), 4.0 * 2 * (131071.0 * 4 + 8) * 1024 * 8);
  EXPECT_FALSE(L::splitsBatch(2, 1024, 131072, 8, 4));
  // Just over the limit: 147456 * 4 * 65536 is exactly 36·2^30, and the 8 added for the kernel
  // takes the estimate past it.
  EXPECT_TRUE(L::splitsBatch(2, 1024, 147457, 8, 4));
  // The estimate here is about 2^47 bytes, so the batch size alone decides the answer.
  EXPECT_FALSE(L::splitsBatch(1, 1 << 20, 1 << 20, 8, 4));  // one item never splits
  // Exactly at the limit is not past it: 4·2·(3·1 + 3)·Cin·3 = 144·Cin = 36·2^30 for Cin = 2^28.
  EXPECT_FALSE(L::splitsBatch(2, int64_t{1} << 28, 4, 3, 1));
  // One more input channel adds 144 bytes, which is enough. The comparison is therefore strict and
  // must not lose small differences at this size.
  EXPECT_TRUE(L::splitsBatch(2, (int64_t{1} << 28) + 1, 4, 3, 1));
}

TEST(LayoutWrappers, TwoDimensionalWrappersWorkOnFrequencyByTime) {
  const int64_t B = 2, Cin = 3, Cout = 4, F = 9, T = 5;
  // Kernel, stride and padding act on frequency only: (9 + 2 - 4) / 2 + 1 = 4 rows, while the 5
  // time steps stay.
  demucs::Conv2dNCHW conv(int(Cin), int(Cout), {4, 1}, {2, 1}, {1, 0});
  const Values w = naive::randomValues(size_t(Cout * 4 * 1 * Cin), 420), b = naive::randomValues(size_t(Cout), 421),
               x = naive::randomValues(size_t(B * Cin * F * T), 422);
  conv.update({{"conv.weight", mx::array(w, {Cout, 4, 1, Cin})}, {"conv.bias", mx::array(b, {Cout})}});
  int64_t Fo = 0, To = 0;
  const auto expected = naive::conv2dNCHW(x, B, Cin, F, T, w, Cout, 4, 1, b, 2, 1, 1, 0, 1, 1, 1, Fo, To);
  const mx::array y = conv(mx::array(x, {B, Cin, F, T}));
  ASSERT_EQ(y.shape(), (mx::Shape{B, Cout, Fo, To}));
  EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), 1e-5);

  // Goes back from Cout to Cin channels. The 4 rows grow to (4 - 1) * 4 + 4 = 16, which is not the
  // 9 the first layer began with.
  demucs::ConvTranspose2dNCHW tr(int(Cout), int(Cin), {4, 1}, {4, 1});
  const Values tw = naive::randomValues(size_t(Cin * 4 * Cout), 423), tb = naive::randomValues(size_t(Cin), 424);
  tr.update({{"conv.weight", mx::array(tw, {Cin, 4, 1, Cout})}, {"conv.bias", mx::array(tb, {Cin})}});
  // The reference is fed the first layer's real output, so rounding in that layer does not count
  // against this one.
  const Values yv = y.to_float_vector();
  int64_t Ft = 0, Tt = 0;
  const auto expectedT = naive::convTranspose2dNCHW(yv, B, Cout, Fo, To, tw, Cin, 4, 1, tb, 4, 1, 0, 0, 0, 0, Ft, Tt);
  const mx::array z = tr(y);
  ASSERT_EQ(z.shape(), (mx::Shape{B, Cin, Ft, Tt}));
  EXPECT_LT(naive::maxAbsDiff(z.to_float_vector(), expectedT), 1e-4);
}

TEST(GroupNormLayers, NormaliseEachGroupOfEachItem) {
  const int64_t B = 2, C = 8;
  uint32_t seed = 430;
  // With 8 channels these are one group of all, groups of two, and one group per channel.
  for (int G : {1, 4, 8}) {
    for (bool nchw : {false, true}) {
      const mx::Shape shape = nchw ? mx::Shape{B, C, 3, 5} : mx::Shape{B, C, 7};
      // The reference sees the 3 x 5 plane as 15 positions in a row. Mean and variance do not
      // depend on their arrangement, so one reference serves both layouts.
      const int64_t L = nchw ? 15 : 7;
      std::shared_ptr<demucs::GroupNormChannelsFirst> norm;
      if (nchw) norm = std::make_shared<demucs::GroupNormNCHW>(G, int(C));
      else norm = std::make_shared<demucs::GroupNormNCL>(G, int(C));
      EXPECT_EQ(names(*norm), (std::vector<std::string>{"weight", "bias"}));
      // A new layer starts with weight 1 and bias 0, so the scaling changes nothing until values
      // are loaded.
      EXPECT_EQ(norm->weight().to_float_vector(), std::vector<float>(C, 1.0f));
      EXPECT_EQ(norm->bias().to_float_vector(), std::vector<float>(C, 0.0f));
      EXPECT_FLOAT_EQ(norm->eps(), 1e-5f);
      const Values x = naive::randomValues(size_t(B * C * L), seed++, -1.0f, 4.0f);
      const Values w = naive::randomValues(size_t(C), seed++), b = naive::randomValues(size_t(C), seed++);
      norm->update({{"weight", mx::array(w, {C})}, {"bias", mx::array(b, {C})}});
      const mx::array y = norm->callAsFunction(mx::array(x, shape));
      EXPECT_EQ(y.shape(), shape);
      EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), naive::groupNormNCL(x, B, C, L, G, w, b, 1e-5)), 1e-5)
          << "G " << G << (nchw ? " NCHW" : " NCL");
      EXPECT_EQ(norm->groupCount(), G);
    }
  }
}

TEST(GroupNormLayers, RefuseChannelCountsBeforeComputing) {
  struct Case {
    std::shared_ptr<demucs::GroupNormChannelsFirst> norm;
    mx::Shape input;
    std::string message;
  };
  // The layers are built outside the try block, so making one with 6 channels in 4 groups has to
  // succeed; the refusal belongs to the call.
  const std::vector<Case> cases{
      {std::make_shared<demucs::GroupNormNCL>(4, 6), {1, 6, 3}, "channels 6 not divisible by numGroups 4"},
      {std::make_shared<demucs::GroupNormNCHW>(4, 10), {2, 10, 2, 2}, "channels 10 not divisible by numGroups 4"},
      {std::make_shared<demucs::GroupNormNCL>(2, 8), {1, 6, 3}, ""},   // channel count differs
      {std::make_shared<demucs::GroupNormNCHW>(2, 8), {1, 8, 3}, ""},  // rank of the other layout
  };
  for (const auto& c : cases) {
    try {
      // The result is dropped without being read, so the error must come from the call itself and
      // not from a later evaluation.
      c.norm->callAsFunction(mx::zeros(c.input));
      ADD_FAILURE() << mx::shape_string(c.input) << " accepted";
    } catch (const demucs::LayerError& e) {
      // An empty message means that only the error type is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

TEST(SmallLayers, LayerScaleScalesItsChannelAxisAndIdentityPassesThrough) {
  // The flag picks the axis: true scales the last one, false axis 1.
  demucs::DemucsLayerScale last(3, 0.25f, true), first(3, 0.25f, false);
  EXPECT_EQ(last.scale.to_float_vector(), (std::vector<float>{0.25f, 0.25f, 0.25f}));
  EXPECT_EQ(names(last), (std::vector<std::string>{"scale"}));
  last.update({{"scale", mx::array({1, 2, 3}, {3})}});
  first.update({{"scale", mx::array({1, 2, 3}, {3})}});
  // Both candidate axes have length 3, so scaling the wrong one would raise no error and shows
  // only in the order of the values.
  const mx::array x = mx::ones({1, 3, 3});
  EXPECT_EQ(last(x).to_float_vector(), (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(first(x).to_float_vector(), (std::vector<float>{1, 1, 1, 2, 2, 2, 3, 3, 3}));

  demucs::DemucsIdentity id;
  const mx::array y = id(x);
  // The result shares the input's underlying array, so nothing is copied or computed.
  EXPECT_EQ(y.impl(), x.impl());
  EXPECT_TRUE(id.parameters().empty());
}

}  // namespace
