#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/spectral_pair.h"
#include "demucs/networks/htdemucs_spectral.h"
#include "mx/mx.h"
#include "support/naive_layers.h"

namespace {

using demucs::DemucsComplexSpectrogram;
using demucs::DemucsSpectralPair;
using naive::Values;
namespace ht = demucs::htdemucs;

Values rampSignal(int64_t n) {
  Values v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[size_t(i)] = float(i);
  return v;
}

TEST(HTDemucsSpectral, ReflectPaddingClampsIntoTheSignal) {
  const struct {
    int64_t n, left, right;
    std::vector<float> expected;
  } cases[] = {
      {3, 4, 4, {2, 2, 2, 1, 0, 1, 2, 1, 0, 0, 0}},
      {10, 3, 2, {3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7}},
      {1, 2, 3, {0, 0, 0, 0, 0, 0}},
      {2, 0, 0, {0, 1}},
  };
  for (const auto& tc : cases) {
    const mx::array x(rampSignal(tc.n), {1, 1, tc.n});
    const mx::array y = ht::reflectPad1D3D(x, tc.left, tc.right);
    EXPECT_EQ(y.shape(), (mx::Shape{1, 1, tc.left + tc.n + tc.right}));
    EXPECT_EQ(y.to_float_vector(), tc.expected) << tc.n << " " << tc.left << " " << tc.right;
  }
  // Every row of every batch item takes the same indices.
  const mx::array two(Values{0, 1, 2, 10, 11, 12}, {2, 1, 3});
  EXPECT_EQ(ht::reflectPad1D3D(two, 1, 1).to_float_vector(), (Values{1, 0, 1, 2, 1, 11, 10, 11, 12, 11}));

  const mx::array empty = mx::zeros({1, 2, 0});
  EXPECT_EQ(ht::reflectPad1D3D(empty, 0, 0).shape(), (mx::Shape{1, 2, 0}));
  EXPECT_THROW(ht::reflectPad1D3D(empty, 1, 0), demucs::LayerError);
  EXPECT_THROW(ht::reflectPad1D3D(mx::zeros({2, 3}), 1, 1), demucs::LayerError);
}

// The padded transform written from its definition: clamped reflection by pad and pad + le·h − T,
// ordinary reflection by nFFT/2 for the centring, windowed DFT, bins below nFFT/2 and frames
// 2 ... le + 1.
TEST(HTDemucsSpectral, SpecMatchesANaiveTransformOfThePaddedSignal) {
  const int64_t nFFT = 16, h = 4, pad = 6;
  const DemucsSpectralPair pair(nFFT, h, true);
  const Values w = pair.windowArray.to_float_vector();
  for (int64_t T : {1, 5, 16, 37}) {
    const int64_t B = 2, C = 2;
    const Values x = naive::randomValues(size_t(B * C * T), 40 + uint32_t(T));
    const DemucsComplexSpectrogram z = ht::spec(pair, mx::array(x, {B, C, T}));
    const int64_t le = (T + h - 1) / h;
    ASSERT_EQ(z.real.shape(), (mx::Shape{B, C, nFFT / 2, le})) << T;
    const Values re = z.real.to_float_vector(), im = z.imag.to_float_vector();
    const int64_t P = le * h + 2 * pad;
    double worst = 0;
    for (int64_t r = 0; r < B * C; ++r) {
      std::vector<double> padded(static_cast<size_t>(P));
      for (int64_t i = 0; i < P; ++i) {
        int64_t s = i - pad;
        if (s < 0) s = std::min(T - 1, -s);
        if (s >= T) s = std::max<int64_t>(2 * T - 2 - s, 0);
        padded[size_t(i)] = x[size_t(r * T + s)];
      }
      for (int64_t f = 0; f < le; ++f)
        for (int64_t k = 0; k < nFFT / 2; ++k) {
          double sr = 0, si = 0;
          for (int64_t n = 0; n < nFFT; ++n) {
            int64_t p = (f + 2) * h + n - nFFT / 2;
            if (p < 0) p = -p;
            if (p >= P) p = 2 * P - 2 - p;
            const double v = padded[size_t(p)] * w[size_t(n)];
            sr += v * std::cos(2 * std::numbers::pi * double(k * n) / double(nFFT));
            si -= v * std::sin(2 * std::numbers::pi * double(k * n) / double(nFFT));
          }
          const size_t i = size_t((r * (nFFT / 2) + k) * le + f);
          worst = std::max({worst, std::abs(re[i] - sr), std::abs(im[i] - si)});
        }
    }
    EXPECT_LT(worst, 1e-5) << T;
  }
}

// The inverse leaves the two padded frames at each end as zeros, yet their squared window
// still counts in the normalisation: a constant comes back at sample t times
//   g(t) = sum over kept frames of w²(q − f·h) / sum over all frames of w²(q − f·h),
// q = pad + t + nFFT/2. For h = 4 at t = 0 the kept frames see w² at 6 and 2 and the dropped
// ones at 14 and 10, which gives exactly one half; from t = 1.5·h on the front frames no longer
// reach. (A constant has nothing in the dropped top bin, so g is the whole story for it.)
TEST(HTDemucsSpectral, SpecThenIspecKeepsAConstantUpToTheEdgeGainOfTheDroppedFrames) {
  const int64_t nFFT = 16, h = 4, pad = 6;
  const DemucsSpectralPair pair(nFFT, h, true);
  const Values w = pair.windowArray.to_float_vector();
  auto gain = [&](int64_t t, int64_t le) {
    const int64_t q = pad + t + nFFT / 2;
    double kept = 0, all = 0;
    for (int64_t f = 0; f < le + 4; ++f) {
      const int64_t n = q - f * h;
      if (n < 0 || n >= nFFT) continue;
      const double w2 = double(w[size_t(n)]) * w[size_t(n)];
      all += w2;
      if (f >= 2 && f < le + 2) kept += w2;
    }
    return kept / all;
  };
  EXPECT_NEAR(gain(0, 10), 0.5, 1e-7);
  EXPECT_NEAR(gain(6, 10), 1.0, 1e-7);
  EXPECT_LT(gain(5, 10), 1.0 - 1e-4);

  for (int64_t T : {1, 16, 37}) {
    const mx::array y = ht::ispec(pair, ht::spec(pair, mx::full({1, 2, T}, 0.75f)), T);
    ASSERT_EQ(y.shape(), (mx::Shape{1, 2, T}));
    const Values v = y.to_float_vector();
    const int64_t le = (T + h - 1) / h;
    for (int64_t c = 0; c < 2; ++c)
      for (int64_t t = 0; t < T; ++t) {
        EXPECT_NEAR(v[size_t(c * T + t)], 0.75 * gain(t, le), 1e-6) << "T " << T << " t " << t;
      }
  }
}

// Away from the edges (where every covering frame lies inside the signal) a tone that is
// periodic in the frame comes back sample for sample, so the kept frames and the final cut line
// up with the input.
TEST(HTDemucsSpectral, SpecThenIspecReturnsInteriorSamplesInPlace) {
  const int64_t nFFT = 16, h = 4, T = 64;
  const DemucsSpectralPair pair(nFFT, h, true);
  Values x(size_t(2 * T));
  for (int64_t c = 0; c < 2; ++c)
    for (int64_t t = 0; t < T; ++t)
      x[size_t(c * T + t)] = float(0.3 + 0.5 * std::cos(2 * std::numbers::pi * 3 * double(t) / 16 + 0.4 + double(c)));
  const Values v = ht::ispec(pair, ht::spec(pair, mx::array(x, {1, 2, T})), T).to_float_vector();
  for (int64_t c = 0; c < 2; ++c)
    for (int64_t t = 14; t < T - 14; ++t) EXPECT_NEAR(v[size_t(c * T + t)], x[size_t(c * T + t)], 2e-6) << t;
}

TEST(HTDemucsSpectral, IspecTakesOneSpectrogramPerSource) {
  const DemucsSpectralPair pair(16, 4, true);
  const DemucsComplexSpectrogram z{mx::zeros({1, 3, 2, 8, 5}), mx::zeros({1, 3, 2, 8, 5})};
  EXPECT_EQ(ht::ispec(pair, z, 19).shape(), (mx::Shape{1, 3, 2, 19}));
}

TEST(HTDemucsSpectral, MagnitudeInterleavesRealAndImaginaryAndMaskUndoesIt) {
  const int64_t B = 2, C = 2, F = 3, T = 4;
  const Values re = naive::randomValues(size_t(B * C * F * T), 7), im = naive::randomValues(size_t(B * C * F * T), 8);
  const DemucsComplexSpectrogram z{mx::array(re, {B, C, F, T}), mx::array(im, {B, C, F, T})};
  const mx::array x = ht::magnitude(z);
  ASSERT_EQ(x.shape(), (mx::Shape{B, 2 * C, F, T}));
  const Values v = x.to_float_vector();
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t p = 0; p < F * T; ++p) {
        const size_t src = size_t((b * C + c) * F * T + p);
        EXPECT_EQ(v[size_t((b * 2 * C + 2 * c) * F * T + p)], re[src]);
        EXPECT_EQ(v[size_t((b * 2 * C + 2 * c + 1) * F * T + p)], im[src]);
      }
  // One source: [B, 1, 2C, F, T] back to the parts.
  const DemucsComplexSpectrogram back = ht::mask(mx::reshape(x, {B, 1, 2 * C, F, T}));
  EXPECT_EQ(back.real.shape(), (mx::Shape{B, 1, C, F, T}));
  EXPECT_EQ(back.real.to_float_vector(), re);
  EXPECT_EQ(back.imag.to_float_vector(), im);
  EXPECT_THROW(ht::mask(mx::zeros({1, 1, 3, 2, 2})), demucs::LayerError);
}

}  // namespace
