/*
 * Checks demucs::DemucsLocalState against a slow double-precision version of the same computation.
 * randomWeights draws one set of numbers for the layer's parameters; the layer receives them
 * through update, and naiveLocalState reads the same numbers through pointwise. The naive path
 * goes from queries, keys and content to a softmax over time steps, then through the projection
 * and back onto the input. Other tests fix the parameter order and shapes, and one case small
 * enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/local_state.h"
#include "mx/mx.h"
#include "support/naive_layers.h"

namespace {

using naive::Doubles;
using naive::Values;

// The same numbers held twice under the layer's parameter names: host for the naive loops, table
// in the form that update takes.
struct Weights {
  std::map<std::string, Values> host;
  mx::ArrayMap table;
};

// Each parameter takes its own seed, counting up from the given one. The seed is passed by value,
// so the caller has to advance its own copy between layers.
Weights randomWeights(const demucs::DemucsLocalState& layer, uint32_t seed) {
  Weights w;
  for (const auto& [name, value] : layer.parameters()) {
    w.host[name] = naive::randomValues(size_t(value.size()), seed++, -0.7f, 0.7f);
    w.table.emplace(name, mx::array(w.host[name], value.shape()));
  }
  return w;
}

// 1x1 convolution of x [C, T] by the tensors under `key`: [out, T].
Doubles pointwise(const Doubles& x, int64_t C, int64_t T, const Weights& w, const std::string& key, int64_t out) {
  // The weight shape is [out, 1, C], so with a kernel of width one the flat index is o * C + c.
  const Values& W = w.host.at(key + ".conv.weight");
  const Values& b = w.host.at(key + ".conv.bias");
  Doubles y(size_t(out * T));
  for (int64_t o = 0; o < out; ++o)
    for (int64_t t = 0; t < T; ++t) {
      double acc = b[size_t(o)];
      for (int64_t c = 0; c < C; ++c) acc += double(W[size_t(o * C + c)]) * x[size_t(c * T + t)];
      y[size_t(o * T + t)] = acc;
    }
  return y;
}

// The layer on one batch item x [C, T], written from its definition.
Doubles naiveLocalState(const Values& xv, int64_t C, int64_t T, int64_t h, int64_t nfreqs, int64_t ndecay, const Weights& w) {
  const Doubles x(xv.begin(), xv.end());
  const int64_t d = C / h;
  const Doubles q = pointwise(x, C, T, w, "query", C), k = pointwise(x, C, T, w, "key", C), v = pointwise(x, C, T, w, "content", C);
  // These stay empty when their count is zero. The layer then has no such parameter, so looking up
  // its key would throw, and the loops that read them run zero times.
  Doubles fq, dq;
  if (nfreqs > 0) fq = pointwise(x, C, T, w, "query_freqs", h * nfreqs);
  if (ndecay > 0) dq = pointwise(x, C, T, w, "query_decay", h * ndecay);
  const int64_t R = d + nfreqs;  // result rows per head
  Doubles result(size_t(h * R * T));
  for (int64_t hh = 0; hh < h; ++hh) {
    std::vector<Doubles> weights(static_cast<size_t>(T), Doubles(static_cast<size_t>(T)));  // weights[s][t]
    for (int64_t s = 0; s < T; ++s) {
      Doubles dots(static_cast<size_t>(T));
      for (int64_t t = 0; t < T; ++t) {
        double dot = 0;
        // s is the step that asks and t the step that is looked at, so the query is read at s and
        // the key at t.
        for (int64_t e = 0; e < d; ++e) dot += k[size_t((hh * d + e) * T + t)] * q[size_t((hh * d + e) * T + s)];
        dot /= std::sqrt(double(d));
        // Entry f has period f + 1: for f = 1 a distance of 1 gives −1 and a distance of 2 gives
        // +1.
        for (int64_t f = 0; f < nfreqs; ++f)
          dot += std::cos(2 * std::numbers::pi * double(s - t) / double(f + 1)) * fq[size_t((hh * nfreqs + f) * T + s)] /
                 std::sqrt(double(nfreqs));
        double rate = 0;
        for (int64_t f = 0; f < ndecay; ++f) rate += double(f + 1) * naive::sigmoid(dq[size_t((hh * ndecay + f) * T + s)]) * 0.5;
        // Without the guard a layer with no decay terms would compute 0 / √0, and the NaN would
        // spread through the softmax.
        if (ndecay > 0) dot -= std::abs(double(s - t)) * rate / std::sqrt(double(ndecay));
        // A finite score instead of minus infinity keeps T = 1 defined: the single score −100 is
        // also the maximum, so its weight is exp(0) = 1.
        dots[size_t(t)] = t == s ? -100.0 : dot;
      }
      double top = -INFINITY, sum = 0;
      // Subtracting the largest score makes the largest exponential exactly 1, so nothing
      // overflows and the sum is at least 1.
      for (double v : dots) top = std::max(top, v);
      for (int64_t t = 0; t < T; ++t) sum += (weights[size_t(s)][size_t(t)] = std::exp(dots[size_t(t)] - top));
      for (auto& v : weights[size_t(s)]) v /= sum;
    }
    for (int64_t s = 0; s < T; ++s) {
      for (int64_t e = 0; e < d; ++e) {
        double acc = 0;
        for (int64_t t = 0; t < T; ++t) acc += v[size_t((hh * d + e) * T + t)] * weights[size_t(s)][size_t(t)];
        // Heads are stored one after another, each with its d content rows first and its nfreqs
        // rows after them. With C = 6, two heads and nfreqs = 3, head 1 starts at row 6 and its
        // periodic rows at row 9.
        result[size_t((hh * R + e) * T + s)] = acc;
      }
      for (int64_t f = 0; f < nfreqs; ++f) {
        double acc = 0;
        for (int64_t t = 0; t < T; ++t)
          acc += weights[size_t(s)][size_t(t)] * std::cos(2 * std::numbers::pi * double(s - t) / double(f + 1));
        result[size_t((hh * R + d + f) * T + s)] = acc;
      }
    }
  }
  const Doubles p = pointwise(result, h * R, T, w, "proj", C);
  Doubles out(size_t(C * T));
  for (size_t i = 0; i < out.size(); ++i) out[i] = x[i] + p[i];
  return out;
}

// The comparison uses a vector of pairs, so the order of the parameters is checked along with
// names and shapes. The 16 decay outputs are 4 heads times 4 terms.
TEST(LocalState, KeysFollowTheConfiguration) {
  const demucs::DemucsLocalState plain(8, 4, 0, 4);
  std::vector<std::pair<std::string, mx::Shape>> got;
  for (const auto& [name, value] : plain.parameters()) got.emplace_back(name, value.shape());
  const std::vector<std::pair<std::string, mx::Shape>> expected{
      {"content.conv.weight", {8, 1, 8}}, {"content.conv.bias", {8}}, {"query.conv.weight", {8, 1, 8}},
      {"query.conv.bias", {8}},           {"key.conv.weight", {8, 1, 8}}, {"key.conv.bias", {8}},
      {"proj.conv.weight", {8, 1, 8}},    {"proj.conv.bias", {8}},    {"query_decay.conv.weight", {16, 1, 8}},
      {"query_decay.conv.bias", {16}}};
  EXPECT_EQ(got, expected);
  // The projection reads 8 content rows plus 2 · 3 periodic rows, hence 14 inputs; query_freqs has
  // 2 · 3 = 6 outputs.
  const demucs::DemucsLocalState periodic(8, 2, 3, 0);
  const auto params = periodic.parameters();
  ASSERT_EQ(params.size(), 10u);
  EXPECT_EQ(params[6].first, "proj.conv.weight");
  EXPECT_EQ(params[6].second.shape(), (mx::Shape{8, 1, 14}));
  EXPECT_EQ(params[8].first, "query_freqs.conv.weight");
  EXPECT_EQ(params[8].second.shape(), (mx::Shape{6, 1, 8}));
  // Six channels do not divide among four heads, and zero heads leave nothing to divide by.
  EXPECT_THROW(demucs::DemucsLocalState(6, 4, 0, 4), demucs::LayerError);
  EXPECT_THROW(demucs::DemucsLocalState(6, 0, 0, 4), demucs::LayerError);
}

TEST(LocalState, DecayAloneDecidesTheWeightsOfAThreeStepInput) {
  // Zero queries and keys, identity values and projection, and decay queries saturated at
  // sigmoid = 1: the score at distance Δ is −Δ·(1 + 2 + 3 + 4)·0.5/√4 = −2.5·Δ, the own step −100.
  const int64_t C = 4;
  demucs::DemucsLocalState layer(int(C), 4, 0, 4);
  mx::ArrayMap table;
  for (const auto& [name, value] : layer.parameters()) table.emplace(name, mx::zeros(value.shape()));
  const mx::array eye = mx::reshape(mx::eye(C), {C, 1, C});
  table.at("content.conv.weight") = eye;
  table.at("proj.conv.weight") = eye;
  // The weights of this convolution stay zero, so the bias alone sets the decay queries, whatever
  // the input holds.
  table.at("query_decay.conv.bias") = mx::full({16}, 30.0f);
  layer.update(table);
  // Every channel holds 1, 2, 4 over the three steps.
  const mx::array x = mx::tile(mx::array({1, 2, 4}, {1, 1, 3}), {1, C, 1});
  const Values y = layer(x).to_float_vector();
  // Step 0 weighs step 1 by 1/(1 + e^−2.5) = 0.9241418 and step 2 by 0.0758582; step 1 weighs
  // its neighbours equally; step 2 mirrors step 0. Output = input + weighted sum.
  const std::vector<float> expected{1 + 2.1517164f, 2 + 2.5f, 4 + 1.9241418f};
  for (int64_t c = 0; c < C; ++c)
    for (int64_t s = 0; s < 3; ++s) EXPECT_NEAR(y[size_t(c * 3 + s)], expected[size_t(s)], 2e-6) << c << "," << s;
}

TEST(LocalState, MatchesTheDefinitionWithPeriodicAndDecayTerms) {
  struct Case {
    int64_t C, heads, nfreqs, ndecay, T;
  };
  // Each case uses ten or fewer seeds for its weights and one for its input, so the step of 50
  // below keeps the cases from sharing random streams.
  uint32_t seed = 800;
  // Float32 runs the blocked kernel: 100 and 70 query steps span two blocks, the last one partial.
  for (const auto& c :
       std::vector<Case>{{8, 4, 0, 4, 9}, {6, 2, 3, 2, 7}, {4, 1, 0, 0, 5}, {8, 4, 0, 4, 1}, {8, 4, 0, 4, 100}, {6, 2, 3, 2, 70}}) {
    demucs::DemucsLocalState layer(int(c.C), int(c.heads), int(c.nfreqs), int(c.ndecay));
    const Weights w = randomWeights(layer, seed);
    seed += 50;
    layer.update(w.table);
    // Two different items in one batch would show any mixing between them, since the naive version
    // sees one item at a time.
    const int64_t B = 2;
    const Values x = naive::randomValues(size_t(B * c.C * c.T), seed++);
    const mx::array y = layer(mx::array(x, {B, c.C, c.T}));
    ASSERT_EQ(y.shape(), (mx::Shape{B, c.C, c.T}));
    const Values got = y.to_float_vector();
    for (int64_t b = 0; b < B; ++b) {
      const Values item(x.begin() + b * c.C * c.T, x.begin() + (b + 1) * c.C * c.T);
      const Values gotItem(got.begin() + b * c.C * c.T, got.begin() + (b + 1) * c.C * c.T);
      EXPECT_LT(naive::maxAbsDiff(gotItem, naiveLocalState(item, c.C, c.T, c.heads, c.nfreqs, c.ndecay, w)), 2e-5)
          << "C " << c.C << " nfreqs " << c.nfreqs << " T " << c.T;
    }
  }
}

}  // namespace
