/*
 * Checks the hybrid frequency and time network at three depths: the parameter tree that a
 * configuration produces, the forward pass against properties and a hand-built spectral path, and
 * whole model folders run through the factory, the engine and the separator. Graph tests turn JSON
 * into a runtime configuration, build a graph from it and compare parameter names and shapes.
 * Forward tests also fill the graph with seeded generated weights before they run it and copy the
 * results to host floats. Each test builds its own graph or temporary folder, so the tests share
 * helpers but no state and can run in any order.
 */
#include "demucs/networks/hdemucs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demucs/api/demucs_error.h"
#include "demucs/api/demucs_separator.h"
#include "demucs/api/model_registry.h"
#include "demucs/engine/separation_engine.h"
#include "demucs/layers/multi_wrap.h"
#include "demucs/loading/demucs_model_factory.h"
#include "demucs/networks/htdemucs_spectral.h"
#include "mx/mx.h"
#include "support/demucs_folder.h"
#include "support/naive_layers.h"
#include "support/temp_folder.h"

namespace {

using demucs::DemucsError;
using demucs::HDemucsGraph;
using demucs::HDemucsRuntimeConfig;
using nlohmann::json;
using Shapes = std::map<std::string, mx::Shape>;

// The cast and the contiguous copy make the flat pointer walk the elements in row-major order even
// if the input is a transposed or sliced view. Evaluation has to come before data(), since a lazy
// array has no values to read until then. The returned vector owns its copy, so it outlives the
// temporary array.
std::vector<float> host(const mx::array& a) {
  const mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Keeps only dotted parameter names and their shapes, so tree tests need no loaded weights. The
// map copies each shape, which is why callers may pass a temporary graph.
Shapes shapesOf(const nn::Module& m) {
  Shapes s;
  for (const auto& [name, value] : m.parameters()) s[name] = value.shape();
  return s;
}

HDemucsRuntimeConfig read(const json& j) { return HDemucsRuntimeConfig::fromJSON(j); }

// A graph of the configuration with generated weights.
std::shared_ptr<HDemucsGraph> loaded(const json& config, uint64_t seed = 3) {
  // The weights are generated from the graph itself, so the table follows whatever tree the
  // configuration gives. The same configuration and seed are meant to be enough to repeat a run.
  auto graph = std::make_shared<HDemucsGraph>(read(config));
  graph->update(vora::test::generatedWeights(*graph, seed));
  return graph;
}

json tiny() { return vora::test::demucsConfigJson("hdemucs", vora::test::DemucsShape::tiny); }

// Lays B·C·T values between -0.5 and 0.5 out as [batch, channels, frames]. Tests pass different
// seeds when they need distinct signals.
mx::array signal(int64_t B, int64_t C, int64_t T, uint32_t seed) {
  return mx::array(naive::randomValues(size_t(B * C * T), seed, -0.5f, 0.5f), {B, C, T});
}

TEST(HDemucsTree, DefaultConfigurationHasTheNamedTree) {
  const HDemucsGraph graph(read(json::object()));
  const Shapes s = shapesOf(graph);
  int64_t values = 0;
  for (const auto& [name, shape] : s) values += mx::count_of(shape);
  // The two totals cover the whole tree, so a parameter that is added, lost or resized shows up
  // even if it is not in the list of named shapes.
  EXPECT_EQ(s.size(), 379u);
  EXPECT_EQ(values, 83619400);
  // Convolution weights are stored as output channels, kernel, input channels. Level 0 reads 4
  // planes, the real and imaginary parts of 2 audio channels, and the last spectral decoder writes
  // 16 = 4 sources · 2 channels · 2 parts. The last time decoder writes 8 = 4 · 2 because it has
  // no complex parts. Widths double per level, from 48 up to 1536 at level 5, and a rewrite layer
  // doubles its own input, as in 48 to 96.
  const std::pair<const char*, mx::Shape> named[] = {
      {"encoder.0.conv.conv.weight", {48, 8, 1, 4}},    {"encoder.0.rewrite.conv.weight", {96, 1, 1, 48}},
      {"tencoder.0.conv.conv.weight", {48, 8, 2}},      {"tencoder.4.conv.conv.weight", {768, 8, 384}},
      {"encoder.5.conv.conv.weight", {1536, 4, 768}},   {"decoder.0.conv_tr.conv.weight", {768, 4, 1536}},
      {"decoder.5.conv_tr.conv.weight", {16, 8, 1, 48}}, {"decoder.5.rewrite.conv.weight", {96, 3, 3, 48}},
      {"tdecoder.4.conv_tr.conv.weight", {8, 8, 48}},   {"freq_emb.embedding.weight", {512, 48}},
      {"encoder.4.conv.conv.weight", {768, 8, 1, 384}}, {"encoder.4.norm1.weight", {768}},
  };
  for (const auto& [name, shape] : named) {
    // Stops the test on a missing name, because at() on the next line would throw without saying
    // which entry was being checked.
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_EQ(s.at(name), shape) << name;
  }
  EXPECT_EQ(graph.encoder.size(), 6u);
  EXPECT_EQ(graph.decoder.size(), 6u);
  EXPECT_EQ(graph.tencoder.size(), 5u);
  EXPECT_EQ(graph.tdecoder.size(), 5u);
  // The empty time level has its convolution only; dconv_mode 1 gives no decoder DConv.
  for (const auto& [name, shape] : s) {
    // rfind with start position 0 can only match at the beginning, so comparing it with 0 is a
    // prefix test. Any name under tencoder.4 must also lie under its convolution.
    if (name.rfind("tencoder.4.", 0) == 0) EXPECT_EQ(name.rfind("tencoder.4.conv.conv.", 0), 0u) << name;
    if (name.rfind("decoder.", 0) == 0 || name.rfind("tdecoder.", 0) == 0) {
      EXPECT_EQ(name.find(".dconv."), std::string::npos) << name;
    }
  }
  // Level 4 is the last frequency level: full-height kernel, no padding; its DConv has the
  // BLSTM (slot 3) and the local attention (slot 4).
  const auto* level4 = dynamic_cast<const demucs::HEncLayer*>(graph.encoder[4].get());
  // A null result means that level 4 is not a plain encoder layer. The assertion must end the test
  // here, since the next line dereferences the pointer.
  ASSERT_NE(level4, nullptr);
  EXPECT_EQ(level4->padValue, 0);
  EXPECT_TRUE(graph.tencoder[4]->empty);
  // The trailing dot in the prefix ties the match to slot 3 exactly, so a two-digit slot that
  // starts with 3 would not count.
  EXPECT_TRUE(std::any_of(s.begin(), s.end(),
                          [](const auto& kv) { return kv.first.rfind("encoder.4.dconv.layers.0.layers.3.", 0) == 0; }));
  EXPECT_TRUE(std::any_of(s.begin(), s.end(),
                          [](const auto& kv) { return kv.first.rfind("encoder.4.dconv.layers.0.layers.4.", 0) == 0; }));
  // The scale in slot 8 holds one value per channel of the level, hence 768.
  EXPECT_EQ(s.at("encoder.4.dconv.layers.0.layers.8.scale"), (mx::Shape{768}));
}

TEST(HDemucsTree, ConfigurationVariantsChangeTheTree) {
  {
    // Without the time branch both of its level lists are empty, rather than filled with
    // placeholder layers.
    SCOPED_TRACE("hybrid false");
    const HDemucsGraph g(read({{"hybrid", false}}));
    EXPECT_TRUE(g.tencoder.empty());
    EXPECT_TRUE(g.tdecoder.empty());
  }
  {
    SCOPED_TRACE("freq_emb 0");
    const HDemucsGraph g(read({{"freq_emb", 0}}));
    // A zero weight for the embedding removes the module itself, so a weight table for such a
    // model has no freq_emb entries.
    EXPECT_EQ(g.freqEmb, nullptr);
    for (const auto& [name, shape] : shapesOf(g)) EXPECT_EQ(name.rfind("freq_emb", 0), std::string::npos) << name;
  }
  {
    SCOPED_TRACE("channels_time 64");
    // Time widths double from 64 (64, 128, 256, 512) while frequency widths still double from 48
    // (48, 96, 192, 384). The two level 4 convolutions therefore read 512 and 384 channels
    // although they write the same width.
    const Shapes s = shapesOf(HDemucsGraph(read({{"channels_time", 64}})));
    EXPECT_EQ(s.at("tencoder.0.conv.conv.weight"), (mx::Shape{64, 8, 2}));
    EXPECT_EQ(s.at("tencoder.1.conv.conv.weight"), (mx::Shape{128, 8, 64}));
    EXPECT_EQ(s.at("encoder.1.conv.conv.weight"), (mx::Shape{96, 8, 1, 48}));
    // Both widths become max(1024, 768) at the last frequency level.
    EXPECT_EQ(s.at("tencoder.4.conv.conv.weight"), (mx::Shape{1024, 8, 512}));
    EXPECT_EQ(s.at("encoder.4.conv.conv.weight"), (mx::Shape{1024, 8, 1, 384}));
  }
  {
    SCOPED_TRACE("rewrite false");
    // The switch removes the encoder's rewrite layers and the second norm that goes with them.
    // Decoder rewrites do not depend on it and must stay.
    const Shapes s = shapesOf(HDemucsGraph(read({{"rewrite", false}})));
    EXPECT_FALSE(s.count("encoder.0.rewrite.conv.weight"));
    EXPECT_FALSE(s.count("encoder.4.norm2.weight"));
    EXPECT_TRUE(s.count("decoder.5.rewrite.conv.weight"));
    EXPECT_TRUE(s.count("decoder.0.norm1.weight"));
  }
  {
    SCOPED_TRACE("multi_freqs with a non-number");
    // The string is dropped and the two remaining ratios cut the spectrum into three bands, so
    // layers.2 is the last band. With the default multi-band depth of 2, encoder levels 0 and 1
    // are wrapped. Decoders are stored deepest first, so their counterparts are levels 5 and 4.
    const HDemucsRuntimeConfig c = read({{"multi_freqs", {0.25, "x", 0.5}}});
    EXPECT_EQ(c.multiFreqs, (std::vector<float>{0.25f, 0.5f}));
    const HDemucsGraph g(c);
    EXPECT_NE(dynamic_cast<demucs::MultiWrapEnc*>(g.encoder[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<demucs::MultiWrapEnc*>(g.encoder[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<demucs::HEncLayer*>(g.encoder[2].get()), nullptr);
    EXPECT_NE(dynamic_cast<demucs::MultiWrapDec*>(g.decoder[5].get()), nullptr);
    EXPECT_NE(dynamic_cast<demucs::MultiWrapDec*>(g.decoder[4].get()), nullptr);
    const Shapes s = shapesOf(g);
    EXPECT_EQ(s.at("encoder.0.layers.2.conv.conv.weight"), (mx::Shape{48, 8, 1, 4}));
    // Inside a band the rewrite kernel covers 1 row by 3 frames, whereas the unsplit decoder uses
    // 3 by 3.
    EXPECT_EQ(s.at("decoder.5.layers.0.rewrite.conv.weight"), (mx::Shape{96, 1, 3, 48}));
    EXPECT_EQ(s.at("tencoder.0.conv.conv.weight"), (mx::Shape{48, 8, 2}));  // time branch unchanged
  }
}

TEST(HDemucsConfig, ReadsKeysThroughTheLenientReaders) {
  const HDemucsRuntimeConfig d = read(json::object());
  EXPECT_EQ(d.depth, 6);
  EXPECT_EQ(d.dconvMode, 1);
  EXPECT_FLOAT_EQ(d.dconvComp, 4.0f);
  EXPECT_FLOAT_EQ(d.dconvInit, 1e-4f);
  EXPECT_FLOAT_EQ(d.segment, 40.0f);
  EXPECT_TRUE(d.multiFreqs.empty());
  EXPECT_EQ(d.multiFreqsDepth, 2);
  EXPECT_FALSE(d.channelsTime.has_value());

  // The nested "kwargs" object takes precedence, so depth is 5 and not the outer 2. Each reader
  // has its own leniency: in the ratio list booleans become 1 and 0 while null and strings are
  // skipped, "39/5" is read as the fraction 7.8, and "yes" counts as true. A string for
  // channels_time leaves it unset, although the string "5" is accepted for depth.
  const HDemucsRuntimeConfig c = read({{"kwargs",
                                        {{"multi_freqs", {true, 0.5, nullptr, "0.7", false}},
                                         {"hybrid_old", "yes"},
                                         {"channels_time", "64"},
                                         {"depth", "5"},
                                         {"segment", "39/5"},
                                         {"cac", 0}}},
                                       {"depth", 2}});
  EXPECT_EQ(c.multiFreqs, (std::vector<float>{1.0f, 0.5f, 0.0f}));
  EXPECT_TRUE(c.hybridOld);
  EXPECT_FALSE(c.channelsTime.has_value());
  EXPECT_EQ(c.depth, 5);
  EXPECT_FLOAT_EQ(c.segment, 7.8f);
  EXPECT_FALSE(c.cac);
  // A value that is not a list yields no ratios instead of an error.
  EXPECT_TRUE(read({{"multi_freqs", "0.25"}}).multiFreqs.empty());
  // A floating-point number with a whole value is accepted as an integer.
  EXPECT_EQ(read({{"channels_time", 64.0}}).channelsTime, 64);
}

TEST(HDemucsConfig, RefusesConfigurationsThatCannotRun) {
  struct Case {
    const char* what;
    json config;
    const char* why;  // part of the refusal's text
  };
  // Each entry breaks one rule, and its text fragment tells that refusal from the others. In the
  // multi-band entry a depth of 2 asks for levels 0 and 1 to be split, which reaches the last
  // frequency level. A growth of 2^30 on the default 48 channels goes far beyond 32 bits by the
  // second level. The ratio 1e300 is finite as a double but infinite once stored as a float.
  const Case cases[] = {
      {"depth 0", {{"depth", 0}}, "\"depth\" must be >= 1"},
      {"no sources", {{"sources", json::array()}}, "\"sources\" is empty"},
      {"norm groups that do not divide", {{"norm_groups", 5}}, "not divisible by \"norm_groups\" 5"},
      {"time branch missing the spectral frames", {{"nfft", 128}, {"depth", 4}, {"channels", 4}},
       "time branch does not meet the spectral frames"},
      {"band beyond the rows",
       {{"nfft", 48}, {"depth", 2}, {"channels", 4}, {"multi_freqs", {0.99}}, {"multi_freqs_depth", 1},
        {"hybrid", false}},
       "band 0 [0, 26) does not fit an input of 24 rows"},
      {"multi-band last frequency level",
       {{"nfft", 64}, {"depth", 3}, {"channels", 4}, {"multi_freqs", {0.5}}, {"multi_freqs_depth", 2}},
       "last frequency level and cannot be split"},
      {"local attention width not a multiple of 4", {{"nfft", 64}, {"depth", 3}, {"channels", 4}, {"dconv_attn", 0}},
       "not divisible by heads 4"},
      {"width overflow", {{"growth", 1 << 30}}, "\"growth\""},
      {"infinite ratio", {{"multi_freqs", {1e300}}}, "\"multi_freqs\" must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading and building share one try block, so a refusal may come from either step.
    // ADD_FAILURE does not throw, so the remaining cases still run after one that builds.
    try {
      HDemucsGraph g(read(c.config));
      ADD_FAILURE() << "built";
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  // The same time-branch mismatch without the time branch is fine.
  EXPECT_NO_THROW(HDemucsGraph(read({{"nfft", 128}, {"depth", 4}, {"channels", 4}, {"hybrid", false}})));
}

TEST(HDemucsForward, ShapesAndEmptyInput) {
  for (const json& config : {tiny(), vora::test::hdemucsMultiBandConfigJson()}) {
    auto g = loaded(config);
    const mx::array y = g->forward(signal(1, 2, 1000, 1), std::nullopt);
    EXPECT_EQ(y.shape(), (mx::Shape{1, 4, 2, 1000}));
    for (float v : host(y)) ASSERT_TRUE(std::isfinite(v));
    // Zero frames must give an empty result that keeps the batch, source and channel axes, not an
    // error.
    EXPECT_EQ(g->forward(mx::zeros({2, 2, 0}), std::nullopt).shape(), (mx::Shape{2, 4, 2, 0}));
    // The configurations have 2 audio channels, so an input with 3 is refused.
    EXPECT_THROW(g->forward(mx::zeros({1, 3, 100}), std::nullopt), DemucsError);
  }
}

TEST(HDemucsForward, BatchIndependentScaleEquivariantAndDeterministic) {
  // Besides the plain and multi-band models, the variants cover the old hybrid padding and the
  // magnitude-only input, the latter without the time branch.
  const json variants[] = {tiny(), vora::test::hdemucsMultiBandConfigJson(),
                           [] { json j = tiny(); j["hybrid_old"] = true; return j; }(),
                           [] { json j = tiny(); j["cac"] = false; j["hybrid"] = false; return j; }()};
  for (const json& config : variants) {
    SCOPED_TRACE(config.dump());
    auto g = loaded(config);
    const int64_t T = 700;
    const mx::array a = signal(1, 2, T, 4), b = signal(1, 2, T, 5);
    const std::vector<float> ya = host(g->forward(a, std::nullopt)), yb = host(g->forward(b, std::nullopt));
    const std::vector<float> both = host(g->forward(mx::concatenate({a, b}, 0), std::nullopt));
    ASSERT_EQ(both.size(), 2 * ya.size());
    // Batch is the outermost axis, so the first half of the joint output belongs to signal a and
    // the second half to b. A small tolerance is allowed because a different batch size may change
    // rounding.
    for (size_t i = 0; i < ya.size(); ++i) {
      ASSERT_NEAR(both[i], ya[i], 1e-4) << i;
      ASSERT_NEAR(both[ya.size() + i], yb[i], 1e-4) << i;
    }
    // A repeat with the same input has to match bit for bit, so this comparison has no tolerance.
    EXPECT_EQ(host(g->forward(a, std::nullopt)), ya);
    // The input is normalised by its mean and deviation and the output is scaled back, so tripling
    // the input should triple the output. The 1e-5 added to the deviation makes this approximate,
    // hence a bound relative to the largest value. The strict comparison also fails for an
    // all-zero output.
    const std::vector<float> y3 = host(g->forward(mx::multiply(a, mx::array(3.0f)), std::nullopt));
    double worst = 0, scale = 0;
    for (size_t i = 0; i < ya.size(); ++i) {
      worst = std::max(worst, std::fabs(double(y3[i]) - 3.0 * ya[i]));
      scale = std::max(scale, std::fabs(3.0 * ya[i]));
    }
    EXPECT_LT(worst, 1e-3 * scale);
  }
}

TEST(HDemucsForward, ReportsStagesAndCancels) {
  auto g = loaded(tiny());  // depth 3: G = 8
  std::vector<std::pair<float, std::string>> seen;
  demucs::SeparationMonitor monitor(nullptr, [&](float f, const std::string& s) { seen.emplace_back(f, s); });
  g->forward(signal(1, 2, 300, 2), monitor);
  // The 8 stages are the STFT, 3 encoder levels, 3 decoder levels and the output. Stage i reports
  // i/8, so the last value is 7/8 and not 1. Eighths are exact in binary, which allows comparing
  // the floats for equality.
  const std::vector<std::pair<float, std::string>> expected = {
      {0.0f, "STFT"},          {1 / 8.0f, "Encoder 1/3"}, {2 / 8.0f, "Encoder 2/3"}, {3 / 8.0f, "Encoder 3/3"},
      {4 / 8.0f, "Decoder 1/3"}, {5 / 8.0f, "Decoder 2/3"}, {6 / 8.0f, "Decoder 3/3"}, {7 / 8.0f, "Output"}};
  EXPECT_EQ(seen, expected);

  // A token set during "Encoder 2/3" stops the pass right there.
  auto token = std::make_shared<demucs::DemucsCancelToken>();
  std::vector<std::string> stages;
  // The name is recorded before the token is set, so the cancelling stage itself appears in the
  // expected list.
  demucs::SeparationMonitor cancelling(token, [&](float, const std::string& s) {
    stages.push_back(s);
    if (s == "Encoder 2/3") token->cancel();
  });
  try {
    g->forward(signal(1, 2, 300, 2), cancelling);
    ADD_FAILURE() << "not cancelled";
  } catch (const DemucsError& e) {
    // Cancellation arrives as an exception with its own case, not as a partial result.
    EXPECT_EQ(e.errorCase(), DemucsError::Case::cancelled);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"STFT", "Encoder 1/3", "Encoder 2/3"}));
}

// The spectral branch rebuilt from the graph's own levels, with the padding, the network input,
// the mask (the mixture's phase taken on the host in double precision without cac) and the
// final crop written out by hand.
TEST(HDemucsForward, SpectralBranchMatchesARecomposition) {
  struct Case {
    const char* what;
    bool cac, old;
  };
  // The two cases pair each spectrum format with one padding scheme: magnitudes with the current
  // one, real and imaginary planes with the old one.
  for (const Case& c : {Case{"magnitude with the mixture phase", false, false}, Case{"old hybrid padding and crop", true, true}}) {
    SCOPED_TRACE(c.what);
    json config = tiny();
    config["cac"] = c.cac;
    config["hybrid_old"] = c.old;
    // With the time branch off, the output is the spectral branch alone, which is all that is
    // rebuilt here.
    config["hybrid"] = false;
    auto g = loaded(config);
    const int64_t B = 1, C = 2, T = 500, S = 4, hl = g->hopLength, nfft = g->spectral.nFFT;
    // le is the frame count rounded up, and pad is one and a half hops. With a hop of 64, for
    // example, 500 samples give le = 563 / 64 = 8 and pad = 96.
    const int64_t le = (T + hl - 1) / hl, pad = 3 * (hl / 2);
    const mx::array x = signal(B, C, T, 9);

    demucs::DemucsComplexSpectrogram z = demucs::htdemucs::spec(g->spectral, x);
    if (c.old) {
      // The right side also fills the last partial hop, so the padded length is le · hl + 2 · pad.
      // Of the result, the top frequency row and the first two frames are dropped and le frames
      // are kept.
      const auto full = g->spectral.stft(mx::pad(x, {{0, 0}, {0, 0}, {pad, pad + le * hl - T}}));
      auto keep = [&](const mx::array& a) { return mx::slice_axis(mx::slice_axis(a, 2, 0, nfft / 2), 3, 2, 2 + le); };
      z = {keep(full.real), keep(full.imag)};
    }
    const std::vector<float> re = host(z.real), im = host(z.imag);
    const int64_t F = z.real.shape(2), N = z.real.shape(3), FN = F * N;
    // The zero padding and the inverse transform's length further down both assume exactly le
    // frames.
    ASSERT_EQ(N, le);
    const int64_t Cn = c.cac ? 2 * C : C;
    std::vector<float> input(size_t(B * Cn * FN));
    // With cac, channel ch fills planes 2·ch and 2·ch + 1, so the second channel lands in planes 2
    // and 3. Otherwise each channel gives one magnitude plane. The index has no batch term, which
    // holds only because B is 1.
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t i = 0; i < FN; ++i) {
        const double r = re[size_t(ch * FN + i)], m = im[size_t(ch * FN + i)];
        if (c.cac) {
          input[size_t(2 * ch * FN + i)] = float(r);
          input[size_t((2 * ch + 1) * FN + i)] = float(m);
        } else {
          input[size_t(ch * FN + i)] = float(std::sqrt(r * r + m * m));
        }
      }
    const mx::array m(input, {B, Cn, F, N});
    // Statistics run over everything but the batch, and the kept axes let them broadcast here and
    // again when the output is scaled back.
    const mx::array mean = mx::mean(m, {1, 2, 3}, true), sd = mx::std(m, {1, 2, 3}, true);
    mx::array xs = mx::divide(mx::subtract(m, mean), mx::add(mx::array(1e-5f), sd));
    std::vector<mx::array> saved;
    std::vector<int64_t> lengths;
    for (size_t k = 0; k < g->encoder.size(); ++k) {
      // The length is noted before the level shortens it, because the matching decoder is given it
      // to restore that size.
      lengths.push_back(xs.shape(-1));
      xs = dynamic_cast<demucs::HEncoderLayer&>(*g->encoder[k]).callAsFunction(xs, std::nullopt);
      if (k == 0) {
        // The table is [rows, channels]. Transposed and reshaped to [1, channels, rows, 1], it
        // adds the same vector to every frame of a row. This happens before the level is saved, so
        // the first skip connection carries the embedding too.
        const mx::array emb = (*g->freqEmb)(mx::arange(xs.shape(-2), mx::int32));
        xs = mx::add(xs, mx::multiply(mx::array(g->freqEmbScale), mx::reshape(mx::transpose(emb), {1, -1, xs.shape(-2), 1})));
      }
      saved.push_back(xs);
    }
    // The decoder starts from zeros, so all signal reaches it through the saved encoder outputs.
    xs = mx::zeros_like(xs);
    for (size_t k = 0; k < g->decoder.size(); ++k) {
      // Outputs and lengths are used last in, first out: the first decoder gets the deepest
      // encoder's output. Both must be read before they are popped.
      xs = dynamic_cast<demucs::HDecoderLayer&>(*g->decoder[k]).callAsFunction(xs, saved.back(), lengths.back()).first;
      saved.pop_back();
      lengths.pop_back();
    }
    // Splitting out the source axis makes the tensor five-dimensional, so the statistics need an
    // extra axis at position 1 to line up with the batch.
    xs = mx::add(mx::multiply(mx::reshape(xs, {B, S, Cn, F, N}), mx::expand_dims(sd, 1)), mx::expand_dims(mean, 1));
    const std::vector<float> out = host(xs);
    std::vector<float> yr(size_t(S * C * FN)), yi(size_t(S * C * FN));
    for (int64_t s = 0; s < S; ++s)
      for (int64_t ch = 0; ch < C; ++ch)
        for (int64_t i = 0; i < FN; ++i) {
          const size_t o = size_t((s * C + ch) * FN + i);
          if (c.cac) {
            // With Cn = 4, source 1 and channel 1 read planes 4 + 2 = 6 and 7.
            yr[o] = out[size_t((s * Cn + 2 * ch) * FN + i)];
            yi[o] = out[size_t((s * Cn + 2 * ch + 1) * FN + i)];
          } else {
            // In this mode the network yields only a magnitude for each source, so every source
            // borrows the mixture's phase at the same channel, row and frame.
            const double phase = std::atan2(double(im[size_t(ch * FN + i)]), double(re[size_t(ch * FN + i)]));
            const double v = out[size_t((s * Cn + ch) * FN + i)];
            yr[o] = float(v * std::cos(phase));
            yi[o] = float(v * std::sin(phase));
          }
        }
    // Puts back what the forward side removed: one row at the top of the spectrum and two frames
    // at each end.
    const std::vector<std::pair<int64_t, int64_t>> widths = {{0, 0}, {0, 0}, {0, 0}, {0, 1}, {2, 2}};
    const demucs::DemucsComplexSpectrogram padded{mx::pad(mx::array(yr, {B, S, C, F, N}), widths),
                                                  mx::pad(mx::array(yi, {B, S, C, F, N}), widths)};
    // The old scheme starts its crop one hop later. The T samples still fit, since a hop is
    // shorter than the pad left at the end and T is at most le · hl.
    const int64_t offset = c.old ? pad + hl : pad;
    const mx::array y = g->spectral.istft(padded, le * hl + 2 * pad);
    const std::vector<float> expected = host(mx::slice_axis(y, -1, offset, offset + T));
    const std::vector<float> got = host(g->forward(x, std::nullopt));
    ASSERT_EQ(got.size(), expected.size());
    double peak = 0;
    for (float v : expected) peak = std::max(peak, double(std::fabs(v)));
    // The tolerance follows the peak of the expected signal, with a small absolute floor for very
    // quiet output.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-4 * peak + 1e-6) << i;
  }
}

TEST(HDemucsModel, TinyFoldersLoadAndSeparateThroughTheFactory) {
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-band" : "plain");
    vora::test::TempFolder folder;
    if (multi) {
      const json config = vora::test::hdemucsMultiBandConfigJson();
      vora::test::writeModelFiles(folder.path(), "hdemucs_mmi", config, vora::test::demucsWeights(config, 5));
    } else {
      vora::test::writeDemucsFolder(folder.path(), "hdemucs", vora::test::DemucsShape::tiny, 5, "hdemucs_mmi");
    }
    const auto model = demucs::DemucsModelFactory::makeModel(demucs::DemucsModelRegistry::descriptor("hdemucs_mmi"),
                                                             folder.path());
    EXPECT_EQ(model->descriptor().sourceNames(), (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
    // The segment is held as a float, and 0.1f widened to double differs from 0.1, so the expected
    // value takes the same route.
    EXPECT_DOUBLE_EQ(model->descriptor().defaultSegmentSeconds(), double(0.1f));
    const std::vector<float> batch = naive::randomValues(2 * 2 * 600, 6, -0.5f, 0.5f);
    // The flat output holds 2 batch items, 4 stems, 2 channels and 600 frames.
    const std::vector<float> out = model->predict(batch, 2, 2, 600, std::nullopt);
    ASSERT_EQ(out.size(), 2u * 4u * 2u * 600u);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));

    // A whole track in overlapping segments of the model's default length, two per batch.
    std::vector<std::string> stages;
    // At 44100 Hz a segment of 0.1 s is 4410 frames, so 10000 frames need at least three segments
    // and more than one batch of two. The callback refers to the stage list, which is declared
    // first so that it outlives the engine.
    const demucs::SeparationEngine engine(
        model, demucs::DemucsSeparationParameters{.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 2},
        demucs::SeparationMonitor(nullptr, [&](float, const std::string& s) { stages.push_back(s); }));
    const int64_t frames = 10000;
    const std::vector<float> stems = engine.separate(naive::randomValues(2 * frames, 7, -0.5f, 0.5f), 2, frames, 44100);
    ASSERT_EQ(stems.size(), size_t(4 * 2 * frames));
    for (float v : stems) ASSERT_TRUE(std::isfinite(v));
    // The label carries the model's depth, 4 for the multi-band configuration and 3 for the tiny
    // one. Finding it shows that the graph's own stages reach the engine's monitor.
    EXPECT_NE(std::find(stages.begin(), stages.end(), "Decoder 1/" + std::to_string(multi ? 4 : 3)), stages.end());
  }
}

// Covers the public entry point, which is given a model name and a folder and returns stems by
// name, instead of the flat buffers used with the engine.
TEST(HDemucsModel, AMultiBandFolderSeparatesThroughTheSeparator) {
  vora::test::TempFolder folder;
  const json config = vora::test::hdemucsMultiBandConfigJson();
  vora::test::writeModelFiles(folder.path(), "hdemucs_mmi", config, vora::test::demucsWeights(config, 8));
  const demucs::DemucsSeparator separator(
      "hdemucs_mmi", demucs::DemucsSeparationParameters{.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1},
      folder.path());
  const int64_t frames = 9000;
  const demucs::DemucsAudio mix(naive::randomValues(2 * frames, 12, -0.5f, 0.5f), 2, 44100);
  const demucs::DemucsSeparationResult result = separator.separate(mix);
  ASSERT_EQ(result.stems().size(), 4u);
  for (const std::string name : {"drums", "bass", "other", "vocals"}) {
    SCOPED_TRACE(name);
    const demucs::DemucsAudio& stem = result.stems().at(name);
    EXPECT_EQ(stem.channels(), 2);
    // Segments and padding must leave no trace in the length: each stem has exactly the mixture's
    // frame count.
    EXPECT_EQ(stem.frameCount(), frames);
    double energy = 0;
    for (float v : stem.channelMajorSamples()) {
      ASSERT_TRUE(std::isfinite(v));
      energy += double(v) * v;
    }
    // Silence would pass the finite check, so a positive energy shows that each stem received some
    // signal.
    EXPECT_GT(energy, 0.0);
  }
}

}  // namespace
