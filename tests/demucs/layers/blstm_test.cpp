/*
 * Checks demucs::DemucsBLSTM against a slow double-precision computation of the same result.
 * Random weights are loaded into the layer through update and kept in a host map under the same
 * tensor names, so both sides calculate from identical numbers. naiveBLSTM cuts the input into
 * frames, passes them to naiveSequence, stitches the kept parts together and adds the input when
 * skip is set. The remaining tests pin tensor names, order and shapes, and the output of a layer
 * that was never given weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "demucs/layers/blstm.h"
#include "mx/mx.h"
#include "support/naive_layers.h"

namespace {

using naive::Doubles;
using naive::Values;

constexpr int64_t D = 3;

// Random weights for every tensor of a BLSTM of width D.
mx::ArrayMap randomWeights(const demucs::DemucsBLSTM& layer, uint32_t seed, std::map<std::string, Values>& host) {
  // The seed advances per tensor, so tensors of equal shape get different values and a mix-up
  // between, say, the forward and backward Wx changes the result.
  mx::ArrayMap table;
  for (const auto& [name, value] : layer.parameters()) {
    host[name] = naive::randomValues(size_t(value.size()), seed++, -0.6f, 0.6f);
    table.emplace(name, mx::array(host[name], value.shape()));
  }
  return table;
}

// The bidirectional stack and the projection over one sequence x [L, D] -> [L, D], from the
// definitions.
Doubles naiveSequence(const Doubles& x, int64_t L, int layers, std::map<std::string, Values>& w) {
  Doubles y = x;
  int64_t width = D;
  for (int k = 0; k < layers; ++k) {
    const std::string f = "forward_lstms." + std::to_string(k) + ".", b = "backward_lstms." + std::to_string(k) + ".";
    const Doubles fwd = naive::lstm(y, 1, L, width, w[f + "Wx"], w[f + "Wh"], w[f + "bias"], D);
    // The backward LSTM reads time reversed, so its output at step t belongs to input step L - 1 -
    // t. The concatenation below undoes that reversal; without it the two directions would
    // describe different steps.
    Doubles rev(y.size());
    for (int64_t t = 0; t < L; ++t)
      for (int64_t c = 0; c < width; ++c) rev[size_t(t * width + c)] = y[size_t((L - 1 - t) * width + c)];
    const Doubles bwd = naive::lstm(rev, 1, L, width, w[b + "Wx"], w[b + "Wh"], w[b + "bias"], D);
    Doubles next(size_t(L * 2 * D));
    for (int64_t t = 0; t < L; ++t)
      for (int64_t c = 0; c < D; ++c) {
        // Forward features come first, backward ones second: with D = 3, columns 0 to 2 of a step
        // are forward and 3 to 5 backward. From the second layer on the input is therefore 6 wide.
        next[size_t(t * 2 * D + c)] = fwd[size_t(t * D + c)];
        next[size_t(t * 2 * D + D + c)] = bwd[size_t((L - 1 - t) * D + c)];
      }
    y = next;
    width = 2 * D;
  }
  Doubles out(size_t(L * D));
  for (int64_t t = 0; t < L; ++t)
    for (int64_t o = 0; o < D; ++o) {
      double acc = w["linear.bias"][size_t(o)];
      for (int64_t i = 0; i < 2 * D; ++i) acc += double(w["linear.weight"][size_t(o * 2 * D + i)]) * y[size_t(t * 2 * D + i)];
      out[size_t(t * D + o)] = acc;
    }
  return out;
}

// The layer's result for one batch item x [D, T] (channels-first), framing as specified:
// frames of w steps every w/2, zero padding at the end, margins of w/4 dropped between frames.
Doubles naiveBLSTM(const Values& x, int64_t T, int layers, std::optional<int64_t> maxSteps, bool skip,
                   std::map<std::string, Values>& w) {
  // Also transposes from the channels-first input to the [L, D] order that naiveSequence expects.
  auto run = [&](int64_t start, int64_t L) {  // steps [start, start + L) of the zero-padded input
    Doubles seq(size_t(L * D), 0.0);
    for (int64_t t = 0; t < L; ++t)
      for (int64_t c = 0; c < D; ++c)
        if (start + t < T) seq[size_t(t * D + c)] = x[size_t(c * T + start + t)];
    return naiveSequence(seq, L, layers, w);
  };
  Doubles out(size_t(D * T));
  if (!maxSteps || *maxSteps >= T) {
    const Doubles y = run(0, T);
    for (int64_t t = 0; t < T; ++t)
      for (int64_t c = 0; c < D; ++c) out[size_t(c * T + t)] = y[size_t(t * D + c)];
  } else {
    // For T = 250 and 200 steps: s = 100, l = 50, n = 3. Frame 0 keeps 150 columns and frame 1
    // keeps 100, which already fills all 250, so the column test ends the loop before frame 2.
    const int64_t width = *maxSteps, s = width / 2, l = width / 4;
    const int64_t n = (T + s - 1) / s;
    int64_t column = 0;
    for (int64_t j = 0; j < n && column < T; ++j) {
      const Doubles y = run(j * s, width);
      // The first frame has no left neighbour and the last no right one, so they keep those
      // margins. Kept parts join without gaps because frame j + 1 starts s later and drops l,
      // exactly where frame j stops.
      const int64_t from = j == 0 ? 0 : l, to = j == n - 1 ? width : width - l;
      for (int64_t t = from; t < to && column < T; ++t, ++column)
        for (int64_t c = 0; c < D; ++c) out[size_t(c * T + column)] = y[size_t(t * D + c)];
    }
  }
  if (skip)
    for (size_t i = 0; i < out.size(); ++i) out[i] += x[i];
  return out;
}

TEST(BLSTM, KeysAndShapesOfTwoLayers) {
  const demucs::DemucsBLSTM layer(int(D), 2, 200, true);
  std::vector<std::pair<std::string, mx::Shape>> got;
  for (const auto& [name, value] : layer.parameters()) got.emplace_back(name, value.shape());
  // A vector, not a map, so the order of parameters() is checked too. The 12 rows are four LSTM
  // gates times D = 3.
  const std::vector<std::pair<std::string, mx::Shape>> expected{
      {"forward_lstms.0.Wx", {12, 3}}, {"forward_lstms.0.Wh", {12, 3}}, {"forward_lstms.0.bias", {12}},
      {"forward_lstms.1.Wx", {12, 6}}, {"forward_lstms.1.Wh", {12, 3}}, {"forward_lstms.1.bias", {12}},
      {"backward_lstms.0.Wx", {12, 3}}, {"backward_lstms.0.Wh", {12, 3}}, {"backward_lstms.0.bias", {12}},
      {"backward_lstms.1.Wx", {12, 6}}, {"backward_lstms.1.Wh", {12, 3}}, {"backward_lstms.1.bias", {12}},
      {"linear.weight", {3, 6}},        {"linear.bias", {3}}};
  EXPECT_EQ(got, expected);
  const demucs::DemucsBLSTM single(int(D), 1, std::nullopt, false);
  EXPECT_EQ(single.parameters()[0].second.shape(), (mx::Shape{12, 3}));
  // One layer has three tensors per direction plus the projection's weight and bias.
  EXPECT_EQ(single.parameters().size(), 8u);
}

TEST(BLSTM, MatchesTheDefinitionUnframedAndFramed) {
  struct Case {
    std::optional<int> maxSteps;
    int64_t T;
    bool skip;
    int layers;
  };
  const std::vector<Case> cases{
      {200, 17, true, 2},                // short: one sequence
      {200, 200, false, 2},              // exactly maxSteps: not framed
      {200, 201, true, 2},               // one step more: three frames
      {200, 250, false, 2},              // the worked example: pieces 0..<150, 50..<150, 50..<200
      {12, 47, false, 1},                // many frames
      {std::nullopt, 260, false, 2},     // no framing at any length
  };
  uint32_t seed = 600;
  for (const auto& c : cases) {
    demucs::DemucsBLSTM layer(int(D), c.layers, c.maxSteps, c.skip);
    std::map<std::string, Values> w;
    layer.update(randomWeights(layer, seed, w));
    // randomWeights takes the seed by value, so the caller must move it on; a two-layer model uses
    // 14 seeds.
    seed += 100;
    const int64_t B = 2;
    const Values x = naive::randomValues(size_t(B * D * c.T), seed++, -2.0f, 2.0f);
    const mx::array y = layer(mx::array(x, {B, D, c.T}));
    ASSERT_EQ(y.shape(), (mx::Shape{B, D, c.T}));
    const Values got = y.to_float_vector();
    for (int64_t b = 0; b < B; ++b) {
      const Values item(x.begin() + b * D * c.T, x.begin() + (b + 1) * D * c.T);
      const Doubles expected = naiveBLSTM(item, c.T, c.layers, c.maxSteps ? std::optional<int64_t>(*c.maxSteps) : std::nullopt,
                                          c.skip, w);
      const Values gotItem(got.begin() + b * D * c.T, got.begin() + (b + 1) * D * c.T);
      EXPECT_LT(naive::maxAbsDiff(gotItem, expected), 1e-5) << "T " << c.T << " item " << b;
    }
  }
}

TEST(BLSTM, ZeroWeightsWithSkipReturnTheInput) {
  demucs::DemucsBLSTM layer(int(D), 2, 8, true);
  // No update is called here. T = 30 exceeds the 8 steps, so the framed path runs, and the
  // comparison is exact because adding zero does not change a float.
  const Values x = naive::randomValues(size_t(D * 30), 700);
  const mx::array y = layer(mx::array(x, {1, D, 30}));
  EXPECT_EQ(y.to_float_vector(), x);
}

}  // namespace
