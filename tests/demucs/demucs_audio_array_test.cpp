/*
 * Checks how a DemucsAudio is built from an mx array and read back as one. A two-dimensional array
 * has to survive the round trip with its order, shape and values. Arrays that cannot be audio go
 * through shapeError, which hands the thrown error back so that the test can compare its case or
 * printed text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "demucs/api/demucs_audio.h"
#include "demucs/api/demucs_error.h"
#include "mx/mx.h"

namespace demucs {
namespace {

// Returns a copy of the error thrown by the constructor. If nothing is thrown, the failure is
// recorded and cancelled() is returned, which matches none of the expected errors.
DemucsError shapeError(const mx::array& tensor, int64_t sampleRate) {
  try {
    DemucsAudio audio(tensor, sampleRate);
    ADD_FAILURE() << "accepted an array of rank " << tensor.ndim();
  } catch (const DemucsError& error) {
    return error;
  }
  return DemucsError::cancelled();
}

TEST(DemucsAudioArrayTest, TwoDimensionalArraysAreReadChannelMajor) {
  const mx::array tensor({0, 1, 2, 3, 4, 10, 11, 12, 13, 14}, mx::Shape{2, 5});
  const DemucsAudio audio(tensor, 44100);
  EXPECT_EQ(audio.channels(), 2);
  EXPECT_EQ(audio.frameCount(), 5);
  EXPECT_EQ(audio.channelMajorSamples(), (std::vector<float>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14}));

  const mx::array back = audio.toArray();
  EXPECT_EQ(back.shape(), (mx::Shape{2, 5}));
  EXPECT_EQ(back.dtype(), mx::float32);
  EXPECT_EQ(back.to_float_vector(), audio.channelMajorSamples());
}

TEST(DemucsAudioArrayTest, OtherRanksAndBadCountsAreRejected) {
  const auto oneD = shapeError(mx::array({1, 2, 3, 4}), 44100);
  EXPECT_EQ(oneD.errorCase(), DemucsError::Case::invalidAudioShape);
  EXPECT_EQ(oneD.shape(), (std::vector<int64_t>{4}));
  EXPECT_EQ(oneD.description(), "Expected audio tensor shape [channels, time], got [4].");

  const auto threeD = shapeError(mx::array({1, 2, 3, 4, 5, 6}, mx::Shape{1, 2, 3}), 44100);
  EXPECT_EQ(threeD.printedForm(), "invalidAudioShape([1, 2, 3])");

  const auto scalar = shapeError(mx::array(1.0f), 44100);
  EXPECT_EQ(scalar.printedForm(), "invalidAudioShape([])");

  // Two dimensions pass the shape check and meet the buffer checks.
  const auto noChannels = shapeError(mx::array(std::vector<float>{}, mx::Shape{0, 5}), 44100);
  EXPECT_EQ(noChannels.printedForm(), "invalidAudioData(\"channels must be > 0\")");
  // The shape [2, 1] is valid, so only the rate of 0 can be refused here.
  const auto noRate = shapeError(mx::array({1, 2}, mx::Shape{2, 1}), 0);
  EXPECT_EQ(noRate.printedForm(), "invalidAudioData(\"sampleRate must be > 0\")");
}

}  // namespace
}  // namespace demucs
