/*
 * Feeds the same random inputs to the fused group norms, the 2x and half resamplers and the ISTFT
 * overlap-add kernel on one side and to plain double-precision loops on the other, then bounds the
 * largest difference. The reference loops come from the naive helpers or are written out here; the
 * resampler references borrow the library's own taps, so the taps are first tested against their
 * formula. Further tests pin the refusals: exact messages for bad channel counts, and just the
 * exception type for bad ranks, empty signals and inconsistent kernel parameters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <thread>

#include "demucs/layers/fused_kernels.h"
#include "demucs/layers/layer_error.h"
#include "mx/mx.h"
#include "support/naive_layers.h"

namespace {

using demucs::LayerError;
using naive::Values;

// Turns a refusal into a comparable string. A call that does not throw yields "no error", so a
// missing check shows up as a text mismatch; exceptions of other types pass through and fail the
// test.
template <class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const LayerError& e) {
    return e.what();
  }
  return "no error";
}

TEST(FusedGroupNorms, GeluAndGluMatchTheDefinitionsOnEveryLayout) {
  struct Case {
    mx::Shape shape;
    int G;
  };
  // The group counts cover one group, several channels per group and one channel per group (G 8
  // with 8 channels). Each channel count is even because the GLU half of the loop needs it.
  const std::vector<Case> cases{{{2, 8, 5}, 1}, {{2, 8, 5}, 4}, {{2, 8, 5}, 8}, {{1, 4, 3, 5}, 1}, {{3, 6}, 2}};
  uint32_t seed = 100;
  for (const auto& c : cases) {
    // Axes after the channels are flattened into L: {1, 4, 3, 5} gives 60 / 4 = 15, and {3, 6} has
    // no such axis and gives 1.
    const int64_t B = c.shape[0], C = c.shape[1], L = mx::count_of(c.shape) / (B * C);
    const Values x = naive::randomValues(size_t(B * C * L), seed++, -2.0f, 3.0f);
    const Values w = naive::randomValues(size_t(C), seed++), b = naive::randomValues(size_t(C), seed++);
    const auto norm = naive::groupNormNCL(x, B, C, L, c.G, w, b, 1e-5);
    naive::Doubles gelu(norm.size()), glu(norm.size() / 2);
    for (size_t i = 0; i < norm.size(); ++i) gelu[i] = naive::gelu(norm[i]);
    // GLU multiplies channel ch by the sigmoid of channel ch + C / 2, both taken after normalising
    // over the full C channels. With C = 8, output channel 1 is norm channel 1 gated by norm
    // channel 5.
    for (int64_t bb = 0; bb < B; ++bb)
      for (int64_t ch = 0; ch < C / 2; ++ch)
        for (int64_t l = 0; l < L; ++l)
          glu[(bb * C / 2 + ch) * L + l] =
              norm[(bb * C + ch) * L + l] * naive::sigmoid(norm[(bb * C + ch + C / 2) * L + l]);
    const mx::array xa = mx::array(x, c.shape), wa = mx::array(w, {C}), ba = mx::array(b, {C});
    const mx::array y = demucs::fusedGroupNormGELU(xa, wa, ba, c.G, 1e-5f);
    EXPECT_EQ(y.shape(), c.shape);
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), gelu), 2e-5) << mx::shape_string(c.shape) << " G " << c.G;
    const mx::array z = demucs::fusedGroupNormGLU(xa, wa, ba, c.G, 1e-5f);
    mx::Shape half = c.shape;
    half[1] /= 2;
    EXPECT_EQ(z.shape(), half);
    EXPECT_LT(naive::maxAbsDiff(z.to_float_vector(), glu), 2e-5) << mx::shape_string(c.shape) << " G " << c.G;
  }
}

// hardware_concurrency() may return 0, so the maximum with 2 keeps the batch at 4 items or more.
TEST(FusedGroupNorms, LargeGroupsAndBatchesMatchTheDefinitionsAndEachItemAlone) {
  // Groups of several statistics chunks, an offset mean (cancellation in the variance), and a batch
  // large enough to be split by item across threads, against each item computed on its own.
  const int64_t B = 2 * std::max<int64_t>(2, std::thread::hardware_concurrency()), C = 8, L = 4100;
  // Values near 42 have squares near 1764 while their variance is at most 4, so a variance taken
  // as a difference of large single-precision sums would miss the tolerance.
  const Values x = naive::randomValues(size_t(B * C * L), 7, 40.0f, 44.0f);
  const Values w = naive::randomValues(size_t(C), 8), b = naive::randomValues(size_t(C), 9);
  const mx::array xa(x, {B, C, L}), wa(w, {C}), ba(b, {C});
  const mx::array item = mx::slice(xa, {B - 1, 0, 0}, {B, C, L});
  for (int G : {1, 2, 8}) {
    SCOPED_TRACE("G " + std::to_string(G));
    const auto norm = naive::groupNormNCL(x, B, C, L, G, w, b, 1e-5);
    naive::Doubles gelu(norm.size()), glu(norm.size() / 2);
    for (size_t i = 0; i < norm.size(); ++i) gelu[i] = naive::gelu(norm[i]);
    for (int64_t bb = 0; bb < B; ++bb)
      for (int64_t ch = 0; ch < C / 2; ++ch)
        for (int64_t l = 0; l < L; ++l)
          glu[size_t((bb * C / 2 + ch) * L + l)] =
              norm[size_t((bb * C + ch) * L + l)] * naive::sigmoid(norm[size_t((bb * C + ch + C / 2) * L + l)]);
    const mx::array y = demucs::fusedGroupNormGELU(xa, wa, ba, G, 1e-5f);
    const mx::array z = demucs::fusedGroupNormGLU(xa, wa, ba, G, 1e-5f);
    EXPECT_LT(naive::maxAbsDiff(y.to_float_vector(), gelu), 2e-5);
    EXPECT_LT(naive::maxAbsDiff(z.to_float_vector(), glu), 2e-5);
    // Equality here is exact, not within a tolerance: how the batch is divided among threads must
    // not change the order in which one item's statistics are summed.
    EXPECT_EQ(mx::slice(y, {B - 1, 0, 0}, {B, C, L}).to_float_vector(),
              demucs::fusedGroupNormGELU(item, wa, ba, G, 1e-5f).to_float_vector());
    EXPECT_EQ(mx::slice(z, {B - 1, 0, 0}, {B, C / 2, L}).to_float_vector(),
              demucs::fusedGroupNormGLU(item, wa, ba, G, 1e-5f).to_float_vector());
  }
}

TEST(FusedGroupNorms, RefuseChannelCountsWithTheirMessages) {
  const mx::array w6 = mx::ones({6}), b6 = mx::zeros({6}), w5 = mx::ones({5}), b5 = mx::zeros({5});
  EXPECT_EQ(errorText([&] { demucs::fusedGroupNormGELU(mx::zeros({1, 6, 4}), w6, b6, 4, 1e-5f); }),
            "channels 6 not divisible by numGroups 4");
  EXPECT_EQ(errorText([&] { demucs::fusedGroupNormGLU(mx::zeros({1, 6, 4}), w6, b6, 4, 1e-5f); }),
            "channels 6 not divisible by numGroups 4");
  // One group divides 5 channels, so this input gets past the divisibility check and reaches the
  // evenness check.
  EXPECT_EQ(errorText([&] { demucs::fusedGroupNormGLU(mx::zeros({2, 5, 3}), w5, b5, 1, 1e-5f); }),
            "channels 5 must be even for GLU");
  // Zero groups must be caught before any remainder is taken, since an integer modulo by zero is
  // undefined; it shares the divisibility message.
  EXPECT_EQ(errorText([&] { demucs::fusedGroupNormGELU(mx::zeros({2, 5, 3}), w5, b5, 0, 1e-5f); }),
            "channels 5 not divisible by numGroups 0");
  // Divisibility is checked before evenness, and both before the (mismatched) weights are used.
  EXPECT_EQ(errorText([&] { demucs::fusedGroupNormGLU(mx::zeros({1, 9, 2}), w6, b6, 2, 1e-5f); }),
            "channels 9 not divisible by numGroups 2");
  // A rank-1 input has no channel axis. Only the exception type is pinned here, not its text.
  EXPECT_THROW(demucs::fusedGroupNormGELU(mx::zeros({6}), w6, b6, 1, 1e-5f), LayerError);
}

TEST(ResampleTaps, HaveTheHalfBandValuesAndSumToOne) {
  const auto& taps = demucs::resampleFIRTaps();
  double sum = 0, sumEven = 0;
  for (int i = 0; i < 63; ++i) {
    // Distance from the centre tap, running from -31 to 31.
    const int d = i - 31;
    // Half-band sinc: 0.5 at the centre, 0 at the other even distances, and about 0.3183 at
    // distance 1. The Hann weight there is about 0.9974, which gives the 0.31749 in the table
    // below.
    const double s = d == 0 ? 0.5 : std::sin(d * std::numbers::pi / 2) / (d * std::numbers::pi / 2) * 0.5;
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 62);
    // 0.9999983 is the sum of the unnormalised taps of the double-precision formula.
    EXPECT_NEAR(taps[size_t(i)], w * s / 0.9999983015, 2e-7) << i;
    if (d != 0 && d % 2 == 0) EXPECT_LT(std::abs(taps[size_t(i)]), 1e-7) << i;
    EXPECT_NEAR(taps[size_t(i)], taps[size_t(62 - i)], 1e-7) << i;
    sum += taps[size_t(i)];
    // The centre index 31 is odd, so even indices are the odd distances. Their sum of one half
    // balances the centre tap, which is why upsampling by 2 can treat original and inserted
    // positions alike.
    if (i % 2 == 0) sumEven += taps[size_t(i)];
  }
  const std::vector<std::pair<int, double>> table{{0, 0.0}, {31, 0.5000009}, {30, 0.3174939}, {32, 0.3174939},
                                                  {28, -0.1036705}, {34, -0.1036705}, {1, 1.0e-10}};
  for (const auto& [i, v] : table) EXPECT_NEAR(taps[size_t(i)], v, 2e-7) << i;
  // The window is zero at both ends, and the taps there must be exactly zero, not just small.
  EXPECT_EQ(taps[0], 0.0f);
  EXPECT_EQ(taps[62], 0.0f);
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_NEAR(sumEven, 0.5, 2e-6);
  const auto kernel = demucs::resampleFIRKernel();
  EXPECT_EQ(kernel.shape(), (mx::Shape{63}));
  EXPECT_EQ(kernel.to_float_vector(), std::vector<float>(taps.begin(), taps.end()));
}

// Mirrors a position at the borders without repeating the edge sample: with n = 5, -2 becomes 2
// and 6 becomes 2. Each border is applied once, so a signal much shorter than the filter can still
// end up negative and is clamped to 0: with n = 2, -31 becomes 31, then -29, then 0.
int64_t reflect(int64_t p, int64_t n) {
  if (p < 0) p = -p;
  if (p >= n) p = 2 * n - 2 - p;
  return std::clamp<int64_t>(p, 0, n - 1);
}

// The direct sums of the resamplers' definitions, in double precision.
naive::Doubles upsampled(const Values& x, int64_t rows, int64_t T) {
  const auto& tap = demucs::resampleFIRTaps();
  naive::Doubles y(size_t(rows * 2 * T));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < 2 * T; ++j) {
      double acc = 0;
      for (int64_t k = 0; k < 63; ++k) {
        // Reflection happens on the doubled grid, where original samples sit at even positions and
        // odd ones hold inserted zeros. Position 2T mirrors to 2T - 2, which is the last input
        // sample.
        const int64_t p = reflect(j + k - 31, 2 * T);
        if (p % 2 == 0) acc += double(x[size_t(r * T + p / 2)]) * tap[size_t(k)];
      }
      // Only about half of the tap weight meets real samples, so the factor 2 restores the
      // signal's level.
      y[size_t(r * 2 * T + j)] = 2 * acc;
    }
  return y;
}

naive::Doubles downsampled(const Values& x, int64_t rows, int64_t T) {
  const auto& tap = demucs::resampleFIRTaps();
  // Rounds up, so an odd length keeps its last sample as a centre: T = 5 gives outputs centred on
  // 0, 2 and 4.
  const int64_t To = (T + 1) / 2;
  naive::Doubles y(size_t(rows * To));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < To; ++j) {
      double acc = 0;
      for (int64_t k = 0; k < 63; ++k) acc += double(x[size_t(r * T + reflect(2 * j + k - 31, T))]) * tap[size_t(k)];
      y[size_t(r * To + j)] = acc;
    }
  return y;
}

TEST(Resamplers, MatchTheDirectSumsBordersIncluded) {
  // Lengths below, around and well above the filter, odd and even, and long enough to split
  // rows into several chunks.
  for (int64_t T : {1, 2, 5, 31, 32, 33, 63, 64, 101, 20001}) {
    const int64_t B = 2, C = 3;
    const Values x = naive::randomValues(size_t(B * C * T), uint32_t(200 + T));
    const mx::array xa = mx::array(x, {B, C, T});
    const mx::array up = demucs::metalResample2x(xa);
    ASSERT_EQ(up.shape(), (mx::Shape{B, C, 2 * T}));
    EXPECT_LT(naive::maxAbsDiff(up.to_float_vector(), upsampled(x, B * C, T)), 2e-6) << "T " << T;
    const mx::array down = demucs::metalResampleHalf(xa);
    ASSERT_EQ(down.shape(), (mx::Shape{B, C, (T + 1) / 2}));
    EXPECT_LT(naive::maxAbsDiff(down.to_float_vector(), downsampled(x, B * C, T)), 2e-6) << "T " << T;
  }
}

TEST(Resamplers, KeepAConstantAndTheElementType) {
  // Once the reflected borders fit in the signal (no clamping), the taps at even and at odd
  // distances each sum to about one half.
  for (int64_t T : {32, 33, 300, 9000}) {
    // At T = 32 the furthest halving read is 2 * 15 + 31 = 61, which mirrors to 62 - 61 = 1, still
    // inside the signal.
    const mx::array x = mx::full({1, 2, T}, 0.75f);
    for (const mx::array& y : {demucs::metalResample2x(x), demucs::metalResampleHalf(x)}) {
      for (float v : y.to_float_vector()) EXPECT_NEAR(v, 0.75f, 2e-6f) << "T " << T;
    }
  }
  // Half-precision input must give half-precision output, whatever type the filter runs in.
  const mx::array half = mx::astype(mx::full({1, 1, 40}, 0.5f), mx::float16);
  EXPECT_EQ(demucs::metalResample2x(half).dtype(), mx::float16);
  EXPECT_EQ(demucs::metalResampleHalf(half).dtype(), mx::float16);
  EXPECT_THROW(demucs::metalResample2x(mx::zeros({2, 3})), LayerError);
  EXPECT_THROW(demucs::metalResampleHalf(mx::zeros({1, 1, 0})), LayerError);
}

TEST(OverlapAddKernel, SumsCoveringFramesAndDividesByTheClampedEnvelope) {
  // Here rawLength is 4 + 2 * 2 = 8 and frames overlap by two samples. The offset of 1 skips raw
  // position 0, which gets its own check at the end.
  const int64_t N = 2, frames = 3, nFFT = 4, hop = 2, rawLength = nFFT + (frames - 1) * hop, offset = 1;
  const int64_t length = rawLength - offset + 2;  // two positions past the frames
  const Values windowed = naive::randomValues(size_t(N * frames * nFFT), 300);
  const Values sq{0.0f, 0.5f, 1.0f, 0.25f};  // zero at the start of every frame
  // The kernel reads these seven values by position, so their order is part of its interface.
  const std::vector<int32_t> params{int32_t(frames), int32_t(nFFT), int32_t(hop), int32_t(rawLength),
                                    int32_t(length), int32_t(offset), int32_t(N)};
  const mx::array out = demucs::getISTFTOverlapAddKernel()(mx::array(windowed, {N, frames * nFFT}), mx::array(sq, {nFFT}),
                                                           mx::array(params, {7}));
  ASSERT_EQ(out.shape(), (mx::Shape{N * length}));
  const Values y = out.to_float_vector();
  for (int64_t o = 0; o < N; ++o)
    for (int64_t k = 0; k < length; ++k) {
      const int64_t raw = k + offset;
      double signal = 0, den = 0;
      for (int64_t f = 0; f < frames; ++f) {
        // Frame f covers raw positions f * hop up to f * hop + nFFT. Raw position 3 lies in frame
        // 0 at index 3 and in frame 1 at index 1, so its envelope is 0.25 + 0.5 = 0.75.
        if (raw >= f * hop && raw < f * hop + nFFT) {
          signal += windowed[size_t((o * frames + f) * nFFT + raw - f * hop)];
          den += sq[size_t(raw - f * hop)];
        }
      }
      // The floor is the float 1e-8 widened to double, so both sides divide by the same number.
      // Positions from rawLength on are expected to be zero.
      const double expected = raw >= rawLength ? 0.0 : signal / std::max(den, double(1e-8f));
      EXPECT_NEAR(y[size_t(o * length + k)], expected, 1e-6 * std::max(1.0, std::abs(expected))) << o << "," << k;
    }
  // Raw position 0 is covered only where the window is zero: its sample is divided by 1e-8.
  const mx::array atZero = demucs::getISTFTOverlapAddKernel()(
      mx::array(windowed, {N, frames * nFFT}), mx::array(sq, {nFFT}),
      mx::array(std::vector<int32_t>{int32_t(frames), int32_t(nFFT), int32_t(hop), int32_t(rawLength), 1, 0, int32_t(N)}, {7}));
  EXPECT_FLOAT_EQ(atZero.to_float_vector()[0], windowed[0] / 1e-8f);
  EXPECT_TRUE(std::isfinite(atZero.to_float_vector()[0]));
}

TEST(OverlapAddKernel, RefusesParamsThatDoNotDescribeItsInputs) {
  const auto& kernel = demucs::getISTFTOverlapAddKernel();
  // Eight input values hold exactly two frames of four. The first call below is accepted and shows
  // what a consistent set looks like.
  const mx::array frames = mx::zeros({1, 8}), sq = mx::ones({4});
  auto run = [&](std::vector<int32_t> p) { return kernel(frames, sq, mx::array(p, {int64_t(p.size())})); };
  EXPECT_EQ(run({2, 4, 2, 6, 6, 0, 1}).shape(), (mx::Shape{6}));
  EXPECT_THROW(run({0, 8, 2, 8, 6, 0, 1}), LayerError);  // no frame
  EXPECT_THROW(run({3, 4, 2, 8, 6, 0, 1}), LayerError);  // more frames than the input holds
  EXPECT_THROW(run({2, 4, 0, 6, 6, 0, 1}), LayerError);  // hop 0
  EXPECT_THROW(run({2, 4, 2, 6, 6, 0}), LayerError);     // six values
}

}  // namespace
