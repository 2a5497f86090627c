/*
 * Pins the results of AudioDSP's window weights, channel remix and one-pole filters on buffers
 * small enough to work out by hand. Many comparisons demand exact float equality, so even
 * reordering the arithmetic in the engine can fail them. The tests share no state and can run in
 * any order.
 */
#include "demucs/engine/audio_dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "demucs/api/demucs_error.h"

namespace demucs {
namespace {

using Buffer = std::vector<float>;

// From length 3 up the weight is 1 - |i - c| / c with c = (length - 1) / 2, raised to at least
// 0.001. Length 5 has c = 2, giving 0, 0.5, 1, 0.5, 0 before the floor. Lengths up to 1 give a
// single 1, and length 2 gives two halves.
TEST(AudioDSPTest, TriangularWeights) {
  struct Row {
    int64_t length;
    Buffer expected;
  };
  const Row rows[] = {
      {-3, {1.0f}}, {0, {1.0f}}, {1, {1.0f}}, {2, {0.5f, 0.5f}}, {3, {0.001f, 1.0f, 0.001f}},
      {5, {0.001f, 0.5f, 1.0f, 0.5f, 0.001f}},
  };
  for (const auto& row : rows) EXPECT_EQ(AudioDSP::triangularWeights(row.length), row.expected) << row.length;

  // Here c = 1.5 falls between samples, so no weight reaches 1 and the inner two are 1 - 0.5 / 1.5
  // = 2/3, compared with a tolerance because the fraction is not exact.
  const Buffer four = AudioDSP::triangularWeights(4);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[0], 0.001f);
  EXPECT_FLOAT_EQ(four[1], 2.0f / 3.0f);
  EXPECT_EQ(four[1], four[2]);
  EXPECT_EQ(four[3], 0.001f);

  // A long window: symmetric, peak 1 at the centre, never below the floor.
  const Buffer w = AudioDSP::triangularWeights(1001);
  EXPECT_EQ(w[500], 1.0f);
  EXPECT_EQ(w[0], 0.001f);
  EXPECT_EQ(*std::min_element(w.begin(), w.end()), 0.001f);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i], w[w.size() - 1 - i]);
  EXPECT_FLOAT_EQ(w[250], 0.5f);
}

// Buffers are channel-major: {1, 3, 5, 7} with two channels and two frames is {1, 3} and {5, 7},
// whose mean is {3, 5}.
TEST(AudioDSPTest, RemixChannels) {
  struct Row {
    const char* what;
    Buffer input;
    int64_t inputChannels, targetChannels, frames;
    Buffer expected;
  };
  const Row rows[] = {
      {"same count: unchanged", {1, 2, 3, 4, 5, 6}, 3, 3, 2, {1, 2, 3, 4, 5, 6}},
      {"stereo to mono: mean", {1, 3, 5, 7}, 2, 1, 2, {3, 5}},
      {"mono to stereo: duplicated", {1, 2, 3}, 1, 2, 3, {1, 2, 3, 1, 2, 3}},
      {"3 to 2: surplus dropped", {1, 2, 3, 4, 5, 6}, 3, 2, 2, {1, 2, 3, 4}},
      {"2 to 4: last channel repeated", {1, 2, 3, 4}, 2, 4, 2, {1, 2, 3, 4, 3, 4, 3, 4}},
      {"to 0 channels: empty", {1, 2, 3, 4}, 2, 0, 2, {}},
      {"zero frames", {}, 2, 1, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(AudioDSP::remixChannels(row.input, row.inputChannels, row.targetChannels, row.frames),
              row.expected);
  }
  // Three channels to mono: the sum times the single-precision reciprocal of 3.
  const Buffer three = {1.0f, 1.0f, 2.0f};
  EXPECT_EQ(AudioDSP::remixChannels(three, 3, 1, 1), Buffer{(1.0f + 1.0f + 2.0f) * (1.0f / 3.0f)});
}

// Two channels of two frames need 4 samples, so 3 must throw, whether the target has fewer
// channels or more. Zero or negative counts are refused as well.
TEST(AudioDSPTest, RemixRefusesBuffersItWouldReadPast) {
  struct Row {
    Buffer input;
    int64_t inputChannels, targetChannels, frames;
  };
  const Row rows[] = {
      {{1, 2, 3}, 2, 1, 2},  // short buffer
      {{1, 2, 3}, 2, 4, 2},
      {{1, 2}, 0, 2, 1},     // no channel to copy from
      {{1, 2}, 2, 1, -1},
      {{1, 2}, -1, 2, 1},
  };
  for (const auto& row : rows) {
    EXPECT_THROW(AudioDSP::remixChannels(row.input, row.inputChannels, row.targetChannels, row.frames),
                 DemucsError);
  }
}

TEST(AudioDSPTest, OnePoleFilters) {
  EXPECT_EQ(AudioDSP::onePoleLowpass(Buffer{}, 100.0f, 44100), Buffer{});
  EXPECT_EQ(AudioDSP::highpass(Buffer{}, 100.0f, 44100), Buffer{});
  EXPECT_EQ(AudioDSP::onePoleLowpass(Buffer{0.7f}, 100.0f, 44100), Buffer{0.7f});

  const Buffer constant(64, 0.3f);
  // The filter starts at the first sample, so a constant leaves every step a difference of 0 and
  // passes unchanged; the highpass is then exactly 0.
  EXPECT_EQ(AudioDSP::onePoleLowpass(constant, 220.0f, 44100), constant);
  EXPECT_EQ(AudioDSP::highpass(constant, 220.0f, 44100), Buffer(64, 0.0f));

  // A cutoff below 1 Hz behaves as 1 Hz.
  const Buffer impulse = {1.0f, 0.0f, 0.0f, 0.0f, 0.5f};
  EXPECT_EQ(AudioDSP::onePoleLowpass(impulse, 0.5f, 10), AudioDSP::onePoleLowpass(impulse, 1.0f, 10));
  // Shows that the 1 Hz floor leaves higher cutoffs alone.
  EXPECT_NE(AudioDSP::onePoleLowpass(impulse, 2.0f, 10), AudioDSP::onePoleLowpass(impulse, 1.0f, 10));

  // At 10 Hz with a 1 Hz cutoff: dt = 0.1, rc = 1 / 6.283185, alpha = dt / (dt + rc), so the
  // impulse decays by (1 - alpha) per step.
  const float dt = 1.0f / 10.0f, rc = 1.0f / (1.0f * 6.283185f), alpha = dt / (dt + rc);
  const Buffer y = AudioDSP::onePoleLowpass(impulse, 1.0f, 10);
  EXPECT_NEAR(alpha, 0.3858f, 1e-4f);
  // The output runs 1, 0.614, 0.377, 0.232, then rises to 0.335 as the last input pulls it towards
  // 0.5.
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], 1.0f + alpha * (0.0f - 1.0f));
  EXPECT_EQ(y[2], y[1] + alpha * (0.0f - y[1]));
  EXPECT_EQ(y[4], y[3] + alpha * (0.5f - y[3]));
  // The sample period is 1 / rate, so a rate of zero or below is refused.
  EXPECT_THROW(AudioDSP::onePoleLowpass(impulse, 1.0f, 0), DemucsError);
  EXPECT_THROW(AudioDSP::highpass(impulse, 1.0f, -5), DemucsError);
  const Buffer h = AudioDSP::highpass(impulse, 1.0f, 10);
  // The highpass is the input minus the lowpass, sample by sample, without tolerance.
  for (size_t i = 0; i < impulse.size(); ++i) EXPECT_EQ(h[i], impulse[i] - y[i]);
}

}  // namespace
}  // namespace demucs
