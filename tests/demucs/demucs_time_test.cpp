/*
 * Tests the Demucs network from its configuration to the stems that the separation engine returns.
 * The configuration tests read JSON and check which values are refused before a graph is built.
 * The graph tests fix parameter names, shapes and padded lengths, then compare forward passes with
 * NaiveDemucs, plain loops in double precision fed with the same random weights. Further tests
 * check properties that do not depend on particular weights, such as batch independence, progress
 * reports and cancellation. The last ones write small model folders to disk and compare the
 * factory and engine with graphs built directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "demucs/api/cancel_token.h"
#include "demucs/api/demucs_error.h"
#include "demucs/engine/separation_engine.h"
#include "demucs/layers/fused_kernels.h"
#include "demucs/loading/demucs_model_factory.h"
#include "demucs/loading/network_families.h"
#include "demucs/networks/demucs_config.h"
#include "demucs/networks/demucs_time.h"
#include "mx/mx.h"
#include "support/demucs_folder.h"
#include "support/naive_layers.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

using demucs::DemucsError;
using demucs::DemucsGraph;
using demucs::DemucsRuntimeConfig;
using demucs::ModelConfig;
using naive::Doubles;
using naive::Values;

namespace {

DemucsRuntimeConfig configFrom(const std::string& json) { return DemucsRuntimeConfig::fromJSON(ModelConfig::parse(json)); }

// A small network with every optional part: DConv in encoder and decoder (BLSTM and attention
// in layer 1's), group norms from layer 1, a bottleneck BLSTM, resampling and normalisation.
DemucsRuntimeConfig tinyConfig() {
  DemucsRuntimeConfig c;
  c.sources = {"a", "b", "c"};
  c.channels = 4;
  c.depth = 2;
  c.lstmLayers = 1;
  c.normStarts = 1;
  c.normGroups = 2;
  c.dconvMode = 3;
  // Layer 1 is 8 wide, so its DConv works at 8 / 2 = 4 channels, which the 4 attention heads
  // divide. The default compression of 4 would leave 2 channels, and checkLimits would refuse
  // that.
  c.dconvComp = 2.0f;
  c.dconvAttn = 1;
  c.dconvLstm = 1;
  return c;
}

// Every parameter of the graph replaced by uniform values in [-0.5, 0.5); returns them by name.
std::map<std::string, Values> randomize(DemucsGraph& graph, uint32_t seed) {
  std::map<std::string, Values> host;
  mx::ArrayMap table;
  for (const auto& [name, value] : graph.parameters()) {
    // The seed moves on with each tensor, so two tensors of the same shape still get different
    // values. The order of graph.parameters() therefore decides which values a name receives.
    host[name] = naive::randomValues(size_t(value.size()), seed++, -0.5f, 0.5f);
    table.emplace(name, mx::array(host[name], value.shape()));
  }
  graph.update(table);
  return host;
}

mx::array signal(int64_t B, int64_t C, int64_t T, uint32_t seed) {
  return mx::array(naive::randomValues(size_t(B * C * T), seed), {B, C, T});
}

std::vector<float> run(DemucsGraph& graph, const mx::array& x) {
  mx::array y = graph.forward(x, std::nullopt);
  mx::eval(y);
  return y.to_float_vector();
}

// Largest absolute difference, taken in double so the subtraction adds no float rounding. A size
// mismatch is recorded as a failure, and the loop then stops at the shorter vector instead of
// reading past its end.
double maxAbs(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(double(a[i]) - b[i]));
  return m;
}

// --- Configuration ---

TEST(DemucsConfig, AbsentKeysGiveTheDefaultsWhichPassTheLimits) {
  // In the third input the depth of 3 sits beside a "kwargs" object, so it is not read and the
  // depth stays 6. A "kwargs" that is no object, as in the second, also leaves the defaults.
  for (const char* json : {"{}", R"({"kwargs": "not an object"})", R"({"kwargs": {}, "depth": 3})"}) {
    const DemucsRuntimeConfig c = configFrom(json);
    EXPECT_EQ(c.sources, (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
    EXPECT_EQ(c.audioChannels, 2);
    EXPECT_EQ(c.channels, 64);
    EXPECT_EQ(c.growth, 2.0f);
    EXPECT_EQ(c.depth, 6) << json;
    EXPECT_TRUE(c.rewrite);
    EXPECT_EQ(c.lstmLayers, 0);
    EXPECT_EQ(c.kernelSize, 8);
    EXPECT_EQ(c.stride, 4);
    EXPECT_EQ(c.context, 1);
    EXPECT_TRUE(c.normalize);
    EXPECT_TRUE(c.resample);
    EXPECT_EQ(c.normStarts, 4);
    EXPECT_EQ(c.normGroups, 4);
    EXPECT_EQ(c.dconvMode, 1);
    EXPECT_EQ(c.dconvDepth, 2);
    EXPECT_EQ(c.dconvComp, 4.0f);
    EXPECT_EQ(c.dconvAttn, 4);
    EXPECT_EQ(c.dconvLstm, 4);
    EXPECT_EQ(c.dconvInit, 1e-4f);
    EXPECT_EQ(c.samplerate, 44100);
    EXPECT_EQ(c.segment, 40.0f);
    EXPECT_NO_THROW(c.checkLimits());
  }
}

TEST(DemucsConfig, ReadsEveryKeyThroughTheLenientReaders) {
  // Values of every reader's kinds, in "kwargs" (the top level beside it is not read).
  const DemucsRuntimeConfig c = configFrom(R"({"depth": 9, "kwargs": {
      "sources": ["x", "y"], "audio_channels": "1", "channels": 48.0, "growth": "3/2", "depth": 5,
      "rewrite": "no", "lstm_layers": true, "kernel_size": 10.7, "stride": "+5", "context": 2,
      "normalize": 0, "resample": "FALSE", "norm_starts": -1, "norm_groups": 8, "dconv_mode": 2,
      "dconv_depth": -3, "dconv_comp": 8, "dconv_attn": 3, "dconv_lstm": 2, "dconv_init": "1e-3",
      "samplerate": 48000, "segment": "39/5"}})");
  EXPECT_EQ(c.sources, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c.audioChannels, 1);
  EXPECT_EQ(c.channels, 48);
  EXPECT_EQ(c.growth, 1.5f);
  EXPECT_EQ(c.depth, 5);
  EXPECT_FALSE(c.rewrite);
  EXPECT_EQ(c.lstmLayers, 1);
  EXPECT_EQ(c.kernelSize, 10);
  EXPECT_EQ(c.stride, 5);
  EXPECT_EQ(c.context, 2);
  EXPECT_FALSE(c.normalize);
  EXPECT_FALSE(c.resample);
  EXPECT_EQ(c.normStarts, -1);
  EXPECT_EQ(c.normGroups, 8);
  EXPECT_EQ(c.dconvMode, 2);
  EXPECT_EQ(c.dconvDepth, -3);
  EXPECT_EQ(c.dconvComp, 8.0f);
  EXPECT_EQ(c.dconvAttn, 3);
  EXPECT_EQ(c.dconvLstm, 2);
  EXPECT_EQ(c.dconvInit, 1e-3f);
  EXPECT_EQ(c.samplerate, 48000);
  EXPECT_EQ(c.segment, 7.8f);  // narrowed to float32: widened later to 7.800000190734863
  EXPECT_EQ(static_cast<double>(c.segment), 7.800000190734863);

  // Unusable values fall back to the defaults.
  const DemucsRuntimeConfig d = configFrom(
      R"({"depth": " 6", "channels": null, "growth": "fast", "sources": ["a", 1], "rewrite": null, "segment": [1]})");
  // There is no "kwargs" object here, so the keys are read from the top level.
  EXPECT_EQ(d.depth, 6);
  EXPECT_EQ(d.channels, 64);
  EXPECT_EQ(d.growth, 2.0f);
  EXPECT_EQ(d.sources.size(), 4u);
  EXPECT_TRUE(d.rewrite);
  EXPECT_EQ(d.segment, 40.0f);
}

// Checks that each width comes from the truncated width before it, not from a power of the growth.
// With growth 1.5 and 3 channels, 4.5 becomes 4, then 6, then 9, while 3 x 1.5^3 would give 10.
// The list has depth + 1 entries because the step after the last layer is taken as well.
TEST(DemucsConfig, WidthsGrowInFloat32AndOnceMoreAfterTheLastLayer) {
  struct Case {
    const char* growth;
    int64_t channels, depth;
    std::vector<int64_t> widths;
  };
  // 0.7f x 10 rounds to 7 in float32 but is 6.99999988 in double; 0.29 x 100 is 28.999999999999996
  // in double but 29 in float32.
  const std::vector<Case> cases = {
      {"2", 64, 6, {64, 128, 256, 512, 1024, 2048, 4096}},
      {"0.7", 10, 1, {10, 7}},
      {"0.29", 100, 1, {100, 29}},
      {"1.5", 3, 3, {3, 4, 6, 9}},
  };
  for (const auto& k : cases) {
    DemucsRuntimeConfig c = configFrom(std::string(R"({"growth": ")") + k.growth + "\"}");
    c.channels = k.channels;
    c.depth = k.depth;
    EXPECT_EQ(c.layerWidths(), k.widths) << k.growth;
  }
}

TEST(DemucsConfig, RefusesConfigurationsThatBuildNoSoundGraph) {
  struct Case {
    const char* json;  // kwargs
    const char* text;  // part of the refusal's text
  };
  // Each row changes the defaults just enough to reach one limit, and the text tells which limit
  // answered, because the error case is the same for all rows. A norm_starts of 9 lies beyond the
  // layers and keeps the norm checks out of the way. For 1073741824 channels the width itself is
  // below 2^31, but the rewrite convolution doubles it to 2^31. With norm_groups 4, 2 channels and
  // norm_starts 1, layer 1 is 4 wide and passes, yet its decoder returns to 2 channels, which 4
  // groups cannot divide.
  const std::vector<Case> refused = {
      {R"({"depth": 0})", "\"depth\" 0"},
      {R"({"depth": -2})", "\"depth\" -2"},
      {R"({"depth": 65})", "\"depth\" 65"},
      {R"({"sources": []})", "\"sources\" is empty"},
      {R"({"audio_channels": 0})", "\"audio_channels\" 0"},
      {R"({"channels": 0})", "width of layer 0 0"},
      {R"({"channels": 2147483648, "depth": 1})", "width of layer 0 2147483648"},
      {R"({"channels": 1073741824, "depth": 1, "norm_starts": 9})", "rewrite width of layer 0"},
      {R"({"growth": 0.4, "channels": 2, "depth": 2})", "width of layer 1 0"},
      {R"({"growth": -1})", "width of layer 1 -64"},
      {R"({"growth": "nan"})", "\"growth\" nan is not finite"},
      {R"({"growth": "inf"})", "\"growth\" inf is not finite"},
      {R"({"growth": 1e30, "depth": 2})", "not a 64-bit integer"},
      // Reals beyond float range narrow to infinities, not to whatever the conversion gives.
      {R"({"growth": 1e300})", "\"growth\" inf is not finite"},
      {R"({"dconv_init": "-1e39"})", "\"dconv_init\" -inf is not finite"},
      {R"({"segment": 1e39})", "\"segment\" inf is not finite"},
      // The width after the last layer belongs to no layer but must still be an integer.
      {R"({"growth": 1e17, "channels": 1000, "depth": 1})", "width after layer 0"},
      {R"({"kernel_size": 0})", "\"kernel_size\" 0"},
      {R"({"stride": 0})", "\"stride\" 0"},
      {R"({"stride": 2147483648})", "\"stride\" 2147483648"},
      {R"({"stride": 4, "depth": 30})", "beyond 2^40"},
      {R"({"stride": 1000, "kernel_size": 1, "depth": 5})", "beyond 2^40"},
      {R"({"context": -1})", "\"context\" -1"},
      {R"({"lstm_layers": 65})", "\"lstm_layers\" 65"},
      {R"({"norm_groups": 0})", "\"norm_groups\" 0"},
      {R"({"norm_groups": 3})", "width of layer 4 1024 is not divisible by \"norm_groups\" 3"},
      {R"({"norm_groups": 4, "audio_channels": 1, "channels": 2, "depth": 2, "norm_starts": 1, "dconv_mode": 0})",
       "decoder output of layer 1 2"},
      {R"({"norm_groups": 16, "audio_channels": 1, "channels": 4, "depth": 2, "norm_starts": 1, "dconv_mode": 0})",
       "width of layer 1 8 is not divisible"},
      {R"({"dconv_comp": 0})", "\"dconv_comp\" is 0"},
      {R"({"dconv_comp": 1e-38})", "DConv width of layer 0"},
      {R"({"dconv_comp": "inf"})", "\"dconv_comp\" inf"},
      {R"({"channels": 6, "dconv_comp": 1, "dconv_attn": 0, "norm_starts": 9})",
       "DConv width of layer 0 6 is not divisible by the 4 attention heads"},
      {R"({"dconv_depth": 32})", "\"dconv_depth\" 32"},
      {R"({"dconv_depth": -32})", "\"dconv_depth\" -32"},
      {R"({"dconv_init": "nan"})", "\"dconv_init\" nan"},
      {R"({"samplerate": 0})", "\"samplerate\" 0"},
      {R"({"segment": 0})", "\"segment\" 0 is not above 0"},
      {R"({"segment": "-inf"})", "\"segment\" -inf"},
      {R"({"audio_channels": 1073741824, "depth": 1})", "output channel count"},
      {R"({"channels": 1048576, "kernel_size": 1073741824, "audio_channels": 1048576, "depth": 1,
          "stride": 1, "norm_starts": 9, "dconv_mode": 0, "rewrite": false})",
       "encoder convolution of layer 0 has more values"},
  };
  // In the 2^40 rows the stride raised to the depth is too large: 4^30 is 2^60 and 1000^5 is
  // 10^15, while 2^40 is about 1.1 x 10^12.
  for (const auto& k : refused) {
    const DemucsRuntimeConfig c = configFrom(std::string(R"({"kwargs": )") + k.json + "}");
    try {
      c.checkLimits();
      ADD_FAILURE() << "accepted " << k.json;
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
      EXPECT_NE(e.text().find(k.text), std::string::npos) << k.json << ": " << e.text();
    }
  }
  // Values that only matter where they are used, and counts that switch a part off.
  const std::vector<const char*> accepted = {
      R"({"depth": 1})",
      R"({"dconv_mode": 0, "dconv_comp": 0, "dconv_depth": 1000})",
      R"({"norm_groups": 0, "norm_starts": 6})",
      R"({"lstm_layers": -3})",
      R"({"dconv_depth": -31, "dconv_comp": -2, "dconv_attn": 9})",
      R"({"stride": 1, "kernel_size": 1, "depth": 64, "growth": 1, "dconv_mode": 0})",
  };
  // A DConv compression of 0 passes because dconv_mode 0 builds no DConv, and norm_groups 0 passes
  // because norm_starts 6 lies past the last of the 6 layers. Depth 64 is the largest accepted
  // depth, and with stride 1 its stride product stays 1.
  for (const char* json : accepted) {
    EXPECT_NO_THROW(configFrom(std::string(R"({"kwargs": )") + json + "}").checkLimits()) << json;
  }
}

TEST(DemucsConfig, TheFamilyTableRefusesBeforeBuilding) {
  const auto* family = demucs::networkFamilyForClass("Demucs");
  ASSERT_NE(family, nullptr);
  ASSERT_TRUE(family->buildGraph);
  try {
    family->buildGraph(ModelConfig::parse(R"({"kwargs": {"depth": 0}})"));
    ADD_FAILURE() << "depth 0 was built";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
    EXPECT_NE(e.text().find("\"depth\" 0"), std::string::npos) << e.text();
  }
  // The constructor refuses bad limits too, so a graph made without the family table does not skip
  // them.
  EXPECT_THROW(DemucsGraph(configFrom(R"({"dconv_comp": 0})")), DemucsError);
}

// --- Graph ---

TEST(DemucsGraphTree, TheDefaultHasTheNamedTensorsAndShapes) {
  const DemucsGraph graph(DemucsRuntimeConfig{});
  const auto params = graph.parameters();
  std::map<std::string, mx::Shape> shapes;
  int64_t values = 0;
  for (const auto& [name, value] : params) {
    shapes[name] = value.shape();
    values += value.size();
  }
  EXPECT_EQ(params.size(), 268u);
  EXPECT_EQ(values, 133728488);
  // Weights are laid out as [out, kernel, in]. The first encoder convolution maps 2 channels to 64
  // with kernel 8, hence [64, 8, 2], and the last decoder gives 4 sources x 2 channels = 8. The
  // DConv works at a quarter of the layer width: 64 / 4 = 16 in layer 0 and 2048 / 4 = 512 in
  // layer 5. In layer 5 the BLSTM and the attention take two more places in a DConv block, which
  // moves the scale from index 6 to 8.
  const std::vector<std::pair<std::string, mx::Shape>> named = {
      {"encoder.0.layers.0.conv.weight", {64, 8, 2}},
      {"encoder.0.layers.0.conv.bias", {64}},
      {"encoder.0.layers.3.layers.0.layers.0.conv.weight", {16, 3, 64}},
      {"encoder.0.layers.3.layers.1.layers.6.scale", {64}},
      {"encoder.0.layers.4.conv.weight", {128, 1, 64}},
      {"encoder.4.layers.1.weight", {1024}},
      {"encoder.4.layers.5.bias", {2048}},
      {"encoder.5.layers.0.conv.weight", {2048, 8, 1024}},
      {"encoder.5.layers.3.layers.1.layers.3.forward_lstms.1.Wx", {2048, 1024}},
      {"encoder.5.layers.3.layers.1.layers.3.linear.weight", {512, 1024}},
      {"encoder.5.layers.3.layers.0.layers.4.query_decay.conv.weight", {16, 1, 512}},
      {"encoder.5.layers.3.layers.0.layers.5.conv.weight", {4096, 1, 512}},
      {"encoder.5.layers.3.layers.0.layers.8.scale", {2048}},
      {"encoder.5.layers.4.conv.weight", {4096, 1, 2048}},
      {"decoder.0.layers.0.conv.weight", {4096, 3, 2048}},
      {"decoder.0.layers.1.weight", {4096}},
      {"decoder.0.layers.3.conv.weight", {1024, 8, 2048}},
      {"decoder.0.layers.4.weight", {1024}},
      {"decoder.1.layers.4.bias", {512}},
      {"decoder.5.layers.0.conv.weight", {128, 3, 64}},
      {"decoder.5.layers.3.conv.weight", {8, 8, 64}},
      {"decoder.5.layers.3.conv.bias", {8}},
  };
  for (const auto& [name, shape] : named) {
    ASSERT_TRUE(shapes.count(name)) << name;
    EXPECT_EQ(shapes[name], shape) << name;
  }
  // Identities and switched-off norms carry no tensors; no bottleneck BLSTM by default.
  for (const char* absent : {"encoder.3.layers.1.weight", "encoder.0.layers.2.weight", "decoder.2.layers.4.weight",
                             "decoder.5.layers.4.weight", "lstm.linear.weight"}) {
    EXPECT_FALSE(shapes.count(absent)) << absent;
  }
  EXPECT_EQ(graph.lstm, nullptr);
  EXPECT_TRUE(graph.decoder.back()->isLast);
  EXPECT_FALSE(graph.decoder.front()->isLast);
}

TEST(DemucsGraphTree, TheBottleneckBLSTMTakesTheLastEncoderWidth) {
  struct Case {
    int64_t channels, depth;
    float growth;
    int64_t width;
  };
  // The expected width is that of the last layer, not the extra step after it: 5 channels with
  // growth 1.5 give 5, 7, 10, and the BLSTM takes 10, not 15.
  for (const Case& k : {Case{4, 2, 2.0f, 8}, Case{6, 1, 3.0f, 6}, Case{5, 3, 1.5f, 10}}) {
    DemucsRuntimeConfig c;
    c.channels = k.channels;
    c.depth = k.depth;
    c.growth = k.growth;
    c.lstmLayers = 2;
    c.dconvMode = 0;
    c.normStarts = 9;
    DemucsGraph graph(c);
    ASSERT_NE(graph.lstm, nullptr);
    std::map<std::string, mx::Shape> shapes;
    for (const auto& [name, value] : graph.parameters()) shapes[name] = value.shape();
    const int64_t D = k.width;
    // The factor 4 stacks the gate weights of an LSTM in one tensor. The second layer reads both
    // directions of the first, so its input is 2 * D wide, and the linear layer brings 2 * D back
    // to D for the decoder.
    EXPECT_EQ(shapes["lstm.forward_lstms.0.Wx"], (mx::Shape{4 * D, D})) << k.channels;
    EXPECT_EQ(shapes["lstm.backward_lstms.1.Wx"], (mx::Shape{4 * D, 2 * D}));
    EXPECT_EQ(shapes["lstm.linear.weight"], (mx::Shape{D, 2 * D}));
    // And it fits the deepest encoder's output in a pass.
    randomize(graph, 5);
    EXPECT_EQ(run(graph, signal(1, 2, 100, 1)).size(), size_t(1 * 4 * 2 * 100));
  }
}

TEST(DemucsGraphValidLength, FollowsTheWorkedExample) {
  DemucsRuntimeConfig defaults;
  defaults.dconvMode = 0;  // lengths do not depend on the DConv
  const DemucsGraph graph(defaults);
  // Resampling doubles 44100 to 88200. Six encoder steps of ceil((n - 8) / 4) + 1 give 22049,
  // 5512, 1377, 344, 85 and 21. Six decoder steps of (n - 1) * 4 + 8 lead from 21 back to 91476,
  // which halves to 45738. Feeding that length in again gives the same number. One frame more
  // needs 22 frames at the bottom, and the next valid length lies 4^6 / 2 = 2048 further, at
  // 47786.
  EXPECT_EQ(graph.validLength(44100), 45738);
  EXPECT_EQ(graph.validLength(45738), 45738);
  EXPECT_EQ(graph.validLength(45739), 47786);
  DemucsRuntimeConfig plain;
  plain.resample = false;
  plain.depth = 2;
  plain.dconvMode = 0;
  const DemucsGraph g2(plain);
  // 10 -> max(ceil(2/4) + 1, 1) = 2 -> 1, then 8 -> 36.
  EXPECT_EQ(g2.validLength(10), 36);
  EXPECT_EQ(g2.validLength(36), 36);
  EXPECT_EQ(g2.validLength(0), 36);  // the shortest: 1 -> 8 -> 36
  // Negative lengths and lengths above 2^60 are refused. 2^60 itself is still accepted, so its
  // doubling and rounding up have to fit into 64 bits.
  EXPECT_THROW(graph.validLength(-1), DemucsError);
  EXPECT_THROW(graph.validLength((int64_t{1} << 60) + 1), DemucsError);
  EXPECT_GE(graph.validLength(int64_t{1} << 60), int64_t{1} << 60);
}

// --- Forward pass against direct loops ---

// The network without DConv or bottleneck BLSTM, from the definitions, in double precision
// (float between layers).
struct NaiveDemucs {
  DemucsRuntimeConfig c;
  std::map<std::string, Values>& w;

  static Values toFloat(const Doubles& d) { return Values(d.begin(), d.end()); }

  Doubles norm(const std::string& key, int64_t i, const Doubles& x, int64_t B, int64_t C, int64_t T) const {
    if (i < c.normStarts) return x;
    return naive::groupNormNCL(toFloat(x), B, C, T, c.normGroups, w.at(key + ".weight"), w.at(key + ".bias"), 1e-5);
  }

  // Halves the channels: the first half is multiplied by the sigmoid of the second. With 8
  // channels in, output channel 1 is input channel 1 gated by input channel 5.
  static Doubles glu(const Doubles& y, int64_t B, int64_t C2, int64_t T) {
    const int64_t C = C2 / 2;
    Doubles out(size_t(B * C * T));
    for (int64_t b = 0; b < B; ++b)
      for (int64_t ch = 0; ch < C; ++ch)
        for (int64_t t = 0; t < T; ++t)
          out[size_t((b * C + ch) * T + t)] =
              y[size_t((b * C2 + ch) * T + t)] * naive::sigmoid(y[size_t((b * C2 + C + ch) * T + t)]);
    return out;
  }

  static Doubles gelu(Doubles x) {
    for (double& v : x) v = naive::gelu(v);
    return x;
  }

  Doubles conv(const std::string& key, const Doubles& x, int64_t B, int64_t Cin, int64_t T, int64_t Cout, int64_t K,
               int64_t stride, int64_t pad, int64_t& Tout) const {
    return naive::conv1dNCL(toFloat(x), B, Cin, T, w.at(key + ".conv.weight"), Cout, K, w.at(key + ".conv.bias"), stride,
                            pad, 1, 1, Tout);
  }

  // T is the input length on entry and the output length on return: 64 samples with kernel 8 and
  // stride 4 become (64 - 8) / 4 + 1 = 15. The rewrite sits at index 3 because this network has no
  // DConv; with one, index 3 is the DConv and the rewrite moves to 4.
  Doubles encoderLevel(int64_t i, const Doubles& x, int64_t B, int64_t Cin, int64_t ch, int64_t& T) const {
    const std::string p = "encoder." + std::to_string(i) + ".layers.";
    int64_t Tout = 0;
    Doubles y = conv(p + "0", x, B, Cin, T, ch, c.kernelSize, c.stride, 0, Tout);
    T = Tout;
    y = gelu(norm(p + "1", i, y, B, ch, T));
    if (!c.rewrite) return y;
    y = conv(p + "3", y, B, ch, T, 2 * ch, 1, 1, 0, Tout);
    return glu(norm(p + "4", i, y, B, 2 * ch, T), B, 2 * ch, T);
  }

  // Layer i belongs to decoder depth - 1 - i, as the decoders run from the deepest layer outwards:
  // with depth 2, layer 0 is decoder.1. T is updated as in encoderLevel, here to (T - 1) * stride
  // + kernel, so 64 becomes 260 with kernel 8 and stride 4.
  Doubles decoderLevel(int64_t i, const Doubles& x, int64_t B, int64_t ch, int64_t out, int64_t& T) const {
    const std::string p = "decoder." + std::to_string(c.depth - 1 - i) + ".layers.";
    Doubles y = x;
    int64_t Tout = 0;
    // Index of the transposed convolution: 3 behind the rewrite convolution, its norm and the GLU,
    // or 0 when there is no rewrite.
    int f = 0;
    if (c.rewrite) {
      // A kernel of 2 * context + 1 with context samples of padding keeps the length, so only the
      // transposed convolution changes T.
      y = conv(p + "0", y, B, ch, T, 2 * ch, 2 * c.context + 1, 1, c.context, Tout);
      y = glu(norm(p + "1", i, y, B, 2 * ch, T), B, 2 * ch, T);
      f = 3;
    }
    const std::string t = p + std::to_string(f);
    y = naive::convTranspose1dNCL(toFloat(y), B, ch, T, w.at(t + ".conv.weight"), out, c.kernelSize,
                                  w.at(t + ".conv.bias"), c.stride, 0, 1, 0, Tout);
    T = Tout;
    // The outermost level gives the audio itself, and a GELU would cut off nearly all of its
    // negative half.
    if (i == 0) return y;
    return gelu(norm(p + std::to_string(f + 1), i, y, B, out, T));
  }

  // Mirrors an index at both ends without repeating the edge sample: for n = 10, -1 becomes 1 and
  // 10 becomes 8. The clamp serves signals shorter than the reach of the filter: for n = 2, -31
  // goes to 31, then to -29, and ends at 0.
  static int64_t reflect(int64_t p, int64_t n) {
    if (p < 0) p = -p;
    if (p >= n) p = 2 * n - 2 - p;
    return std::clamp<int64_t>(p, 0, n - 1);
  }

  // mix [B, C, T] -> [B, S, C, T].
  Doubles forward(const Values& mix, int64_t B, int64_t T, int64_t validT) const {
    const int64_t C = c.audioChannels, S = int64_t(c.sources.size());
    const auto& tap = demucs::resampleFIRTaps();
    // A mean of 0 and a deviation of 1 make the final rescaling change nothing when normalize is
    // off.
    std::vector<double> mean(size_t(B), 0.0), sd(size_t(B), 1.0);
    Doubles x(mix.begin(), mix.end());
    if (c.normalize) {
      for (int64_t b = 0; b < B; ++b) {
        Doubles mono(size_t(T), 0.0);
        for (int64_t t = 0; t < T; ++t) {
          // The statistics come from the average of the channels, one mean and one deviation per
          // batch item, so level differences between the channels are kept.
          for (int64_t ch = 0; ch < C; ++ch) mono[size_t(t)] += x[size_t((b * C + ch) * T + t)] / double(C);
          mean[size_t(b)] += mono[size_t(t)] / double(T);
        }
        double var = 0;
        for (double v : mono) var += (v - mean[size_t(b)]) * (v - mean[size_t(b)]) / double(T);
        sd[size_t(b)] = std::sqrt(var);
        for (int64_t i = 0; i < C * T; ++i) {
          double& v = x[size_t(b * C * T + i)];
          // The 1e-5 guards only this division. The way back multiplies by the bare deviation, so
          // the two steps are not exact inverses.
          v = (v - mean[size_t(b)]) / (1e-5 + sd[size_t(b)]);
        }
      }
    }
    // Zero padding, delta / 2 on the left.
    const int64_t left = (validT - T) / 2;
    // An odd difference puts the extra zero on the right: 61 frames padded to 68 get 3 zeros on
    // the left and 4 on the right.
    Doubles padded(size_t(B * C * validT), 0.0);
    for (int64_t r = 0; r < B * C; ++r)
      for (int64_t t = 0; t < T; ++t) padded[size_t(r * validT + left + t)] = x[size_t(r * T + t)];
    int64_t L = validT;
    if (c.resample) {
      // Doubles the rate by putting a zero after each sample and filtering with 63 taps centred on
      // tap 31. Odd positions of the stretched signal are those zeros and are skipped; an even p
      // reads sample p / 2. In a long enough signal, j = 0 and k = 1 give position -30, which is
      // mirrored to 30 and reads sample 15.
      Doubles up(size_t(B * C * 2 * L));
      for (int64_t r = 0; r < B * C; ++r)
        for (int64_t j = 0; j < 2 * L; ++j) {
          double acc = 0;
          for (int64_t k = 0; k < 63; ++k) {
            const int64_t p = reflect(j + k - 31, 2 * L);
            if (p % 2 == 0) acc += padded[size_t(r * L + p / 2)] * tap[size_t(k)];
          }
          // The factor 2 makes up for the inserted zeros, which halve the level.
          up[size_t(r * 2 * L + j)] = 2 * acc;
        }
      padded = up;
      L *= 2;
    }
    // U-Net.
    const std::vector<int64_t> widths = c.layerWidths();
    std::vector<std::pair<Doubles, int64_t>> skips;
    Doubles y = padded;
    int64_t chin = C;
    for (int64_t i = 0; i < c.depth; ++i) {
      y = encoderLevel(i, y, B, chin, widths[size_t(i)], L);
      skips.emplace_back(y, L);
      chin = widths[size_t(i)];
    }
    for (int64_t i = c.depth - 1; i >= 0; --i) {
      const int64_t ch = widths[size_t(i)], out = i == 0 ? C * S : widths[size_t(i - 1)];
      const auto& [skip, Ls] = skips[size_t(i)];
      // Centres the longer skip on the decoder input. At a valid length both agree and the offset
      // is 0, as in 36 -> 8 -> 1 -> 8 -> 36 for kernel 8 and stride 4.
      const int64_t off = (Ls - L) / 2;
      for (int64_t r = 0; r < B * ch; ++r)
        for (int64_t t = 0; t < L; ++t) y[size_t(r * L + t)] += skip[size_t(r * Ls + off + t)];
      y = decoderLevel(i, y, B, ch, out, L);
    }
    const int64_t rows = B * C * S;
    if (c.resample) {
      // Halves the rate: the filter runs at even positions only, and no factor is needed because
      // no zeros were added. An odd L rounds up, so 5 samples give 3.
      const int64_t Lo = (L + 1) / 2;
      Doubles down(size_t(rows * Lo));
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < Lo; ++j) {
          double acc = 0;
          for (int64_t k = 0; k < 63; ++k) acc += y[size_t(r * L + reflect(2 * j + k - 31, L))] * tap[size_t(k)];
          down[size_t(r * Lo + j)] = acc;
        }
      y = down;
      L = Lo;
    }
    Doubles out(size_t(rows * T));
    // The same halving as for the padding on the left, so the crop starts at the first real frame.
    const int64_t off = (L - T) / 2;
    for (int64_t r = 0; r < rows; ++r) {
      // Rows run over stems, then channels, inside each item: with 2 sources and 2 channels, row 5
      // belongs to item 1. Each stem gets the full mean of the mix back, not a share of it.
      const int64_t b = r / (C * S);
      for (int64_t t = 0; t < T; ++t) out[size_t(r * T + t)] = y[size_t(r * L + off + t)] * sd[size_t(b)] + mean[size_t(b)];
    }
    return out;
  }
};

TEST(DemucsGraphForward, EachEncoderAndDecoderLevelMatchesDirectLoops) {
  // Layer 0 without norms, layer 1 with them; decoder 1 (layer 0) is the last, without norm or GELU.
  DemucsRuntimeConfig c;
  c.sources = {"a", "b"};
  c.channels = 4;
  c.depth = 2;
  c.normStarts = 1;
  c.normGroups = 2;
  c.dconvMode = 0;
  c.context = 2;
  DemucsGraph graph(c);
  auto w = randomize(graph, 11);
  const NaiveDemucs oracle{c, w};
  const int64_t B = 2, T = 64;
  for (int64_t i = 0; i < 2; ++i) {
    // Both levels give 4 channels: layer 1 returns to the width of layer 0, and layer 0 gives 2
    // sources x 2 channels.
    const int64_t Cin = i == 0 ? 2 : 4, ch = i == 0 ? 4 : 8, out = 4;
    const Values x = naive::randomValues(size_t(B * Cin * T), 3);
    int64_t L = T;
    const Doubles e = oracle.encoderLevel(i, Doubles(x.begin(), x.end()), B, Cin, ch, L);
    const mx::array y = (*graph.encoder[size_t(i)])(mx::array(x, {B, Cin, T}));
    EXPECT_EQ(y.shape(), (mx::Shape{B, ch, L}));
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), e), 1e-5) << "encoder " << i;

    const Values z = naive::randomValues(size_t(B * ch * T), 4);
    L = T;
    const Doubles d = oracle.decoderLevel(i, Doubles(z.begin(), z.end()), B, ch, out, L);
    const mx::array r = (*graph.decoder[size_t(1 - i)])(mx::array(z, {B, ch, T}));
    EXPECT_EQ(r.shape(), (mx::Shape{B, out, L}));
    EXPECT_LT(naive::maxAbsDiff(r.to_float_vector(), d), 1e-5) << "decoder of layer " << i;
  }
}

TEST(DemucsGraphForward, MatchesDirectLoopsWithPaddingResamplingAndCrop) {
  struct Case {
    bool rewrite, resample, normalize;
    int64_t T;
  };
  // Lengths that need padding and one that is its own valid length (no padding).
  const std::vector<Case> cases = {
      {true, true, true, 150}, {true, true, true, 0}, {false, true, true, 97},
      {true, false, false, 61}, {true, false, true, 0},
  };
  for (const Case& k : cases) {
    DemucsRuntimeConfig c;
    c.sources = {"a", "b"};
    c.channels = 4;
    c.depth = 2;
    c.normStarts = 1;
    c.normGroups = 2;
    c.dconvMode = 0;
    c.context = 2;
    c.rewrite = k.rewrite;
    c.resample = k.resample;
    c.normalize = k.normalize;
    DemucsGraph graph(c);
    auto w = randomize(graph, 11);
    int64_t T = k.T;
    // validLength returns its own results unchanged, so the length found for 120 needs no padding.
    // It is 122 with resampling and 132 without.
    if (T == 0) T = graph.validLength(120);  // no padding
    const int64_t B = 2, validT = graph.validLength(T);
    if (k.T == 0) ASSERT_EQ(validT, T);
    else ASSERT_GT(validT, T);
    // The range is centred on 0.2 and not on 0, so the mix has a mean that normalisation must
    // remove and restore.
    const Values mix = naive::randomValues(size_t(B * 2 * T), 3, -0.8f, 1.2f);
    const mx::array y = graph.forward(mx::array(mix, {B, 2, T}), std::nullopt);
    ASSERT_EQ(y.shape(), (mx::Shape{B, 2, 2, T}));
    const Doubles expected = NaiveDemucs{c, w}.forward(mix, B, T, validT);
    double scale = 0;
    for (double v : expected) scale = std::max(scale, std::abs(v));
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), 2e-4 * scale)
        << "rewrite " << k.rewrite << " resample " << k.resample << " normalize " << k.normalize << " T " << T;
  }
}

// --- Invariants of the whole network for any weights ---

class TinyDemucs : public ::testing::Test {
 protected:
  TinyDemucs() : graph(tinyConfig()) { randomize(graph, 21); }
  DemucsGraph graph;
};

TEST_F(TinyDemucs, BatchItemsAreIndependentAndPassesDeterministic) {
  const int64_t T = 333;
  // The second item is three times as loud, so statistics shared across the batch would change
  // both results.
  const mx::array a = signal(1, 2, T, 1), b = mx::multiply(signal(1, 2, T, 2), mx::array(3.0f));
  const std::vector<float> both = run(graph, mx::concatenate({a, b}, 0));
  ASSERT_EQ(both.size(), size_t(2 * 3 * 2 * T));
  const std::vector<float> ya = run(graph, a), yb = run(graph, b);
  const std::vector<float> first(both.begin(), both.begin() + 3 * 2 * T), second(both.begin() + 3 * 2 * T, both.end());
  EXPECT_LT(maxAbs(first, ya), 1e-5);
  EXPECT_LT(maxAbs(second, yb), 3e-5);
  EXPECT_EQ(run(graph, a), ya);  // bit for bit
}

TEST_F(TinyDemucs, StandardisationMakesThePassScaleAndShiftEquivariant) {
  const int64_t T = 250;
  const mx::array x = signal(1, 2, T, 7);
  const std::vector<float> y = run(graph, x);
  double peak = 0;
  for (float v : y) peak = std::max(peak, double(std::abs(v)));
  // y(a x + c) = a y(x) + c for a > 0: the std scales and the mono mean shifts with the input
  // (the 1e-5 guard makes it exact only up to a relative 1e-5).
  for (auto [a, shift] : {std::pair{4.0f, 0.0f}, {1.0f, 0.5f}, {0.25f, -2.0f}}) {
    const std::vector<float> z = run(graph, mx::add(mx::multiply(x, mx::array(a)), mx::array(shift)));
    std::vector<float> expected(y.size());
    // The shift reaches each stem in full, because the mean of the mix is added back to all of
    // them.
    for (size_t i = 0; i < y.size(); ++i) expected[i] = a * y[i] + shift;
    EXPECT_LT(maxAbs(z, expected), 1e-4 * (a * peak + std::abs(shift))) << a << " " << shift;
  }
  // Silence has std 0: the guard keeps the result finite.
  for (float v : run(graph, mx::zeros({1, 2, T}))) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(TinyDemucs, EmptyInputGivesAnEmptyOutputWithoutReports) {
  int reports = 0;
  const demucs::SeparationMonitor monitor(nullptr, [&](float, const std::string&) { ++reports; });
  // A length of 0 returns before the first checkpoint, and the shape keeps the batch, source and
  // channel sizes.
  const mx::array y = graph.forward(mx::zeros({3, 2, 0}), monitor);
  EXPECT_EQ(y.shape(), (mx::Shape{3, 3, 2, 0}));
  EXPECT_EQ(reports, 0);
  EXPECT_THROW(graph.forward(mx::zeros({1, 1, 10}), std::nullopt), DemucsError);
  EXPECT_THROW(graph.forward(mx::zeros({2, 10}), std::nullopt), DemucsError);
}

TEST_F(TinyDemucs, ReportsEveryStageAtItsFraction) {
  for (int64_t lstmLayers : {1, 0}) {  // the "LSTM" stage is reported even without a BLSTM
    DemucsRuntimeConfig c = tinyConfig();
    c.lstmLayers = lstmLayers;
    DemucsGraph g(c);
    std::vector<std::pair<float, std::string>> seen;
    const demucs::SeparationMonitor monitor(nullptr, [&](float f, const std::string& s) { seen.emplace_back(f, s); });
    mx::eval(g.forward(signal(1, 2, 64, 3), monitor));
    // Depth 2 gives 2 + 1 + 2 = 5 stages. Each fraction counts the stages before the reported one,
    // so 1 is not reported. The values are written as float quotients because the vectors are
    // compared exactly.
    const std::vector<std::pair<float, std::string>> expected = {
        {0.0f, "Encoder 1/2"}, {1.0f / 5.0f, "Encoder 2/2"}, {2.0f / 5.0f, "LSTM"},
        {3.0f / 5.0f, "Decoder 1/2"}, {4.0f / 5.0f, "Decoder 2/2"},
    };
    EXPECT_EQ(seen, expected) << "lstm_layers " << lstmLayers;
  }
}

TEST_F(TinyDemucs, CancellationStopsThePassAtTheNextCheckpoint) {
  // The handler cancels from inside the report. "Decoder 2/2" is the last stage, so the token has
  // to be looked at after that report too, or the pass would finish normally.
  for (const std::string stopAt : {"Encoder 1/2", "LSTM", "Decoder 2/2"}) {
    auto token = std::make_shared<demucs::DemucsCancelToken>();
    std::vector<std::string> seen;
    const demucs::SeparationMonitor monitor(token, [&](float, const std::string& s) {
      seen.push_back(s);
      if (s == stopAt) token->cancel();
    });
    try {
      graph.forward(signal(1, 2, 64, 3), monitor);
      ADD_FAILURE() << "not cancelled at " << stopAt;
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), DemucsError::Case::cancelled);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), stopAt);  // nothing reported after the cancelled checkpoint
  }
  // A token set beforehand stops the pass at its first checkpoint, also without a handler.
  auto token = std::make_shared<demucs::DemucsCancelToken>();
  token->cancel();
  EXPECT_THROW(graph.forward(signal(1, 2, 64, 3), demucs::SeparationMonitor(token)), DemucsError);
}

// --- Through the model factory and the separation engine ---

class DemucsFolders : public ::testing::Test {
 protected:
  // Cleared so that a setting in the surrounding environment cannot reach the models these tests
  // load.
  DemucsFolders() { env.unset("DEMUCS_QUANTIZE_BITS"); }

  // The tiny fixture's graph with the fixture's weights for `seed`, built directly.
  static std::shared_ptr<DemucsGraph> directGraph(uint64_t seed) {
    // Uses the same shape and seeds that the folder writers below are given, so the weights match
    // those loaded from disk without going through the factory.
    const ModelConfig config = vora::test::demucsConfigJson("demucs", vora::test::DemucsShape::tiny);
    auto graph = std::make_shared<DemucsGraph>(DemucsRuntimeConfig::fromJSON(config));
    graph->update(vora::test::generatedWeights(*graph, seed));
    return graph;
  }

  // The mix is channel major, 2 x frames values, the same layout the direct graph gets as [1, 2,
  // frames].
  static std::vector<float> separate(const std::shared_ptr<demucs::StemSeparationModel>& model,
                                     const std::vector<float>& mix, int64_t frames, bool split) {
    const demucs::DemucsSeparationParameters parameters{0, 0.25f, split, std::nullopt, 2, 1};
    return demucs::SeparationEngine(model, parameters, std::nullopt).separate(mix, 2, frames, 44100);
  }

  vora::test::ScopedEnv env;
  vora::test::TempFolder folder;
};

TEST_F(DemucsFolders, ATinyFolderSeparatesLikeItsGraph) {
  vora::test::writeDemucsFolder(folder.path(), "demucs", vora::test::DemucsShape::tiny, 3, "tiny_demucs");
  const demucs::DemucsModelDescriptor requested("tiny_demucs", {"drums", "bass", "other", "vocals"}, 44100, 2, 0.1);
  const auto model = demucs::DemucsModelFactory::makeModel(requested, folder.path());
  ASSERT_NE(std::dynamic_pointer_cast<demucs::DemucsModelWrapper>(model), nullptr);
  // 0.1 passes through float32 on the way, so the expected value is about 0.1000000015 and not the
  // double 0.1.
  EXPECT_EQ(model->descriptor().defaultSegmentSeconds(), static_cast<double>(0.1f));
  EXPECT_EQ(model->descriptor().sourceNames().size(), 4u);

  const int64_t F = 3000;
  const std::vector<float> mix = naive::randomValues(size_t(2 * F), 9);
  // One whole-track call is the graph's pass on the mix.
  const std::vector<float> whole = separate(model, mix, F, false);
  const std::vector<float> expected = run(*directGraph(3), mx::array(mix, {1, 2, F}));
  EXPECT_LT(maxAbs(whole, expected), 1e-5);
  // Segments of 0.1 s, overlapped and batched, still give every stem finite values of the mix's size.
  const std::vector<float> longMix = naive::randomValues(size_t(2 * F * 3), 11);
  // Segments of 0.1 s are 4410 frames at 44100 Hz, so these 9000 frames cannot fit into one.
  const std::vector<float> chunked = separate(model, longMix, F * 3, true);
  ASSERT_EQ(chunked.size(), size_t(4 * 2 * F * 3));
  for (float v : chunked) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(DemucsFolders, ABagOfTwoAveragesItsMembers) {
  vora::test::writeDemucsBagFolder(folder.path(), "demucs", vora::test::DemucsShape::tiny, {3, 4}, nullptr,
                                   "tiny_bag");
  const demucs::DemucsModelDescriptor requested("tiny_bag", {"drums", "bass", "other", "vocals"}, 44100, 2, 0.1);
  const auto model = demucs::DemucsModelFactory::makeModel(requested, folder.path());
  const int64_t F = 2000;
  const std::vector<float> mix = naive::randomValues(size_t(2 * F), 10);
  const std::vector<float> bag = separate(model, mix, F, false);
  const std::vector<float> a = run(*directGraph(3), mx::array(mix, {1, 2, F}));
  const std::vector<float> b = run(*directGraph(4), mx::array(mix, {1, 2, F}));
  std::vector<float> mean(a.size());
  // The members with seeds 3 and 4 count equally, so the expected stems are their plain mean.
  for (size_t i = 0; i < a.size(); ++i) mean[i] = (a[i] + b[i]) / 2.0f;
  EXPECT_LT(maxAbs(bag, mean), 1e-5);
  EXPECT_GT(maxAbs(a, b), 1e-3);  // the members differ, so the mean shows both
}

}  // namespace
