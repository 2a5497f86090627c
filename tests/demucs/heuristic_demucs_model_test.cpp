/*
 * Checks HeuristicDemucsModel by computing its stems a second time from plain filter formulas and
 * comparing the two results exactly. The reference path splits an item into mid and side, filters
 * mid into bands, mixes clamped stems and takes one stem as the remainder of the others. Random
 * input comes from a fixed seed, so each run sees the same samples. Further cases cover silence,
 * empty batches, refused input sizes and descriptors that the model must not accept.
 */
#include "demucs/networks/heuristic_demucs_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/api/model_registry.h"

namespace demucs {
namespace {

using Buffer = std::vector<float>;

// The one-pole low-pass written out from its definition.
Buffer lowpass(const Buffer& x, float cutoff, int64_t rate) {
  Buffer y(x.size());
  // An empty signal has no first sample, and y[0] = x[0] below would read out of bounds.
  if (x.empty()) return y;
  // Cutoffs below 1 are raised to 1, so a cutoff of 0 does not become a division by zero in rc.
  const float fc = std::max(cutoff, 1.0f);
  const float dt = 1.0f / static_cast<float>(rate);
  const float rc = 1.0f / (fc * 6.283185f);
  // For a cutoff of 220 at rate 44100 alpha is about 0.030, and at rate 8000 about 0.147, so the
  // same cutoff needs the rate to be passed correctly.
  const float alpha = dt / (dt + rc);
  y[0] = x[0];
  // Each output depends on the one before it, so the loop must run forwards. The form of the
  // expression matters too, since results are compared for equality and a rearranged one may round
  // differently.
  for (size_t i = 1; i < x.size(); ++i) y[i] = y[i - 1] + alpha * (x[i] - y[i - 1]);
  return y;
}
Buffer highpass(const Buffer& x, float cutoff, int64_t rate) {
  Buffer y = lowpass(x, cutoff, rate);
  // The high-pass is what the low-pass leaves over. At index 0 the low-pass equals the input, so
  // the high-pass starts at zero.
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] - y[i];
  return y;
}
float clamp1(float v) { return std::min(std::max(v, -1.0f), 1.0f); }

// The stems of one item from the model's formulas: [source][channel][frame].
std::vector<std::vector<Buffer>> expectedStems(const Buffer& item, int64_t C, int64_t T, int64_t S,
                                               int64_t rate) {
  Buffer L(item.begin(), item.begin() + T);
  // With one channel L stands in for R, which makes side zero. Channels from the third on are
  // never read.
  Buffer R = C > 1 ? Buffer(item.begin() + T, item.begin() + 2 * T) : L;
  Buffer mid(T), side(T);
  for (int64_t t = 0; t < T; ++t) {
    mid[t] = (L[t] + R[t]) * 0.5f;
    side[t] = (L[t] - R[t]) * 0.5f;
  }
  const Buffer low = lowpass(mid, 220.0f, rate), lowmid = lowpass(mid, 3000.0f, rate);
  const Buffer high = highpass(mid, 5000.0f, rate);
  Buffer band(T);
  // Subtracting the 220 low-pass from the 3000 low-pass leaves roughly the range between the two
  // cutoffs.
  for (int64_t t = 0; t < T; ++t) band[t] = lowmid[t] - low[t];
  const Buffer bandHigh = highpass(band, 900.0f, rate);

  // Sources from index 4 on keep these zeros. The loop below writes stems 0 to 3 without a check,
  // so S must be at least 4.
  std::vector<std::vector<Buffer>> stems(S, std::vector<Buffer>(C, Buffer(T, 0.0f)));
  for (int64_t t = 0; t < T; ++t) {
    const float v = band[t] * 0.7f + high[t] * 0.15f + low[t] * 0.15f;
    // Side enters with opposite signs left and right, which is the only difference between the two
    // variants before clamping.
    const float vocalsL = clamp1(v + side[t] * 0.12f), vocalsR = clamp1(v + side[t] * -0.12f);
    const float bass = clamp1(low[t]);
    const float d = high[t] * 0.75f + bandHigh[t] * 0.25f;
    const float drumsL = clamp1(d + side[t] * 0.55f), drumsR = clamp1(d + side[t] * -0.55f);
    // The remainder is taken from the stems after clamping. If low is 1.2, only 1.0 is subtracted
    // as bass and the extra 0.2 stays in this stem.
    const float otherL = clamp1(L[t] - vocalsL - bass - drumsL);
    const float otherR = clamp1(R[t] - vocalsR - bass - drumsR);
    for (int64_t c = 0; c < C; ++c) {
      stems[0][c][t] = c == 0 ? drumsL : drumsR;
      stems[1][c][t] = bass;
      stems[2][c][t] = c == 0 ? otherL : otherR;
      stems[3][c][t] = c == 0 ? vocalsL : vocalsR;
    }
  }
  return stems;
}

Buffer noise(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1.5f, 1.5f);  // beyond [-1, 1] so clamping shows
  Buffer out(n);
  for (float& v : out) v = value(generator);
  return out;
}

DemucsModelDescriptor descriptorWith(int sources, int64_t rate) {
  std::vector<std::string> names = {"drums", "bass", "other", "vocals", "guitar", "piano", "x"};
  // Cuts the list to the first names, so 4 gives drums to vocals and 0 gives none. A count above
  // seven would add empty names.
  names.resize(sources);
  return DemucsModelDescriptor("heuristic", names, rate, 2, 8.0);
}

TEST(HeuristicDemucsModelTest, StemsFollowTheFormulasBitForBit) {
  struct Row {
    const char* what;
    int64_t batch, channels, frames;
    int sources;
    int64_t rate;
  };
  const Row rows[] = {
      {"stereo, two items", 2, 2, 96, 4, 44100},
      {"mono", 1, 1, 64, 4, 44100},
      {"three channels, low rate", 1, 3, 50, 4, 8000},
      {"six sources", 2, 2, 40, 6, 44100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t B = row.batch, C = row.channels, T = row.frames, S = row.sources;
    HeuristicDemucsModel model(descriptorWith(row.sources, row.rate));
    const Buffer input = noise(B * C * T, 11);
    const Buffer out = model.predict(input, B, C, T, std::nullopt);
    ASSERT_EQ(out.size(), static_cast<size_t>(B * S * C * T));
    for (int64_t b = 0; b < B; ++b) {
      const Buffer item(input.begin() + b * C * T, input.begin() + (b + 1) * C * T);
      const auto stems = expectedStems(item, C, T, S, row.rate);
      for (int64_t k = 0; k < S; ++k) {
        for (int64_t c = 0; c < C; ++c) {
          // The output is flat in the order item, source, channel, frame. With S = 4 and C = 2,
          // item 1, source 2, channel 1 starts at ((4 + 2) * 2 + 1) * T = 13T.
          const Buffer got(out.begin() + ((b * S + k) * C + c) * T,
                           out.begin() + ((b * S + k) * C + c + 1) * T);
          EXPECT_EQ(got, stems[k][c]) << "item " << b << " source " << k << " channel " << c;
        }
      }
    }
    if (C == 1) {
      // Mono: side is zero, so the left and right variants agree with the stem itself.
      const auto stems = expectedStems(input, 1, T, S, row.rate);
      EXPECT_EQ(stems[0][0], Buffer(out.begin(), out.begin() + T));
    }
    if (C == 3) {
      // Output channels 1 and 2 both carry the right-hand variants; input channel 2 is unread.
      Buffer changed = input;
      // Overwrites the third channel's plane only, so an unchanged result shows that it has no
      // influence.
      for (int64_t t = 0; t < T; ++t) changed[2 * T + t] = 0.25f;
      EXPECT_EQ(model.predict(changed, B, C, T, std::nullopt), out);
      for (int64_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(std::equal(out.begin() + (k * C + 1) * T, out.begin() + (k * C + 2) * T,
                               out.begin() + (k * C + 2) * T));
      }
    }
    if (S > 4) {
      for (int64_t b = 0; b < B; ++b) {
        for (int64_t k = 4; k < S; ++k) {
          const auto first = out.begin() + ((b * S + k) * C) * T;
          EXPECT_TRUE(std::all_of(first, first + C * T, [](float v) { return v == 0.0f; }));
        }
      }
    }
  }
}

TEST(HeuristicDemucsModelTest, SilenceAndEmptyBatches) {
  HeuristicDemucsModel model(DemucsModelRegistry::descriptor("htdemucs"));
  EXPECT_EQ(model.predict(Buffer(2 * 2 * 30, 0.0f), 2, 2, 30, std::nullopt), Buffer(2 * 4 * 2 * 30, 0.0f));
  EXPECT_EQ(model.predict(Buffer{}, 0, 2, 30, std::nullopt), Buffer{});
  EXPECT_EQ(model.predict(Buffer{}, 1, 2, 0, std::nullopt), Buffer{});
  EXPECT_EQ(model.descriptor(), DemucsModelRegistry::descriptor("htdemucs"));
}

TEST(HeuristicDemucsModelTest, RejectsBadInputAndShortDescriptors) {
  HeuristicDemucsModel model(descriptorWith(4, 44100));
  struct Row {
    size_t count;
    int64_t batch, channels, frames;
    const char* message;
  };
  // One item of two channels and ten frames needs 20 values, so 19 and 21 miss by one on either
  // side. In the last row -1 * 1 * -1 is 1 and equals the count, yet the call must still be
  // refused.
  const Row rows[] = {
      {0, 1, 0, 10, "Batch must have at least one channel"},   // before the size is looked at
      {7, 1, -2, 10, "Batch must have at least one channel"},
      {19, 1, 2, 10, "batchData count mismatch"},
      {21, 1, 2, 10, "batchData count mismatch"},
      {1, -1, 1, -1, "batchData count mismatch"},  // negative counts never match
  };
  for (const auto& row : rows) {
    try {
      (void)model.predict(Buffer(row.count, 0.1f), row.batch, row.channels, row.frames, std::nullopt);
      ADD_FAILURE() << "accepted " << row.message;
    } catch (const DemucsError& error) {
      EXPECT_EQ(error.errorCase(), DemucsError::Case::invalidAudioData);
      EXPECT_EQ(error.text(), row.message);
    }
  }
  try {
    HeuristicDemucsModel noRate(descriptorWith(4, 0));
    ADD_FAILURE() << "built with sample rate 0";
  } catch (const DemucsError& error) {
    EXPECT_EQ(error.errorCase(), DemucsError::Case::unsupportedModelBackend);
  }
  // The four fixed stems need four sources, so 3 is the largest count to be refused.
  for (int sources : {0, 2, 3}) {
    try {
      HeuristicDemucsModel tooFew(descriptorWith(sources, 44100));
      ADD_FAILURE() << "built with " << sources << " sources";
    } catch (const DemucsError& error) {
      EXPECT_EQ(error.errorCase(), DemucsError::Case::unsupportedModelBackend);
    }
  }
}

}  // namespace
}  // namespace demucs
