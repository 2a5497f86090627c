/*
 * Runs the model factory from files to finished model, with small fake networks in place of real
 * ones. A test writes a configuration and weights into a temporary folder and calls makeModel,
 * which chooses a class, builds the graph, loads the weights and, if the environment asks for it,
 * quantises the linear layers. Results are checked inside the graph through fakeGraph, or by
 * comparing predict with a naive computation. Refusals are checked by error type, text or
 * offending key.
 */
#include "demucs/loading/demucs_model_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/api/model_registry.h"
#include "fake_network_family.h"
#include "nn/error.h"
#include "nn/quantized_linear.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace demucs {
namespace {

using nlohmann::json;
using test::fakeFamilies;
using test::fakeGraph;
using test::fakeWeights;
using test::FakeNetwork;

// Repeatable sine samples between -0.8 and 0.8. Neighbouring values differ, so mixed-up channels
// or time steps change the output.
std::vector<float> ramp(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = std::sin(0.7f * static_cast<float>(i)) * 0.8f;
  return x;
}

class ModelFactoryTest : public ::testing::Test {
 protected:
  // Quantising is controlled by the process environment, so a value set in the developer's shell
  // would change the results. Tests that want it set the variables themselves.
  ModelFactoryTest() {
    env.unset("DEMUCS_QUANTIZE_BITS");
    env.unset("DEMUCS_QUANTIZE_GROUP_SIZE");
  }

  // Writes the files and builds from them, so reading from disk is part of each test that uses it.
  // Repeated calls in one test write under the same name in the same folder, and the model
  // reflects the latest call.
  std::shared_ptr<StemSeparationModel> make(const json& config, const mx::ArrayMap& weights,
                                            const std::string& name = "htdemucs") {
    vora::test::writeModelFiles(folder.path(), name, config, weights);
    return DemucsModelFactory::makeModel(DemucsModelRegistry::descriptor(name), folder.path(), fakeFamilies());
  }
  // Builds with weights generated for the configuration itself.
  std::shared_ptr<StemSeparationModel> make(const json& config) { return make(config, fakeWeights(config, 1)); }

  vora::test::ScopedEnv env;
  vora::test::TempFolder folder;
};

// Returns the error so that the caller can check its case and text. Exceptions of other types pass
// through and fail the test. If nothing is thrown, the failure is recorded and a cancelled error
// stands in, because the function must return something.
DemucsError backendErrorOf(const std::function<void()>& build) {
  try {
    build();
  } catch (const DemucsError& e) {
    return e;
  }
  ADD_FAILURE() << "no DemucsError thrown";
  return DemucsError::cancelled();
}

TEST_F(ModelFactoryTest, ChoosesTheClassFromModelClassThenSubModelClassThenKeys) {
  struct Case {
    const char* what;
    json config;
    std::string tag;
  };
  // Rows are set up so that a lower-ranked rule would give another answer. In the second, nfft
  // with t_layers would be detected as "ht", but model_class wins with "h". In the fourth, nfft
  // alone would mean "h", but sub_model_class gives "ht". A model_class that is not a string is
  // passed over.
  const std::vector<Case> cases = {
      {"model_class short name", {{"model_class", "HTDemucs"}}, "ht"},
      {"model_class", {{"model_class", "HDemucsMLX"}, {"nfft", 4096}, {"t_layers", 5}}, "h"},
      {"non-string model_class", {{"model_class", 3}, {"sub_model_class", "HDemucs"}}, "h"},
      {"sub_model_class before detection", {{"sub_model_class", "HTDemucsMLX"}, {"nfft", 1}}, "ht"},
      {"detection in kwargs", {{"kwargs", {{"nFFT", 4096}, {"t_layers", 5}}}, {"nfft", 1}}, "ht"},
      {"detection by key presence", {{"nfft", nullptr}}, "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto model = make(c.config);
    EXPECT_EQ(fakeGraph(model).tag, c.tag);
    // The graph is built from the whole configuration, not from the parameter object.
    EXPECT_EQ(fakeGraph(model).received, c.config);
  }
}

TEST_F(ModelFactoryTest, RefusesUnknownAndMissingClassesBeforeBuilding) {
  const std::string unknown = "'. Supported: HTDemucsMLX, HDemucsMLX, DemucsMLX";
  struct Case {
    json config;
    std::string text;
  };
  // Names must match exactly, so lower case or a trailing space is unknown. Known names without an
  // entry in the family table get the other message, which repeats the name as it was given:
  // "Demucs" stays short, while the detected one reads "DemucsMLX".
  const std::vector<Case> cases = {
      {{{"model_class", "htdemucs"}}, "Unknown model class 'htdemucs" + unknown},
      {{{"model_class", "HTDemucsMLX "}}, "Unknown model class 'HTDemucsMLX " + unknown},
      {{{"sub_model_class", "BagOfModels"}}, "Unknown model class 'BagOfModels" + unknown},
      {{{"model_class", "Demucs"}}, "Model class 'Demucs' is not built in this build"},
      {json::object(), "Model class 'DemucsMLX' is not built in this build"},
  };
  const mx::ArrayMap weights = fakeWeights(json::object(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    // The counter is static and keeps growing across tests, so only the difference says whether a
    // graph was built for this case.
    const int buildsBefore = FakeNetwork::builds;
    const DemucsError e = backendErrorOf([&] { make(c.config, weights); });
    EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(FakeNetwork::builds, buildsBefore);
  }
}

TEST_F(ModelFactoryTest, DefaultTableRefusesUnknownClassesWithTheSameText) {
  // The make helper passes the fake families, so the files are written by hand here and makeModel
  // is called without that argument to reach its default table.
  vora::test::writeModelFiles(folder.path(), "htdemucs", {{"model_class", "htdemucs"}}, fakeWeights({}, 1));
  const DemucsError e = backendErrorOf(
      [&] { DemucsModelFactory::makeModel(DemucsModelRegistry::descriptor("htdemucs"), folder.path()); });
  EXPECT_EQ(e.text(), "Unknown model class 'htdemucs'. Supported: HTDemucsMLX, HDemucsMLX, DemucsMLX");
}

TEST_F(ModelFactoryTest, FirstMemberPrefixSelectsTheModelWhenPresent) {
  const json config = {{"model_class", "HTDemucsMLX"}};
  // Two seeds give two sets of values under the same names, so the loaded convolution weight tells
  // which set was used.
  const mx::ArrayMap first = fakeWeights(config, 11), other = fakeWeights(config, 22);
  const auto convWeightOf = [](const std::shared_ptr<StemSeparationModel>& model) {
    return fakeGraph(model).conv->weight.to_float_vector();
  };

  // Every name under "model_0.": loads with the prefix removed.
  EXPECT_EQ(convWeightOf(make(config, test::withPrefix(first, "model_0."))), first.at("conv.weight").to_float_vector());

  // Mixed with unprefixed names and another member: only the "model_0." entries count.
  mx::ArrayMap mixed = test::withPrefix(first, "model_0.");
  // These keys lack the prefix, so emplace adds them beside the "model_0." entries and replaces
  // none of them.
  for (const auto& [key, value] : other) mixed.emplace(key, value);
  for (const auto& [key, value] : test::withPrefix(other, "model_1.")) mixed.emplace(key, value);
  EXPECT_EQ(convWeightOf(make(config, mixed)), first.at("conv.weight").to_float_vector());

  // ...so a parameter present only without the prefix is missing.
  mixed.erase("model_0.dec.bias");
  try {
    // dec.bias is still in the table without a prefix and under "model_1.", so the error proves
    // that neither is used as a substitute.
    make(config, mixed);
    FAIL() << "update accepted a table without dec.bias";
  } catch (const nn::UpdateError& e) {
    EXPECT_EQ(e.key(), "dec.bias");
  }

  // Without any "model_0." name the table is used as it is, other prefixes included.
  mx::ArrayMap unprefixed = other;
  unprefixed.emplace("model_1.conv.bias", other.at("conv.bias"));
  // The table is complete without the added entry, so it is the surplus name "model_1.conv.bias"
  // that makes the update fail.
  EXPECT_THROW(make(config, unprefixed), nn::UpdateError);
}

TEST_F(ModelFactoryTest, VerifiedUpdateRefusesBrokenTables) {
  const json config = {{"model_class", "HTDemucsMLX"}};
  const mx::ArrayMap good = fakeWeights(config, 3);
  struct Case {
    const char* what;
    std::function<void(mx::ArrayMap&)> breakIt;
    std::string key;
  };
  // The error has to name the parameter at fault in all three situations: a name the table lacks,
  // a name the network lacks, and a shape that differs.
  const std::vector<Case> cases = {
      {"missing", [](mx::ArrayMap& w) { w.erase("mix.weight"); }, "mix.weight"},
      {"extra", [](mx::ArrayMap& w) { w.emplace("mix.gain", mx::zeros({64})); }, "mix.gain"},
      {"wrong shape", [](mx::ArrayMap& w) { w.at("dec.bias") = mx::zeros({7}); }, "dec.bias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a fresh copy, so the damage of one case does not carry over to the next.
    mx::ArrayMap weights = good;
    c.breakIt(weights);
    try {
      make(config, weights);
      ADD_FAILURE() << "update accepted the table";
    } catch (const nn::UpdateError& e) {
      EXPECT_EQ(e.key(), c.key);
    }
  }
}

TEST_F(ModelFactoryTest, DescriptorComesFromTheRequestAndTheNetwork) {
  const json six = {"drums", "bass", "other", "vocals", "guitar", "piano"};
  // The settings sit in "kwargs" and differ from the defaults checked further down, so a value
  // that was not passed on would show.
  const json config = {{"model_class", "HTDemucsMLX"},
                       {"kwargs", {{"sources", six}, {"samplerate", 48000}, {"audio_channels", 1}, {"segment", 7.8}}}};
  const auto model = make(config);
  const DemucsModelDescriptor d = model->descriptor();
  EXPECT_EQ(d.name(), "htdemucs");
  EXPECT_EQ(d.sourceNames(), six.get<std::vector<std::string>>());  // more than the registry's four is fine
  EXPECT_EQ(d.sampleRate(), 48000);
  EXPECT_EQ(d.audioChannels(), 1);
  // This is 7.8 rounded to a float and widened again, so the segment length passes through single
  // precision on its way to the descriptor.
  EXPECT_EQ(d.defaultSegmentSeconds(), 7.800000190734863);

  // With nothing but a class name, the descriptor shows the network's defaults.
  const DemucsModelDescriptor plain = make({{"model_class", "HTDemucsMLX"}})->descriptor();
  EXPECT_EQ(plain.sourceNames(), (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
  EXPECT_EQ(plain.sampleRate(), 44100);
  EXPECT_EQ(plain.audioChannels(), 2);
  EXPECT_EQ(plain.defaultSegmentSeconds(), 8.0);
}

TEST_F(ModelFactoryTest, PredictRunsTheNetworkWithTheFileWeights) {
  const json config = {{"model_class", "HTDemucsMLX"}, {"width", 16}};
  const mx::ArrayMap weights = fakeWeights(config, 5);
  const auto model = make(config, weights);
  const int64_t B = 2, C = 2, T = 5, S = 4;
  const std::vector<float> x = ramp(static_cast<size_t>(B * C * T));
  const std::vector<float> y = model->predict(x, B, C, T, std::nullopt);
  // The reference computes from the same weight table that was written to disk, so a wrongly
  // assigned parameter shows as a difference.
  const std::vector<float> expected = test::naiveFakeOutput(weights, x, B, C, T, S);
  // Stops here on a size mismatch, since the loop below indexes both vectors.
  ASSERT_EQ(y.size(), expected.size());
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-5f) << i;
}

TEST_F(ModelFactoryTest, RefusesANetworkWithFewerSourcesThanTheRegistryEntry) {
  const json config = {{"model_class", "HTDemucsMLX"}, {"sources", {"vocals", "drums"}}};
  const DemucsError e = backendErrorOf([&] { make(config); });
  EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
  // Only the count is looked for, so the rest of the message may be reworded.
  EXPECT_NE(e.text().find("2 sources"), std::string::npos) << e.text();
}

// Largest distance between a quantised layer's weight and the float weight it came from,
// measured in units of that weight's group scale (at most 0.5 when rounding is right).
double worstStepFraction(const nn::QuantizedLinear& q, const mx::array& original) {
  const auto deq = q.dequantizedWeight().to_float_vector();
  const auto w = original.to_float_vector();
  const auto scales = q.scales.to_float_vector();
  const int64_t in = original.shape(1), groups = in / q.groupSize;
  double worst = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const int64_t row = static_cast<int64_t>(i) / in, col = static_cast<int64_t>(i) % in;
    // Scales are stored row by row, one per group of columns. With 64 inputs and a group size of
    // 32 there are 2 groups per row, so i = 100 is row 1, column 36, and reads scale 1 * 2 + 1 =
    // 3.
    const float s = scales[static_cast<size_t>(row * groups + col / q.groupSize)];
    worst = std::max(worst, std::abs(static_cast<double>(deq[i]) - w[i]) / s);
  }
  return worst;
}

TEST_F(ModelFactoryTest, QuantisesLinearLayersOnlyWhenAskedExactly) {
  struct Case {
    std::optional<std::string> bits, groupSize;
    int expectBits;  // 0: left in full precision
    int expectGroupSize;
  };
  // The two settings treat bad text differently. Bits other than 4 or 8, or text that is not
  // wholly a number, leave the layers in full precision without an error. A group size that cannot
  // be read becomes 64. A leading plus is accepted in both, a leading space is not. A group size
  // without bits has no effect.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0, 0},
      {"", "32", 0, 0},
      {"6", std::nullopt, 0, 0},
      {"eight", std::nullopt, 0, 0},
      {" 8", std::nullopt, 0, 0},
      {"8.0", std::nullopt, 0, 0},
      {"99999999999999999999", std::nullopt, 0, 0},
      {"8", std::nullopt, 8, 64},
      {"+4", "32", 4, 32},
      {"4", "+16", 4, 16},
      {"8", "abc", 8, 64},
      {"8", "", 8, 64},
      {"8", "99999999999999999999", 8, 64},  // beyond 64 bits: not a number here
  };
  const json config = {{"model_class", "HTDemucsMLX"}};
  const mx::ArrayMap weights = fakeWeights(config, 9);
  const int64_t B = 1, C = 2, T = 6;
  const std::vector<float> x = ramp(static_cast<size_t>(B * C * T));
  const std::vector<float> exact = test::naiveFakeOutput(weights, x, B, C, T, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits.value_or("<unset>") + " / " + c.groupSize.value_or("<unset>"));
    // Values set by the previous row are still in the environment, so rows without a value have to
    // unset the variable.
    c.bits ? env.set("DEMUCS_QUANTIZE_BITS", *c.bits) : env.unset("DEMUCS_QUANTIZE_BITS");
    c.groupSize ? env.set("DEMUCS_QUANTIZE_GROUP_SIZE", *c.groupSize) : env.unset("DEMUCS_QUANTIZE_GROUP_SIZE");
    const auto model = make(config, weights);
    FakeNetwork& graph = fakeGraph(model);
    // The convolution is never quantised.
    EXPECT_EQ(graph.conv->weight.to_float_vector(), weights.at("conv.weight").to_float_vector());
    // The layers are taken from the graph after makeModel returns, so a replaced layer is visible
    // here by its type.
    for (const auto& [name, layer] : {std::pair{"mix", graph.mix}, std::pair{"dec", graph.dec}}) {
      const auto* q = dynamic_cast<const nn::QuantizedLinear*>(layer.get());
      if (c.expectBits == 0) {
        // A null pointer means the layer is still an ordinary one, so there are no bits or scales
        // to check.
        EXPECT_EQ(q, nullptr) << name;
        continue;
      }
      ASSERT_NE(q, nullptr) << name;
      EXPECT_EQ(q->bits, c.expectBits);
      EXPECT_EQ(q->groupSize, c.expectGroupSize);
      EXPECT_LE(worstStepFraction(*q, weights.at(std::string(name) + ".weight")), 0.5 + 1e-3) << name;
    }
    const std::vector<float> y = model->predict(x, B, C, T, std::nullopt);
    float worst = 0;
    for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::abs(y[i] - exact[i]));
    // The bound follows the precision. A group has 255 steps at 8 bits but 15 at 4 bits, a step 17
    // times as wide, so the output may drift further.
    EXPECT_LT(worst, c.expectBits == 0 ? 1e-5f : c.expectBits == 8 ? 0.02f : 0.2f);
  }
}

TEST_F(ModelFactoryTest, GroupSizesTheLayersCannotTakeAreReported) {
  // Valid bits are needed for the group size to matter. These sizes are readable numbers, so
  // unlike "abc" in the table above they are not replaced by 64.
  env.set("DEMUCS_QUANTIZE_BITS", "8");
  const json config = {{"model_class", "HTDemucsMLX"}};
  const mx::ArrayMap weights = fakeWeights(config, 9);
  // 4294967360 is 64 modulo 2^32: it must be refused, not taken as 64.
  for (const std::string groupSize : {"4294967360", "3", "0", "-64"}) {
    SCOPED_TRACE(groupSize);
    env.set("DEMUCS_QUANTIZE_GROUP_SIZE", groupSize);
    // The expected type is the layer library's own error, not DemucsError, so the factory lets it
    // through.
    EXPECT_THROW(make(config, weights), nn::Error);
  }
}

TEST(DemucsFolderTest, GeneratedWeightsAreSeededAndFitTheTree) {
  const json config = {{"width", 8}};
  test::FakeNetwork graph("weights", config);
  // The same seed is used twice and a different one once, to separate repeatability from results
  // that merely never change.
  const mx::ArrayMap a = vora::test::generatedWeights(graph, 4), again = vora::test::generatedWeights(graph, 4),
                     other = vora::test::generatedWeights(graph, 5);
  EXPECT_NO_THROW(graph.update(a));  // every parameter, nothing else, right shapes
  // The loop walks the names in a, so an extra entry in the second table would go unseen without
  // this size check.
  ASSERT_EQ(a.size(), again.size());
  for (const auto& [key, value] : a) {
    SCOPED_TRACE(key);
    EXPECT_EQ(value.to_float_vector(), again.at(key).to_float_vector());
    // This holds for biases too, so the generator may not fill any parameter with a constant.
    EXPECT_NE(value.to_float_vector(), other.at(key).to_float_vector());
  }
  // conv.weight [8, 1, 2]: fan-in 2; mix.weight [8, 8]: fan-in 8.
  for (const auto& [key, bound] : {std::pair{"conv.weight", 1 / std::sqrt(2.0f)}, std::pair{"mix.weight", 1 / std::sqrt(8.0f)},
                                   std::pair{"mix.bias", 0.02f}}) {
    // Weights stay within 1 / sqrt(fan-in): about 0.707 for the convolution with 1 * 2 inputs and
    // 0.354 for mix.weight with 8. Biases have the fixed bound 0.02.
    for (float v : a.at(key).to_float_vector()) EXPECT_LE(std::abs(v), bound) << key;
  }
}

}  // namespace
}  // namespace demucs
