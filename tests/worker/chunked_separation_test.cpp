/*
 * Checks how a stereo signal is padded, cut into overlapping chunks, windowed, summed and brought
 * back to its original level. Most tests pass each chunk through unchanged, so the output must
 * equal the input wherever some window has weight. Small sizes make the layout easy to work out by
 * hand, and the remaining cases cover peaks, non-finite samples, an empty request and positions
 * without weight.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "worker/mdx/chunked_separation.h"
#include "worker/mdx/mdx_tables.h"

namespace vora {
namespace {

// Returns the chunk as it came, so any difference in the output stems from the chunking, windowing
// or gain.
std::vector<float> identity(const std::vector<float>& in) { return in; }

// Interleaved stereo test signal: distinct, smooth channels.
std::vector<float> stereo(int64_t frames, float amplitude) {
  std::vector<float> x(static_cast<size_t>(2 * frames));
  for (int64_t i = 0; i < frames; ++i) {
    x[2 * i] = amplitude * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    x[2 * i + 1] = amplitude * static_cast<float>(std::cos(0.003 * static_cast<double>(i)));
  }
  return x;
}

TEST(ChunkedSeparation, WorkedExampleOf441000Frames) {
  const int64_t C = 130560, F = 2048;
  const std::vector<float> x = stereo(441000, 0.5f);
  // An overlap of 0.25 gives a stride of 97920, three quarters of C.
  ChunkedSeparation job(x, C, F, chunkStride(0.25f, C));
  EXPECT_EQ(job.gain(), 1.0f);
  EXPECT_EQ(job.edge(), 1024);
  EXPECT_EQ(job.useful(), 128512);
  // 441000 leaves 55464 after three useful lengths of 128512, and 128512 - 55464 = 73048. Adding
  // an edge of 1024 at both ends gives the 516096 below.
  EXPECT_EQ(job.tailPad(), 73048);
  EXPECT_EQ(job.padded(), 516096);
  ASSERT_EQ(job.count(), 6);
  const std::vector<int64_t> starts = {0, 97920, 195840, 293760, 391680, 489600};
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ(job.start(k), starts[k]);
  // The last chunks are cut at the padded end: 516096 - 489600 = 26496 and 516096 - 391680 =
  // 124416. Chunk 3 ends at 424320 and stays whole.
  EXPECT_EQ(job.length(5), 26496);
  EXPECT_EQ(job.length(4), 124416);
  EXPECT_EQ(job.length(3), C);

  std::vector<double> progress;
  // Progress is reported after each of the six chunks and once more at the end, hence seven values
  // with 1.0 twice.
  std::vector<float> y = separateChunks(job, identity, [&](double f) { progress.push_back(f); });
  const std::vector<double> expected = {0.16666666666666666, 0.3333333333333333, 0.5,
                                        0.6666666666666666,  0.8333333333333334, 1.0, 1.0};
  EXPECT_EQ(progress, expected);
  ASSERT_EQ(y.size(), x.size());
  for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-6f) << i;
}

TEST(ChunkedSeparation, FeedsChannelMajorChunksPaddedWithZeros) {
  // C 12, F 4: e 2, g 8; N 3: r 5, G 12; stride 12: one chunk.
  const std::vector<float> x = {0.25f, -0.25f, 0.5f, -0.5f, 0.75f, -0.75f};
  ChunkedSeparation job(x, 12, 4, 12);
  ASSERT_EQ(job.count(), 1);
  std::vector<float> in;
  job.fillInput(0, in);
  // All of the left channel comes first, then all of the right, each starting after two zeros for
  // the edge.
  const std::vector<float> expected = {0, 0, 0.25f, 0.5f, 0.75f, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, -0.25f, -0.5f, -0.75f, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(in, expected);
}

TEST(ChunkedSeparation, TailPadIsAWholeUsefulLengthForMultiples) {
  const std::vector<float> x(2 * 16, 0.1f);  // N 16 = 2g with C 12, F 4
  // 16 is a multiple of 8, so the remainder is 0 and the pad becomes 8 - 0 = 8, not 0.
  ChunkedSeparation job(x, 12, 4, 6);
  EXPECT_EQ(job.tailPad(), 8);
  EXPECT_EQ(job.padded(), 2 + 16 + 8 + 2);
}

TEST(ChunkedSeparation, PeakGainIsUndone) {
  struct Case {
    float peak;
    float gain;
  };
  const float ninety = std::bit_cast<float>(0x3F666666u);
  // A peak of 1.8 is halved, while the two lower peaks keep gain 1: quiet audio is not raised.
  for (const Case& c : {Case{1.8f, 0.5f}, Case{ninety, 1.0f}, Case{0.3f, 1.0f}}) {
    std::vector<float> x = stereo(1000, 0.1f);
    // Odd indices are the right channel and even ones the left, so the peak occurs in both
    // channels and with both signs.
    x[777] = c.peak;
    x[778] = -c.peak;
    ChunkedSeparation job(x, 64, 16, 40);
    EXPECT_EQ(job.gain(), c.gain) << c.peak;
    std::vector<float> seen;  // the audio handed to the network is scaled
    std::vector<float> y = separateChunks(
        job,
        [&](const std::vector<float>& in) {
          for (float v : in) seen.push_back(std::fabs(v));
          return in;
        },
        [](double) {});
    EXPECT_FLOAT_EQ(*std::max_element(seen.begin(), seen.end()), c.peak * c.gain);
    // The output is compared with the unscaled input, so the gain must have been divided out
    // again.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-5f) << c.peak << " " << i;
  }
}

TEST(ChunkedSeparation, NonFiniteValuesStayOutOfThePeak) {
  std::vector<float> x = stereo(500, 0.1f);
  x[100] = std::numeric_limits<float>::infinity();
  x[301] = -std::numeric_limits<float>::infinity();
  x[402] = std::numeric_limits<float>::quiet_NaN();
  x[600] = 1.8f;
  EXPECT_EQ(finitePeak(x.data(), x.size()), 1.8f);
  ChunkedSeparation job(x, 64, 16, 40);
  // An infinite peak would have driven the gain to zero; the finite 1.8 sets it instead.
  EXPECT_EQ(job.gain(), 0.5f);
  std::vector<float> y = separateChunks(job, identity, [](double) {});
  for (size_t i = 0; i < x.size(); ++i) {
    // Only the three damaged samples are exempt, so their neighbours must come through intact.
    if (i == 100 || i == 301 || i == 402) continue;
    ASSERT_NEAR(y[i], x[i], 1e-5f) << i;
  }
  EXPECT_EQ(y[100], std::numeric_limits<float>::infinity());
}

TEST(ChunkedSeparation, EmptyRequestRunsSilentChunksAndGivesNothing) {
  const int64_t C = 130560;
  ChunkedSeparation job({}, C, 2048, chunkStride(0.25f, C));
  // With no frames the tail pad is a whole useful length: 1024 + 128512 + 1024 = 130560. Starts 0
  // and 97920 both lie inside it, which gives two chunks.
  EXPECT_EQ(job.padded(), C);
  ASSERT_EQ(job.count(), 2);
  EXPECT_EQ(job.start(1), 97920);
  int calls = 0;
  std::vector<double> progress;
  std::vector<float> y = separateChunks(
      job,
      [&](const std::vector<float>& in) {
        ++calls;
        EXPECT_TRUE(std::all_of(in.begin(), in.end(), [](float v) { return v == 0.0f; }));
        return in;
      },
      [&](double f) { progress.push_back(f); });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0, 1.0}));
  EXPECT_TRUE(y.empty());
}

TEST(ChunkedSeparation, SamplesWithoutWeightComeOutAsZero) {
  // Stride C: where one chunk ends and the next begins both windows are 0.
  const int64_t C = 32, F = 8;
  const std::vector<float> x = stereo(100, 0.5f);
  // The edge is 4 and the padded length 4 + 100 + 20 + 4 = 128, so four chunks meet without
  // overlapping.
  ChunkedSeparation job(x, C, F, C);
  std::vector<float> y = separateChunks(job, identity, [](double) {});
  int zeros = 0;
  for (int64_t i = 0; i < 100; ++i) {
    const int64_t pos = job.edge() + i;  // position in the padded buffers
    // The symmetric window is 0 at both ends, so positions such as 31 and 32 have a weight sum of
    // 0 and must give 0, not a division by zero.
    if (pos % C == 0 || pos % C == C - 1) {
      EXPECT_EQ(y[2 * i], 0.0f) << i;
      EXPECT_EQ(y[2 * i + 1], 0.0f) << i;
      ++zeros;
    } else {
      EXPECT_NEAR(y[2 * i], x[2 * i], 1e-5f) << i;
    }
  }
  // Makes sure the zero branch was really taken.
  EXPECT_GT(zeros, 0);
  // A stride above C leaves whole stretches without weight.
  ChunkedSeparation gaps(x, C, F, 2 * C);
  std::vector<float> z = separateChunks(gaps, identity, [](double) {});
  for (int64_t i = 0; i < 100; ++i) {
    const int64_t pos = gaps.edge() + i;
    // Chunks start at 0 and 64 and cover 32 positions each, so 32 to 63 and 96 onwards belong to
    // none.
    if (pos % (2 * C) >= C) EXPECT_EQ(z[2 * i], 0.0f) << i;
  }
}

TEST(ChunkedSeparation, ShortLastChunkUsesItsOwnWindow) {
  // G 28 with C 16, stride 12: starts 0, 12, 24; the last chunk holds 4 samples.
  const std::vector<float> x = stereo(12, 0.5f);  // e 4, g 8, r 4: G 4 + 12 + 4 + 4 = 24
  ChunkedSeparation job(x, 16, 8, 12);
  ASSERT_EQ(job.padded(), 24);
  ASSERT_EQ(job.count(), 2);
  // Chunk 1 starts at 12 and the padded length is 24, so it holds 12 samples instead of 16.
  EXPECT_EQ(job.length(1), 12);
  // The buffer still has the full size of two channels by 16 samples, although only 12 per channel
  // are used.
  std::vector<float> ones(32, 1.0f);
  job.accumulate(1, ones.data());
  // Only chunk 1 contributed: out / wsum is 1 wherever its short window is positive.
  std::vector<float> y = job.result();
  const std::vector<float> v = symmetricHann(12);
  for (int64_t i = 0; i < 12; ++i) {
    const int64_t pos = 4 + i;
    // Position 12 meets the window's zero end and gives 0; positions 13 to 15 give 1. Earlier
    // positions belong to chunk 0, which was never accumulated.
    if (pos >= 12 && v[pos - 12] > 0) {
      EXPECT_FLOAT_EQ(y[2 * i], 1.0f) << i;
    } else {
      EXPECT_EQ(y[2 * i], 0.0f) << i;
    }
  }
}

}  // namespace
}  // namespace vora
