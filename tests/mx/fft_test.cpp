#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "helpers.h"
#include "mx/mx.h"

namespace {

using mxtest::all_close;
using mxtest::random_array;

const double kPi = std::acos(-1.0);

TEST(RealFft, ForwardIsTheUnscaledDftOfTheCutOrPaddedSignal) {
  struct Case {
    int64_t len, n;
  };
  const std::vector<Case> cases = {{8, 8}, {9, 9}, {12, 7}, {5, 8}, {1, 1}, {6, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " -> " + std::to_string(c.n));
    // Transform along axis 0 of [len, 3] and along the last axis of its transpose.
    auto x = random_array({c.len, 3}, static_cast<uint32_t>(c.len * 31 + c.n));
    auto xv = x.to_float_vector();
    const int64_t bins = c.n / 2 + 1;
    std::vector<float> re, im;
    for (int64_t k = 0; k < bins; ++k)
      for (int64_t col = 0; col < 3; ++col) {
        std::complex<double> s = 0;
        for (int64_t t = 0; t < std::min(c.len, c.n); ++t)
          s += double(xv[t * 3 + col]) * std::polar(1.0, -2 * kPi * k * t / c.n);
        re.push_back(static_cast<float>(s.real()));
        im.push_back(static_cast<float>(s.imag()));
      }
    auto X = mx::fft::rfft(x, static_cast<int>(c.n), 0);
    EXPECT_EQ(X.dtype(), mx::complex64);
    EXPECT_EQ(X.shape(), (mx::Shape{bins, 3}));
    EXPECT_TRUE(all_close(mx::real(X), re, 1e-5f, 1e-5f));
    EXPECT_TRUE(all_close(mx::imag(X), im, 1e-5f, 1e-5f));
    auto Xt = mx::fft::rfft(mx::transpose(x), static_cast<int>(c.n), -1);
    EXPECT_TRUE(mxtest::arrays_close(mx::real(Xt), mx::transpose(mx::real(X)), 1e-5f));
    if (c.len == c.n) EXPECT_TRUE(mxtest::arrays_close(mx::real(mx::fft::rfft(mx::transpose(x))), mx::transpose(mx::real(X)), 0));
  }
}

TEST(RealFft, InverseScalesByOneOverNAndIgnoresDcAndNyquistImaginaryParts) {
  for (int n : {8, 9, 2, 1}) {
    SCOPED_TRACE(n);
    const int64_t bins = n / 2 + 1;
    auto re = random_array({2, bins}, 7 + n), im = random_array({2, bins}, 9 + n);
    auto X = mx::make_complex(re, im);
    auto rv = re.to_float_vector(), iv = im.to_float_vector();
    // x[t] = 1/n sum over the full Hermitian spectrum, with DC and Nyquist taken as real.
    std::vector<float> want;
    for (int r = 0; r < 2; ++r)
      for (int t = 0; t < n; ++t) {
        double s = rv[r * bins];
        for (int64_t k = 1; k < bins; ++k) {
          std::complex<double> z(rv[r * bins + k], iv[r * bins + k]);
          bool nyquist = n % 2 == 0 && k == n / 2;
          if (nyquist) s += z.real() * std::cos(kPi * t);
          else s += 2 * (z * std::polar(1.0, 2 * kPi * k * t / n)).real();
        }
        want.push_back(static_cast<float>(s / n));
      }
    auto x = mx::fft::irfft(X, n, -1);
    EXPECT_EQ(x.dtype(), mx::float32);
    EXPECT_EQ(x.shape(), (mx::Shape{2, n}));
    EXPECT_TRUE(all_close(x, want, 1e-5f, 1e-5f));
  }
  // Round trip, and extra bins beyond n/2 + 1 are cut.
  auto sig = random_array({3, 10}, 3);
  auto spec = mx::fft::rfft(sig, 10, 1);
  // Two arguments name the axis: along axis 0 the 3 samples give 2 bins per column.
  EXPECT_EQ(mx::fft::rfft(sig, 0).shape(), (mx::Shape{2, 10}));
  EXPECT_TRUE(mxtest::arrays_close(mx::real(mx::fft::rfft(sig, 1)), mx::real(spec), 0));
  EXPECT_TRUE(mxtest::arrays_close(mx::fft::irfft(spec, 10, 1), sig, 1e-5f));
  auto longer = mx::concatenate({spec, mx::make_complex(mx::ones({3, 2}), mx::ones({3, 2}))}, 1);
  EXPECT_TRUE(mxtest::arrays_close(mx::fft::irfft(longer, 10, 1), sig, 1e-5f));
  auto odd = random_array({4, 7}, 4);
  EXPECT_TRUE(mxtest::arrays_close(mx::fft::irfft(mx::fft::rfft(odd, 7, 1), 7, 1), odd, 1e-5f));
}

// The rows of a transform run in blocks on several threads: many rows (more than a block, not a
// multiple of it), along every axis of a 3-d array (the inner axes strided), against the DFT.
TEST(RealFft, EveryRowOfAManyRowArrayAlongEachAxis) {
  const mx::Shape shape{5, 7, 13};
  auto x = random_array(shape, 11);
  auto xv = x.to_float_vector();
  const int64_t strides[3] = {7 * 13, 13, 1};
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    for (int n : {static_cast<int>(shape[size_t(axis)]), 6}) {  // its length, and cut to 6
      const int64_t bins = n / 2 + 1, len = std::min<int64_t>(n, shape[size_t(axis)]);
      mx::Shape out = shape;
      out[size_t(axis)] = bins;
      std::vector<float> re, im;
      for (int64_t i = 0; i < out[0]; ++i)
        for (int64_t j = 0; j < out[1]; ++j)
          for (int64_t l = 0; l < out[2]; ++l) {
            const int64_t idx[3] = {i, j, l};
            const int64_t k = idx[axis];
            int64_t base = 0;
            for (int d = 0; d < 3; ++d) base += d == axis ? 0 : idx[d] * strides[d];
            std::complex<double> z = 0;
            for (int64_t t = 0; t < len; ++t) z += double(xv[size_t(base + t * strides[axis])]) * std::polar(1.0, -2 * kPi * k * t / n);
            re.push_back(static_cast<float>(z.real()));
            im.push_back(static_cast<float>(z.imag()));
          }
      auto X = mx::fft::rfft(x, n, axis);
      ASSERT_EQ(X.shape(), out);
      EXPECT_TRUE(all_close(mx::real(X), re, 1e-5f, 1e-5f));
      EXPECT_TRUE(all_close(mx::imag(X), im, 1e-5f, 1e-5f));
      // And back, for the uncut length: the inverse of each row, also in blocks.
      if (n == shape[size_t(axis)]) {
        EXPECT_TRUE(mxtest::arrays_close(mx::fft::irfft(X, n, axis), x, 1e-5f));
      }
    }
  }
  // Rows without samples transform to zeros; spectra without bins invert to zeros.
  EXPECT_TRUE(all_close(mx::real(mx::fft::rfft(mx::zeros({40, 0}), 4, 1)), std::vector<float>(40 * 3, 0.0f), 0));
  EXPECT_TRUE(all_close(mx::fft::irfft(mx::make_complex(mx::zeros({3, 0}), mx::zeros({3, 0})), 4, 1),
                        std::vector<float>(3 * 4, 0.0f), 0));
}

TEST(RealFft, HalfInputsAndErrors) {
  auto x = random_array({16}, 5);
  auto X = mx::fft::rfft(mx::astype(x, mx::float16), 16, -1);
  EXPECT_EQ(X.dtype(), mx::complex64);
  EXPECT_TRUE(mxtest::arrays_close(mx::real(X), mx::real(mx::fft::rfft(x, 16, -1)), 2e-2f));
  EXPECT_NE(mxtest::error_text([&] { mx::fft::rfft(x, 0, 0); }), "");
  EXPECT_NE(mxtest::error_text([&] { mx::fft::rfft(x, 8, 1); }), "");
}

}  // namespace
