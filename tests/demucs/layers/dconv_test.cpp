/*
 * Exercises the DConv module by holding it against independent references: written-out tables of
 * parameter names and shapes, a naive composition computed in doubles, and the module's own slots
 * applied one by one. The forward tests mostly build a module, draw seeded random weights for its
 * parameters, load them with update and call it on seeded input. The slot-by-slot reference reads
 * the weights the module holds at that moment, so it has to be computed after the update it is
 * meant to check. Comparisons are exact where the bits must agree and use a small tolerance where
 * the order of arithmetic may differ.
 */
#include "demucs/layers/dconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "demucs/layers/layer_error.h"
#include "mx/mx.h"
#include "nn/error.h"
#include "support/naive_blocks.h"

namespace {

using demucs::DConv;
using demucs::DConvSlot;
using demucs::DConvSlotMode;
using demucs::LayerError;
using naive::Doubles;
using naive::Values;
using Shapes = std::map<std::string, mx::Shape>;

// Reduces a module to a name-to-shape map, so one equality check catches missing, extra and
// misshapen tensors together.
Shapes shapesOf(const nn::Module& m) {
  Shapes s;
  for (const auto& [name, value] : m.parameters()) s[name] = value.shape();
  return s;
}

// The tensors of one plain block under `p` whose last four slots start at index `first`.
void addBlock(Shapes& s, const std::string& p, int64_t C, int64_t hidden, int64_t K, int first) {
  // Convolution weights are laid out as output channels, kernel, input channels, hence C last here
  // and the hidden width last in the 1x1 convolution.
  s[p + "0.conv.weight"] = {hidden, K, C};
  s[p + "0.conv.bias"] = {hidden};
  s[p + "1.weight"] = {hidden};
  s[p + "1.bias"] = {hidden};
  // The 1x1 convolution widens to 2C because the GLU after it halves the channels again, back to
  // the C that the residual sum needs.
  s[p + std::to_string(first) + ".conv.weight"] = {2 * C, 1, hidden};
  s[p + std::to_string(first) + ".conv.bias"] = {2 * C};
  s[p + std::to_string(first + 1) + ".weight"] = {2 * C};
  s[p + std::to_string(first + 1) + ".bias"] = {2 * C};
  // Index first + 2 is skipped because that slot holds no parameters. With first = 3 the
  // convolution is at 3, the norm at 4 and the scale at 6.
  s[p + std::to_string(first + 3) + ".scale"] = {C};
}

TEST(DConvNames, DefaultSizeHasTheFixedSlotNamesAndShapes) {
  // Compress 8 turns 48 channels into a hidden width of 6, and the 1x1 convolution yields 2 · 48 =
  // 96.
  const DConv dconv(48, 8.0f, 2, 1e-3f, 3, false, false);
  const Shapes expected = {
      {"layers.0.layers.0.conv.weight", {6, 3, 48}}, {"layers.0.layers.0.conv.bias", {6}},
      {"layers.0.layers.1.weight", {6}},             {"layers.0.layers.1.bias", {6}},
      {"layers.0.layers.3.conv.weight", {96, 1, 6}}, {"layers.0.layers.3.conv.bias", {96}},
      {"layers.0.layers.4.weight", {96}},            {"layers.0.layers.4.bias", {96}},
      {"layers.0.layers.6.scale", {48}},             {"layers.1.layers.0.conv.weight", {6, 3, 48}},
      {"layers.1.layers.0.conv.bias", {6}},          {"layers.1.layers.1.weight", {6}},
      {"layers.1.layers.1.bias", {6}},               {"layers.1.layers.3.conv.weight", {96, 1, 6}},
      {"layers.1.layers.3.conv.bias", {96}},         {"layers.1.layers.4.weight", {96}},
      {"layers.1.layers.4.bias", {96}},              {"layers.1.layers.6.scale", {48}},
  };
  EXPECT_EQ(shapesOf(dconv), expected);
  // The identity slots keep their places in the list.
  ASSERT_EQ(dconv.layers.size(), 2u);
  ASSERT_EQ(dconv.layers[0]->layers.size(), 7u);
  // Slots 2 and 5 have no entry in the table above, so a shape comparison alone would not notice
  // if they vanished or changed mode.
  for (size_t i : {2u, 5u}) {
    auto* slot = dynamic_cast<DConvSlot*>(dconv.layers[0]->layers[i].get());
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->mode, DConvSlotMode::identity);
  }
  // Initial values: norms ones and zeros, the scale zeros + initialScale.
  for (const auto& [name, value] : dconv.parameters()) {
    const std::vector<float> v = value.to_float_vector();
    // Convolution tensors end in "conv.weight" and "conv.bias", so these suffixes pick out the
    // norms at slots 1 and 4. The convolutions' own initial values match no case below and stay
    // unchecked.
    const bool isScale = name.ends_with("scale"), isNormWeight = name.ends_with("1.weight") || name.ends_with("4.weight");
    const bool isNormBias = name.ends_with("1.bias") || name.ends_with("4.bias");
    for (float e : v) {
      if (isScale) {
        EXPECT_EQ(e, 1e-3f) << name;
      } else if (isNormWeight) {
        EXPECT_EQ(e, 1.0f) << name;
      } else if (isNormBias) {
        EXPECT_EQ(e, 0.0f) << name;
      }
    }
  }
}

TEST(DConvNames, LstmAndAttentionAreInsertedAtIndexThree) {
  // channels 64, compress 8: hidden 8, a multiple of the attention's 4 heads.
  const int64_t C = 64, H = 8;
  // Adds a two-layer bidirectional LSTM and its linear layer. The second LSTM layer reads 2H
  // features because it gets both directions joined, and the linear layer brings 2H back to H so
  // the next slot sees the hidden width.
  auto addLstm = [&](Shapes& s, const std::string& p) {
    for (const char* dir : {"forward_lstms", "backward_lstms"})
      for (int k = 0; k < 2; ++k) {
        const std::string q = p + dir + "." + std::to_string(k) + ".";
        s[q + "Wx"] = {4 * H, k == 0 ? H : 2 * H};
        s[q + "Wh"] = {4 * H, H};
        s[q + "bias"] = {4 * H};
      }
    s[p + "linear.weight"] = {H, 2 * H};
    s[p + "linear.bias"] = {H};
  };
  // The content, query, key and proj convolutions keep the width H, while query_decay has 16
  // outputs whatever H is.
  auto addAttn = [&](Shapes& s, const std::string& p) {
    for (const char* key : {"content", "query", "key", "proj"}) {
      s[p + key + ".conv.weight"] = {H, 1, H};
      s[p + key + ".conv.bias"] = {H};
    }
    s[p + "query_decay.conv.weight"] = {4 * 4, 1, H};
    s[p + "query_decay.conv.bias"] = {4 * 4};
  };
  struct Case {
    bool lstm, attn;
    int first;  // index of the 1x1 convolution
  };
  // Each inserted layer pushes the last four slots back by one. With both on, the LSTM is at 3,
  // the attention at 4, the 1x1 convolution at 5, its norm at 6 and the scale at 8.
  for (const Case c : {Case{true, false, 4}, Case{false, true, 4}, Case{true, true, 5}}) {
    SCOPED_TRACE(std::string("lstm ") + (c.lstm ? "on" : "off") + ", attn " + (c.attn ? "on" : "off"));
    const DConv dconv(C, 8.0f, 1, 1e-3f, 3, c.lstm, c.attn);
    Shapes expected;
    addBlock(expected, "layers.0.layers.", C, H, 3, c.first);
    if (c.lstm) addLstm(expected, "layers.0.layers.3.");
    if (c.attn) addAttn(expected, c.lstm ? "layers.0.layers.4." : "layers.0.layers.3.");
    EXPECT_EQ(shapesOf(dconv), expected);
  }
}

TEST(DConvConstruction, HiddenWidthIsTheTruncatedFloatQuotientAtLeastOne) {
  struct Case {
    int64_t channels;
    float compress;
    int64_t hidden;
  };
  // 4 / 8 = 0.5 truncates to 0 and is raised to 1, 7 / 2 = 3.5 gives 3, and 10 / 0.3 = 33.3 gives
  // 33. The negative quotient -6 and the zero from dividing by infinity also end at 1.
  for (const Case c : {Case{48, 8.0f, 6}, Case{4, 8.0f, 1}, Case{7, 2.0f, 3}, Case{10, 0.3f, 33},
                       Case{48, -8.0f, 1}, Case{48, std::numeric_limits<float>::infinity(), 1}}) {
    EXPECT_EQ(DConv::hiddenWidth(c.channels, c.compress), c.hidden) << c.channels << " / " << c.compress;
  }
  // The width reaches the first convolution's shape.
  EXPECT_EQ(shapesOf(DConv(10, 0.3f, 1, 0.0f, 3, false, false)).at("layers.0.layers.0.conv.weight"),
            (mx::Shape{33, 3, 10}));
}

TEST(DConvConstruction, RefusesValuesItCannotBuildWithoutNarrowing) {
  struct Case {
    const char* what;
    std::function<void()> build;
    // Text the error message must contain, so a refusal for some other reason does not pass.
    const char* mentions;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Several sizes would look harmless once cut to 32 bits: 2^32 + 48 becomes 48 and 2^32 + 3
  // becomes 3. Depth 32 needs a last dilation of 2^31, one past the signed 32-bit maximum, and
  // depth -2^63 has no positive counterpart in 64 bits. In the last case compress 1e9 keeps the
  // hidden width at 1, so it is the doubled channel count, 2^31, that does not fit.
  const Case cases[] = {
      {"compress 0", [] { DConv(48, 0.0f, 2, 1e-3f, 3, false, false); }, "compress"},
      {"compress NaN", [&] { DConv(48, nan, 2, 1e-3f, 3, false, false); }, "compress"},
      {"quotient past 32 bits", [] { DConv(48, 1e-30f, 2, 1e-3f, 3, false, false); }, "compress"},
      {"channels 2^32 + 48", [] { DConv((int64_t{1} << 32) + 48, 8.0f, 1, 1e-3f, 3, false, false); }, "4294967344"},
      {"kernel 2^32 + 3", [] { DConv(48, 8.0f, 1, 1e-3f, (int64_t{1} << 32) + 3, false, false); }, "4294967299"},
      {"dilation 2^31", [] { DConv(2, 2.0f, 32, 1e-3f, 3, false, false); }, "2^31"},
      {"depth 2^40", [] { DConv(2, 2.0f, int64_t{1} << 40, 1e-3f, 3, false, false); }, "1099511627776"},
      {"depth -2^63", [] { DConv(2, 2.0f, std::numeric_limits<int64_t>::min(), 1e-3f, 3, false, false); },
       "-9223372036854775808"},
      {"2·channels past 32 bits", [] { DConv(int64_t{1} << 30, 1e9f, 1, 0.0f, 1, false, false); }, "2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only LayerError is caught; an exception of another type escapes and fails the test.
    try {
      c.build();
      ADD_FAILURE() << "built";
    } catch (const LayerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

TEST(DConvConstruction, DepthZeroIsAnIdentityWithoutNames) {
  // LSTM and attention are switched on to show that they add no parameters when there is no block
  // to hold them.
  DConv dconv(8, 4.0f, 0, 1e-3f, 3, true, true);
  EXPECT_TRUE(dconv.parameters().empty());
  const Values xv = naive::randomValues(2 * 8 * 5, 3);
  const mx::array x(xv, {2, 8, 5});
  // Exact equality holds because with no block nothing is added to the input.
  EXPECT_EQ(dconv(x).to_float_vector(), xv);
}

// DConv against the naive composition: dilations 2^d (or 1 for a negative depth), paddings
// dilation·(K/2), norms over a whole item, GELU, GLU, scale, the residual sum.
TEST(DConvForward, MatchesTheNaiveComposition) {
  struct Case {
    int64_t C;
    float compress;
    int64_t depth, K, B, T;
  };
  // Depth 2 gives dilations 1 and 2, depth -2 gives 1 and 1, and depth 3 gives 1, 2 and 4, with
  // paddings 2, 4 and 8 for kernel 5. For an odd kernel this padding keeps T unchanged, which the
  // residual sum relies on.
  for (const Case c : {Case{4, 2.0f, 2, 3, 2, 9}, Case{4, 2.0f, -2, 3, 2, 9}, Case{6, 8.0f, 3, 5, 1, 11}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", kernel " + std::to_string(c.K));
    DConv dconv(c.C, c.compress, c.depth, 1e-3f, c.K, false, false);
    const naive::Weights w = naive::randomWeights(dconv, 17);
    dconv.update(w.table);
    const Values xv = naive::randomValues(size_t(c.B * c.C * c.T), 5);
    const mx::array y = dconv(mx::array(xv, {c.B, c.C, c.T}));
    // Stops here on a wrong shape, before values are compared element by element.
    ASSERT_EQ(y.shape(), (mx::Shape{c.B, c.C, c.T}));
    const int64_t blocks = c.depth < 0 ? -c.depth : c.depth;
    // The sign of the depth becomes the flag for growing dilations, and its magnitude the number
    // of blocks.
    const Doubles expected = naive::dconvNCL(Doubles(xv.begin(), xv.end()), c.B, c.C, c.T, w, "", blocks,
                                             c.depth > 0, DConv::hiddenWidth(c.C, c.compress), c.K);
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), 1e-4);
  }
}

// Plain blocks run as one fused kernel over tiles of time steps; it must agree with the slots
// applied one by one, across tile borders (T spans several tiles here; C 256 groups its 40 tiles
// in runs for the statistics), for narrow and wide hidden widths, for every item, and for input
// stored channels-last, whose result keeps that storage.
TEST(DConvForward, FusedBlocksAgreeWithTheSlotBySlotPath) {
  struct Case {
    int64_t C, depth, K, B, T;
    float projOffset;  // added to the 1x1 convolution's bias: a wide activation far from zero
  };
  for (const Case c : {Case{4, 3, 5, 3, 5000, 0.0f}, Case{48, 2, 3, 1, 3000, 0.0f}, Case{8, 1, 3, 2, 2500, 300.0f},
                       Case{64, 2, 3, 2, 3000, 300.0f}, Case{256, 1, 3, 1, 5000, 0.0f}}) {
    SCOPED_TRACE("C " + std::to_string(c.C) + ", T " + std::to_string(c.T));
    DConv dconv(c.C, 4.0f, c.depth, 0.7f, c.K, false, false);
    naive::Weights w = naive::randomWeights(dconv, 70);
    for (auto& [name, value] : w.table)
      if (name.ends_with("layers.3.conv.bias")) value = mx::add(value, mx::array(c.projOffset));
    dconv.update(w.table);
    const mx::array x(naive::randomValues(size_t(c.B * c.C * c.T), 71, -2.0f, 2.0f), {c.B, c.C, c.T});
    mx::array slots = x;
    // branch returns a block's contribution without the residual, so the sum is formed here and
    // the next block reads the updated value, not the original input.
    for (const auto& block : dconv.layers) slots = mx::add(slots, block->branch(slots));
    const std::vector<float> expected = slots.to_float_vector();
    const Doubles want(expected.begin(), expected.end());
    EXPECT_LT(naive::maxAbsDiff(dconv(x).to_float_vector(), want), 1e-4);
    // Copies the data into batch, time, channels order and then views it as batch, channels, time
    // again. Without the contiguous step the two transposes would cancel and leave the original
    // storage order.
    const mx::array channelsLast = mx::transpose(mx::contiguous(mx::transpose(x, {0, 2, 1})), {0, 2, 1});
    const mx::array y = dconv(channelsLast);
    EXPECT_TRUE(mx::stored_in_order(y, {0, 2, 1}));
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), want), 1e-4);
  }
}

// With many items stored channels last, each item takes its whole chain of blocks on one thread;
// it must give the same bits as the item alone (which shares its tiles out over the threads) and
// agree with the slots, with several tiles per item and wide hidden widths too.
TEST(DConvForward, ManyChannelsLastItemsMatchEachItemAlone) {
  struct Case {
    int64_t C, depth, B, T;
  };
  for (const Case c : {Case{8, 2, 64, 300}, Case{256, 3, 64, 300}}) {
    SCOPED_TRACE("C " + std::to_string(c.C));
    DConv dconv(c.C, 4.0f, c.depth, 0.7f, 3, false, false);
    dconv.update(naive::randomWeights(dconv, 80).table);
    const mx::array x(naive::randomValues(size_t(c.B * c.C * c.T), 81, -2.0f, 2.0f), {c.B, c.C, c.T});
    const mx::array channelsLast = mx::transpose(mx::contiguous(mx::transpose(x, {0, 2, 1})), {0, 2, 1});
    const mx::array y = dconv(channelsLast);
    EXPECT_TRUE(mx::stored_in_order(y, {0, 2, 1}));
    const std::vector<float> all = y.to_float_vector();
    // First, middle and last item: 0, 32 and 63 of 64.
    for (int64_t b : {int64_t{0}, c.B / 2, c.B - 1}) {
      const std::vector<float> one = dconv(mx::slice_axis(channelsLast, 0, b, b + 1)).to_float_vector();
      // Values come out in logical batch, channels, time order whatever the storage, so item b
      // starts at b · C · T. For C 8 and T 300, item 32 starts at 76800.
      const std::vector<float> part(all.begin() + b * c.C * c.T, all.begin() + (b + 1) * c.C * c.T);
      EXPECT_EQ(part, one) << "item " << b;
    }
    mx::array slots = x;
    for (const auto& block : dconv.layers) slots = mx::add(slots, block->branch(slots));
    const std::vector<float> expected = slots.to_float_vector();
    EXPECT_LT(naive::maxAbsDiff(all, Doubles(expected.begin(), expected.end())), 1e-4);
  }
}

// The fused kernel keeps what it derives from a block's weights between calls; new weights, a
// block's among them only, must be used from the next call on, in either storage order.
TEST(DConvForward, NewWeightsTakeEffectOnTheNextCall) {
  const int64_t C = 16, B = 2, T = 700;
  DConv dconv(C, 4.0f, 2, 0.7f, 3, false, false);
  const mx::array x(naive::randomValues(size_t(B * C * T), 91, -2.0f, 2.0f), {B, C, T});
  const mx::array channelsLast = mx::transpose(mx::contiguous(mx::transpose(x, {0, 2, 1})), {0, 2, 1});
  // Captures the module by reference, so each call uses the weights loaded at that time.
  auto slotBySlot = [&] {
    mx::array y = x;
    for (const auto& block : dconv.layers) y = mx::add(y, block->branch(y));
    const std::vector<float> v = y.to_float_vector();
    return Doubles(v.begin(), v.end());
  };
  naive::Weights w = naive::randomWeights(dconv, 92);
  dconv.update(w.table);
  // This call also lets the kernel derive its data from the first weights, without which stale
  // data could not show up later.
  const std::vector<float> before = dconv(x).to_float_vector();
  EXPECT_LT(naive::maxAbsDiff(dconv(channelsLast).to_float_vector(), slotBySlot()), 1e-4);
  // Every tensor of the second block replaced, then the whole table.
  const naive::Weights other = naive::randomWeights(dconv, 93);
  // The first block keeps its weights, so a change noticed through the first block alone would be
  // missed.
  for (const auto& [name, value] : other.table)
    if (name.starts_with("layers.1.")) w.table.insert_or_assign(name, value);
  // The cast gives both list elements the same pointer type, which the loop needs. In the second
  // round the second block already holds these values, so there it is the first block's weights
  // that change.
  for (const naive::Weights* next : {static_cast<const naive::Weights*>(&w), &other}) {
    dconv.update(next->table);
    const Doubles want = slotBySlot();
    const std::vector<float> first = dconv(x).to_float_vector();
    // Guards against a case where both paths still give the old result and therefore agree with
    // each other.
    EXPECT_NE(first, before);
    EXPECT_LT(naive::maxAbsDiff(first, want), 1e-4);
    EXPECT_LT(naive::maxAbsDiff(dconv(channelsLast).to_float_vector(), want), 1e-4);
  }
}

TEST(DConvForward, BatchItemsAreIndependent) {
  DConv dconv(4, 2.0f, 2, 0.5f, 3, false, false);
  dconv.update(naive::randomWeights(dconv, 40).table);
  const Values xv = naive::randomValues(2 * 4 * 7, 8, -3.0f, 3.0f);
  const mx::array x(xv, {2, 4, 7});
  const std::vector<float> both = dconv(x).to_float_vector();
  for (int64_t b = 0; b < 2; ++b) {
    const std::vector<float> one = dconv(mx::slice_axis(x, 0, b, b + 1)).to_float_vector();
    // Each item holds 4 · 7 = 28 values, so item 1 starts at index 28 of the batch result.
    for (size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(both[size_t(b) * one.size() + i], one[i], 1e-5) << b;
  }
}

// Zero scales remove every block's contribution, with the BLSTM (framed: T > 200) and the
// attention in the chain as well.
TEST(DConvForward, ZeroScalesMakeTheResidualVanish) {
  // The hidden width is 8 / 2 = 4, a multiple of the attention's 4 heads.
  DConv dconv(8, 2.0f, 2, 0.3f, 3, true, true);
  naive::Weights w = naive::randomWeights(dconv, 60);
  for (auto& [name, value] : w.table)
    if (name.ends_with(".scale")) value = mx::zeros(value.shape());
  dconv.update(w.table);
  const Values xv = naive::randomValues(2 * 8 * 230, 9);
  const mx::array y = dconv(mx::array(xv, {2, 8, 230}));
  ASSERT_EQ(y.shape(), (mx::Shape{2, 8, 230}));
  // Exact equality also shows that the branches stay finite, since zero times an infinity or NaN
  // is NaN and would spoil the sum.
  EXPECT_EQ(y.to_float_vector(), xv);
  // With the scales back, the branch does contribute.
  dconv.update(naive::randomWeights(dconv, 61).table);
  EXPECT_NE(dconv(mx::array(xv, {2, 8, 230})).to_float_vector(), xv);
}

TEST(DConvSlotForward, NormModeIsOneGroupNormalisationOverTheItem) {
  // The 3 matches the input's channel count. With one group, each item is normalised over all its
  // 3 · 5 = 15 values.
  DConvSlot slot(DConvSlotMode::norm, 0, 0, 0, 0, 0, 3, 0, 0.0f);
  const naive::Weights w = naive::randomWeights(slot, 2);
  slot.update(w.table);
  const Values xv = naive::randomValues(2 * 3 * 5, 4, -2.0f, 2.0f);
  const mx::array y = slot(mx::array(xv, {2, 3, 5}));
  EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), naive::groupNormNCL(xv, 2, 3, 5, 1, w["weight"], w["bias"], 1e-5)),
            1e-5);
}

TEST(DConvSlotForward, MissingMembersAreReportedByMode) {
  struct Case {
    DConvSlotMode mode;
    std::function<void(DConvSlot&)> remove;
    const char* text;
  };
  // The norm modes lose the weight in one case and the bias in the others, so either one missing
  // alone must be reported.
  const Case cases[] = {
      {DConvSlotMode::conv, [](DConvSlot& s) { s.conv.reset(); }, "Missing conv in DConvSlot.conv mode"},
      {DConvSlotMode::norm, [](DConvSlot& s) { s.bias.reset(); }, "Missing norm parameters in DConvSlot"},
      {DConvSlotMode::normGELU, [](DConvSlot& s) { s.weight.reset(); }, "Missing norm parameters in DConvSlot"},
      {DConvSlotMode::normGLU, [](DConvSlot& s) { s.bias.reset(); }, "Missing norm parameters in DConvSlot"},
      {DConvSlotMode::scale, [](DConvSlot& s) { s.scale.reset(); }, "Missing scale in DConvSlot.scale mode"},
  };
  const mx::array x = mx::ones({1, 4, 3});
  for (const Case& c : cases) {
    // These sizes let the same 4-channel input run in each listed mode, including normGLU, which
    // needs an even channel count.
    DConvSlot slot(c.mode, 4, 4, 1, 1, 0, 4, 4, 1.0f);
    // Running the intact slot first ties the later error to the removed member.
    EXPECT_NO_THROW(slot(x));
    c.remove(slot);
    try {
      slot(x);
      ADD_FAILURE() << c.text;
    } catch (const LayerError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(DConvUpdate, LoadsAGeneratedTableAndRefusesABrokenOne) {
  DConv dconv(4, 2.0f, 2, 1e-3f, 3, false, false);
  const naive::Weights w = naive::randomWeights(dconv, 90);
  dconv.update(w.table);
  // Reads the parameters back to show that update stored the values under their own names.
  for (const auto& [name, value] : dconv.parameters()) EXPECT_EQ(value.to_float_vector(), w[name]) << name;

  const std::string key = "layers.1.layers.3.conv.weight";
  struct Case {
    const char* what;
    std::function<void(mx::ArrayMap&)> breakIt;
    std::string offending;
  };
  // The extra name sits at slot 2, an identity slot without parameters. The wrong shape differs
  // from the right one, {8, 1, 2}, in the input width alone.
  const Case cases[] = {
      {"missing", [&](mx::ArrayMap& t) { t.erase(key); }, key},
      {"extra", [](mx::ArrayMap& t) { t.emplace("layers.0.layers.2.weight", mx::zeros({2})); },
       "layers.0.layers.2.weight"},
      {"wrong shape", [&](mx::ArrayMap& t) { t.at(key) = mx::zeros({8, 1, 3}); }, key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one case's damage out of the next, so the reported key can
    // have a single cause.
    mx::ArrayMap table = w.table;
    c.breakIt(table);
    try {
      dconv.update(table);
      ADD_FAILURE() << "accepted";
    } catch (const nn::UpdateError& e) {
      EXPECT_EQ(e.key(), c.offending);
    }
  }
}

}  // namespace
