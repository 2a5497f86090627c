#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "worker/mdx/mdx_tables.h"

namespace vora {
namespace {

TEST(MdxTables, FrameIndexTableOfTheWorkedConfiguration) {
  // n_fft 2048, hop 512, dim_t 256: chunk 130,560.
  std::vector<int32_t> idx = frameIndexTable(256, 2048, 512, 130560);
  ASSERT_EQ(idx.size(), 256u * 2048u);
  EXPECT_EQ(idx[0], 1024);            // reflected from −1024
  EXPECT_EQ(idx[1023], 1);            // sample −1 reads sample 1
  EXPECT_EQ(idx[1024], 0);
  EXPECT_EQ(idx.back(), 129535);      // position 131,583 reflected
  EXPECT_EQ(idx[255 * 2048 + 1023], 130559);  // the last frame is centred on position chunk,
  EXPECT_EQ(idx[255 * 2048 + 1024], 130558);  // which reads sample chunk − 2
  auto [lo, hi] = std::minmax_element(idx.begin(), idx.end());
  EXPECT_EQ(*lo, 0);
  EXPECT_EQ(*hi, 130559);
}

TEST(MdxTables, FrameIndexTableStaysInsideTheChunkAtTheLimit) {
  // The smallest useful length: chunk 9, n_fft 8, hop 1.
  std::vector<int32_t> idx = frameIndexTable(10, 8, 1, 9);
  for (int32_t v : idx) {
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 9);
  }
  const std::vector<int32_t> frame0 = {4, 3, 2, 1, 0, 1, 2, 3};
  EXPECT_EQ(std::vector<int32_t>(idx.begin(), idx.begin() + 8), frame0);
  const std::vector<int32_t> frame9 = {5, 6, 7, 8, 7, 6, 5, 4};
  EXPECT_EQ(std::vector<int32_t>(idx.end() - 8, idx.end()), frame9);
}

TEST(MdxTables, Windows) {
  std::vector<float> p = periodicHann(8);
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_EQ(p[4], 1.0f);
  EXPECT_FLOAT_EQ(p[2], 0.5f);
  EXPECT_FLOAT_EQ(p[7], static_cast<float>(0.5 - 0.5 * std::cos(7 * 6.283185307179586 / 8)));
  EXPECT_GT(p[7], 0.0f);  // periodic: the last value is not 0

  std::vector<float> s = symmetricHann(9);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(s[8], 0.0f);
  EXPECT_EQ(s[4], 1.0f);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(s[i], s[8 - i]);
  EXPECT_EQ(symmetricHann(1), std::vector<float>{0.0f});
  EXPECT_EQ(symmetricHann(2), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_TRUE(symmetricHann(0).empty());
}

TEST(MdxTables, InverseEnvelopeInvertsTheSummedSquaredWindow) {
  // With hop = n_fft / 4 the squared periodic Hann sums to 1.5 wherever four frames overlap.
  const int64_t F = 64, h = 16, T = 12, C = h * (T - 1);
  std::vector<float> inv = inverseEnvelope(periodicHann(F), T, h, C);
  ASSERT_EQ(inv.size(), static_cast<size_t>(C));
  for (int64_t i = F / 2; i < C - F / 2; ++i) EXPECT_NEAR(inv[i], 1.0f / 1.5f, 1e-6f) << i;
  // Near the edges fewer frames overlap: the envelope is smaller, its reciprocal larger.
  EXPECT_GT(inv[0], 1.0f / 1.5f);
  EXPECT_GT(inv[C - 1], 1.0f / 1.5f);
}

TEST(MdxTables, InverseEnvelopeFloorsGaps) {
  // n_fft 4, hop 4: the window's zero at tap 0 of every frame leaves zeros in the envelope.
  std::vector<float> inv = inverseEnvelope(periodicHann(4), 3, 4, 8);
  EXPECT_FLOAT_EQ(inv[2], 1.0f / std::bit_cast<float>(0x2D2FEBFFu));  // position 4: tap 0 of frame 1
  EXPECT_TRUE(std::all_of(inv.begin(), inv.end(), [](float v) { return std::isfinite(v); }));
}

TEST(MdxTables, LowCutMask) {
  EXPECT_EQ(lowCutMask(2), (std::vector<float>{0, 0}));
  EXPECT_EQ(lowCutMask(3), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(lowCutMask(6), (std::vector<float>{0, 0, 0, 1, 1, 1}));
}

TEST(MdxTables, ChunkStrideInSinglePrecision) {
  EXPECT_EQ(chunkStride(0.25f, 130560), 97920);
  EXPECT_EQ(chunkStride(0.0f, 130560), 130560);
  EXPECT_EQ(chunkStride(-1.0f, 10), 20);
  EXPECT_EQ(chunkStride(1.0f, 10), 0);
  EXPECT_EQ(chunkStride(-1e30f, 10), int64_t{1} << 62);
}

}  // namespace
}  // namespace vora
