/*
 * Compares the float32 sine and cosine embeddings with the same formulas evaluated in double
 * precision. naiveSin and naive2D fill flat vectors in the memory order of the library's result
 * without its leading axis of size 1, so maxDiff can compare element by element. Small cases with
 * known values fix the channel order, larger ones test the formulas, and the last test lists the
 * sizes and periods that must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/sin_embedding.h"
#include "mx/mx.h"

namespace {

// The 1-D embedding written from its definition, in double precision: [length, dim].
std::vector<double> naiveSin(int64_t length, int64_t dim, int64_t shift, double period) {
  const int64_t half = dim / 2;
  std::vector<double> out(size_t(length * dim));
  for (int64_t l = 0; l < length; ++l)
    for (int64_t k = 0; k < half; ++k) {
      // The exponent runs from 0 at k = 0 to 1 at the last k, so the slowest wave is divided by
      // the full period. With dim = 2 the divisor half − 1 would be zero.
      const double phase = double(l + shift) / std::pow(period, double(k) / double(half - 1));
      out[size_t(l * dim + k)] = std::cos(phase);
      out[size_t(l * dim + half + k)] = std::sin(phase);
    }
  return out;
}

// The 2-D embedding written from its definition: [dModel, height, width].
std::vector<double> naive2D(int64_t dModel, int64_t height, int64_t width, double period) {
  const int64_t half = dModel / 2;
  std::vector<double> out(size_t(dModel * height * width));
  for (int64_t c = 0; c < dModel; ++c)
    for (int64_t h = 0; h < height; ++h)
      for (int64_t w = 0; w < width; ++w) {
        const bool widthPart = c < half;
        const int64_t j = widthPart ? c : c - half;
        // The integer division gives channels j and j + 1, for even j, the same frequency: one
        // sine and one cosine. For dModel = 8 and period 10000, j = 2 and j = 3 both get
        // 10000^(−2/4) = 0.01.
        const double freq = std::exp(double(2 * (j / 2)) * -std::log(period) / double(half));
        const double phase = double(widthPart ? w : h) * freq;
        out[size_t((c * height + h) * width + w)] = j % 2 == 0 ? std::sin(phase) : std::cos(phase);
      }
  return out;
}

// A size mismatch is recorded as a failure, and the loop then stays within the shorter vector. Two
// empty vectors give 0.
double maxDiff(const std::vector<float>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(double(a[i]) - b[i]));
  return m;
}

TEST(SinEmbedding, OneDimensionalPutsCosineHalfFirst) {
  const mx::array e = demucs::createSinEmbedding(3, 4, 0, 10000.0f);
  ASSERT_EQ(e.shape(), (mx::Shape{1, 3, 4}));
  ASSERT_EQ(e.dtype(), mx::float32);
  const std::vector<float> v = e.to_float_vector();
  // Position 0 has phase 0 throughout, so the cosines are exactly 1 and the sines exactly 0.
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[3], 0.0f);
  EXPECT_NEAR(v[4], std::cos(1.0), 1e-6);
  EXPECT_NEAR(v[5], std::cos(1e-4), 1e-6);
  EXPECT_NEAR(v[6], std::sin(1.0), 1e-6);
  // The value itself is about 1e-4, so the tolerance is tighter than for its neighbours; 1e-6
  // would allow an error of one percent.
  EXPECT_NEAR(v[7], std::sin(1e-4), 1e-8);
}

TEST(SinEmbedding, OneDimensionalMatchesTheDefinitionWithShift) {
  struct Case {
    int64_t length, dim, shift;
    float period;
  };
  // The last case has length 0, which is valid and gives an empty result of shape [1, 0, 4].
  for (const Case& c : {Case{7, 8, 0, 10000.0f}, Case{5, 12, 3, 10000.0f}, Case{4, 6, 11, 50.0f}, Case{0, 4, 0, 10.0f}}) {
    const mx::array e = demucs::createSinEmbedding(c.length, c.dim, c.shift, c.period);
    ASSERT_EQ(e.shape(), (mx::Shape{1, c.length, c.dim}));
    EXPECT_LT(maxDiff(e.to_float_vector(), naiveSin(c.length, c.dim, c.shift, c.period)), 2e-6) << c.dim << " " << c.shift;
  }
}

TEST(SinEmbedding, TwoDimensionalWidthChannelsFirstSineOnEven) {
  const mx::array e = demucs::create2DSinEmbedding(8, 2, 3, 10000.0f);
  ASSERT_EQ(e.shape(), (mx::Shape{1, 8, 2, 3}));
  const std::vector<float> v = e.to_float_vector();
  // The batch axis has size 1 and drops out of the index; 2 and 3 are the height and width.
  auto at = [&](int c, int h, int w) { return double(v[size_t((c * 2 + h) * 3 + w)]); };
  for (int h = 0; h < 2; ++h)
    for (int w = 0; w < 3; ++w) {
      EXPECT_NEAR(at(0, h, w), std::sin(w), 1e-6);
      EXPECT_NEAR(at(1, h, w), std::cos(w), 1e-6);
      EXPECT_NEAR(at(2, h, w), std::sin(0.01 * w), 1e-6);
      EXPECT_NEAR(at(3, h, w), std::cos(0.01 * w), 1e-6);
      // The second half of the channels repeats the pattern with the row index in place of the
      // column index.
      EXPECT_NEAR(at(4, h, w), std::sin(h), 1e-6);
      EXPECT_NEAR(at(5, h, w), std::cos(h), 1e-6);
      EXPECT_NEAR(at(6, h, w), std::sin(0.01 * h), 1e-6);
      EXPECT_NEAR(at(7, h, w), std::cos(0.01 * h), 1e-6);
    }
  // A wider case against the definition, with rows and columns of different sizes.
  EXPECT_LT(maxDiff(demucs::create2DSinEmbedding(16, 5, 7, 1000.0f).to_float_vector(), naive2D(16, 5, 7, 1000.0)), 4e-6);
}

TEST(SinEmbedding, RefusesSizesAndPeriodsThatGiveNoEmbedding) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct OneD {
    int64_t length, dim;
    float period;
  };
  // An odd dim cannot be split into halves, and dim = 2 leaves a single frequency with no spacing
  // to compute.
  for (const OneD& c : {OneD{3, 5, 10.0f}, OneD{3, 2, 10.0f}, OneD{3, 0, 10.0f}, OneD{-1, 4, 10.0f}, OneD{3, 4, 0.0f},
                        OneD{3, 4, -5.0f}, OneD{3, 4, nan}, OneD{3, 4, inf}}) {
    EXPECT_THROW(demucs::createSinEmbedding(c.length, c.dim, 0, c.period), demucs::LayerError)
        << c.length << " " << c.dim << " " << c.period;
  }
  struct TwoD {
    int64_t dModel, height, width;
    float period;
  };
  // With dModel = 6 each half has 3 channels, which cannot form sine and cosine pairs. Zero and −4
  // are multiples of 4, so divisibility alone is not a sufficient check.
  for (const TwoD& c : {TwoD{6, 2, 2, 10.0f}, TwoD{0, 2, 2, 10.0f}, TwoD{-4, 2, 2, 10.0f}, TwoD{8, -1, 2, 10.0f},
                        TwoD{8, 2, -1, 10.0f}, TwoD{8, 2, 2, 0.0f}, TwoD{8, 2, 2, nan}, TwoD{8, 2, 2, -inf}}) {
    EXPECT_THROW(demucs::create2DSinEmbedding(c.dModel, c.height, c.width, c.period), demucs::LayerError)
        << c.dModel << " " << c.height << " " << c.width << " " << c.period;
  }
}

}  // namespace
