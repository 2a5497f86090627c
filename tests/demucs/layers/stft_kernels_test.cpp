/*
 * Compares the short-time Fourier kernels with plain double-precision sums written out in the
 * tests. Random signals go through stftPlanes and random spectra through istftFromPlanes, and the
 * largest absolute difference from a direct DFT, or from an overlap-add of inverse DFTs, must stay
 * tiny. Spectra are laid out as [rows, 2, bins, frames], real plane first. Seeds come from the
 * case index, so inserting a case changes the data of those behind it. Two further tests pass
 * arguments that do not fit and expect LayerError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "demucs/layers/layer_error.h"
#include "demucs/layers/stft_kernels.h"
#include "mx/mx.h"
#include "support/naive_layers.h"

namespace {

using demucs::Reflection;
using naive::Doubles;
using naive::Values;

// Periodic form: the divisor is n, not n - 1. For n = 16 the window is 0 at i = 0 and peaks at 1
// for i = 8, and the last value is not 0.
Values hann(int64_t n) {
  Values w(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) w[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n)));
  return w;
}

// The kernel takes the squared window as its own argument, and the reference sums the same float
// values, so both divide by the same envelope.
Values squares(const Values& w) {
  Values s(w.size());
  for (size_t i = 0; i < w.size(); ++i) s[i] = w[i] * w[i];
  return s;
}

// The sample a padded position reads, one reflection step after the other.
int64_t padded(int64_t p, const std::vector<Reflection>& steps) {
  // Steps run from the outermost padding inwards. With {8, 312} then {6, 300}, position 0 becomes
  // -8, reflects to 8, then 8 - 6 = 2 is the sample read.
  for (const Reflection& r : steps) {
    int64_t q = p - r.offset;
    // Mirrors about index 0 without repeating the edge sample, so -1 reads 1. Clamping stops at
    // the far end: length 5 and q = -6 give 4.
    if (q < 0) q = r.clamped ? std::min(r.length - 1, -q) : -q;
    // Mirrors about the last sample: with length 37, q = 37 reads 35. For length 1 the formula
    // gives -1, which clamping raises to 0.
    if (q >= r.length) q = r.clamped ? std::max<int64_t>(2 * r.length - 2 - q, 0) : 2 * r.length - 2 - q;
    p = q;
  }
  return p;
}

TEST(StftPlanes, MatchTheWindowedDftOfEveryPaddedFrame) {
  struct Case {
    // start is the index of the first frame wanted and keep the number of low bins returned. An
    // nFFT of 16 has 16 / 2 + 1 = 9 bins, so keep 8 drops the top one.
    int64_t rows, T, nFFT, hop, start, count, keep;
    std::vector<Reflection> padding;
  };
  const std::vector<Case> cases = {
      {2, 50, 16, 4, 0, 9, 9, {}},                               // the signal's own frames, every bin
      {1, 37, 16, 4, 0, 10, 9, {{8, 37, false}}},                 // centred
      {3, 300, 16, 4, 2, 75, 8, {{8, 312, false}, {6, 300, true}}},  // the hybrid networks' spec: blocks of frames
      {2, 5, 16, 4, 2, 2, 8, {{8, 20, false}, {6, 5, true}}},     // a signal shorter than its padding
      {1, 1, 16, 4, 2, 1, 8, {{8, 16, false}, {6, 1, true}}},
      {1, 61, 15, 5, 1, 9, 8, {{7, 61, false}}},                  // odd nFFT, later first frame
      {2, 40, 16, 4, 0, 0, 9, {}},                               // no frame
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(c);
    const Values x = naive::randomValues(size_t(k.rows * k.T), uint32_t(600 + c));
    const Values w = hann(k.nFFT);
    const mx::array planes = demucs::stftPlanes(mx::array(x, {k.rows, k.T}), w, k.hop, k.start, k.count, k.padding, k.keep);
    ASSERT_EQ(planes.shape(), (mx::Shape{k.rows, 2, k.keep, k.count}));
    Doubles want(size_t(k.rows * 2 * k.keep * k.count));
    for (int64_t r = 0; r < k.rows; ++r)
      for (int64_t j = 0; j < k.count; ++j)
        for (int64_t b = 0; b < k.keep; ++b) {
          double re = 0, im = 0;
          for (int64_t i = 0; i < k.nFFT; ++i) {
            // Frames are placed in the padded signal, then mapped back. In the third case frame 2
            // starts at 2 * 4 = 8, which is 0 after the first step and -6, reflected to 6, after
            // the second.
            const double v = double(w[size_t(i)]) * x[size_t(r * k.T + padded((k.start + j) * k.hop + i, k.padding))];
            re += v * std::cos(2 * std::numbers::pi * double(b * i) / double(k.nFFT));
            // The minus sign belongs to the forward transform; the inverse test below uses the
            // opposite rotation.
            im -= v * std::sin(2 * std::numbers::pi * double(b * i) / double(k.nFFT));
          }
          want[size_t(((r * 2 + 0) * k.keep + b) * k.count + j)] = re;
          want[size_t(((r * 2 + 1) * k.keep + b) * k.count + j)] = im;
        }
    EXPECT_LT(naive::maxAbsDiff(planes.to_float_vector(), want), 1e-5);
  }
}

TEST(StftPlanes, RefuseFramesOutsideTheSignal) {
  const Values w = hann(16);
  const mx::array x = mx::zeros({1, 40});
  EXPECT_THROW(demucs::stftPlanes(x, w, 4, 0, 8, {}, 9), demucs::LayerError);  // frame 7 ends at 44
  // The step reflects 8 samples out of a signal of 6 and is not clamped. The clamped step {6, 5,
  // true} above is accepted.
  EXPECT_THROW(demucs::stftPlanes(mx::zeros({1, 6}), w, 4, 0, 1, {{8, 6, false}}, 9), demucs::LayerError);
  EXPECT_THROW(demucs::stftPlanes(x, w, 4, 0, 2, {}, 10), demucs::LayerError);  // more bins than 9
  EXPECT_THROW(demucs::stftPlanes(x, w, 4, 0, 2, {{8, 41, false}}, 9), demucs::LayerError);  // not x's length
  EXPECT_THROW(demucs::stftPlanes(mx::zeros({40}), w, 4, 0, 2, {}, 9), demucs::LayerError);
}

TEST(IstftFromPlanes, MatchTheOverlapAddOfWindowedInverseDfts) {
  struct Case {
    // given frames are stored, with before zero frames ahead of them and zeros up to total behind.
    // start and length cut the result out of the raw overlap-add.
    int64_t N, bins, given, nFFT, hop, before, total, start, length;
  };
  const std::vector<Case> cases = {
      {2, 9, 5, 16, 4, 0, 5, 8, 20},        // every bin and frame, the centred cut
      {3, 8, 70, 16, 4, 2, 74, 14, 280},    // a zero top bin and zero end frames; several output ranges
      {1, 5, 60, 9, 4, 1, 63, 0, 300},      // odd nFFT, a hop that does not divide it
      {2, 3, 6, 4, 2, 0, 6, 1, 20},         // positions past the last frame
      {1, 9, 0, 16, 4, 0, 3, 0, 10},        // only zero frames
      {2, 9, 4, 16, 4, 0, 4, 0, 0},         // nothing to return
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(c);
    const Values p = naive::randomValues(size_t(k.N * 2 * k.bins * k.given), uint32_t(700 + c));
    const Values w = hann(k.nFFT), sq = squares(w);
    const mx::array y = demucs::istftFromPlanes(mx::array(p, {k.N, 2, k.bins, k.given}), w, sq, k.hop, k.before,
                                                k.total, k.start, k.length);
    ASSERT_EQ(y.shape(), (mx::Shape{k.N, k.length}));
    // With nFFT 4, hop 2 and 6 frames this is 4 + 5 * 2 = 14. That case starts at 1 and asks for
    // 20 samples, so the last 7 must be zero.
    const int64_t rawLength = k.nFFT + (k.total - 1) * k.hop;
    Doubles want(size_t(k.N * k.length), 0.0);
    for (int64_t n = 0; n < k.N; ++n) {
      // The windowed inverse of every frame (zero outside the given ones).
      std::vector<Doubles> frames(size_t(k.total), Doubles(size_t(k.nFFT), 0.0));
      for (int64_t f = k.before; f < k.before + k.given; ++f)
        for (int64_t i = 0; i < k.nFFT; ++i) {
          double s = 0;
          for (int64_t b = 0; b < k.bins; ++b) {
            const double re = p[size_t(((n * 2 + 0) * k.bins + b) * k.given + f - k.before)];
            const double im = p[size_t(((n * 2 + 1) * k.bins + b) * k.given + f - k.before)];
            const double angle = 2 * std::numbers::pi * double(b * i) / double(k.nFFT);
            // Inner bins also stand for their mirror at nFFT - b, hence the factor 2. An odd nFFT
            // has no middle bin, so only bin 0 is an edge there.
            const bool edge = b == 0 || 2 * b == k.nFFT;  // counted once, real part only
            s += (edge ? 1.0 : 2.0) * (re * std::cos(angle) - (edge ? 0.0 : im * std::sin(angle)));
          }
          frames[size_t(f)][size_t(i)] = s / double(k.nFFT) * w[size_t(i)];
        }
      for (int64_t t = 0; t < k.length; ++t) {
        const int64_t raw = k.start + t;
        if (raw >= rawLength) continue;
        double num = 0, den = 0;
        for (int64_t f = 0; f < k.total; ++f) {
          const int64_t i = raw - f * k.hop;
          if (i < 0 || i >= k.nFFT) continue;
          num += frames[size_t(f)][size_t(i)];
          // The envelope counts the zero frames too. Summing over the given frames alone would
          // scale the ends of the signal up.
          den += sq[size_t(i)];
        }
        // The floor matters where the window is 0: raw position 0 is covered by frame 0 alone with
        // w[0] = 0, so this gives 0 / 1e-8 = 0 and not NaN.
        want[size_t(n * k.length + t)] = num / std::max(den, double(1e-8f));
      }
    }
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), want), 2e-5);
    // The same planes as a channels-last network output stores them ([bins, given, N, 2] in
    // memory) give the same values.
    const mx::array stored = mx::contiguous(mx::transpose(mx::array(p, {k.N, 2, k.bins, k.given}), {2, 3, 0, 1}));
    // The permutation {2, 3, 0, 1} undoes itself, so the shape is again [N, 2, bins, given] while
    // the memory order differs.
    const mx::array inPlace = demucs::istftFromPlanes(mx::transpose(stored, {2, 3, 0, 1}), w, sq, k.hop, k.before,
                                                      k.total, k.start, k.length);
    // Exact equality is intended: the memory order of the input must not change the result at all.
    EXPECT_EQ(inPlace.to_float_vector(), y.to_float_vector());
  }
}

// Each call changes one thing in a set that fits: planes [1, 2, 9, 3], hop 4, no frames before, 3
// in total.
TEST(IstftFromPlanes, RefusePlanesThatDoNotFit) {
  const Values w = hann(16), sq = squares(w);
  EXPECT_THROW(demucs::istftFromPlanes(mx::zeros({1, 2, 10, 3}), w, sq, 4, 0, 3, 0, 8), demucs::LayerError);  // 10 bins
  EXPECT_THROW(demucs::istftFromPlanes(mx::zeros({1, 2, 9, 3}), w, sq, 4, 1, 3, 0, 8), demucs::LayerError);   // frame 3 of 3
  EXPECT_THROW(demucs::istftFromPlanes(mx::zeros({1, 3, 9, 3}), w, sq, 4, 0, 3, 0, 8), demucs::LayerError);
  EXPECT_THROW(demucs::istftFromPlanes(mx::zeros({1, 2, 9, 3}), w, sq, 0, 0, 3, 0, 8), demucs::LayerError);
}

}  // namespace
