/*
 * Checks the forward and inverse short-time Fourier transforms of DemucsSpectralPair. The forward
 * result is compared with a directly summed DFT of each windowed frame, and the inverse is checked
 * by a round trip back to the samples. Further tests cover the frame count, extra leading axes,
 * output beyond the last frame, the combined planes that the forward transform attaches, and the
 * inputs that must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/spectral_pair.h"
#include "mx/mx.h"
#include "support/naive_layers.h"

namespace {

using demucs::DemucsComplexSpectrogram;
using demucs::DemucsSpectralPair;
using naive::Values;

TEST(SpectralPair, PeriodicHannWindowAndBinCount) {
  const DemucsSpectralPair pair(4096, 1024, true);
  EXPECT_EQ(pair.freqBins, 2049);
  const Values w = pair.windowArray.to_float_vector();
  ASSERT_EQ(w.size(), 4096u);
  // A periodic window starts at 0 and peaks at the middle, but its last sample is above 0; a
  // symmetric one would end at 0.
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[2048], 1.0f);
  EXPECT_GT(w[4095], 0.0f);
  for (int i : {1, 100, 1024, 2047}) {
    EXPECT_NEAR(w[size_t(i)], w[size_t(4096 - i)], 1e-6f) << i;
    EXPECT_NEAR(w[size_t(i)], 0.5 * (1 - std::cos(2 * std::numbers::pi * i / 4096)), 1e-6) << i;
    EXPECT_EQ(pair.windowSquared[size_t(i)], w[size_t(i)] * w[size_t(i)]);
  }
}

TEST(SpectralPair, ForwardMatchesTheWindowedDftOfEachFrame) {
  for (bool center : {true, false}) {
    const int64_t B = 2, C = 1, T = 37, nFFT = 16, hop = 4;
    const DemucsSpectralPair pair(nFFT, hop, center);
    const Values x = naive::randomValues(size_t(B * C * T), 500);
    const DemucsComplexSpectrogram z = pair.stft(mx::array(x, {B, C, T}));
    // With centring, 37 samples grow to 53 and give (53 − 16) / 4 + 1 = 10 frames in integer
    // division; without it there are 6.
    const int64_t pad = center ? nFFT / 2 : 0, Tp = T + 2 * pad, frames = (Tp - nFFT) / hop + 1;
    ASSERT_EQ(z.real.shape(), (mx::Shape{B, C, nFFT / 2 + 1, frames}));
    ASSERT_EQ(z.imag.shape(), z.real.shape());
    const Values re = z.real.to_float_vector(), im = z.imag.to_float_vector();
    const Values w = pair.windowArray.to_float_vector();
    double worst = 0;
    for (int64_t r = 0; r < B * C; ++r)
      for (int64_t f = 0; f < frames; ++f)
        for (int64_t k = 0; k <= nFFT / 2; ++k) {
          double sr = 0, si = 0;
          for (int64_t n = 0; n < nFFT; ++n) {
            int64_t p = f * hop + n - pad;  // reflect without repeating the edge
            if (p < 0) p = -p;
            // The edge sample is not repeated: for T = 37, position 37 maps to 35, just as −1 maps
            // to 1 at the start.
            if (p >= T) p = 2 * T - 2 - p;
            const double v = double(x[size_t(r * T + p)]) * w[size_t(n)];
            sr += v * std::cos(2 * std::numbers::pi * k * n / nFFT);
            // The minus sign comes from the forward kernel e^(−iθ). Neither sum is scaled, so the
            // transform under test must be unnormalised too.
            si -= v * std::sin(2 * std::numbers::pi * k * n / nFFT);
          }
          const size_t i = size_t((r * (nFFT / 2 + 1) + k) * frames + f);
          worst = std::max({worst, std::abs(re[i] - sr), std::abs(im[i] - si)});
        }
    EXPECT_LT(worst, 1e-5) << (center ? "centred" : "not centred");
  }
}

TEST(SpectralPair, FrameCountOfTheCentredTransform) {
  const DemucsSpectralPair pair(4096, 1024, true);
  // Padding adds 2048 samples on each side, so the count is 10240 / 1024 + 1 = 11.
  const DemucsComplexSpectrogram z = pair.stft(mx::zeros({1, 2, 10240}));
  EXPECT_EQ(z.real.shape(), (mx::Shape{1, 2, 2049, 11}));
}

TEST(SpectralPair, InverseOfForwardReproducesEverySample) {
  struct Case {
    int64_t nFFT, T;
  };
  // For nFFT = 64 the reflection reaches 32 samples inwards, so T = 33 is the shortest input that
  // the centred transform accepts.
  for (const auto& c : std::vector<Case>{{64, 1000}, {64, 33}, {4096, 10240}}) {
    const DemucsSpectralPair pair(c.nFFT, c.nFFT / 4, true);
    const Values x = naive::randomValues(size_t(2 * c.T), uint32_t(510 + c.T));
    const mx::array y = pair.istft(pair.stft(mx::array(x, {1, 2, c.T})), c.T);
    ASSERT_EQ(y.shape(), (mx::Shape{1, 2, c.T}));
    const naive::Doubles expected(x.begin(), x.end());
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), expected), 2e-6) << "nFFT " << c.nFFT << " T " << c.T;
  }
}

TEST(SpectralPair, InverseOfRankFiveAndZerosPastTheFrames) {
  const int64_t nFFT = 32, hop = 8, frames = 6;
  const DemucsSpectralPair pair(nFFT, hop, true);
  const mx::Shape shape{1, 4, 2, nFFT / 2 + 1, frames};
  const DemucsComplexSpectrogram z{mx::array(naive::randomValues(size_t(mx::count_of(shape)), 520), shape),
                                   mx::array(naive::randomValues(size_t(mx::count_of(shape)), 521), shape)};
  // Six frames span 32 + 5 · 8 = 72 raw samples. Dropping the 16 of the front padding leaves 56
  // that the frames reach, and the request for 66 goes 10 past them.
  const int64_t rawLength = nFFT + (frames - 1) * hop, covered = rawLength - nFFT / 2;
  const int64_t length = covered + 10;
  const mx::array y = pair.istft(z, length);
  ASSERT_EQ(y.shape(), (mx::Shape{1, 4, 2, length}));
  const Values v = y.to_float_vector();
  for (int64_t row = 0; row < 8; ++row) {
    for (int64_t k = covered; k < length; ++k) EXPECT_EQ(v[size_t(row * length + k)], 0.0f) << k;
    // The last sample that a frame reaches must still carry signal, so the zeros may not begin one
    // step early.
    EXPECT_NE(v[size_t(row * length + covered - 1)], 0.0f);
  }
  // Each source's rows are the rank-4 inverse of that source.
  const DemucsComplexSpectrogram second{mx::take(z.real, 1, 1), mx::take(z.imag, 1, 1)};
  const Values one = pair.istft(second, length).to_float_vector();
  const Values all = mx::take(y, 1, 1).to_float_vector();
  EXPECT_EQ(one, all);
}

TEST(SpectralPair, ForwardPlanesHoldBothPartsAndTheInverseReadsThem) {
  const DemucsSpectralPair pair(32, 8, true);
  const int64_t T = 200;
  const DemucsComplexSpectrogram z = pair.stft(mx::array(naive::randomValues(size_t(3 * T), 530), {1, 3, T}));
  ASSERT_TRUE(z.planes.has_value());
  // Axis 2 holds the real part at 0 and the imaginary part at 1. The other sizes are 32 / 2 + 1 =
  // 17 bins and 200 / 8 + 1 = 26 frames.
  ASSERT_EQ(z.planes->shape(), (mx::Shape{1, 3, 2, 17, 26}));
  EXPECT_EQ(mx::take(*z.planes, 0, 2).to_float_vector(), z.real.to_float_vector());
  EXPECT_EQ(mx::take(*z.planes, 1, 2).to_float_vector(), z.imag.to_float_vector());
  const Values y = pair.istft(z, T).to_float_vector();
  EXPECT_EQ(y, pair.istft(DemucsComplexSpectrogram{z.real, z.imag}, T).to_float_vector());
  // These planes are all zero and have the wrong rank. The result must still come from real and
  // imag; reading the planes would give silence.
  EXPECT_EQ(y, pair.istft(DemucsComplexSpectrogram{z.real, z.imag, mx::zeros({3, 2, 17, 26})}, T).to_float_vector());
}

TEST(SpectralPair, RefusesInputsOutsideItsPreconditions) {
  const DemucsSpectralPair pair(16, 4, true);
  EXPECT_THROW(pair.stft(mx::zeros({2, 40})), demucs::LayerError);      // rank 2
  EXPECT_THROW(pair.stft(mx::zeros({1, 1, 8})), demucs::LayerError);    // not longer than nFFT/2
  // Without centring nothing is padded, so 15 samples cannot fill one frame of 16.
  EXPECT_THROW(DemucsSpectralPair(16, 4, false).stft(mx::zeros({1, 1, 15})), demucs::LayerError);
  // This valid spectrum has 9 bins and 11 frames. The calls below break one condition each: an
  // imaginary part with 3 frames, a missing axis, and 8 bins instead of 9.
  const DemucsComplexSpectrogram ok = pair.stft(mx::zeros({1, 1, 40}));
  EXPECT_THROW(pair.istft({ok.real, mx::zeros({1, 1, 9, 3})}, 40), demucs::LayerError);
  EXPECT_THROW(pair.istft({mx::zeros({1, 8, 11}), mx::zeros({1, 8, 11})}, 40), demucs::LayerError);
  EXPECT_THROW(pair.istft({mx::zeros({1, 1, 8, 11}), mx::zeros({1, 1, 8, 11})}, 40), demucs::LayerError);
  EXPECT_THROW(DemucsSpectralPair(16, 0, true), demucs::LayerError);
}

}  // namespace
