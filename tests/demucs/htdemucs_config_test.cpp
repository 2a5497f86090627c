/*
 * Pins how a JSON object turns into an HTDemucsRuntimeConfig and which configurations are then
 * refused. The work has two steps: fromJSON reads values leniently and keeps even unusable ones,
 * and checkLimits later throws for those that cannot be built or run. The first tests cover
 * defaults, key names and number conversion; the last two run both steps on small patches over the
 * defaults, once for refusals and once for acceptance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "demucs/api/demucs_error.h"
#include "demucs/networks/htdemucs_config.h"

namespace {

using demucs::DemucsError;
using demucs::HTDemucsRuntimeConfig;
using nlohmann::json;

TEST(HTDemucsConfig, EmptyConfigurationGivesTheDocumentedDefaults) {
  // An empty object leaves each field at its default, so the checks below are the full table of
  // defaults. A changed default has to be changed here as well.
  const HTDemucsRuntimeConfig c = HTDemucsRuntimeConfig::fromJSON(json::object());
  EXPECT_EQ(c.sources, (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
  EXPECT_EQ(c.audioChannels, 2);
  EXPECT_EQ(c.channels, 48);
  // No value here is distinct from any number: the time branch then has no width of its own.
  EXPECT_FALSE(c.channelsTime.has_value());
  EXPECT_EQ(c.growth, 2);
  EXPECT_EQ(c.nFFT, 4096);
  EXPECT_EQ(c.wienerIters, 0);
  EXPECT_TRUE(c.cac);
  EXPECT_EQ(c.depth, 4);
  EXPECT_TRUE(c.rewrite);
  EXPECT_EQ(c.freqEmb, 0.2f);
  EXPECT_EQ(c.embScale, 10.0f);
  EXPECT_TRUE(c.embSmooth);
  EXPECT_EQ(c.kernelSize, 8);
  EXPECT_EQ(c.timeStride, 2);
  EXPECT_EQ(c.stride, 4);
  EXPECT_EQ(c.context, 1);
  EXPECT_EQ(c.contextEnc, 0);
  EXPECT_EQ(c.normStarts, 4);
  EXPECT_EQ(c.normGroups, 4);
  EXPECT_EQ(c.dconvMode, 3);
  EXPECT_EQ(c.dconvDepth, 2);
  EXPECT_EQ(c.dconvComp, 8.0f);
  EXPECT_EQ(c.dconvInit, 0.001f);
  EXPECT_EQ(c.bottomChannels, 0);
  EXPECT_EQ(c.tLayers, 5);
  EXPECT_EQ(c.tHiddenScale, 4.0f);
  EXPECT_EQ(c.tHeads, 8);
  EXPECT_TRUE(c.tNormFirst);
  EXPECT_TRUE(c.tNormOut);
  EXPECT_FALSE(c.tCrossFirst);
  EXPECT_TRUE(c.tLayerScale);
  EXPECT_EQ(c.tWeightPosEmbed, 1.0f);
  EXPECT_EQ(c.tSinRandomShift, 0);
  EXPECT_EQ(c.tMaxPeriod, 10000.0f);
  EXPECT_EQ(c.samplerate, 44100);
  EXPECT_EQ(c.segment, 8.0f);
  EXPECT_TRUE(c.useTrainSegment);
  EXPECT_NO_THROW(c.checkLimits());
  // The width grows by the growth factor at each level after the first: 48 * 2 * 2 * 2 = 384 for
  // depth 4.
  EXPECT_EQ(c.transformerWidth(), 384);
  // Segment times sample rate: 8 * 44100 = 352800 samples.
  EXPECT_EQ(c.trainLength(), 352800);
}

// Every key under "kwargs", each with a value unlike its default, in the form the lenient readers
// accept; a misspelt key would leave the default in place.
TEST(HTDemucsConfig, ReadsEveryKeyFromTheParameterObject) {
  // The values mix the accepted spellings: numbers as strings ("32"), integral floats (3.0),
  // fractions ("1/4"), words for booleans ("no", "Yes") and 0 for false. A new key belongs here
  // with a value unlike its default.
  const json config = {
      {"depth", 9},  // top level beside a "kwargs" object: not seen
      {"kwargs",
       {{"sources", {"a", "b"}},    {"audio_channels", 1},     {"channels", "32"},      {"channels_time", 40},
        {"growth", 3.0},            {"nfft", 2048},            {"wiener_iters", 2},     {"cac", "no"},
        {"depth", 3},               {"rewrite", false},        {"freq_emb", "1/4"},     {"emb_scale", 5},
        {"emb_smooth", 0},          {"kernel_size", 6},        {"time_stride", 3},      {"stride", 2},
        {"context", 2},             {"context_enc", 1},        {"norm_starts", 1},      {"norm_groups", 2},
        {"dconv_mode", 1},          {"dconv_depth", -2},       {"dconv_comp", 4.5},     {"dconv_init", "0.5"},
        {"bottom_channels", 16},    {"t_layers", 2},           {"t_hidden_scale", 2.5}, {"t_heads", 4},
        {"t_norm_first", "false"},  {"t_norm_out", false},     {"t_cross_first", "Yes"}, {"t_layer_scale", false},
        {"t_weight_pos_embed", 0.5}, {"t_sin_random_shift", 7}, {"t_max_period", 100},  {"samplerate", 22050},
        {"segment", "39/5"},        {"use_train_segment", false}}}};
  const HTDemucsRuntimeConfig c = HTDemucsRuntimeConfig::fromJSON(config);
  EXPECT_EQ(c.sources, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.audioChannels, 1);
  EXPECT_EQ(c.channels, 32);
  // Comparing the optional with a plain number also fails when it is empty, so no separate
  // has_value check is needed.
  EXPECT_EQ(c.channelsTime, 40);
  EXPECT_EQ(c.growth, 3);
  EXPECT_EQ(c.nFFT, 2048);
  EXPECT_EQ(c.wienerIters, 2);
  EXPECT_FALSE(c.cac);
  // The 3 comes from inside "kwargs"; a 9 here would mean that the outer key had been read.
  EXPECT_EQ(c.depth, 3);
  EXPECT_FALSE(c.rewrite);
  EXPECT_EQ(c.freqEmb, 0.25f);
  EXPECT_EQ(c.embScale, 5.0f);
  EXPECT_FALSE(c.embSmooth);
  EXPECT_EQ(c.kernelSize, 6);
  EXPECT_EQ(c.timeStride, 3);
  EXPECT_EQ(c.stride, 2);
  EXPECT_EQ(c.context, 2);
  EXPECT_EQ(c.contextEnc, 1);
  EXPECT_EQ(c.normStarts, 1);
  EXPECT_EQ(c.normGroups, 2);
  EXPECT_EQ(c.dconvMode, 1);
  // The reader passes a negative depth through unchanged, since checkLimits is not called in this
  // test.
  EXPECT_EQ(c.dconvDepth, -2);
  EXPECT_EQ(c.dconvComp, 4.5f);
  EXPECT_EQ(c.dconvInit, 0.5f);
  EXPECT_EQ(c.bottomChannels, 16);
  EXPECT_EQ(c.tLayers, 2);
  EXPECT_EQ(c.tHiddenScale, 2.5f);
  EXPECT_EQ(c.tHeads, 4);
  EXPECT_FALSE(c.tNormFirst);
  EXPECT_FALSE(c.tNormOut);
  EXPECT_TRUE(c.tCrossFirst);
  EXPECT_FALSE(c.tLayerScale);
  EXPECT_EQ(c.tWeightPosEmbed, 0.5f);
  EXPECT_EQ(c.tSinRandomShift, 7);
  EXPECT_EQ(c.tMaxPeriod, 100.0f);
  EXPECT_EQ(c.samplerate, 22050);
  EXPECT_EQ(c.segment, 7.8f);  // the double 7.8 narrowed once
  EXPECT_FALSE(c.useTrainSegment);
}

TEST(HTDemucsConfig, ChannelsTimeCountsOnlyIntegralNumbersAndBooleans) {
  // This key is stricter than the other integers: "64" as a string gives no value, although "32"
  // is accepted for "channels". 64.0 counts because it is integral. 1e30 and 2^63 are integral as
  // well but do not fit a signed 64-bit integer, whose largest value is 2^63 - 1.
  const struct {
    json value;
    std::optional<int64_t> expected;
  } cases[] = {
      {64, 64},           {64.0, 64},           {-3, -3},      {true, 1},           {false, 0},
      {"64", std::nullopt}, {64.5, std::nullopt}, {nullptr, std::nullopt}, {1e30, std::nullopt},
      {json::array({64}), std::nullopt}, {json(uint64_t(1) << 63), std::nullopt},
  };
  for (const auto& tc : cases) {
    // Without a "kwargs" object the keys are read from the top level, which this and the following
    // tests rely on.
    const auto c = HTDemucsRuntimeConfig::fromJSON(json{{"channels_time", tc.value}});
    EXPECT_EQ(c.channelsTime, tc.expected) << tc.value.dump();
  }
}

TEST(HTDemucsConfig, RealsBeyondSinglePrecisionBecomeInfinitiesNotUndefinedValues) {
  // The largest float is about 3.4e38, so 1e300 has no finite counterpart, and converting such a
  // double directly is undefined in C++. NaN is given as a string because JSON has no literal for
  // it.
  const auto c = HTDemucsRuntimeConfig::fromJSON(json{{"segment", 1e300}, {"dconv_comp", -1e300}, {"freq_emb", "nan"}});
  EXPECT_EQ(c.segment, INFINITY);
  EXPECT_EQ(c.dconvComp, -INFINITY);
  EXPECT_TRUE(std::isnan(c.freqEmb));
}

// Each configuration differs from the defaults in the keys given; the refusal must be an
// unsupported-backend error whose text names the offending value.
TEST(HTDemucsConfig, LimitsRefuseConfigurationsThatCannotBeBuiltOrRun) {
  // Several rows rest on geometry. With nfft 512 the levels see 256, 64, 16, 4 and then 1 row, so
  // level 4 is refused. With kernel 2 and stride 5 the embedding has 2048 / 5 = 409 rows, but the
  // convolution gives (2048 - 2) / 5 + 1 = 410. With kernel 7 and padding 1 the encoder gives 511
  // rows, and the decoder returns 510 * 4 + 7 - 2 = 2045 instead of 2048.
  const struct {
    // Other rows rest on widths. 384 * 0.001 rounds down to a feed-forward width of 0, 48 is not
    // divisible by 5 groups, and the last time decoder stage puts out 4 sources * 2 channels = 8,
    // which 16 groups cannot divide.
    json patch;
    // Only a part of the error text, so the wording around it may change. It also shows which rule
    // must report: a width of 90 breaks both the multiple of 4 and the multiple of 8 heads, and
    // the text expects the former.
    std::string named;
  } cases[] = {
      {{{"depth", 0}}, "\"depth\" must be >= 1, got 0"},
      {{{"t_layers", -1}}, "\"t_layers\" must be >= 0"},
      {{{"stride", 0}}, "\"stride\" must be >= 1"},
      {{{"kernel_size", 0}}, "\"kernel_size\" must be >= 1"},
      {{{"time_stride", 0}}, "\"time_stride\""},
      {{{"channels", 0}}, "\"channels\" must be >= 1"},
      {{{"channels_time", 0}, {"t_layers", 0}}, "\"channels_time\" must be >= 1"},
      {{{"growth", 0}}, "\"growth\" must be >= 1"},
      {{{"audio_channels", 0}}, "\"audio_channels\""},
      {{{"t_heads", 0}}, "\"t_heads\" must be >= 1"},
      {{{"norm_groups", 0}}, "\"norm_groups\""},
      {{{"samplerate", 0}}, "\"samplerate\""},
      {{{"context", -1}}, "\"context\" must be >= 0"},
      {{{"context_enc", -1}}, "\"context_enc\""},
      {{{"nfft", 4}}, "\"nfft\" must be >= 8, got 4"},
      {{{"sources", json::array()}}, "\"sources\" is empty"},
      {{{"freq_emb", "nan"}}, "\"freq_emb\" must be finite"},
      {{{"dconv_comp", 1e300}}, "\"dconv_comp\" must be finite"},
      {{{"t_max_period", "-inf"}}, "\"t_max_period\""},
      {{{"t_max_period", 0}}, "\"t_max_period\" must be > 0"},
      {{{"segment", "inf"}}, "\"segment\" must be finite"},
      {{{"cac", false}}, "\"cac\""},
      {{{"t_heads", 7}}, "not a multiple of \"t_heads\" 7"},
      {{{"bottom_channels", 90}}, "transformer width 90 is not a multiple of 4"},
      {{{"t_hidden_scale", 1e38}}, "feed-forward width"},
      {{{"t_hidden_scale", 0.001}}, "feed-forward width"},
      {{{"channels", int64_t(1) << 31}}, "\"channels\" 2147483648 is beyond 32 bits"},
      {{{"growth", 1 << 20}}, "beyond 32 bits"},
      {{{"nfft", 512}, {"depth", 6}}, "level 4 has 1 frequency row(s)"},
      {{{"channels_time", 64}}, "\"channels_time\" 64 differs from \"channels\" 48"},
      {{{"kernel_size", 2}, {"stride", 5}}, "the frequency embedding has 409 rows but level 0 gives 410"},
      {{{"kernel_size", 7}}, "spectral decoder of level 0 gives 2045 frequency rows for the encoder's 2048"},
      {{{"nfft", 4098}, {"kernel_size", 7}, {"depth", 1}}, "time decoders cannot give back"},
      {{{"norm_starts", 0}, {"norm_groups", 5}}, "not divisible by \"norm_groups\" 5"},
      {{{"norm_starts", 0}, {"norm_groups", 16}}, "time decoder level 0 has 8 channels"},
      {{{"segment", -1}}, "training length"},
      {{{"segment", 1e5}}, "training length"},
      {{{"samplerate", int64_t(1) << 40}}, "training length"},
  };
  for (const auto& tc : cases) {
    json config = tc.patch;
    // Reading stays outside the try block, because it must succeed even for unusable values. An
    // exception here fails the test instead of counting as the refusal.
    const auto c = HTDemucsRuntimeConfig::fromJSON(config);
    try {
      c.checkLimits();
      ADD_FAILURE() << "accepted " << tc.patch.dump();
    } catch (const DemucsError& e) {
      EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend) << tc.patch.dump();
      EXPECT_NE(e.text().find(tc.named), std::string::npos) << tc.patch.dump() << ": " << e.text();
    }
  }
}

TEST(HTDemucsConfig, LimitsAcceptWorkableVariants) {
  // Each row sits close to a rule that the previous test breaks. A segment of 1e5 is accepted once
  // the training length is not used, 256 is a multiple of both 4 and the 8 heads, and 4 groups
  // divide 48 as well as the 8 output channels.
  const json cases[] = {
      {{"channels_time", 64}, {"t_layers", 0}},  // differing widths are fine without a transformer
      {{"segment", 1e5}, {"use_train_segment", false}},
      {{"bottom_channels", 256}},
      {{"norm_starts", 0}, {"norm_groups", 4}},
      {{"nfft", 8}, {"depth", 1}, {"channels", 8}, {"t_heads", 2}},  // 4 rows: kernel 4, no padding
      {{"nfft", 512}, {"depth", 4}},  // rows 256 -> 64 -> 16 -> 4: the last level takes kernel 4, no padding
  };
  for (const json& config : cases) {
    EXPECT_NO_THROW(HTDemucsRuntimeConfig::fromJSON(config).checkLimits()) << config.dump();
  }
}

}  // namespace
