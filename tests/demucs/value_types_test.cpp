/*
 * Exercises three independent pieces of the demucs API: the audio buffer, the separation
 * parameters and the cancel token. Rejected input goes through one helper that compares both the
 * case and the text of the thrown DemucsError, so the exact message wording is pinned here. The
 * failure tables include rows with several faults at once, which fix the order of the checks. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "demucs/api/cancel_token.h"
#include "demucs/api/demucs_audio.h"
#include "demucs/api/demucs_error.h"
#include "demucs/api/separation_parameters.h"

namespace demucs {
namespace {

// Runs `body`, which must throw a DemucsError of `expectedCase` with payload text `expectedText`.
template <typename Body>
void expectDemucsError(Body body, DemucsError::Case expectedCase, const std::string& expectedText) {
  // Only DemucsError is caught. Another exception type passes through to GoogleTest, which fails
  // the calling test.
  try {
    body();
    ADD_FAILURE() << "no error thrown, expected " << DemucsError::caseName(expectedCase);
  } catch (const DemucsError& error) {
    EXPECT_EQ(error.errorCase(), expectedCase) << error.printedForm();
    EXPECT_EQ(error.text(), expectedText);
  }
}

TEST(DemucsAudioTest, ValidBuffersKeepTheirSamplesAndLayout) {
  // No samples is valid input: 0 divides by 2 channels, giving 0 frames while the layout is kept.
  const DemucsAudio empty({}, 2, 44100);
  EXPECT_EQ(empty.frameCount(), 0);
  EXPECT_EQ(empty.channels(), 2);
  EXPECT_EQ(empty.sampleRate(), 44100);

  const DemucsAudio stereo({1, 2, 3, 4, 5, 6}, 2, 48000);
  EXPECT_EQ(stereo.frameCount(), 3);
  EXPECT_EQ(stereo.channelMajorSamples(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(DemucsAudioTest, CopiesShareTheSampleStorage) {
  const DemucsAudio original(std::vector<float>(1000, 0.5f), 1, 44100);
  const DemucsAudio copy = original;
  // Equal pointers show that the storage is shared; comparing values alone could not tell sharing
  // from a deep copy.
  EXPECT_EQ(copy.channelMajorSamples().data(), original.channelMajorSamples().data());
  EXPECT_EQ(copy, original);
  // 1000 samples also divide by 2, so this buffer constructs and differs from the copy in its
  // channel count alone.
  EXPECT_FALSE(copy == DemucsAudio(std::vector<float>(1000, 0.5f), 2, 44100));
  EXPECT_FALSE(copy == DemucsAudio(std::vector<float>(1000, 0.25f), 1, 44100));
}

TEST(DemucsAudioTest, InvalidConstructionReportsTheFirstFailingCheck) {
  struct Row {
    std::vector<float> samples;
    int64_t channels;
    int64_t sampleRate;
    const char* message;
  };
  // The rows fix the order channels, sampleRate, divisibility. With 3 samples, 2 channels and rate
  // -1 both later checks would fail (3 % 2 is 1), and the rate is reported. Testing channels first
  // also keeps a zero out of the modulo.
  const Row rows[] = {
      {{1, 2, 3}, 2, 44100, "channelMajor.count must be divisible by channels"},
      {{1, 2}, 0, 44100, "channels must be > 0"},
      {{1, 2}, 0, 0, "channels must be > 0"},
      {{1, 2}, -3, 44100, "channels must be > 0"},
      {{1, 2}, 2, 0, "sampleRate must be > 0"},
      {{1, 2, 3}, 2, -1, "sampleRate must be > 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    expectDemucsError([&] { DemucsAudio(row.samples, row.channels, row.sampleRate); },
                      DemucsError::Case::invalidAudioData, row.message);
  }
}

// Omits segmentSeconds and seed, so both take their member defaults, which the next test expects
// to be empty.
DemucsSeparationParameters workerParameters() {
  return {.shifts = 0, .overlap = 0.25f, .split = true, .batchSize = 1};
}

TEST(SeparationParametersTest, InitialiserLeavesOptionalsAbsent) {
  const auto p = workerParameters();
  EXPECT_FALSE(p.segmentSeconds.has_value());
  EXPECT_FALSE(p.seed.has_value());
  EXPECT_EQ(p.validated(), p);
}

TEST(SeparationParametersTest, ValidatedChecksInOrder) {
  // Comparisons with NaN are false, so a check of the form "overlap < 0 || overlap >= 1" would let
  // it through. The NaN rows demand rejection.
  const float nanF = std::numeric_limits<float>::quiet_NaN();
  const double nanD = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    DemucsSeparationParameters parameters;
    const char* message;  // nullptr: passes
  };
  // Values are positional: shifts, overlap, split, segmentSeconds, batchSize, seed. The first row
  // breaks shifts, overlap and batchSize together, and shifts must be the one reported.
  const Row rows[] = {
      {"shifts -1 wins over a bad overlap", {-1, 2.0f, true, std::nullopt, 0}, "shifts must be >= 0"},
      {"overlap 1.0", {0, 1.0f, true, std::nullopt, 1}, "overlap must be in [0, 1)"},
      {"overlap negative", {0, -0.1f, true, std::nullopt, 1}, "overlap must be in [0, 1)"},
      {"overlap NaN", {0, nanF, true, std::nullopt, 1}, "overlap must be in [0, 1)"},
      {"overlap 0.0", {0, 0.0f, true, std::nullopt, 1}, nullptr},
      {"overlap 0.999", {0, 0.999f, true, std::nullopt, 1}, nullptr},
      {"segment 0", {0, 0.25f, true, 0.0, 1}, "segmentSeconds must be > 0 when provided"},
      {"segment negative", {0, 0.25f, true, -2.0, 1}, "segmentSeconds must be > 0 when provided"},
      {"segment NaN", {0, 0.25f, true, nanD, 1}, "segmentSeconds must be > 0 when provided"},
      {"segment +inf", {0, 0.25f, true, inf, 1}, nullptr},
      {"segment wins over batch", {0, 0.25f, true, 0.0, 0}, "segmentSeconds must be > 0 when provided"},
      {"batch 0", {0, 0.25f, true, std::nullopt, 0}, "batchSize must be > 0"},
      {"everything set", {5, 0.5f, false, 4.0, 8, 42}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.message == nullptr) {
      // A throw here escapes the loop and fails the test, so returning at all is part of the
      // check.
      const auto checked = row.parameters.validated();
      EXPECT_EQ(checked.shifts, row.parameters.shifts);
      EXPECT_EQ(checked.batchSize, row.parameters.batchSize);
      EXPECT_EQ(checked.segmentSeconds, row.parameters.segmentSeconds);
      EXPECT_EQ(checked.seed, row.parameters.seed);
    } else {
      expectDemucsError([&] { (void)row.parameters.validated(); },
                        DemucsError::Case::invalidParameter, row.message);
    }
  }
}

TEST(CancelTokenTest, FlagStaysSetOnceCancelled) {
  DemucsCancelToken token;
  EXPECT_FALSE(token.isCancelled());
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  // A second cancel must leave the flag set, not toggle it.
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  // A fresh token starts unset although another was cancelled, so the flag belongs to the token
  // and is not global.
  EXPECT_FALSE(DemucsCancelToken().isCancelled());
}

TEST(CancelTokenTest, CancelFromAnotherThreadIsSeen) {
  DemucsCancelToken token;
  std::thread canceller([&] { token.cancel(); });
  // Joining before the read orders the cancel ahead of it, so no polling is needed, and ends the
  // thread while the token it captured by reference still exists.
  canceller.join();
  EXPECT_TRUE(token.isCancelled());
}

}  // namespace
}  // namespace demucs
