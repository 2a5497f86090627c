/*
 * Tests how a bag of separation models is built from a JSON config and a weight file, and how it
 * blends its members' predictions into one weighted mean per source. The fixture writes a config
 * and generated weights to a temporary folder, builds the bag through the model factory with fake
 * networks, and compares the bag's output with a mean recomputed from the members' own
 * predictions. Refused configurations and cancelled runs are checked through the error they raise.
 * The last test skips files and factory and hands stub members straight to the bag's constructor.
 */
#include "demucs/networks/bag_of_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "demucs/api/cancel_token.h"
#include "demucs/api/demucs_error.h"
#include "demucs/api/model_registry.h"
#include "demucs/loading/demucs_model_factory.h"
#include "fake_network_family.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace demucs {
namespace {

using nlohmann::json;
using test::fakeGraph;
using test::fakeWeights;
using Rows = std::vector<std::vector<float>>;

// Batch items, channels, samples and sources: an input holds 2 * 2 * 4 = 16 floats and an output 2
// * 4 * 2 * 4 = 64, laid out as batch, source, channel, sample.
constexpr int64_t B = 2, C = 2, T = 4, S = 4;

// A fixed input whose values vary from sample to sample, so that outputs mixed up between
// positions would show.
std::vector<float> input() {
  std::vector<float> x(static_cast<size_t>(B * C * T));
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.9f * static_cast<float>(i)) * 0.7f;
  return x;
}

class BagOfModelsTest : public ::testing::Test {
 protected:
  // A setting inherited from the shell that runs the tests must not reach the models built here.
  BagOfModelsTest() { env.unset("DEMUCS_QUANTIZE_BITS"); }

  // Writes a bag of fake members: member i's weights are generated for `memberConfigs[i]` with
  // seed seeds[i] under "model_{i}."; `extra` is added to the table as it is.
  std::shared_ptr<BagOfModels> makeBag(json config, const std::vector<uint64_t>& seeds,
                                       const std::vector<json>& memberConfigs = {},
                                       const mx::ArrayMap& extra = {}) {
    if (!config.contains("model_class")) config["model_class"] = "BagOfModelsMLX";
    // `extra` goes in first and emplace never replaces an entry, so on a key clash the entry from
    // `extra` stays.
    mx::ArrayMap weights = extra;
    for (size_t i = 0; i < seeds.size(); ++i) {
      // Members beyond the end of `memberConfigs` get weights generated for an empty config.
      const json member = i < memberConfigs.size() ? memberConfigs[i] : json::object();
      for (const auto& [key, value] : test::withPrefix(fakeWeights(member, seeds[i]), "model_" + std::to_string(i) + "."))
        weights.emplace(key, value);
    }
    // Without seeds and `extra` the table would be empty; this entry carries no member prefix, so
    // it belongs to no model.
    if (weights.empty()) weights.emplace("unused", mx::zeros({1}));
    vora::test::writeModelFiles(folder.path(), "htdemucs", config, weights);
    auto model = DemucsModelFactory::makeModel(DemucsModelRegistry::descriptor("htdemucs"), folder.path(),
                                               test::fakeFamilies());
    auto bag = std::dynamic_pointer_cast<BagOfModels>(model);
    // Throwing something other than DemucsError keeps this failure out of the tests' DemucsError
    // handlers, where it could pass for an expected refusal.
    if (!bag) throw std::runtime_error("not a bag");
    return bag;
  }

  // Runs one member alone on the same input the bag gets, without a monitor. An index past the
  // last member throws.
  std::vector<float> memberOutput(const BagOfModels& bag, size_t i) const {
    return bag.models().at(i)->predict(input(), B, C, T, std::nullopt);
  }

  // sum_i y_i[k] * rows[i][k] / max(totals[k], 1e-8), in single precision, from each member's
  // own prediction.
  std::vector<float> naiveMean(const BagOfModels& bag, const Rows& rows) const {
    std::vector<float> totals(S, 0.0f), sum(static_cast<size_t>(B * S * C * T), 0.0f);
    // The rows decide how many members are summed, so there must not be more rows than members.
    for (size_t i = 0; i < rows.size(); ++i) {
      for (int64_t k = 0; k < S; ++k) totals[k] += rows[i][k];
      const std::vector<float> y = memberOutput(bag, i);
      // n / (C * T) counts whole source blocks and % S drops the batch part: n = 43 gives 43 / 8 =
      // 5 and 5 % 4 = 1, source 1 of the second batch item.
      for (size_t n = 0; n < y.size(); ++n) sum[n] += y[n] * rows[i][(n / (C * T)) % S];
    }
    // The floor turns a zero total into 0 / 1e-8 = 0 instead of NaN. A negative total is also
    // raised to 1e-8, which makes that source's values huge.
    for (size_t n = 0; n < sum.size(); ++n) sum[n] /= std::max(totals[(n / (C * T)) % S], 1e-8f);
    return sum;
  }

  vora::test::ScopedEnv env;
  // Every makeBag call of a test writes here under the same model name, so tests that build
  // several bags finish with one before they make the next.
  vora::test::TempFolder folder;
};

// The tolerance is absolute up to 1 and relative above it, which the values divided by the 1e-8
// floor need: an expected 1e8 may be off by about 100. A size mismatch leaves this helper only;
// the calling test goes on.
void expectClose(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-6f * std::max(1.0f, std::abs(expected[i]))) << i;
  }
}

// Equal seeds give equal members, and with weights of one the mean is (y + y) / 2. Doubling and
// halving are exact in binary floating point, so the comparison needs no tolerance.
TEST_F(BagOfModelsTest, TwoIdenticalMembersEqualOneModel) {
  const auto bag = makeBag({{"model_class", "BagOfModels"}, {"num_models", 2}}, {7, 7});
  EXPECT_EQ(bag->descriptor(), DemucsModelRegistry::descriptor("htdemucs"));
  ASSERT_EQ(bag->models().size(), 2u);
  EXPECT_EQ(bag->predict(input(), B, C, T, std::nullopt), memberOutput(*bag, 0));
}

// The totals are {2, 1, 1, 1}. Source 0 is 2 * first / 2 and the others are 1 * second / 1, so
// each source must equal one member's output; a single divisor for all sources could not give
// that.
TEST_F(BagOfModelsTest, DividesEachSourceByItsOwnTotal) {
  const auto bag = makeBag({{"num_models", 2}, {"weights", {{2, 0, 0, 0}, {0, 1, 1, 1}}}}, {1, 2});
  const std::vector<float> y = bag->predict(input(), B, C, T, std::nullopt);
  const std::vector<float> first = memberOutput(*bag, 0), second = memberOutput(*bag, 1);
  ASSERT_EQ(y.size(), first.size());
  // If both members predicted the same values, the loop below could not tell which one a source
  // came from.
  ASSERT_NE(first, second);
  for (size_t n = 0; n < y.size(); ++n) {
    const bool sourceZero = (n / (C * T)) % S == 0;
    EXPECT_NEAR(y[n], sourceZero ? first[n] : second[n], 1e-6f) << n;
  }
}

// Malformed weights are replaced, never refused. A row of the wrong length becomes all ones, while
// in a row of the right length only the unusable elements become 1. Booleans count as 1 and 0, and
// a lone number or boolean fills its whole row.
TEST_F(BagOfModelsTest, ReadsWeightRowsLeniently) {
  struct Case {
    const char* what;
    json weights;  // null: no "weights" key
    Rows rows;
  };
  const std::vector<float> ones(S, 1.0f);
  const std::vector<Case> cases = {
      {"absent", nullptr, {ones, ones}},
      {"not an array", "heavy", {ones, ones}},
      {"wrong length", {{5, 5, 5}, {1, 2, 3, 4}}, {ones, {1, 2, 3, 4}}},
      {"odd elements", {{"x", 0, true, 0.5}, {nullptr, false, {1}, -2}}, {{1, 0, 1, 0.5f}, {1, 0, 1, -2}}},
      {"scalars", {2, false}, {{2, 2, 2, 2}, {0, 0, 0, 0}}},
      {"not a row", {"x", nullptr}, {ones, ones}},
      {"shorter than num_models", {{3, 0, 0, 0}}, {{3, 0, 0, 0}, ones}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json config = {{"num_models", 2}};
    // Null stands for a missing key here, so a literal JSON null is not written to the config.
    if (!c.weights.is_null()) config["weights"] = c.weights;
    const auto bag = makeBag(config, {1, 2});
    EXPECT_EQ(bag->weights(), c.rows);
    // Added up in member order, as exact equality of float sums can depend on the order.
    std::vector<float> totals(S, 0.0f);
    for (const auto& row : c.rows)
      for (int64_t k = 0; k < S; ++k) totals[k] += row[k];
    EXPECT_EQ(bag->totals(), totals);
    expectClose(bag->predict(input(), B, C, T, std::nullopt), naiveMean(*bag, c.rows));
  }
}

// Source 1 has weight 0 in both rows, so its total is 0 and the floored divisor must yield exact
// zeros. The totals of the other sources are 2, 3 and 4.
TEST_F(BagOfModelsTest, ASourceWithoutWeightComesOutSilent) {
  const auto bag = makeBag({{"num_models", 2}, {"weights", {{1, 0, 2, 1}, {1, 0, 1, 3}}}}, {1, 2});
  const std::vector<float> y = bag->predict(input(), B, C, T, std::nullopt);
  for (size_t n = 0; n < y.size(); ++n) {
    if ((n / (C * T)) % S == 1) {
      EXPECT_EQ(y[n], 0.0f) << n;
    }
  }
  expectClose(y, naiveMean(*bag, {{1, 0, 2, 1}, {1, 0, 1, 3}}));
}

// With no member output to take a shape from, the bag must still return all 2 * 4 * 2 * 4 = 64
// values.
TEST_F(BagOfModelsTest, NoMembersGiveZeros) {
  const auto bag = makeBag({{"num_models", 0}}, {});
  EXPECT_TRUE(bag->models().empty());
  EXPECT_EQ(bag->predict(input(), B, C, T, std::nullopt), std::vector<float>(static_cast<size_t>(B * S * C * T), 0.0f));
}

TEST_F(BagOfModelsTest, RefusesANegativeMemberCount) {
  try {
    makeBag({{"num_models", -1}}, {});
    FAIL() << "built a bag with -1 members";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
  }
}

TEST_F(BagOfModelsTest, RefusesAMemberWithAnotherSourceCount) {
  // One list is shorter and one longer than the four sources of the bag, so both directions of the
  // mismatch are covered.
  for (const json& sources : {json{"drums", "vocals"}, json{"drums", "bass", "other", "vocals", "guitar", "piano"}}) {
    SCOPED_TRACE(sources.dump());
    const json odd = {{"sources", sources}};
    try {
      // Member 1's weights are generated from the same odd config that it is built with, which
      // leaves the source count as the mismatch under test.
      makeBag({{"num_models", 2}, {"model_configs", {{{"kwargs", json::object()}}, {{"kwargs", odd}}}}}, {1, 2},
              {json::object(), odd});
      FAIL() << "built a bag whose member 1 has " << sources.size() << " sources";
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
    }
  }
}

TEST_F(BagOfModelsTest, ChecksForCancellationBeforeEachMember) {
  const auto bag = makeBag({{"num_models", 2}}, {1, 2});
  // Reads the fake network's own count of forward passes, which shows whether a member really ran.
  const auto calls = [&](size_t i) { return fakeGraph(bag->models()[i]).forwardCalls; };

  // Already cancelled: no member runs.
  auto cancelled = std::make_shared<DemucsCancelToken>();
  cancelled->cancel();
  EXPECT_THROW(bag->predict(input(), B, C, T, SeparationMonitor(cancelled)), DemucsError);
  EXPECT_EQ(calls(0), 0);
  EXPECT_EQ(calls(1), 0);

  // Cancelled while the first member runs: the second never starts. Each member sees the same
  // monitor, so the handler hears from the first member only.
  auto token = std::make_shared<DemucsCancelToken>();
  int reports = 0;
  // The handler cancels from inside the first member's run, through the same token that the bag
  // checks before it goes on to the second.
  const SeparationMonitor monitor(token, [&](float, const std::string&) {
    ++reports;
    token->cancel();
  });
  try {
    bag->predict(input(), B, C, T, monitor);
    FAIL() << "prediction went on after cancellation";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.errorCase(), DemucsError::Case::cancelled);
  }
  // A count of 1 also relies on the cancelled call above having left this same bag's counters at
  // 0.
  EXPECT_EQ(calls(0), 1);
  EXPECT_EQ(calls(1), 0);
  EXPECT_EQ(reports, 1);
}

// Matching "model_1" without the point would also pick up the entries of "model_10.". Every member
// has its own seed, 100 + i, so its convolution weights reveal whose entries it was given.
TEST_F(BagOfModelsTest, MemberPrefixesEndAtThePoint) {
  std::vector<uint64_t> seeds(11);
  for (size_t i = 0; i < seeds.size(); ++i) seeds[i] = 100 + i;
  const auto convOf = [](const std::shared_ptr<StemSeparationModel>& m) { return fakeGraph(m).conv->weight.to_float_vector(); };

  const auto eleven = makeBag({{"num_models", 11}}, seeds);
  EXPECT_EQ(convOf(eleven->models()[1]), fakeWeights({}, 101).at("conv.weight").to_float_vector());
  EXPECT_EQ(convOf(eleven->models()[10]), fakeWeights({}, 110).at("conv.weight").to_float_vector());

  // A file with members 0, 1 and 10 read as a bag of two: member 10's entries are left over.
  const auto two = makeBag({{"num_models", 2}}, {100, 101}, {},
                           test::withPrefix(fakeWeights({}, 110), "model_10."));
  ASSERT_EQ(two->models().size(), 2u);
  // Seed 101 belongs to member 1; weights of seed 110 here would mean that the left over entries
  // had slipped in.
  EXPECT_EQ(convOf(two->models()[1]), fakeWeights({}, 101).at("conv.weight").to_float_vector());
}

// A class name from the list wins, then sub_model_class, then the default. Names work with or
// without the MLX ending. One entry that is not a string discards the whole list, so in the last
// case member 0 becomes "h" although its own entry names HTDemucsMLX.
TEST_F(BagOfModelsTest, MemberClassesComeFromTheListOnlyWhenItHoldsOnlyNames) {
  struct Case {
    const char* what;
    json config;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"default class, never detected", {{"num_models", 2}, {"nfft", 4096}}, {"ht", "ht"}},
      {"sub_model_class", {{"num_models", 2}, {"sub_model_class", "HDemucs"}}, {"h", "h"}},
      {"list, shorter than the bag", {{"num_models", 2}, {"sub_model_class", "HTDemucs"}, {"sub_model_classes", {"HDemucsMLX"}}}, {"h", "ht"}},
      {"list with a number, ignored", {{"num_models", 2}, {"sub_model_class", "HDemucsMLX"}, {"sub_model_classes", {"HTDemucsMLX", 5}}}, {"h", "h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bag = makeBag(c.config, {1, 2});
    std::vector<std::string> tags;
    for (const auto& m : bag->models()) tags.push_back(fakeGraph(m).tag);
    EXPECT_EQ(tags, c.tags);
  }
  try {
    // This list holds only strings, so it is used, and its second name fails because class names
    // are case-sensitive. The full message is compared, so rewording it breaks this test.
    makeBag({{"num_models", 2}, {"sub_model_classes", {"HTDemucsMLX", "htdemucs"}}}, {1, 2});
    FAIL() << "built a member of class htdemucs";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.text(), "Unknown model class 'htdemucs'. Supported: HTDemucsMLX, HDemucsMLX, DemucsMLX");
  }
}

TEST_F(BagOfModelsTest, MemberConfigurationsFollowModelConfigsThenKwargs) {
  // Member 0: its entry's kwargs. Member 1: an entry without kwargs means the whole top level,
  // whose kwargs then apply. Member 2: beyond model_configs, the top-level kwargs.
  const json config = {{"num_models", 3},
                       {"width", 24},
                       {"kwargs", {{"width", 8}}},
                       {"model_configs", {{{"kwargs", {{"width", 32}, {"segment", 3}}}}, {{"width", 16}}}}};
  // The widths the members should end up with. The stored weights are generated from them, so they
  // have to agree with the config that the bag works out for each member.
  const json asBuilt[] = {{{"width", 32}}, {{"width", 8}}, {{"width", 8}}};
  const auto bag = makeBag(config, {1, 2, 3}, {asBuilt[0], asBuilt[1], asBuilt[2]});
  ASSERT_EQ(bag->models().size(), 3u);
  EXPECT_EQ(fakeGraph(bag->models()[0]).width, 32);
  EXPECT_EQ(fakeGraph(bag->models()[1]).width, 8);
  EXPECT_EQ(fakeGraph(bag->models()[2]).width, 8);
  // Members keep their own descriptors; the bag keeps the registry entry.
  EXPECT_EQ(bag->models()[0]->descriptor().defaultSegmentSeconds(), 3.0);
  EXPECT_EQ(bag->descriptor().defaultSegmentSeconds(), 8.0);

  // An entry list that holds a non-object is ignored whole: every member takes the kwargs.
  const auto plain = makeBag({{"num_models", 2}, {"kwargs", {{"width", 8}}}, {"model_configs", {{{"kwargs", {{"width", 32}}}}, 7}}},
                             {1, 2}, {{{"width", 8}}, {{"width", 8}}});
  EXPECT_EQ(fakeGraph(plain->models()[0]).width, 8);
}

TEST(BagOfModelsDirectTest, RowsAreOnePerMember) {
  const auto descriptor = DemucsModelRegistry::descriptor("htdemucs");
  // A stub that ignores its input and returns ones for four sources, so any other value in a bag's
  // output comes from the weighting.
  struct Ones : StemSeparationModel {
    DemucsModelDescriptor d;
    explicit Ones(DemucsModelDescriptor d) : d(std::move(d)) {}
    DemucsModelDescriptor descriptor() const override { return d; }
    std::vector<float> predict(const std::vector<float>&, int64_t b, int64_t c, int64_t t,
                               const std::optional<SeparationMonitor>&) override {
      return std::vector<float>(static_cast<size_t>(b * 4 * c * t), 1.0f);
    }
  };
  const std::vector<std::shared_ptr<StemSeparationModel>> two = {std::make_shared<Ones>(descriptor),
                                                                std::make_shared<Ones>(descriptor)};
  // A row list shorter than the members is completed with ones; a longer one is cut.
  EXPECT_EQ(BagOfModels(descriptor, two, Rows{{2, 2, 2, 2}}).totals(), (std::vector<float>{3, 3, 3, 3}));
  // Had the third row been counted, each total would be 1 + 1 + 5 = 7.
  EXPECT_EQ(BagOfModels(descriptor, two, Rows{{1, 1, 1, 1}, {1, 1, 1, 1}, {5, 5, 5, 5}}).totals(),
            (std::vector<float>{2, 2, 2, 2}));
  EXPECT_EQ(BagOfModels(descriptor, two, Rows{}).weights(), (Rows{{1, 1, 1, 1}, {1, 1, 1, 1}}));
  // Host-side members are combined too.
  BagOfModels bag(descriptor, two, Rows{{1, 1, 1, 1}, {3, 3, 3, 3}});
  // One batch item, two channels and three samples make 6 inputs and 24 outputs, each (1 * 1 + 3 *
  // 1) / 4 = 1.
  EXPECT_EQ(bag.predict(std::vector<float>(6, 0.0f), 1, 2, 3, std::nullopt), std::vector<float>(24, 1.0f));
  // Five values do not fill 1 * 2 * 3. The stub never looks at its input, so the refusal has to
  // come from the bag itself.
  EXPECT_THROW(bag.predict(std::vector<float>(5, 0.0f), 1, 2, 3, std::nullopt), DemucsError);
}

}  // namespace
}  // namespace demucs
