/*
 * Tests the two-stream demucs::CrossTransformerEncoder and its TransformerMixLayer against
 * reference versions built from plain loops over doubles. randomWeights fills a module's
 * parameters and keeps a host copy under the same names; the module loads the table while
 * naiveLayer and naiveEncoder look up the host copy, so a wrong name, axis order or norm placement
 * shows as a numeric difference. Further tests cover which tensors exist for which options,
 * refused sizes and weight tables, the random shift of the time embedding, progress reports with
 * cancellation, and the bounded cache of 2-D embeddings.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "demucs/api/cancel_token.h"
#include "demucs/api/demucs_error.h"
#include "demucs/layers/cross_transformer.h"
#include "demucs/layers/layer_error.h"
#include "demucs/layers/sin_embedding.h"
#include "mx/mx.h"
#include "nn/error.h"
#include "support/naive_layers.h"

namespace {

using naive::Doubles;
using naive::Values;
using Host = std::map<std::string, Values>;

// Random values for every parameter of a module (norm weights and scales included, so that
// each one matters), as host vectors and as a weight table.
struct Weights {
  // Both members hold the same numbers at first. A test that edits table alone must not compare
  // against a reference that reads the edited names from host.
  Host host;
  mx::ArrayMap table;
};

Weights randomWeights(const nn::Module& m, uint32_t seed) {
  Weights w;
  for (const auto& [name, value] : m.parameters()) {
    w.host[name] = naive::randomValues(size_t(value.size()), seed++, -0.6f, 0.6f);
    w.table.emplace(name, mx::array(w.host[name], value.shape()));
  }
  return w;
}

// ---- The layers written from their definitions: sequences are [B, L, d] row-major, doubles.

struct Seq {
  // B is the batch size, L the number of steps and d the feature width; v holds B * L * d values
  // with the feature index moving fastest.
  int64_t B, L, d;
  Doubles v;
  double& at(int64_t b, int64_t l, int64_t c) { return v[size_t((b * L + l) * d + c)]; }
  double at(int64_t b, int64_t l, int64_t c) const { return v[size_t((b * L + l) * d + c)]; }
};

Seq seqOf(const Values& v, int64_t B, int64_t L, int64_t d) { return Seq{B, L, d, Doubles(v.begin(), v.end())}; }

// Applies y = Wx + b to the last axis. The weight is stored as [out, in], so row o starts at o *
// x.d. A missing key makes at() throw instead of yielding silent zeros.
Seq linear(const Seq& x, const Host& w, const std::string& key, int64_t out) {
  const Values& W = w.at(key + ".weight");
  const Values& b = w.at(key + ".bias");
  Seq y{x.B, x.L, out, Doubles(size_t(x.B * x.L * out))};
  for (int64_t n = 0; n < x.B; ++n)
    for (int64_t l = 0; l < x.L; ++l)
      for (int64_t o = 0; o < out; ++o) {
        double acc = b[size_t(o)];
        for (int64_t c = 0; c < x.d; ++c) acc += double(W[size_t(o * x.d + c)]) * x.at(n, l, c);
        y.at(n, l, o) = acc;
      }
  return y;
}

Seq layerNorm(const Seq& x, const Host& w, const std::string& key) {
  Seq y = x;
  for (int64_t n = 0; n < x.B; ++n)
    for (int64_t l = 0; l < x.L; ++l) {
      // Mean and variance are taken over the features of a single step. The variance divides by d,
      // not d - 1, and 1e-5 sits inside the square root, which keeps a constant step from dividing
      // by zero.
      double mean = 0, var = 0;
      for (int64_t c = 0; c < x.d; ++c) mean += x.at(n, l, c) / double(x.d);
      for (int64_t c = 0; c < x.d; ++c) var += (x.at(n, l, c) - mean) * (x.at(n, l, c) - mean) / double(x.d);
      for (int64_t c = 0; c < x.d; ++c)
        y.at(n, l, c) = (x.at(n, l, c) - mean) / std::sqrt(var + 1e-5) * w.at(key + ".weight")[size_t(c)] +
                        w.at(key + ".bias")[size_t(c)];
    }
  return y;
}

// One group over all L·d values of each batch item.
Seq groupNorm1(const Seq& x, const Host& w, const std::string& key) {
  Seq y = x;
  // The statistics span steps and features together but stay within one batch item, while the
  // scale and bias remain per feature. This is what separates it from layerNorm, which normalises
  // step by step.
  const double n = double(x.L * x.d);
  for (int64_t b = 0; b < x.B; ++b) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < x.L * x.d; ++i) mean += x.v[size_t(b * x.L * x.d + i)] / n;
    for (int64_t i = 0; i < x.L * x.d; ++i) {
      const double e = x.v[size_t(b * x.L * x.d + i)] - mean;
      var += e * e / n;
    }
    for (int64_t l = 0; l < x.L; ++l)
      for (int64_t c = 0; c < x.d; ++c)
        y.at(b, l, c) = (x.at(b, l, c) - mean) / std::sqrt(var + 1e-5) * w.at(key + ".weight")[size_t(c)] +
                        w.at(key + ".bias")[size_t(c)];
  }
  return y;
}

// Heads split d into h slices of d / h; scores scaled by 1/sqrt(d / h), softmax over the keys.
Seq attention(const Seq& q0, const Seq& k0, const Seq& v0, const Host& w, const std::string& key, int64_t h) {
  // Integer division: the caller must pass an h that divides d, or the trailing features would
  // stay zero before the output projection. With d = 8 and h = 2, head 1 covers features 4 to 7.
  const int64_t d = q0.d, dh = d / h;
  const Seq q = linear(q0, w, key + ".query_proj", d), k = linear(k0, w, key + ".key_proj", d),
            v = linear(v0, w, key + ".value_proj", d);
  Seq o{q.B, q.L, d, Doubles(size_t(q.B * q.L * d), 0.0)};
  for (int64_t b = 0; b < q.B; ++b)
    for (int64_t hh = 0; hh < h; ++hh)
      for (int64_t l = 0; l < q.L; ++l) {
        Doubles s(size_t(k.L));
        // The largest score is subtracted before exponentiating. This leaves the softmax
        // unchanged, since the factor cancels in the ratio, but caps the exponentials at 1 so they
        // cannot overflow.
        double top = -INFINITY, sum = 0;
        for (int64_t j = 0; j < k.L; ++j) {
          double dot = 0;
          for (int64_t e = 0; e < dh; ++e) dot += q.at(b, l, hh * dh + e) * k.at(b, j, hh * dh + e);
          s[size_t(j)] = dot / std::sqrt(double(dh));
          top = std::max(top, s[size_t(j)]);
        }
        // The inner assignment overwrites the score with its exponential while the outer one sums
        // them; the division by sum happens in the next loop.
        for (auto& x : s) sum += (x = std::exp(x - top));
        for (int64_t j = 0; j < k.L; ++j)
          for (int64_t e = 0; e < dh; ++e) o.at(b, l, hh * dh + e) += s[size_t(j)] / sum * v.at(b, j, hh * dh + e);
      }
  return linear(o, w, key + ".out_proj", d);
}

Seq add(const Seq& a, const Seq& b) {
  Seq y = a;
  for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += b.v[i];
  return y;
}

Seq scaled(const Seq& x, const Host& w, const std::string& key) {
  // A layer built without scales has no such tensor, so the branch passes through unchanged.
  // Otherwise i % d picks the feature, because features are the last axis.
  if (!w.count(key + ".scale")) return x;
  Seq y = x;
  for (size_t i = 0; i < y.v.size(); ++i) y.v[i] *= w.at(key + ".scale")[i % size_t(x.d)];
  return y;
}

Seq feedForward(const Seq& x, const Host& w, const std::string& p, int64_t ff) {
  Seq hidden = linear(x, w, p + "linear1", ff);
  for (auto& v : hidden.v) v = naive::gelu(v);
  return linear(hidden, w, p + "linear2", x.d);
}

// A layer under prefix p ("" or "layers.3."): self-attention when c is null, else x attends to c.
Seq naiveLayer(const Seq& x, const Seq* c, const Host& w, const std::string& p, int64_t h, int64_t ff, bool normFirst) {
  // The two kinds of layer store their attention under different names, so the lookup has to
  // follow c.
  const std::string attn = p + (c ? "cross_attn" : "attn");
  Seq out = x;
  if (normFirst) {
    const Seq q = layerNorm(x, w, p + "norm1");
    // Self-attention reuses the normalised queries as keys and values. In a cross layer norm2
    // belongs to the other stream, which is why the feed-forward block below uses norm3 there and
    // norm2 in a self layer.
    const Seq kv = c ? layerNorm(*c, w, p + "norm2") : q;
    out = add(out, scaled(attention(q, kv, kv, w, attn, h), w, p + "gamma_1"));
    // The feed-forward block normalises out after the attention branch was added, not the original
    // x, so the order of these two additions matters.
    out = add(out, scaled(feedForward(layerNorm(out, w, p + (c ? "norm3" : "norm2")), w, p, ff), w, p + "gamma_2"));
    // The presence of the tensor stands in for the option: a layer built without an output norm
    // has no norm_out weights in the host map.
    if (w.count(p + "norm_out.gn.weight")) out = groupNorm1(out, w, p + "norm_out.gn");
    return out;
  }
  // Post-norm order: attention reads the raw streams, and the norm is applied after each residual
  // sum. Both kinds of layer use norm1 and norm2 here, and norm_out plays no part.
  const Seq& kv = c ? *c : x;
  out = layerNorm(add(x, scaled(attention(x, kv, kv, w, attn, h), w, p + "gamma_1")), w, p + "norm1");
  return layerNorm(add(out, scaled(feedForward(out, w, p, ff), w, p + "gamma_2")), w, p + "norm2");
}

// Designated initialisers must follow the order in which these members are declared, so reordering
// them breaks the tests that name several fields.
struct Config {
  int64_t d = 8, heads = 2, layers = 3;
  float hiddenScale = 1.5f;  // ff 12
  bool crossFirst = false, normFirst = true, normOut = true, layerScale = true;
  float maxPeriod = 100.0f, weightPosEmbed = 0.7f;
  int64_t sinRandomShift = 0;
  // The product is truncated toward zero: 1.5 * 8 gives 12, and 0.1 * 8 gives 0, a width the
  // encoder refuses. Call it only on finite, in-range settings, since converting NaN or a huge
  // float to an integer is undefined.
  int64_t ff() const { return int64_t(hiddenScale * float(d)); }
};

std::shared_ptr<demucs::CrossTransformerEncoder> makeEncoder(const Config& c) {
  // The constructor takes its arguments by position and in a different order from Config, with the
  // hidden scale ahead of the heads. Several neighbours convert to each other silently, so a swap
  // would still compile.
  return std::make_shared<demucs::CrossTransformerEncoder>(c.d, c.hiddenScale, c.heads, c.layers, c.crossFirst,
                                                           c.normFirst, c.normOut, c.maxPeriod, c.weightPosEmbed,
                                                           c.layerScale, c.sinRandomShift);
}

struct Streams {
  Doubles x, xt;  // [B, C, F, T1] and [B, C, T2]
};

// The whole encoder from its definition; both streams of a cross step read the streams as they
// were before the step.
Streams naiveEncoder(const Config& cfg, const Host& w, const Values& x, const Values& xt, int64_t B, int64_t F,
                     int64_t T1, int64_t T2, int64_t shift) {
  const int64_t C = cfg.d, half = C / 2;
  // The frequency-time plane is flattened with frequency moving fastest: with F = 3, frequency 2
  // at time 1 becomes step 1 * 3 + 2 = 5. The embedding below and the way back at the end must use
  // the same t * F + f.
  Seq s{B, T1 * F, C, Doubles(size_t(B * T1 * F * C))};
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t f = 0; f < F; ++f)
        for (int64_t t = 0; t < T1; ++t) s.at(b, t * F + f, c) = x[size_t(((b * C + c) * F + f) * T1 + t)];
  // Normalisation comes before the position embedding is added, so the embedding itself is not
  // normalised. The time stream follows the same order.
  s = layerNorm(s, w, "norm_in");
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t f = 0; f < F; ++f)
        for (int64_t t = 0; t < T1; ++t) {
          // The lower half of the channels encodes time and the upper half frequency. With C = 8,
          // channel 5 is in the upper half with j = 1, so it holds the cosine of f.
          const bool widthPart = c < half;
          const int64_t j = widthPart ? c : c - half;
          // j / 2 is an integer division, so a sine and the cosine after it share one rate. With
          // half = 4 and a period of 100, j = 0 and 1 use rate 1, while j = 2 and 3 use exp(-2 *
          // ln 100 / 4) = 0.1.
          const double freq = std::exp(double(2 * (j / 2)) * -std::log(double(cfg.maxPeriod)) / double(half));
          const double phase = double(widthPart ? t : f) * freq;
          s.at(b, t * F + f, c) += cfg.weightPosEmbed * (j % 2 == 0 ? std::sin(phase) : std::cos(phase));
        }
  Seq tt{B, T2, C, Doubles(size_t(B * T2 * C))};
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t l = 0; l < T2; ++l) tt.at(b, l, c) = xt[size_t((b * C + c) * T2 + l)];
  tt = layerNorm(tt, w, "norm_in_t");
  for (int64_t b = 0; b < B; ++b)
    for (int64_t l = 0; l < T2; ++l)
      for (int64_t k = 0; k < half; ++k) {
        // The exponent runs over half - 1, so the last k reaches the full period: with half = 4
        // the divisors go from 1 at k = 0 to 100 at k = 3. Cosines fill the lower half and sines
        // the upper, unlike the alternating 2-D embedding. The shift moves the positions of this
        // stream alone.
        const double phase = double(l + shift) / std::pow(double(cfg.maxPeriod), double(k) / double(half - 1));
        tt.at(b, l, k) += cfg.weightPosEmbed * std::cos(phase);
        tt.at(b, l, half + k) += cfg.weightPosEmbed * std::sin(phase);
      }
  // Layers whose index has this parity are self-attention. With crossFirst the value is 1, so
  // layer 0 is a cross layer and layer 1 a self layer.
  const int64_t parity = cfg.crossFirst ? 1 : 0;
  for (int64_t i = 0; i < cfg.layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".", pt = "layers_t." + std::to_string(i) + ".";
    if (i % 2 == parity) {
      s = naiveLayer(s, nullptr, w, p, cfg.heads, cfg.ff(), cfg.normFirst);
      tt = naiveLayer(tt, nullptr, w, pt, cfg.heads, cfg.ff(), cfg.normFirst);
    } else {
      // The new value is held back until the time stream has been computed. Assigning it to s at
      // once would let the time stream attend to features that are one layer ahead.
      Seq sNext = naiveLayer(s, &tt, w, p, cfg.heads, cfg.ff(), cfg.normFirst);
      tt = naiveLayer(tt, &s, w, pt, cfg.heads, cfg.ff(), cfg.normFirst);
      s = sNext;
    }
  }
  Streams out{Doubles(x.size()), Doubles(xt.size())};
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c) {
      for (int64_t f = 0; f < F; ++f)
        for (int64_t t = 0; t < T1; ++t) out.x[size_t(((b * C + c) * F + f) * T1 + t)] = s.at(b, t * F + f, c);
      for (int64_t l = 0; l < T2; ++l) out.xt[size_t((b * C + c) * T2 + l)] = tt.at(b, l, c);
    }
  return out;
}

// A sorted map makes the comparison independent of the order in which the module lists its
// parameters.
std::map<std::string, mx::Shape> shapes(const nn::Module& m) {
  std::map<std::string, mx::Shape> out;
  for (const auto& [name, value] : m.parameters()) out.emplace(name, value.shape());
  return out;
}

// ---- Construction and tensor names

TEST(CrossTransformer, DefaultSizeEncoderHasTheStoredTensorNamesAndShapes) {
  const Config cfg{.d = 384, .heads = 8, .layers = 5, .hiddenScale = 4.0f, .maxPeriod = 10000.0f, .weightPosEmbed = 1.0f};
  const auto encoder = makeEncoder(cfg);
  std::map<std::string, mx::Shape> expected{
      {"norm_in.weight", {384}}, {"norm_in.bias", {384}}, {"norm_in_t.weight", {384}}, {"norm_in_t.bias", {384}}};
  for (const std::string stream : {"layers.", "layers_t."})
    for (int i = 0; i < 5; ++i) {
      const std::string p = stream + std::to_string(i) + ".";
      // Self-attention comes first by default, so of the five layers numbers 1 and 3 are cross
      // layers.
      const bool cross = i == 1 || i == 3;
      for (const std::string proj : {"query_proj", "key_proj", "value_proj", "out_proj"}) {
        expected[p + (cross ? "cross_attn." : "attn.") + proj + ".weight"] = {384, 384};
        expected[p + (cross ? "cross_attn." : "attn.") + proj + ".bias"] = {384};
      }
      // Weights are [out, in]: the hidden width is 4 * 384 = 1536, so linear2 has the two sizes
      // the other way round.
      expected[p + "linear1.weight"] = {1536, 384};
      expected[p + "linear1.bias"] = {1536};
      expected[p + "linear2.weight"] = {384, 1536};
      expected[p + "linear2.bias"] = {384};
      for (const std::string norm : {"norm1", "norm2", "norm_out.gn"}) {
        expected[p + norm + ".weight"] = {384};
        expected[p + norm + ".bias"] = {384};
      }
      if (cross) expected[p + "norm3.weight"] = expected[p + "norm3.bias"] = {384};
      expected[p + "gamma_1.scale"] = expected[p + "gamma_2.scale"] = {384};
    }
  // Whole maps are compared, so an unexpected extra tensor fails the test just as a missing one
  // does.
  EXPECT_EQ(shapes(*encoder), expected);
  EXPECT_EQ(encoder->classicParity, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(encoder->layers[size_t(i)]->isCross, i % 2 == 1) << i;
  // Layer scales start at 1e-4, norm weights at one.
  const std::vector<float> scale = encoder->layers[0]->gamma1->scale.to_float_vector();
  for (float v : scale) ASSERT_EQ(v, 1e-4f);
}

TEST(CrossTransformer, OptionsDecideWhichLayersAndTensorsExist) {
  struct Case {
    bool crossFirst, normFirst, normOut, layerScale;
    std::set<std::string> layer0, layer1;  // names under layers.0. and layers.1. other than attention and linears
  };
  const std::set<std::string> selfNorms{"norm1", "norm2"}, crossNorms{"norm1", "norm2", "norm3"};
  auto with = [](std::set<std::string> s, std::initializer_list<std::string> more) {
    s.insert(more);
    return s;
  };
  const std::vector<Case> cases{
      {false, true, true, true, with(selfNorms, {"norm_out", "gamma_1", "gamma_2"}), with(crossNorms, {"norm_out", "gamma_1", "gamma_2"})},
      {true, true, true, false, with(crossNorms, {"norm_out"}), with(selfNorms, {"norm_out"})},
      // Post-norm layers never use the output norm, whatever normOut says.
      {false, false, true, true, with(selfNorms, {"gamma_1", "gamma_2"}), with(crossNorms, {"gamma_1", "gamma_2"})},
      {false, true, false, false, selfNorms, crossNorms},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.crossFirst = c.crossFirst, cfg.normFirst = c.normFirst, cfg.normOut = c.normOut, cfg.layerScale = c.layerScale;
    const auto encoder = makeEncoder(cfg);
    std::set<std::string> seen[2];
    std::set<std::string> attention[2];
    for (const auto& [name, shape] : shapes(*encoder)) {
      for (int i = 0; i < 2; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        // rfind from position 0 is a prefix test. It also drops the layers_t and norm_in names, so
        // the sets describe the first stream alone.
        if (name.rfind(p, 0) != 0) continue;
        // Takes the component straight after the prefix: layers.0.norm_out.gn.weight gives
        // norm_out. Weight and bias of one child collapse into a single set entry.
        const std::string child = name.substr(p.size(), name.find('.', p.size()) - p.size());
        if (child == "attn" || child == "cross_attn") attention[i].insert(child);
        else if (child != "linear1" && child != "linear2") seen[i].insert(child);
      }
    }
    const std::string crossFirst = c.crossFirst ? "crossFirst" : "selfFirst";
    EXPECT_EQ(seen[0], c.layer0) << crossFirst << " normFirst " << c.normFirst;
    EXPECT_EQ(seen[1], c.layer1) << crossFirst << " normFirst " << c.normFirst;
    EXPECT_EQ(attention[0], (std::set<std::string>{c.crossFirst ? "cross_attn" : "attn"}));
    EXPECT_EQ(attention[1], (std::set<std::string>{c.crossFirst ? "attn" : "cross_attn"}));
    EXPECT_EQ(encoder->layers[0]->useNormOut, c.normOut && c.normFirst);
  }
}

TEST(CrossTransformer, VerifiedUpdateLoadsAGeneratedTableAndRefusesABrokenOne) {
  const auto encoder = makeEncoder(Config{});
  const Weights w = randomWeights(*encoder, 7);
  encoder->update(w.table);
  // Reads two tensors back through the object tree, one per stream, to show that the dotted names
  // lead to the intended members.
  EXPECT_EQ(encoder->layersT[1]->crossAttn->queryProj->weight.to_float_vector(),
            w.host.at("layers_t.1.cross_attn.query_proj.weight"));
  EXPECT_EQ(encoder->layers[2]->gamma2->scale.to_float_vector(), w.host.at("layers.2.gamma_2.scale"));

  mx::ArrayMap missing = w.table;
  missing.erase("layers.1.norm3.bias");
  // The broken tables go to new encoders, so these refusals do not depend on the weights loaded
  // above.
  EXPECT_THROW(makeEncoder(Config{})->update(missing), nn::UpdateError);
  mx::ArrayMap extra = w.table;
  extra.emplace("layers.0.norm3.weight", mx::ones({8}));  // self layers have no norm3
  EXPECT_THROW(makeEncoder(Config{})->update(extra), nn::UpdateError);
  mx::ArrayMap misshapen = w.table;
  // emplace leaves an existing key untouched, so the good tensor has to be erased first. The
  // replacement is {8, 12} instead of {12, 8}: the element count is the same, so counting elements
  // would not reveal it.
  misshapen.erase("layers.0.linear1.weight");
  misshapen.emplace("layers.0.linear1.weight", mx::zeros({8, 12}));
  EXPECT_THROW(makeEncoder(Config{})->update(misshapen), nn::UpdateError);
}

TEST(CrossTransformer, RefusesSizesThatCannotBeBuilt) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    Config cfg;
  };
  // Each entry changes the smallest set of fields from a valid default. Width 6, for example, is
  // divisible by its 2 heads, so it has to be refused by the multiple-of-4 rule. The 64-bit values
  // matter because narrowing 2^32 to 32 bits first would give 0.
  const std::vector<Case> cases{
      {"width 0", {.d = 0, .heads = 1}},
      {"width not a multiple of 4", {.d = 6, .heads = 2}},
      {"width beyond int", {.d = int64_t(INT_MAX) + 1, .heads = 1}},
      {"no heads", {.heads = 0}},
      {"negative heads", {.heads = -2}},
      {"heads not dividing the width", {.heads = 3}},
      {"heads beyond int", {.heads = int64_t(1) << 32}},
      {"negative layer count", {.layers = -1}},
      {"layer count beyond int", {.layers = int64_t(INT_MAX) + 1}},
      {"feed-forward width 0", {.hiddenScale = 0.1f}},
      {"negative feed-forward width", {.hiddenScale = -2.0f}},
      {"NaN feed-forward width", {.hiddenScale = nan}},
      {"infinite feed-forward width", {.hiddenScale = inf}},
      {"feed-forward width beyond int", {.hiddenScale = 1e30f}},
      {"zero period", {.maxPeriod = 0.0f}},
      {"negative period", {.maxPeriod = -10.0f}},
      {"NaN period", {.maxPeriod = nan}},
      {"infinite period", {.maxPeriod = inf}},
  };
  for (const Case& c : cases) EXPECT_THROW(makeEncoder(c.cfg), demucs::LayerError) << c.what;
  // The layer and norm classes check their own sizes as well, so they refuse a feed-forward width
  // of 0, no heads or no channels when built without an encoder.
  EXPECT_THROW(demucs::TransformerMixLayer(8, 2, 0, false, true, false, false), demucs::LayerError);
  EXPECT_THROW(demucs::TransformerMixLayer(8, 0, 12, true, true, false, false), demucs::LayerError);
  EXPECT_THROW(demucs::MyGroupNorm(0), demucs::LayerError);
  // A layer count of 0 is a valid, empty encoder.
  EXPECT_NO_THROW(makeEncoder(Config{.layers = 0}));

  const auto encoder = makeEncoder(Config{});
  // Here the encoder expects 8 channels and gets 4; the next call has the right channels but batch
  // sizes of 1 and 2.
  EXPECT_THROW(encoder->forward(mx::zeros({1, 4, 2, 3}), mx::zeros({1, 4, 5}), std::nullopt), demucs::LayerError);
  EXPECT_THROW(encoder->forward(mx::zeros({1, 8, 2, 3}), mx::zeros({2, 8, 5}), std::nullopt), demucs::LayerError);
}

// ---- Layers against their definitions

TEST(CrossTransformer, LayersMatchTheirDefinition) {
  struct Case {
    bool isCross, normFirst, useNormOut, layerScale;
  };
  // The two sequences differ in length, so confusing the query steps with the key steps changes
  // the shape or the result.
  const int64_t B = 2, L = 5, Lc = 3, d = 8, h = 2, ff = 12;
  uint32_t seed = 100;
  for (const Case& c : std::vector<Case>{{false, true, true, true},
                                         {false, true, false, false},
                                         {false, false, false, true},
                                         {true, true, true, true},
                                         {true, true, false, false},
                                         {true, false, false, true}}) {
    demucs::TransformerMixLayer layer(d, h, ff, c.isCross, c.normFirst, c.useNormOut, c.layerScale);
    const Weights w = randomWeights(layer, seed);
    seed += 100;
    layer.update(w.table);
    const Values x = naive::randomValues(size_t(B * L * d), seed++, -2.0f, 2.0f);
    const Values other = naive::randomValues(size_t(B * Lc * d), seed++, -2.0f, 2.0f);
    const Seq ox = seqOf(x, B, L, d), oc = seqOf(other, B, Lc, d);
    // The layer is built on its own, so its tensor names have no prefix.
    const Seq expected = naiveLayer(ox, c.isCross ? &oc : nullptr, w.host, "", h, ff, c.normFirst);
    const mx::array xa(x, {B, L, d}), ca(other, {B, Lc, d});
    const mx::array y = c.isCross ? layer.forwardCross(xa, ca) : layer.forwardSelf(xa);
    ASSERT_EQ(y.shape(), (mx::Shape{B, L, d}));
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected.v), 2e-5)
        << "cross " << c.isCross << " normFirst " << c.normFirst << " normOut " << c.useNormOut;
    // A layer of the other kind passes its input through.
    const mx::array passed = c.isCross ? layer.forwardSelf(xa) : layer.forwardCross(xa, ca);
    EXPECT_EQ(passed.to_float_vector(), x);
  }
}

TEST(CrossTransformer, ChannelsFirstLayerScalesApplyAfterTheirBlock) {
  // Layer scales are channels-last in the encoder; one switched to channels-first scales the
  // block's output per position instead, after the block. With L = d and every scale at one
  // value both readings agree.
  const int64_t B = 2, d = 8, h = 2, ff = 12;
  for (const bool isCross : {false, true}) {
    demucs::TransformerMixLayer layer(d, h, ff, isCross, true, true, true);
    Weights w = randomWeights(layer, 700);
    // Only the table is edited. That is enough, because this test compares the layer with itself
    // and does not read the host copy.
    for (auto& [name, value] : w.table)
      if (name.ends_with(".scale")) value = mx::full(value.shape(), 0.3f);
    layer.update(w.table);
    // The sequence is d = 8 steps long so that a scale of 8 values fits the step axis as well as
    // the feature axis.
    const mx::array x(naive::randomValues(size_t(B * d * d), 701, -2.0f, 2.0f), {B, d, d});
    const mx::array c(naive::randomValues(size_t(B * 3 * d), 702, -2.0f, 2.0f), {B, 3, d});
    auto pass = [&] { return isCross ? layer.forwardCross(x, c) : layer.forwardSelf(x); };
    // Must run before the flags change below, since pass reads the layer's current state at every
    // call.
    const Values lastAxis = pass().to_float_vector();
    layer.gamma1->channelLast = false;
    layer.gamma2->channelLast = false;
    EXPECT_LT(naive::maxAbsDiff(pass().to_float_vector(), Doubles(lastAxis.begin(), lastAxis.end())), 1e-5)
        << "cross " << isCross;
  }
}

struct EncoderCase {
  const char* what;
  Config cfg;
  int64_t B, F, T1, T2;
};

TEST(CrossTransformer, EncoderMatchesTheComposedDefinition) {
  // Within a case F, T1 and T2 all differ, so swapped axes cannot cancel out. The second case has
  // four layers, giving cross layers 0 and 2 and self layers 1 and 3.
  const std::vector<EncoderCase> cases{
      {"default options", Config{}, 2, 3, 4, 5},
      {"cross first, post-norm", Config{.layers = 4, .crossFirst = true, .normFirst = false}, 1, 2, 3, 7},
      {"no output norm, no scales", Config{.heads = 4, .normOut = false, .layerScale = false}, 1, 4, 2, 3},
  };
  uint32_t seed = 1000;
  for (const EncoderCase& c : cases) {
    const auto encoder = makeEncoder(c.cfg);
    const Weights w = randomWeights(*encoder, seed);
    seed += 1000;
    encoder->update(w.table);
    const int64_t C = c.cfg.d;
    const Values x = naive::randomValues(size_t(c.B * C * c.F * c.T1), seed++, -2.0f, 2.0f);
    const Values xt = naive::randomValues(size_t(c.B * C * c.T2), seed++, -2.0f, 2.0f);
    const auto [y, yt] = encoder->forward(mx::array(x, {c.B, C, c.F, c.T1}), mx::array(xt, {c.B, C, c.T2}), std::nullopt);
    ASSERT_EQ(y.shape(), (mx::Shape{c.B, C, c.F, c.T1})) << c.what;
    ASSERT_EQ(yt.shape(), (mx::Shape{c.B, C, c.T2})) << c.what;
    // The shift is 0 because these configurations leave sinRandomShift at 0.
    const Streams expected = naiveEncoder(c.cfg, w.host, x, xt, c.B, c.F, c.T1, c.T2, 0);
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected.x), 5e-5) << c.what;
    EXPECT_LT(naive::maxAbsDiff(yt.to_float_vector(), expected.xt), 5e-5) << c.what;
  }
}

TEST(CrossTransformer, BatchItemsAreIndependent) {
  const Config cfg{};
  const auto encoder = makeEncoder(cfg);
  encoder->update(randomWeights(*encoder, 3).table);
  const int64_t B = 3, C = cfg.d, F = 2, T1 = 3, T2 = 4;
  const Values x = naive::randomValues(size_t(B * C * F * T1), 31, -2.0f, 2.0f);
  const Values xt = naive::randomValues(size_t(B * C * T2), 32, -2.0f, 2.0f);
  const mx::array xa(x, {B, C, F, T1}), xta(xt, {B, C, T2});
  const auto [y, yt] = encoder->forward(xa, xta, std::nullopt);
  for (int64_t b = 0; b < B; ++b) {
    // Runs one item of both streams alone. A norm or attention step that mixed batch items would
    // make it differ from the same item in the full batch.
    const auto [one, oneT] =
        encoder->forward(mx::slice_axis(xa, 0, b, b + 1), mx::slice_axis(xta, 0, b, b + 1), std::nullopt);
    const Values whole = mx::slice_axis(y, 0, b, b + 1).to_float_vector(), single = one.to_float_vector();
    const Values wholeT = mx::slice_axis(yt, 0, b, b + 1).to_float_vector(), singleT = oneT.to_float_vector();
    ASSERT_EQ(whole.size(), single.size());
    // A tolerance is used because a batched pass may round differently from a single one.
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(whole[i], single[i], 1e-5) << b;
    for (size_t i = 0; i < wholeT.size(); ++i) ASSERT_NEAR(wholeT[i], singleT[i], 1e-5) << b;
  }
}

TEST(CrossTransformer, ZeroLayerScalesLeaveOnlyTheEmbeddedInputs) {
  // Pre-norm layers without an output norm: with both scales at zero every residual branch
  // vanishes, so the result is the normalised input plus its embedding.
  const Config cfg{.normOut = false};
  const auto encoder = makeEncoder(cfg);
  Weights w = randomWeights(*encoder, 5);
  for (auto& [name, value] : w.table)
    if (name.ends_with(".scale")) value = mx::zeros(value.shape());
  encoder->update(w.table);
  const int64_t B = 2, C = cfg.d, F = 3, T1 = 2, T2 = 5;
  const Values x = naive::randomValues(size_t(B * C * F * T1), 51, -2.0f, 2.0f);
  const Values xt = naive::randomValues(size_t(B * C * T2), 52, -2.0f, 2.0f);
  const auto [y, yt] = encoder->forward(mx::array(x, {B, C, F, T1}), mx::array(xt, {B, C, T2}), std::nullopt);
  // With no layers the reference stops after the norms and embeddings, so it does not read the
  // scales, which are still random in the host copy. Period and weight must match the encoder's.
  const Streams expected = naiveEncoder(Config{.layers = 0, .maxPeriod = cfg.maxPeriod, .weightPosEmbed = cfg.weightPosEmbed},
                                        w.host, x, xt, B, F, T1, T2, 0);
  EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected.x), 1e-5);
  EXPECT_LT(naive::maxAbsDiff(yt.to_float_vector(), expected.xt), 1e-5);
}

TEST(CrossTransformer, RandomShiftIsDrawnPerPassWithinItsBound) {
  const int64_t B = 1, C = 8, F = 2, T1 = 2, T2 = 4;
  const Values x = naive::randomValues(size_t(B * C * F * T1), 61, -2.0f, 2.0f);
  const Values xt = naive::randomValues(size_t(B * C * T2), 62, -2.0f, 2.0f);
  const mx::array xa(x, {B, C, F, T1}), xta(xt, {B, C, T2});
  {
    const auto encoder = makeEncoder(Config{});
    encoder->update(randomWeights(*encoder, 9).table);
    const auto first = encoder->forward(xa, xta, std::nullopt), second = encoder->forward(xa, xta, std::nullopt);
    // With no shift the forward pass has no random part, so two passes must agree bit for bit.
    EXPECT_EQ(first.first.to_float_vector(), second.first.to_float_vector());
    EXPECT_EQ(first.second.to_float_vector(), second.second.to_float_vector());
  }
  const Config cfg{.sinRandomShift = 3};
  const auto encoder = makeEncoder(cfg);
  const Weights w = randomWeights(*encoder, 9);
  encoder->update(w.table);
  std::vector<Streams> byShift;
  // Shift 4 lies one past the bound. Including it lets a draw beyond the limit be recognised as
  // such and not just reported as no match.
  for (int64_t s = 0; s <= 4; ++s) byShift.push_back(naiveEncoder(cfg, w.host, x, xt, B, F, T1, T2, s));
  std::set<int64_t> drawn;
  for (int pass = 0; pass < 24; ++pass) {
    // The time stream suffices to identify the draw, as the shift enters through its embedding.
    const Values yt = encoder->forward(xa, xta, std::nullopt).second.to_float_vector();
    int64_t match = -1;
    for (int64_t s = 0; s <= 4; ++s)
      if (naive::maxAbsDiff(yt, byShift[size_t(s)].xt) < 5e-5) match = s;
    ASSERT_GE(match, 0) << "pass " << pass << " used no shift in 0 ... 4";
    ASSERT_LE(match, 3) << "pass " << pass << " drew past the bound";
    drawn.insert(match);
  }
  // 24 draws of one value from four happen with probability 4^-23.
  EXPECT_GE(drawn.size(), 2u);
}

// ---- Progress and cancellation

struct Recorder {
  std::vector<std::pair<float, std::string>> reports;
  std::shared_ptr<demucs::DemucsCancelToken> token = std::make_shared<demucs::DemucsCancelToken>();
  std::string cancelAt;
  // The callback captures this, so the Recorder must stay alive and in place while the monitor is
  // in use.
  demucs::SeparationMonitor monitor() {
    return demucs::SeparationMonitor(token, [this](float f, const std::string& stage) {
      reports.emplace_back(f, stage);
      // Cancels from inside the report, so a check made directly after reporting sees the token
      // already set.
      if (stage == cancelAt) token->cancel();
    });
  }
};

TEST(CrossTransformer, ReportsEachLayerThenChecksForCancellation) {
  const Config cfg{.layers = 5};
  const auto encoder = makeEncoder(cfg);
  encoder->update(randomWeights(*encoder, 11).table);
  const mx::array x = mx::random::normal({1, 8, 2, 3}), xt = mx::random::normal({1, 8, 4});

  Recorder all;
  encoder->forward(x, xt, all.monitor());
  // The fraction is the share of layers already finished, i / 5 for layer i counted from 0, while
  // the stage text counts from 1. The last report is therefore 0.8, not 1.
  const std::vector<std::pair<float, std::string>> expected{{0.0f, "Transformer 1/5"},
                                                            {0.2f, "Transformer 2/5"},
                                                            {0.4f, "Transformer 3/5"},
                                                            {0.6f, "Transformer 4/5"},
                                                            {0.8f, "Transformer 5/5"}};
  EXPECT_EQ(all.reports, expected);

  struct Case {
    std::string cancelAt;  // stage at whose report the token is set; "" sets it before the pass
    size_t reports;
  };
  // A token cancelled in advance still produces one report, because the report comes before the
  // check. For the same reason, cancelling at layer 4 leaves four reports, and cancelling at the
  // last layer still ends in an error.
  for (const Case& c : std::vector<Case>{{"", 1}, {"Transformer 1/5", 1}, {"Transformer 4/5", 4}, {"Transformer 5/5", 5}}) {
    Recorder r;
    r.cancelAt = c.cancelAt;
    if (c.cancelAt.empty()) r.token->cancel();
    try {
      encoder->forward(x, xt, r.monitor());
      // Reached only when forward returns normally, so a pass that ignores the token cannot
      // succeed unnoticed.
      ADD_FAILURE() << "no cancellation for " << c.cancelAt;
    } catch (const demucs::DemucsError& e) {
      EXPECT_EQ(e.errorCase(), demucs::DemucsError::Case::cancelled);
    }
    ASSERT_EQ(r.reports.size(), c.reports) << c.cancelAt;
    EXPECT_EQ(r.reports.back(), expected[c.reports - 1]) << c.cancelAt;
  }
}

// ---- The 2-D embedding cache

TEST(CrossTransformer, EmbeddingCacheStaysBoundedAndHitsReturnTheSameValues) {
  const auto encoder = makeEncoder(Config{});
  const mx::array first = encoder->pos2D(8, 3, 5);
  // The period of 100 is the Config default and has to match it for the values to be equal.
  EXPECT_EQ(first.to_float_vector(), demucs::create2DSinEmbedding(8, 3, 5, 100.0f).to_float_vector());
  const mx::array hit = encoder->pos2D(8, 3, 5);
  // Comparing addresses is meaningful because first is still held, so its buffer cannot have been
  // freed and handed out again.
  EXPECT_EQ(hit.data<float>(), first.data<float>());  // the cached array, not a recomputation
  EXPECT_EQ(encoder->cachedEmbeddingCount(), 1u);

  // Adds 40 new shapes to the one above, 41 in all. The bound is checked after every insertion, so
  // even a brief overshoot between calls would fail.
  for (int64_t t = 1; t <= 40; ++t) {
    const mx::array e = encoder->pos2D(8, 2, t);
    ASSERT_EQ(e.shape(), (mx::Shape{1, 8, 2, t}));
    ASSERT_LE(encoder->cachedEmbeddingCount(), demucs::CrossTransformerEncoder::kEmbeddingCacheCapacity);
  }
  EXPECT_EQ(encoder->cachedEmbeddingCount(), demucs::CrossTransformerEncoder::kEmbeddingCacheCapacity);
  // The most recent shape is a hit; an evicted one comes back with unchanged values.
  EXPECT_EQ(encoder->pos2D(8, 2, 40).data<float>(), encoder->pos2D(8, 2, 40).data<float>());
  // first was kept by the test itself, so this comparison holds the cache to the original values
  // even if the entry has to be computed again.
  EXPECT_EQ(encoder->pos2D(8, 3, 5).to_float_vector(), first.to_float_vector());
}

}  // namespace
